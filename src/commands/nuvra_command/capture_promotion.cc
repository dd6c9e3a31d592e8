#include "commands/nuvra_command/capture_promotion.h"

#include <sys/stat.h>

#include <fstream>
#include <span>
#include <sstream>
#include <system_error>

#include <boost/json.hpp>

#include "domain/live_artifacts/store.h"
#include "storage_plane/data_dir.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/image_codec/rgba_codec.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::commands::nuvra_command {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

constexpr std::size_t kMaxEvidenceEntries = 4096;
constexpr std::size_t kMaxImageBytes = 12'582'912;
constexpr std::uint64_t kMaxSide = 8192;

std::unexpected<Error> code(std::string_view text) { return fail(std::string(text)); }

bool valid_evidence_id(std::string_view id) {
  if (id.size() <= 8 || id.size() > 400 || !id.starts_with("evidence-")) return false;
  if (id.find("..") != std::string_view::npos) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

const bj::value* member(const bj::value& v, std::string_view key) {
  return v.is_object() ? v.as_object().if_contains(key) : nullptr;
}

bool text_is(const bj::value* v, std::string_view want) {
  return v != nullptr && v->is_string() && v->as_string() == want;
}

}  // namespace

fs::path capture_evidence_root() {
  return storage_plane::data_dir() / "observability" / "private-evidence" / "computer-use";
}

Result<bj::value> find_capture_evidence(const fs::path& root, std::string_view evidence_id) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return code("computer_capture_evidence_missing");
  std::size_t examined = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (examined++ >= kMaxEvidenceEntries) break;
    const fs::path candidate = it->path() / (std::string(evidence_id) + ".json");
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::ifstream in(candidate, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in.good() && !in.eof()) return code("computer_capture_evidence_invalid");
    auto parsed = json::parse(text.str());
    if (!parsed) return code("computer_capture_evidence_invalid");
    return std::move(*parsed);
  }
  return code("computer_capture_evidence_missing");
}

Result<ComputerUseCapturePromotionResult> promote_capture_evidence(
    const fs::path& root, const ComputerUseCapturePromotionInput& input) {
  if (!valid_evidence_id(input.evidence_id)) return code("computer_capture_evidence_id_invalid");
  NUVRA_TRY_LET(const bj::value evidence, find_capture_evidence(root, input.evidence_id));
  if (!text_is(member(evidence, "capabilityId"), "computer.window.screenshot") ||
      !text_is(member(evidence, "kind"), "screenshot")) {
    return code("computer_capture_evidence_not_screenshot");
  }
  const bj::value* payload = member(evidence, "payload");
  if (payload == nullptr || !text_is(member(*payload, "mimeType"), "image/png")) {
    return code("computer_capture_evidence_invalid");
  }
  std::string bytes;
  if (const bj::value* data = member(*payload, "data"); data != nullptr && data->is_string()) {
    auto decoded = base64_decode(data->as_string());
    if (!decoded) return code("computer_capture_evidence_invalid");
    bytes = std::move(*decoded);
  }
  if (bytes.empty() || bytes.size() > kMaxImageBytes) return code("computer_capture_image_invalid");
  const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                           bytes.size());
  if (image_codec::sniff_image_format(view) != image_codec::ImageFormat::kPng) {
    return code("computer_capture_image_invalid");
  }
  // Sizes above the limit are refused before any pixel is decoded.
  bool oversized = false;
  auto image = image_codec::decode_rgba(view, [&](std::uint64_t w, std::uint64_t h) {
    oversized = w > kMaxSide || h > kMaxSide;
    return !oversized;
  });
  if (oversized) return code("computer_capture_dimensions_invalid");
  if (!image) return code("computer_capture_image_invalid");
  if (image->width < 1 || image->height < 1) return code("computer_capture_dimensions_invalid");

  NUVRA_TRY_LET(auto artifact,
                domain::live_artifacts::load_live_artifact_record(input.capture_artifact_id));
  if (!artifact) return code("computer_capture_artifact_missing");
  if (input.project_id.empty() || !artifact->project_id ||
      *artifact->project_id != input.project_id || artifact->archived_at) {
    return code("computer_capture_project_mismatch");
  }
  if (!artifact->manifest_path) return code("computer_capture_manifest_missing");
  const fs::path folder_path = fs::path(*artifact->manifest_path).parent_path();
  if (folder_path.empty()) return code("computer_capture_manifest_missing");
  std::error_code ec;
  const fs::path folder = fs::canonical(folder_path, ec);
  if (ec) return code("computer_capture_directory_missing");

  const fs::path target = folder / ("window-capture-" + new_uuid_v4() + ".png");
  {
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) return code("computer_capture_write_failed");
  }
  ComputerUseCapturePromotionResult result;
  result.path = utf8_lossy(target.string());
  result.digest = "sha256:" + sha256_hex_of_bytes(bytes);
  result.width = image->width;
  result.height = image->height;
  result.byte_length = bytes.size();
  return result;
}

}  // namespace nuvra::commands::nuvra_command
