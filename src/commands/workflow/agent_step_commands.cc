// Bodies and handlers of the agent-step commands; every body runs on the blocking pool under
// the command's name and opens its own app.db connection.
#include "commands/workflow/agent_step_commands.h"

#include <filesystem>
#include <fstream>

#include <boost/json/object.hpp>

#include "commands/chat/chat_notices.h"
#include "desktop_lifecycle/resident_page.h"
#include "domain/workflow/workflow_execution_store.h"
#include "invoke/handler_frame.h"
#include "storage/app_database.h"
#include "storage_plane/roots.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::workflow {

namespace wf = domain::workflow;
using invoke::json_arg;

namespace {

// Accepts ASCII letters, digits and underscores, up to 96 bytes. "run_timeout" passes, "http 500"
// fails on its space, and an empty code passes because the loop finds nothing to refuse.
bool valid_error_code(std::string_view code) {
  if (code.size() > 96) return false;
  for (char c : code) {
    bool okay =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!okay) return false;
  }
  return true;
}

}  // namespace

Result<std::optional<wf::WorkflowAgentStep>> workflow_agent_step_claim(
    const std::string& page_instance_id) {
  NUVRA_TRY_LET(auto claimant, wf::validate_agent_step_claimant(page_instance_id));
  // Recorded after the claimant is validated, so a bad page id leaves no poll, but before the
  // database is opened, so a poll counts even when no step can be claimed.
  desktop_lifecycle::record_resident_page_poll();
  NUVRA_TRY_LET(auto c, storage::open_app_database());
  return wf::claim_workflow_agent_step(c, claimant);
}

Result<wf::WorkflowAgentStep> workflow_agent_step_bind_run(const std::string& step_id,
                                                           const std::string& page_instance_id,
                                                           const std::string& chat_run_id) {
  NUVRA_TRY_LET(auto claimant, wf::validate_agent_step_claimant(page_instance_id));
  NUVRA_TRY_LET(auto c, storage::open_app_database());
  return wf::bind_agent_step_chat_run(c, step_id, claimant, chat_run_id);
}

// Compares the step before and after the update, so the notice marks the change into waiting. A
// heartbeat that repeats waiting=true finds waiting_since already set and stays silent.
Result<wf::WorkflowAgentStep> workflow_agent_step_heartbeat(invoke::AppHandle& app,
                                                            const std::string& step_id,
                                                            const std::string& page_instance_id,
                                                            bool waiting) {
  NUVRA_TRY_LET(auto claimant, wf::validate_agent_step_claimant(page_instance_id));
  NUVRA_TRY_LET(auto c, storage::open_app_database());
  // Has to be read ahead of the update; afterwards waiting_since would already be set and the
  // change could not be seen.
  NUVRA_TRY_LET(auto before, wf::load_workflow_agent_step(c, step_id));
  NUVRA_TRY_LET(auto after, wf::update_agent_step_wait(c, step_id, claimant, waiting));
  if (before && !before->waiting_since && after.waiting_since) {
    chat::post_chat_notice(app, chat::ChatNoticeKind::Approval, after.session_id);
  }
  return after;
}

Result<std::optional<wf::WorkflowAgentStep>> workflow_agent_step_for_run(
    const std::string& workflow_run_id) {
  NUVRA_TRY_LET(auto c, storage::open_app_database());
  return wf::latest_agent_step_for_run(c, trim(workflow_run_id));
}

// Works through the artifacts in order and skips unusable ones instead of failing, so the result
// can be shorter than the input or empty.
std::vector<boost::json::value> normalize_agent_step_artifacts(
    const std::vector<WorkflowAgentStepArtifactInput>& artifacts) {
  std::vector<boost::json::value> out;
  for (const auto& a : artifacts) {
    // Trimmed before the cut, so leading blanks do not use up the 200 characters.
    std::string title(truncate_chars(trim(a.title), 200));
    if (title.empty()) continue;
    std::optional<std::string> id;
    if (a.artifact_id) {
      std::string t(truncate_chars(trim(*a.artifact_id), 200));
      if (!t.empty()) id = std::move(t);
    }
    std::optional<std::string> path;
    if (a.local_path) {
      std::string t(trim(*a.local_path));
      // A relative path is dropped, not resolved. The path is not cut to a length, unlike the
      // other texts, since a shortened path would name another file.
      if (!t.empty() && std::filesystem::path(t).is_absolute()) path = std::move(t);
    }
    // Needs an id or an absolute path: title "Report" with path "out/a.docx" and no id is skipped.
    if (!id && !path) continue;
    std::string kind = a.kind ? std::string(truncate_chars(trim(*a.kind), 64)) : std::string();
    if (kind.empty()) kind = "chat_artifact";
    boost::json::object o{
        {"id", id ? boost::json::value(*id) : boost::json::value(nullptr)},
        {"title", title},
        {"kind", kind},
        {"localPath", path ? boost::json::value(*path) : boost::json::value(nullptr)}};
    if (a.mime_type) {
      std::string m(truncate_chars(trim(*a.mime_type), 100));
      // Without a slash the mimeType key is left out, whereas a missing id or localPath is written
      // as null.
      if (m.find('/') != std::string::npos) o["mimeType"] = m;
    }
    if (a.delivery_checks && !a.delivery_checks->empty()) {
      boost::json::object checks;
      // The map runs in key order, so the lowest 20 keys are kept. Keys that become equal once cut
      // to 100 characters share one entry, which holds the later value.
      for (const auto& [k, v] : *a.delivery_checks) {
        if (checks.size() >= 20) break;
        checks[std::string(truncate_chars(k, 100))] = std::string(truncate_chars(v, 32));
      }
      o["deliveryChecks"] = std::move(checks);
    }
    out.emplace_back(std::move(o));
  }
  return out;
}

