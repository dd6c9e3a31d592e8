// The position after the last image material set of a summaries page: its change time and id.
// It travels as compact JSON text in "cursor" and "nextCursor"; reading it is strict.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::action_neighbours {

struct ImageMaterialSummaryCursor {
  std::string updated_at;
  std::string id;
  friend bool operator==(const ImageMaterialSummaryCursor&,
                         const ImageMaterialSummaryCursor&) = default;
};
NUVRA_RECORD(ImageMaterialSummaryCursor, "ImageMaterialSummaryCursor",
             field("updatedAt", &T::updated_at), field("id", &T::id), deny_unknown_fields())

// None for an absent or blank text (the first page); "Invalid material summary cursor" for a
// text that does not read as the cursor.
Result<std::optional<ImageMaterialSummaryCursor>> read_material_summary_cursor(
    const std::optional<std::string>& text);

// 24 when none is asked for; 0 counts as 1 and more than 100 as 100.
std::uint32_t material_summary_page_size(std::optional<std::uint32_t> limit);

// Whether a set ordered by change time descending, then id ascending, comes after the cursor.
bool after_material_cursor(const ImageMaterialSummaryCursor& cursor, std::string_view updated_at,
                           std::string_view id);

// A page cut from up to page size plus one rows in listing order: the next cursor (compact
// text) names the page's last row only when a row was left over.
struct MaterialSummaryPage {
  std::vector<ImageMaterialSummaryCursor> rows;
  std::optional<std::string> next_cursor;
};
MaterialSummaryPage cut_material_summary_page(std::vector<ImageMaterialSummaryCursor> rows,
                                              std::uint32_t page_size);

// One set of a summaries page: its summary at the set's current revision.
struct ImageMaterialSummaryRow {
  std::string set_id;
  std::int64_t revision = 0;
  std::string title;
  std::string description;
  std::string kind;
  std::optional<std::string> cover_reference_id;
  std::int64_t image_count = 0;
  std::string updated_at;
  std::string verification_state;
  friend bool operator==(const ImageMaterialSummaryRow&, const ImageMaterialSummaryRow&) = default;
};
struct ImageMaterialSummaryListing {
  std::vector<ImageMaterialSummaryRow> items;
  std::optional<std::string> next_cursor;
};
// One page of the project's unarchived sets, newest change first, then by id. Without the
// summaries table the page is empty and the cursor is not read.
Result<ImageMaterialSummaryListing> list_image_material_summaries(
    storage::Connection& connection, std::string_view project_id,
    const std::optional<std::string>& cursor, std::optional<std::uint32_t> limit);

}  // namespace nuvra::commands::action_neighbours
