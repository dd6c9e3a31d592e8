// Team ledger command bodies: validation before any write, one immediate transaction per
// change, then the audit event, the lane hand-over and the CSV copy.
#include "domain/teams/ledger_commands.h"

#include <algorithm>
#include <map>

#include <boost/json.hpp>

#include "domain/teams/ledger_lanes.h"
#include "domain/teams/ledger_store.h"
#include "domain/teams/team_audit.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "storage/sqlite.h"
#include "utils/ids.h"
#include "utils/json_writer.h"
#include "utils/ordered_json.h"
#include "utils/text.h"

namespace nuvra::domain::teams {

namespace bj = boost::json;

namespace {

// The label the four writing commands pass to the read-only guard.
constexpr std::string_view kGuard = "personal_agent.team_ledger";

// Replaces whatever the open reported with the one ledger error that callers of these commands
// see.
Result<storage::Connection> open_db() {
  auto c = storage::open_app_database();
  if (!c) return ledger_unavailable();
  return std::move(*c);
}

// A trimmed, non-blank text or none.
std::optional<std::string> non_blank(const std::optional<std::string>& s) {
  // Blank input is treated like missing input, so "  " as a record id means a new record rather
  // than a failed lookup.
  if (!s || is_blank(*s)) return std::nullopt;
  return std::string(trim(*s));
}

// Binds the values in list order to ?1, ?2 and so on, with an empty optional as SQL NULL. The list
// holds views, so the strings behind them must live until the call returns. Prepare, bind and run
// failures all give the same error, so a caller cannot tell a violated constraint from another
// failure.
Status run(storage::Connection& c, std::string_view sql,
           std::initializer_list<std::optional<std::string_view>> binds) {
  auto st = c.prepare(sql);
  if (!st) return ledger_unavailable();
  int i = 1;
  for (const auto& b : binds) {
    if (!(b ? st->bind_text(i, *b) : st->bind_null(i))) return ledger_unavailable();
    ++i;
  }
  if (!st->run()) return ledger_unavailable();
  return ok();
}

// Runs on the caller's connection, so inside the upsert transaction the count includes that
// transaction's own state.
Result<std::int64_t> count_records(storage::Connection& c, std::string_view ledger_id) {
  auto st = c.prepare("SELECT COUNT(*) FROM team_ledger_records WHERE ledger_id = ?1");
  if (!st || !st->bind_text(1, ledger_id)) return ledger_unavailable();
  auto step = st->step();
  if (!step || *step != storage::StepResult::kRow) return ledger_unavailable();
  return st->column_int64(0);
}

// Builds the answer shared by create, get and list. The records are those the caller selected,
// while the stage counts are queried afresh over the whole ledger, so a filtered list still shows
// full totals.
Result<OrderedJson> build_team_ledger_view(storage::Connection& c, const TeamContext& team,
                                           const std::optional<TeamLedger>& ledger,
                                           const std::vector<TeamLedgerRecord>& records) {
  bj::array members;
  for (auto& [id, name] : team_member_names(c, team)) {
    members.push_back(bj::object{{"roleId", id}, {"name", name}});
  }
  // A team without a ledger gets the same four keys, with null and empty arrays, so readers need
  // no separate shape. The members are still filled in.
  if (!ledger) {
    return OrderedJson(bj::object{{"ledger", nullptr},
                                  {"records", bj::array{}},
                                  {"stageCounts", bj::array{}},
                                  {"members", std::move(members)}});
  }
  std::map<std::string, std::int64_t> counts;
  {
    auto st = c.prepare(
        "SELECT stage, COUNT(*) FROM team_ledger_records WHERE ledger_id = ?1 GROUP BY stage");
    if (!st || !st->bind_text(1, ledger->id)) return ledger_unavailable();
    for (;;) {
      auto step = st->step();
      if (!step) return ledger_unavailable();
      if (*step != storage::StepResult::kRow) break;
      counts[st->column_text(0)] = st->column_int64(1);
    }
  }
  bj::array stage_counts;
  for (const LedgerColumn& s : ledger->definition.stages) {
    // Follows the definition's stage order, and the map lookup yields 0 for a stage without
    // records. A stored stage that the definition does not name is left out.
    stage_counts.push_back(bj::object{{"stage", s.key}, {"count", counts[s.key]}});
  }
  bj::array out;
  for (const TeamLedgerRecord& r : records) out.push_back(to_ordered_json(r));
  return OrderedJson(bj::object{{"ledger", to_ordered_json(*ledger)},
                                {"records", std::move(out)},
                                {"stageCounts", std::move(stage_counts)},
                                {"members", std::move(members)}});
}

// The upsert input after trimming, ready to be applied. An empty record_id selects the create
// path, and an empty stage keeps the stored one or, for a new record, means the first stage of the
// definition.
struct Prepared {
  std::optional<std::string> record_id;
  std::optional<std::string> stage;
  // none: keep; a none inside: clear.
  std::optional<std::optional<std::string>> owner;
  std::optional<std::optional<std::string>> next_action;
  FieldEdits fields;
};

// The three members every entry built here starts with; callers add "from", "to" or "text" as the
// kind requires.
bj::object activity(std::string_view at, std::string_view by, std::string_view kind) {
  return bj::object{{"at", at}, {"by", by}, {"kind", kind}};
}

// Path C: the input applied to a stored record, in update or merge mode.
Result<UpsertOutcome> apply_to_record(storage::Connection& c, const TeamLedger& ledger,
                                      const TeamLedgerRecord& stored, const Prepared& in,
                                      std::string_view actor, std::string_view now, bool merge) {
  // Works on a copy, so `stored` keeps the old values for the comparisons below. Fields that are
  // not an object are treated as empty.
  bj::object fields = stored.fields.is_object() ? stored.fields.get_object() : bj::object{};
  std::vector<std::string> changed;
  for (const auto& [key, value] : in.fields) {
    bj::value* current = fields.if_contains(key);
    const bool has_text = current && current->is_string();
    if (merge) {
      // A merge fills gaps and overwrites nothing. With name "Acme" stored, an input of name
      // "ACME" and phone "1" changes only the phone; a request to clear a field is ignored.
      if (value && !has_text) {
        fields[key] = *value;
        changed.push_back(key);
      }
      continue;
    }
    if (value) {
      // Equal text is not a change, so sending the same record twice ends as "unchanged".
      if (!has_text || current->get_string() != *value) {
        fields[key] = *value;
        changed.push_back(key);
      }
    } else if (has_text) {
      // An edit without a value removes the key altogether. A field that holds no text is left
      // alone and not reported.
      fields.erase(key);
      changed.push_back(key);
    }
  }
  std::string stage = stored.stage;
  std::optional<std::string> owner = stored.owner_role_id;
  std::optional<std::string> next_action = stored.next_action_at;
  // A merge leaves stage, owner and next action as stored, even when the input names others:
  // whoever creates a duplicate cannot move the existing record.
  if (!merge) {
    if (in.stage && *in.stage != stored.stage) {
      stage = *in.stage;
      changed.push_back("stage");
    }
    // The outer optional says whether the owner was given, and the comparison is between inner
    // optionals. Clearing an owner that is already empty is therefore no change.
    if (in.owner && *in.owner != stored.owner_role_id) {
      owner = *in.owner;
      changed.push_back("owner");
    }
    if (in.next_action && *in.next_action != stored.next_action_at) {
      next_action = *in.next_action;
      changed.push_back("nextActionAt");
    }
  }
  // Returns before any write, so revision, touch time and trail stay as they are. A merge that
  // adds nothing still reports "merged", with an empty change list.
  if (changed.empty()) return UpsertOutcome{stored, {}, merge ? "merged" : "unchanged"};
  const bj::value fields_value(fields);
  // Computed from the edited fields, since an update may change or remove the very field the value
  // comes from.
  const std::optional<std::string> dedupe = compute_dedupe_value(ledger.definition, fields_value);
  if (dedupe) {
    // The record itself is excluded, otherwise each edit that keeps the dedupe field would collide
    // with its own row.
    auto st = c.prepare(
        "SELECT id FROM team_ledger_records WHERE ledger_id = ?1 AND dedupe_value = ?2 AND id "
        "!= ?3");
    if (!st || !st->bind_text(1, ledger.id) || !st->bind_text(2, *dedupe) ||
        !st->bind_text(3, stored.id)) {
      return ledger_unavailable();
    }
    auto step = st->step();
    if (!step) return ledger_unavailable();
    if (*step == storage::StepResult::kRow) {
      // The error carries the id of the other record, so the caller can turn to that one.
      return fail("team_ledger_duplicate:" + st->column_text(0));
    }
  }
  NUVRA_TRY_LET(auto trail, read_record_activity(c, stored.id));
  // Only a stage move leaves an entry here; field, owner and next-action edits are saved without
  // one. The due pass takes this entry as the start of a new reminder window.
  if (stage != stored.stage) {
    bj::object e = activity(now, actor, "stage");
    e["from"] = stored.stage;
    e["to"] = stage;
    push_activity(trail, std::move(e));
  }
  // Yields views into the local strings, which outlive the statement below.
  auto opt = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
  };
  const std::string fields_text = json::write(fields_value);
  const std::string trail_text = activity_text(trail);
  // The revision is raised in SQL by one for each saved change, which is what expected_revision is
  // checked against. The time ?5 fills both the touch and the update column.
  NUVRA_TRY(run(c,
                "UPDATE team_ledger_records SET stage = ?2, owner_role_id = ?3, next_action_at = "
                "?4, last_touched_at = ?5, revision = revision + 1, dedupe_value = ?6, "
                "fields_json = ?7, activity_json = ?8, updated_at = ?5 WHERE id = ?1",
                {stored.id, stage, opt(owner), opt(next_action), now, opt(dedupe), fields_text,
                 trail_text}));
  // Reads the row back so the outcome carries the new revision and the values as stored.
  NUVRA_TRY_LET(auto back, get_team_ledger_record(c, ledger.id, stored.id));
  if (!back) return ledger_unavailable();
  return UpsertOutcome{std::move(*back), std::move(changed), merge ? "merged" : "updated"};
}

// Path A: a new record, or a merge into the one sharing its dedupe value.
Result<UpsertOutcome> create_or_merge(storage::Connection& c, const TeamLedger& ledger,
                                      const Prepared& in, std::string_view actor,
                                      std::string_view now) {
  bj::object fields;
  // Edits without a value have nothing to clear on a new record and are dropped.
  for (const auto& [key, value] : in.fields) {
    if (value) fields[key] = *value;
  }
  const bj::value fields_value(fields);
  const std::optional<std::string> dedupe = compute_dedupe_value(ledger.definition, fields_value);
  if (dedupe) {
    auto st = c.prepare(
        "SELECT * FROM team_ledger_records WHERE ledger_id = ?1 AND dedupe_value = ?2");
    if (!st || !st->bind_text(1, ledger.id) || !st->bind_text(2, *dedupe)) {
      return ledger_unavailable();
    }
    auto step = st->step();
    if (!step) return ledger_unavailable();
    if (*step == storage::StepResult::kRow) {
      auto stored = read_team_ledger_record_row(*st);
      if (!stored) return ledger_unavailable();
      // Turns the create into a merge, within the transaction opened by upsert_team_ledger_record.
      // The caller learns of it through the status "merged" and the existing record's id.
      return apply_to_record(c, ledger, *stored, in, actor, now, /*merge=*/true);
    }
  }
  // Both refusals come after the duplicate search, so a full ledger still accepts input that
  // merges into an existing record. A record that sets just stage or owner counts as empty.
  if (fields.empty()) return fail("team_ledger_empty_record");
  NUVRA_TRY_LET(std::int64_t count, count_records(c, ledger.id));
  if (count >= static_cast<std::int64_t>(kLedgerMaxRecords)) return fail("team_ledger_full");
  const std::string id = "rec-" + new_uuid_v4();
  // Relies on the definition having at least one stage.
  const std::string stage = in.stage ? *in.stage : ledger.definition.stages.front().key;
  // The trail begins with this entry; the due pass starts its first reminder window after it.
  bj::object created = activity(now, actor, "created");
  created["to"] = stage;
  const std::string trail_text = json::write(bj::array{std::move(created)});
  const std::string fields_text = json::write(fields_value);
  // Flattens the two levels: both "not given" and "given as empty" are stored as NULL on a new
  // record.
  auto value_of = [](const std::optional<std::optional<std::string>>& v)
      -> std::optional<std::string_view> {
    if (v && *v) return std::string_view(**v);
    return std::nullopt;
  };
  // A new record starts at revision 1, which the first update has to name. The one time ?6 fills
  // the touch, creation and update columns.
  NUVRA_TRY(run(c,
                "INSERT INTO team_ledger_records (id, ledger_id, stage, owner_role_id, "
                "next_action_at, last_touched_at, revision, dedupe_value, fields_json, "
                "activity_json, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, ?7, "
                "?8, ?9, ?6, ?6)",
                {id, ledger.id, stage, value_of(in.owner), value_of(in.next_action), now,
                 dedupe ? std::optional<std::string_view>(*dedupe) : std::nullopt, fields_text,
                 trail_text}));
  NUVRA_TRY_LET(auto back, get_team_ledger_record(c, ledger.id, id));
  if (!back) return ledger_unavailable();
  // The stage is listed even when it was defaulted, so the change list of a created record is not
  // empty.
  std::vector<std::string> changed{"stage"};
  for (const auto& [key, value] : in.fields) {
    if (value) changed.push_back(key);
  }
  return UpsertOutcome{std::move(*back), std::move(changed), "created"};
}

// Decides whether the audit event and the CSV copy follow. "unchanged" and "conflict" do not
// qualify, nor does a merge that added nothing.
bool reports_change(const UpsertOutcome& o) {
  return (o.status == "created" || o.status == "updated" || o.status == "merged") &&
         !o.changed.empty();
}

}  // namespace

