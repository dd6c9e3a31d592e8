/*
 * Reads a project's unarchived material sets, either as whole sets or as pages of summaries, and
 * picks the earliest of several capture records. Both readers first drain their query into memory
 * and let the statement go out of scope, and only then load manifests over the same connection. A
 * set whose manifest cannot be loaded becomes a warning beside the others, while an index row with
 * unacceptable contents fails the whole page. Summaries from the index and from a manifest both
 * pass through the same cover path step, so callers get the same form from either source.
 */
#include "domain/image_materials/material_set_listings.h"

#include <boost/json.hpp>

#include "domain/image_materials/material_set_store.h"
#include "domain/image_materials/material_summary_cursor.h"
#include "storage/sqlite.h"
#include "utils/json_reader.h"
#include "utils/time.h"

namespace nuvra::domain::image_materials {
namespace {

namespace fs = std::filesystem;

// Keeps SQL NULL apart from an empty string, which matters because a NULL column decides whether
// an index row can be used.
std::optional<std::string> optional_text(storage::Statement& s, int column) {
  if (s.column_is_null(column)) return std::nullopt;
  return s.column_text(column);
}

// The stored cover names its picture by bare file name; the page shows its full path.
Status absolute_cover_path(ImageMaterialSetSummary& summary, const fs::path& project_dir) {
  if (!summary.cover) return {};
  // The name is checked before it is joined to the images directory, so a stored value such as
  // "../x.png" fails here instead of pointing outside that directory.
  if (!is_plain_file_name(summary.cover->path)) return fail("Invalid material summary cover path");
  NUVRA_TRY_LET(const fs::path dir,
                project_materials_images_dir(project_dir, summary.id, summary.revision));
  summary.cover->path = (dir / summary.cover->path).string();
  return {};
}

Result<std::map<std::string, std::uint64_t>> read_counts(const std::string& text) {
  return from_json_text<std::map<std::string, std::uint64_t>>(text);
}

// The revision match sits in the join condition, so a set with no summary row, or one for another
// revision, still comes back with NULL summary columns; in the WHERE clause it would drop out of
// the listing. The position test mirrors the ORDER BY: after time T and id "b", the row with time
// T and id "c" follows, and so does any earlier time, but T with "a" does not. A NULL ?2 turns the
// test off. Columns are read by number below, so their order here must not change alone.
constexpr std::string_view kSummaryPageSql =
    "SELECT s.id,s.revision,s.updated_at,m.title,m.description,m.kind,m.cover_reference_id,"
    "m.cover_json,m.role_counts_json,m.source_counts_json,m.brand_preview_json,m.image_count,"
    "m.verification_state,m.anchor_locked "
    "FROM image_material_sets s "
    "LEFT JOIN image_material_set_summaries m ON m.set_id=s.id AND m.project_id=s.project_id AND "
    "m.revision=s.revision "
    "WHERE s.project_id=?1 AND s.archived_at IS NULL AND (?2 IS NULL OR s.updated_at < ?2 OR "
    "(s.updated_at=?2 AND s.id>?3)) "
    "ORDER BY s.updated_at DESC,s.id ASC LIMIT ?4";

}  // namespace

Result<MaterialSetList> list_project_material_sets(storage::Connection& db,
                                                   std::string_view project_id,
                                                   const fs::path& project_dir) {
  // Ids and revisions are copied out first, so the statement is gone before the loads below use
  // the connection.
  std::vector<std::pair<std::string, std::uint32_t>> rows;
  {
    NUVRA_TRY_LET(auto s, db.prepare("SELECT id,revision FROM image_material_sets WHERE "
                                     "project_id=?1 AND archived_at IS NULL ORDER BY updated_at "
                                     "DESC,id"));
    NUVRA_TRY(s.bind_text(1, project_id));
    while (true) {
      NUVRA_TRY_LET(auto step, s.step());
      if (step != storage::StepResult::kRow) break;
      rows.emplace_back(s.column_text(0), static_cast<std::uint32_t>(s.column_int64(1)));
    }
  }
  MaterialSetList list;
  for (const auto& [id, revision] : rows) {
    // Loads the revision number the query saw, not whatever is latest by the time the loop gets to
    // this set.
    auto set = load_image_material_revision(db, project_id, project_dir, id, revision);
    if (set) {
      list.sets.push_back(std::move(*set));
    } else {
      list.warnings.push_back({id, set.error().text()});
    }
  }
  return list;
}

Result<ImageMaterialSetSummary> summarize_image_material_revision(storage::Connection& db,
                                                                  std::string_view project_id,
                                                                  const fs::path& project_dir,
                                                                  std::string_view set_id,
                                                                  std::uint32_t revision) {
  // A failed manifest read is returned as the error; the page reader turns it into a warning for
  // that one set.
  NUVRA_TRY_LET(PinnedManifest pinned,
                read_pinned_manifest(db, project_id, project_dir, set_id, revision, false));
  ImageMaterialSetSummary summary = build_image_material_summary(pinned.manifest.set);
  NUVRA_TRY(absolute_cover_path(summary, project_dir));
  return summary;
}

Result<MaterialSummaryList> read_material_summary_page(storage::Connection& db,
                                                       std::string_view project_id,
                                                       const fs::path& project_dir,
                                                       const std::optional<std::string>& cursor,
                                                       std::optional<std::uint32_t> limit) {
  NUVRA_TRY_LET(const auto after, read_material_summary_cursor(cursor));
  const std::uint32_t page_size = material_summary_page_size(limit);
  // Each row as the index has it, or only its position when the index has no current row.
  struct Row {
    // Filled for every row, since both the cursor and a rebuild need it even when the index gave
    // nothing.
    ImageMaterialSummaryCursor position;
    std::uint32_t revision = 0;
    // Empty means the summary must be rebuilt from the manifest.
    std::optional<ImageMaterialSetSummary> indexed;
    // Raw JSON is held here and decoded after the query, so a row cut from the page is never
    // decoded.
    std::optional<std::string> cover_json, brand_preview_json, role_counts, source_counts;
  };
  std::vector<Row> rows;
  {
    NUVRA_TRY_LET(auto s, db.prepare(kSummaryPageSql));
    NUVRA_TRY(s.bind_text(1, project_id));
    // Time and id are bound together or are both NULL, as the query tests only the time for NULL.
    if (after) {
      NUVRA_TRY(s.bind_text(2, after->updated_at));
      NUVRA_TRY(s.bind_text(3, after->id));
    } else {
      NUVRA_TRY(s.bind_null(2));
      NUVRA_TRY(s.bind_null(3));
    }
    // Asks for one row beyond the page to learn whether more follow: with a page size of 2 and
    // three sets, three rows arrive and the third only proves there is a next page. Widening
    // before the addition keeps the largest page size from wrapping to 0.
    NUVRA_TRY(s.bind_int64(4, static_cast<std::int64_t>(page_size) + 1));
    while (true) {
      NUVRA_TRY_LET(auto step, s.step());
      if (step != storage::StepResult::kRow) break;
      Row row;
      row.position = {s.column_text(2), s.column_text(0)};
      row.revision = static_cast<std::uint32_t>(s.column_int64(1));
      // Only these columns are required. A failed join leaves them all NULL, while description,
      // cover reference, cover and brand preview may be NULL in a usable row.
      const bool present = !s.column_is_null(3) && !s.column_is_null(5) && !s.column_is_null(8) &&
                           !s.column_is_null(9) && !s.column_is_null(11) && !s.column_is_null(12);
      const std::optional<std::string> kind = optional_text(s, 5);
      // Rows written before the anchor flag existed are trusted only for sets without anchors.
      const bool anchor_known = !s.column_is_null(13) || kind != "character";
      if (present && anchor_known) {
        ImageMaterialSetSummary summary;
        summary.id = row.position.id;
        summary.project_id = std::string(project_id);
        summary.revision = row.revision;
        summary.title = s.column_text(3);
        summary.description = optional_text(s, 4).value_or("");
        // Column 5 was found non-NULL as part of the check above, so the optional holds a value
        // here.
        summary.kind = *kind;
        summary.cover_reference_id = optional_text(s, 6);
        row.cover_json = optional_text(s, 7);
        row.role_counts = s.column_text(8);
        row.source_counts = s.column_text(9);
        row.brand_preview_json = optional_text(s, 10);
        summary.image_count = static_cast<std::uint64_t>(s.column_int64(11));
        summary.updated_at = row.position.updated_at;
        summary.verification_state = s.column_text(12);
        // NULL gets this far only for kinds other than "character", and reads as not locked.
        summary.anchor_locked = !s.column_is_null(13) && s.column_int64(13) != 0;
        row.indexed = std::move(summary);
      }
      rows.push_back(std::move(row));
    }
  }
  std::vector<ImageMaterialSummaryCursor> positions;
  for (const Row& row : rows) positions.push_back(row.position);
  // The loop below uses one index for both lists, so it relies on the page keeping the leading
  // positions in the order given.
  MaterialSummaryPage page = cut_material_summary_page(std::move(positions), page_size);
  MaterialSummaryList list;
  list.next_cursor = std::move(page.next_cursor);
  for (std::size_t i = 0; i < page.rows.size(); ++i) {
    Row& row = rows[i];
    if (!row.indexed) {
      auto rebuilt = summarize_image_material_revision(db, project_id, project_dir, row.position.id,
                                                       row.revision);
      if (rebuilt) {
        list.items.push_back(std::move(*rebuilt));
      } else {
        list.warnings.push_back({row.position.id, rebuilt.error().text()});
      }
      continue;
    }
    ImageMaterialSetSummary& summary = *row.indexed;
    // An index row with any other state ends the call with an error, not a warning, and no partial
    // list is returned.
    if (summary.verification_state != "not_checked") {
      return fail("Material summary has an invalid verification state");
    }
    if (summary.kind != "brand" && summary.kind != "character" && summary.kind != "product" &&
        summary.kind != "custom") {
      return fail("Material summary has an invalid kind");
    }
    // Without stored cover JSON the cover stays empty, and the path step later leaves it alone.
    if (row.cover_json) {
      NUVRA_TRY_LET(summary.cover, decode_summary_cover(*row.cover_json));
    }
    // Both count texts were set in the same branch that filled the indexed summary, so they are
    // present here.
    NUVRA_TRY_LET(summary.role_counts, read_counts(*row.role_counts));
    NUVRA_TRY_LET(summary.source_counts, read_counts(*row.source_counts));
    if (row.brand_preview_json) {
      NUVRA_TRY_LET(summary.brand_preview,
                    from_json_text<ImageMaterialBrandSummaryPreview>(*row.brand_preview_json));
    }
    NUVRA_TRY(absolute_cover_path(summary, project_dir));
    list.items.push_back(std::move(summary));
  }
  return list;
}

std::optional<ImageMaterialCaptureSource> earliest_capture_time(
    const std::vector<ImageMaterialCaptureSource>& items,
    std::optional<ImageMaterialCaptureSource> start) {
  // The start is kept even if its time does not parse, so it is still the result when no item
  // parses either.
  std::optional<ImageMaterialCaptureSource> best = std::move(start);
  std::optional<Timestamp> best_at;
  if (best) {
    if (auto t = parse_rfc3339(best->captured_at)) best_at = *t;
  }
  for (const ImageMaterialCaptureSource& item : items) {
    auto at = parse_rfc3339(item.captured_at);
    if (!at) continue;
    // Only a strictly earlier time replaces the best. 11:00:00.5+01:00 is the same instant as
    // 10:00:00.5+00:00, so the one met first stays. With no best time yet, the first item that
    // parses is taken.
    if (best_at && !(*at < *best_at)) continue;
    best = item;
    best_at = *at;
  }
  return best;
}

}  // namespace nuvra::domain::image_materials
