// What the editor produces on disk besides renders: the assembly bundle (one zip archive of a
// finished video's documents and media, committed over an earlier one only whole) and the
// code component frame sets of a video project, cleared when no longer needed or listed when
// missing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::video_editor {

struct VideoEditorWriteAssemblyBundleInput {
  std::string output_path;
  boost::json::value manifest_json;
  boost::json::value project_json;
  std::optional<boost::json::value> delivery_json, subtitle_sidecar_json, brand_kit_json;
  std::optional<std::string> output_media_path, preview_media_path, render_xml_path,
      event_log_path;
  friend bool operator==(const VideoEditorWriteAssemblyBundleInput&,
                         const VideoEditorWriteAssemblyBundleInput&) = default;
};
NUVRA_RECORD(VideoEditorWriteAssemblyBundleInput, "VideoEditorWriteAssemblyBundleInput",
             field("outputPath", &T::output_path), field("manifestJson", &T::manifest_json),
             field("projectJson", &T::project_json), field("deliveryJson", &T::delivery_json),
             field("subtitleSidecarJson", &T::subtitle_sidecar_json),
             field("brandKitJson", &T::brand_kit_json),
             field("outputMediaPath", &T::output_media_path),
             field("previewMediaPath", &T::preview_media_path),
             field("renderXmlPath", &T::render_xml_path),
             field("eventLogPath", &T::event_log_path))

struct VideoEditorWriteAssemblyBundleResult {
  std::string path;
  std::uint64_t bytes = 0;
  std::vector<std::string> entries;
  friend bool operator==(const VideoEditorWriteAssemblyBundleResult&,
                         const VideoEditorWriteAssemblyBundleResult&) = default;
};
NUVRA_RECORD(VideoEditorWriteAssemblyBundleResult, "VideoEditorWriteAssemblyBundleResult",
             field("path", &T::path), field("bytes", &T::bytes), field("entries", &T::entries))

struct VideoRenderFramesClearResult {
  std::string video_project_id;
  std::uint64_t removed_frame_sets = 0;
  std::uint64_t reclaimed_bytes = 0;
  std::uint64_t kept_frame_sets = 0;
  std::vector<std::string> errors;
  friend bool operator==(const VideoRenderFramesClearResult&,
                         const VideoRenderFramesClearResult&) = default;
};
NUVRA_RECORD(VideoRenderFramesClearResult, "VideoRenderFramesClearResult",
             field("videoProjectId", &T::video_project_id),
             field("removedFrameSets", &T::removed_frame_sets),
             field("reclaimedBytes", &T::reclaimed_bytes),
             field("keptFrameSets", &T::kept_frame_sets), field("errors", &T::errors))

struct VideoRenderFramesMissingResult {
  std::string nuvra_project_id;
  std::string video_project_id;
  std::vector<std::string> missing_render_digests;
  friend bool operator==(const VideoRenderFramesMissingResult&,
                         const VideoRenderFramesMissingResult&) = default;
};
NUVRA_RECORD(VideoRenderFramesMissingResult, "VideoRenderFramesMissingResult",
             field("nuvraProjectId", &T::nuvra_project_id),
             field("videoProjectId", &T::video_project_id),
             field("missingRenderDigests", &T::missing_render_digests))

Result<VideoEditorWriteAssemblyBundleResult> write_assembly_bundle(
    const VideoEditorWriteAssemblyBundleInput& input);

// A render digest read from a text: trimmed, a leading "sha256:" dropped, lower-cased, and
// then exactly 64 hexadecimal digits; none otherwise.
std::optional<std::string> render_digest_of(std::string_view text);
// The digests of the code component frame sets a video project document refers to.
std::vector<std::string> code_component_render_digests(const boost::json::value& document);

Result<VideoRenderFramesClearResult> clear_render_frames(
    std::string_view nuvra_project_id, std::string_view video_project_id,
    std::string_view expected_revision_id, const std::vector<std::string>& restorable);
Result<VideoRenderFramesMissingResult> missing_render_frames(
    std::string_view video_project_id, const std::optional<std::string>& nuvra_project_id);

}  // namespace nuvra::commands::video_editor
