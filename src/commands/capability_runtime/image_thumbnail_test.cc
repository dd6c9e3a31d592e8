/*
 * Tests thumbnails end to end: pictures are built in memory, written below the data directory and
 * turned into data URIs, whose type and size are then read back from the encoded bytes. Hand-made
 * PNG headers and sparse files reach the pixel and byte limits without large pictures. The cache
 * tests look at the folder on disk, where they replace entries and shift modification times to
 * tell a hit from a new rendering. Pruning, the allowed-folder check and the decoding of media
 * payloads are called directly.
 */
#include "commands/capability_runtime/image_thumbnail.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <future>
#include <fstream>
#include <thread>
#include <vector>

#include "commands/capability_runtime/media_content.h"
#include "domain/execution_ledger/run_test_fixture.h"
#include "storage_plane/state_layout.h"
#include "utils/hash.h"
#include "utils/image_codec/rgba_codec.h"

namespace nuvra::commands::capability_runtime {
namespace {

namespace fs = std::filesystem;
namespace ic = image_codec;

// Bitwise CRC-32 in the reflected form that PNG chunks use. The subtraction gives a mask of all
// ones when the lowest bit is set and zero otherwise, so the polynomial is mixed in only for set
// bits. A wrong checksum could make a reader reject the header before the pixel limit is reached.
std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}
// Most significant byte first, as PNG stores its integers: 640 becomes 00 00 02 80.
void put32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}
// The length counts the data alone, while the checksum covers type and data together. An empty
// IDAT therefore has length 0 and a checksum over its four type letters.
void chunk(std::string& out, std::string_view type, std::string_view data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body += data;
  out += body;
  put32(out, crc32(body));
}
// A PNG whose header names any size; its pixel data is empty, so it never decodes.
std::string png_header_only(std::uint32_t width, std::uint32_t height) {
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put32(ihdr, width);
  put32(ihdr, height);
  // Bit depth 8 and colour type 2 (RGB), then compression, filter and interlace 0. The explicit
  // length 5 is needed because the literal holds zero bytes, at which a plain C string would end
  // after two.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", "");
  chunk(out, "IEND", "");
  return out;
}

// An opaque picture of one grey. The width is widened before multiplying, so the byte count is not
// computed in 32 bits.
std::string jpeg(std::uint32_t w, std::uint32_t h) {
  ic::RgbImage rgb{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3, 90)};
  return *ic::encode_jpeg_rgb(rgb, 90);
}
// All four channels are 128, alpha included, so the picture is translucent and its thumbnail has
// to stay a PNG.
std::string translucent_png(std::uint32_t w, std::uint32_t h) {
  ic::RgbaImage rgba{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, 128)};
  auto png = ic::encode_png(rgba);
  return std::string(png->begin(), png->end());
}

// The type and the decoded picture's size of a thumbnail data URI.
std::pair<std::string, ic::ImageSize> inspect(const std::string& uri) {
  const std::size_t comma = uri.find(',');
  // Skips the five characters of "data:" and stops before the semicolon: in
  // "data:image/jpeg;base64," that one is at 15, which leaves the ten characters of "image/jpeg".
  const std::string type = uri.substr(5, uri.find(';') - 5);
  const std::string bytes = *base64_decode(uri.substr(comma + 1));
  const auto span = ic::byte_span(bytes);
  // The format is sniffed from the bytes and not taken from the URI, so the declared type and the
  // content are checked independently.
  return {type, *ic::read_image_size(span, ic::sniff_image_format(span))};
}

// Pictures go below the data directory, which is what makes them eligible for a preview. The cache
// folder is only named here and not created, so the first thumbnail has to create it.
class ImageThumbnail : public domain::execution_ledger::RunFixture {
 protected:
  void SetUp() override {
    RunFixture::SetUp();
    pictures_ = data_dir() / "pictures";
    cache_ = data_dir() / "cache" / "thumbnails";
    fs::create_directories(pictures_);
  }
  // The stream is a temporary that closes at the end of the statement, so the content is complete
  // on disk before the path is returned. An existing file is overwritten, which the cache test
  // uses to alter an entry.
  std::string write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  // For paths that must give a thumbnail. Both layers are checked, the error and the empty
  // optional, and a failure yields an empty string so that the caller can go on.
  std::string thumbnail(const std::string& path) {
    auto r = image_thumbnail_data_uri(path, cache_);
    EXPECT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r && *r) << path;
    return r && *r ? **r : std::string();
  }
  std::vector<fs::path> cache_files() {
    std::vector<fs::path> out;
    // Iterating a folder that does not exist would throw; before the first thumbnail this gives an
    // empty list instead.
    if (fs::exists(cache_)) {
      for (const auto& e : fs::directory_iterator(cache_)) out.push_back(e.path());
    }
    return out;
  }
  fs::path pictures_, cache_;
};

