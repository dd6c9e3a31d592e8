// Team outbox statements; the database's own texts never reach the caller.
#include "domain/teams/outbox_store.h"

#include <algorithm>
#include <array>
#include <ctime>

#include <boost/json.hpp>

#include "domain/company/approval_records.h"
#include "domain/personal_agents/personal_agent_config.h"
#include "storage/migrations.h"
#include "storage/sqlite.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::teams {

namespace bj = boost::json;

namespace {

// Stores outbox items in SQLite and guards their moves between statuses. An item starts as
// "pending", is released with an approval, is claimed as "sending" and ends as "sent" or "failed";
// a failed one can be released again, and an edit takes an open item back to "pending". Status
// moves name the statuses they may start from inside the UPDATE itself, so two callers cannot both
// make the same move. Functions work on the caller's connection and open no transaction. The
// content hash ties an approval to the exact wording, while the settings are read from the team
// role's config rather than from this table.
constexpr std::string_view kOutboxV1 = R"sql(
CREATE TABLE IF NOT EXISTS team_outbox_items (
  id TEXT PRIMARY KEY,
  ledger_id TEXT NOT NULL REFERENCES team_ledgers(id),
  team_role_id TEXT NOT NULL,
  record_id TEXT,
  kind TEXT NOT NULL CHECK (kind IN ('email', 'post')),
  platform TEXT,
  recipient TEXT,
  subject TEXT,
  body TEXT NOT NULL,
  drafted_by TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending'
    CHECK (status IN ('pending', 'released', 'sending', 'sent', 'failed', 'removed')),
  risk_json TEXT NOT NULL DEFAULT '{}',
  approval_id TEXT,
  direct INTEGER NOT NULL DEFAULT 0,
  error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  released_at TEXT,
  sent_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_team_outbox_team_status ON team_outbox_items(team_role_id, status);
CREATE INDEX IF NOT EXISTS idx_team_outbox_sent
  ON team_outbox_items(team_role_id, kind, sent_at) WHERE sent_at IS NOT NULL;
)sql";

// IF NOT EXISTS leaves an existing table untouched, so a later column or status change needs a
// migration entry of its own, with the array size raised to match.
constexpr std::array<storage::Migration, 1> kMigrations{{
    {.position = 1260, .id = "0126_team_outbox_v1", .sql = kOutboxV1},
}};

// The column order is a contract with map_outbox_item_row, which reads by index from 0 to 18. The
// trailing space lets callers append their WHERE clause directly.
constexpr std::string_view kColumns =
    "SELECT id, ledger_id, team_role_id, record_id, kind, platform, recipient, subject, body, "
    "drafted_by, status, risk_json, approval_id, direct, error, created_at, updated_at, "
    "released_at, sent_at FROM team_outbox_items ";

using Bind = std::optional<std::string_view>;

// Returns a view, not a copy, so the string must stay alive until it has been bound.
Bind opt(const std::optional<std::string>& s) { return s ? Bind(*s) : std::nullopt; }

// Binds the values to ?1, ?2 and so on in list order, an empty one as SQL NULL. Only text is
// handled; callers bind integers themselves afterwards.
Result<storage::Statement> prepared(storage::Connection& c, std::string_view sql,
                                    std::initializer_list<Bind> binds) {
  auto st = c.prepare(sql);
  if (!st) return outbox_unavailable();
  int i = 1;
  for (const Bind& b : binds) {
    if (!(b ? st->bind_text(i, *b) : st->bind_null(i))) return outbox_unavailable();
    ++i;
  }
  return std::move(*st);
}

// Keeps SQL NULL apart from an empty text, which the optional fields of an item rely on.
std::optional<std::string> column_opt(const storage::Statement& st, int i) {
  if (st.column_is_null(i)) return std::nullopt;
  return st.column_text(i);
}

TeamOutboxItem map_outbox_item_row(const storage::Statement& st) {
  TeamOutboxItem item;
  item.id = st.column_text(0);
  item.ledger_id = st.column_text(1);
  item.team_role_id = st.column_text(2);
  item.record_id = column_opt(st, 3);
  item.kind = st.column_text(4);
  item.platform = column_opt(st, 5);
  item.recipient = column_opt(st, 6);
  item.subject = column_opt(st, 7);
  item.body = st.column_text(8);
  item.drafted_by = st.column_text(9);
  item.status = st.column_text(10);
  auto risk = json::parse(st.column_text(11));
  // Unreadable risk JSON becomes null instead of failing the row, so readers must check that it is
  // an object.
  item.risk = risk ? std::move(*risk) : bj::value(nullptr);
  item.approval_id = column_opt(st, 12);
  item.direct = st.column_int64(13) != 0;
  item.error = column_opt(st, 14);
  item.created_at = st.column_text(15);
  item.updated_at = st.column_text(16);
  item.released_at = column_opt(st, 17);
  item.sent_at = column_opt(st, 18);
  return item;
}

// A failing step discards the rows gathered so far, so callers get the full list or an error,
// never a part of it.
Result<std::vector<TeamOutboxItem>> all_items(storage::Statement& st) {
  std::vector<TeamOutboxItem> out;
  for (;;) {
    auto step = st.step();
    if (!step) return outbox_unavailable();
    if (*step != storage::StepResult::kRow) break;
    out.push_back(map_outbox_item_row(st));
  }
  return out;
}

// Meant for COUNT and EXISTS queries, which yield exactly one row; a missing row is therefore an
// error and not a zero.
Result<std::int64_t> single_count(storage::Statement& st) {
  auto step = st.step();
  if (!step || *step != storage::StepResult::kRow) return outbox_unavailable();
  return st.column_int64(0);
}

// Besides white space and control characters, this refuses the marks used for address lists and
// display names, so a recipient can only be one bare address.
bool bad_recipient_char(char32_t c) {
  return is_unicode_white_space(c) || c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == ',' ||
         c == ';' || c == '<' || c == '>' || c == '"';
}

bool valid_recipient(std::string_view r) {
  // The limit of 254 counts bytes, not characters.
  if (r.empty() || r.size() > 254) return false;
  for (std::size_t i = 0; i < r.size();) {
    // next_utf8_scalar moves the index forward itself, which is why the loop header has no
    // increment.
    if (bad_recipient_char(next_utf8_scalar(r, i))) return false;
  }
  const std::size_t at = r.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view domain = r.substr(at + 1);
  if (domain.find('.') == std::string_view::npos || domain.starts_with('.') ||
      domain.find('@') != std::string_view::npos) {
    return false;
  }
  return !r.ends_with('.');
}

// Writes the length as eight bytes, lowest first, before the text: 258 bytes give 2, 1 and six
// zeros. The lengths keep neighbouring fields apart, so "ab" then "c" differs from "a" then "bc".
// An absent value and an empty one both give eight zero bytes.
void feed(std::string& bytes, const std::optional<std::string_view>& value) {
  const std::uint64_t n = value ? value->size() : 0;
  for (int i = 0; i < 8; ++i) bytes += static_cast<char>((n >> (8 * i)) & 0xFF);
  if (value) bytes.append(*value);
}

}  // namespace

std::unexpected<Error> outbox_unavailable() { return fail(std::string(kOutboxUnavailable)); }

Status register_team_outbox_migrations() { return storage::register_app_migrations(kMigrations); }

// Returns the cleaned content, and it is this that callers must store, not their input. The body
// is trimmed before it is measured, so outer white space does not count towards the limit.
Result<OutboxContent> validate_outbox_content(std::string_view kind,
                                              const std::optional<std::string>& recipient,
                                              const std::optional<std::string>& subject,
                                              std::string_view body) {
  const std::string_view trimmed = trim(body);
  if (trimmed.empty()) return fail("team_outbox_body_empty");
  if (kind == "post") {
    if (char_count(trimmed) > 4000) return fail("team_outbox_too_long");
    // A post has neither recipient nor subject, so given values are dropped without an error.
    return OutboxContent{std::nullopt, std::nullopt, std::string(trimmed)};
  }
  if (kind != "email") return fail("team_outbox_kind_unknown");
  // An absent recipient becomes an empty one and fails the address check, so it needs no error of
  // its own.
  const std::string_view to = trim(recipient ? std::string_view(*recipient) : std::string_view());
  if (!valid_recipient(to)) return fail("team_outbox_recipient_invalid");
  const std::string folded = fold_white_space(subject ? std::string_view(*subject) : "");
  if (folded.empty()) return fail("team_outbox_subject_empty");
  // Both limits are inclusive: a subject of 200 characters passes and one of 201 is refused.
  if (char_count(folded) > 200 || char_count(trimmed) > 20000) return fail("team_outbox_too_long");
  return OutboxContent{std::string(to), folded, std::string(trimmed)};
}

Result<TeamOutboxItem> insert_outbox_item(storage::Connection& c, const NewTeamOutboxItem& item) {
  {
    // Items already "sending", "sent" or "removed" do not count as open. The check runs before the
    // insert, so at one below the limit exactly one more item fits.
    NUVRA_TRY_LET(auto st, prepared(c,
                                    "SELECT COUNT(1) FROM team_outbox_items WHERE team_role_id = "
                                    "?1 AND status IN ('pending', 'released', 'failed')",
                                    {item.team_role_id}));
    NUVRA_TRY_LET(std::int64_t open, single_count(st));
    if (open >= static_cast<std::int64_t>(kOutboxOpenLimit)) return fail("team_outbox_full");
  }
  std::optional<std::string> platform;
  if (item.kind == "post") {
    const std::string_view p = item.platform ? trim(*item.platform) : std::string_view();
    // The match is case-sensitive: " x " is trimmed and kept as "x", while "LinkedIn" is stored as
    // "other".
    platform = (p == "x" || p == "facebook" || p == "linkedin" || p == "other") ? std::string(p)
                                                                                : "other";
  }
  NUVRA_TRY_LET(OutboxContent content,
                validate_outbox_content(item.kind, item.recipient, item.subject, item.body));
  std::string hex = new_uuid_v4();
  std::erase(hex, '-');
  // A UUID without its hyphens has 32 hex digits; the first 16 are kept, which makes an id of 20
  // characters.
  const std::string id = "out-" + hex.substr(0, 16);
  const std::string risk = json::write(item.risk);
  const std::string now = ledger_now();
  NUVRA_TRY_LET(auto st, prepared(c,
                                  "INSERT INTO team_outbox_items (id, ledger_id, team_role_id, "
                                  "record_id, kind, platform, recipient, subject, body, "
                                  "drafted_by, risk_json, created_at, updated_at) VALUES (?1, ?2, "
                                  "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?12)",
                                  {id, item.ledger_id, item.team_role_id, opt(item.record_id),
                                   item.kind, opt(platform), opt(content.recipient),
                                   opt(content.subject), content.body, item.drafted_by, risk,
                                   now}));
  if (!st.run()) return outbox_unavailable();
  // Reads the row back so that the caller sees the values the table filled in itself, such as the
  // "pending" status and the direct flag of 0.
  NUVRA_TRY_LET(auto stored, get_outbox_item(c, id, item.team_role_id));
  if (!stored) return outbox_unavailable();
  return std::move(*stored);
}

// No match is a success holding an empty optional, separate from a database error. An item of
// another team looks the same as one that does not exist.
Result<std::optional<TeamOutboxItem>> get_outbox_item(storage::Connection& c,
                                                      std::string_view item_id,
                                                      std::string_view team_role_id) {
  NUVRA_TRY_LET(auto st, prepared(c, std::string(kColumns) + "WHERE id = ?1 AND team_role_id = ?2",
                                  {item_id, team_role_id}));
  auto step = st.step();
  if (!step) return outbox_unavailable();
  if (*step != storage::StepResult::kRow) return std::optional<TeamOutboxItem>();
  return std::optional<TeamOutboxItem>(map_outbox_item_row(st));
}

// A successful edit clears the approval, the direct flag, the error and the release time even if
// the wording ends up unchanged, so the item has to be released anew. The platform cannot be
// changed here.
Result<TeamOutboxItem> edit_outbox_item(storage::Connection& c, std::string_view item_id,
                                        std::string_view team_role_id,
                                        const std::optional<std::string>& recipient,
                                        const std::optional<std::string>& subject,
                                        const std::optional<std::string>& body) {
  NUVRA_TRY_LET(auto stored, get_outbox_item(c, item_id, team_role_id));
  if (!stored) return fail("team_outbox_item_missing");
  auto editable = [](std::string_view s) {
    return s == "pending" || s == "released" || s == "failed";
  };
  if (!editable(stored->status)) return fail("team_outbox_item_closed");
  // New and stored values are merged and validated as a whole, so changing only the subject still
  // checks the stored recipient and body.
  NUVRA_TRY_LET(OutboxContent content,
                validate_outbox_content(stored->kind, recipient ? recipient : stored->recipient,
                                        subject ? subject : stored->subject,
                                        body ? *body : stored->body));
  const std::string now = ledger_now();
  // The status condition keeps an edit from pulling back an item a delivery pass has claimed
  // between the read above and this write.
  NUVRA_TRY_LET(auto st, prepared(c,
                                  "UPDATE team_outbox_items SET recipient = ?3, subject = ?4, "
                                  "body = ?5, status = 'pending', approval_id = NULL, direct = 0, "
                                  "error = NULL, released_at = NULL, updated_at = ?6 WHERE id = "
                                  "?1 AND team_role_id = ?2 AND status IN ('pending', "
                                  "'released', 'failed')",
                                  {item_id, team_role_id, opt(content.recipient),
                                   opt(content.subject), content.body, now}));
  if (!st.run()) return outbox_unavailable();
  // Zero changed rows means the status moved after the read above, so the edit is refused and the
  // item stays as the other writer left it.
  if (c.changes() != 1) return fail("team_outbox_item_closed");
  NUVRA_TRY_LET(auto back, get_outbox_item(c, item_id, team_role_id));
  if (!back) return fail("team_outbox_item_missing");
  return std::move(*back);
}

// Open items come first, oldest at the top, then the sent ones with the newest first and at most
// sent_limit of them. Removed items appear in neither part.
Result<std::vector<TeamOutboxItem>> list_outbox_items(storage::Connection& c,
                                                      std::string_view team_role_id,
                                                      std::int64_t sent_limit) {
  std::vector<TeamOutboxItem> out;
  const std::pair<std::string_view, std::int64_t> parts[] = {
      {"status IN ('pending', 'released', 'sending', 'failed') ORDER BY created_at ASC",
       static_cast<std::int64_t>(kOutboxOpenLimit)},
      {"status = 'sent' ORDER BY sent_at DESC", sent_limit},
  };
  for (const auto& [condition, limit] : parts) {
    NUVRA_TRY_LET(auto st, prepared(c,
                                    std::string(kColumns) + "WHERE team_role_id = ?1 AND " +
                                        std::string(condition) + " LIMIT ?2",
                                    {team_role_id}));
    // The limit is bound separately because prepared() handles only text.
    if (!st.bind_int64(2, limit)) return outbox_unavailable();
    NUVRA_TRY_LET(auto items, all_items(st));
    for (auto& item : items) out.push_back(std::move(item));
  }
  return out;
}

// The from and extra texts go straight into the SQL, so they must be fixed strings from the code;
// values belong in extra_params. The statement does not check the team, which makes that the
// caller's task. Passing "pending" and "failed" as from lets only rows in one of these two
// statuses move.
Result<bool> set_outbox_item_status(storage::Connection& c, std::string_view item_id,
                                    std::initializer_list<std::string_view> from,
                                    std::string_view to, std::string_view extra,
                                    std::vector<std::string> extra_params) {
  std::string sql = "UPDATE team_outbox_items SET status = ?2, updated_at = ?3";
  sql += extra;
  sql += " WHERE id = ?1 AND status IN (";
  bool first = true;
  for (std::string_view s : from) {
    if (!first) sql += ", ";
    first = false;
    sql += "'" + std::string(s) + "'";
  }
  sql += ")";
  const std::string now = ledger_now();
  NUVRA_TRY_LET(auto st, prepared(c, sql, {item_id, to, now}));
  for (std::size_t i = 0; i < extra_params.size(); ++i) {
    // The first three parameters are the id, the new status and the time, so the extra ones start
    // at ?4.
    if (!st.bind_text(static_cast<int>(i) + 4, extra_params[i])) return outbox_unavailable();
  }
  if (!st.run()) return outbox_unavailable();
  // False is not an error: the item is missing or was not in an allowed status. The count must be
  // read right after the run, before another write on the connection replaces it.
  return c.changes() == 1;
}

// Extra parameters are bound as text, hence the CAST for the flag. Reusing ?3 gives released_at
// and updated_at the same moment, and a failed item loses its old error on a new release.
Result<bool> mark_outbox_item_released(storage::Connection& c, std::string_view item_id,
                                       std::string_view approval_id, bool direct) {
  return set_outbox_item_status(
      c, item_id, {"pending", "failed"}, "released",
      ", approval_id = ?4, direct = CAST(?5 AS INTEGER), error = NULL, released_at = ?3",
      {std::string(approval_id), direct ? "1" : "0"});
}

// The caller names the status the item must still have; the delivery pass gives "sending".
Result<bool> mark_outbox_item_sent(storage::Connection& c, std::string_view item_id,
                                   std::string_view from) {
  return set_outbox_item_status(c, item_id, {from}, "sent", ", sent_at = ?3, error = NULL");
}

// Waiting means that the user has to act, so released and sending items are left out.
Result<std::int64_t> count_waiting_outbox_items(storage::Connection& c,
                                                std::string_view team_role_id) {
  NUVRA_TRY_LET(auto st, prepared(c,
                                  "SELECT COUNT(1) FROM team_outbox_items WHERE team_role_id = ?1 "
                                  "AND status IN ('pending', 'failed')",
                                  {team_role_id}));
  return single_count(st);
}

// Walks from the newest send backwards and stops at the first one from another local day. With two
// sends today and one yesterday it returns 2. The day is local, so at UTC+8 a send at 23:30 UTC
// counts for the next date.
Result<std::int64_t> count_emails_sent_today(storage::Connection& c, std::string_view team_role_id,
                                             Timestamp at) {
  const std::optional<std::string> today = local_date_text(at);
  NUVRA_TRY_LET(auto st, prepared(c,
                                  "SELECT sent_at FROM team_outbox_items WHERE team_role_id = ?1 "
                                  "AND kind = 'email' AND sent_at IS NOT NULL ORDER BY sent_at "
                                  "DESC LIMIT 1000",
                                  {team_role_id}));
  std::int64_t count = 0;
  for (;;) {
    auto step = st.step();
    if (!step) return outbox_unavailable();
    if (*step != storage::StepResult::kRow) break;
    auto sent = parse_rfc3339(st.column_text(0));
    // An unreadable time is skipped rather than ending the walk, so older sends of today are still
    // counted.
    if (!sent) continue;
    if (local_date_text(*sent) != today) break;
    ++count;
  }
  return count;
}

// Earlier contact means a sent e-mail to the same address, ignoring case, or one tied to the same
// ledger record. Without a record id only the address decides.
Result<bool> has_sent_email_to(storage::Connection& c, std::string_view team_role_id,
                               std::string_view address,
                               const std::optional<std::string>& record_id) {
  NUVRA_TRY_LET(auto st, prepared(c,
                                  "SELECT EXISTS(SELECT 1 FROM team_outbox_items WHERE "
                                  "team_role_id = ?1 AND kind = 'email' AND status = 'sent' AND "
                                  "(lower(recipient) = lower(?2) OR (?3 IS NOT NULL AND "
                                  "record_id = ?3)))",
                                  {team_role_id, address, opt(record_id)}));
  NUVRA_TRY_LET(std::int64_t found, single_count(st));
  return found != 0;
}

// The oldest release comes first, and the claim step follows this order, so when the daily limit
// runs out it is the latest releases that wait.
Result<std::vector<TeamOutboxItem>> list_released_outbox_emails(storage::Connection& c,
                                                                std::string_view team_role_id) {
  NUVRA_TRY_LET(auto st, prepared(c,
                                  std::string(kColumns) +
                                      "WHERE team_role_id = ?1 AND kind = 'email' AND status = "
                                      "'released' ORDER BY released_at ASC, created_at ASC",
                                  {team_role_id}));
  return all_items(st);
}

// The comparison is between texts, so the cutoff must have the same time format as updated_at. A
// row's updated_at is set when it is claimed, which makes it the start of the send.
Result<std::int64_t> fail_interrupted_outbox_sends(storage::Connection& c,
                                                   std::string_view team_role_id,
                                                   std::string_view cutoff) {
  const std::string now = ledger_now();
  NUVRA_TRY_LET(auto st, prepared(c,
                                  "UPDATE team_outbox_items SET status = 'failed', error = "
                                  "'interrupted', updated_at = ?3 WHERE team_role_id = ?1 AND "
                                  "status = 'sending' AND updated_at < ?2",
                                  {team_role_id, cutoff, now}));
  if (!st.run()) return outbox_unavailable();
  return c.changes();
}

// Teams with nothing waiting are absent from the result, so a returned count is at least 1.
Result<std::vector<std::pair<std::string, std::int64_t>>> count_waiting_items_by_team(
    storage::Connection& c) {
  NUVRA_TRY_LET(auto st, prepared(c,
                                  "SELECT team_role_id, COUNT(1) FROM team_outbox_items WHERE "
                                  "status IN ('pending', 'failed') GROUP BY team_role_id",
                                  {}));
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (;;) {
    auto step = st.step();
    if (!step) return outbox_unavailable();
    if (*step != storage::StepResult::kRow) break;
    out.emplace_back(st.column_text(0), st.column_int64(1));
  }
  return out;
}

// Includes "sending" rows, so that a team whose last pass was cut off is visited again.
Result<std::vector<std::string>> list_teams_with_email_in_flight(storage::Connection& c) {
  NUVRA_TRY_LET(auto st, prepared(c,
                                  "SELECT DISTINCT team_role_id FROM team_outbox_items WHERE kind "
                                  "= 'email' AND status IN ('released', 'sending')",
                                  {}));
  std::vector<std::string> out;
  for (;;) {
    auto step = st.step();
    if (!step) return outbox_unavailable();
    if (*step != storage::StepResult::kRow) break;
    out.push_back(st.column_text(0));
  }
  return out;
}

// The stored approvals hold this digest, so changing the fields, their order or the way they are
// fed would make approved items that are not yet sent fail their check.
std::string outbox_content_sha256(const TeamOutboxItem& item) {
  std::string bytes;
  auto view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
  };
  feed(bytes, std::string_view(item.kind));
  feed(bytes, view(item.platform));
  feed(bytes, view(item.recipient));
  feed(bytes, view(item.subject));
  feed(bytes, std::string_view(item.body));
  return sha256_hex_of_bytes(bytes);
}

// A missing or wrongly typed level on the way to the outbox object gives the default settings, not
// an error.
TeamOutboxSettings read_outbox_settings(const bj::value& team_config) {
  TeamOutboxSettings s;
  const bj::object* agent = personal_agents::personal_agent_object(team_config);
  const bj::value* group = agent ? agent->if_contains("group") : nullptr;
  const bj::value* outbox =
      group && group->is_object() ? group->get_object().if_contains("outbox") : nullptr;
  if (!outbox || !outbox->is_object()) return s;
  const bj::object& o = outbox->get_object();
  if (const bj::value* limit = o.if_contains("dailyEmailLimit")) {
    // Readers differ in whether a non-negative number is signed or unsigned.
    if (limit->is_int64() && limit->get_int64() >= 0) {
      // A stored 0 becomes 1 and 500 becomes 200, while a negative number or another type keeps
      // the default.
      s.daily_email_limit = std::clamp<std::int64_t>(limit->get_int64(), 1, 200);
    } else if (limit->is_uint64()) {
      // Clamped while still unsigned, so a huge value becomes 200 before the cast and cannot turn
      // negative.
      s.daily_email_limit =
          static_cast<std::int64_t>(std::clamp<std::uint64_t>(limit->get_uint64(), 1, 200));
    }
  }
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    const bj::value* v = o.if_contains(key);
    // A value that is not a string is treated as absent.
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
  };
  s.direct_send_approval_id = text("directSendApprovalId");
  s.last_digest_day = text("lastDigestDay");
  // A blank mailbox id means that none was chosen.
  if (auto mailbox = text("mailboxInstanceId"); mailbox && !is_blank(*mailbox)) {
    s.mailbox_instance_id = std::string(trim(*mailbox));
  }
  return s;
}

// Absent values are written as null, which read_outbox_settings takes as absent again, so the
// settings survive a round trip.
bj::object outbox_settings_json(const TeamOutboxSettings& s) {
  auto text = [](const std::optional<std::string>& v) {
    return v ? bj::value(*v) : bj::value(nullptr);
  };
  return bj::object{{"dailyEmailLimit", s.daily_email_limit},
                    {"directSendApprovalId", text(s.direct_send_approval_id)},
                    {"lastDigestDay", text(s.last_digest_day)},
                    {"mailboxInstanceId", text(s.mailbox_instance_id)}};
}

bool team_has_full_access(const TeamContext& team) {
  return personal_agents::personal_agent_approval_mode(team.role.config_json) == "full_access";
}

// The approval record is loaded on each call instead of trusting the stored id, so direct sending
// stops as soon as the record is no longer "approved" or the team leaves full access.
bool direct_send_enabled(storage::Connection& c, const TeamContext& team) {
  if (!team_has_full_access(team)) return false;
  const TeamOutboxSettings settings = read_outbox_settings(team.role.config_json);
  if (!settings.direct_send_approval_id) return false;
  auto record = company::get_approval_record(c, *settings.direct_send_approval_id);
  if (!record || record->status != "approved" || record->trigger_kind != "team_direct_send" ||
      record->scope_id != team.role.id) {
    return false;
  }
  const bj::object* payload = record->payload.if_object();
  const bj::value* v1 = payload ? payload->if_contains("teamDirectSendV1") : nullptr;
  const bj::value* team_id =
      v1 && v1->is_object() ? v1->get_object().if_contains("teamRoleId") : nullptr;
  // The payload must name this team as well as the record's scope; a missing or non-string id
  // counts as no consent.
  return team_id && team_id->is_string() && team_id->get_string() == team.role.id;
}

}  // namespace nuvra::domain::teams
