// The note commands through the command harness: visible copies in the default project's
// workspace, attachments and their folders, and the read-only guard.
#include "commands/notes/note_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include "commands/notes/note_attachments.h"
#include "commands/notes/note_projection.h"
#include "domain/company/project_workspace.h"
#include "storage/read_only_guard.h"
#include "storage_plane/data_dir.h"
#include "testing/commands/command_harness.h"
#include "testing/files.h"
#include "utils/hash.h"
#include "wiring/default_project_test_fixture.h"

namespace nuvra::commands::notes {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Binary mode keeps the bytes unchanged, so PNG data and line endings can be compared exactly.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs commands by name with JSON arguments through the harness, so argument parsing and error
// text are tested along with the command bodies. The project comes from the base fixture, and its
// workspace is where visible copies and moved attachments are expected.
class NoteCommandsTest : public wiring::DefaultProjectDbTest {
 protected:
  void SetUp() override {
    // The base fixture goes first: resolving the workspace below needs its database and project.
    DefaultProjectDbTest::SetUp();
    harness_ = std::make_unique<testing::CommandHarness>();
    auto entry = domain::company::resolve_project_workspace_root(project_);
    ASSERT_TRUE(entry) << entry.error().text();
    workspace_ = entry->workspace_root;
  }

  // A refused command is recorded as a test failure with its JSON but does not stop the test at
  // once.
  bj::value ok(const std::string& command, const bj::value& args) {
    auto out = harness_->call(command, bj::serialize(args));
    EXPECT_TRUE(out.ok) << command << ": " << out.json;
    return bj::parse(out.json);
  }
  // Returns the error text, so a test can check why a command was refused and not just that it
  // was.
  std::string refused(const std::string& command, const bj::value& args) {
    auto out = harness_->call(command, bj::serialize(args));
    EXPECT_FALSE(out.ok) << command << ": " << out.json;
    return out.error();
  }
  bj::value upsert(bj::object in) { return ok("nuvra_note_upsert", bj::object{{"input", in}}); }
  // Builds the expected path with the production naming function. The naming rules themselves are
  // pinned down with literal names in the SlugRulesAndReferenceParsing test.
  fs::path copy_path(std::string_view title, std::string_view id) {
    return workspace_ / "Notes" / "Collected" / note_visible_copy_name(title, id);
  }