TEST_F(ImageThumbnail, LargePicturesShrinkToTheEdgeAndTransparencyStaysPng) {
  // The longer edge goes from 4000 to 640, a factor of 0.16, and 3000 * 0.16 is 480.
  const auto [type, size] = inspect(thumbnail(write(pictures_ / "wide.jpg", jpeg(4000, 3000))));
  EXPECT_EQ(type, "image/jpeg");
  EXPECT_EQ(size.width, 640u);
  EXPECT_EQ(size.height, 480u);

  // Both sides are already below 640, so the size stays as it is: small pictures are not enlarged.
  const auto [png_type, png_size] =
      inspect(thumbnail(write(pictures_ / "glass.png", translucent_png(600, 400))));
  EXPECT_EQ(png_type, "image/png");
  EXPECT_EQ(png_size.width, 600u);
  EXPECT_EQ(png_size.height, 400u);

  // Here the height is the longer edge: 300 * 640 / 1200 gives a width of 160.
  const auto [tall_type, tall] = inspect(thumbnail(write(pictures_ / "tall.png", translucent_png(300, 1200))));
  EXPECT_EQ(tall.width, 160u);
  EXPECT_EQ(tall.height, 640u);
}

TEST_F(ImageThumbnail, LimitsOfSourceAndPixels) {
  // 10000 * 9000 is 90,000,000 pixels, above the 80,000,000 allowed. The message names the size
  // from the header although there is no pixel data to decode.
  auto capped = image_thumbnail_data_uri(write(pictures_ / "huge.png", png_header_only(10000, 9000)), cache_);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().text(), "10000x9000 exceeds pixel cap");
  // 10000 * 8000 is exactly the limit, which is still allowed. The request fails later, on the
  // empty pixel data, so only the absence of the limit's message is checked.
  auto at_cap = image_thumbnail_data_uri(write(pictures_ / "cap.png", png_header_only(10000, 8000)), cache_);
  ASSERT_FALSE(at_cap) << "its pixel data is empty";
  EXPECT_EQ(at_cap.error().text().find("pixel cap"), std::string::npos) << at_cap.error().text();

  // Sparse files: the limit is on the size, not the content.
  const fs::path exact = pictures_ / "exact.bin";
  const fs::path over = pictures_ / "over.bin";
  std::ofstream(exact).close();
  std::ofstream(over).close();
  fs::resize_file(exact, kMaxThumbnailSourceBytes);
  fs::resize_file(over, kMaxThumbnailSourceBytes + 1);
  // A file of exactly 67108864 bytes passes the size check and fails at the next step, because its
  // zero bytes match no image format. One byte more is answered with the size error, which shows
  // that the size is checked first.
  auto accepted = image_thumbnail_data_uri(exact.string(), cache_);
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().text(), "the image format could not be determined");
  auto refused = image_thumbnail_data_uri(over.string(), cache_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "source is 67108865 bytes");
}

TEST_F(ImageThumbnail, NothingToPreviewIsNoThumbnailAndNoError) {
  const std::string inside = write(pictures_ / "a.jpg", jpeg(8, 8));
  const std::string outside = write(temp_path() / "outside.jpg", jpeg(8, 8));
  fs::create_symlink(inside, pictures_ / "link.jpg");
  // In turn a blank path, a relative one, a file outside the allowed folders, a folder, a link and
  // a path in a folder that does not exist. The link points to a picture that could be previewed
  // itself, so it is refused for being a link.
  for (const std::string& path :
       {std::string("   "), std::string("pictures/a.jpg"), outside, pictures_.string(),
        (pictures_ / "link.jpg").string(), (temp_path() / "gone" / "missing.jpg").string()}) {
    auto r = image_thumbnail_data_uri(path, cache_);
    ASSERT_TRUE(r) << path << ": " << r.error().text();
    EXPECT_FALSE(*r) << path;
  }
  EXPECT_TRUE(cache_files().empty());
  // A file missing from a folder that may be previewed cannot be read: that is a failure.
  auto missing = image_thumbnail_data_uri((pictures_ / "missing.jpg").string(), cache_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "io");
}

