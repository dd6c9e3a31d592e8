// The Office live artifact preview of a chat's document or workbook: the package built from
// the source file, its sheets drawn for a workbook, the package indexed, and what was checked
// before delivery recorded in its manifest.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/live_artifacts/live_artifact_commands.h"
#include "domain/chat_office/office_deck_package.h"
#include "domain/live_artifacts/model.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::live_artifacts {

struct OfficeLiveArtifactRenderAnswer {
  std::string artifact_id, workspace_id, package_dir, manifest_path, preview_path, original_path;
  std::optional<std::string> outline_path;
  std::string document_format, preview_kind, render_status;
  boost::json::value summary_json;
  std::vector<std::string> warnings;
  std::optional<domain::live_artifacts::LiveArtifactRecord> live_artifact;
  std::optional<std::string> pdf_path;
  std::optional<std::vector<DeliveryCheckedFile>> delivery_checked_files;
};
NUVRA_RECORD(OfficeLiveArtifactRenderAnswer, "OfficeLiveArtifactRenderResult",
             field("artifactId", &T::artifact_id), field("workspaceId", &T::workspace_id),
             field("packageDir", &T::package_dir), field("manifestPath", &T::manifest_path),
             field("previewPath", &T::preview_path), field("originalPath", &T::original_path),
             field("outlinePath", &T::outline_path), field("documentFormat", &T::document_format),
             field("previewKind", &T::preview_kind), field("renderStatus", &T::render_status),
             field("summaryJson", &T::summary_json), field("warnings", &T::warnings),
             field("liveArtifact", &T::live_artifact).omit_if_none(),
             field("pdfPath", &T::pdf_path).omit_if_none(),
             field("deliveryCheckedFiles", &T::delivery_checked_files).omit_if_none())

// An existing `packageDir` is replaced only when it is empty or holds a package (a
// manifest.json): any other folder is refused before anything is written, so a wrong path
// never swaps out someone's folder. Failures of the index refresh and of the record's load
// are passed over; the sheets' drawing only adds warnings.
Result<OfficeLiveArtifactRenderAnswer> render_office_live_artifact_preview(
    const ChatOfficeLiveArtifactRenderRequest& request);

// A presentation's deck package drawn into `packageDir` with the installed tools and recorded
// as a live artifact; the same guard on `packageDir` as the office preview.
Result<domain::chat_office::OfficeDeckRenderResult> render_office_deck_preview(
    const domain::chat_office::OfficeDeckRenderInput& input);

}  // namespace nuvra::commands::live_artifacts