// Converting to optionals loses the difference between an absent key and an explicit null, so the
// two flags are taken from the raw object. {"ownerRoleId": null} clears the owner, while {} keeps
// it.
Result<TeamLedgerUpsertInput> read_upsert_input(const bj::value& input) {
  NUVRA_TRY_LET(auto parsed, from_json_value<TeamLedgerUpsertInput>(input));
  if (const bj::object* o = input.if_object()) {
    parsed.owner_given = o->contains("ownerRoleId");
    parsed.next_action_given = o->contains("nextActionAt");
  }
  return parsed;
}

// Turns raw field input into edits of trimmed text or no value, where no value means clear. The
// first bad key or value fails the whole input, so no partial edit list reaches the record.
Result<FieldEdits> normalize_ledger_fields(const LedgerDefinition& definition,
                                           const bj::value& fields) {
  FieldEdits out;
  const bj::object* object = fields.if_object();
  if (!object) {
    // Null stands for no edits; an array, text or number in its place is an error.
    if (fields.is_null()) return out;
    return fail("team_ledger_invalid_input");
  }
  // Holds pointers into `fields`, which outlives this call. Sorting by key makes the edits, the
  // change list and the first reported error independent of the order the caller sent.
  std::vector<std::pair<std::string, const bj::value*>> sorted;
  for (const auto& member : *object) sorted.emplace_back(std::string(member.key()), &member.value());
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, value] : sorted) {
    if (!definition.has_field(key)) return fail("team_ledger_unknown_field:" + key);
    std::optional<std::string> text;
    if (value->is_null()) {
    } else if (value->is_string()) {
      // Text of white space alone leaves `text` empty, so it clears the field just as null does.
      const std::string_view t = trim(value->get_string());
      if (!t.empty()) text = std::string(t);
    } else if (value->is_number()) {
      // Numbers are kept as their JSON text, 42 as "42", since the stored fields are compared as
      // strings. Booleans, arrays and objects are refused.
      text = json::write(*value);
    } else {
      return fail("team_ledger_invalid_input");
    }
    // The length is checked after trimming, so surrounding white space does not count against the
    // limit.
    if (text && char_count(*text) > kFieldValueMaxChars) {
      return fail("team_ledger_value_too_long");
    }
    out.emplace_back(key, std::move(text));
  }
  return out;
}

