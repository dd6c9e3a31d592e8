// Team context loading, the ledger tables and definition validation.
#include "domain/teams/team_ledger.h"

#include <algorithm>
#include <array>
#include <set>

#include <boost/json.hpp>

#include "domain/personal_agents/group_roles.h"
#include "domain/personal_agents/personal_agent_config.h"
#include "storage/migrations.h"
#include "storage/rows.h"
#include "storage/sqlite.h"
#include "utils/json_reader.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::teams {

namespace bj = boost::json;

namespace {

// Holds the schema of the ledger tables, builds team, ledger and record values from roles and
// table rows, and checks new definitions. A team comes from its group role, whose configuration
// supplies the project id and the members. The row readers stop at the first column that fails, so
// a caller gets a complete value or an error. In the schema, partial unique indexes allow one
// active ledger per team beside any number of archived ones, and make a duplicate value unique
// within its ledger while records without one are not limited.
constexpr std::string_view kLedgersV1 = R"sql(
CREATE TABLE IF NOT EXISTS team_ledgers (
  id TEXT PRIMARY KEY,
  schema_version INTEGER NOT NULL DEFAULT 1 CHECK (schema_version = 1),
  team_role_id TEXT NOT NULL,
  project_id TEXT NOT NULL,
  name TEXT NOT NULL,
  definition_json TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'archived')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  archived_at TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_team_ledgers_active_team
  ON team_ledgers(team_role_id) WHERE status = 'active';
CREATE TABLE IF NOT EXISTS team_ledger_records (
  id TEXT PRIMARY KEY,
  ledger_id TEXT NOT NULL REFERENCES team_ledgers(id),
  stage TEXT NOT NULL,
  owner_role_id TEXT,
  next_action_at TEXT,
  last_touched_at TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1,
  dedupe_value TEXT,
  fields_json TEXT NOT NULL DEFAULT '{}',
  activity_json TEXT NOT NULL DEFAULT '[]',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_team_ledger_records_dedupe
  ON team_ledger_records(ledger_id, dedupe_value) WHERE dedupe_value IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_team_ledger_records_stage ON team_ledger_records(ledger_id, stage);
CREATE INDEX IF NOT EXISTS idx_team_ledger_records_due
  ON team_ledger_records(next_action_at) WHERE next_action_at IS NOT NULL;
)sql";

// Each statement of the step says IF NOT EXISTS, so running it where the tables are already
// present leaves them and their rows as they are.
constexpr std::array<storage::Migration, 1> kMigrations{{
    {.position = 1240, .id = "0124_team_ledgers_v1", .sql = kLedgersV1},
}};

// Keys are 1 to 40 ASCII lower-case letters, digits or underscores: "deal_2" passes, while "Deal"
// and "deal 2" fail. Such keys need no trimming or case folding and are compared byte for byte.
bool valid_key(std::string_view key) {
  if (key.empty() || key.size() > 40) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

bool columns_ok(const std::vector<LedgerColumn>& columns, std::size_t min, std::size_t max) {
  if (columns.size() < min || columns.size() > max) return false;
  // The views point into the columns argument, which outlives this set, so no key is copied.
  std::set<std::string_view> keys;
  for (const LedgerColumn& column : columns) {
    // insert() reports false for a key already in the set, which refuses a second column with the
    // same key.
    if (!valid_key(column.key) || !keys.insert(column.key).second) return false;
    // The label is measured after trimming, so one made of spaces counts as 0 and fails, and
    // padding does not count towards the 40.
    const std::size_t label = char_count(trim(column.label));
    if (label < 1 || label > 40) return false;
  }
  return true;
}

}  // namespace

std::unexpected<Error> ledger_unavailable() { return fail(std::string(kLedgerUnavailable)); }

// An exact comparison, so callers must pass an already trimmed id. The team's own role id is a
// member only if the configuration lists it.
bool TeamContext::has_member(std::string_view role_id) const {
  return std::find(member_role_ids.begin(), member_role_ids.end(), role_id) !=
         member_role_ids.end();
}

bool LedgerDefinition::has_stage(std::string_view key) const {
  return std::any_of(stages.begin(), stages.end(), [&](const auto& s) { return s.key == key; });
}
bool LedgerDefinition::has_field(std::string_view key) const {
  return std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return f.key == key; });
}

Status register_team_ledger_migrations() { return storage::register_app_migrations(kMigrations); }

Result<TeamContext> team_context_of(company::CompanyRole role) {
  const bj::object* agent = personal_agents::personal_agent_object(role.config_json);
  const bj::value* project = agent ? agent->if_contains("projectId") : nullptr;
  // The project id is required, whereas a missing or malformed group below just gives a team
  // without members.
  if (!project || !project->is_string()) return fail("team_unavailable");
  TeamContext team;
  team.project_id = std::string(project->get_string());
  const bj::value* group = agent->if_contains("group");
  if (group && group->is_object()) {
    const bj::value* members = group->get_object().if_contains("memberRoleIds");
    if (members && members->is_array()) {
      for (const bj::value& m : members->get_array()) {
        // Entries that are not strings are skipped, and the remaining ids keep their order.
        if (m.is_string()) team.member_role_ids.emplace_back(m.get_string());
      }
    }
  }
  // This has to stay after the last use of the pointers above, because they all point into the
  // configuration of the role being moved.
  team.role = std::move(role);
  return team;
}

