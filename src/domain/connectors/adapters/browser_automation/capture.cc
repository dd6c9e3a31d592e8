// Capture plans and the checks of captured files.
#include "domain/connectors/adapters/browser_automation/capture.h"

#include <csetjmp>
#include <cstdio>
#include <system_error>
#include <vector>

#include <jpeglib.h>

#include <boost/json.hpp>

#include "domain/live_artifacts/store.h"
#include "storage/atomic_file.h"
#include "utils/hash.h"
#include "utils/ids.h"

namespace nuvra::domain::connectors::adapters::browser_automation {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

struct JpegFailure {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

struct Dimensions {
  unsigned width = 0;
  unsigned height = 0;
};

// The whole picture is decoded, so a file that only starts like a JPEG is refused.
std::optional<Dimensions> decode_jpeg_dimensions(const std::string& bytes) {
  if (bytes.size() < 3 || static_cast<unsigned char>(bytes[0]) != 0xFF ||
      static_cast<unsigned char>(bytes[1]) != 0xD8 ||
      static_cast<unsigned char>(bytes[2]) != 0xFF) {
    return std::nullopt;
  }
  jpeg_decompress_struct info{};
  JpegFailure failure{};
  info.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = [](j_common_ptr c) {
    std::longjmp(reinterpret_cast<JpegFailure*>(c->err)->jump, 1);
  };
  failure.manager.output_message = [](j_common_ptr) {};
  if (setjmp(failure.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return std::nullopt;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&info);
    return std::nullopt;
  }
  jpeg_start_decompress(&info);
  std::vector<unsigned char> row(static_cast<std::size_t>(info.output_width) *
                                 static_cast<std::size_t>(info.output_components));
  while (info.output_scanline < info.output_height) {
    unsigned char* line = row.data();
    jpeg_read_scanlines(&info, &line, 1);
  }
  const Dimensions d{info.output_width, info.output_height};
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return d;
}

}  // namespace

Result<std::optional<fs::path>> prepare_browser_capture(
    const records::ResolvedConnectionRoute& route, const bj::value& input) {
  if (!input.is_object()) return std::nullopt;
  const bj::value* id = input.get_object().if_contains("captureArtifactId");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  if (route.capability_id != "browser.screenshot" || route.scope_match.scope_kind != "project") {
    return fail("browser_capture_project_grant_required");
  }
  NUVRA_TRY_LET(std::optional<live_artifacts::LiveArtifactRecord> artifact,
                live_artifacts::load_live_artifact_record(std::string_view(id->get_string())));
  if (!artifact) return fail("browser_capture_artifact_missing");
  if (!artifact->project_id || *artifact->project_id != route.scope_match.scope_id ||
      artifact->archived_at) {
    return fail("browser_capture_project_mismatch");
  }
  if (!artifact->manifest_path || !fs::path(*artifact->manifest_path).has_parent_path()) {
    return fail("browser_capture_manifest_missing");
  }
  std::error_code ec;
  const fs::path folder = fs::canonical(fs::path(*artifact->manifest_path).parent_path(), ec);
  if (ec) return fail("browser_capture_directory_missing");
  return folder / ("capture-" + new_uuid_v4() + ".jpg");
}

Result<bj::object> persist_browser_capture(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status)) return fail("browser_capture_file_missing");
  if (!fs::is_regular_file(status)) return fail("browser_capture_file_invalid");
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec || size > kCaptureByteLimit) return fail("browser_capture_file_invalid");
  Result<std::optional<std::string>> bytes = storage::read_file_if_exists(path);
  if (!bytes || !*bytes) return fail("browser_capture_read_failed");
  const std::optional<Dimensions> d = decode_jpeg_dimensions(**bytes);
  if (!d) return fail("browser_capture_image_invalid");
  if (d->width < 1 || d->width > kCaptureDimensionLimit || d->height < 1 ||
      d->height > kCaptureDimensionLimit) {
    return fail("browser_capture_dimensions_invalid");
  }
  return bj::object{{"byteLength", (*bytes)->size()},
                    {"digest", "sha256:" + sha256_hex_of_bytes(**bytes)},
                    {"height", d->height},
                    {"mimeType", "image/jpeg"},
                    {"path", path.string()},
                    {"width", d->width}};
}

}  // namespace nuvra::domain::connectors::adapters::browser_automation