  std::unique_ptr<testing::CommandHarness> harness_;
  fs::path workspace_;
};

TEST(NoteCopyNames, SlugRulesAndReferenceParsing) {
  // The suffix is the first 8 hex digits of the SHA-256 of the id, so notes with equal titles get
  // different file names.
  const std::string h = sha256_hex_of_bytes("n1").substr(0, 8);
  // A run of other characters becomes one hyphen: both ": " and " #" shrink to "-".
  EXPECT_EQ(note_visible_copy_name("Q3 plan: review #2", "n1"), "Q3-plan-review-2-" + h + ".md");
  // A title with nothing usable falls back to "note".
  EXPECT_EQ(note_visible_copy_name("?!", "n1"), "note-" + h + ".md");
  // Of the 60 letters 48 remain; the hash and extension come on top of that limit.
  EXPECT_EQ(note_visible_copy_name(std::string(60, 'a'), "n1"),
            std::string(48, 'a') + "-" + h + ".md");
  struct Case {
    const char* text;
    const char* folder;  // empty: no reference
    const char* file;
  } cases[] = {
      {"f1/a.png) rest", "f1", "a.png"},
      {"f1/sub/a.png)", "", ""},
      {"../a.png", "", ""},
      {"f1", "", ""},
      {"f1/)", "", ""},
      {"f1/a b", "f1", "a"},
  };
  // A reference is exactly one folder and one file name, ending at ")" or a space. A deeper path,
  // a ".." folder, a missing slash and an empty file name are all rejected.
  for (const Case& c : cases) {
    auto r = parse_attachment_reference(c.text);
    if (std::string_view(c.folder).empty()) {
      EXPECT_FALSE(r) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(r->first, c.folder);
      EXPECT_EQ(r->second, c.file);
    }
  }
}

TEST_F(NoteCommandsTest, VisibleCopyFollowsWritesRenamesArchiveAndDelete) {
  bj::value n = upsert({{"id", "n1"},
                        {"projectId", project_},
                        {"title", "First plan"},
                        {"body", "  # Own heading\n![a](nuvra-attachment://f1/a.png)"},
                        {"sourceKind", "manual"}});
  EXPECT_EQ(n.at("title"), "First plan");
  const fs::path first = copy_path("First plan", "n1");
  ASSERT_TRUE(fs::exists(first));
  // The body opens with its own heading, so the title is not added, and its leading spaces stay.
  // The copy lies in Notes/Collected, so the attachment link becomes a path that climbs one level
  // to Notes/Attachments. A final newline is appended.
  EXPECT_EQ(slurp(first),
            "<!-- nuvra-note:n1 -->\n  # Own heading\n![a](../Attachments/f1/a.png)\n");

  // A foreign file under the new name is left alone; the old copy goes because it is ours.
  const fs::path second = copy_path("Second", "n1");
  testing::write_file(second, "mine");
  upsert({{"id", "n1"},
          {"projectId", project_},
          {"title", "Second"},
          {"body", "b"},
          {"sourceKind", "manual"}});
  EXPECT_FALSE(fs::exists(first));
  // The old copy was removed even though the new one could not be written over the foreign file.
  EXPECT_EQ(slurp(second), "mine");
  // With the foreign file out of the way, the same upsert again writes the copy, although nothing
  // in the note has changed.
  fs::remove(second);
  upsert({{"id", "n1"},
          {"projectId", project_},
          {"title", "Second"},
          {"body", "b"},
          {"sourceKind", "manual"}});
  // This body has no heading, so the copy starts with one made from the title.
  EXPECT_EQ(slurp(second), "<!-- nuvra-note:n1 -->\n# Second\n\nb\n");

  ok("nuvra_note_archive", bj::object{{"input", {{"id", "n1"}}}});
  EXPECT_FALSE(fs::exists(second));
  // Archiving an unknown id succeeds with null, unlike deleting a note that is not archived, which
  // is an error.
  EXPECT_EQ(ok("nuvra_note_archive", bj::object{{"input", {{"id", "nope"}}}}), nullptr);
  ok("nuvra_note_restore", bj::object{{"input", {{"id", "n1"}}}});
  // Restoring writes the copy again under the same name, since title and id are unchanged.
  EXPECT_TRUE(fs::exists(second));
  EXPECT_EQ(refused("nuvra_note_delete", bj::object{{"input", {{"id", "n1"}}}}),
            "nuvra_note_not_archived");
  ok("nuvra_note_archive", bj::object{{"input", {{"id", "n1"}}}});
  // Delete has no value to return, so success appears as JSON null. The lookup that follows gives
  // null because the note is gone.
  EXPECT_EQ(ok("nuvra_note_delete", bj::object{{"input", {{"id", "n1"}}}}), nullptr);
  EXPECT_EQ(ok("nuvra_note_get", bj::object{{"id", "n1"}}), nullptr);

  // A note of no project has no visible copy.
  upsert({{"id", "loose"}, {"title", "Loose"}, {"sourceKind", "manual"}});
  EXPECT_FALSE(fs::exists(copy_path("Loose", "loose")));
}

TEST_F(NoteCommandsTest, ImportNamesKindsAndLimits) {
  // The id contains a slash and a dot on purpose: it cannot serve as a folder name and has to
  // become "n-1". The note has no project, so its files go to the default root.
  upsert({{"id", "n/1."}, {"title", "T"}, {"sourceKind", "manual"}});
  const std::string png = "data:image/png;base64," + base64_encode(std::string("\x89PNG", 4));
  // One request covers several clean-ups: the id is trimmed, the directories in the file name are
  // dropped and the data URL header is skipped.
  bj::value a =
      ok("nuvra_note_import_attachment",
         bj::object{
             {"input", {{"noteId", " n/1. "}, {"fileName", "../../x.PNG"}, {"dataBase64", png}}}});
  EXPECT_EQ(a.at("noteId"), "n/1.");
  EXPECT_EQ(a.at("fileName"), "x.PNG");
  EXPECT_EQ(a.at("kind"), "image");
  // The media type is echoed from the request field alone, not read from the data URL. The kind is
  // still "image" because the extension PNG is compared in lower case.
  EXPECT_EQ(a.at("mediaType"), nullptr);
  const std::string path(a.at("path").as_string());
  EXPECT_EQ(slurp(path), std::string("\x89PNG", 4));
  EXPECT_EQ(fs::path(path).parent_path(), storage_plane::data_dir() / "note-attachments" / "n-1");
  const std::string stored = fs::path(path).filename().string();
  EXPECT_EQ(std::string(a.at("markdown").as_string()),
            "![x.PNG](nuvra-attachment://n-1/" + stored + ")");
  // The stored name is 32 UUID digits, one hyphen and the 5 characters of "x.PNG".
  EXPECT_EQ(stored.size(), 32u + 1u + 5u);

  struct Case {
    bj::object extra;
    const char* file_name;
    const char* kind;
  } cases[] = {
      {{{"mediaType", "image/png"}}, "attachment.png", "image"},
      {{{"mediaType", "application/pdf"}}, "attachment.bin", "file"},
      {{{"fileName", "Café crème [draft].txt"}}, "Café-crème-draft.txt", "file"},
      {{{"fileName", "!!!"}}, "attachment", "file"},
      {{{"fileName", std::string(300, 'a') + ".txt"}}, "", "file"},
  };
  // The first two cases have no file name and take their extension from the media type. The others
  // show the cleaning: accented letters stay, brackets and spaces turn into hyphens, the hyphen
  // before the extension goes, and a name with nothing usable becomes "attachment".
  for (const Case& c : cases) {
    bj::object in = c.extra;
    in["noteId"] = "n/1.";
    in["dataBase64"] = base64_encode(std::string("abc"));
    bj::value r = ok("nuvra_note_import_attachment", bj::object{{"input", in}});
    const std::string name(r.at("fileName").as_string());
    // An empty expected name marks the long-name case. Its 304 characters are cut to 180 by
    // shortening the stem to 176, so the extension ".txt" survives.
    if (*c.file_name) {
      EXPECT_EQ(name, c.file_name);
    } else {
      EXPECT_EQ(name.size(), 180u);
      EXPECT_EQ(name, std::string(176, 'a') + ".txt");
    }
    EXPECT_EQ(r.at("kind"), c.kind) << name;
  }

  const fs::path exact = temp_path() / "exact.bin";
  {
    std::ofstream out(exact, std::ios::binary);
    // Seeking to the last position and writing one byte gives a file of exactly 104857600 bytes
    // without writing the rest.
    out.seekp(kMaxAttachmentBytes - 1);
    out.put('x');
  }
  // The limit is inclusive: exactly the maximum is accepted, and one more byte, set by the resize
  // below, is refused.
  ok("nuvra_note_import_attachment",
     bj::object{{"input", {{"noteId", "n/1."}, {"sourcePath", exact.string()}}}});
  fs::resize_file(exact, kMaxAttachmentBytes + 1);
  EXPECT_EQ(refused("nuvra_note_import_attachment",
                    bj::object{{"input", {{"noteId", "n/1."}, {"sourcePath", exact.string()}}}}),
            "nuvra_note_attachment_too_large");
  // The text consists of valid Base64 characters, so the refusal comes from its length and not
  // from decoding.
  EXPECT_EQ(refused("nuvra_note_import_attachment",
                    bj::object{{"input",
                                {{"noteId", "n/1."},
                                 {"dataBase64", std::string(kMaxAttachmentBase64 + 1, 'A')}}}}),
            "nuvra_note_attachment_too_large");
  // A search for the prefix at position 0 works as "starts with"; the detail after it comes from
  // the decoder and is not fixed here.
  EXPECT_EQ(refused("nuvra_note_import_attachment",
                    bj::object{{"input", {{"noteId", "n/1."}, {"dataBase64", "@@"}}}})
                .rfind("Attachment data is not valid base64: ", 0),
            0u);
  EXPECT_EQ(refused("nuvra_note_import_attachment", bj::object{{"input", {{"noteId", "n/1."}}}}),
            "Attachment sourcePath or dataBase64 is required.");
  EXPECT_EQ(refused("nuvra_note_import_attachment",
                    bj::object{{"input", {{"noteId", "n/1."}, {"sourcePath", "/nope/x"}}}}),
            "Attachment source file does not exist.");
  // A blank id is trimmed to nothing and gets its own message, while "ghost" below is a proper id
  // that matches no note.
  EXPECT_EQ(refused("nuvra_note_import_attachment",
                    bj::object{{"input", {{"noteId", " "}, {"dataBase64", "YQ=="}}}}),
            "Nuvra Note id is required.");
  EXPECT_EQ(refused("nuvra_note_import_attachment",
                    bj::object{{"input", {{"noteId", "ghost"}, {"dataBase64", "YQ=="}}}}),
            "nuvra_note_not_found");
}

TEST_F(NoteCommandsTest, AttachmentFolderMovesWithTheNoteAndGoesWhenUnlinked) {
  // The note starts without a project, so its first attachment lands in the default root and there
  // is something to move later.
  upsert({{"id", "n1"}, {"title", "T"}, {"sourceKind", "manual"}});
  bj::value a =
      ok("nuvra_note_import_attachment",
         bj::object{{"input", {{"noteId", "n1"}, {"fileName", "a.txt"}, {"dataBase64", "YQ=="}}}});
  const std::string default_root = (storage_plane::data_dir() / "note-attachments").string();
  EXPECT_EQ(ok("nuvra_note_attachment_root", bj::object{{"folder", "n1"}}),
            bj::value(default_root));
  // No folder, an invalid name and an unknown name all succeed with the default root.
  for (bj::value args : {bj::value(bj::object{}), bj::value(bj::object{{"folder", ".."}}),
                         bj::value(bj::object{{"folder", "unknown"}})}) {
    EXPECT_EQ(ok("nuvra_note_attachment_root", args), bj::value(default_root));
  }
  const std::string md(a.at("markdown").as_string());
  // Giving the note a project is what triggers the move. The body holds the link made before the
  // move, which stays usable because it names no root.
  upsert({{"id", "n1"},
          {"projectId", project_},
          {"title", "T"},
          {"body", md},
          {"sourceKind", "manual"}});
  const fs::path moved = workspace_ / "Notes" / "Attachments" / "n1";
  EXPECT_TRUE(fs::is_directory(moved));
  // The folder was moved, not copied: nothing is left under the default root.
  EXPECT_FALSE(fs::exists(fs::path(default_root) / "n1"));
  // The lookup follows the folder to its new root without any stored path.
  EXPECT_EQ(ok("nuvra_note_attachment_root", bj::object{{"folder", "n1"}}),
            bj::value((workspace_ / "Notes" / "Attachments").string()));

  // Another note still links the folder: deleting n1 keeps it.
  upsert({{"id", "n2"}, {"title", "T"}, {"body", md}, {"sourceKind", "manual"}});
  // Archiving comes first because only an archived note can be deleted.
  ok("nuvra_note_archive", bj::object{{"input", {{"id", "n1"}}}});
  ok("nuvra_note_delete", bj::object{{"input", {{"id", "n1"}}}});
  // The note n2 has no project and its own key is "n2", yet its link is enough to keep the folder
  // of n1.
  EXPECT_TRUE(fs::is_directory(moved));
  // Without a link elsewhere the folder goes with its note.
  upsert({{"id", "n3"}, {"title", "T"}, {"sourceKind", "manual"}});
  ok("nuvra_note_import_attachment",
     bj::object{{"input", {{"noteId", "n3"}, {"fileName", "b.txt"}, {"dataBase64", "YQ=="}}}});
  // Without this check the last expectation would also pass if the folder had never been created.
  ASSERT_TRUE(fs::is_directory(fs::path(default_root) / "n3"));
  ok("nuvra_note_archive", bj::object{{"input", {{"id", "n3"}}}});
  ok("nuvra_note_delete", bj::object{{"input", {{"id", "n3"}}}});
  EXPECT_FALSE(fs::exists(fs::path(default_root) / "n3"));
}

TEST_F(NoteCommandsTest, ReadOnlyModeRefusesEveryChangeBeforeItHappens) {
  // The note must be written before the next line turns on read-only mode.
  upsert({{"id", "n1"}, {"title", "T"}, {"sourceKind", "manual"}});
  // The file is written while the harness is already running and still takes effect, so the mode
  // is picked up without a restart.
  testing::write_file(storage::state_system_mode_path(), R"({"readOnly":true})");
  struct Case {
    const char* command;
    const char* guard;
    bj::object args;
  } cases[] = {
      {"nuvra_note_upsert",
       "nuvra_note.upsert",
       {{"input", {{"id", "n1"}, {"title", "X"}, {"sourceKind", "manual"}}}}},
      {"nuvra_note_append", "nuvra_note.append", {{"input", {{"id", "n1"}, {"text", "x"}}}}},
      {"nuvra_note_archive", "nuvra_note.archive", {{"input", {{"id", "n1"}}}}},
      {"nuvra_note_restore", "nuvra_note.restore", {{"input", {{"id", "n1"}}}}},
      {"nuvra_note_delete", "nuvra_note.delete", {{"input", {{"id", "n1"}}}}},
      {"nuvra_note_import_attachment",
       "nuvra_note.import_attachment",
       {{"input", {{"noteId", "n1"}, {"dataBase64", "YQ=="}}}}},
      {"nuvra_note_collection_upsert",
       "nuvra_note.collection_upsert",
       {{"input", {{"title", "C"}}}}},
      {"nuvra_note_mark_capture_used", "nuvra_note.mark_capture_used", {{"noteId", "n1"}}},
  };
  // The message ends with the guard's operation name, so each case also proves that the command
  // passes its own name. Restore is refused this way although the note is not archived, which
  // shows that the guard comes before the other checks.
  for (const Case& c : cases) {
    EXPECT_EQ(refused(c.command, c.args),
              std::string("当前处于只读模式，已阻止写操作: ") + c.guard);
  }
  // Reading still works in this mode. The old title and the empty archive time show that neither
  // the upsert nor the archive reached the store.
  bj::value n = ok("nuvra_note_get", bj::object{{"id", "n1"}});
  EXPECT_EQ(n.at("title"), "T");
  EXPECT_EQ(n.at("archivedAt"), nullptr);
  // An empty list shows that the refused collection was not created, and that listing needs no
  // write access.
  EXPECT_EQ(ok("nuvra_note_collection_list", bj::object{}).as_array().size(), 0u);
}

}  // namespace
}  // namespace nuvra::commands::notes
