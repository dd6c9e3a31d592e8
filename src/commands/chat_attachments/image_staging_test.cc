// Staging a picture from a data URL through the command: the accepted spellings and the bytes
// kept as sent, every refusal with its text, the pixel limit read from the header, file names
// and folder segments made safe, and a failed staging that leaves no folder behind.
#include "commands/chat_attachments/image_staging.h"

#include <gtest/gtest.h>

#include <fstream>

#include <boost/json.hpp>

#include "testing/commands/command_cases.h"
#include "testing/files.h"
#include "utils/hash.h"
#include "utils/image_codec/rgba_codec.h"
#include "utils/json_reader.h"

namespace nuvra::commands::chat_attachments {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace ic = image_codec;

// A 1×1 lossless WebP.
constexpr std::string_view kWebp = "UklGRhoAAABXRUJQVlA4TA0AAAAvAAAAEAcQERGIiP4HAA==";

// A plain picture with every byte, alpha included, set to 200; the tests care about its dimensions
// and its exact encoded bytes.
std::string png_bytes(std::uint32_t width, std::uint32_t height) {
  ic::RgbaImage image{width, height, std::vector<std::uint8_t>(width * height * 4, 200)};
  auto encoded = ic::encode_png(image);
  return std::string(encoded->begin(), encoded->end());
}

// Three bytes per pixel without alpha, encoded at quality 80.
std::string jpeg_bytes() {
  ic::RgbImage image{4, 3, std::vector<std::uint8_t>(4 * 3 * 3, 90)};
  return *ic::encode_jpeg_rgb(image, 80);
}

// The CRC-32 that PNG chunks carry, computed bit by bit. The subtraction makes a mask of all ones
// when the low bit is set and zero otherwise, so the polynomial is applied without a branch.
std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A PNG whose header claims the given size, with its checksum mended; its pixels are too few.
std::string png_claiming(std::uint32_t width, std::uint32_t height) {
  std::string png = png_bytes(1, 1);
  auto put = [&](std::size_t at, std::uint32_t v) {
    // PNG stores integers with the high byte first, so 6001 (0x1771) is written as 00 00 17 71.
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
  };
  // After the 8-byte signature and 4-byte length, the chunk type is at 12, width at 16, height at
  // 20 and the checksum at 29. The checksum covers type and data, 4 + 13 = 17 bytes, so it has to
  // be computed after both dimensions are in place.
  put(16, width);
  put(20, height);
  put(29, crc32(std::string_view(png).substr(12, 17)));
  return png;
}

class ImageStagingTest : public testing::CommandTest {
 protected:
  // Wraps the fields under "input", the argument name the command is registered with, so the tests
  // go through JSON parsing and the command table, not just the staging function.
  testing::CommandOutcome stage(bj::object input) {
    return call("image_stage_data_url_attachment", bj::serialize(bj::object{{"input", input}}));
  }
  // The folder above all segment folders, used to check both where a picture lands and that a
  // refusal creates nothing.
  fs::path staging() const { return data_dir() / "temp" / "chat-attachments"; }
};

TEST_F(ImageStagingTest, AStagedPictureKeepsItsBytesAndNamesOnlyItsFile) {
  const std::string png = png_bytes(3, 2);
  // Surrounding white space and an upper-case subtype in one URL: the first is trimmed, the second
  // lower-cased before the lookup.
  testing::CommandOutcome out = stage(
      {{"dataUrl", "  \n data:image/PNG;base64," + base64_encode(std::string_view(png)) + "  "}});
  ASSERT_TRUE(out.ok) << out.json;
  const bj::value staged = *json::parse(out.json);
  // Collected in the order they appear in the answer, so the comparison fixes the field order as
  // well as the set of names.
  std::vector<std::string> keys;
  for (const auto& m : staged.as_object()) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "path", "fileUrl", "mimeType", "bytes",
                                            "width", "height", "evidenceRefs",
                                            "redactionReport"}));
  EXPECT_EQ(staged.at("status"), "ready");
  EXPECT_EQ(staged.at("mimeType"), "image/png");
  EXPECT_EQ(staged.at("bytes"), png.size());
  EXPECT_EQ(staged.at("width"), 3);
  EXPECT_EQ(staged.at("height"), 2);
  const fs::path path(std::string(staged.at("path").as_string()));
  EXPECT_EQ(testing::read_file(path), png) << "the bytes as sent, not re-encoded";
  // The staging id is random, so it is read back from the folder's name and then used for the
  // expectations that depend on it.
  const std::string id = path.parent_path().filename().string();
  EXPECT_TRUE(id.starts_with("imgstage-")) << id;
  // No name was sent, so the id is also the file's stem; no session, run or turn was sent, so the
  // segment is "clipboard".
  EXPECT_EQ(path.filename(), id + ".png");
  EXPECT_EQ(path.parent_path().parent_path(), staging() / "clipboard");
  EXPECT_EQ(staged.at("fileUrl").as_string(), "file://" + path.string());
  EXPECT_EQ(staged.at("evidenceRefs"), bj::array{"private:image-attachment-stage:" + id});
  EXPECT_EQ(bj::serialize(staged.at("redactionReport")),
            R"({"rawImageBytesIncluded":false,"exifIncluded":false,)"
            R"("fullProcessingLogIncluded":false,)"
            R"("publicResult":"artifact_refs_and_detection_summary_only"})");
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1)
      << "nothing but the picture in its folder";

  // Line breaks in the payload, other parameters before an upper-case BASE64, a WebP.
  std::string broken = base64_encode(std::string_view(jpeg_bytes()));
  // Placed inside the payload, after eight characters, where trimming the ends of the URL would
  // not remove it.
  broken.insert(8, "\r\n");
  // The URL says "image/jpg" while mimeType says "image/jpeg"; they agree because the caller's
  // value is compared with the canonical spelling.
  testing::CommandOutcome jpeg =
      stage({{"dataUrl", "data:image/jpg;name=x;BASE64," + broken}, {"mimeType", "image/jpeg"}});
  ASSERT_TRUE(jpeg.ok) << jpeg.json;
  EXPECT_EQ(json::parse(jpeg.json)->at("mimeType"), "image/jpeg");
  EXPECT_TRUE(std::string(json::parse(jpeg.json)->at("path").as_string()).ends_with(".jpg"));
  testing::CommandOutcome webp = stage({{"dataUrl", "data:image/webp;base64," + std::string(kWebp)}});
  ASSERT_TRUE(webp.ok) << webp.json;
  EXPECT_EQ(json::parse(webp.json)->at("width"), 1);
}

