// The live artifact package of a presentation: the retained copy, the slide outline, one image
// and one thumbnail per slide drawn by LibreOffice and Poppler, the manifest, data and
// provenance documents and a small HTML card. A source that cannot be drawn still gets a
// package; its render status says how far the build got.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/chat_office/office_live_artifact_package.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::chat_office {

// The four tool operations drawing needs; the default one finds and runs the installed tools.
struct DeckRendererToolkit {
  std::function<std::optional<std::filesystem::path>()> locate_libreoffice;
  std::function<std::optional<std::filesystem::path>()> locate_pdftoppm;
  // (LibreOffice, output folder, deck) -> the PDF
  std::function<Result<std::filesystem::path>(const std::filesystem::path&,
                                              const std::filesystem::path&,
                                              const std::filesystem::path&)>
      convert_deck_to_pdf;
  // (pdftoppm, PDF, folder, prefix, dpi, last page) -> the pictures in path order
  std::function<Result<std::vector<std::filesystem::path>>(
      const std::filesystem::path&, const std::filesystem::path&, const std::filesystem::path&,
      std::string_view, std::uint32_t, std::uint32_t)>
      rasterize_pdf_pages;
};
DeckRendererToolkit installed_deck_renderer_toolkit();

enum class DeckSourceClass { kSupported, kKnownNotRenderable, kUnrecognised };
DeckSourceClass classify_deck_source_name(std::string_view name);

struct OfficeDeckRenderResult {
  std::string artifact_id, workspace_id, package_dir, manifest_path, preview_path, original_path;
  std::optional<std::string> outline_path;
  std::string document_format = "office_deck_v1";
  std::string render_status;
  std::uint32_t slide_count = 0;
  std::vector<std::string> warnings;
  // Filled by the caller with the live artifact record, in that record's order.
  std::optional<OrderedJson> live_artifact;
};
NUVRA_RECORD(OfficeDeckRenderResult, "OfficeDeckRenderResult", field("artifactId", &T::artifact_id),
             field("workspaceId", &T::workspace_id), field("packageDir", &T::package_dir),
             field("manifestPath", &T::manifest_path), field("previewPath", &T::preview_path),
             field("originalPath", &T::original_path), field("outlinePath", &T::outline_path),
             field("documentFormat", &T::document_format),
             field("renderStatus", &T::render_status), field("slideCount", &T::slide_count),
             field("warnings", &T::warnings),
             field("liveArtifact", &T::live_artifact).omit_if_none())

// Built in a hidden staging folder beside `packageDir` and swapped in whole.
Result<OfficeDeckRenderResult> build_office_deck_package(std::string_view source_bytes,
                                                         std::string_view source_name,
                                                         const OfficeDeckRenderInput& request,
                                                         const DeckRendererToolkit& toolkit);

// The HTML card from the title and a card object (slideCount, renderStatus, originalFileName).
std::string render_deck_preview_html(std::string_view title, const boost::json::value& card);

// The drawn pages renamed "<prefix>-001.png", ... in their order; package-relative paths.
Result<std::vector<std::string>> normalize_rendered_page_names(
    const std::vector<std::filesystem::path>& files, const std::filesystem::path& folder,
    std::string_view folder_name, std::string_view prefix);

}  // namespace nuvra::domain::chat_office
