// Bodies of the version and release commands and of the video agent bridge completion.
#include "commands/workflow/workflow_version_commands.h"

#include <map>
#include <mutex>

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include "commands/workflow/workflow_commands.h"
#include "domain/workflow/definitions_store.h"
#include "invoke/handler_frame.h"
#include "storage/manager_audit_log.h"
#include "storage/read_only_guard.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::workflow {

namespace wf = domain::workflow;
using invoke::json_arg;

namespace {

// Publishes, lists, reads and rolls back workflow versions, and hands results from the page to
// waiting video agent requests. Publish and rollback share a path: refuse when read-only, check
// the release snapshot, replace the current definition with a higher version, append a release
// record, then write an audit line. Publish relies on the caller's expected version, while
// rollback reads and replaces under one write lock. The bridge is separate: a process-wide
// registry maps request ids to waiting slots, and a completion removes its entry before fulfilling
// the promise.
std::unexpected<Error> missing_workflow(std::string_view id) {
  return fail("workflow 不存在: {}", id);
}
// Names both the workflow and the version, as in "wf_a@v3", so one message serves the lookup and
// the rollback.
std::unexpected<Error> missing_version(std::string_view id, std::uint32_t version) {
  return fail("workflow 历史版本不存在: {}@v{}", id, version);
}

// A blank operator name falls back to the default operator. A name that is not blank is used as
// given, without trimming.
std::string choose_operator(const wf::WorkflowReleaseSnapshotDraft& snapshot) {
  return is_blank(snapshot.operator_name) ? wf::default_release_operator() : snapshot.operator_name;
}

// Builds a JSON array for the audit line, keeping the order and any duplicates.
boost::json::array text_array(const std::vector<std::string>& texts) {
  boost::json::array out;
  for (const auto& t : texts) out.emplace_back(t);
  return out;
}

// Builds the record that publish and rollback have in common, without storing it. The time is
// passed in so that the record carries the same timestamp as the definition it describes. The
// health and diff fields are left for publish to fill.
wf::WorkflowReleaseRecord release_record(const std::string& workflow_id, std::uint32_t version,
                                         std::uint32_t previous, std::string action,
                                         std::string operator_name,
                                         const wf::WorkflowReleaseSnapshotDraft& snapshot,
                                         const std::string& now) {
  wf::WorkflowReleaseRecord record;
  record.release_id = wf::new_release_id();
  record.workflow_id = workflow_id;
  record.version = version;
  record.previous_version = previous;
  record.action = std::move(action);
  record.status = "active";
  record.operator_name = std::move(operator_name);
  record.release_reason = snapshot.release_reason;
  record.approval_comment = snapshot.approval_comment;
  record.approver_signature = snapshot.approver_signature;
  record.created_at = now;
  return record;
}

}  // namespace

// Both publish and rollback call this before they touch the store. The fields are tested in order
// and the first blank one decides the message, so a snapshot with no reason and no signature
// reports the reason.
Status check_release_snapshot(const wf::WorkflowReleaseSnapshotDraft& snapshot) {
  if (is_blank(snapshot.release_reason)) return fail("发布理由不能为空");
  if (is_blank(snapshot.approval_comment)) return fail("审批意见不能为空");
  if (is_blank(snapshot.approver_signature)) return fail("审批人签名不能为空");
  return ok();
}

// The current definition is loaded first, for two reasons: an unknown workflow becomes an error
// instead of an empty list, and its version decides which entry is marked as current. With current
// version 3 and entries 1, 2 and 3, only 3 is marked.
Result<std::vector<wf::WorkflowVersionSummary>> workflow_list_versions(
    const std::string& workflow_id) {
  NUVRA_TRY_LET(auto current, wf::find_workflow_definition(workflow_id));
  if (!current) return missing_workflow(workflow_id);
  NUVRA_TRY_LET(auto entries, wf::list_workflow_history_versions(workflow_id));
  std::vector<wf::WorkflowVersionSummary> out;
  out.reserve(entries.size());
  for (const auto& entry : entries) {
    out.push_back(wf::workflow_version_summary(entry, entry.version == current->version));
  }
  return out;
}

// Looks only at the history, so an unknown workflow and an unknown version give the same version
// error.
Result<wf::WorkflowDefinition> workflow_get_version(const std::string& workflow_id,
                                                    std::uint32_t version) {
  NUVRA_TRY_LET(auto entry, wf::find_workflow_history_version(workflow_id, version));
  if (!entry) return missing_version(workflow_id, version);
  return std::move(*entry);
}

// Passes the store's answer through and does not check that the workflow exists.
Result<std::vector<wf::WorkflowReleaseRecord>> workflow_list_release_records(
    const std::string& workflow_id) {
  return wf::list_workflow_release_records(workflow_id);
}

