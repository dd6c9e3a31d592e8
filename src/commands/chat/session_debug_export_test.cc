// The session debug folder: mention tokens, slugs and relative paths, and one export of a
// session whose messages mention workspace files in many forms.
#include "commands/chat/session_debug_export.h"

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "commands/config/config_paths.h"
#include "testing/commands/command_cases.h"
#include "testing/files.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::chat {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Checks the mention, slug and path helpers on plain strings, then runs the export as a command
// against workspace files and a database. The helper tests need no setup. The export tests share a
// fixture that registers the migrations; those with messages create the workspace files, then the
// thread `t1`, then its messages, and call the command last. They check the command's answer and,
// where files are copied, the folder on disk.
TEST(SessionDebugTokens, MentionsAreCleanedAsTheFolderExpects) {
  struct Case {
    std::string token;
    std::optional<std::string> cleaned;
  };
  // Several cases mark where the cleaning stops. `notes.unknown:12` keeps its number because the
  // extension is not a known one, the curly quotes stay because they are not edge characters, and
  // a token made of edge characters alone comes out as nothing.
  const std::vector<Case> cases = {
      {"./docs\\report.md:12,", "/docs\\report.md"},
      {"nuvra://workspace/out/app.html#L3", "nuvra://workspace/out/app.html"},
      {"a.ts#L12C4", "a.ts"},
      {"a.ts#l12c4.", "a.ts"},
      {"a.ts#L12-L20", "a.ts#L12-L20"},
      {"notes.txt:12:5", "notes.txt:12:5"},
      {"notes.txt:12", "notes.txt"},
      {"notes.unknown:12", "notes.unknown:12"},
      {"https://example.com/a.md", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"《报告。", "《报告"},
      {"\uFF0C(a.md\uFF1A\uFF1B", "a.md"},
      {"\u3002", std::nullopt},
      {"...", std::nullopt},
      {"\u201Cx\u201D", "\u201Cx\u201D"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_file_reference_token(c.token), c.cleaned) << c.token;

  std::vector<std::string> refs;
  collect_session_file_references(
      *json::parse(
          R"J({"z":"see ./docs\\report.md:12, and (nuvra://workspace/out/app.html#L3)",
              "a":["[x.md]", {"k":"`y.py`;z.sh"}],"n":5,"b":"   "})J"),
      refs);
  // Keys are walked as `a`, `b`, `n`, `z`, so the words of the array come first although `z` is
  // written first. The blank string and the number add nothing. `see` and `and` are expected here,
  // since only the export finds out whether a word names a file.
  EXPECT_EQ(refs, (std::vector<std::string>{"x.md", "y.py", "z.sh", "see", "/docs\\report.md",
                                            "and", "nuvra://workspace/out/app.html"}));
}

TEST(SessionDebugTokens, SlugsAndRelativePaths) {
  // The runs `: ` and ` #` give one dash each. `Ü` keeps its capital because only ASCII letters
  // are lower-cased.
  EXPECT_EQ(session_debug_slug("Chat: Übersicht #1"), "chat-Übersicht-1");
  EXPECT_EQ(session_debug_slug(std::string(200, 'A')), std::string(80, 'a'));
  EXPECT_EQ(session_debug_slug("?!..."), "session");
  EXPECT_EQ(session_debug_slug(""), "session");
  using Segments = std::vector<std::string>;
  // After the trim, `././` and then the remaining slash are removed, and the backslash separates
  // segments like a slash.
  EXPECT_EQ(normalize_session_relative_path(" ././/docs\\a.md "), (Segments{"docs", "a.md"}));
  // `/` and `./` are empty once their prefixes are gone; `a//b.txt` and `a/` hold an empty
  // segment, and the other two paths a `..` or a `.`.
  for (std::string_view refused : {"", "/", "a//b.txt", "a/../b", "./", "a/", "a/./b"}) {
    EXPECT_EQ(normalize_session_relative_path(refused), std::nullopt) << refused;
  }
  // The dot in `dir.v2` plays no part, and the extension matches in any letter case.
  EXPECT_TRUE(has_known_artifact_extension("dir.v2/Notes.MARKDOWN"));
  EXPECT_FALSE(has_known_artifact_extension("dir.md/notes"));
}

class SessionDebugExportTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // Comes before any command is called, since the test bodies use the chat tables right away.
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
  fs::path workspace() const { return config::workspace_dir(); }
  // A failed ASSERT leaves only this helper: the failure is recorded, and the calling test goes on
  // with its next line.
  void ok(std::string command, std::string args) {
    auto r = call(command, args);
    ASSERT_TRUE(r.ok) << command << ": " << r.error();
  }
  // Appends an assistant message with one text part to `t1`, so a test upserts that thread first.
  // `text` is turned into a JSON string, while `metadata` is pasted in unchanged and must already
  // be valid JSON.
  void say(std::string id, std::string text, std::string metadata = "{}") {
    ok("append_chat_message",
       fmt::format(R"({{"input":{{"messageId":"{}","threadId":"t1","role":"assistant",
           "source":"chat_v2","status":"complete","messageSchemaVersion":1,"protocolVersion":1,
           "partsJson":[{{"type":"text","text":{}}}],"metadataJson":{}}}}})",
                   id, json::string_text(text), metadata));
  }
};

