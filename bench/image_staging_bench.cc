// Staging a 4 MiB PNG data URL side by side with its baseline in one run: base64 decoded with
// OpenSSL, the picture decoded with libpng's simplified reader, and the bytes written to a
// temporary file that is flushed and renamed over the target, all by hand.
#include <fcntl.h>
#include <openssl/evp.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_dir.h"
#include "commands/chat_attachments/image_staging.h"
#include "paired.h"
#include "utils/hash.h"
#include "utils/image_codec/rgba_codec.h"

namespace {

namespace fs = std::filesystem;
namespace ca = nuvra::commands::chat_attachments;

// Stops the whole run with status 1, so no ratio is printed from a step that failed.
void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark step failed: %s\n", what);
    std::exit(1);
  }
}

// 1024 x 1024 of noise: a PNG of about 4 MiB.
std::string noise_png() {
  // Four bytes per pixel make 4,194,304 raw bytes. Noise hardly compresses, so the PNG stays near
  // that size.
  nuvra::image_codec::RgbaImage image{1024, 1024, std::vector<std::uint8_t>(1024 * 1024 * 4)};
  // A xorshift generator with a fixed seed gives the same picture on every run. The seed must not
  // be zero, as zero would only ever produce zeros.
  std::uint32_t x = 2463534242u;
  for (auto& b : image.pixels) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  auto png = nuvra::image_codec::encode_png(image);
  must(png.has_value(), "encode the picture");
  return std::string(png->begin(), png->end());
}

// The temporary file sits beside the target, so the rename stays within one filesystem and
// replaces the old file in one step.
bool write_and_rename(const fs::path& target, const std::string& bytes) {
  const fs::path temporary = target.string() + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // A short write counts as a failure; it is not resumed.
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  // Flushed before the rename, so that after a crash the target's name can't stand for contents
  // that never reached the disk.
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  ok = ok && ::rename(temporary.c_str(), target.c_str()) == 0;
  // The rename is a change to the directory, so the directory needs a flush of its own.
  const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ok = ok && ::fsync(dir) == 0;
    ::close(dir);
  }
  return ok;
}

bool by_hand(const std::string& payload, const fs::path& target) {
  std::string bytes(payload.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                reinterpret_cast<const unsigned char*>(payload.data()),
                                static_cast<int>(payload.size()));
  if (n < 0) return false;
  std::size_t size = static_cast<std::size_t>(n);
  // `EVP_DecodeBlock` counts padding as decoded zero bytes: "QQ==" returns 3, and its two '='
  // bring the size down to 1.
  for (std::size_t i = payload.size(); i > 0 && payload[i - 1] == '='; --i) --size;
  bytes.resize(size);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return false;
  // The format is set before `PNG_IMAGE_SIZE`, which works out the buffer size from it: 1024 x
  // 1024 x 4 bytes here.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return false;
  // The decoded pixels are dropped; the file gets the original PNG bytes, not a new encoding.
  return write_and_rename(target, bytes);
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  nuvra_bench::BenchDir dir("nuvra-image-staging-bench");
  ::setenv("NUVRA_DATA_DIR", (dir.path() / "data").c_str(), 1);
  const std::string png = noise_png();
  // Kept apart from the data URL because `by_hand` decodes bare base64, without the "data:"
  // prefix.
  const std::string payload = nuvra::base64_encode(png);
  ca::ImageStageDataUrlAttachmentInput input;
  input.data_url = "data:image/png;base64," + payload;
  input.name = "paste.png";
  const fs::path hand_dir = dir.path() / "by-hand";
  // `open` with O_CREAT makes the file but not its parent folder.
  fs::create_directories(hand_dir);
  const fs::path hand_target = hand_dir / "paste.png";
  const fs::path staged_root = dir.path() / "data" / "temp" / "chat-attachments";

  auto ours = [&] { must(ca::stage_data_url_image_attachment(input).has_value(), "stage"); };
  auto baseline = [&] { must(by_hand(payload, hand_target), "by hand"); };
  // Every staging makes a folder of its own: clear them so the disk does not fill up.
  auto between = [&] {
    // With an error code, `remove_all` reports a failure there and does not throw.
    std::error_code ec;
    fs::remove_all(staged_root, ec);
  };
  std::printf("picture: %zu bytes, data URL %zu bytes\n", png.size(), input.data_url.size());
  bench_paired::print_ratio("by hand / staging a 4 MiB PNG data URL",
                            bench_paired::paired_ratio_between(ours, baseline, between, 15));
  return 0;
}
