// What an Office file held in memory shows: its kind, displayable text and excerpt, and by kind
// the document blocks, the first rows of the first sheets, or the slide texts. Never writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::chat_office {

inline constexpr std::size_t kInspectionMaxBlocks = 160;
inline constexpr std::size_t kInspectionMaxSheets = 4;
inline constexpr std::size_t kInspectionMaxRows = 20;
inline constexpr std::size_t kInspectionMaxColumns = 8;
inline constexpr std::size_t kInspectionMaxSlides = 20;
inline constexpr std::size_t kInspectionMaxTextChars = 48'000;
inline constexpr std::size_t kInspectionExcerptChars = 220;

// The preview records write "text" only when there is one and "cells" only when not empty.
struct DocumentBlock {
  std::string type;  // "paragraph" or "tableRow"
  std::optional<std::string> text;
  std::vector<std::string> cells;
  friend bool operator==(const DocumentBlock&, const DocumentBlock&) = default;
};
NUVRA_RECORD(DocumentBlock, "DocumentBlock", field("type", &T::type),
             field("text", &T::text).omit_if_none(),
             field("cells", &T::cells).defaulted().omit_if_empty())

struct DocumentPreview {
  std::vector<DocumentBlock> blocks;
  bool truncated = false;
};

struct SheetPreviewRow {
  std::uint64_t index = 0;
  std::vector<std::string> cells;
  friend bool operator==(const SheetPreviewRow&, const SheetPreviewRow&) = default;
};
NUVRA_RECORD(SheetPreviewRow, "SheetPreviewRow", field("index", &T::index),
             field("cells", &T::cells))

struct SheetPreview {
  std::string name;
  std::vector<std::string> column_labels;
  std::vector<SheetPreviewRow> rows;
  bool truncated_rows = false;
  friend bool operator==(const SheetPreview&, const SheetPreview&) = default;
};
NUVRA_RECORD(SheetPreview, "SheetPreview", field("name", &T::name),
             field("columnLabels", &T::column_labels), field("rows", &T::rows),
             field("truncatedRows", &T::truncated_rows))

struct WorkbookPreview {
  std::vector<std::string> sheet_names;
  std::vector<SheetPreview> sheets;
};

struct SlidePreview {
  std::uint64_t index = 0;  // 1-based
  std::string title;        // the slide's first paragraph, empty when it has none
  std::vector<std::string> content;
};

struct SlidesPreview {
  std::vector<SlidePreview> slides;
  bool truncated = false;
};

// A table cell for Markdown: "|" becomes "\|" and a line feed "<br/>".
std::string escape_markdown_cell(std::string_view cell);
// "## Slide <n>", then "- " before the lead text (when not blank) and before every further
// text, one line each; the deck outline reader reads the same form back.
std::string render_slide_markdown(const SlidePreview& slide);
// "## <name>" and "(empty sheet)", or a pipe table with a "Row" column; headers as they are,
// cells escaped, and "... (rows truncated)" after a cut.
std::string render_sheet_markdown(const SheetPreview& sheet);

struct OfficeInspection {
  std::string kind;  // "word", "sheet" or "slides"
  std::string excerpt;
  std::string text;
  std::optional<DocumentPreview> document;
  std::optional<WorkbookPreview> workbook;
  std::optional<SlidesPreview> slides;
  // Any limit cut something: blocks, sheets or rows, slides, or the text itself.
  bool truncated = false;
};

Result<OfficeInspection> inspect_office_package(std::string_view name,
                                                const std::optional<std::string>& mime_type,
                                                std::string_view bytes);
// A .pptx's slides as the Markdown outline of render_slide_markdown, blocks joined by an empty
// line, the first 20 slides and then "... (slides truncated)"; empty for a deck without slides.
// The error is the package reader's.
Result<std::string> extract_deck_outline_text(std::string_view bytes);
// The content as standard Base64; "Failed to parse Office file content: {cause}".
Result<OfficeInspection> inspect_office_content(std::string_view name,
                                                const std::optional<std::string>& mime_type,
                                                std::string_view base64_content);

boost::json::value workbook_preview_to_json(const WorkbookPreview& preview);
// One block as a line of the document's text: a table row's cells joined with " | ", any other
// block's own text trimmed; nothing when that line is blank.
std::optional<std::string> table_row_text(const DocumentBlock& block);
boost::json::value document_preview_to_json(const DocumentPreview& preview);
boost::json::value slides_preview_to_json(const SlidesPreview& preview);

// Spreadsheet column letters of a 0-based index: "A" .. "Z", "AA", ...
std::string column_letters(std::size_t index);

}  // namespace nuvra::domain::chat_office
