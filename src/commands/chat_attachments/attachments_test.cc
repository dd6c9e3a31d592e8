// Staging chat attachments through the commands: names, types and sizes at each limit and one
// past it, checks before any folder exists, read-only mode, and the stand-in clipboard's files
// and bitmap.
#include "commands/chat_attachments/attachments.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/chat_store/granted_attachment_paths.h"
#include "platform/clipboard.h"
#include "testing/commands/command_cases.h"
#include "testing/files.h"
#include "utils/hash.h"
#include "utils/json_reader.h"

namespace nuvra::commands::chat_attachments {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

class ChatAttachmentsTest : public testing::CommandTest {
 protected:
  // Goes through the registered command with JSON input, so the tests see the same codes and field
  // names as the page.
  testing::CommandOutcome stage(const std::string& name, const std::string& type,
                                const std::string& data_base64) {
    bj::object input{{"name", name}, {"mimeType", type}, {"dataBase64", data_base64}};
    return call("chat_stage_attachment", bj::serialize(bj::object{{"input", input}}));
  }
  // Text that does not parse gives a null value.
  bj::value answer(const testing::CommandOutcome& o) {
    return json::parse(o.json).value_or(bj::value());
  }
  fs::path staging() const { return data_dir() / "temp" / "chat-attachments"; }
};

TEST_F(ChatAttachmentsTest, NamesTypesAndDataAtTheirLimits) {
  // Encodes to "aGVsbG8=". Two rows below use it with a trailing newline and without its padding,
  // and both must be refused, so the decoder has to be strict.
  const std::string data = base64_encode(std::string_view("hello"));
  struct Case {
    std::string name;
    std::string type;
    std::string data;
    const char* error;  // null: staged
  } cases[] = {
      {std::string(240, 'n'), "text/plain", data, nullptr},
      {std::string(241, 'n'), "text/plain", data, "attachment_invalid_name"},
      {" spaced.txt ", "", data, nullptr},
      {"..", "", data, "attachment_invalid_name"},
      {".", "", data, "attachment_invalid_name"},
      {"   ", "", data, "attachment_invalid_name"},
      {"a/b", "", data, "attachment_invalid_name"},
      {"a\\b", "", data, "attachment_invalid_name"},
      {"c:d", "", data, "attachment_invalid_name"},
      {"tab\there", "", data, "attachment_invalid_name"},
      {"del\x7f", "", data, "attachment_invalid_name"},
      {"c1\u0085", "", data, "attachment_invalid_name"},
      {"t.txt", std::string(128, 't'), data, nullptr},
      {"t.txt", std::string(129, 't'), data, "attachment_invalid_type"},
      {"t.txt", "text/\nplain", data, "attachment_invalid_type"},
      {"t.txt", "", "aGVsbG8=\n", "attachment_invalid_data"},
      {"t.txt", "", "aGVsbG8", "attachment_invalid_data"},
      {"bad/name", std::string(129, 't'), "!!", "attachment_invalid_name"},  // name first
  };
  // A row with an error must fail with exactly that code, which also fixes the order of the checks
  // when several fields are bad. The other rows follow the returned path to the file and read it
  // back.
  for (const Case& c : cases) {
    auto outcome = stage(c.name, c.type, c.data);
    if (c.error) {
      EXPECT_FALSE(outcome.ok) << c.name;
      EXPECT_EQ(outcome.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(outcome.ok) << c.name << ": " << outcome.json;
    bj::value staged = answer(outcome);
    const fs::path path(std::string(staged.at("path").as_string()));
    EXPECT_EQ(path.filename().string(), c.name);  // kept as given, blanks too
    // Two levels up from the file, past its own attachment folder, lies the shared clipboard
    // folder.
    EXPECT_EQ(path.parent_path().parent_path(), staging() / "clipboard");
    EXPECT_TRUE(path.parent_path().filename().string().starts_with("attachment-"));
    EXPECT_EQ(staged.at("bytes"), 5);
    EXPECT_EQ(staged.at("mimeType").as_string(), c.type);
    EXPECT_EQ(testing::read_file(path), "hello");
  }
}

TEST_F(ChatAttachmentsTest, SizeLimitsAndRefusalsBeforeAnyFolder) {
  // Past the base64 limit is refused unread; the refusals leave no staging folder behind.
  EXPECT_EQ(stage("big", "", std::string(69'905'069, 'A')).error(), "attachment_too_large");
  EXPECT_EQ(stage("x", "", "@@@@").error(), "attachment_invalid_data");
  // Has to come before the stagings below, which create this folder.
  EXPECT_FALSE(fs::exists(staging()));

  const std::string limit(kMaxAttachmentBytes, 'z');
  // Called directly so that the byte limit is tested by itself: exactly 52,428,800 bytes pass and
  // one more is refused.
  auto staged = write_staged_attachment(staging(), "full.bin", "", limit);
  ASSERT_TRUE(staged) << staged.error().text();
  EXPECT_EQ(staged->bytes, kMaxAttachmentBytes);
  auto over = write_staged_attachment(staging(), "over.bin", "", limit + "z");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "attachment_too_large");

  // 50 MiB as base64 is exactly the longest text accepted.
  const std::string encoded = base64_encode(std::string_view(limit));
  // 52,428,800 is 3 × 17,476,266 + 2, so the last group carries one padding character and the text
  // has 17,476,267 × 4 = 69,905,068 characters.
  ASSERT_EQ(encoded.size(), kMaxAttachmentBase64Chars);
  auto whole = stage("whole.bin", "application/octet-stream", encoded);
  ASSERT_TRUE(whole.ok) << whole.error();
  EXPECT_EQ(answer(whole).at("bytes"), kMaxAttachmentBytes);

  // Two stagings of one name: two folders.
  auto a = answer(stage("same.txt", "", "YQ=="));
  auto b = answer(stage("same.txt", "", "Yg=="));
  EXPECT_NE(a.at("path"), b.at("path"));
}

TEST_F(ChatAttachmentsTest, ReadOnlyModeRefusesBothCommandsFirst) {
  testing::write_file(data_dir() / "state" / "operations" / "system-mode.json",
                      R"({"readOnly":true})");
  // The name is invalid too, so getting the guard's refusal instead of attachment_invalid_name
  // shows that the guard runs first. The refusal ends with the action name passed to the guard.
  auto file = stage("bad/name", "", "");
  EXPECT_FALSE(file.ok);
  EXPECT_TRUE(file.error().ends_with("chat.stage_attachment")) << file.error();
  auto clip = call("chat_stage_desktop_clipboard_attachments");
  EXPECT_FALSE(clip.ok);
  EXPECT_TRUE(clip.error().ends_with("chat.stage_desktop_clipboard_attachments")) << clip.error();
  EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(ChatAttachmentsTest, ClipboardFilesAndBitmap) {
  // Runs the command and returns its paths. A failed call is recorded as a test failure and gives
  // an empty list, so the empty checks below cannot pass unnoticed on an error.
  auto clipboard = [&] {
    auto o = call("chat_stage_desktop_clipboard_attachments");
    EXPECT_TRUE(o.ok) << o.error();
    std::vector<std::string> out;
    const bj::value list = answer(o);
    if (!list.is_array()) return out;
    for (const bj::value& v : list.as_array()) out.emplace_back(v.as_string());
    return out;
  };
  EXPECT_TRUE(clipboard().empty());  // nothing copied yet
  // Text is neither a file list nor a bitmap, so the answer is an empty list.
  ASSERT_TRUE(platform::write_clipboard_text("just text"));
  EXPECT_TRUE(clipboard().empty());

  std::vector<fs::path> files;
  // Created from 24 down to 00, so ascending answers can only come from the sort. With the
  // duplicate the clipboard holds 26 entries; 25 are distinct, and the cut leaves 00 to 19.
  for (int i = 24; i >= 0; --i) {
    files.push_back(temp_path() / fmt::format("copied-{:02}.txt", i));
    testing::write_file(files.back(), "x");
  }
  files.push_back(files.front());  // a duplicate
  ASSERT_TRUE(platform::write_clipboard_files(files));
  const std::vector<std::string> paths = clipboard();
  ASSERT_EQ(paths.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(paths[i], (temp_path() / fmt::format("copied-{:02}.txt", i)).string());
  }
  EXPECT_TRUE(domain::chat_store::is_granted_attachment_path(fs::canonical(paths[0])));
  // Sorts past the cut, so it was not returned and must not be granted either.
  EXPECT_FALSE(
      domain::chat_store::is_granted_attachment_path(fs::canonical(temp_path() / "copied-24.txt")));

  std::string pixels;
  // 8 × 4 pixels of four bytes each, 128 bytes in all, which is the exact length the command
  // demands.
  for (int i = 0; i < 8 * 4; ++i) pixels += "\x10\x20\x30\xff";
  ASSERT_TRUE(platform::write_clipboard_image({8, 4, pixels}));
  // Copied files take precedence over a bitmap, so this result also depends on the image write
  // having replaced the file list.
  const std::vector<std::string> image = clipboard();
  ASSERT_EQ(image.size(), 1u);
  EXPECT_TRUE(image[0].ends_with("/pasted-image.png"));
  EXPECT_TRUE(testing::read_file(image[0]).starts_with("\x89PNG"));

  struct Bad {
    platform::ClipboardImage image;
    const char* error;
  } bad[] = {
      {{0, 4, ""}, "attachment_invalid_data"},
      {{8, 4, pixels + "x"}, "attachment_invalid_data"},
      {{4096, 4096, ""}, "attachment_invalid_data"},  // 64 MiB of pixels
      {{std::uint64_t{1} << 31, std::uint64_t{1} << 31, ""}, "attachment_too_large"},
      {{~std::uint64_t{0}, 2, ""}, "attachment_too_large"},
  };
  for (const Bad& b : bad) {
    // Each bitmap replaces the one before, so every pass sees only its own row.
    ASSERT_TRUE(platform::write_clipboard_image(b.image));
    auto o = call("chat_stage_desktop_clipboard_attachments");
    EXPECT_EQ(o.error(), b.error) << b.image.width << "x" << b.image.height;
  }
}

TEST(ClipboardPreviewPaths, EmptiedBeforePassing512) {
  testing::TempDir dir;
  // Canonical, so the paths granted and the path asked about below have the same form even if the
  // temporary directory is reached through a link.
  const fs::path root = fs::canonical(dir.path());
  std::vector<fs::path> many;
  for (int i = 0; i < 600; ++i) {
    many.push_back(root / fmt::format("limit-{}", i));
    testing::write_file(many.back(), "x");
  }
  // One grant of 600 paths goes past the store's bound. At most 512 may be remembered afterwards,
  // and the last one granted has to be among them.
  domain::chat_store::grant_staged_attachment_paths(many);
  EXPECT_LE(domain::chat_store::granted_attachment_path_count(), 512u);
  EXPECT_TRUE(domain::chat_store::is_granted_attachment_path(root / "limit-599"));
}

TEST(PreviewableExtension, CaseInsensitiveOnTheLastComponent) {
  // "x.y.flac" and "..pdf" show that the last dot decides, and that a leading dot does no harm
  // when another follows it.
  for (const char* yes : {"/a/photo.JPG", "clip.Mp4", "doc.pdf", "x.y.flac", "..pdf"}) {
    EXPECT_TRUE(has_previewable_extension(yes)) << yes;
  }
  for (const char* no :
       {"archive.tar.gz", "README", ".pdf", "/dir.png/file", "song.mp3 ", "bad.\xff\xfe"}) {
    EXPECT_FALSE(has_previewable_extension(no)) << no;
  }
}

}  // namespace
}  // namespace nuvra::commands::chat_attachments
