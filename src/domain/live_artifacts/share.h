// Share packages: one ZIP with a cover note, the offline preview, the manifest, data and
// provenance with secrets and local paths replaced by markers, the refresh and version
// summaries and the package's own manifest.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "domain/live_artifacts/inputs.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::live_artifacts {

struct LiveArtifactShareExport {
  std::string artifact_id;
  std::string export_path;
  std::vector<std::string> files;
  std::vector<std::string> redactions;
  std::string created_at;
};
NUVRA_RECORD(LiveArtifactShareExport, "LiveArtifactShareExport",
             field("artifactId", &T::artifact_id), field("exportPath", &T::export_path),
             field("files", &T::files), field("redactions", &T::redactions),
             field("createdAt", &T::created_at))

// None when the artifact does not exist. The archive is built beside its path and takes its
// place only when complete, so a failed export never damages an earlier package.
Result<std::optional<LiveArtifactShareExport>> export_live_artifact_share(
    const LiveArtifactExportShareInput& input);

}  // namespace nuvra::domain::live_artifacts