TEST_F(ImageThumbnail, AProjectsWorkspaceIsAllowedToo) {
  const fs::path workspace = temp_path() / "workspace";
  fs::create_directories(workspace);
  // The row names a tenant and a company that the test does not insert; with foreign keys enforced
  // the insert could be refused.
  ASSERT_TRUE(db_.exec("PRAGMA foreign_keys = OFF"));
  ASSERT_TRUE(db_.exec(
      "INSERT INTO projects (id, tenant_id, company_id, slug, name, status, created_by, "
      "updated_by, created_at, updated_at, workspace_root) VALUES ('p1', 't', 'c', 's', 'n', "
      "'active', 'u', 'u', 'x', 'x', '" + workspace.string() + "')"));
  const std::string picture = write(workspace / "a.jpg", jpeg(8, 8));
  EXPECT_FALSE(thumbnail(picture).empty());
  // Neither this folder nor the file is created. Comparing the paths as plain strings would accept
  // it, because "workspace-other" starts with "workspace".
  EXPECT_FALSE(is_path_in_allowed_workspace(temp_path() / "workspace-other" / "a.jpg"))
      << "a sibling with the same prefix is not inside";
}

// Under the projects folder only a project's artifact folders hold media that may be read,
// whether or not a project row names the folder.
TEST_F(ImageThumbnail, OnlyTheArtifactFoldersOfTheProjectsFolderAreAllowed) {
  const fs::path projects = storage_plane::projects_dir();
  fs::create_directories(projects);
  struct Case {
    fs::path path;
    bool allowed;
  };
  // Only the projects folder exists, so the answers rest on the path's components. "Artifacts"
  // counts directly below a project and in that spelling, at any depth and for the folder itself;
  // the hidden variant counts from its "media" level on. The last case is a sibling of the
  // projects folder.
  for (const Case& c : std::vector<Case>{
           {projects / "Atlas" / "Artifacts" / "a.png", true},
           {projects / "Atlas" / "Artifacts", true},
           {projects / "Atlas" / "Artifacts" / "deep" / "b.png", true},
           {projects / "Atlas" / ".nuvra" / "artifacts" / "media" / "c.mp4", true},
           {projects / "Atlas" / ".nuvra" / "artifacts" / "d.png", false},
           {projects / "Atlas" / "Notes" / "a.png", false},
           {projects / "Artifacts" / "a.png", false},
           {projects / "Atlas" / "artifacts" / "a.png", false},
           {projects.parent_path() / "ProjectsOther" / "Atlas" / "Artifacts" / "a.png", false},
       }) {
    EXPECT_EQ(is_path_in_allowed_workspace(c.path), c.allowed) << c.path;
  }
}

TEST_F(ImageThumbnail, TheCacheAnswersUntilTheFileChanges) {
  const std::string source = write(pictures_ / "a.jpg", jpeg(800, 600));
  const std::string first = thumbnail(source);
  std::vector<fs::path> entries = cache_files();
  ASSERT_EQ(entries.size(), 1u);
  // Named by the first 16 bytes of the digest: 32 lowercase hexadecimal digits.
  const std::string stem = entries[0].stem().string();
  EXPECT_EQ(stem.size(), 32u) << stem;
  EXPECT_EQ(stem.find_first_not_of("0123456789abcdef"), std::string::npos) << stem;
  EXPECT_EQ(entries[0].extension(), ".jpg");

  // A hit is the cached file as it is, without decoding the source.
  write(entries[0], "cached");
  EXPECT_EQ(thumbnail(source), media_data_uri("cached", "image/jpeg"));

  // A new modification time is a new key.
  fs::last_write_time(source, fs::last_write_time(source) + std::chrono::seconds(5));
  // The old entry still holds "cached", so a result equal to the first one must have been rendered
  // anew. The entry of the old key stays, hence two files.
  EXPECT_EQ(thumbnail(source), first);
  EXPECT_EQ(cache_files().size(), 2u);

  // An unreadable JPEG entry gives way to the PNG entry of the same key.
  const std::string key = entries[0].stem().string();
  fs::remove_all(cache_);
  // A folder under the entry's name cannot be read as a file, which stands for an unreadable JPEG
  // entry.
  fs::create_directories(cache_ / (key + ".jpg"));
  write(cache_ / (key + ".png"), "png entry");
  fs::last_write_time(source, fs::last_write_time(source) - std::chrono::seconds(5));
  EXPECT_EQ(thumbnail(source), media_data_uri("png entry", "image/png"));
}

