// The import loader with its texture compaction, and the two previs asset command bodies.
#include "domain/design_boards/previs_asset_import.h"
#include "domain/design_boards/store_paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <vector>

#include <boost/json.hpp>

#include "domain/design_boards/board_store.h"
#include "storage/read_only_guard.h"
#include "utils/hash.h"
#include "utils/image_codec/lanczos.h"
#include "utils/image_codec/rgba_codec.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::design_boards {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace ic = image_codec;

namespace {

// Turns a picked source file into a stored asset named by the hash of its bytes. An import
// resolves the path, loads the source, hashes the loaded bytes and only then resolves the project
// and stores the file. For a model, loading runs the inspection first and compacts only when the
// file is too big or its decoded memory is over the limit; the compacted bytes are then inspected
// again. Compaction collects the oversized textures, rebuilds the BIN data in one pass in offset
// order, then moves the buffer views to match.
constexpr std::uint32_t kTextureBox = 2048;
constexpr int kJpegQuality = 75;

// Appends the low byte first, whatever the machine's own byte order: 28 becomes 1c 00 00 00.
void put_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// One texture to replace: offset and length give its old place within the BIN data, encoded holds
// the new image bytes.
struct Candidate {
  std::uint64_t view = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::string encoded;
};

// Mixes two coordinate systems: aligned_end is a position in the old BIN data, new_offset one in
// the rebuilt data. shift is the total movement of what follows this texture, earlier replacements
// included, so shifts must not be added together.
struct Replacement {
  std::uint64_t view = 0;
  std::uint64_t aligned_end = 0;
  std::uint64_t new_offset = 0;
  std::uint64_t new_length = 0;
  std::int64_t shift = 0;
};

// The declared mimeType picks the encoder, not the format the bytes were decoded from. A missing
// or non-string mimeType becomes an empty type and ends in the unsupported format failure.
Result<std::string> reencode(const ic::RgbaImage& image, const bj::value* mime) {
  const std::string_view type =
      mime && mime->is_string() ? std::string_view(mime->as_string()) : std::string_view();
  if (type == "image/png") {
    auto png = ic::encode_png(image);
    if (!png) return fail("Cannot compact GLB image");
    return std::string(png->begin(), png->end());
  }
  if (type == "image/jpeg") {
    ic::RgbImage rgb{image.width, image.height, {}};
    rgb.pixels.reserve(static_cast<std::size_t>(image.width) * image.height * 3);
    // Copies three of each four bytes, because JPEG has no alpha channel.
    for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
      rgb.pixels.insert(rgb.pixels.end(), image.pixels.begin() + i, image.pixels.begin() + i + 3);
    }
    auto jpeg = ic::encode_jpeg_rgb(rgb, kJpegQuality);
    if (!jpeg) return fail("Cannot compact GLB image");
    return std::move(*jpeg);
  }
  return fail("Unsupported GLB image format");
}

// The caller must have checked that bufferView is present and within views, as the index is used
// here unchecked. An empty optional means the texture already fits the box and stays as it is; an
// error ends the whole compaction.
Result<std::optional<Candidate>> texture_candidate(const bj::value& image, const bj::array& views,
                                                   std::string_view bin) {
  const auto index = json_unsigned(json_member(image, "bufferView"));
  const bj::value& view = views[*index];
  const std::uint64_t offset = json_unsigned(json_member(view, "byteOffset")).value_or(0);
  const auto length = json_unsigned(json_member(view, "byteLength"));
  if (!length) return fail("Invalid GLB image size");
  std::uint64_t end = 0;
  if (__builtin_add_overflow(offset, *length, &end) || end > bin.size()) {
    return fail("Invalid GLB image range");
  }
  auto decoded = ic::decode_rgba(ic::byte_span(bin.substr(offset, *length)),
                                 [](std::uint64_t, std::uint64_t) { return true; });
  if (!decoded) return fail("Invalid GLB image");
  const std::uint32_t w = decoded->width;
  const std::uint32_t h = decoded->height;
  if (w <= kTextureBox && h <= kTextureBox) return std::optional<Candidate>();
  // The smaller ratio makes both sides fit and keeps the proportions: 4096 x 1000 gives min(0.5,
  // 2.048) = 0.5, so 2048 x 500.
  const double r =
      std::min(static_cast<double>(kTextureBox) / w, static_cast<double>(kTextureBox) / h);
  // The floor of 1 keeps a very thin image from losing a side: 5000 x 1 scales its height to 0.41,
  // which rounds to 0.
  const auto nw = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(w * r)));
  const auto nh = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(h * r)));
  NUVRA_TRY_LET(std::string encoded,
                reencode(ic::resize_lanczos3(*decoded, nw, nh), json_member(image, "mimeType")));
  return std::optional<Candidate>(Candidate{*index, offset, *length, std::move(encoded)});
}

}  // namespace

