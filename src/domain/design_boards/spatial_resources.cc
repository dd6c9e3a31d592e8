// SPZ checks count decoded bytes through a small buffer and never keep them, so the 256 MiB
// budget costs no memory; the store writes through a temporary file and a move that does not
// replace, and a name taken meanwhile is accepted once it proves to hold the same content.
#include "domain/design_boards/spatial_resources.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <zlib.h>
#include <zstd.h>

#include "domain/design_boards/previs_asset_inspection.h"
#include "domain/design_boards/scene_asset_files.h"
#include "domain/design_boards/scene_asset_manifest.h"
#include "domain/design_boards/store_paths.h"
#include "storage/read_only_guard.h"
#include "utils/image_codec/rgba_codec.h"

namespace nuvra::domain::design_boards {

namespace fs = std::filesystem;

namespace {

// Checks SPZ, GLB and PNG resources and stores them under names made from their digest. Import
// reads the source within its format's limit, validates the bytes, derives the record from them
// and publishes a file only if the name is free. Loading goes the other way: record, path, bounded
// read, size and digest, then the same content validation. For SPZ the expected stream sizes are
// computed from the header's point count and degree, and the decoders only count output against
// them.
constexpr std::uint64_t kSpzPointLimit = 2'500'000;
constexpr std::uint64_t kSpzDecodedBudget = 256ull * 1024 * 1024;
// This bounds the compressed size of one stream, while the budget above bounds the decoded size of
// all streams together.
constexpr std::uint64_t kSpz4StreamLimit = 64ull * 1024 * 1024;
// The limit is a power of two: 2^28 bytes is 256 MiB, and zstd refuses a frame that asks for a
// larger window.
constexpr int kSpz4WindowLog = 28;

// An unknown format gives no limit, which callers must treat as a refusal before they dereference
// the result.
std::optional<std::uint64_t> format_limit(std::string_view format) {
  if (format == "spz") return kSpatialSpzByteLimit;
  if (format == "glb" || format == "png") return kSpatialGlbPngByteLimit;
  return std::nullopt;
}

bool lower_hex_64(std::string_view d) {
  return d.size() == 64 && std::all_of(d.begin(), d.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Reads from the highest byte down, so the bytes 01 02 followed by zeros give 2, then 2 * 256 + 1
// = 513. The cast keeps bytes from 0x80 up from being sign-extended. The caller must make sure
// eight bytes exist at the offset.
std::uint64_t read_le64(std::string_view b, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

std::uint64_t total_of(const std::vector<std::uint64_t>& sizes) {
  std::uint64_t t = 0;
  for (auto s : sizes) t += s;
  return t;
}

// Decodes one zstd slice and counts at most limit + 1 bytes of its output.
Status count_zstd(std::string_view slice, std::uint64_t expected) {
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> d(ZSTD_createDStream(),
                                                                 ZSTD_freeDStream);
  if (!d || ZSTD_isError(ZSTD_initDStream(d.get()))) return fail("Invalid SPZ4 stream");
  if (ZSTD_isError(ZSTD_DCtx_setParameter(d.get(), ZSTD_d_windowLogMax, kSpz4WindowLog))) {
    return fail("Invalid SPZ4 window");
  }
  std::array<char, 1 << 16> out{};
  ZSTD_inBuffer in{slice.data(), slice.size(), 0};
  std::uint64_t count = 0;
  // One byte past the expected length is enough to prove a stream too long. With 100 expected,
  // counting stops at 101 however much more the input would expand to.
  const std::uint64_t cap = expected + 1;
  bool frame_done = false;
  while (count < cap) {
    const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), cap - count));
    ZSTD_outBuffer o{out.data(), room, 0};
    const std::size_t rc = ZSTD_decompressStream(d.get(), &o, &in);
    if (ZSTD_isError(rc)) return fail("Invalid SPZ4 stream");
    count += o.pos;
    frame_done = rc == 0;
    // A full buffer may mean the decoder still holds output, so used-up input ends the loop only
    // when the last call left room.
    if (in.pos == in.size && o.pos < room) break;  // input used up and nothing pending
  }
  // Input that stops inside a frame is a broken stream, not a short one.
  if (count <= expected && !frame_done) return fail("Invalid SPZ4 stream");
  if (count != expected) return fail("SPZ4 decoded stream length mismatch");
  return ok();
}

Status check_spz4(std::string_view b) {
  // The fixed offsets read below rely on these 32 bytes being present.
  if (b.size() < 32) return fail("Unsupported SPZ4 header or extensions");
  const std::uint32_t version = read_le32(b, 4);
  const std::uint32_t points = read_le32(b, 8);
  const auto degree = static_cast<unsigned char>(b[12]);
  const auto fraction = static_cast<unsigned char>(b[13]);
  const auto flags = static_cast<unsigned char>(b[14]);
  const auto count = static_cast<unsigned char>(b[15]);
  const bool reserved_clear = std::all_of(b.begin() + 20, b.begin() + 32, [](char c) { return c == 0; });
  if (version != 4 || degree > 4 || fraction > 24 || flags != 0 || read_le32(b, 16) != 32 ||
      !reserved_clear) {
    return fail("Unsupported SPZ4 header or extensions");
  }
  // The sizes follow from the header, and the file's own table must agree with them. Degree 0
  // gives five streams and a higher degree six.
  NUVRA_TRY_LET(auto sizes, spz_stream_sizes(points, degree, 4));
  if (count != sizes.size()) return fail("Invalid SPZ4 stream count");
  // Each table entry takes 16 bytes, the compressed size and then the decoded size. With six
  // streams the table ends at 32 + 96 = 128, where the first stream begins.
  const std::uint64_t table_end = 32 + 16ull * count;
  if (table_end > b.size()) return fail("Truncated SPZ4 table");
  std::uint64_t at = table_end;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::uint64_t compressed = read_le64(b, 32 + 16 * i);
    const std::uint64_t decoded = read_le64(b, 32 + 16 * i + 8);
    if (decoded != sizes[i] || compressed < 1 || compressed > kSpz4StreamLimit) {
      return fail("Invalid SPZ4 stream size");
    }
    if (at > UINT64_MAX - compressed) return fail("SPZ4 stream overflow");
    const std::uint64_t end = at + compressed;
    if (end > b.size()) return fail("Truncated SPZ4 stream");
    // Decoding starts only after the slice is known to lie inside the file, and the streams follow
    // one another without gaps.
    NUVRA_TRY(count_zstd(b.substr(at, compressed), sizes[i]));
    at = end;
  }
  // Header, table and streams must account for the whole file, so extra bytes at the end are
  // refused.
  if (at != b.size()) return fail("SPZ4 trailing data");
  return ok();
}

// A gzip reader over the first member; output is handed out in chunks.
class GzipCounter {
 public:
  // Adding 16 to the window bits makes zlib expect a gzip wrapper. The input is borrowed and not
  // copied, so it must outlive the reader. The const_cast is there for zlib's pointer type;
  // inflate does not write to its input.
  explicit GzipCounter(std::string_view in) {
    ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
  }
  ~GzipCounter() {
    if (ok_) inflateEnd(&z_);
  }
  // The zlib state belongs to one stream object, so a copy would end the same state twice.
  GzipCounter(const GzipCounter&) = delete;
  GzipCounter& operator=(const GzipCounter&) = delete;

  // Up to `size` bytes into out; the count read, or none on a decoding error. 0 means the end.
  std::optional<std::size_t> read(char* out, std::size_t size) {
    if (!ok_) return std::nullopt;
    if (ended_ || size == 0) return std::size_t{0};
    z_.next_out = reinterpret_cast<Bytef*>(out);
    z_.avail_out = static_cast<uInt>(size);
    while (z_.avail_out > 0) {
      const int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        // The flag makes later reads return 0, so bytes after the first gzip member are not
        // decoded.
        ended_ = true;
        break;
      }
      if (rc == Z_BUF_ERROR && z_.avail_in == 0) return std::nullopt;  // cut short
      if (rc != Z_OK) return std::nullopt;
    }
    // A short count happens only at the end of the stream: with 16 asked for and 10 left unfilled,
    // 6 were read.
    return size - z_.avail_out;
  }

 private:
  z_stream z_{};
  bool ok_ = false;
  bool ended_ = false;
};

Status check_legacy_spz(std::string_view b) {
  GzipCounter gz(b);
  char header[16];
  std::size_t got = 0;
  while (got < sizeof header) {
    auto n = gz.read(header + got, sizeof header - got);
    // An early end shows as a zero read here, so a stream that decodes to fewer than 16 bytes is
    // refused before the header is examined.
    if (!n || *n == 0) return fail("Truncated legacy SPZ header");
    got += *n;
  }
  const std::string_view h(header, sizeof header);
  const std::uint32_t version = read_le32(h, 4);
  if (h.substr(0, 4) != "NGSP" || version < 1 || version > 3 ||
      static_cast<unsigned char>(h[13]) > 24 || h[14] != 0 || h[15] != 0) {
    return fail("Unsupported legacy SPZ header or extensions");
  }
  NUVRA_TRY_LET(auto sizes,
                spz_stream_sizes(read_le32(h, 8), static_cast<unsigned char>(h[12]), version));
  const std::uint64_t total = total_of(sizes);
  std::array<char, 1 << 16> chunk{};
  std::uint64_t count = 0;
  // The header bytes are already consumed and are not part of the total. After exactly the total
  // has been read, one more byte is requested. That catches a longer stream, and it also takes
  // inflate to the gzip trailer, where the checksum is verified.
  while (count <= total) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), total + 1 - count));
    auto n = gz.read(chunk.data(), want);
    if (!n) return fail("Invalid legacy SPZ stream");
    if (*n == 0) break;
    count += *n;
  }
  if (count != total) return fail("Legacy SPZ decoded length mismatch");
  return ok();
}

Status check_spz(std::string_view b) {
  if (b.size() < 2) return fail("Unsupported SPZ encoding");
  // Version 4 files carry the mark in plain bytes. Older ones are gzip streams, known here by 1F
  // 8B, and show the same mark only after decompression.
  if (b.size() >= 4 && b.substr(0, 4) == "NGSP") return check_spz4(b);
  if (static_cast<unsigned char>(b[0]) == 0x1F && static_cast<unsigned char>(b[1]) == 0x8B) {
    return check_legacy_spz(b);
  }
  return fail("Unsupported SPZ encoding");
}

Status check_png(std::string_view b) {
  const auto data = image_codec::byte_span(b);
  if (image_codec::sniff_image_format(data) != image_codec::ImageFormat::kPng) {
    return fail("Invalid spatial PNG");
  }
  // 4096 x 4096 RGBA is 64 MiB, inside the 128 MiB decoding allowance.
  auto decoded = image_codec::decode_rgba(
      data, [](std::uint64_t w, std::uint64_t h) { return w <= 4096 && h <= 4096; });
  if (!decoded) return fail("Invalid spatial PNG");
  return ok();
}

}  // namespace

Result<std::vector<std::uint64_t>> spz_stream_sizes(std::uint64_t n, std::uint32_t d,
                                                    std::uint32_t v) {
  // The bounds come first because the multiplications, and the table index below, depend on them.
  if (n < 1 || n > kSpzPointLimit || d > 4) {
    return fail("SPZ point count or harmonic degree exceeds budget");
  }
  // The order must match the stream order of a version 4 file, where entry i is compared with size
  // i. For 1000 points of degree 3 the sizes are 9000, 1000, 3000, 3000, 4000 and 45000, or 65000
  // in all.
  std::vector<std::uint64_t> sizes{v == 1 ? 6 * n : 9 * n, n, 3 * n, 3 * n,
                                   (v == 1 || v == 2) ? 3 * n : 4 * n};
  // Indexed by degree, each entry is three times ((d + 1)^2 - 1): degree 3 gives 3 * 15 = 45 bytes
  // per point.
  static constexpr std::uint64_t kHarmonics[] = {0, 9, 24, 45, 72};
  if (d > 0) sizes.push_back(n * kHarmonics[d]);
  // The largest accepted input, 2,500,000 points of degree 4 from version 3 on, takes 92 bytes a
  // point, or 230,000,000 against a budget of 268,435,456.
  if (total_of(sizes) > kSpzDecodedBudget) return fail("SPZ decoded data exceeds budget");
  return sizes;
}

Status validate_spatial_resource_bytes(std::string_view bytes, std::string_view format) {
  if (format == "png") return check_png(bytes);
  if (format == "glb") {
    NUVRA_TRY(inspect_glb_model(bytes));
    return ok();
  }
  if (format == "spz") return check_spz(bytes);
  return fail("Unsupported spatial resource format");
}

Status validate_spatial_resource_record(const SceneSpatialResourceV2& r,
                                        std::string_view expected_format) {
  const auto limit = format_limit(r.format);
  // The path must equal the one built from digest and format, so a record cannot point anywhere
  // else. The hex check keeps separators and dots out of the digest part.
  if (!limit || r.format != expected_format || !lower_hex_64(r.digest) ||
      r.relative_path != std::string(kSpatialResourceFolder) + r.digest + "." + r.format ||
      r.bytes < 1 || r.bytes > *limit) {
    return fail("Invalid spatial resource");
  }
  return ok();
}

Result<std::string> load_spatial_resource(const fs::path& root, const SceneSpatialResourceV2& r) {
  // Passing the record's own format leaves only the question of whether the record is consistent.
  // The dereferenced limit below depends on this check having passed.
  NUVRA_TRY(validate_spatial_resource_record(r, r.format));
  NUVRA_TRY_LET(fs::path path, resolve_scene_path(root, root / r.relative_path, false));
  NUVRA_TRY_LET(std::string bytes, read_scene_file_bounded(path, *format_limit(r.format)));
  // Size and digest are compared before the content is decoded, so changed files are refused
  // without running a decoder.
  if (bytes.size() != r.bytes || scene_sha256_hex(bytes) != r.digest) {
    return fail("Spatial resource size or digest mismatch");
  }
  NUVRA_TRY(validate_spatial_resource_bytes(bytes, r.format));
  return bytes;
}

// This is a full load with the bytes thrown away, so its cost is that of reading and decoding the
// whole file.
Status verify_spatial_resource(const fs::path& root, const SceneSpatialResourceV2& r) {
  NUVRA_TRY(load_spatial_resource(root, r));
  return ok();
}

Result<SceneSpatialResourceV2> import_spatial_resource(const fs::path& root, const fs::path& source,
                                                       std::string_view format) {
  NUVRA_TRY(storage::guard_read_only_write("scene_asset.spatial_resource.import"));
  const auto limit = format_limit(format);
  if (!limit) return fail("Unsupported spatial resource format");
  std::error_code ec;
  // Links in the source path are resolved here, and a missing source is reported through the error
  // code instead of an exception.
  const fs::path canonical = fs::canonical(source, ec);
  if (ec) return fail("Spatial source unavailable");
  NUVRA_TRY_LET(std::string bytes, read_scene_file_bounded(canonical, *limit));
  // Content is validated before the store folder is resolved or anything is written to it.
  NUVRA_TRY(validate_spatial_resource_bytes(bytes, format));
  SceneSpatialResourceV2 record;
  // The name depends only on content and format, so the same bytes imported from two places share
  // one stored file.
  record.digest = scene_sha256_hex(bytes);
  record.format = std::string(format);
  record.relative_path = std::string(kSpatialResourceFolder) + record.digest + "." + record.format;
  record.bytes = bytes.size();
  NUVRA_TRY(validate_spatial_resource_record(record, format));

  const fs::path parent = fs::path(record.relative_path).parent_path();
  if (parent.empty()) return fail("Invalid spatial path");
  NUVRA_TRY_LET(fs::path folder, resolve_scene_path(root, root / parent, true));
  const fs::path target = folder / (record.digest + "." + record.format);
  struct stat st {};
  // lstat does not follow links, so even a dangling link counts as a taken name and goes to
  // verification. An existing file is never overwritten: it either proves to hold this content or
  // fails the import.
  if (::lstat(target.c_str(), &st) == 0) {
    NUVRA_TRY(verify_spatial_resource(root, record));
    return record;
  }
  // The random suffix keeps two imports running at once from writing to the same temporary name.
  // The temporary file sits in the target's own folder, so the move does not have to cross file
  // systems.
  NUVRA_TRY_LET(std::string suffix, random_name_suffix());
  NUVRA_TRY_LET(bool published, publish_new_file(folder / (".tmp" + suffix), target, bytes));
  // A racing import of the same content got there first: its file is verified like any other.
  if (!published) NUVRA_TRY(verify_spatial_resource(root, record));
  return record;
}

}  // namespace nuvra::domain::design_boards
