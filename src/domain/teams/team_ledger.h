// A team (a "group" personal agent and its member roles), its one ledger, the ledger's
// definition, records and activity entries, their tables, limits and validation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/company/approval_records.h"
#include "domain/company/records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::storage {
class Connection;
class Statement;
}  // namespace nuvra::storage

namespace nuvra::domain::teams {

inline constexpr std::size_t kLedgerMaxRecords = 5000;
inline constexpr std::size_t kActivityKept = 200;
inline constexpr std::size_t kFieldValueMaxChars = 2000;
inline constexpr std::size_t kNoteMaxChars = 1000;
inline constexpr std::string_view kLedgerUnavailable = "team_ledger_unavailable";
inline constexpr std::string_view kLedgerLogTarget =
    "nuvra::commands::opc_templates::personal_agent::ledgers";

std::unexpected<Error> ledger_unavailable();

struct TeamContext {
  company::CompanyRole role;
  std::string project_id;
  std::vector<std::string> member_role_ids;

  bool has_member(std::string_view role_id) const;
};

struct LedgerColumn {
  std::string key;
  std::string label;
  friend bool operator==(const LedgerColumn&, const LedgerColumn&) = default;
};
// A column admits no other keys: a definition with one is refused whole.
NUVRA_RECORD(LedgerColumn, "LedgerColumn", field("key", &T::key), field("label", &T::label),
             deny_unknown_fields())

struct LedgerDefinition {
  std::vector<LedgerColumn> stages;
  std::vector<LedgerColumn> fields;
  std::optional<std::string> dedupe_key;
  std::optional<std::string> dedupe_as;

  bool has_stage(std::string_view key) const;
  bool has_field(std::string_view key) const;
  friend bool operator==(const LedgerDefinition&, const LedgerDefinition&) = default;
};
// The array form holds two to four elements: the duplicate settings may be left off.
NUVRA_RECORD(LedgerDefinition, "LedgerDefinition", field("stages", &T::stages),
             field("fields", &T::fields), field("dedupeKey", &T::dedupe_key).omit_if_none(),
             field("dedupeAs", &T::dedupe_as).omit_if_none(), optional_tail(),
             deny_unknown_fields())

struct TeamLedger {
  std::string id;
  std::string team_role_id;
  std::string project_id;
  std::string name;
  LedgerDefinition definition;
  std::string created_at;
  std::string updated_at;
  friend bool operator==(const TeamLedger&, const TeamLedger&) = default;
};
NUVRA_RECORD(TeamLedger, "TeamLedger", field("id", &T::id), field("teamRoleId", &T::team_role_id),
             field("projectId", &T::project_id), field("name", &T::name),
             field("definition", &T::definition), field("createdAt", &T::created_at),
             field("updatedAt", &T::updated_at))

struct TeamLedgerRecord {
  std::string id;
  std::string ledger_id;
  std::string stage;
  std::optional<std::string> owner_role_id;
  std::optional<std::string> next_action_at;
  std::string last_touched_at;
  std::int64_t revision = 1;
  boost::json::value fields;  // an object of field key to text
  std::string created_at;
  std::string updated_at;
  friend bool operator==(const TeamLedgerRecord&, const TeamLedgerRecord&) = default;
};
NUVRA_RECORD(TeamLedgerRecord, "TeamLedgerRecord", field("id", &T::id),
             field("ledgerId", &T::ledger_id), field("stage", &T::stage),
             field("ownerRoleId", &T::owner_role_id), field("nextActionAt", &T::next_action_at),
             field("lastTouchedAt", &T::last_touched_at), field("revision", &T::revision),
             field("fields", &T::fields), field("createdAt", &T::created_at),
             field("updatedAt", &T::updated_at))

// Adds the ledger tables' step to the app.db list; idempotent.
Status register_team_ledger_migrations();

// The team behind a role id; every failure is "team_unavailable".
Result<TeamContext> load_team_context(std::string_view team_role_id);
// The context of an already loaded group role.
Result<TeamContext> team_context_of(company::CompanyRole role);

// "team_ledger_invalid_input" for any fault of the name or the definition.
Status validate_ledger_definition(std::string_view name, const LedgerDefinition& definition);

// Row readers over `SELECT *` of the two tables.
Result<TeamLedger> read_team_ledger_row(const storage::Statement& row);
Result<TeamLedgerRecord> read_team_ledger_record_row(const storage::Statement& row);

// White-space runs folded to single spaces, both ends dropped.
std::string fold_white_space(std::string_view text);
// The record's first text field in definition order, folded and cut to 80 characters; the
// record id when no field holds text.
std::string record_display_title(const LedgerDefinition& definition, const TeamLedgerRecord& record);

// An approval record the local user gives the team at once ("approved", decided now), scoped
// to the team role: lane approvals, send approvals and the direct-send consent.
company::NewApprovalRecord team_user_approval(const company::LocalTenantContext& identity,
                                              const TeamContext& team,
                                              std::string_view trigger_kind,
                                              std::string_view comment,
                                              boost::json::value payload);

// The current time in the ledger form ("+00:00", 0/3/6/9 fraction digits).
std::string ledger_now();

}  // namespace nuvra::domain::teams