TEST_F(SessionDebugExportTest, AnExportCopiesEachMentionedWorkspaceFileOnce) {
  testing::write_file(workspace() / "docs" / "report.md", "# report");
  testing::write_file(workspace() / "out" / "app.html", "<p>app</p>");
  testing::write_file(workspace() / "My Files" / "a.md", "a");
  // Lies outside the workspace. The link, the `../` mention and the absolute path in `m2` all aim
  // at it, and none of them may bring it into the folder.
  testing::write_file(data_dir() / "secret.txt", "outside");
  fs::create_symlink(data_dir() / "secret.txt", workspace() / "link.txt");
  ok("upsert_chat_thread", R"({"input":{"threadId":"t1","sourceSessionKey":"Chat: Übersicht #1",
      "source":"chat_v2","title":"  Trip plan  ","pinned":false,"status":"active"}})");
  // Gives the first two copies, in the order of mention. `see` and `and` are looked up like any
  // other word and name nothing.
  say("m1", "see ./docs\\report.md:12, and (nuvra://workspace/out/app.html#L3)");
  say("m2",
      "again docs/report.md and nuvra://workspace/docs/report.md, "
      "nuvra://workspace/My%20Files/a.md "
      "nuvra://workspace/ nuvra://workspace/x%G1.md link.txt ../secret.txt " +
          (data_dir() / "secret.txt").string() + " https://example.com/out/app.html",
      R"({"card":{"artifactId":"la-1","kind":"app","title":" Board ","liveArtifact":{"previewPath":"out/app.html","manifestPath":7}}})");
  // `a` repeats the id `la-1` from `m2`, so the two entries must become one. `b` has no id, path
  // or workspace id and never becomes an entry.
  say("m3", "nothing here",
      R"({"a":{"id":"la-1","liveArtifact":{"workspaceId":"w"}},"b":{"liveArtifact":{"title":"none"}}})");

  // The spaces around the key are there to be trimmed; the stored session key has none.
  auto answered =
      call("export_chat_session_debug_dir", R"({"sourceSessionKey":" Chat: Übersicht #1 "})");
  ASSERT_TRUE(answered.ok) << answered.error();
  const bj::value result = *json::parse(answered.json);
  const fs::path dir(std::string(result.at("path").as_string()));
  EXPECT_EQ(dir.parent_path(), workspace() / "sessions");
  EXPECT_TRUE(dir.filename().string().ends_with("-trip-plan-chat-Übersicht-1")) << dir;
  EXPECT_EQ(
      json::write(result.at("files")),
      R"(["manifest.json","messages.json","artifacts/files.json","artifacts/live-artifacts.json"])");
  // The three are `report.md`, `app.html` and `a.md`; of these only `app.html` has one of the
  // candidate names.
  EXPECT_EQ(result.at("artifactCount"), 3);
  EXPECT_EQ(result.at("promotionCandidateCount"), 1);
  EXPECT_EQ(result.at("promotedLiveArtifactCount"), 1);

  const bj::value files = *json::parse(testing::read_file(dir / "artifacts" / "files.json"));
  std::vector<std::string> copied;
  for (const bj::value& f : files.at("files").as_array()) {
    copied.push_back(std::string(f.at("relativePath").as_string()) + "|" +
                     std::string(f.at("mediaType").as_string()) + "|" +
                     (f.at("liveArtifactCandidate").as_bool() ? "live" : "-"));
  }
  EXPECT_EQ(copied, (std::vector<std::string>{"docs/report.md|text/markdown|-",
                                              "out/app.html|text/html|live",
                                              "My Files/a.md|text/markdown|-"}));
  EXPECT_EQ(testing::read_file(dir / "artifacts" / "files" / "docs" / "report.md"), "# report");
  EXPECT_FALSE(fs::exists(dir / "artifacts" / "files" / "link.txt"))
      << "a link out is not followed";

  const std::string live_text = testing::read_file(dir / "artifacts" / "live-artifacts.json");
  const bj::value live = *json::parse(live_text);
  ASSERT_EQ(live.at("liveArtifacts").as_array().size(), 1u);
  const bj::value& entry = live.at("liveArtifacts").at(0);
  // The first appearance is the one kept: `m3` carries the same id but no title or preview path.
  EXPECT_EQ(entry.at("messageId"), "m2");
  EXPECT_EQ(entry.at("title"), "Board");
  // `manifestPath` was given as the number 7, and a value that is not a string is written as null.
  EXPECT_TRUE(entry.at("manifestPath").is_null());
  EXPECT_EQ(entry.at("previewPath"), "out/app.html");

  // Pretty, keys ascending, one generatedAt everywhere.
  const std::string manifest_text = testing::read_file(dir / "manifest.json");
  const bj::value manifest = *json::parse(manifest_text);
  EXPECT_EQ(manifest_text, json::write(manifest, json::Style::kPretty));
  EXPECT_EQ(live_text, json::write(live, json::Style::kPretty));
  const std::string messages_text = testing::read_file(dir / "messages.json");
  const bj::value messages = *json::parse(messages_text);
  EXPECT_EQ(messages_text, json::write(messages, json::Style::kPretty));
  ASSERT_EQ(messages.at("messages").as_array().size(), 3u);
  EXPECT_EQ(messages.at("messages").at(2).at("messageId"), "m3");
  EXPECT_EQ(messages.at("sourceSessionKey"), "Chat: Übersicht #1");
  EXPECT_EQ(manifest.at("generatedAt"), result.at("generatedAt"));
  EXPECT_EQ(files.at("generatedAt"), result.at("generatedAt"));
  EXPECT_EQ(manifest.at("messageCount"), 3);
  EXPECT_EQ(manifest.at("thread").at("threadId"), "t1");
}

