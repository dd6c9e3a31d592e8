// The channel link table and its pairing, listing and revocation.
#include "domain/personal_agents/channel_links.h"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "storage/app_database.h"
#include "storage/migrations.h"
#include "storage/read_only_guard.h"
#include "storage/rows.h"
#include "storage/sqlite.h"
#include "utils/aead.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::personal_agents {
namespace {

// Keeps two tables: links, whose rows go from pending to active or revoked, and one polling cursor
// per channel. Starting a pairing stores a code's digest in a pending row and hands the code out
// once; redeeming finds the row by that digest and binds it to the sender. The functions that take
// a connection open no transaction themselves, and their failed statements all end in this one
// error code. The commands at the end open the database and call them. The migrations have to be
// applied before any of this can work.
constexpr std::string_view kUnavailable = "personal_agent_channel_unavailable";

// The unique index covers just active rows with an actor: an account has at most one active link
// per channel, while its revoked rows may pile up beside it. Pending rows have no actor and stay
// outside the index.
constexpr std::string_view kLinksV1 = R"sql(
CREATE TABLE IF NOT EXISTS personal_agent_channel_links (
  id TEXT PRIMARY KEY,
  channel TEXT NOT NULL,
  actor_id TEXT,
  status TEXT NOT NULL CHECK (status IN ('pending', 'active', 'revoked')),
  pairing_code_digest TEXT,
  pairing_expires_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  paired_at TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_personal_agent_channel_links_actor
  ON personal_agent_channel_links(channel, actor_id)
  WHERE actor_id IS NOT NULL AND status = 'active';
CREATE TABLE IF NOT EXISTS personal_agent_channel_cursors (
  channel TEXT PRIMARY KEY,
  cursor TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
)sql";

// The cursors table again, for a database whose first step was run before it held it.
constexpr std::string_view kPairingAttempts =
    "ALTER TABLE personal_agent_channel_links ADD COLUMN pairing_failed_attempts INTEGER NOT NULL "
    "DEFAULT 0;\n"
    "CREATE TABLE IF NOT EXISTS personal_agent_channel_cursors (channel TEXT PRIMARY KEY, "
    "cursor TEXT NOT NULL, updated_at TEXT NOT NULL);";

// The order matters, since the second step alters the table the first one creates. Its new column
// is NOT NULL, so it needs the default, and rows already there start with 0 failed attempts.
constexpr std::array<storage::Migration, 2> kMigrations{{
    {.position = 1160, .id = "0116_personal_agent_channel_links_v1", .sql = kLinksV1},
    {.position = 1220,
     .id = "0122_personal_agent_channel_pairing_attempts_v1",
     .sql = kPairingAttempts},
}};

// Drops the cause on purpose of a single code; the unexpected value converts to whichever Result
// or Status the caller returns.
std::unexpected<Error> unavailable() { return fail(std::string(kUnavailable)); }

// Reads columns by name, so it works with SELECT * in any column order. The digest and the failed
// attempts are not copied, so neither leaves through a link record. Actor, expiry and pairing time
// are optional because a pending row lacks the first and last, and an activated one lacks the
// expiry.
Result<PersonalAgentChannelLink> read_link(const storage::Statement& row) {
  storage::RowReader r(row);
  PersonalAgentChannelLink l;
  NUVRA_TRY_ASSIGN(l.id, r.text("id"));
  NUVRA_TRY_ASSIGN(l.channel, r.text("channel"));
  NUVRA_TRY_ASSIGN(l.actor_id, r.optional_text("actor_id"));
  NUVRA_TRY_ASSIGN(l.status, r.text("status"));
  NUVRA_TRY_ASSIGN(l.pairing_expires_at, r.optional_text("pairing_expires_at"));
  NUVRA_TRY_ASSIGN(l.created_at, r.text("created_at"));
  NUVRA_TRY_ASSIGN(l.updated_at, r.text("updated_at"));
  NUVRA_TRY_ASSIGN(l.paired_at, r.optional_text("paired_at"));
  return l;
}

// One link row of `sql` with its texts bound from ?1; none when there is no row.
Result<std::optional<PersonalAgentChannelLink>> one_link(
    storage::Connection& c, std::string_view sql, std::initializer_list<std::string_view> binds) {
  auto s = c.prepare(sql);
  if (!s) return unavailable();
  // SQLite numbers parameters from 1, so the first text of the list is ?1, the second ?2; the list
  // must follow the numbers in the statement.
  int i = 1;
  for (std::string_view b : binds) {
    if (!s->bind_text(i++, b)) return unavailable();
  }
  auto step = s->step();
  if (!step) return unavailable();
  if (*step != storage::StepResult::kRow) return std::optional<PersonalAgentChannelLink>();
  auto link = read_link(*s);
  if (!link) return unavailable();
  return std::optional<PersonalAgentChannelLink>(std::move(*link));
}

// For statements whose rows nobody reads. Success says nothing about whether a row matched; a
// caller who needs that asks c.changes() before running anything else.
Status run(storage::Connection& c, std::string_view sql,
           std::initializer_list<std::string_view> binds) {
  auto s = c.prepare(sql);
  if (!s) return unavailable();
  int i = 1;
  for (std::string_view b : binds) {
    if (!s->bind_text(i++, b)) return unavailable();
  }
  if (!s->run()) return unavailable();
  return ok();
}

}  // namespace

Status register_channel_link_migrations() { return storage::register_app_migrations(kMigrations); }

// With the channel in the hash, the same six digits give another digest on each channel, so a code
// matches only where it was drawn. Pairing and redeeming must build it alike: the channel in its
// stored spelling and the code without blanks around it.
std::string pairing_code_digest(std::string_view channel, std::string_view code) {
  return "sha256:" + sha256_hex_of_bytes(std::string(channel) + ":" + std::string(code));
}

// The remainder keeps the last six decimal digits, so 4294967295 gives "967295" and 7 gives
// "000007". The code stays text because its leading zeros are part of what is hashed.
std::string pairing_code_of(std::uint32_t draw) { return fmt::format("{:06}", draw % 1'000'000); }

Result<PersonalAgentChannelPairing> start_channel_pairing(storage::Connection& c,
                                                          std::string_view channel) {
  const std::string_view name = trim(channel);
  // Blanks around the name are dropped, but case counts: "Telegram" is refused. The trimmed name
  // is the one stored, so later lookups have to use it.
  if (name != "telegram" && name != "wechat" && name != "imessage") {
    return fail("personal_agent_channel_unsupported");
  }
  const std::optional<std::string> random = secure_random_bytes(4);
  if (!random) return unavailable();
  std::uint32_t draw = 0;
  // Copying the bytes avoids reading an integer through a character pointer; their order does not
  // matter, as any value is an equally good draw.
  std::memcpy(&draw, random->data(), sizeof draw);
  const std::string code = pairing_code_of(draw);
  // One clock reading serves both times, so the expiry lies exactly 600 seconds after created_at.
  const Timestamp now = ::nuvra::now();
  const std::string stamp = format_rfc3339(now);
  // Redemption compares this text with the current time as text, so both must be written in the
  // same format.
  const std::string expires = format_rfc3339(now + std::chrono::seconds(600));
  const std::string id = "personal-link-" + new_uuid_v4_hex();
  {
    // Runs before the insert, or it would revoke the new row as well. It leaves one pending
    // pairing per channel, and clearing the digest makes the older code match nothing. Other
    // channels are untouched.
    auto s = c.prepare(
        "UPDATE personal_agent_channel_links SET status = 'revoked', pairing_code_digest = NULL, "
        "updated_at = ?2 WHERE channel = ?1 AND status = 'pending'");
    if (!s || !s->bind_text(1, name) || !s->bind_text(2, stamp) || !s->run()) return unavailable();
  }
  // Actor and pairing time stay NULL until the code is redeemed, and the failed attempts start at
  // the column's default of 0.
  auto s = c.prepare(
      "INSERT INTO personal_agent_channel_links (id, channel, status, pairing_code_digest, "
      "pairing_expires_at, created_at, updated_at) VALUES (?1, ?2, 'pending', ?3, ?4, ?5, ?5)");
  if (!s || !s->bind_text(1, id) || !s->bind_text(2, name) ||
      !s->bind_text(3, pairing_code_digest(name, code)) || !s->bind_text(4, expires) ||
      !s->bind_text(5, stamp) || !s->run()) {
    return unavailable();
  }
  // The only place the plain code leaves the function; it cannot be read back later, so the caller
  // has to show it now.
  return PersonalAgentChannelPairing{id, std::string(name), code, expires};
}

// One unreadable row fails the whole call, so a short list is never taken for a full one. Sorting
// by the pairing time's text puts the newest first.
Result<std::vector<PersonalAgentChannelLink>> list_active_channel_links(storage::Connection& c) {
  auto s = c.prepare(
      "SELECT * FROM personal_agent_channel_links WHERE status = 'active' ORDER BY paired_at DESC");
  if (!s) return unavailable();
  std::vector<PersonalAgentChannelLink> out;
  for (;;) {
    auto step = s->step();
    if (!step) return unavailable();
    if (*step != storage::StepResult::kRow) break;
    auto link = read_link(*s);
    if (!link) return unavailable();
    out.push_back(std::move(*link));
  }
  return out;
}

// Works on pending rows as well as active ones. The id is compared as given, blanks included. A
// revoked row keeps its actor but drops out of the unique index, so the same account can be linked
// again.
Result<bool> revoke_channel_link(storage::Connection& c, std::string_view link_id) {
  auto s = c.prepare(
      "UPDATE personal_agent_channel_links SET status = 'revoked', updated_at = ?2 WHERE id = ?1 "
      "AND status != 'revoked'");
  if (!s || !s->bind_text(1, link_id) || !s->bind_text(2, now_rfc3339()) || !s->run()) {
    return unavailable();
  }
  // changes() speaks of the last write on this connection and has to be read right after it. The
  // id is the primary key, so it is 1, or 0 for an unknown or already revoked link.
  return c.changes() == 1;
}

// A sender without a name is turned away first, a code that matches nothing is counted, a sender
// already linked gets the old link back, and otherwise the pending row becomes active. An empty
// result is a normal refusal; an error means the database failed.
Result<std::optional<PersonalAgentChannelLink>> redeem_personal_agent_pairing_code(
    storage::Connection& c, std::string_view channel, std::string_view code,
    std::string_view actor_id) {
  const std::string_view actor = trim(actor_id);
  // Returns before any lookup, so such a sender neither uses up the code nor adds a failed
  // attempt. The suffix also catches ids like "tg:42:unknown".
  if (actor.empty() || actor.ends_with(":unknown"))
    return std::optional<PersonalAgentChannelLink>();
  const std::string now = now_rfc3339();
  const std::string digest = pairing_code_digest(channel, trim(code));
  // An expired row still has the status pending; the time condition alone keeps it out, so its
  // code is treated like a wrong one.
  NUVRA_TRY_LET(auto pending,
                one_link(c,
                         "SELECT * FROM personal_agent_channel_links WHERE channel = ?1 AND status "
                         "= 'pending' AND pairing_code_digest = ?2 AND pairing_expires_at > ?3",
                         {channel, digest, now}));
  if (!pending) {
    // A wrong code points to no row, so the attempt is charged to the channel's pending pairing,
    // whoever sent it.
    NUVRA_TRY(run(c,
                  "UPDATE personal_agent_channel_links SET pairing_failed_attempts = "
                  "pairing_failed_attempts + 1, updated_at = ?2 WHERE channel = ?1 AND status = "
                  "'pending'",
                  {channel, now}));
    // Has to follow the increment to see the new count: the fourth wrong code leaves 4 and the row
    // pending, the fifth makes 5 and revokes it. After that even the right code finds nothing.
    NUVRA_TRY(run(c,
                  "UPDATE personal_agent_channel_links SET status = 'revoked', "
                  "pairing_code_digest = NULL, updated_at = ?2 WHERE channel = ?1 AND status = "
                  "'pending' AND pairing_failed_attempts >= 5",
                  {channel, now}));
    return std::optional<PersonalAgentChannelLink>();
  }
  // Checked before the activation, because a second active row for the same channel and actor
  // would break the unique index.
  NUVRA_TRY_LET(auto existing, find_active_personal_agent_link(c, channel, actor));
  if (existing) {
    // The new pairing is spent without becoming a link, so its row is removed and not kept as
    // revoked.
    NUVRA_TRY(run(c,
                  "DELETE FROM personal_agent_channel_links WHERE id = ?1 AND status = 'pending'",
                  {pending->id}));
    return existing;
  }
  // Only a row still pending is taken: of two redemptions of one code, one activates it.
  NUVRA_TRY(run(c,
                "UPDATE personal_agent_channel_links SET status = 'active', actor_id = ?2, "
                "pairing_code_digest = NULL, pairing_expires_at = NULL, paired_at = ?3, "
                "updated_at = ?3 WHERE id = ?1 AND status = 'pending'",
                {pending->id, actor, now}));
  // No row changed means that someone else took or revoked the pairing since the lookup above;
  // this caller is refused, not given an error.
  if (c.changes() != 1) return std::optional<PersonalAgentChannelLink>();
  // Read again, since the copy in pending still has the old status, no actor and the expiry.
  return get_personal_agent_channel_link(c, pending->id);
}

Result<std::optional<PersonalAgentChannelLink>> find_active_personal_agent_link(
    storage::Connection& c, std::string_view channel, std::string_view actor_id) {
  return one_link(c,
                  "SELECT * FROM personal_agent_channel_links WHERE channel = ?1 AND actor_id = ?2 "
                  "AND status = 'active'",
                  {channel, trim(actor_id)});
}

// Does not look at the status, so pending and revoked links come back too; the caller has to check
// it.
Result<std::optional<PersonalAgentChannelLink>> get_personal_agent_channel_link(
    storage::Connection& c, std::string_view link_id) {
  return one_link(c, "SELECT * FROM personal_agent_channel_links WHERE id = ?1", {trim(link_id)});
}

Result<bool> channel_has_active_link(storage::Connection& c, std::string_view channel) {
  auto s = c.prepare(
      "SELECT EXISTS(SELECT 1 FROM personal_agent_channel_links WHERE channel = ?1 AND (status = "
      "'active' OR (status = 'pending' AND pairing_expires_at > ?2)))");
  if (!s || !s->bind_text(1, channel) || !s->bind_text(2, now_rfc3339())) {
    return unavailable();
  }
  auto step = s->step();
  // SELECT EXISTS yields one row holding 0 or 1 in any case, so a missing row is a failure and not
  // the answer "no link".
  if (!step || *step != storage::StepResult::kRow) return unavailable();
  return s->column_int64(0) != 0;
}

Result<std::optional<std::string>> get_personal_agent_channel_cursor(storage::Connection& c,
                                                                     std::string_view channel) {
  auto s = c.prepare("SELECT cursor FROM personal_agent_channel_cursors WHERE channel = ?1");
  if (!s || !s->bind_text(1, channel)) return unavailable();
  auto step = s->step();
  if (!step) return unavailable();
  if (*step != storage::StepResult::kRow) return std::optional<std::string>();
  return std::optional<std::string>(s->column_text(0));
}

// The channel is the primary key, so a second write replaces the first. Cursors are not compared:
// the last one written stays, even if it is lower. The time's temporary string lives until run
// returns, so the view on it holds.
Status upsert_personal_agent_channel_cursor(storage::Connection& c, std::string_view channel,
                                         std::string_view cursor) {
  return run(c,
             "INSERT INTO personal_agent_channel_cursors (channel, cursor, updated_at) VALUES (?1, "
             "?2, ?3) ON CONFLICT(channel) DO UPDATE SET cursor = excluded.cursor, updated_at = "
             "excluded.updated_at",
             {channel, cursor, now_rfc3339()});
}

Result<PersonalAgentChannelPairing> start_personal_agent_channel_pairing(std::string_view channel) {
  // Comes before the database is opened, so a refusal in read-only mode touches nothing.
  NUVRA_TRY(storage::guard_read_only_write("personal_agent.channel_pairing"));
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  return start_channel_pairing(c, channel);
}

// Has no guard, as listing only reads and stays available in read-only mode.
Result<std::vector<PersonalAgentChannelLink>> personal_agent_channel_links() {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  return list_active_channel_links(c);
}

Result<bool> revoke_personal_agent_channel_link(std::string_view link_id) {
  NUVRA_TRY(storage::guard_read_only_write("personal_agent.channel_revoke"));
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  return revoke_channel_link(c, link_id);
}

}  // namespace nuvra::domain::personal_agents