TEST_F(ImageStagingTest, EveryRefusalNamesItsCauseAndStagesNothing) {
  // Both pictures are valid, so a case built on them fails for its header, its mime type or the
  // wrong label, not for damaged data.
  const std::string png = base64_encode(std::string_view(png_bytes(2, 2)));
  const std::string jpeg = base64_encode(std::string_view(jpeg_bytes()));
  // Some cases also fix the order of the checks. The oversized payload is just repeated "x", no
  // picture at all, yet the answer must name the 32 MiB limit, so the length is tested before the
  // format.
  struct Case {
    std::string url;
    std::optional<std::string> mime;
    std::string error;
  } cases[] = {
      {"DATA:image/png;base64," + png, {}, "unsupported_image_format: expected data URL"},
      {"data", {}, "unsupported_image_format: expected data URL"},
      {"data:", {}, "unsupported_image_format: invalid data URL"},
      {"data:image/png;base64", {}, "unsupported_image_format: invalid data URL"},
      {"data:image/GIF;base64,R0lGOD", {}, "unsupported_image_format: image/gif"},
      {"data:image/png,abc", {}, "unsupported_image_format: data URL must be base64"},
      {"data:image/png;base64x," + png, {}, "unsupported_image_format: data URL must be base64"},
      {"data:image/png;base64,ab*d", {},
       "unsupported_image_format: invalid base64: unexpected character at offset 2"},
      {"data:image/jpeg;base64," + jpeg, std::string("image/png"),
       "unsupported_image_format: data URL mime image/jpeg does not match image/png"},
      {"data:image/jpg;base64," + jpeg, std::string(" image/jpg "),
       "unsupported_image_format: data URL mime image/jpeg does not match image/jpg"},
      {"data:image/png;base64," + jpeg, {},
       "unsupported_image_format: the data does not decode as image/png"},
      {"data:image/png;base64," + base64_encode(std::string_view(png_claiming(6001, 6000))), {},
       "unsupported_image_format: image exceeds 36000000 pixels"},
      // At the limit the size passes, and the missing pixels are what fails.
      {"data:image/png;base64," + base64_encode(std::string_view(png_claiming(6000, 6000))), {},
       "unsupported_image_format: the data does not decode as image/png"},
      {"data:image/png;base64," + base64_encode(std::string(kMaxStagedImageBytes + 1, 'x')), {},
       "unsupported_image_format: image exceeds 32 MiB"},
  };
  for (const Case& c : cases) {
    bj::object input{{"dataUrl", c.url}};
    if (c.mime) input["mimeType"] = *c.mime;
    testing::CommandOutcome out = stage(input);
    // The URL is cut to 40 characters because the oversized case runs to more than 44 million,
    // which would swamp a failure message.
    EXPECT_FALSE(out.ok) << c.url.substr(0, 40);
    EXPECT_EQ(out.error(), c.error) << c.url.substr(0, 40);
  }
  // The folder itself must be absent, not merely empty: every refusal in the table comes before
  // any directory is created.
  EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(ImageStagingTest, NamesAndFolderSegmentsAreMadeSafe) {
  struct Case {
    std::optional<std::string> name;
    std::string expected;  // "<id>" stands for the staging id
  } names[] = {
      {std::string("../My Photo (1).final.jpeg"), "My-Photo--1--final.png"},
      {std::string("截图"), "<id>.png"},
      {std::string("plain"), "plain.png"},
      {std::string(".hidden"), "<id>.png"},
      {std::string(std::string(100, 'a') + ".png"), std::string(80, 'a') + ".png"},
  };
  // ".hidden" has its last dot at position 0, which leaves an empty stem and so the id, while
  // "plain" has no dot and is kept whole. The 100 letters are cut to 80 before the extension is
  // added.
  for (const Case& c : names) {
    const std::string made = staged_image_file_name(c.name, "imgstage-1", "png");
    const std::string wanted =
        c.expected == "<id>.png" ? std::string("imgstage-1.png") : c.expected;
    EXPECT_EQ(made, wanted) << c.name.value_or("(none)");
  }
  EXPECT_EQ(staged_image_file_name(std::nullopt, "imgstage-2", "webp"), "imgstage-2.webp");

  // A slash or backslash rejects the whole text instead of being dropped, so "a/b" does not turn
  // into "ab"; other unwanted characters are dropped one by one, as in "turn7".
  struct Segment {
    std::optional<std::string> text;
    std::optional<std::string> kept;
  } segments[] = {
      {std::string(" turn 7! "), std::string("turn7")},
      {std::string("a/b"), std::nullopt},
      {std::string("a\\b"), std::nullopt},
      {std::string("  "), std::nullopt},
      {std::string("!!"), std::nullopt},
      {std::string(90, 'x'), std::string(80, 'x')},
      {std::nullopt, std::nullopt},
  };
  for (const Segment& s : segments) {
    EXPECT_EQ(staging_path_segment(s.text), s.kept) << s.text.value_or("(none)");
  }

  const std::string png = base64_encode(std::string_view(png_bytes(1, 1)));
  // The session id is unusable and no run id is sent, so the choice falls through to the turn id
  // and not to "clipboard".
  testing::CommandOutcome out = stage({{"dataUrl", "data:image/png;base64," + png},
                                       {"sessionId", "a/b"},
                                       {"turnId", "turn 7!"}});
  ASSERT_TRUE(out.ok) << out.json;
  const fs::path path(std::string(json::parse(out.json)->at("path").as_string()));
  EXPECT_EQ(path.parent_path().parent_path(), staging() / "turn7");
}

TEST_F(ImageStagingTest, AStagingThatCannotMakeItsFolderLeavesNothing) {
  fs::create_directories(staging());
  // A regular file holding the segment's name makes create_directories fail without relying on
  // permissions. "blocked" consists of letters alone, so it passes through staging_path_segment
  // unchanged and hits this file.
  std::ofstream(staging() / "blocked") << "a file where the segment folder would go";
  const std::string png = base64_encode(std::string_view(png_bytes(1, 1)));
  testing::CommandOutcome out =
      stage({{"dataUrl", "data:image/png;base64," + png}, {"sessionId", "blocked"}});
  ASSERT_FALSE(out.ok);
  // Only the start is compared, because the rest of the message is the operating system's own
  // error text and number.
  EXPECT_TRUE(out.error().starts_with("image_stage_failed: create staging dir failed: "))
      << out.error();
  // The blocking file keeps its content and remains the single entry, so the failed call neither
  // replaced it nor left a folder beside it.
  EXPECT_EQ(testing::read_file(staging() / "blocked"), "a file where the segment folder would go");
  EXPECT_EQ(std::distance(fs::directory_iterator(staging()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace nuvra::commands::chat_attachments
