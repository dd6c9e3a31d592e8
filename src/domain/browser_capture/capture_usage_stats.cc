// Browser capture usage: one read per table, job times gathered per capture operation id so
// the counting stays linear in the rows.
#include "domain/browser_capture/capture_usage_stats.h"

#include <chrono>
#include <map>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/browser_capture/capture_permission.h"
#include "domain/connectors/store/connection_store.h"
#include "storage/app_database.h"
#include "utils/json_helpers.h"
#include "utils/json_reader.h"
#include "utils/time.h"

namespace nuvra::domain::browser_capture {
namespace {

namespace bj = boost::json;

// 604800 seconds is 7 days of 86400. BrowserCaptureUsageStats::window_days holds its own 7 and is
// not computed from this value, so the two change together.
constexpr std::chrono::seconds kReuseWindow{604800};
constexpr std::string_view kGrantInstance = "app:browser_automation";
constexpr std::string_view kGrantCapability = "browser.capture.library";

// Columns read by position: a value of another type fails the query instead of being
// converted into a text it never was.
Result<std::string> text_column(const storage::Statement& s, int column) {
  // NULL fails here too, because its type is not kText. Columns that may be empty go through
  // optional_text_column instead.
  if (s.column_type(column) != storage::ColumnType::kText) {
    return fail(fmt::format("invalid column type at index {}: {}", column, s.column_name(column)));
  }
  return s.column_text(column);
}

// NULL gives an empty optional inside a success; a number or blob still fails through text_column.
Result<std::optional<std::string>> optional_text_column(const storage::Statement& s, int column) {
  if (s.column_is_null(column)) return std::optional<std::string>();
  NUVRA_TRY_LET(std::string text, text_column(s, column));
  return std::optional<std::string>(std::move(text));
}

// Operation id -> the created_at of every job whose material snapshot used that capture.
Result<std::map<std::string, std::vector<std::string>>> capture_uses(storage::Connection& db) {
  std::map<std::string, std::vector<std::string>> uses;
  // The instr test only spares parsing metadata that cannot hold a capture. The word may stand
  // anywhere in the text, so the JSON pointers below decide what counts.
  NUVRA_TRY_LET(auto s, db.prepare("SELECT created_at, metadata_json FROM media_jobs WHERE "
                                   "instr(metadata_json, 'captureSource') > 0"));
  while (true) {
    NUVRA_TRY_LET(auto step, s.step());
    if (step == storage::StepResult::kDone) break;
    NUVRA_TRY_LET(const std::string created_at, text_column(s, 0));
    NUVRA_TRY_LET(const auto metadata_text, optional_text_column(s, 1));
    auto metadata = metadata_text ? json::parse(*metadata_text) : Result<bj::value>(bj::object());
    // Metadata that is not valid JSON skips that one job, while a column of the wrong type fails
    // the whole read.
    if (!metadata) continue;
    const bj::value* images = json_at_pointer(*metadata, "/request/materialSnapshot/images");
    if (images == nullptr || !images->is_array()) continue;
    std::set<std::string> operations;  // a capture listed twice by one job is one use
    for (const bj::value& image : images->get_array()) {
      const bj::value* id = json_at_pointer(image, "/captureSource/operationId");
      if (id != nullptr && id->is_string()) operations.emplace(id->get_string());
    }
    // A job listing "twice", "twice" and "pair" adds its created_at once under "twice" and once
    // under "pair".
    for (const std::string& operation : operations) uses[operation].push_back(created_at);
  }
  return uses;
}

// Keeps the earliest parsable time; the first of equal times stays.
void consider_first(std::optional<std::pair<Timestamp, std::string>>& first,
                    const std::string& at) {
  // Compares instants rather than texts, since offsets may differ, and keeps the text as stored
  // for the result. An unparsable time is passed over without an error.
  auto t = parse_rfc3339(at);
  if (!t) return;
  if (!first || *t < first->first) first.emplace(*t, at);
}

// Stops at the largest 32-bit value instead of wrapping: 4294967296 rows would otherwise read as
// 0.
std::uint32_t count32(std::size_t n) {
  return n > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(n);
}

}  // namespace

bool within_reuse_window(std::string_view start, std::string_view end) {
  auto from = parse_rfc3339(start);
  auto to = parse_rfc3339(end);
  if (!from || !to) return false;
  // The order test is needed as well as the limit: an end one second before the start gives a
  // difference of -1 s, which is also below the window.
  return *to >= *from && *to - *from <= kReuseWindow;
}

// Reads captures, then note receipts, then references. consider_first keeps the first of equal
// times, so this order decides which text is reported on a tie. A failed read returns its error
// and no partial counts.
Result<BrowserCaptureUsageStats> compute_browser_capture_usage_stats(storage::Connection& db,
                                                                     bool paired) {
  BrowserCaptureUsageStats stats;
  stats.paired = paired;
  std::optional<std::pair<Timestamp, std::string>> first;

  NUVRA_TRY_LET(auto uses, capture_uses(db));

  std::size_t images_saved = 0;
  std::size_t images_reused = 0;
  {
    // Captures of other owner kinds are left out; the image_references read further down adds to
    // the same two counters, so a capture stored as a reference is not counted twice.
    NUVRA_TRY_LET(auto s, db.prepare("SELECT operation_id, created_at FROM browser_capture_images "
                                     "WHERE owner_kind = 'image_material'"));
    while (true) {
      NUVRA_TRY_LET(auto step, s.step());
      if (step == storage::StepResult::kDone) break;
      NUVRA_TRY_LET(const std::string operation, text_column(s, 0));
      NUVRA_TRY_LET(const std::string created_at, text_column(s, 1));
      ++images_saved;
      consider_first(first, created_at);
      auto at = uses.find(operation);
      if (at == uses.end()) continue;
      // Stops at the first job inside the window, so a capture used by several jobs adds one to
      // images_reused.
      if (std::ranges::any_of(at->second, [&](const std::string& used) {
            return within_reuse_window(created_at, used);
          })) {
        ++images_reused;
      }
    }
  }

  // Sets of note ids, because several receipts can name one note and it must count once.
  std::set<std::string> notes;
  std::set<std::string> notes_reused;
  {
    NUVRA_TRY_LET(auto s, db.prepare("SELECT note_id, created_at, first_used_at FROM "
                                     "nuvra_note_capture_receipts"));
    while (true) {
      NUVRA_TRY_LET(auto step, s.step());
      if (step == storage::StepResult::kDone) break;
      NUVRA_TRY_LET(std::string note, text_column(s, 0));
      NUVRA_TRY_LET(const std::string created_at, text_column(s, 1));
      NUVRA_TRY_LET(const auto used, optional_text_column(s, 2));
      consider_first(first, created_at);
      // Each receipt is measured from its own created_at, and one receipt inside the window is
      // enough for the note. This copying insert has to come before the move on the next line
      // empties the string.
      if (used && within_reuse_window(created_at, *used)) notes_reused.insert(note);
      notes.insert(std::move(note));
    }
  }

  {
    NUVRA_TRY_LET(auto s, db.prepare("SELECT created_at, first_used_at FROM image_references"));
    while (true) {
      NUVRA_TRY_LET(auto step, s.step());
      if (step == storage::StepResult::kDone) break;
      NUVRA_TRY_LET(const std::string created_at, text_column(s, 0));
      NUVRA_TRY_LET(const auto used, optional_text_column(s, 1));
      ++images_saved;
      consider_first(first, created_at);
      if (used && within_reuse_window(created_at, *used)) ++images_reused;
    }
  }

  // Looked up separately from `paired`, so each of the two flags can be true without the other.
  NUVRA_TRY_ASSIGN(stats.permission_confirmed,
                   connectors::store::app_connection_grant_exists(db, kGrantInstance,
                                                                  kGrantCapability));

  if (first) stats.first_saved_at = std::move(first->second);
  stats.images_saved = count32(images_saved);
  stats.images_reused = count32(images_reused);
  stats.notes_saved = count32(notes.size());
  stats.notes_reused = count32(notes_reused.size());
  return stats;
}

Result<BrowserCaptureUsageStats> compute_browser_capture_usage_stats() {
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  return compute_browser_capture_usage_stats(db, current_capture_generation().has_value());
}

}  // namespace nuvra::domain::browser_capture
