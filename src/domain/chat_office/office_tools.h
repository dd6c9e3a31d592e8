// The outside office programs chat documents are previewed and exported with: finding
// LibreOffice and Poppler, the head-less LibreOffice conversion to PDF, the texts shown when a
// tool is missing or rendering fails, the check for the chat office staging area, and the
// reader of an Office package's relationship entries.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace pugi {
class xml_node;
}

namespace nuvra::domain::chat_office {

// Override variables first (set, not blank, naming an existing entry), then each candidate
// name in each PATH folder, in order. Names are used exactly as given: no suffix is added.
std::optional<std::filesystem::path> find_executable_on_path(
    const std::vector<std::string_view>& override_variables,
    const std::vector<std::string_view>& candidate_names);

// NUVRA_LIBREOFFICE_PATH, NUVRA_SOFFICE_PATH, then "soffice", "libreoffice".
std::optional<std::filesystem::path> find_libreoffice();
// NUVRA_PDFTOPPM_PATH, then "pdftoppm".
std::optional<std::filesystem::path> find_pdftoppm();

// A LibreOffice start that hangs (a dialog, a lost profile lock) must not hold a blocking-pool
// thread for ever: past this the whole process group is killed.
inline constexpr std::chrono::seconds kOfficeConversionTimeout{120};

// Converts `input` into `output_dir` with a throw-away user profile of its own under the data
// directory's temp folder, so conversions can run side by side; the profile is removed
// afterwards. Answers the produced PDF's path or the error text; `not_started`, when given, is
// set when the office program could not be run at all.
Result<std::filesystem::path> convert_office_to_pdf(
    const std::filesystem::path& libreoffice, const std::filesystem::path& input,
    const std::filesystem::path& output_dir,
    std::chrono::milliseconds timeout = kOfficeConversionTimeout, bool* not_started = nullptr);

// Page pictures of a document preview: at most this many pages, drawn at this resolution.
inline constexpr std::uint32_t kPreviewPageLimit = 20;
inline constexpr std::uint32_t kPreviewPageDpi = 96;

// Draws the first `max_pages` pages of `pdf` with Poppler's pdftoppm as "page-<n>.png" (n from
// 1, not padded) into `output_dir`, which is replaced whole once every page is drawn. Answers
// the pictures in page order, or the error text.
Result<std::vector<std::filesystem::path>> render_pdf_page_images(
    const std::filesystem::path& pdftoppm, const std::filesystem::path& pdf,
    const std::filesystem::path& output_dir, std::uint32_t max_pages = kPreviewPageLimit,
    std::chrono::milliseconds timeout = kOfficeConversionTimeout);

// Deck pages drawn by pdftoppm: pages 1 to `last_page` at `dpi` as "<folder>/<prefix>-N.png",
// with no time-out. Answers every PNG of the folder whose name begins with the prefix, earlier
// runs' included, in ascending path order; nothing is deleted on failure.
Result<std::vector<std::filesystem::path>> rasterize_pdf_pages(
    const std::filesystem::path& pdftoppm, const std::filesystem::path& pdf,
    const std::filesystem::path& output_dir, std::uint32_t dpi, std::string_view prefix,
    std::uint32_t last_page);

struct OfficePageImages {
  std::filesystem::path pdf;
  std::vector<std::filesystem::path> pages;
};

// An Office document's pages as pictures: the document converted to PDF by convert_office_to_pdf
// (into `pdf_dir`), then its pages drawn by render_pdf_page_images into `pages_dir`. A missing
// tool or a failed step answers the visual rendering text of the problem.
Result<OfficePageImages> render_office_page_images(const std::filesystem::path& document,
                                                   const std::filesystem::path& pdf_dir,
                                                   const std::filesystem::path& pages_dir);

enum class VisualRenderingProblemKind { kLibreOfficeMissing, kPopplerMissing, kRenderingFailed };

struct VisualRenderingProblem {
  VisualRenderingProblemKind kind = VisualRenderingProblemKind::kRenderingFailed;
  std::string detail;  // kRenderingFailed only
};

std::string visual_rendering_skip_message(const VisualRenderingProblem& problem);

// True when "Artifacts", "staging", "chat-office" follow each other among the path's normal
// components (case-sensitive); only documents there get PDF derivatives and exports. A path
// with a ".." component is never inside.
bool is_chat_office_document_path(const std::filesystem::path& path);

// One "Relationship" element of a relationships part ("ppt/_rels/presentation.xml.rels").
struct RelationshipEntry {
  std::string id;
  std::string target;
  friend bool operator==(const RelationshipEntry&, const RelationshipEntry&) = default;
};

// The Relationship elements of a parsed part that have both an Id and a Target, in document
// order.
std::vector<RelationshipEntry> relationship_entries(const pugi::xml_node& part);

}  // namespace nuvra::domain::chat_office
