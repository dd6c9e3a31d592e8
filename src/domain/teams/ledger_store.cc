// Ledger store statements; the database's own texts never reach the caller.
#include "domain/teams/ledger_store.h"

#include <algorithm>
#include <ctime>

#include <boost/json.hpp>

#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::teams {

namespace bj = boost::json;

namespace {

using Bind = std::optional<std::string_view>;

// Binds by position: the first entry goes to ?1, the second to ?2, and an empty entry is bound as
// SQL NULL. The order of the list must therefore match the numbers in the statement. A failed bind
// ends the work with the ledger's own error.
Status bind_texts(storage::Statement& st, std::initializer_list<Bind> binds) {
  int i = 1;
  for (const Bind& b : binds) {
    if (!(b ? st.bind_text(i, *b) : st.bind_null(i))) return ledger_unavailable();
    ++i;
  }
  return ok();
}

// Prepares, binds and steps once, so a statement that matches several rows yields the first of
// them. No row is an ordinary empty result, while a failed prepare, bind, step or read becomes the
// ledger's unavailable error. T is named at the call because nothing in the arguments fixes it.
template <class T, class Read>
Result<std::optional<T>> one_row(storage::Connection& c, std::string_view sql,
                                 std::initializer_list<Bind> binds, Read read) {
  auto st = c.prepare(sql);
  if (!st) return ledger_unavailable();
  NUVRA_TRY(bind_texts(*st, binds));
  auto step = st->step();
  if (!step) return ledger_unavailable();
  // A statement that finishes without a row is not a failure. The callers decide whether a missing
  // row is an error.
  if (*step != storage::StepResult::kRow) return std::optional<T>();
  auto row = read(*st);
  if (!row) return ledger_unavailable();
  return std::optional<T>(std::move(*row));
}

// A local wall time as an instant: the earlier one when it is ambiguous, none when it does
// not exist on that day.
std::optional<std::time_t> local_nine_oclock(int year, int month, int day) {
  // Both daylight saving flags are tried because mktime takes the flag as given and moves the time
  // when the flag does not fit the day. On a summer date in a zone with a one-hour shift, 09:00
  // marked as standard time comes back as 10:00 and is rejected, while 09:00 marked as summer time
  // comes back unchanged and is kept.
  std::optional<std::time_t> best;
  for (int dst : {0, 1}) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = 9;
    tm.tm_isdst = dst;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) continue;
    std::tm back{};
    if (!localtime_r(&t, &back)) continue;
    // Reading the instant back is the test that it really is 09:00 on the wanted day. Without it a
    // time that mktime had shifted would be taken as the answer.
    if (back.tm_year != year - 1900 || back.tm_mon != month - 1 || back.tm_mday != day ||
        back.tm_hour != 9 || back.tm_min != 0) {
      continue;
    }
    // When both flags survive the check, the smaller instant wins.
    if (!best || t < *best) best = t;
  }
  return best;
}

// True for an empty string too, so the caller has to fix the length first, as parse_ledger_time
// does with its slices.
bool digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// The status condition makes an archived ledger read as none, even when its id is known.
Result<std::optional<TeamLedger>> get_active_team_ledger(storage::Connection& c,
                                                         std::string_view ledger_id) {
  return one_row<TeamLedger>(c, "SELECT * FROM team_ledgers WHERE id = ?1 AND status = 'active'",
                             {ledger_id}, read_team_ledger_row);
}

Result<std::optional<TeamLedger>> find_active_team_ledger(storage::Connection& c,
                                                          std::string_view team_role_id) {
  return one_row<TeamLedger>(
      c, "SELECT * FROM team_ledgers WHERE team_role_id = ?1 AND status = 'active'",
      {team_role_id}, read_team_ledger_row);
}

