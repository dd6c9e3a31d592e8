// Head-less canonical event read-out: id and page checks, read-only open, run lookup.
#include "runtime/nuvra_runtime/headless_events.h"

#include "storage/sqlite.h"
#include "storage_plane/roots.h"
#include "utils/text.h"

namespace nuvra::runtime::nuvra_runtime {
namespace {

// Checks the request, opens the app database read-only and looks the run up, returning the first
// failed check as a bare code. Argument checks come before the database is touched, so a malformed
// request costs no file access. Only the run id is queried; the session and turn ids are checked
// for form alone. The cursor ceiling is 2^63 - 1, the largest integer SQLite can store.
constexpr std::uint64_t kMaxCursor = 9223372036854775807ULL;

// The length is counted in bytes, not characters: 512 bytes pass, 513 do not.
bool acceptable_id(std::string_view id) { return id.size() <= 512 && !is_blank(id); }

}  // namespace

Result<boost::json::object> read_headless_canonical_events(std::string_view session_id,
                                                           std::string_view turn_id,
                                                           std::string_view run_id,
                                                           std::uint64_t cursor,
                                                           std::uint64_t limit) {
  for (std::string_view id : {session_id, turn_id, run_id}) {
    if (!acceptable_id(id)) return fail("headless_canonical_rejected");
  }
  if (cursor > kMaxCursor || limit < 1 || limit > 64) return fail("headless_invalid_cursor");
  // Read-only, no create and no migrations: the read-out never changes the database.
  auto connection = storage::Connection::open(storage_plane::app_db_path(), /*read_only=*/true);
  if (!connection) return fail("headless_storage_failed");
  // Set before the transaction so that a lock met by the reads below is waited on for up to ten
  // seconds instead of failing at once.
  if (!connection->exec("PRAGMA busy_timeout = 10000")) return fail("headless_storage_failed");
  auto transaction = connection->begin(storage::TransactionMode::kDeferred);
  if (!transaction) return fail("headless_storage_failed");
  auto statement = connection->prepare("SELECT 1 FROM chat_runs WHERE id = ?1");
  if (!statement || !statement->bind_text(1, run_id)) return fail("headless_storage_failed");
  auto row = statement->step();
  if (!row) return fail("headless_storage_failed");
  // Done on the first step means no row matched, which is kept apart from a step that failed.
  if (*row == storage::StepResult::kDone) return fail("headless_run_missing");
  return fail("headless_canonical_rejected");
}

}  // namespace nuvra::runtime::nuvra_runtime