// Gives the text by which two records of a ledger count as the same, or none when the definition
// has no dedupe key, the field holds no text or nothing remains. Records without a value are not
// compared with others, so many of them can coexist.
std::optional<std::string> compute_dedupe_value(const LedgerDefinition& definition,
                                                const bj::value& fields) {
  if (!definition.dedupe_key) return std::nullopt;
  const bj::object* object = fields.if_object();
  const bj::value* v = object ? object->if_contains(*definition.dedupe_key) : nullptr;
  if (!v || !v->is_string()) return std::nullopt;
  std::string text = lowercase_unicode(trim(v->get_string()));
  if (definition.dedupe_as && *definition.dedupe_as == "domain") {
    if (auto scheme = text.find("://"); scheme != std::string::npos) text.erase(0, scheme + 3);
    if (auto at = text.rfind('@'); at != std::string::npos) text.erase(0, at + 1);
    if (auto cut = text.find_first_of("/?#"); cut != std::string::npos) text.erase(cut);
    if (text.size() >= 4 && text.starts_with("www.")) text.erase(0, 4);
  } else {
    text = fold_white_space(text);
  }
  if (text.empty()) return std::nullopt;
  return text;
}

// Creates the team's single active ledger. The guard, the team lookup, the definition check and
// the search for an existing ledger all come before the first write.
Result<OrderedJson> create_team_ledger(const TeamLedgerCreateInput& input) {
  NUVRA_TRY(storage::guard_read_only_write(kGuard));
  NUVRA_TRY_LET(TeamContext team, load_team_context(input.team_role_id));
  NUVRA_TRY_LET(storage::Connection c, open_db());
  NUVRA_TRY(validate_ledger_definition(input.name, input.definition));
  NUVRA_TRY_LET(auto existing, find_active_team_ledger(c, team.role.id));
  if (existing) return fail("team_ledger_exists");
  const std::string id = "ledger-" + new_uuid_v4();
  const std::string now = ledger_now();
  // Stored in value form, as the ledger record carries it: members in byte order of their keys.
  const std::string definition = json::write(to_json_value(input.definition));
  if (!run(c,
           "INSERT INTO team_ledgers (id, team_role_id, project_id, name, definition_json, "
           "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)",
           {id, team.role.id, team.project_id, trim(input.name), definition, now})) {
    return fail("team_ledger_exists");
  }
  NUVRA_TRY_LET(auto ledger, get_active_team_ledger(c, id));
  if (!ledger) return ledger_unavailable();
  // The ledger id is also kept in the team role's configuration, so the ledger can be found from
  // the role. It is set after the insert, when the id refers to a stored ledger.
  NUVRA_TRY(run(c,
                "UPDATE company_roles SET config_json = json_set(config_json, "
                "'$.personalAgent.group.ledgerId', ?2), updated_at = ?3 WHERE id = ?1",
                {team.role.id, id, ledger_now()}));
  record_ledger_change(team, *ledger, "user", "created", std::nullopt, {});
  write_team_ledger_csv(c, team, *ledger);
  // A new ledger has no records yet, so the list is passed empty and each stage counts 0.
  return build_team_ledger_view(c, team, ledger, {});
}

