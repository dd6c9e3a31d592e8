#include "commands/action_neighbours/image_material_cursor.h"

#include <algorithm>

#include "storage/rows.h"
#include "utils/text.h"

namespace nuvra::commands::action_neighbours {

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
  return updated_at < cursor.updated_at || (updated_at == cursor.updated_at && id > cursor.id);
}

MaterialSummaryPage cut_material_summary_page(std::vector<ImageMaterialSummaryCursor> rows,
                                              std::uint32_t page_size) {
  MaterialSummaryPage page;
  const bool more = rows.size() > page_size;
  if (more) rows.resize(page_size);
  if (more && !rows.empty()) page.next_cursor = to_json_text(rows.back());
  page.rows = std::move(rows);
  return page;
}

Result<ImageMaterialSummaryListing> list_image_material_summaries(
    storage::Connection& connection, std::string_view project_id,
    const std::optional<std::string>& cursor_text, std::optional<std::uint32_t> limit) {
  ImageMaterialSummaryListing listing;
  NUVRA_TRY_LET(bool has_summaries,
                storage::table_exists(connection, "image_material_set_summaries"));
  if (!has_summaries) return listing;
  NUVRA_TRY_LET(auto cursor, read_material_summary_cursor(cursor_text));
  const std::uint32_t page_size = material_summary_page_size(limit);
  NUVRA_TRY_LET(
      storage::Statement s,
      connection.prepare(
          "SELECT m.id, s.revision, s.title, s.description, s.kind, s.cover_reference_id, "
          "s.image_count, m.updated_at, s.verification_state FROM image_material_sets m "
          "JOIN image_material_set_summaries s ON s.set_id = m.id AND s.revision = m.revision "
          "WHERE m.project_id = ?1 AND m.archived_at IS NULL AND (?2 IS NULL OR "
          "m.updated_at < ?2 OR (m.updated_at = ?2 AND m.id > ?3)) "
          "ORDER BY m.updated_at DESC, m.id ASC LIMIT ?4"));
  NUVRA_TRY(s.bind_text(1, project_id));
  if (cursor) {
    NUVRA_TRY(s.bind_text(2, cursor->updated_at));
    NUVRA_TRY(s.bind_text(3, cursor->id));
  } else {
    NUVRA_TRY(s.bind_null(2));
    NUVRA_TRY(s.bind_null(3));
  }
  NUVRA_TRY(s.bind_int64(4, static_cast<std::int64_t>(page_size) + 1));
  for (;;) {
    NUVRA_TRY_LET(auto step, s.step());
    if (step != storage::StepResult::kRow) break;
    ImageMaterialSummaryRow row;
    row.set_id = s.column_text(0);
    row.revision = s.column_int64(1);
    row.title = s.column_text(2);
    row.description = s.column_text(3);
    row.kind = s.column_text(4);
    if (!s.column_is_null(5)) row.cover_reference_id = s.column_text(5);
    row.image_count = s.column_int64(6);
    row.updated_at = s.column_text(7);
    row.verification_state = s.column_text(8);
    listing.items.push_back(std::move(row));
  }
  if (listing.items.size() > page_size) {
    listing.items.resize(page_size);
    listing.next_cursor = to_json_text(
        ImageMaterialSummaryCursor{listing.items.back().updated_at, listing.items.back().set_id});
  }
  return listing;
}

}  // namespace nuvra::commands::action_neighbours