// The expected version is the one the caller last saw. It guards against overwriting a newer
// definition and becomes the previous version in the release record.
Result<wf::WorkflowVersionSummary> workflow_publish(
    const std::string& workflow_id, const wf::WorkflowDefinitionDraft& payload,
    const wf::WorkflowReleaseSnapshotDraft& snapshot, std::uint32_t expected_version) {
  // The read-only guard stands before the other checks, so in that mode a publish is refused
  // whatever its payload.
  NUVRA_TRY(storage::guard_read_only_write("workflow.publish"));
  NUVRA_TRY(check_release_snapshot(snapshot));
  std::string operator_name = choose_operator(snapshot);
  // Validation sees the payload as it was sent. The agent step timeouts are worked out afterwards,
  // on the draft that is stored.
  if (!validate_workflow_draft(payload).valid) return fail("workflow 校验失败，请先修复错误项");
  const wf::WorkflowDefinitionDraft draft = workflow_draft_with_agent_step_timeouts(payload);
  NUVRA_TRY_LET(auto current, wf::find_workflow_definition(workflow_id));
  if (!current) return missing_workflow(workflow_id);
  // This early test gives the conflict message before a new definition is built. With current
  // version 5, a caller that still expects 4 is refused here.
  if (expected_version != current->version) {
    return fail(wf::version_conflict_message(expected_version, current->version));
  }
  const std::string now = now_rfc3339();
  // The new version follows from the expected one, which equals the current one at this point. The
  // creation time is carried over, so a publish changes only the update time.
  wf::WorkflowDefinition next = wf::workflow_definition_from_draft(
      draft, workflow_id, wf::next_workflow_version(expected_version), current->created_at, now);
  next.status = "active";
  // The expected version is tested again under the write lock: of two publishes on one
  // version, the second gets the conflict.
  NUVRA_TRY_LET(auto replaced, wf::update_workflow_definition(workflow_id, expected_version, next));
  // The workflow was found above, so an empty result here means that it disappeared in between.
  if (!replaced) return missing_workflow(workflow_id);

  // The record is made only after the replacement succeeded, so a refused publish leaves no
  // release record. Its action comes from the snapshot, whereas the audit line below always says
  // "publish".
  wf::WorkflowReleaseRecord record = release_record(workflow_id, next.version, expected_version,
                                                    snapshot.action, operator_name, snapshot, now);
  // These three fields are set only for a publish. A rollback record keeps their defaults.
  record.health_issue_count = snapshot.health_issue_count;
  record.health_issue_codes = snapshot.health_issue_codes;
  record.diff_summary = snapshot.diff_summary;
  NUVRA_TRY(wf::append_workflow_release_record(record));

  // The audit line repeats the release facts but not the diff summary, which is kept in the
  // release record alone.
  boost::json::object audit{{"action", "publish"},
                            {"approvalComment", snapshot.approval_comment},
                            {"approverSignature", snapshot.approver_signature},
                            {"healthIssueCodes", text_array(snapshot.health_issue_codes)},
                            {"healthIssueCount", snapshot.health_issue_count},
                            {"operator", operator_name},
                            {"previousVersion", expected_version},
                            {"releaseReason", snapshot.release_reason},
                            {"status", "active"},
                            {"version", next.version},
                            {"workflowId", workflow_id}};
  storage::append_manager_audit_line("workflow.publish", json::write(audit));
  return wf::workflow_version_summary(next, true);
}

// Rolling back does not move a pointer to the old version. It publishes the old content again
// under a new, higher number, so the history only grows. No expected version is needed, because
// the current one is read inside the lock.
Result<wf::WorkflowVersionSummary> workflow_rollback_version(
    const std::string& workflow_id, std::uint32_t version,
    const wf::WorkflowReleaseSnapshotDraft& snapshot) {
  NUVRA_TRY(storage::guard_read_only_write("workflow.rollback_version"));
  NUVRA_TRY(check_release_snapshot(snapshot));
  std::string operator_name = choose_operator(snapshot);
  // The current version is read and replaced under one hold of the write lock, so a
  // concurrent update can neither be lost nor share the new version number.
  wf::WorkflowDefinition next;
  // Declared outside the lambda, with the definition above, because the record and the audit line
  // need both after the lock is released.
  std::uint32_t previous = 0;
  NUVRA_TRY(wf::with_workflow_store_write_lock([&]() -> Status {
    NUVRA_TRY_LET(auto current, wf::find_workflow_definition(workflow_id));
    if (!current) return missing_workflow(workflow_id);
    // The history entry is read inside the lock too, after the workflow itself, so a missing
    // workflow is reported before a missing version.
    NUVRA_TRY_LET(auto entry, wf::find_workflow_history_version(workflow_id, version));
    if (!entry) return missing_version(workflow_id, version);
    previous = current->version;
    // The content comes from the old version, while the id and creation time come from the current
    // definition. Going from version 5 back to 2 stores the nodes of version 2 under the number
    // after 5, and previous becomes 5.
    next = std::move(*entry);
    next.id = current->id;
    next.status = "active";
    next.version = wf::next_workflow_version(current->version);
    next.created_at = current->created_at;
    next.updated_at = now_rfc3339();
    // This is the variant for callers that already hold the write lock.
    NUVRA_TRY_LET(auto replaced, wf::replace_workflow_definition_locked(workflow_id, next));
    if (!replaced) return missing_workflow(workflow_id);
    return ok();
  }));

  // The action is fixed as "rollback" and the snapshot's own action is not used. The time is the
  // definition's update time, so both agree.
  NUVRA_TRY(wf::append_workflow_release_record(release_record(
      workflow_id, next.version, previous, "rollback", operator_name, snapshot, next.updated_at)));

  // Here fromVersion is the old version whose content was restored, not the one that was replaced.
  // Going from 5 back to 2 logs fromVersion 2, while the release record holds 5 as its previous
  // version.
  boost::json::object audit{{"action", "rollback"},
                            {"approvalComment", snapshot.approval_comment},
                            {"approverSignature", snapshot.approver_signature},
                            {"fromVersion", version},
                            {"operator", operator_name},
                            {"releaseReason", snapshot.release_reason},
                            {"status", "active"},
                            {"toVersion", next.version},
                            {"workflowId", workflow_id}};
  storage::append_manager_audit_line("workflow.rollback_version", json::write(audit));
  return wf::workflow_version_summary(next, true);
}

