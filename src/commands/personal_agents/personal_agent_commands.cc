// Invoke handlers of the personal agent commands; the bodies are the domain's.
#include "commands/personal_agents/brief_verification.h"
#include "commands/personal_agents/personal_agent_commands.h"

#include <algorithm>

#include <boost/json.hpp>

#include "commands/personal_agents/brief_preference.h"
#include "commands/personal_agents/personal_agent_snapshot.h"
#include "commands/personal_agents/personal_delegation.h"
#include "commands/personal_agents/project_recall.h"
#include "domain/channel_runtime/personal_route.h"
#include "domain/personal_agents/artifact_sources.h"
#include "domain/personal_agents/assistant_groups.h"
#include "domain/personal_agents/assistant_handoffs.h"
#include "domain/personal_agents/assistant_pause.h"
#include "domain/personal_agents/group_roles.h"
#include "domain/personal_agents/channel_links.h"
#include "domain/personal_agents/external_files.h"
#include "domain/personal_agents/job_queue.h"
#include "domain/personal_agents/memory_review.h"
#include "domain/personal_agents/next_checks.h"
#include "domain/personal_agents/personal_agent_open.h"
#include "domain/personal_agents/resident_settings.h"
#include "domain/personal_agents/residents.h"
#include "domain/teams/ledger_store.h"
#include "invoke/handler_frame.h"
#include "storage/read_only_guard.h"
#include "utils/text.h"