Result<OrderedJson> get_team_ledger(std::string_view team_role_id) {
  NUVRA_TRY_LET(TeamContext team, load_team_context(team_role_id));
  NUVRA_TRY_LET(storage::Connection c, open_db());
  NUVRA_TRY_LET(auto ledger, find_active_team_ledger(c, team.role.id));
  // A missing ledger is a normal answer here, a view with a null ledger; list and read go through
  // require_team_ledger instead.
  if (!ledger) return build_team_ledger_view(c, team, std::nullopt, {});
  NUVRA_TRY_LET(auto records, list_team_ledger_records(c, *ledger, {}));
  return build_team_ledger_view(c, team, ledger, records);
}

Result<OrderedJson> list_team_ledger(const TeamLedgerListInput& input) {
  NUVRA_TRY_LET(TeamContext team, load_team_context(input.team_role_id));
  NUVRA_TRY_LET(storage::Connection c, open_db());
  NUVRA_TRY_LET(TeamLedger ledger, require_team_ledger(c, team));
  // Blank filters are dropped, so an empty stage does not select records with an empty stage.
  // Other text is passed on untrimmed.
  auto given = [](const std::optional<std::string>& s) -> std::optional<std::string> {
    if (!s || is_blank(*s)) return std::nullopt;
    return *s;
  };
  LedgerRecordFilter filter{given(input.stage), given(input.owner_role_id),
                            given(input.due_before), 200};
  // Keeps the limit between 1 and 200: 0 becomes 1 and 500 becomes 200. Without a limit the 200
  // set above applies.
  if (input.limit) filter.limit = std::clamp<std::int64_t>(*input.limit, 1, 200);
  NUVRA_TRY_LET(auto records, list_team_ledger_records(c, ledger, filter));
  return build_team_ledger_view(c, team, ledger, records);
}

