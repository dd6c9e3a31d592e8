/*
 * Pages through image material sets by position: the cursor text produced when one page is cut is
 * read back to find where the next one starts.
 */
#include "domain/image_materials/material_summary_cursor.h"

#include <algorithm>

#include "utils/text.h"

namespace nuvra::domain::image_materials {

Result<std::optional<ImageMaterialSummaryCursor>> read_material_summary_cursor(
    const std::optional<std::string>& text) {
  if (!text || is_blank(*text)) return std::optional<ImageMaterialSummaryCursor>();
  auto cursor = from_json_text<ImageMaterialSummaryCursor>(*text);
  if (!cursor) return fail("Invalid material summary cursor");
  return std::optional<ImageMaterialSummaryCursor>(std::move(*cursor));
}

std::uint32_t material_summary_page_size(std::optional<std::uint32_t> limit) {
  return std::clamp<std::uint32_t>(limit.value_or(24), 1, 100);
}

bool after_material_cursor(const ImageMaterialSummaryCursor& cursor, std::string_view updated_at,
                           std::string_view id) {
  // Both comparisons go by text, so change times need a form whose text order is their time order,
  // such as "2026-01-02".
  return updated_at < cursor.updated_at || (updated_at == cursor.updated_at && id > cursor.id);
}

MaterialSummaryPage cut_material_summary_page(std::vector<ImageMaterialSummaryCursor> rows,
                                              std::uint32_t page_size) {
  MaterialSummaryPage page;
  const bool more = rows.size() > page_size;
  if (more) rows.resize(page_size);
  // Taken after the cut, so back() is the last row kept, not the spare one; the empty check covers
  // a page size of 0.
  if (more && !rows.empty()) page.next_cursor = to_json_text(rows.back());
  page.rows = std::move(rows);
  return page;
}

}  // namespace nuvra::domain::image_materials