// Stores the result first and raises the notice afterwards, so a finish the store refuses returns
// its error without telling the user anything.
Result<wf::WorkflowAgentStep> workflow_agent_step_finish(
    invoke::AppHandle& app, const std::string& step_id, const std::string& page_instance_id,
    const std::string& status, const std::optional<std::string>& result_text,
    const std::optional<std::vector<WorkflowAgentStepArtifactInput>>& artifacts,
    const std::optional<std::string>& error_code, std::optional<bool> validation_passed) {
  NUVRA_TRY_LET(auto claimant, wf::validate_agent_step_claimant(page_instance_id));
  wf::AgentStepFinish finish;
  // An unfit code is left out rather than refused, so the step can still be finished.
  if (error_code && valid_error_code(*error_code)) finish.error_code = *error_code;
  if (artifacts) finish.artifacts = normalize_agent_step_artifacts(*artifacts);
  finish.status = std::string(trim(status));
  finish.result_text = result_text;
  // An absent flag counts as not passed.
  finish.validation_passed = validation_passed.value_or(false);
  NUVRA_TRY_LET(auto c, storage::open_app_database());
  NUVRA_TRY_LET(auto stored, wf::finish_workflow_agent_step(c, step_id, claimant, finish));
  // "completed" and "failed" have their kinds; a cancelled step raises none.
  std::optional<chat::ChatNoticeKind> kind = chat::chat_notice_kind_for_state(stored.status);
  // A failed step skips this lookup, so its notice goes out even when other nodes follow.
  if (kind && stored.status == "completed") {
    // A workflow that goes on after this node tells the user at its end, not here.
    auto run = wf::load_workflow_execution_run(c, stored.workflow_run_id);
    // If the run cannot be loaded or is not found, `kind` stays set and the notice is still
    // posted.
    if (run && *run) {
      for (const auto& e : (*run)->detail.run.definition_snapshot.edges) {
        // One outgoing edge is enough. With the single edge A to B, completing A is silent and
        // completing B raises the notice.
        if (e.from_node_id == stored.node_id) {
          kind.reset();
          break;
        }
      }
    }
  }
  if (kind) chat::post_chat_notice(app, *kind, stored.session_id);
  return stored;
}

// The argument readers stand in the order of each function's parameters. Several are plain
// strings, so swapping stepId and pageInstanceId would still compile but hand over the wrong
// values.
Status register_agent_step_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_blocking_command(table, "workflow_agent_step_claim",
                                         "workflow_agent_step_claim", workflow_agent_step_claim,
                                         json_arg<std::string>("pageInstanceId")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "workflow_agent_step_bind_run", "workflow_agent_step_bind_run",
      workflow_agent_step_bind_run, json_arg<std::string>("stepId"),
      json_arg<std::string>("pageInstanceId"), json_arg<std::string>("chatRunId")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "workflow_agent_step_heartbeat", "workflow_agent_step_heartbeat",
      workflow_agent_step_heartbeat, invoke::app_arg(), json_arg<std::string>("stepId"),
      json_arg<std::string>("pageInstanceId"), json_arg<bool>("waiting")));
  NUVRA_TRY(invoke::add_blocking_command(table, "workflow_agent_step_for_run",
                                         "workflow_agent_step_for_run", workflow_agent_step_for_run,
                                         json_arg<std::string>("workflowRunId")));
  // The artifacts are read from the parsed arguments: a key that an artifact's text names
  // twice counts once, with its last value.
  invoke::CommandTable last_value = table.doubled_keys_last_value();
  NUVRA_TRY(invoke::add_blocking_command(
      last_value, "workflow_agent_step_finish", "workflow_agent_step_finish",
      workflow_agent_step_finish, invoke::app_arg(), json_arg<std::string>("stepId"),
      json_arg<std::string>("pageInstanceId"), json_arg<std::string>("status"),
      json_arg<std::optional<std::string>>("resultText"),
      json_arg<std::optional<std::vector<WorkflowAgentStepArtifactInput>>>("artifacts"),
      json_arg<std::optional<std::string>>("errorCode"),
      json_arg<std::optional<bool>>("validationPassed")));
  return ok();
}

}  // namespace nuvra::commands::workflow
