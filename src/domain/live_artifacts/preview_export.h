// The preview package: one ZIP of the files a reader needs to view a live artifact without the
// system (manifest, template, data, provenance, preview, the outline and refresh history when
// present, and the "original" and "renders" folders).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "domain/live_artifacts/inputs.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::live_artifacts {

struct LiveArtifactPreviewExport {
  std::string artifact_id;
  std::string export_path;
  std::vector<std::string> files;
  std::string created_at;
};
NUVRA_RECORD(LiveArtifactPreviewExport, "LiveArtifactPreviewExport",
             field("artifactId", &T::artifact_id), field("exportPath", &T::export_path),
             field("files", &T::files), field("createdAt", &T::created_at))

// None when the artifact does not exist. Written to "<artifact>/exports/<id>-preview.zip" or
// the given path; the archive is built beside it and takes its place only when complete.
Result<std::optional<LiveArtifactPreviewExport>> export_live_artifact_preview(
    const LiveArtifactExportPreviewInput& input);

}  // namespace nuvra::domain::live_artifacts