namespace nuvra::commands::personal_agents {

namespace pa = domain::personal_agents;
namespace bj = boost::json;

// Ties each command name to a lambda that takes typed arguments, read from the call's JSON by
// their camelCase keys, and passes them to the function doing the work. Brief verification and
// delegation register their own commands first, and the first registration that fails ends the
// function with its error. Most handlers only forward. A few add a step around the call: enqueue
// emits an event, finish sends a reply, the job list bounds its limit, revoke switches off reply
// grants and pause checks for read-only mode. personal_agent_command_family hands this function on
// as the family's registrar.
Status register_personal_agent_commands(invoke::CommandTable& table) {
  NUVRA_TRY(register_brief_verification_command(table));
  NUVRA_TRY(register_personal_delegation_commands(table));
  // The argument readers at the end of a registration line up with the lambda's parameters by
  // position, so the two lists have to be changed together. Here the whole request is one object
  // under "input".
  NUVRA_TRY(invoke::add_blocking_command(
      table, "assistant_collect_external_files", "assistant_collect_external_files",
      [](pa::CollectExternalFilesInput input) { return pa::collect_external_files(input); },
      invoke::json_arg<pa::CollectExternalFilesInput>("input")));
  using invoke::json_arg;
  using OptText = std::optional<std::string>;
  // A call without roleId, such as {}, arrives as an empty optional and is passed on that way,
  // which leaves the choice of the agent to open_personal_agent.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "personal_agent_open", "personal_agent_open",
      [](OptText role_id) { return pa::open_personal_agent(role_id); },
      json_arg<OptText>("roleId")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "personal_agent_new_conversation", "personal_agent_new_conversation",
      [](OptText role_id) { return pa::start_personal_agent_conversation(role_id); },
      json_arg<OptText>("roleId")));
  // The app handle is supplied by app_arg and is not part of the call's JSON. The return type is
  // written out because the body can leave with an error as well as with a job.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "personal_agent_job_enqueue", "personal_agent_job_enqueue",
      [](std::string request, std::string client_request_id,
         invoke::AppHandle& app) -> Result<pa::PersonalAgentJob> {
        // A refused request leaves here, before the event. The emit's own result is dropped on
        // purpose: the job is already queued, and a failed announcement must not make the caller
        // believe otherwise.
        NUVRA_TRY_LET(auto job, pa::enqueue_work_bar_job(request, client_request_id));
        // Pages waiting for work claim on this; a repeated request announces its job again.
        (void)app.emit("personal-agent-job-queued", "null");
        return job;
      },
      json_arg<std::string>("request"), json_arg<std::string>("clientRequestId"),
      invoke::app_arg()));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "personal_agent_snapshot", "personal_agent_snapshot",
      [](OptText role_id) { return personal_agent_snapshot(role_id); },
      json_arg<OptText>("roleId")));
  // Three strings in a row, so the compiler would not notice two of them swapped. The order is
  // project, role, query in the parameters, the call and the readers alike.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "personal_agent_recall_projects", "personal_agent_recall_projects",
      [](std::string project_id, std::string role_id, std::string query) {
        return recall_personal_agent_projects(project_id, role_id, query);
      },
      json_arg<std::string>("projectId"), json_arg<std::string>("roleId"),
      json_arg<std::string>("query")));
  // The preference text is passed on as sent and is judged by set_personal_agent_preference. The
  // tests expect "concise" and "standard" to pass and "Concise" to be refused.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "personal_agent_set_preference", "personal_agent_set_preference",
      [](std::string project_id, std::string role_id, std::string preference) {
        return set_personal_agent_preference(project_id, role_id, preference);
      },
      json_arg<std::string>("projectId"), json_arg<std::string>("roleId"),
      json_arg<std::string>("preference")));
  // The page names itself but no job; which job it gets is up to the domain. Binding and finishing
  // take the same pageInstanceId key, so the domain can tell which page is acting on a job.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "personal_agent_job_claim", "personal_agent_job_claim",
      [](std::string page) { return pa::claim_next_personal_agent_job(page); },
      json_arg<std::string>("pageInstanceId")));
  // Bind names the job, the page and the chat run in that order, all plain strings again, while
  // the JSON key of the last one is chatRunId.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "personal_agent_job_bind_run", "personal_agent_job_bind_run",
      [](std::string job_id, std::string page, std::string run) {
        return pa::bind_job_run(job_id, page, run);
      },
      json_arg<std::string>("jobId"), json_arg<std::string>("pageInstanceId"),
      json_arg<std::string>("chatRunId")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "personal_agent_job_finish", "personal_agent_job_finish",
      [](std::string job_id, std::string page, std::string status, OptText outcome,
         OptText headline) {
        // The result is kept whole and not unwrapped, because it serves twice: a stored finish
        // triggers the reply, and the same value, job or error, is then returned. A finish that
        // failed sends no reply.
        auto finished = pa::finish_job(job_id, page, status, outcome, headline);
        // A job that came from a paired chat is answered there; the reply never fails the finish.
        if (finished) domain::channel_runtime::send_personal_agent_job_reply(*finished);
        return finished;
      },
      json_arg<std::string>("jobId"), json_arg<std::string>("pageInstanceId"),
      json_arg<std::string>("status"), json_arg<OptText>("outcomeCode"),
      json_arg<OptText>("headline")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "personal_agent_job_list", "personal_agent_job_list",
      [](std::optional<std::uint64_t> limit) {
        // 0 reads as 1 and anything above 100 as 100; the store takes the count as given.
        std::optional<std::uint32_t> capped;
        // The clamp works on 64 bits before the value is narrowed. A limit of 4294967296 becomes
        // 100 this way; narrowed first, it would turn into 0 and then 1. Without a limit the
        // optional stays empty and list_jobs applies its own default.
        if (limit) capped = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*limit, 1, 100));
        return pa::list_jobs(capped);
      },
      json_arg<std::optional<std::uint64_t>>("limit")));
  // The request is decoded into the company domain's own input struct, although the function that
  // creates the group lives in the personal agents domain.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "assistant_group_create", "assistant_group_create",
      [](domain::company::AssistantGroupCreateInput input) {
        return pa::create_assistant_group(input);
      },
      json_arg<domain::company::AssistantGroupCreateInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "assistant_group_forward", "assistant_group_forward",
      [](pa::AssistantGroupForwardInput input) { return pa::forward_to_assistant_group(input); },
      json_arg<pa::AssistantGroupForwardInput>("input")));
  // Takes no arguments, so the lambda has no parameters and no reader follows it.
  NUVRA_TRY(invoke::add_blocking_command(table, "resident_role_list", "resident_role_list",
                                         [] { return pa::list_resident_roles(); }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "resident_role_create", "resident_role_create",
      [](domain::company::ResidentRoleCreateInput input) {
        return pa::create_resident_role(input);
      },
      json_arg<domain::company::ResidentRoleCreateInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "resident_role_settings", "resident_role_settings",
      [](std::string role_id) { return pa::resident_role_settings(role_id); },
      json_arg<std::string>("roleId")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "resident_role_update", "resident_role_update",
      [](pa::ResidentRoleUpdateInput input) { return pa::update_resident_role(input); },
      json_arg<pa::ResidentRoleUpdateInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "resident_role_mark_seen", "resident_role_mark_seen",
      [](std::string role_id) { return pa::mark_resident_role_seen(role_id); },
      json_arg<std::string>("roleId")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "resident_role_archive", "resident_role_archive",
      [](std::string role_id) {
        // The ledger step is handed over as a function, so archive_resident_role can have a team's
        // ledger archived without naming the teams domain here. Whether and when it runs is
        // decided in there.
        return pa::archive_resident_role(role_id, domain::teams::archive_team_ledger_with_team);
      },
      json_arg<std::string>("roleId")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "assistant_plan_next_check", "assistant_plan_next_check",
      [](pa::AssistantPlanNextCheckInput input) { return pa::plan_next_check(input); },
      json_arg<pa::AssistantPlanNextCheckInput>("input")));
  // Cancelling names only the role and no particular check, unlike planning, which takes a whole
  // input object.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "assistant_cancel_next_check", "assistant_cancel_next_check",
      [](std::string role_id) { return pa::cancel_next_check(role_id); },
      json_arg<std::string>("roleId")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "assistant_handoff_propose", "assistant_handoff_propose",
      [](pa::AssistantHandoffProposeInput input) { return pa::propose_handoff(input); },
      json_arg<pa::AssistantHandoffProposeInput>("input")));
  // Accepting and declining share this command, so false is a decision in its own right and not a
  // missing answer.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "assistant_handoff_decide", "assistant_handoff_decide",
      [](std::string id, bool accept) { return pa::decide_handoff(id, accept); },
      json_arg<std::string>("handoffId"), json_arg<bool>("accept")));
  NUVRA_TRY(invoke::add_blocking_command(table, "assistant_handoff_list", "assistant_handoff_list",
                                         [] { return pa::list_pending_handoff_views(); }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "personal_agent_channel_pairing_start", "personal_agent_channel_pairing_start",
      [](std::string channel) { return pa::start_personal_agent_channel_pairing(channel); },
      json_arg<std::string>("channel")));
  NUVRA_TRY(invoke::add_blocking_command(table, "personal_agent_channel_links",
                                         "personal_agent_channel_links",
                                         [] { return pa::personal_agent_channel_links(); }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "personal_agent_channel_revoke", "personal_agent_channel_revoke",
      [](std::string link_id) -> Result<bool> {
        // An error leaves here with the reply grants untouched. A false result is a successful
        // answer too: nothing was revoked, so there is nothing to switch off.
        NUVRA_TRY_LET(bool revoked, pa::revoke_personal_agent_channel_link(link_id));
        // The revoke above gets the id as it was sent, while this call gets it trimmed. Without
        // the trim, an id sent with spaces around it would not match the bare id here.
        if (revoked) domain::channel_runtime::disable_personal_agent_reply_grants(trim(link_id));
        return revoked;
      },
      json_arg<std::string>("linkId")));
  // The role may be left out but the switch may not: enabled is read as a plain bool, so the
  // caller has to say which state it wants.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "assistant_set_memory_review", "assistant_set_memory_review",
      [](OptText role_id, bool enabled) {
        return pa::set_assistant_memory_review(role_id, enabled);
      },
      json_arg<OptText>("roleId"), json_arg<bool>("enabled")));
  NUVRA_TRY(invoke::add_blocking_command(table, "assistant_artifact_sources",
                                         "assistant_artifact_sources",
                                         [] { return pa::assistant_artifact_sources(); }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "assistant_set_paused", "assistant_set_paused",
      [](pa::AssistantSetPausedInput input) -> Result<std::vector<pa::AssistantPauseOutcome>> {
        // The guard stands before the domain call, so in read-only mode the command ends with an
        // error and no assistant is touched. It names the operation so that the refusal can say
        // what was blocked.
        NUVRA_TRY(storage::guard_read_only_write("personal_agent.assistant_pause"));
        // One call covers a list of roles and sets them all to the same state, pausing when the
        // flag is true and resuming when it is false. The answer is a list of outcomes.
        return pa::set_assistants_paused(input.role_ids, input.paused);
      },
      json_arg<pa::AssistantSetPausedInput>("input")));
  // The mode is free text at this point; its meaning and its check are left to
  // set_assistant_approval_mode.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "assistant_set_approval_mode", "assistant_set_approval_mode",
      [](OptText role_id, std::string mode) {
        return pa::set_assistant_approval_mode(role_id, mode);
      },
      json_arg<OptText>("roleId"), json_arg<std::string>("mode")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "assistant_set_command_target", "assistant_set_command_target",
      [](OptText role_id, std::string target) {
        return pa::set_assistant_command_target(role_id, target);
      },
      json_arg<OptText>("roleId"), json_arg<std::string>("target")));
  // The last registration is returned directly, so its status becomes the function's own. A
  // command added after it would never be reached; new ones go above, each inside NUVRA_TRY.
  return invoke::add_blocking_command(
      table, "assistant_report_executor_result", "assistant_report_executor_result",
      [](pa::AssistantExecutorResultInput input) { return pa::report_executor_result(input); },
      json_arg<pa::AssistantExecutorResultInput>("input"));
}

// Only describes the family. Nothing is registered until the holder of this value calls
// register_commands with a table.
invoke::CommandFamily personal_agent_command_family() {
  return invoke::CommandFamily{.name = "personal_agents",
                               .register_commands = register_personal_agent_commands};
}

}  // namespace nuvra::commands::personal_agents