Result<std::string> compact_glb_textures(std::string_view glb) {
  // 28 bytes are the 12-byte file header and the two 8-byte chunk headers, the least a GLB with
  // both chunks can have.
  if (glb.size() < 28) return fail("Invalid GLB JSON");
  const std::uint64_t j = read_le32(glb, 12);
  if (20 + j + 8 > glb.size()) return fail("Invalid GLB JSON");
  auto parsed = json::parse(glb.substr(20, j));
  if (!parsed) return fail("Invalid GLB JSON");
  bj::value root = std::move(*parsed);
  const std::string_view bin = glb.substr(j + 28);
  const auto* views_value = json_member(root, "bufferViews");
  if (views_value == nullptr || !views_value->is_array()) return fail("GLB has no buffer views");
  // This refers into root, so root must stay unchanged until the old offsets have been used.
  const bj::array& views = views_value->as_array();

  std::vector<Candidate> candidates;
  if (const auto* images = json_member(root, "images"); images && images->is_array()) {
    for (const auto& image : images->as_array()) {
      const auto index = json_unsigned(json_member(image, "bufferView"));
      if (!index) return fail("Invalid GLB image view");
      // Images may share a view. It is replaced once, encoded by the first image's mimeType; a
      // second candidate for it would be refused below as an overlap.
      if (std::any_of(candidates.begin(), candidates.end(),
                      [&](const Candidate& c) { return c.view == *index; })) {
        continue;
      }
      if (*index >= views.size()) return fail("Invalid GLB image view");
      NUVRA_TRY_LET(auto candidate, texture_candidate(image, views, bin));
      if (candidate) candidates.push_back(std::move(*candidate));
    }
  }
  if (candidates.empty()) return fail("GLB exceeds limits and has no reducible embedded textures");
  // The rebuild copies forward with a single cursor, so the textures must come in offset order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.offset < b.offset; });

  std::string out;
  out.reserve(bin.size());
  std::uint64_t cursor = 0;
  std::vector<Replacement> replacements;
  for (const Candidate& c : candidates) {
    std::uint64_t end = 0;
    std::uint64_t aligned = 0;
    if (__builtin_add_overflow(c.offset, c.length, &end) ||
        __builtin_add_overflow(end, 3, &aligned)) {
      return fail("Invalid GLB image range");
    }
    // Rounds the end up to a multiple of 4, so the texture's old padding goes with it: an end of
    // 10 becomes 13, then 12.
    aligned &= ~std::uint64_t{3};
    // Fails when this texture starts inside the stretch already replaced, or when its padding
    // would run past the BIN data.
    if (c.offset < cursor || aligned > bin.size()) return fail("Overlapping GLB image view");
    // The old bytes from c.offset to aligned disappear, so another view may only end at or before
    // the start or begin at or after the aligned end. Anything between would point at lost data.
    for (std::size_t v = 0; v < views.size(); ++v) {
      if (v == c.view) continue;
      const std::uint64_t o = json_unsigned(json_member(views[v], "byteOffset")).value_or(0);
      if (o >= aligned) continue;
      std::uint64_t other_end = o;
      if (const auto len = json_unsigned(json_member(views[v], "byteLength"))) {
        if (__builtin_add_overflow(o, *len, &other_end)) {
          // An end too large for 64 bits is held at the maximum, so the view counts as overlapping
          // instead of wrapping to a small end.
          other_end = std::numeric_limits<std::uint64_t>::max();
        }
      }
      if (other_end > c.offset) return fail("Overlapping GLB image view");
    }
    // Carries over the untouched bytes between the previous texture and this one.
    out.append(bin.substr(cursor, c.offset - cursor));
    const std::uint64_t new_offset = out.size();
    out.append(c.encoded);
    while (out.size() % 4 != 0) out.push_back('\0');
    // The recorded length leaves out the padding, but shift includes it. A texture at 100 with
    // 1000 bytes ends at 1100; re-encoded to 302 bytes it ends at 402, padded to 404, so shift is
    // -696. Both ends are multiples of 4, so later views keep their alignment.
    replacements.push_back(
        {c.view, aligned, new_offset, c.encoded.size(),
         static_cast<std::int64_t>(out.size()) - static_cast<std::int64_t>(aligned)});
    cursor = aligned;
  }
  out.append(bin.substr(cursor));

  auto* rewritten = root.as_object().if_contains("bufferViews");
  if (rewritten == nullptr || !rewritten->is_array()) return fail("GLB buffer views missing");
  bj::array& all = rewritten->as_array();
  for (std::size_t v = 0; v < all.size(); ++v) {
    auto replaced = std::find_if(replacements.begin(), replacements.end(),
                                 [&](const Replacement& r) { return r.view == v; });
    if (!all[v].is_object()) continue;
    bj::object& view = all[v].as_object();
    if (replaced != replacements.end()) {
      view["byteOffset"] = replaced->new_offset;
      view["byteLength"] = replaced->new_length;
      continue;
    }
    const std::uint64_t o = json_unsigned(view.if_contains("byteOffset")).value_or(0);
    std::int64_t shift = 0;
    // Replacements are in offset order, so the last one ending at or before this view gives its
    // full movement. With the numbers above, a view at 1100 moves to 404 and one at 0 stays.
    for (const Replacement& r : replacements) {
      if (r.aligned_end <= o) shift = r.shift;
    }
    view["byteOffset"] = static_cast<std::uint64_t>(static_cast<std::int64_t>(o) + shift);
  }
  // The inspection compares this length with the BIN chunk, so the old value would make the
  // compacted model fail.
  if (auto* buffers = root.as_object().if_contains("buffers"); buffers && buffers->is_array() &&
                                                               !buffers->as_array().empty() &&
                                                               buffers->as_array()[0].is_object()) {
    buffers->as_array()[0].as_object()["byteLength"] = static_cast<std::uint64_t>(out.size());
  }
  // The JSON chunk is padded with spaces, which a JSON parser ignores, to the multiple of 4 that
  // the inspection demands.
  std::string text = json::write(root);
  while (text.size() % 4 != 0) text.push_back(' ');
  // The GLB header stores its total in 32 bits, so a larger sum must fail before the casts below
  // cut it short.
  const std::uint64_t total = 28 + static_cast<std::uint64_t>(text.size()) + out.size();
  if (total > std::numeric_limits<std::uint32_t>::max())
    return fail("Compacted GLB exceeds limits");
  std::string glb_out;
  glb_out.reserve(total);
  glb_out.append("glTF");
  put_le32(glb_out, 2);
  put_le32(glb_out, static_cast<std::uint32_t>(total));
  put_le32(glb_out, static_cast<std::uint32_t>(text.size()));
  glb_out.append("JSON");
  glb_out.append(text);
  put_le32(glb_out, static_cast<std::uint32_t>(out.size()));
  // The explicit length keeps the zero byte that ends the tag; a plain literal would stop before
  // it.
  glb_out.append(std::string_view("BIN\0", 4));
  glb_out.append(out);
  return glb_out;
}

Result<LoadedPrevisAsset> load_previs_asset_source(const fs::path& path, std::string_view kind) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail("Previs asset unavailable");
  if (kind != "model") return load_previs_asset_bytes(path, kind);
  // lstat does not follow links, so a symbolic link fails here as not a regular file. An import
  // has already resolved its path.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kGlbSourceByteLimit) {
    return fail("GLB source exceeds 64 MiB or is not a file");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("Cannot read previs asset");
  // Sized by the metadata, read to the end: a file that grew since is caught by the count.
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size) + 1);
  char chunk[1 << 16];
  // Stops at the end of the file or once the limit is passed, so a growing file costs at most one
  // extra chunk.
  while (in && bytes.size() <= kGlbSourceByteLimit) {
    in.read(chunk, sizeof chunk);
    bytes.append(chunk, static_cast<std::size_t>(in.gcount()));
  }
  // Reaching the end also sets the stream's fail state, so only bad() tells a real read error
  // apart.
  if (in.bad()) return fail("Cannot read previs asset");
  if (bytes.size() > kGlbSourceByteLimit) return fail("GLB source exceeds 64 MiB");
  auto limits = inspect_glb_model(bytes);
  if (limits && bytes.size() <= kPrevisAssetByteLimit) {
    return LoadedPrevisAsset{std::move(bytes), *limits};
  }
  // Smaller textures can cure only excess file size or decoded memory, so other failures are
  // returned as they are. The match is on the message text, so the inspection must keep returning
  // that same constant.
  if (!limits && limits.error().text() != kGlbDecodedMemoryExceedsLimit) {
    return fail(limits.error());
  }
  NUVRA_TRY_LET(std::string compacted, compact_glb_textures(bytes));
  if (compacted.size() > kPrevisAssetByteLimit) return fail("Compacted GLB exceeds 20 MiB");
  // The limits returned must describe the compacted bytes, and compaction may not have saved
  // enough memory.
  NUVRA_TRY_LET(PrevisAssetLimits compacted_limits, inspect_glb_model(compacted));
  return LoadedPrevisAsset{std::move(compacted), compacted_limits};
}

