// The bodies of the team ledger commands: create, get, list, read, upsert, note and delete.
// Each opens its own connection; changing ones pass the read-only guard first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/teams/team_ledger.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::teams {

struct TeamLedgerCreateInput {
  std::string team_role_id;
  std::string name;
  LedgerDefinition definition;
  friend bool operator==(const TeamLedgerCreateInput&, const TeamLedgerCreateInput&) = default;
};
NUVRA_RECORD(TeamLedgerCreateInput, "TeamLedgerCreateInput", field("teamRoleId", &T::team_role_id),
             field("name", &T::name), field("definition", &T::definition), deny_unknown_fields())

struct TeamLedgerListInput {
  std::string team_role_id;
  std::optional<std::string> stage;
  std::optional<std::string> owner_role_id;
  std::optional<std::string> due_before;
  std::optional<std::int64_t> limit;
  friend bool operator==(const TeamLedgerListInput&, const TeamLedgerListInput&) = default;
};
NUVRA_RECORD(TeamLedgerListInput, "TeamLedgerListInput", field("teamRoleId", &T::team_role_id),
             field("stage", &T::stage), field("ownerRoleId", &T::owner_role_id),
             field("dueBefore", &T::due_before), field("limit", &T::limit), deny_unknown_fields())

struct TeamLedgerNoteInput {
  std::string team_role_id;
  std::optional<std::string> actor_role_id;
  std::string record_id;
  std::string text;
  friend bool operator==(const TeamLedgerNoteInput&, const TeamLedgerNoteInput&) = default;
};
NUVRA_RECORD(TeamLedgerNoteInput, "TeamLedgerNoteInput", field("teamRoleId", &T::team_role_id),
             field("actorRoleId", &T::actor_role_id), field("recordId", &T::record_id),
             field("text", &T::text), deny_unknown_fields())

// "ownerRoleId" and "nextActionAt" have three states: absent keeps, null or blank clears, a
// text sets. The codec folds null into absent, so the two presence flags come from the raw
// input (`read_upsert_input`). The array form may end after "stage": the three last fields
// are then not given.
struct TeamLedgerUpsertInput {
  std::string team_role_id;
  std::optional<std::string> actor_role_id;
  std::optional<std::string> record_id;
  std::optional<std::int64_t> expected_revision;
  std::optional<std::string> stage;
  std::optional<std::string> owner_role_id;
  std::optional<std::string> next_action_at;
  boost::json::value fields = boost::json::object{};
  bool owner_given = false;
  bool next_action_given = false;
  friend bool operator==(const TeamLedgerUpsertInput&, const TeamLedgerUpsertInput&) = default;
};
NUVRA_RECORD(TeamLedgerUpsertInput, "TeamLedgerUpsertInput", field("teamRoleId", &T::team_role_id),
             field("actorRoleId", &T::actor_role_id), field("recordId", &T::record_id),
             field("expectedRevision", &T::expected_revision), field("stage", &T::stage),
             field("ownerRoleId", &T::owner_role_id).defaulted(),
             field("nextActionAt", &T::next_action_at).defaulted(),
             field("fields", &T::fields).defaulted(), field("ownerGiven", &T::owner_given).skip(),
             field("nextActionGiven", &T::next_action_given).skip(), deny_unknown_fields())

Result<TeamLedgerUpsertInput> read_upsert_input(const boost::json::value& input);

// Field edits in ascending key order: a text, or none for a clear.
using FieldEdits = std::vector<std::pair<std::string, std::optional<std::string>>>;
Result<FieldEdits> normalize_ledger_fields(const LedgerDefinition& definition,
                                           const boost::json::value& fields);
std::optional<std::string> compute_dedupe_value(const LedgerDefinition& definition,
                                                const boost::json::value& fields);

Result<OrderedJson> create_team_ledger(const TeamLedgerCreateInput& input);
Result<OrderedJson> get_team_ledger(std::string_view team_role_id);
Result<OrderedJson> list_team_ledger(const TeamLedgerListInput& input);
Result<OrderedJson> read_team_ledger_record(std::string_view team_role_id,
                                            std::string_view record_id);
Result<OrderedJson> upsert_team_ledger_record(const TeamLedgerUpsertInput& input);
Result<boost::json::value> note_team_ledger_record(const TeamLedgerNoteInput& input);
Status delete_team_ledger_record(std::string_view team_role_id, std::string_view record_id);

}  // namespace nuvra::domain::teams