TEST_F(ImageThumbnail, WritersOfOnePictureEachUseTheirOwnTemporaryFile) {
  const std::string source = write(pictures_ / "shared.png", translucent_png(900, 900));
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop changes it. Each thread writes only its own
    // slot, so the results need no lock, and they are read after the join.
    threads.emplace_back([&, i] {
      auto r = image_thumbnail_data_uri(source, cache_);
      if (r && *r) results[i] = **r;
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& r : results) EXPECT_EQ(r, results[0]);
  const std::vector<fs::path> entries = cache_files();
  ASSERT_EQ(entries.size(), 1u) << "no temporary file is left behind";
  std::ifstream in(entries[0], std::ios::binary);
  const std::string stored((std::istreambuf_iterator<char>(in)), {});
  // Also rules out that all threads failed alike: the empty results would equal each other, but
  // not this URI.
  EXPECT_EQ(media_data_uri(stored, "image/png"), results[0]) << "the entry is whole";
}

TEST_F(ImageThumbnail, PruningDeletesTheOldestFilesDownTo256MiB) {
  fs::create_directories(cache_);
  const auto now = fs::file_time_type::clock::now();
  struct File {
    const char* name;
    std::uint64_t size;
    // Three files of 100 MiB make 300 MiB, above the bound of 256. Without the oldest 200 MiB are
    // left, so exactly one file has to go.
    int age_seconds;
  } files[] = {{"old", 100u << 20, 300}, {"middle", 100u << 20, 200}, {"new", 100u << 20, 100}};
  for (const File& f : files) {
    const fs::path p = cache_ / f.name;
    std::ofstream(p).close();
    fs::resize_file(p, f.size);
    fs::last_write_time(p, now - std::chrono::seconds(f.age_seconds));
  }
  fs::create_directories(cache_ / "folder");
  // If the link were followed, its target would count twice: 300 MiB would remain after the first
  // deletion and "middle" would go as well.
  fs::create_symlink(cache_ / "new", cache_ / "link");
  prune_thumbnail_cache(cache_);
  EXPECT_FALSE(fs::exists(cache_ / "old"));
  EXPECT_TRUE(fs::exists(cache_ / "middle"));
  EXPECT_TRUE(fs::exists(cache_ / "new"));
  EXPECT_TRUE(fs::exists(cache_ / "folder"));
  EXPECT_TRUE(fs::is_symlink(cache_ / "link"));

  // At the bound nothing goes.
  fs::resize_file(cache_ / "middle", kThumbnailCacheBytes - (100u << 20));
  prune_thumbnail_cache(cache_);
  EXPECT_TRUE(fs::exists(cache_ / "middle"));
  // A folder that does not exist must be accepted without an exception.
  prune_thumbnail_cache(cache_ / "no-such-folder");
}

TEST(MediaContent, PayloadsAndDataUris) {
  // An empty type marks a case that must fail, with the error text in bytes_or_error. A type
  // inside a data URI wins over the declared one; a blank or absent type falls back to PNG or MP4,
  // depending on the video flag. A declared type keeps its surrounding spaces, and the text after
  // the comma is decoded as base64 even without the marker.
  struct Case {
    bool video;
    std::optional<std::string> mime;
    std::string content;
    std::string bytes_or_error;
    std::string type;
  } cases[] = {
      {false, std::nullopt, "  aGk=  ", "hi", "image/png"},
      {true, std::nullopt, "aGk=", "hi", "video/mp4"},
      {false, " image/webp ", "aGk=", "hi", " image/webp "},
      {false, "  ", "aGk=", "hi", "image/png"},
      {false, "image/webp", "data:image/jpeg;base64,aGk=", "hi", "image/jpeg"},
      {false, std::nullopt, "data:;base64,aGk=", "hi", "image/png"},
      {true, std::nullopt, "data:,aGk=", "hi", "video/mp4"},
      {false, std::nullopt, "data:text/plain,aGk=", "hi", "text/plain"},
      {false, std::nullopt, "data:image/png;base64", "媒体 data URI 格式不完整", ""},
      {false, std::nullopt, "aGk", "解析媒体 base64 失败: invalid base64: length 3 is not a multiple of 4", ""},
      {false, std::nullopt, "aG-=", "解析媒体 base64 失败: invalid base64: unexpected character at offset 2", ""},
  };
  for (const Case& c : cases) {
    auto r = decode_media_payload(c.video, c.mime, c.content);
    if (c.type.empty()) {
      ASSERT_FALSE(r) << c.content;
      EXPECT_EQ(r.error().text(), c.bytes_or_error);
    } else {
      ASSERT_TRUE(r) << c.content << ": " << r.error().text();
      EXPECT_EQ(r->bytes, c.bytes_or_error) << c.content;
      EXPECT_EQ(r->mime_type, c.type) << c.content;
    }
  }
  EXPECT_EQ(media_data_uri("hi", "image/png"), "data:image/png;base64,aGk=");
}

TEST(MediaContent, TheDecodeRunsAsABlockingTask) {
  // The answer comes through a callback. The promise hands it to the test, and get blocks until it
  // is there.
  std::promise<Result<DecodedMediaContent>> done;
  auto answered = done.get_future();
  decode_media_content("data:video/webm;base64,aGk=", std::nullopt, true,
                       [&](Result<DecodedMediaContent> r) { done.set_value(std::move(r)); });
  Result<DecodedMediaContent> r = answered.get();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->bytes, "hi");
  EXPECT_EQ(r->mime_type, "video/webm");
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime
