/*
 * Keeps Inbox tasks in step with work pack instances. A hand-off is turned into a key, looked up
 * among the listed tasks, created if not found, and then updated in both cases. A readiness
 * refusal uses the same path after marking the instance, with a made-up run id so that its key
 * stays the same. The lookup works only while creation writes the same three fields that the
 * search compares.
 */
#include "commands/opc_templates/work_pack_inbox_handoff.h"

#include <boost/json.hpp>

#include "domain/inbox/inbox_store.h"
#include "utils/logging.h"
#include "utils/record.h"

namespace nuvra::commands::opc_templates {
namespace {

namespace bj = boost::json;
namespace company = domain::company;
namespace inbox = domain::inbox;

// Written on creation and compared on lookup. Tasks already stored under another value would no
// longer be found, and a second task would be added for the same key.
constexpr std::string_view kSource = "work_pack_instance";

}  // namespace

void warn_if_failed(std::string_view label, const Status& result) {
  if (result) return;
  NUVRA_LOG_WARN(kWorkPackRunGuardsLog, "[WorkPack] {} failed: {}", label, result.error().text());
}

// Source, instance id and key must all match, since another instance or another source could carry
// the same key. The result is a copy, so it outlives the list.
std::optional<inbox::InboxTask> find_work_pack_inbox_handoff(
    const std::vector<inbox::InboxTask>& tasks, const company::WorkPackInstance& instance,
    std::string_view key) {
  for (const inbox::InboxTask& task : tasks) {
    if (task.source == kSource && task.source_session_key == instance.id &&
        task.source_message_id == key) {
      return task;
    }
  }
  return std::nullopt;
}

Result<inbox::InboxTask> create_work_pack_inbox_handoff(std::string_view tenant_id,
                                                        std::string_view user_id,
                                                        const company::WorkPackInstance& instance,
                                                        const WorkPackInboxHandoff& handoff) {
  // The kind is part of the key, so hand-offs of different kinds for one run are separate tasks.
  // With kind "task" and run "wfr-1" the key is "task:wfr-1".
  const std::string key = handoff.kind + ":" + handoff.workflow_run_id;
  inbox::InboxTaskListQuery query;
  query.limit = 500;
  NUVRA_TRY_LET(std::vector<inbox::InboxTask> tasks, inbox::list_inbox_tasks(query));
  std::optional<inbox::InboxTask> task = find_work_pack_inbox_handoff(tasks, instance, key);
  if (!task) {
    inbox::InboxTaskCreate create;
    create.tenant_id = std::string(tenant_id);
    create.company_id = instance.company_id;
    create.title = handoff.title;
    create.body = handoff.body;
    create.kind = handoff.kind;
    create.priority = handoff.priority;
    create.source = std::string(kSource);
    create.source_session_key = instance.id;
    create.source_message_id = key;
    create.acting_user = std::string(user_id);
    NUVRA_TRY_ASSIGN(task, inbox::create_inbox_task(create));
  }
  // Runs for a new task as well, because status, assignee role, project and workflow run are set
  // only here and not in the create request above.
  inbox::InboxTaskUpdate update;
  update.task_id = task->id;
  update.acting_user = std::string(user_id);
  update.title = handoff.title;
  update.body = handoff.body;
  update.kind = handoff.kind;
  update.status = handoff.status;
  update.priority = handoff.priority;
  update.assignee_role_id = instance.role_id;
  update.project_id = instance.project_id;
  update.workflow_run_id = handoff.workflow_run_id;
  return inbox::update_inbox_task(update);
}

void record_work_pack_readiness_block(std::string_view tenant_id, std::string_view user_id,
                                      const company::WorkPackInstance& instance,
                                      const WorkPackReadinessReport& report) {
  // Every status other than "waiting_approval" is recorded as "blocked"; the function does not
  // check whether the report is in fact a refusal, so that is up to the caller.
  const std::string target = report.status == "waiting_approval" ? "waiting_approval" : "blocked";
  company::WorkPackInstanceStateUpdate state;
  state.instance_id = instance.id;
  state.status = target;
  state.review = bj::object{{"status", target}, {"blockers", to_json_value(report.blockers)}};
  state.acting_user_id = std::string(user_id);
  // A failure here is only logged, so the Inbox task below is still attempted.
  warn_if_failed("record readiness block", company::update_work_pack_instance_state(state));

  WorkPackInboxHandoff handoff;
  // Stands in for a run id, as a refused instance has no run. With the default kind, instance
  // "wpi-1" gets the key "task:readiness:wpi-1", so a repeated refusal leads back to the same
  // task.
  handoff.workflow_run_id = "readiness:" + instance.id;
  handoff.status = target;
  handoff.title = instance.title + " readiness blocked";
  handoff.body = "Work Pack cannot run until readiness blockers are resolved.";
  handoff.priority = "high";
  warn_if_failed("readiness Inbox handoff",
                 create_work_pack_inbox_handoff(tenant_id, user_id, instance, handoff));
}

}  // namespace nuvra::commands::opc_templates