Result<OrderedJson> read_team_ledger_record(std::string_view team_role_id,
                                            std::string_view record_id) {
  NUVRA_TRY_LET(TeamContext team, load_team_context(team_role_id));
  NUVRA_TRY_LET(storage::Connection c, open_db());
  NUVRA_TRY_LET(TeamLedger ledger, require_team_ledger(c, team));
  // The lookup takes the ledger id as well as the record id, so a record of another team's ledger
  // is reported as not found.
  NUVRA_TRY_LET(auto found, get_record_with_activity(c, ledger.id, trim(record_id), 20));
  if (!found) return fail("team_ledger_record_not_found");
  // The activity entries are free values, sorted as the trail stores them.
  return OrderedJson(bj::object{{"record", to_ordered_json(found->record)},
                                {"activity", to_ordered_json(found->activity)}});
}

// Creates, merges or updates one record. Input is checked and normalised first, then one
// transaction decides and writes, and the audit event, lane hand-over and CSV copy follow the
// commit. A stale revision is a normal result with status "conflict", not an error.
Result<OrderedJson> upsert_team_ledger_record(const TeamLedgerUpsertInput& input) {
  NUVRA_TRY(storage::guard_read_only_write(kGuard));
  NUVRA_TRY_LET(TeamContext team, load_team_context(input.team_role_id));
  NUVRA_TRY_LET(std::string actor, resolve_ledger_actor(team, input.actor_role_id));
  NUVRA_TRY_LET(storage::Connection c, open_db());
  NUVRA_TRY_LET(TeamLedger ledger, require_team_ledger(c, team));
  Prepared in;
  in.record_id = non_blank(input.record_id);
  in.stage = non_blank(input.stage);
  // Runs before anything is written, with the trimmed id and stage. Its result is kept for
  // run_lane_handover, which needs it after the stored stage may have changed.
  NUVRA_TRY_LET(auto from_stage, check_lane_before_upsert(c, team, ledger, in.record_id, in.stage));
  // Assigning the inner optional sets the outer one, so a given but blank owner becomes "clear"
  // while an owner that was not given stays "keep".
  if (input.owner_given) in.owner = non_blank(input.owner_role_id);
  if (input.next_action_given) in.next_action = non_blank(input.next_action_at);
  NUVRA_TRY_ASSIGN(in.fields, normalize_ledger_fields(ledger.definition, input.fields));
  if (in.stage && !ledger.definition.has_stage(*in.stage)) {
    return fail("team_ledger_unknown_stage:" + *in.stage);
  }
  // Clearing the owner needs no membership check; naming one does.
  if (in.owner && *in.owner && !team.has_member(**in.owner)) {
    return fail("team_ledger_owner_not_member");
  }
  // The parsed form replaces the input, so the change comparison, the stored value and the due
  // pass all work on one layout of the time.
  if (in.next_action && *in.next_action) {
    NUVRA_TRY_LET(std::string at, parse_ledger_time(**in.next_action));
    in.next_action = std::optional<std::string>(std::move(at));
  }
  const std::string now = ledger_now();
  // An immediate transaction takes SQLite's write lock at the start. The revision check, duplicate
  // search and record count therefore still hold when the write follows; with a later lock another
  // writer could slip in between.
  auto tx = storage::Transaction::immediate(c);
  if (!tx) return ledger_unavailable();
  // The lambda gathers its early returns in `outcome`, so errors and results leave the decision by
  // one path and the commit stands in one place.
  Result<UpsertOutcome> outcome = [&]() -> Result<UpsertOutcome> {
    if (!in.record_id) return create_or_merge(c, ledger, in, actor, now);
    NUVRA_TRY_LET(auto stored, get_team_ledger_record(c, ledger.id, *in.record_id));
    if (!stored) return fail("team_ledger_record_not_found");
    // An update has to name the revision it was based on. With revision 4 stored, an expected 3 or
    // none at all gives "conflict" and hands back the current record for another try.
    if (!input.expected_revision || *input.expected_revision != stored->revision) {
      return UpsertOutcome{std::move(*stored), {}, "conflict"};
    }
    return apply_to_record(c, ledger, *stored, in, actor, now, /*merge=*/false);
  }();
  // Leaves before the commit, so a failed decision is not saved.
  if (!outcome) return fail(outcome.error());
  if (!tx->commit()) return ledger_unavailable();
  // Comes after the commit, so the audit does not report a change that was not saved.
  if (reports_change(*outcome)) {
    record_ledger_change(team, ledger, actor, outcome->status, outcome->record.id,
                         outcome->changed);
  }
  // Called for every outcome, including "conflict" and "unchanged"; it receives the outcome and
  // the earlier stage to judge by.
  std::optional<bj::value> lane = run_lane_handover(c, team, ledger, actor, from_stage, *outcome);
  if (reports_change(*outcome)) write_team_ledger_csv(c, team, ledger);
  bj::array changed;
  for (const std::string& k : outcome->changed) changed.emplace_back(k);
  // The record is included whatever the status, so after a conflict the caller sees the current
  // values and revision.
  bj::object result{{"status", outcome->status},
                    {"record", to_ordered_json(outcome->record)},
                    {"changed", std::move(changed)}};
  // The outcome keeps its own key order (status, toRoleId, toName, reason).
  if (lane) result["lane"] = std::move(*lane);
  return OrderedJson(std::move(result));
}

