// The GLB and background checks, in their fixed order; every size sum is checked arithmetic.
#include "domain/design_boards/previs_asset_inspection.h"
#include "domain/design_boards/store_paths.h"

#include <cmath>
#include <cstring>
#include <optional>

#include <boost/json.hpp>

#include "utils/image_codec/rgba_codec.h"
#include "utils/json_reader.h"

namespace nuvra::domain::design_boards {

namespace bj = boost::json;
namespace ic = image_codec;

namespace {

// Decides whether a GLB model or a PNG background is acceptable and measures it. The model check
// goes from the outside in: file header, JSON chunk, BIN chunk and buffer, then counts, buffer
// views, accessors, nodes, triangles, joints and images. Later steps rely on earlier ones, as
// accessors are checked only against views already known to lie within the BIN data. One running
// total collects the view lengths and then the decoded texture sizes. The first failure ends the
// inspection with its message.
constexpr std::uint64_t kJsonChunkLimit = 2 * 1024 * 1024;
constexpr std::uint64_t kAccessorCountLimit = 2'000'000;
// Applies to each single number of a transform, in either direction.
constexpr double kTransformLimit = 10'000.0;
constexpr std::uint64_t kTriangleLimit = 200'000;
constexpr std::uint64_t kJointLimit = 128;
constexpr std::uint32_t kImageSideLimit = 4096;
// Covers the buffer view bytes plus four bytes per texture pixel. One 4096 x 4096 texture takes 64
// MiB, so two reach the limit exactly and the views holding them push the total past it.
constexpr std::uint64_t kDecodedLimit = 128ull * 1024 * 1024;

// Suits fields such as byteOffset, where glTF takes absence as 0. Fields that must be present,
// such as count, are read directly so that their absence can be refused.
std::uint64_t unsigned_or_zero(const bj::value& v, std::string_view key) {
  return json_unsigned(json_member(v, key)).value_or(0);
}

// Returns a reference into v, or to one shared empty array, so v must outlive the result. A
// missing list then simply gives loops nothing to do.
const bj::array& array_or_empty(const bj::value& v, std::string_view key) {
  static const bj::array kEmpty;
  const auto* m = json_member(v, key);
  return m && m->is_array() ? m->as_array() : kEmpty;
}

// Maps glTF component type codes to bytes per component; signed and unsigned integers of one width
// share a size. An unknown code gives no value, which the caller refuses.
std::optional<std::uint64_t> component_size(std::uint64_t type) {
  switch (type) {
    case 5120:
    case 5121:
      return 1;
    case 5122:
    case 5123:
      return 2;
    case 5125:
    case 5126:
      return 4;
    default:
      return std::nullopt;
  }
}

// Gives the number of components in one element. Multiplied by the component size it yields the
// element size: VEC3 with 4-byte components is 12 bytes.
std::optional<std::uint64_t> component_count(const bj::value* type) {
  if (type == nullptr || !type->is_string()) return std::nullopt;
  const std::string_view t = type->as_string();
  if (t == "SCALAR") return 1;
  if (t == "VEC2") return 2;
  if (t == "VEC3") return 3;
  if (t == "VEC4" || t == "MAT2") return 4;
  if (t == "MAT3") return 9;
  if (t == "MAT4") return 16;
  return std::nullopt;
}

// On overflow this returns false and leaves the wrapped sum behind, so a caller must stop and not
// use the total.
bool add(std::uint64_t& sum, std::uint64_t v) { return !__builtin_add_overflow(sum, v, &sum); }

// Runs before the detailed checks so that their loops over these lists are bounded. Missing lists
// count as empty and pass.
Status check_counts(const bj::value& root) {
  const struct {
    const char* key;
    std::size_t limit;
  } limits[] = {{"bufferViews", 1024}, {"accessors", 1024}, {"meshes", 128}, {"skins", 32},
                {"nodes", 512},        {"images", 32},      {"textures", 32}};
  for (const auto& l : limits) {
    if (array_or_empty(root, l.key).size() > l.limit) return fail("GLB structure exceeds limits");
  }
  return ok();
}

// Needs views that are already checked against the BIN data: an accessor that fits its view then
// fits the BIN data as well.
Status check_accessors(const bj::value& root, const bj::array& views) {
  for (const auto& a : array_or_empty(root, "accessors")) {
    if (json_member(a, "sparse") != nullptr) return fail("Sparse GLB accessor unsupported");
    const auto view_index = json_unsigned(json_member(a, "bufferView"));
    if (!view_index || *view_index >= views.size()) return fail("Invalid GLB accessor view");
    const auto type = json_unsigned(json_member(a, "componentType"));
    const auto size = type ? component_size(*type) : std::nullopt;
    if (!size) return fail("Invalid GLB component");
    const auto components = component_count(json_member(a, "type"));
    if (!components) return fail("Invalid GLB accessor type");
    const std::uint64_t element = *components * *size;
    const bj::value& view = views[*view_index];
    // Without a byteStride the elements are tightly packed, so the step equals the element size.
    const std::uint64_t stride = json_unsigned(json_member(view, "byteStride")).value_or(element);
    const auto count = json_unsigned(json_member(a, "count"));
    if (!count) return fail("Invalid GLB accessor count");
    std::uint64_t end = 0;
    // The last element needs only its own bytes, not a full stride. Three 12-byte elements at
    // stride 16 and offset 4 end at 2 * 16 + 4 + 12 = 48. An empty accessor skips this, as count -
    // 1 would wrap.
    if (*count > 0) {
      std::uint64_t span = 0;
      if (__builtin_mul_overflow(*count - 1, stride, &span) || !add(end, span) ||
          !add(end, unsigned_or_zero(a, "byteOffset")) || !add(end, element)) {
        return fail("GLB accessor overflow");
      }
    }
    // A stride below the element size would make elements overlap, and it is refused even when the
    // count is zero.
    if (stride < element || *count > kAccessorCountLimit ||
        end > unsigned_or_zero(view, "byteLength")) {
      return fail("GLB accessor out of bounds");
    }
  }
  return ok();
}

// Each transform is optional, but one that is present must be an array of exactly the listed size,
// with finite numbers inside the limit.
Status check_nodes(const bj::value& root) {
  const struct {
    const char* key;
    std::size_t size;
  } shapes[] = {{"translation", 3}, {"rotation", 4}, {"scale", 3}, {"matrix", 16}};
  for (const auto& node : array_or_empty(root, "nodes")) {
    if (!node.is_object()) continue;
    for (const auto& shape : shapes) {
      const auto* m = json_member(node, shape.key);
      if (m == nullptr) continue;
      if (!m->is_array() || m->as_array().size() != shape.size) {
        return fail("Invalid GLB transform");
      }
      for (const auto& x : m->as_array()) {
        if (!x.is_number()) return fail("GLB transform exceeds limits");
        const double d = x.to_number<double>();
        if (!std::isfinite(d) || std::fabs(d) > kTransformLimit) {
          return fail("GLB transform exceeds limits");
        }
      }
    }
  }
  return ok();
}

// Adds up a third of the drawn vertex count of each primitive. An accessor used by two primitives
// counts twice, since it is drawn twice.
Result<std::uint64_t> count_triangles(const bj::value& root) {
  const bj::array& accessors = array_or_empty(root, "accessors");
  std::uint64_t triangles = 0;
  for (const auto& mesh : array_or_empty(root, "meshes")) {
    const auto* primitives = json_member(mesh, "primitives");
    if (primitives == nullptr || !primitives->is_array()) return fail("Invalid GLB mesh");
    for (const auto& p : primitives->as_array()) {
      const auto mode = json_unsigned(json_member(p, "mode"));
      // glTF takes a missing mode as 4, plain triangles. Other modes are refused because dividing
      // by three would not give their triangle count.
      if ((p.is_object() && json_member(p, "extensions") != nullptr) || (mode && *mode != 4)) {
        return fail("Unsupported GLB primitive");
      }
      // Indices decide the count when present, otherwise the POSITION accessor does. A quad with 4
      // positions and 6 indices is 6 / 3 = 2 triangles.
      auto counted = json_unsigned(json_member(p, "indices"));
      if (!counted) {
        const auto* attributes = json_member(p, "attributes");
        counted = attributes ? json_unsigned(json_member(*attributes, "POSITION")) : std::nullopt;
      }
      if (!counted) return fail("GLB primitive has no positions");
      const auto count = *counted < accessors.size()
                             ? json_unsigned(json_member(accessors[*counted], "count"))
                             : std::nullopt;
      if (!count) return fail("Invalid GLB accessor");
      if (!add(triangles, *count / 3)) return fail("GLB triangle overflow");
    }
  }
  return triangles;
}

// Adds to decoded, which already holds the view lengths on entry. bin_start turns offsets within
// the BIN data into positions in the whole file.
Status measure_images(const bj::value& root, const bj::array& views, std::string_view bytes,
                      std::uint64_t bin_start, std::uint64_t& decoded) {
  for (const auto& image : array_or_empty(root, "images")) {
    if (!image.is_object() || json_member(image, "uri") != nullptr ||
        json_member(image, "bufferView") == nullptr) {
      return fail("External GLB image is unsupported");
    }
    const auto index = json_unsigned(json_member(image, "bufferView"));
    if (!index || *index >= views.size()) return fail("Invalid GLB image view");
    const bj::value& view = views[*index];
    const auto length = json_unsigned(json_member(view, "byteLength"));
    if (!length) return fail("Invalid GLB image size");
    std::uint64_t start = bin_start;
    std::uint64_t end = 0;
    if (!add(start, unsigned_or_zero(view, "byteOffset")) ||
        __builtin_add_overflow(start, *length, &end) || end > bytes.size()) {
      return fail("Invalid GLB image range");
    }
    const auto data = ic::byte_span(bytes.substr(start, *length));
    // The format is taken from the image bytes, not from the declared mimeType.
    const ic::ImageFormat format = ic::sniff_image_format(data);
    if (format != ic::ImageFormat::kPng && format != ic::ImageFormat::kJpeg) {
      return fail("Unsupported GLB image format");
    }
    const auto size = ic::read_image_size(data, format);
    if (!size) return fail("Invalid GLB image");
    if (size->width < 1 || size->width > kImageSideLimit || size->height < 1 ||
        size->height > kImageSideLimit) {
      return fail("GLB texture exceeds 4096 px");
    }
    // Four bytes per pixel, whatever the stored format: 1024 x 1024 adds 4 MiB. Two images sharing
    // one view are both counted.
    if (!add(decoded, std::uint64_t{size->width} * size->height * 4)) {
      return fail("GLB memory estimate overflow");
    }
  }
  return ok();
}

}  // namespace

Result<PrevisAssetLimits> inspect_glb_model(std::string_view bytes) {
  const std::uint64_t total = bytes.size();
  // The length in the header must equal the real size, so both a truncated file and one with
  // trailing bytes fail.
  if (total < 20 || bytes.substr(0, 4) != "glTF" || read_le32(bytes, 4) != 2 ||
      read_le32(bytes, 8) != total) {
    return fail("Invalid GLB header");
  }
  const std::uint64_t j = read_le32(bytes, 12);
  // The size limit is tested before parsing, so an oversized JSON chunk never reaches the parser.
  if (j < 1 || j > kJsonChunkLimit || j % 4 != 0 || bytes.substr(16, 4) != "JSON" ||
      20 + j > total) {
    return fail("Invalid GLB JSON chunk");
  }
  auto parsed = json::parse(bytes.substr(20, j));
  if (!parsed) return fail("Invalid GLB JSON");
  const bj::value root = std::move(*parsed);

  const auto* asset = json_member(root, "asset");
  const auto* version = asset ? json_member(*asset, "version") : nullptr;
  const auto* required = json_member(root, "extensionsRequired");
  // An empty extensionsRequired list is accepted; a single entry is enough to refuse the model.
  if (version == nullptr || !version->is_string() || version->as_string() != "2.0" ||
      (required != nullptr && (!required->is_array() || !required->as_array().empty()))) {
    return fail("Unsupported GLB extension");
  }
  // After the JSON come the BIN length at j + 20, its tag at j + 24 and its data at j + 28. The
  // size test must come first, as it keeps these reads inside the file.
  if (j + 28 > total || bytes.substr(j + 24, 4) != std::string_view("BIN\0", 4)) {
    return fail("GLB requires embedded BIN");
  }
  const std::uint64_t b = read_le32(bytes, j + 20);
  // The BIN chunk must end exactly where the file does, so no further chunk can follow.
  if (j + 28 + b != total) return fail("External or animated GLB is unsupported");
  const auto* buffers = json_member(root, "buffers");
  if (buffers == nullptr || !buffers->is_array() || buffers->as_array().size() != 1 ||
      json_member(buffers->as_array()[0], "uri") != nullptr) {
    return fail("External or animated GLB is unsupported");
  }
  const auto declared = json_unsigned(json_member(buffers->as_array()[0], "byteLength"));
  // The chunk may be up to 3 bytes longer than the buffer, which allows for padding to 4: a
  // declared 10 accepts chunks of 10 to 13 bytes.
  if (!declared || *declared > b || b > *declared + 3) {
    return fail("External or animated GLB is unsupported");
  }
  if (const auto* animations = json_member(root, "animations");
      animations && animations->is_array() && !animations->as_array().empty()) {
    return fail("External or animated GLB is unsupported");
  }
  NUVRA_TRY(check_counts(root));

  const bj::array& views = array_or_empty(root, "bufferViews");
  std::uint64_t decoded = 0;
  // Only buffer 0 exists, so a view that names another or none is refused. Overlapping views are
  // each counted in full towards the memory total.
  for (const auto& view : views) {
    const std::uint64_t offset = unsigned_or_zero(view, "byteOffset");
    const auto length = json_unsigned(json_member(view, "byteLength"));
    if (!length) return fail("Invalid GLB buffer view");
    const auto buffer = json_unsigned(json_member(view, "buffer"));
    std::uint64_t end = 0;
    if (!buffer || *buffer != 0 || __builtin_add_overflow(offset, *length, &end) || end > b) {
      return fail("GLB buffer view out of bounds");
    }
    if (!add(decoded, *length)) return fail("GLB memory estimate overflow");
  }
  NUVRA_TRY(check_accessors(root, views));
  NUVRA_TRY(check_nodes(root));
  NUVRA_TRY_LET(std::uint64_t triangles, count_triangles(root));
  // The joint limit is for all skins together: two skins of 70 joints make 140 and fail.
  std::uint64_t joints = 0;
  for (const auto& skin : array_or_empty(root, "skins")) {
    const auto* list = json_member(skin, "joints");
    if (list == nullptr || !list->is_array()) return fail("Invalid GLB skin");
    if (!add(joints, list->as_array().size())) return fail("GLB joint overflow");
  }
  if (joints > kJointLimit || triangles > kTriangleLimit) {
    return fail("GLB geometry exceeds limits");
  }
  NUVRA_TRY(measure_images(root, views, bytes, j + 28, decoded));
  // This test comes last on purpose of order: its message means that the other checks passed,
  // which is what lets the import loader try smaller textures. Moving it up would send models to
  // compaction that fail for other reasons.
  if (decoded > kDecodedLimit) return fail(std::string(kGlbDecodedMemoryExceedsLimit));
  return PrevisAssetLimits{total, triangles, joints, decoded};
}

// A background has no geometry, so triangles and joints are 0 and the decoded size is four bytes
// per pixel: 1920 x 1080 gives 8,294,400.
Result<PrevisAssetLimits> inspect_previs_background_image(std::string_view bytes) {
  const auto data = ic::byte_span(bytes);
  if (ic::sniff_image_format(data) != ic::ImageFormat::kPng) {
    return fail("Previs backgrounds require PNG");
  }
  const auto size = ic::read_image_size(data, ic::ImageFormat::kPng);
  if (!size) return fail("Invalid previs image");
  if (size->width < 1 || size->width > kImageSideLimit || size->height < 1 ||
      size->height > kImageSideLimit) {
    return fail("Previs image exceeds 4096 px");
  }
  return PrevisAssetLimits{bytes.size(), 0, 0, std::uint64_t{size->width} * size->height * 4};
}

}  // namespace nuvra::domain::design_boards
