// The live artifact package of a Word document or an Excel workbook: the retained copy of the
// source, the extracted outline, the manifest, data and provenance documents, and a small HTML
// card, built in a staging folder beside the package and swapped in whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::chat_office {

struct OfficeDeckRenderInput {
  std::string artifact_id;
  std::string source_path;
  std::string package_dir;
  std::string workspace_id;
  std::optional<std::string> title, project_id, session_id, run_id, turn_id;
  std::optional<std::string> origin_device_id, origin_device_label, source_runner;
  friend bool operator==(const OfficeDeckRenderInput&, const OfficeDeckRenderInput&) = default;
};
// Unknown keys skipped; the array form may stop after the four required fields.
NUVRA_RECORD(OfficeDeckRenderInput, "OfficeDeckRenderInput", field("artifactId", &T::artifact_id),
             field("sourcePath", &T::source_path), field("packageDir", &T::package_dir),
             field("workspaceId", &T::workspace_id), field("title", &T::title),
             field("projectId", &T::project_id), field("sessionId", &T::session_id),
             field("runId", &T::run_id), field("turnId", &T::turn_id),
             field("originDeviceId", &T::origin_device_id),
             field("originDeviceLabel", &T::origin_device_label),
             field("sourceRunner", &T::source_runner), optional_tail())

// A native PPTX export of a presentation; the deck source goes to the body unchanged, JSON null
// included.
struct CreateNativePresentationPptxExportInput {
  std::optional<std::string> session_key;
  std::string artifact_id;
  std::string policy_id;
  std::optional<std::string> title;
  std::optional<std::string> template_ref;
  std::optional<bool> require_template;
  boost::json::value deck_source;
  friend bool operator==(const CreateNativePresentationPptxExportInput&,
                         const CreateNativePresentationPptxExportInput&) = default;
};
NUVRA_RECORD(CreateNativePresentationPptxExportInput, "CreateNativePresentationPptxExportInput",
             field("sessionKey", &T::session_key), field("artifactId", &T::artifact_id),
             field("policyId", &T::policy_id), field("title", &T::title),
             field("templateRef", &T::template_ref),
             field("requireTemplate", &T::require_template), field("deckSource", &T::deck_source))

struct OfficeLiveArtifactRenderResult {
  std::string artifact_id, workspace_id, package_dir, manifest_path, preview_path, original_path;
  std::optional<std::string> outline_path;
  std::string document_format, preview_kind, render_status;
  boost::json::value summary_json;
  std::vector<std::string> warnings;
};

Result<OfficeLiveArtifactRenderResult> build_office_live_artifact_package(
    std::string_view source_bytes, std::string_view source_name,
    const OfficeDeckRenderInput& request);
// The whole package written into `folder` (the staging folder), the result's paths inside it.
Result<OfficeLiveArtifactRenderResult> write_office_artifact_package_files(
    std::string_view source_bytes, std::string_view source_name,
    const OfficeDeckRenderInput& request, const std::filesystem::path& folder);
// The result with its package, manifest, preview, outline and original paths in `folder`.
OfficeLiveArtifactRenderResult relocate_office_package_paths(OfficeLiveArtifactRenderResult result,
                                                             const std::filesystem::path& folder);

// Builds a package the way every live artifact package is built: the request's artifactId,
// packageDir (with a parent) and workspaceId checked, `write` run into a fresh hidden staging
// folder beside the package (removed on any failure), the previous package set aside and the
// staging folder promoted in its place (the previous one restored when that fails). The final
// package folder.
Result<std::filesystem::path> build_staged_package(
    const OfficeDeckRenderInput& request, std::string_view staging_prefix,
    std::string_view backup_prefix,
    const std::function<Status(const std::filesystem::path& staging)>& write);

// The file stem of the retained copy: forbidden and control characters as spaces, white space
// collapsed, at most 80 characters, device names suffixed "-1"; the fallback when nothing is left.
std::string sanitize_original_file_stem(std::string_view title, std::string_view fallback);
// "stem.ext", else "stem-2.ext" .. "stem-999.ext", whichever is free in the folder.
std::string unique_original_file_name(const std::filesystem::path& folder, std::string_view stem,
                                      std::string_view extension);

// Counts of the outline: non-blank lines of a document; "## " headings (at least 1) and table
// lines of a workbook; "内容已截断" anywhere flags truncation.
boost::json::value summarize_office_outline(std::string_view text, std::string_view kind,
                                            std::string_view original_path);
std::optional<std::uint64_t> office_summary_metric_value(const boost::json::value& summary);
// "&", "<", ">" and the double quote as references (the apostrophe stays).
std::string html_escape_text(std::string_view text);
std::string render_structured_preview_html(std::string_view title, std::string_view document_label,
                                           std::string_view metric_label, std::uint64_t metric,
                                           std::string_view original_file_name);

}  // namespace nuvra::domain::chat_office
