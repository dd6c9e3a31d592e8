// Note upserts through the notes command body (read-only guard, earlier version, the
// BEGIN IMMEDIATE write with its read-back) against the same statements written by hand on the
// same schema in a database of its own, in one run. Notes have no project, so no visible copy
// is written. Prints the baseline's throughput as a multiple of ours (1.0 is even; the goal is
// at least 1 / 1.5).
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/core.h>

#include "bare_transactions.h"
#include "commands/notes/note_commands.h"
#include "domain/notes/notes_store.h"
#include "paired.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace {

namespace fs = std::filesystem;
namespace dn = nuvra::domain::notes;

// Ids each side cycles through: calls 0 to 999 insert, and call 1000 comes back to note 0 as an
// update, so neither table grows past this many notes.
constexpr int kNotes = 1000;

// Ends the program with 1 at the first failed step, since a refused statement returns quickly and
// its time would distort the ratio. The directory removal at the end of main is then not reached.
void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark step failed: %s\n", what);
    std::exit(1);
  }
}

constexpr const char* kSelectNote =
    "SELECT id, schema_version, project_id, title, body, summary, source_kind, source_refs_json, "
    "tags_json, metadata_json, created_at, updated_at, archived_at FROM nuvra_notes WHERE id = ?1";

}  // namespace

int main(int argc, char** argv) {
  const fs::path pattern = bench_bare::make_bench_data_dir("nuvra-notes-bench");
  must(nuvra::wiring::register_all_app_migrations().has_value(), "migrations");
  // The baseline writes a database of its own with the notes tables' schema copied from
  // app.db, so that each side pays for its own WAL checkpoints.
  std::optional<nuvra::storage::Connection> c;
  {
    auto app = nuvra::storage::open_app_database();
    must(app.has_value(), "open app.db");
    auto hand = nuvra::storage::open_configured_database(pattern / "hand.db");
    must(hand.has_value(), "open hand.db");
    // The sort puts tables (1) before their indexes (0), which cannot be created without them.
    // SQLite stores no sql for the indexes it makes itself for keys, so the NULL filter leaves
    // those to the copied CREATE TABLE.
    auto schema = app->prepare(
        "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND (tbl_name = 'nuvra_notes' OR "
        "tbl_name = 'nuvra_note_capture_receipts') ORDER BY type = 'table' DESC");
    must(schema.has_value(), "schema");
    while (true) {
      auto row = schema->step();
      must(row.has_value(), "schema row");
      if (*row != nuvra::storage::StepResult::kRow) break;
      must(hand->exec(schema->column_text(0)).has_value(), "copy schema");
    }
    // Only this connection outlives the block; the schema statement and the app.db connection are
    // destroyed at its end, the statement first.
    c = std::move(*hand);
  }
  benchmark::Initialize(&argc, argv);

  long ours_count = 0;
  // Title, body and source kind must stay equal to the literals in the statement by hand, or the
  // two sides write different amounts.
  auto ours = [&] {
    dn::NuvraNoteUpsertInput in;
    in.id = fmt::format("note-ours-{}", ours_count++ % kNotes);
    in.title = "Weekly plan";
    in.body = "- call the printer\n- book the room\n";
    in.source_kind = "manual";
    must(nuvra::commands::notes::upsert_note(in).has_value(), "upsert");
  };
  long hand_count = 0;
  auto by_hand = [&] {
    const std::string id = fmt::format("note-hand-{}", hand_count++ % kNotes);
    const std::string now = nuvra::format_rfc3339(nuvra::now());
    auto step = [](nuvra::storage::Statement& s) { must(s.step().has_value(), "step"); };
    {
      // The braces end this statement's life before the transaction begins. A new note gives no
      // row here, which counts as success too.
      auto before = c->prepare(kSelectNote);
      must(before && before->bind_text(1, id), "earlier version");
      step(*before);
    }
    // BEGIN IMMEDIATE takes the write lock at once, so no other writer can change the note between
    // the look at the existing row and the upsert.
    auto tx = nuvra::storage::Transaction::immediate(*c);
    must(tx.has_value(), "begin");
    bool existed = false;
    // A new note gets the same time for created_at and updated_at; a note that exists replaces
    // this with its stored created_at.
    std::string created = now;
    {
      auto existing = c->prepare("SELECT created_at, updated_at FROM nuvra_notes WHERE id = ?1");
      must(existing && existing->bind_text(1, id), "existing");
      auto found = existing->step();
      must(found.has_value(), "existing step");
      existed = *found == nuvra::storage::StepResult::kRow;
      if (existed) created = existing->column_text(0);
    }
    // created_at, schema_version and archived_at are missing from the conflict branch, so an
    // update keeps their stored values.
    auto upsert = c->prepare(
        "INSERT INTO nuvra_notes (id, schema_version, project_id, title, body, summary, "
        "source_kind, source_refs_json, tags_json, metadata_json, created_at, updated_at, "
        "archived_at) VALUES (?1, 1, NULL, 'Weekly plan', ?2, '', 'manual', '[]', '[]', '{}', ?3, "
        "?4, NULL) ON CONFLICT(id) DO UPDATE SET project_id = excluded.project_id, title = "
        "excluded.title, body = excluded.body, summary = excluded.summary, source_kind = "
        "excluded.source_kind, source_refs_json = excluded.source_refs_json, tags_json = "
        "excluded.tags_json, metadata_json = excluded.metadata_json, updated_at = "
        "excluded.updated_at");
    must(upsert && upsert->bind_text(1, id) &&
             upsert->bind_text(2, "- call the printer\n- book the room\n") &&
             upsert->bind_text(3, created) && upsert->bind_text(4, now) && upsert->run(),
         "upsert");
    // First reached when an id comes round again, at call 1000. Only the schema was copied and
    // nothing here adds receipts, so the UPDATE matches no row and costs just its lookup.
    if (existed) {
      auto table = c->prepare(
          "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = "
          "'nuvra_note_capture_receipts'");
      must(table.has_value(), "receipts table");
      step(*table);
      auto mark = c->prepare(
          "UPDATE nuvra_note_capture_receipts SET first_used_at = ?2 WHERE note_id = ?1 AND "
          "first_used_at IS NULL");
      must(mark && mark->bind_text(1, id) && mark->bind_text(2, now) && mark->run(), "receipts");
    }
    {
      // Runs before the commit and still sees the new row, because a connection reads its own
      // uncommitted writes.
      auto back = c->prepare(kSelectNote);
      must(back && back->bind_text(1, id), "read back");
      step(*back);
    }
    must(tx->commit().has_value(), "commit");
  };
  // With 15 rounds the sorted ratios give the median at index 7 and the quartiles at 3 and 11. If
  // 64 calls by hand are the first batch to take 5 ms, every round runs 256 calls of each side.
  bench_paired::print_ratio("by hand / note upsert", bench_paired::paired_ratio(ours, by_hand, 15));
  // Lets go of hand.db before its directory is deleted. The error code overload keeps a failed
  // removal from throwing after the figure is printed.
  c.reset();
  std::error_code ec;
  fs::remove_all(pattern, ec);
  return 0;
}
