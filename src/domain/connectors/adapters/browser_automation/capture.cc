// Capture plans and the checks of captured files.
#include "domain/connectors/adapters/browser_automation/capture.h"

#include <system_error>

#include <boost/json.hpp>

#include "domain/live_artifacts/store.h"
#include "storage/atomic_file.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/image_codec/rgba_codec.h"

namespace nuvra::domain::connectors::adapters::browser_automation {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

// The whole picture is decoded, so a file that only starts like a JPEG is refused.
std::optional<image_codec::ImageSize> decode_jpeg_dimensions(const std::string& bytes) {
  const auto data = image_codec::byte_span(bytes);
  // The format is judged from the bytes, so the file's name has no say.
  if (image_codec::sniff_image_format(data) != image_codec::ImageFormat::kJpeg) return std::nullopt;
  const auto size = image_codec::read_image_size(data, image_codec::ImageFormat::kJpeg);
  if (!size || !image_codec::image_decodes(data, image_codec::ImageFormat::kJpeg, *size)) {
    return std::nullopt;
  }
  return size;
}

}  // namespace

// Chooses a path and writes nothing; the provider writes the file later. An absent or non-string
// id means no capture was asked for and is no error, whereas a given id must pass all the checks
// below.
Result<std::optional<fs::path>> prepare_browser_capture(
    const records::ResolvedConnectionRoute& route, const bj::value& input) {
  if (!input.is_object()) return std::nullopt;
  const bj::value* id = input.get_object().if_contains("captureArtifactId");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  // Asking for a capture with another capability or without a project scope is refused, not
  // silently ignored.
  if (route.capability_id != "browser.screenshot" || route.scope_match.scope_kind != "project") {
    return fail("browser_capture_project_grant_required");
  }
  NUVRA_TRY_LET(std::optional<live_artifacts::LiveArtifactRecord> artifact,
                live_artifacts::load_live_artifact_record(std::string_view(id->get_string())));
  if (!artifact) return fail("browser_capture_artifact_missing");
  // An artifact without a project is refused like one of another project.
  if (!artifact->project_id || *artifact->project_id != route.scope_match.scope_id ||
      artifact->archived_at) {
    return fail("browser_capture_project_mismatch");
  }
  // A bare name such as "manifest.json" has no parent path and so names no folder.
  if (!artifact->manifest_path || !fs::path(*artifact->manifest_path).has_parent_path()) {
    return fail("browser_capture_manifest_missing");
  }
  std::error_code ec;
  // Resolves links and fails when the folder does not exist, so the provider gets an absolute path
  // to a real folder.
  const fs::path folder = fs::canonical(fs::path(*artifact->manifest_path).parent_path(), ec);
  if (ec) return fail("browser_capture_directory_missing");
  // A fresh id for each call keeps captures in one folder from sharing a name.
  return folder / ("capture-" + new_uuid_v4() + ".jpg");
}

// Checks go from cheap to costly: kind, size, content, then dimensions.
Result<bj::object> persist_browser_capture(const fs::path& path) {
  std::error_code ec;
  // Does not follow links, so a link at this path counts as no regular file, whatever it points
  // to.
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status)) return fail("browser_capture_file_missing");
  if (!fs::is_regular_file(status)) return fail("browser_capture_file_invalid");
  // The size is tested before reading, so a huge file is not loaded just to be refused.
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec || size > kCaptureByteLimit) return fail("browser_capture_file_invalid");
  Result<std::optional<std::string>> bytes = storage::read_file_if_exists(path);
  if (!bytes || !*bytes) return fail("browser_capture_read_failed");
  const std::optional<image_codec::ImageSize> d = decode_jpeg_dimensions(**bytes);
  if (!d) return fail("browser_capture_image_invalid");
  if (d->width < 1 || d->width > kCaptureDimensionLimit || d->height < 1 ||
      d->height > kCaptureDimensionLimit) {
    return fail("browser_capture_dimensions_invalid");
  }
  // Length and digest are taken from the same bytes that were decoded.
  return bj::object{{"byteLength", (*bytes)->size()},
                    {"digest", "sha256:" + sha256_hex_of_bytes(**bytes)},
                    {"height", d->height},
                    {"mimeType", "image/jpeg"},
                    {"path", path.string()},
                    {"width", d->width}};
}

}  // namespace nuvra::domain::connectors::adapters::browser_automation