Result<TeamContext> load_team_context(std::string_view team_role_id) {
  auto role = personal_agents::resolve_group_role(trim(team_role_id));
  // Whatever the reason the role could not be resolved, the caller sees this one error.
  if (!role) return fail("team_unavailable");
  return team_context_of(std::move(*role));
}

Status validate_ledger_definition(std::string_view name, const LedgerDefinition& definition) {
  const std::size_t name_chars = char_count(trim(name));
  const bool good =
      name_chars >= 1 && name_chars <= 40 && columns_ok(definition.stages, 2, 12) &&
      columns_ok(definition.fields, 1, 20) &&
      (!definition.dedupe_key || definition.has_field(*definition.dedupe_key)) &&
      (!definition.dedupe_as || *definition.dedupe_as == "domain");
  if (!good) return fail("team_ledger_invalid_input");
  return ok();
}

Result<TeamLedger> read_team_ledger_row(const storage::Statement& row) {
  storage::RowReader r(row);
  TeamLedger l;
  NUVRA_TRY_LET(std::string definition, r.text("definition_json"));
  // The stored definition is parsed again on each read, so text that no longer fits the definition
  // type fails the row.
  NUVRA_TRY_ASSIGN(l.definition, from_json_text<LedgerDefinition>(definition));
  NUVRA_TRY_ASSIGN(l.id, r.text("id"));
  NUVRA_TRY_ASSIGN(l.team_role_id, r.text("team_role_id"));
  NUVRA_TRY_ASSIGN(l.project_id, r.text("project_id"));
  NUVRA_TRY_ASSIGN(l.name, r.text("name"));
  NUVRA_TRY_ASSIGN(l.created_at, r.text("created_at"));
  NUVRA_TRY_ASSIGN(l.updated_at, r.text("updated_at"));
  return l;
}

Result<TeamLedgerRecord> read_team_ledger_record_row(const storage::Statement& row) {
  storage::RowReader r(row);
  TeamLedgerRecord rec;
  NUVRA_TRY_ASSIGN(rec.fields, r.json_or_empty_object("fields_json"));
  // Other JSON, such as an array or a number, is replaced by an empty object, so code using the
  // record can rely on fields being an object.
  if (!rec.fields.is_object()) rec.fields = bj::object{};
  NUVRA_TRY_ASSIGN(rec.id, r.text("id"));
  NUVRA_TRY_ASSIGN(rec.ledger_id, r.text("ledger_id"));
  NUVRA_TRY_ASSIGN(rec.stage, r.text("stage"));
  // This column and the next may be NULL in the table and then read as none; the other text
  // columns read here are declared NOT NULL.
  NUVRA_TRY_ASSIGN(rec.owner_role_id, r.optional_text("owner_role_id"));
  NUVRA_TRY_ASSIGN(rec.next_action_at, r.optional_text("next_action_at"));
  NUVRA_TRY_ASSIGN(rec.last_touched_at, r.text("last_touched_at"));
  NUVRA_TRY_ASSIGN(rec.revision, r.int64("revision"));
  NUVRA_TRY_ASSIGN(rec.created_at, r.text("created_at"));
  NUVRA_TRY_ASSIGN(rec.updated_at, r.text("updated_at"));
  return rec;
}

std::string fold_white_space(std::string_view text) {
  std::string out;
  bool gap = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    // The call moves i past one character, so start to i spans exactly its bytes, and multi-byte
    // characters are copied whole.
    const char32_t c = next_utf8_scalar(text, i);
    if (is_unicode_white_space(c)) {
      // White space is only noted here, and only once something has been written; the space itself
      // goes out with the next visible character. So "  a \t b " becomes "a b", with nothing left
      // at either end.
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out.append(text.substr(start, i - start));
  }
  return out;
}

std::string record_display_title(const LedgerDefinition& definition,
                                 const TeamLedgerRecord& record) {
  const bj::object* fields = record.fields.if_object();
  for (const LedgerColumn& f : definition.fields) {
    // Fields are tried in the order of the definition, not the order in the record's JSON; missing
    // or non-string values are passed over.
    const bj::value* v = fields ? fields->if_contains(f.key) : nullptr;
    if (v && v->is_string()) {
      // Folding comes before cutting, so runs of white space do not use up the 80 characters.
      return std::string(truncate_chars(fold_white_space(v->get_string()), 80));
    }
  }
  return record.id;
}

company::NewApprovalRecord team_user_approval(const company::LocalTenantContext& identity,
                                              const TeamContext& team,
                                              std::string_view trigger_kind,
                                              std::string_view comment, bj::value payload) {
  // One timestamp serves for both the request and the decision, so the two are always equal on
  // these records.
  const std::string now = ledger_now();
  company::NewApprovalRecord record;
  record.tenant_id = identity.tenant_id;
  record.company_id = team.role.company_id;
  record.project_id = team.project_id;
  record.scope_kind = "personal_agent_role";
  record.scope_id = team.role.id;
  record.trigger_kind = std::string(trigger_kind);
  record.status = "approved";
  record.requested_by = identity.owner_user_id;
  // The local owner is both requester and approver, which is why the record starts out approved
  // with no pending step. Its id is not set here; save_team_lanes takes the id from the record
  // that create_approval_record returns.
  record.approved_by = identity.owner_user_id;
  record.decision_comment = std::string(comment);
  record.payload = std::move(payload);
  record.requested_at = now;
  record.decided_at = now;
  return record;
}

std::string ledger_now() { return format_rfc3339(now()); }

}  // namespace nuvra::domain::teams
