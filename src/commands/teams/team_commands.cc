// Invoke handlers of the team commands; the bodies are the teams domain's.
#include "commands/teams/team_commands.h"

#include <boost/json.hpp>

#include "domain/teams/ledger_commands.h"
#include "invoke/handler_frame.h"

namespace nuvra::commands::teams {

namespace tm = domain::teams;
namespace bj = boost::json;

Status register_team_commands(invoke::CommandTable& table) {
  using invoke::json_arg;
  NUVRA_TRY(invoke::add_blocking_command(
      table, "team_ledger_create", "team_ledger_create",
      [](tm::TeamLedgerCreateInput input) { return tm::create_team_ledger(input); },
      json_arg<tm::TeamLedgerCreateInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "team_ledger_get", "team_ledger_get",
      [](std::string team) { return tm::get_team_ledger(team); },
      json_arg<std::string>("teamRoleId")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "team_ledger_list", "team_ledger_list",
      [](tm::TeamLedgerListInput input) { return tm::list_team_ledger(input); },
      json_arg<tm::TeamLedgerListInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "team_ledger_read", "team_ledger_read",
      [](std::string team, std::string record) {
        return tm::read_team_ledger_record(team, record);
      },
      json_arg<std::string>("teamRoleId"), json_arg<std::string>("recordId")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "team_ledger_upsert", "team_ledger_upsert",
      [](bj::value raw) -> Result<bj::value> {
        NUVRA_TRY_LET(auto input, tm::read_upsert_input(raw));
        return tm::upsert_team_ledger_record(input);
      },
      json_arg<bj::value>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "team_ledger_note", "team_ledger_note",
      [](tm::TeamLedgerNoteInput input) { return tm::note_team_ledger_record(input); },
      json_arg<tm::TeamLedgerNoteInput>("input")));
  return invoke::add_blocking_command(
      table, "team_ledger_delete_record", "team_ledger_delete_record",
      [](std::string team, std::string record) -> Result<bj::value> {
        NUVRA_TRY(tm::delete_team_ledger_record(team, record));
        return bj::value(nullptr);
      },
      json_arg<std::string>("teamRoleId"), json_arg<std::string>("recordId"));
}

invoke::CommandFamily team_command_family() {
  return invoke::CommandFamily{.name = "teams", .register_commands = register_team_commands};
}

}  // namespace nuvra::commands::teams
