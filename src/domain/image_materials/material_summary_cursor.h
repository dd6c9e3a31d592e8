// The position after the last image material set of a summaries page: its change time and id.
// It travels as compact JSON text in "cursor" and "nextCursor"; reading it is strict.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::image_materials {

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

}  // namespace nuvra::domain::image_materials
