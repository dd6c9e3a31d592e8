// Channel link and cursor reads of the daemons.
#include "domain/channel_runtime/personal_channel_state.h"

#include "storage/sqlite.h"
#include "utils/time.h"

namespace nuvra::domain::channel_runtime {
namespace {

std::unexpected<Error> unavailable() { return fail("personal_agent_channel_unavailable"); }

}  // namespace

Result<bool> channel_has_active_link(storage::Connection& c, std::string_view channel) {
  // The expiry is compared as text, so pairing_expires_at has to be stored in the same format that
  // now_rfc3339_millis() produces. The comparison is strict: a pending link whose expiry equals
  // the current millisecond no longer counts.
  auto s = c.prepare(
      "SELECT 1 FROM personal_agent_channel_links WHERE channel = ?1 AND (status = 'active' OR "
      "(status = 'pending' AND pairing_expires_at > ?2)) LIMIT 1");
  if (!s || !s->bind_text(1, channel) || !s->bind_text(2, now_rfc3339_millis())) {
    return unavailable();
  }
  auto step = s->step();
  if (!step) return unavailable();
  // One matching row is enough, so reaching a row means true and finishing without one means
  // false, not an error.
  return *step == storage::StepResult::kRow;
}

Result<std::optional<std::string>> read_personal_agent_channel_cursor(storage::Connection& c,
                                                                      std::string_view channel) {
  auto s = c.prepare("SELECT cursor FROM personal_agent_channel_cursors WHERE channel = ?1");
  if (!s || !s->bind_text(1, channel)) return unavailable();
  auto step = s->step();
  if (!step) return unavailable();
  // No stored row gives an empty optional, which callers can tell apart from a database failure
  // and from a stored empty cursor.
  if (*step != storage::StepResult::kRow) return std::optional<std::string>{};
  return std::optional<std::string>(s->column_text(0));
}

Status write_personal_agent_channel_cursor(storage::Connection& c, std::string_view channel,
                                           std::string_view cursor) {
  // The upsert keeps one row per channel and needs a unique constraint on channel for ON CONFLICT
  // to apply.
  auto s = c.prepare(
      "INSERT INTO personal_agent_channel_cursors (channel, cursor, updated_at) VALUES (?1, ?2, "
      "?3) ON CONFLICT(channel) DO UPDATE SET cursor = excluded.cursor, updated_at = "
      "excluded.updated_at");
  // The chain stops at the first failure, so the statement runs only with all three values bound.
  if (!s || !s->bind_text(1, channel) || !s->bind_text(2, cursor) ||
      !s->bind_text(3, now_rfc3339_millis()) || !s->run()) {
    return unavailable();
  }
  return ok();
}

}  // namespace nuvra::domain::channel_runtime
