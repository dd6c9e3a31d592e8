// Preview admission of chat attachments on real files: the allowed roots, remembered paths,
// the thread's user messages naming a path, and what the command grants to the asset protocol.
#include "commands/chat/chat_preview.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "domain/chat_store/granted_attachment_paths.h"
#include "invoke/asset_scope_grants.h"
#include "platform/clipboard.h"
#include "testing/commands/command_cases.h"
#include "testing/files.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::chat {
namespace {

namespace fs = std::filesystem;

// Works on real files: a projects folder below the work root, which is an allowed root, and a
// picture in a sibling folder outside it. The picture can be admitted only through a grant or a
// message, which lets the tests check each of these alone.
class ChatPreviewTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    // Both sets of grants are emptied so that one made by an earlier test cannot admit a file
    // here.
    domain::chat_store::forget_granted_attachment_paths_for_testing();
    invoke::clear_asset_file_grants_for_testing();
    projects_ = work_root() / "Projects";
    testing::write_file(projects_ / "p1" / "Report.PDF", "%PDF");
    testing::write_file(projects_ / "p1" / "notes.txt", "notes");
    fs::create_directories(projects_ / "p1" / "folder");
    testing::write_file(temp_path() / "outside" / "shot.png", "png");
  }
  // Reads the roots anew on each call, after the setup has created the projects folder; a missing
  // folder would be left out of them.
  std::optional<std::pair<fs::path, bool>> admit(const std::string& path,
                                                 std::optional<std::string> thread = {}) {
    return admit_chat_attachment_preview(path, thread, chat_preview_roots());
  }
  fs::path projects_;
};

TEST_F(ChatPreviewTest, RootsKindsAndRefusals) {
  // The blanks around the path check the trimming, and the upper-case extension checks that kinds
  // are compared in lower case.
  auto pdf = admit("  " + (projects_ / "p1" / "Report.PDF").string() + " ");
  ASSERT_TRUE(pdf);
  EXPECT_TRUE(pdf->second);
  // Admission and kind are separate answers: the text file may be shown but has no preview.
  auto txt = admit((projects_ / "p1" / "notes.txt").string());
  ASSERT_TRUE(txt);
  EXPECT_FALSE(txt->second);
  // The file does exist below the projects folder, but a relative path is refused before any
  // lookup.
  EXPECT_FALSE(admit("p1/notes.txt"));
  EXPECT_FALSE(admit("   "));
  EXPECT_FALSE(admit((projects_ / "p1" / "folder").string()));
  EXPECT_FALSE(admit((temp_path() / "outside" / "shot.png").string()));
  // Reached through a link that leads out of the roots: judged by where it really is.
  fs::create_directory_symlink(temp_path() / "outside", projects_ / "p1" / "escape");
  EXPECT_FALSE(admit((projects_ / "p1" / "escape" / "shot.png").string()));
  // The second path does not exist, and the first must still be granted. The same linked path that
  // was refused above is then admitted, because the grant is compared with the file the link leads
  // to.
  domain::chat_store::grant_dropped_paths(
      {temp_path() / "outside" / "shot.png", temp_path() / "missing"});
  EXPECT_TRUE(admit((projects_ / "p1" / "escape" / "shot.png").string()));
}

// Asks for the original file, not for a staged copy. It lies outside the roots, so what admits it
// is the staging command having remembered it.
TEST_F(ChatPreviewTest, FilesCopiedForTheChatMayBeShown) {
  const fs::path shot = temp_path() / "outside" / "shot.png";
  EXPECT_FALSE(admit(shot.string()));
  ASSERT_TRUE(platform::write_clipboard_files({shot}));
  auto staged = call("chat_stage_desktop_clipboard_attachments");
  ASSERT_TRUE(staged.ok) << staged.error();
  auto admitted = admit(shot.string());
  ASSERT_TRUE(admitted);
  EXPECT_TRUE(admitted->second);
}

TEST_F(ChatPreviewTest, AUserMessageOfTheThreadNamesThePath) {
  const std::string path = (temp_path() / "outside" / "shot.png").string();
  // The thread is created first, so that the message has a thread to belong to.
  auto thread = call("upsert_chat_thread", R"({"input":{"threadId":"s1","sourceSessionKey":"s1",
      "source":"chat_v2","title":"Plan","pinned":false,"status":"active"}})");
  ASSERT_TRUE(thread.ok) << thread.json;
  // The path is written through the JSON writer, so characters that need escaping, such as
  // backslashes, still read back as the same text.
  const std::string message = R"({"input":{"messageId":"u1","threadId":"s1","role":"user",
      "source":"chat_v2","status":"complete","messageSchemaVersion":1,"protocolVersion":1,
      "partsJson":[{"type":"file","path":)" +
                              json::string_text(path) + R"(}],"metadataJson":{}}})";
  auto appended = call("append_chat_message", message);
  ASSERT_TRUE(appended.ok) << appended.json;
  // Blanks around the thread id are trimmed before the lookup.
  EXPECT_TRUE(admit(path, std::string(" s1 ")));
  // A mention counts for its own thread only, and without a thread id no messages are searched at
  // all.
  EXPECT_FALSE(admit(path, std::string("other")));
  EXPECT_FALSE(admit(path));
  // Written another way (doubled slash) it is not the text the message holds.
  const std::string other = (temp_path() / "outside").string() + "//shot.png";
  EXPECT_FALSE(admit(other, std::string("s1")));
}

// Covers the command's three answers: a granted preview, a file shown without a preview, and null
// for a refusal.
TEST_F(ChatPreviewTest, TheCommandGrantsOnlyPreviewableFiles) {
  const fs::path pdf = projects_ / "p1" / "Report.PDF";
  auto granted = call("chat_attachment_allow_preview",
                      R"({"input":{"path":)" + json::string_text(pdf.string()) + "}}");
  ASSERT_TRUE(granted.ok) << granted.json;
  // The answer holds the canonical path, which may differ from the one sent if the temporary
  // folder is reached through a link. The 4 bytes are the text "%PDF".
  EXPECT_EQ(granted.json,
            R"({"assetPath":)" + json::string_text(fs::canonical(pdf).string()) + R"(,"bytes":4})");
  EXPECT_TRUE(invoke::asset_file_granted(fs::canonical(pdf)));
  const fs::path txt = projects_ / "p1" / "notes.txt";
  EXPECT_EQ(call("chat_attachment_allow_preview",
                 R"({"input":{"path":)" + json::string_text(txt.string()) + "}}")
                .json,
            R"({"assetPath":null,"bytes":5})");
  // The missing path alone would not prove this: the file must not have been opened to the asset
  // protocol either.
  EXPECT_FALSE(invoke::asset_file_granted(fs::canonical(txt)));
  EXPECT_EQ(call("chat_attachment_allow_preview", R"({"input":{"path":"relative.png"}})").json,
            "null");
}

}  // namespace
}  // namespace nuvra::commands::chat
