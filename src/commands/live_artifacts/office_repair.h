// Rebuilding an Office live artifact's preview and its retained copy from a DOCX or XLSX file,
// under the artifact's mutation lock.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "domain/live_artifacts/model.h"
#include "utils/error.h"

namespace nuvra::commands::live_artifacts {

struct OfficeRepairResult {
  std::string document_format, preview_path, original_path, manifest_path, render_status;
  std::vector<std::string> warnings;
};

// The package is built beside the artifact folder; its manifest, data, provenance, preview,
// template, outline and "original" folder then replace the artifact's one by one. The refresh
// history, versions and exports of the artifact stay as they are.
Result<OfficeRepairResult> repair_live_artifact_office_package(
    const domain::live_artifacts::LiveArtifactRecord& record, const std::filesystem::path& source);

}  // namespace nuvra::commands::live_artifacts
