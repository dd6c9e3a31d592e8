// A computer-use window screenshot, kept as private evidence, promoted into the folder of a
// live artifact of the caller's project as a new PNG file. Nothing else changes: the evidence
// stays, and the artifact's row and manifest are not touched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::nuvra_command {

struct ComputerUseCapturePromotionInput {
  std::string evidence_id;
  std::string capture_artifact_id;
  std::string project_id;
};
NUVRA_RECORD(ComputerUseCapturePromotionInput, "ComputerUseCapturePromotionInput",
             field("evidenceId", &T::evidence_id),
             field("captureArtifactId", &T::capture_artifact_id),
             field("projectId", &T::project_id))

struct ComputerUseCapturePromotionResult {
  std::string path;
  std::string digest;
  std::string mime_type = "image/png";
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t byte_length = 0;
};
NUVRA_RECORD(ComputerUseCapturePromotionResult, "ComputerUseCapturePromotionResult",
             field("path", &T::path), field("digest", &T::digest),
             field("mimeType", &T::mime_type), field("width", &T::width),
             field("height", &T::height), field("byteLength", &T::byte_length))

// <data>/observability/private-evidence/computer-use
std::filesystem::path capture_evidence_root();

// The evidence document "<entry>/<id>.json" of the first of the root's (at most 4,096)
// subfolders that holds it as a plain file: "computer_capture_evidence_missing" or
// "computer_capture_evidence_invalid".
Result<boost::json::value> find_capture_evidence(const std::filesystem::path& root,
                                                 std::string_view evidence_id);

// Every failure is one "computer_capture_..." code, or the artifact store's error unchanged.
Result<ComputerUseCapturePromotionResult> promote_capture_evidence(
    const std::filesystem::path& root, const ComputerUseCapturePromotionInput& input);

}  // namespace nuvra::commands::nuvra_command