TEST_F(SessionDebugExportTest, NamesInTheTopFolderAreFoundWithoutTheirFolder) {
  testing::write_file(workspace() / "notes.md", "top");
  testing::write_file(workspace() / "docs" / "inner.md", "inner");
  ok("upsert_chat_thread", R"({"input":{"threadId":"t1","sourceSessionKey":"k",
      "source":"chat_v2","title":"t","pinned":false,"status":"active"}})");
  // `notes.md` is in the top folder's listing and `missing.md` is not. `docs` is listed but is a
  // folder, and `inner.md` exists only below `docs`, where a bare name is not searched for.
  say("m1", "notes.md, missing.md, docs and inner.md");

  auto answered = call("export_chat_session_debug_dir", R"({"sourceSessionKey":"k"})");
  ASSERT_TRUE(answered.ok) << answered.error();
  const bj::value result = *json::parse(answered.json);
  const fs::path dir(std::string(result.at("path").as_string()));
  EXPECT_EQ(result.at("artifactCount"), 1) << "only the file at the top is named by its name";
  EXPECT_EQ(testing::read_file(dir / "artifacts" / "files" / "notes.md"), "top");
}

// With no thread the title falls back to the key, so the same slug stands twice in the folder
// name, after today's date. With no messages there are no files or live artifacts, and neither
// document under `artifacts` is listed.
TEST_F(SessionDebugExportTest, ASessionWithoutThreadOrMentionsWritesTwoDocuments) {
  auto answered =
      call("export_chat_session_debug_dir", R"({"sourceSessionKey":"Chat: Übersicht #1"})");
  ASSERT_TRUE(answered.ok) << answered.error();
  const bj::value result = *json::parse(answered.json);
  const std::string today = format_rfc3339(now());
  const std::string date = today.substr(2, 2) + today.substr(5, 2) + today.substr(8, 2);
  EXPECT_EQ(fs::path(std::string(result.at("path").as_string())).filename().string(),
            date + "-chat-Übersicht-1-chat-Übersicht-1");
  EXPECT_EQ(json::write(result.at("files")), R"(["manifest.json","messages.json"])");
  // A key of spaces is empty after trimming and is refused before a folder is made.
  EXPECT_EQ(call("export_chat_session_debug_dir", R"({"sourceSessionKey":"   "})").error(),
            "chat source_session_key cannot be empty");
}

}  // namespace
}  // namespace nuvra::commands::chat
