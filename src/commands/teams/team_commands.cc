// Invoke handlers of the team commands; the bodies are the teams domain's.
#include "commands/teams/team_commands.h"

#include <boost/json.hpp>

#include "commands/connectors/connection_commands.h"
#include "domain/connectors/service/action_runner.h"
#include "domain/teams/ledger_commands.h"
#include "domain/teams/outbox_commands.h"
#include "domain/teams/team_lanes.h"
#include "domain/teams/team_template.h"
#include "invoke/args.h"
#include "invoke/handler_frame.h"
#include "utils/logging.h"

namespace nuvra::commands::teams {

namespace tm = domain::teams;
namespace bj = boost::json;
namespace svc = domain::connectors::service;

// The returned callable captures nothing, so a new one can be made for each pass. It turns an
// outbox request into a capability input, runs it, and hands the runner's status and message back
// unjudged: a successful Result means the runner answered, and the caller must still read the
// status.
domain::teams::OutboxSender outbox_sender() {
  return [](const tm::OutboxSendRequest& request) -> Result<tm::OutboxSendResult> {
    svc::ExecuteConnectionCapabilityInput input;
    input.capability_id = "message.send";
    input.role_id = request.drafted_by;
    input.project_id = request.project_id;
    input.target_instance_id = request.instance_id;
    svc::ConnectionActionContext context;
    context.caller = svc::ConnectionActionCaller::kLegacyInternal;
    context.trigger = "team_outbox";
    context.approval_id = request.approval_id;
    // The request's own key goes along as the idempotency key, so a repeated attempt with the same
    // request key presents the same key to the runner.
    context.idempotency_key = request.request_key;
    input.invocation_context = context;
    // The executor's write gate reads the approval from the input: the pass checked that it is
    // the user's send approval of exactly this content before claiming the item.
    bj::object send = request.input.as_object();
    // The intent is set on a copy of the request's input, which stays unchanged, and it replaces a
    // "writeIntent" that the input already held. The approval id is written as an explicit null
    // when the request has none, so the key is present either way.
    send["writeIntent"] = bj::object{
        {"reason", "Team outbox e-mail released by the user"},
        {"confirmed", true},
        {"riskAccepted", true},
        {"source", "team_outbox"},
        {"approval", bj::object{{"status", "approved"},
                                {"id", request.approval_id ? bj::value(*request.approval_id)
                                                           : bj::value(nullptr)}}}};
    input.input_json = bj::value(std::move(send));
    // A runner error leaves the callable here as the error of the send; only an answered run gets
    // as far as a status.
    NUVRA_TRY_LET(auto run, svc::run_pinned_connection_action(
                                connectors::connection_action_services(), std::move(input)));
    return tm::OutboxSendResult{run.status, run.message};
  };
}

// Registration runs in order and the first refusal ends it, so the commands after that one are not
// added. In each entry the argument descriptors must stand in the order of the handler's
// parameters: two strings such as team and record would still compile when swapped. The quoted
// argument names are the keys that callers send.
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
  // This handler takes the raw JSON value and reads it itself, unlike its neighbours, which
  // receive a finished struct. A reading error is therefore turned by hand into an
  // invalid-arguments failure for "input" of this command, before the ledger is touched.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "team_ledger_upsert", "team_ledger_upsert",
      [](bj::value raw) -> Result<OrderedJson> {
        auto input = tm::read_upsert_input(raw);
        if (!input) {
          return fail(invoke::invalid_args("input", "team_ledger_upsert", input.error().text()));
        }
        return tm::upsert_team_ledger_record(*input);
      },
      invoke::record_value_arg<tm::TeamLedgerUpsertInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "team_ledger_note", "team_ledger_note",
      [](tm::TeamLedgerNoteInput input) { return tm::note_team_ledger_record(input); },
      json_arg<tm::TeamLedgerNoteInput>("input")));
  // The domain call yields no value on success, so the command answers with JSON null; a failure
  // is passed on as it is.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "team_ledger_delete_record", "team_ledger_delete_record",
      [](std::string team, std::string record) -> Result<bj::value> {
        NUVRA_TRY(tm::delete_team_ledger_record(team, record));
        return bj::value(nullptr);
      },
      json_arg<std::string>("teamRoleId"), json_arg<std::string>("recordId")));
  // The draft result must be an object with a "status", as at() throws on a missing key. Only
  // "direct" starts a delivery here; with other statuses the draft is returned as the domain made
  // it.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "team_outbox_draft", "team_outbox_draft",
      [](tm::TeamOutboxDraftInput input) -> Result<bj::value> {
        NUVRA_TRY_LET(bj::value result, tm::run_team_outbox_draft(input));
        if (result.at("status") == "direct") {
          // A direct e-mail goes out at once; when this pass sends nothing it waits released.
          auto sent = tm::deliver_team_outbox(input.team_role_id, outbox_sender());
          // A failed delivery does not fail the command, because the draft itself succeeded. Both
          // an error and a count of 0 change the reported status from "direct" to "released"; a
          // count of 1 leaves "direct". The error test comes first, since the count may be read
          // only from a successful result.
          if (!sent || *sent < 1) result.as_object()["status"] = "released";
        }
        return result;
      },
      json_arg<tm::TeamOutboxDraftInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "team_outbox_list", "team_outbox_list",
      [](std::string team) { return tm::run_team_outbox_list(team); },
      json_arg<std::string>("teamRoleId")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "team_outbox_edit", "team_outbox_edit",
      [](tm::TeamOutboxEditInput input) { return tm::run_team_outbox_edit(input); },
      json_arg<tm::TeamOutboxEditInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "team_outbox_remove", "team_outbox_remove",
      [](tm::TeamOutboxItemsInput input) { return tm::run_team_outbox_remove(input); },
      json_arg<tm::TeamOutboxItemsInput>("input")));
  // Release comes first, and its failure ends the command. Delivery follows at once, but its error
  // is only logged, as the items are already released by then. The list is read last, so the reply
  // shows the outbox as it stands after the delivery attempt.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "team_outbox_release", "team_outbox_release",
      [](tm::TeamOutboxItemsInput input) -> Result<OrderedJson> {
        NUVRA_TRY(tm::run_team_outbox_release(input));
        if (auto sent = tm::deliver_team_outbox(input.team_role_id, outbox_sender()); !sent) {
          log::log(log::Level::kWarn, tm::kOutboxLogTarget,
                   "[TeamOutbox] released items not sent yet: {}", sent.error().text());
        }
        return tm::run_team_outbox_list(input.team_role_id);
      },
      json_arg<tm::TeamOutboxItemsInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "team_outbox_mark_posted", "team_outbox_mark_posted",
      [](std::string team, std::string item) {
        return tm::run_team_outbox_mark_posted(team, item);
      },
      json_arg<std::string>("teamRoleId"), json_arg<std::string>("itemId")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "team_lanes_save", "team_lanes_save",
      [](tm::TeamLanesSaveInput input) { return tm::save_team_lanes(input); },
      json_arg<tm::TeamLanesSaveInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "team_template_install", "team_template_install",
      [](tm::TeamTemplateInstallInput input) { return tm::install_team_template(input); },
      json_arg<tm::TeamTemplateInstallInput>("input")));
  // The last registration is returned directly, so its outcome becomes that of the whole function
  // once the earlier ones have passed.
  return invoke::add_blocking_command(
      table, "team_outbox_settings_save", "team_outbox_settings_save",
      [](tm::TeamOutboxSettingsInput input) { return tm::run_team_outbox_settings_save(input); },
      json_arg<tm::TeamOutboxSettingsInput>("input"));
}

invoke::CommandFamily team_command_family() {
  return invoke::CommandFamily{.name = "teams", .register_commands = register_team_commands};
}

}  // namespace nuvra::commands::teams