// The read-only guard comes first, before the source is touched. A failure at any step before the
// store call leaves nothing written by this function.
Result<PrevisAssetImportResult> import_previs_asset(std::string_view project_id,
                                                    std::string_view source_path,
                                                    std::string_view kind) {
  NUVRA_TRY(storage::guard_read_only_write("previs_asset.import"));
  NUVRA_TRY_LET(std::string extension, previs_asset_extension(kind));
  std::error_code ec;
  const fs::path source = fs::canonical(fs::path(source_path), ec);
  if (ec || source_path.empty()) return fail("Previs source unavailable");
  NUVRA_TRY_LET(LoadedPrevisAsset loaded, load_previs_asset_source(source, kind));
  // Hashes the bytes to be stored, not the picked file, so a compacted model's digest differs from
  // that of its source. The digest serves as file name and asset id alike.
  const std::string digest = sha256_hex_of_bytes(loaded.bytes);
  PrevisAssetRef ref{digest, std::string(kPrevisAssetFolder) + digest + "." + extension,
                     std::string(kind)};
  NUVRA_TRY_LET(fs::path root, resolve_design_board_project_root(project_id));
  NUVRA_TRY(store_previs_asset_file(root, ref, loaded.bytes));
  return PrevisAssetImportResult{ref.digest, ref.relative_path, ref.kind,
                                 digest,     "display_only",    loaded.limits};
}

Result<PrevisAssetPayload> resolve_previs_asset(std::string_view project_id,
                                                const PrevisAssetRef& ref) {
  NUVRA_TRY_LET(fs::path root, resolve_design_board_project_root(project_id));
  return read_previs_asset_payload(root, ref);
}

}  // namespace nuvra::domain::design_boards