namespace {

// The mutex guards the map. Entries are weak pointers, so the registry does not keep a slot alive
// once its waiter has gone, and a completion can tell that nobody is waiting.
struct BridgeRegistry {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<VideoAgentBridgeWaiter::Slot>, std::less<>> pending;
};

// A function-local static is created on first use, and the language makes that safe between
// threads. Registration and completion therefore share one registry.
BridgeRegistry& bridge_registry() {
  static BridgeRegistry registry;
  return registry;
}

}  // namespace

// Call this before the request goes out, or a quick answer finds no entry. The waiter returned is
// the slot's owner and must be kept until the answer arrives. Registering an id again replaces its
// entry, so a completion then reaches the newer waiter.
VideoAgentBridgeWaiter register_video_agent_bridge_request(const std::string& request_id) {
  auto slot = std::make_shared<VideoAgentBridgeWaiter::Slot>();
  BridgeRegistry& registry = bridge_registry();
  std::lock_guard lock(registry.mutex);
  registry.pending[request_id] = slot;
  return VideoAgentBridgeWaiter(std::move(slot));
}

// Gives three distinct errors: the input is unusable, no such request is pending, or the waiter
// has already gone. An unusable input leaves the entry in place, so a valid completion can still
// follow.
Status workflow_video_agent_bridge_complete(const WorkflowVideoAgentBridgeCompletionInput& input) {
  // The lookup uses the trimmed id, so the id must have been registered without surrounding
  // spaces.
  const std::string id(trim(input.request_id));
  if (id.empty() || !input.result.is_object()) {
    return fail("workflow_video_agent_bridge_response_invalid");
  }
  // Kept outside the block so that the registry lock is released before the promise is fulfilled
  // and the waiter wakes.
  std::weak_ptr<VideoAgentBridgeWaiter::Slot> sender;
  {
    // The entry leaves the registry before the send: a request is answered at most once.
    BridgeRegistry& registry = bridge_registry();
    std::lock_guard lock(registry.mutex);
    auto found = registry.pending.find(id);
    if (found == registry.pending.end()) {
      return fail("workflow_video_agent_bridge_request_not_found");
    }
    sender = std::move(found->second);
    registry.pending.erase(found);
  }
  // Locking the weak pointer keeps the slot alive while the promise is set, even if the waiter
  // lets go of it meanwhile.
  auto slot = sender.lock();
  if (!slot) return fail("workflow_video_agent_bridge_response_cancelled");
  // The input is const, so the result object is copied into the promise.
  slot->promise.set_value(input.result.as_object());
  return ok();
}

// Ties each command name to its function. The argument readers must stand in the order of the
// function's parameters, and their names are the keys callers send. The first registration that
// fails ends the rest and is returned.
Status register_workflow_version_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_sync_command(table, "workflow_list_versions", workflow_list_versions,
                                     json_arg<std::string>("workflowId")));
  NUVRA_TRY(invoke::add_sync_command(table, "workflow_get_version", workflow_get_version,
                                     json_arg<std::string>("workflowId"),
                                     json_arg<std::uint32_t>("version")));
  NUVRA_TRY(invoke::add_sync_command(table, "workflow_list_release_records",
                                     workflow_list_release_records,
                                     json_arg<std::string>("workflowId")));
  // The payload has its own argument reader, unlike the other arguments, which are read directly
  // into their types.
  NUVRA_TRY(invoke::add_sync_command(
      table, "workflow_publish", workflow_publish, json_arg<std::string>("workflowId"),
      workflow_draft_arg("payload"), json_arg<wf::WorkflowReleaseSnapshotDraft>("snapshot"),
      json_arg<std::uint32_t>("expectedVersion")));
  NUVRA_TRY(invoke::add_sync_command(table, "workflow_rollback_version", workflow_rollback_version,
                                     json_arg<std::string>("workflowId"),
                                     json_arg<std::uint32_t>("version"),
                                     json_arg<wf::WorkflowReleaseSnapshotDraft>("snapshot")));
  return invoke::add_sync_command(table, "workflow_video_agent_bridge_complete",
                                  workflow_video_agent_bridge_complete,
                                  json_arg<WorkflowVideoAgentBridgeCompletionInput>("input"));
}

}  // namespace nuvra::commands::workflow