// Turns the empty result of the lookup into an error, for commands that cannot go on without a
// ledger. A database failure passes through with its own code.
Result<TeamLedger> require_team_ledger(storage::Connection& c, const TeamContext& team) {
  NUVRA_TRY_LET(auto ledger, find_active_team_ledger(c, team.role.id));
  if (!ledger) return fail("team_ledger_missing");
  return std::move(*ledger);
}

// Both ids must match, so a record id that belongs to another ledger reads as not found.
Result<std::optional<TeamLedgerRecord>> get_team_ledger_record(storage::Connection& c,
                                                               std::string_view ledger_id,
                                                               std::string_view record_id) {
  return one_row<TeamLedgerRecord>(
      c, "SELECT * FROM team_ledger_records WHERE id = ?1 AND ledger_id = ?2",
      {record_id, ledger_id}, read_team_ledger_record_row);
}

// Looks the record up by its id alone. A caller that must stay within one ledger checks the record
// through get_team_ledger_record first, as get_record_with_activity and assign_record_owner do.
Result<std::vector<bj::value>> read_record_activity(storage::Connection& c,
                                                    std::string_view record_id) {
  NUVRA_TRY_LET(auto text, one_row<std::string>(
                               c, "SELECT activity_json FROM team_ledger_records WHERE id = ?1",
                               {record_id}, [](const storage::Statement& st) -> Result<std::string> {
                                 return st.column_text(0);
                               }));
  if (!text) return ledger_unavailable();
  std::vector<bj::value> trail;
  auto parsed = json::parse(*text);
  if (parsed && parsed->is_array()) {
    for (bj::value& v : parsed->as_array()) trail.push_back(std::move(v));
  }
  return trail;
}

// Appends first and then trims from the front, so the oldest entries go and the new one stays.
// With 200 kept, a trail of 200 grows to 201 and loses its first entry.
void push_activity(std::vector<bj::value>& trail, bj::value entry) {
  trail.push_back(std::move(entry));
  if (trail.size() > kActivityKept) {
    trail.erase(trail.begin(), trail.begin() + static_cast<long>(trail.size() - kActivityKept));
  }
}

std::string activity_text(const std::vector<bj::value>& trail) {
  bj::array a(trail.begin(), trail.end());
  return json::write(a);
}

// Reads the whole trail, adds the entry and writes the whole trail back. Between the read and the
// write another writer's entry could be overwritten, which is what a surrounding transaction
// prevents.
Status append_record_activity(storage::Connection& c, std::string_view record_id,
                              bj::value entry) {
  NUVRA_TRY_LET(auto trail, read_record_activity(c, record_id));
  push_activity(trail, std::move(entry));
  auto st = c.prepare("UPDATE team_ledger_records SET activity_json = ?2 WHERE id = ?1");
  const std::string text = activity_text(trail);
  if (!st) return ledger_unavailable();
  NUVRA_TRY(bind_texts(*st, {record_id, text}));
  if (!st->run()) return ledger_unavailable();
  return ok();
}

Result<std::optional<RecordWithActivity>> get_record_with_activity(storage::Connection& c,
                                                                   std::string_view ledger_id,
                                                                   std::string_view record_id,
                                                                   std::size_t n) {
  NUVRA_TRY_LET(auto record, get_team_ledger_record(c, ledger_id, record_id));
  // The record is looked up within its ledger before the trail is read, so a record of another
  // ledger gives an empty result and its activity is not loaded.
  if (!record) return std::optional<RecordWithActivity>();
  NUVRA_TRY_LET(auto trail, read_record_activity(c, record_id));
  // Drops entries from the front until n remain: with 12 entries and n of 5, the first 7 go. A
  // trail of n or fewer is returned whole, and n of 0 empties it.
  if (trail.size() > n) trail.erase(trail.begin(), trail.end() - static_cast<long>(n));
  return std::optional<RecordWithActivity>(
      RecordWithActivity{std::move(*record), std::move(trail)});
}

Result<std::vector<TeamLedgerRecord>> list_team_ledger_records(storage::Connection& c,
                                                               const TeamLedger& ledger,
                                                               const LedgerRecordFilter& filter) {
  std::optional<std::string> due;
  // An unreadable bound ends the call here, before any query. The column is compared with the
  // bound inside SQL, so the bound is first brought to the ledger's time form.
  if (filter.due_before) NUVRA_TRY_ASSIGN(due, parse_ledger_time(*filter.due_before));
  std::int64_t limit = static_cast<std::int64_t>(kLedgerMaxRecords);
  // Without a limit the maximum applies. A limit of 0 or below becomes 1, and one above the
  // maximum is cut to it.
  if (filter.limit) limit = std::clamp<std::int64_t>(*filter.limit, 1, kLedgerMaxRecords);
  // A filter bound as NULL switches its own condition off, which lets one statement serve each
  // combination. The due filter also leaves out records without a next action. The limit is
  // applied in order of last touch, before the sort by stage below, so it keeps the most recently
  // touched matches.
  auto st = c.prepare(
      "SELECT * FROM team_ledger_records WHERE ledger_id = ?1 "
      "AND (?2 IS NULL OR stage = ?2) AND (?3 IS NULL OR owner_role_id = ?3) "
      "AND (?4 IS NULL OR (next_action_at IS NOT NULL AND next_action_at <= ?4)) "
      "ORDER BY last_touched_at DESC, id ASC LIMIT ?5");
  if (!st) return ledger_unavailable();
  auto opt = [](const std::optional<std::string>& s) -> Bind {
    return s ? Bind(*s) : std::nullopt;
  };
  NUVRA_TRY(bind_texts(*st, {ledger.id, opt(filter.stage), opt(filter.owner_role_id), opt(due)}));
  // The first four parameters are texts and go through bind_texts; the limit is a number and is
  // bound separately as ?5.
  if (!st->bind_int64(5, limit)) return ledger_unavailable();
  std::vector<TeamLedgerRecord> out;
  for (;;) {
    auto step = st->step();
    if (!step) return ledger_unavailable();
    if (*step != storage::StepResult::kRow) break;
    auto rec = read_team_ledger_record_row(*st);
    if (!rec) return ledger_unavailable();
    out.push_back(std::move(*rec));
  }
  const auto& stages = ledger.definition.stages;
  // Gives the index of the record's stage in the definition. A stage the definition does not list
  // gives the number of stages, which puts such records last.
  auto position = [&](const TeamLedgerRecord& r) {
    auto it = std::find_if(stages.begin(), stages.end(),
                           [&](const LedgerColumn& s) { return s.key == r.stage; });
    return static_cast<std::size_t>(it - stages.begin());
  };
  // The sort must be stable: records of the same stage compare as equal here and keep the order
  // the query gave them, newest touch first and then id.
  std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
    return position(a) < position(b);
  });
  return out;
}

Result<TeamLedgerRecord> assign_record_owner(storage::Connection& c, std::string_view ledger_id,
                                             std::string_view record_id,
                                             std::string_view owner_role_id, bj::value entry) {
  const std::string now = ledger_now();
  // An immediate transaction takes the write lock before the record and its trail are read, so no
  // other connection can change them before the update below.
  auto tx = storage::Transaction::immediate(c);
  if (!tx) return ledger_unavailable();
  NUVRA_TRY_LET(auto record, get_team_ledger_record(c, ledger_id, record_id));
  if (!record) return fail("team_ledger_record_not_found");
  NUVRA_TRY_LET(auto trail, read_record_activity(c, record_id));
  push_activity(trail, std::move(entry));
  const std::string text = activity_text(trail);
  // A record without an owner counts as a change too, because an empty optional differs from any
  // role id.
  const bool moves = record->owner_role_id != std::optional<std::string>(owner_role_id);
  auto st = c.prepare(moves ? "UPDATE team_ledger_records SET owner_role_id = ?3, activity_json = "
                              "?2, revision = revision + 1, last_touched_at = ?4, updated_at = ?4 "
                              "WHERE id = ?1"
                            : "UPDATE team_ledger_records SET activity_json = ?2 WHERE id = ?1");
  if (!st) return ledger_unavailable();
  // The binds follow the chosen statement. The shorter one has just two parameters, and SQLite
  // refuses a bind to a number the statement does not have.
  if (moves) {
    NUVRA_TRY(bind_texts(*st, {record_id, text, owner_role_id, now}));
  } else {
    NUVRA_TRY(bind_texts(*st, {record_id, text}));
  }
  if (!st->run()) return ledger_unavailable();
  // Reads the row again inside the transaction, so the caller gets the stored revision and times
  // and not values worked out here.
  NUVRA_TRY_LET(auto stored, get_team_ledger_record(c, ledger_id, record_id));
  if (!stored) return ledger_unavailable();
  if (!tx->commit()) return ledger_unavailable();
  return std::move(*stored);
}

// The work sits in a lambda so that the error macros have a Status to return to, and its result is
// turned into a log line. The condition on the active status keeps a repeated call from changing
// the archive time of a ledger that is already archived.
void archive_team_ledger_with_team(std::string_view team_role_id) {
  auto run = [&]() -> Status {
    NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
    const std::string now = ledger_now();
    NUVRA_TRY_LET(auto st, c.prepare("UPDATE team_ledgers SET status = 'archived', archived_at = "
                                     "?2, updated_at = ?2 WHERE team_role_id = ?1 AND status = "
                                     "'active'"));
    NUVRA_TRY(st.bind_text(1, team_role_id));
    NUVRA_TRY(st.bind_text(2, now));
    return st.run();
  };
  if (Status s = run(); !s) {
    log::log(log::Level::kWarn, kLedgerLogTarget,
             "[TeamLedger] ledger not archived with its team: {}", s.error().text());
  }
}

// Tries a full RFC 3339 time first and then a plain date, after trimming. A plain date depends on
// the time zone of the process, because 09:00 is taken as local time before it is written out.
Result<std::string> parse_ledger_time(std::string_view text) {
  const std::string_view t = trim(text);
  if (auto instant = parse_rfc3339(t)) return format_rfc3339(*instant);
  // The length test comes first so that the indexes and slices stay in range. The digit tests keep
  // signs, spaces and letters away from std::stoi.
  if (t.size() == 10 && t[4] == '-' && t[7] == '-' && digits(t.substr(0, 4)) &&
      digits(t.substr(5, 2)) && digits(t.substr(8, 2))) {
    const int year = std::stoi(std::string(t.substr(0, 4)));
    const int month = std::stoi(std::string(t.substr(5, 2)));
    const int day = std::stoi(std::string(t.substr(8, 2)));
    const std::chrono::year_month_day ymd{std::chrono::year(year),
                                          std::chrono::month(static_cast<unsigned>(month)),
                                          std::chrono::day(static_cast<unsigned>(day))};
    // Shape alone does not make a date: 2023-02-30 passes the digit tests and fails here, so it
    // ends in the invalid time error.
    if (ymd.ok()) {
      if (auto local = local_nine_oclock(year, month, day)) {
        return format_rfc3339(Timestamp(std::chrono::seconds(*local)));
      }
    }
  }
  return fail("team_ledger_invalid_time");
}

Result<std::string> resolve_ledger_actor(const TeamContext& team,
                                         const std::optional<std::string>& actor_role_id) {
  const std::string_view actor = actor_role_id ? trim(*actor_role_id) : std::string_view();
  // An actor that is blank after trimming counts as absent, so it is never checked against the
  // members.
  if (actor.empty()) return std::string("user");
  if (!team.has_member(actor)) return fail("team_ledger_actor_not_member");
  return std::string(actor);
}

}  // namespace nuvra::domain::teams