// Adds a note to a record's trail and returns the new entry. Unlike an upsert it asks for no
// expected revision, since a note overwrites no field.
Result<bj::value> note_team_ledger_record(const TeamLedgerNoteInput& input) {
  NUVRA_TRY(storage::guard_read_only_write(kGuard));
  NUVRA_TRY_LET(TeamContext team, load_team_context(input.team_role_id));
  NUVRA_TRY_LET(std::string actor, resolve_ledger_actor(team, input.actor_role_id));
  NUVRA_TRY_LET(storage::Connection c, open_db());
  NUVRA_TRY_LET(TeamLedger ledger, require_team_ledger(c, team));
  const std::string_view record_id = trim(input.record_id);
  const std::string_view text = trim(input.text);
  // Checked on the trimmed text and before the transaction, so bad input takes no write lock.
  if (text.empty() || char_count(text) > kNoteMaxChars) return fail("team_ledger_invalid_input");
  const std::string now = ledger_now();
  bj::object entry = activity(now, actor, "note");
  entry["text"] = text;
  {
    // Reading the trail, adding the entry and writing it back happen under one write lock;
    // otherwise two notes at the same time could lose one. The block ends the transaction before
    // the audit and the CSV copy.
    auto tx = storage::Transaction::immediate(c);
    if (!tx) return ledger_unavailable();
    // Confirms that the record belongs to this team's ledger. The update below selects by record
    // id alone and depends on this check.
    NUVRA_TRY_LET(auto stored, get_team_ledger_record(c, ledger.id, record_id));
    if (!stored) return fail("team_ledger_record_not_found");
    NUVRA_TRY_LET(auto trail, read_record_activity(c, record_id));
    push_activity(trail, entry);
    const std::string trail_text = activity_text(trail);
    // Revision and update time stay as they are, so a note does not turn someone's pending update
    // into a conflict. Only the trail and the touch time move.
    NUVRA_TRY(run(c,
                  "UPDATE team_ledger_records SET activity_json = ?2, last_touched_at = ?3 WHERE "
                  "id = ?1",
                  {record_id, trail_text, now}));
    if (!tx->commit()) return ledger_unavailable();
  }
  record_ledger_change(team, ledger, actor, "noted", std::string(record_id), {});
  write_team_ledger_csv(c, team, ledger);
  return bj::value(std::move(entry));
}

// Removes the row and with it the stored trail; what remains is the audit event recorded
// afterwards.
Status delete_team_ledger_record(std::string_view team_role_id, std::string_view record_id) {
  NUVRA_TRY(storage::guard_read_only_write(kGuard));
  NUVRA_TRY_LET(TeamContext team, load_team_context(team_role_id));
  NUVRA_TRY_LET(storage::Connection c, open_db());
  NUVRA_TRY_LET(TeamLedger ledger, require_team_ledger(c, team));
  const std::string_view id = trim(record_id);
  // The ledger id in the condition keeps a team from deleting another team's record by its id.
  NUVRA_TRY(run(c, "DELETE FROM team_ledger_records WHERE id = ?1 AND ledger_id = ?2",
                {id, ledger.id}));
  // Deleting nothing is not an SQL error, so the count tells whether the record existed. It has to
  // be read before another statement on this connection changes it.
  if (c.changes() == 0) return fail("team_ledger_record_not_found");
  record_ledger_change(team, ledger, "user", "deleted", std::string(id), {});
  write_team_ledger_csv(c, team, ledger);
  return ok();
}

}  // namespace nuvra::domain::teams
