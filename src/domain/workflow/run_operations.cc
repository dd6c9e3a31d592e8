// Cancel, approval decisions, node retry and the run lists.
#include "domain/workflow/run_operations.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "domain/company/workspace_access.h"
#include "domain/execution_ledger/execution_runs.h"
#include "domain/execution_ledger/ledger_service.h"
#include "domain/workflow/agent_steps.h"
#include "domain/workflow/canceled_run_cleanup.h"
#include "domain/workflow/definitions_store.h"
#include "domain/workflow/legacy_runs_import.h"
#include "domain/workflow/run_context.h"
#include "domain/workflow/run_follow_ups.h"
#include "domain/workflow/run_start.h"
#include "domain/workflow/run_state.h"
#include "domain/workflow/store_probes.h"
#include "domain/workflow/workflow_execution_store.h"
#include "domain/workflow/workflow_run_service.h"
#include "storage/app_database.h"
#include "storage/manager_audit_log.h"
#include "storage/read_only_guard.h"
#include "storage/rows.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::workflow {
namespace {

namespace el = execution_ledger;
using el::ExecutionRunState;

// Changes stored workflow runs on request and reads them back as summaries, details and artifact
// paths. Cancel compares the stored version inside a transaction and reads again after a conflict;
// an approval decision is read and written under one immediate transaction; a node retry leaves
// its source run alone and creates a new run below it. Where a run is ended here, follow-ups and
// the audit line come after the write. The lists import a legacy runs file first, pick ids by SQL
// and then load each run they report.
Result<StoredWorkflowRun> require_run(std::string_view run_id) {
  NUVRA_TRY_LET(auto stored, load_workflow_run(run_id));
  if (!stored) return fail("workflow run 不存在: {}", run_id);
  return std::move(*stored);
}

// Work on a run happens only in a workspace the local user may enter.
Status check_run_workspace_access(const WorkflowRun& run) {
  NUVRA_TRY_LET(auto c, storage::open_app_database());
  return company::check_workspace_access(c, run.project_id);
}

// How often a cancel reads a run that other writers keep moving before it gives up.
constexpr int kCancelReads = 8;

// Saves a run no worker holds, in one immediate transaction, when the stored run is still at the
// version it was read at; false when another writer moved it first (nothing is written then).
Result<bool> save_unleased_if_unmoved(const StoredWorkflowRun& stored) {
  NUVRA_TRY_LET(auto c, storage::open_app_database());
  // An immediate transaction takes the write lock before the version is read, so no other writer
  // can get in between the comparison and the save.
  NUVRA_TRY_LET(auto tx, storage::Transaction::immediate(c));
  NUVRA_TRY_LET(auto head, el::load_execution_run_head(c, stored.detail.run.id));
  // A run read at version 7 that is now stored at 8 is left alone. A run that has disappeared
  // counts as moved too; the next read in the cancel loop then reports it as not found.
  if (!head || head->state_version != stored.state_version) return false;
  NUVRA_TRY(save_workflow_execution(c, stored.detail, stored.state_version, std::nullopt));
  NUVRA_TRY(tx.commit());
  return true;
}

}  // namespace

Result<bool> cancel_workflow_run(const WorkflowRunContextServices& follow_ups,
                                 std::string_view run_id) {
  // The empty braces become an empty std::function, which the loop tests before calling.
  return cancel_workflow_run(follow_ups, run_id, {});
}

Result<bool> cancel_workflow_run(const WorkflowRunContextServices& follow_ups,
                                 std::string_view run_id, const std::function<void()>& after_read) {
  // A tick's last store or its follow-ups may move a waiting run between our read and our write;
  // the cancel then reads the run again and applies itself to what is stored now.
  for (int read = 1; read <= kCancelReads; ++read) {
    NUVRA_TRY_LET(auto stored, require_run(run_id));
    // Access is checked on the first pass, ahead of any write; later passes read the same run id
    // again.
    if (read == 1) NUVRA_TRY(check_run_workspace_access(stored.detail.run));
    // Called on each pass between the read and the write, so a change made by this hook meets the
    // version check like a change from any other writer.
    if (after_read) after_read();
    // False tells the caller that nothing was canceled because the run had already ended. It is
    // not an error.
    if (is_terminal_workflow_run_status(stored.detail.run.status)) return false;
    switch (stored.state) {
      case ExecutionRunState::kClaimed:
      case ExecutionRunState::kRunning: {
        // A worker holds the run in these two states, so its record is not rewritten here. The
        // cancel is only requested, and true means the request was recorded, not that the run has
        // ended; no follow-ups run at this point.
        NUVRA_TRY_LET(auto requested, el::request_execution_cancel(run_id));
        if (requested) {
          storage::append_manager_audit_line("workflow.run.cancel_requested",
                                             fmt::format("run_id={}", run_id));
        }
        return requested;
      }
      case ExecutionRunState::kReconcileRequired: {
        // Settled at once only when every effect it recorded was a verified read; otherwise the
        // refusal leaves it for a person.
        mark_workflow_run_canceled(stored.detail);
        // A refusal returns from here, before the follow-ups and the audit line. The canceled mark
        // set above then exists only in this local copy.
        NUVRA_TRY(reconcile_canceled_read_only_run(stored.detail));
        follow_up_written_workflow_run(follow_ups, stored.detail);
        storage::append_manager_audit_line("workflow.run.read_only_reconciliation_canceled",
                                           fmt::format("run_id={}", run_id));
        return true;
      }
      default:
        break;
    }
    // Marking overwrites the node statuses, so the earlier detail is kept for two uses: to see
    // whether the cancel changed anything, and to find the nodes that were still active.
    WorkflowRunDetail before = stored.detail;
    mark_workflow_run_canceled(stored.detail);
    // An unchanged detail is not saved, which avoids a new version and a second round of
    // follow-ups for a cancel without effect.
    if (stored.detail == before) return false;
    NUVRA_TRY_LET(auto written, save_unleased_if_unmoved(stored));
    // The edited copy is dropped and the next pass starts from the stored run, whose state may now
    // lead to another branch, for example because a worker has claimed it.
    if (!written) continue;
    // Agent steps of nodes that were waiting on the page end with the run.
    for (const auto& n : before.node_runs) {
      // Attempt 0 means the node was not started, so there is no step to end. This loop comes
      // after the save on purpose: if the write had lost to another writer, the run could still be
      // using these steps. The result is ignored because the cancel is already stored.
      if ((n.status == "running" || n.status == "pending") && n.attempt > 0) {
        (void)cancel_agent_step_of_canceled_run(node_attempt_key(run_id, n.node_id, n.attempt));
      }
    }
    follow_up_written_workflow_run(follow_ups, stored.detail);
    storage::append_manager_audit_line("workflow.run.cancel", fmt::format("run_id={}", run_id));
    return true;
  }
  // Reached only when each of the kCancelReads passes lost its write to another writer. An error
  // is returned, not false, because the run may still be going.
  return fail("workflow run {} kept changing while it was being canceled; it was not canceled",
              run_id);
}

namespace {

// The decision written into the node's pending approval record, with the node's and the run's
// new states. Read and written under one immediate transaction, so of several decisions sent at
// once the first is recorded and the others answer from what it stored.
Result<WorkflowRunDetail> record_workflow_approval_decision(
    std::string_view run_id, std::string_view node_id, const std::string& word,
    const std::optional<std::string>& comment) {
  // The import comes before the transaction, so that a run known only from the legacy file can be
  // found by the load below.
  NUVRA_TRY(import_legacy_workflow_runs_json());
  NUVRA_TRY_LET(auto c, storage::open_app_database());
  NUVRA_TRY_LET(auto tx, storage::Transaction::immediate(c));
  NUVRA_TRY_LET(auto found, load_workflow_execution_run(c, run_id));
  if (!found) return fail("workflow run 不存在: {}", run_id);
  StoredWorkflowRun& stored = *found;
  WorkflowRunDetail& detail = stored.detail;
  auto node = std::find_if(detail.node_runs.begin(), detail.node_runs.end(),
                           [&](const WorkflowRunNode& n) { return n.node_id == node_id; });
  if (node == detail.node_runs.end()) return fail("节点不存在: {}", node_id);
  // This is what stops a second decision: the first one leaves the node as "pending" or "failed",
  // and whoever gets the lock next fails here.
  if (node->status != "waiting_approval") {
    return fail("approval already decided: node {} is {}", node_id, node->status);
  }
  WorkflowApprovalRecord* pending = nullptr;
  // Searched from the end, so the newest pending record of the node takes the decision and earlier
  // ones stay as history. The pointer refers into detail.approvals, so that vector must not grow
  // before the record is filled in.
  for (auto it = detail.approvals.rbegin(); it != detail.approvals.rend(); ++it) {
    if (it->node_id == node_id && ascii_lowercase(it->decision) == "pending") {
      pending = &*it;
      break;
    }
  }
  if (pending == nullptr) return fail("pending approval receipt missing: {}", node_id);
  // The node can still say that it is waiting while the run as a whole has ended or is held by a
  // worker. Writing in either case would reopen a closed run or overwrite the worker's state.
  if (el::is_terminal(stored.state))
    return fail("approval already decided: run {} is terminal", run_id);
  if (stored.state == ExecutionRunState::kClaimed || stored.state == ExecutionRunState::kRunning) {
    return fail("approval already decided: run {} is executing", run_id);
  }
  // One timestamp serves the approval record and, on a rejection, the end of both the node and the
  // run, so the three agree exactly.
  const std::string now = now_rfc3339();
  pending->decision = word;
  pending->comment = comment;
  pending->operator_name = default_release_operator();
  pending->created_at = now;
  // Approval puts the node back to "pending" and the run to "queued" and clears what marked them
  // as ended. Nothing is executed here; the stored state only makes the run ready to go on.
  if (word == "approve") {
    node->status = "pending";
    node->finished_at.reset();
    node->error.reset();
    node->logs.push_back("approval approved");
    detail.run.status = "queued";
    detail.run.error.reset();
    detail.run.finished_at.reset();
  } else {
    // A rejection ends the whole run as failed, not just this node. The run's error names the node
    // so that the cause can be seen without opening the node list.
    node->status = "failed";
    node->error = "approval rejected";
    node->finished_at = now;
    node->logs.push_back("approval rejected");
    detail.run.status = "failed";
    detail.run.error = fmt::format("node {} rejected by approval", node_id);
    detail.run.finished_at = now;
  }
  // Has to follow the last change to run.status, because the fields that depend on the status text
  // are brought in line with it here.
  detail.run = set_workflow_run_status_from_text(std::move(detail.run));
  NUVRA_TRY(save_workflow_execution(c, detail, stored.state_version, std::nullopt));
  NUVRA_TRY(tx.commit());
  return std::move(detail);
}

}  // namespace

// Both outcomes are successful results: true means approved and false means rejected. A decision
// that could not be recorded comes back as an error, so callers must not read false as a failure.
Result<bool> decide_workflow_approval(const WorkflowRunContextServices& follow_ups,
                                      std::string_view run_id, std::string_view node_id,
                                      std::string_view decision,
                                      const std::optional<std::string>& comment) {
  NUVRA_TRY(storage::guard_read_only_write("workflow.approval.submit"));
  // Case and surrounding blanks are ignored, so " Approve " becomes "approve". The later
  // comparisons and the stored record use this normalized word.
  const std::string word = ascii_lowercase(trim(decision));
  if (word != "approve" && word != "reject") return fail("decision 仅支持 approve/reject");
  // This read serves the access check only. The decision itself works on the run as it is read
  // again under the transaction.
  NUVRA_TRY_LET(auto stored, require_run(run_id));
  NUVRA_TRY(check_run_workspace_access(stored.detail.run));
  NUVRA_TRY_LET(auto decided, record_workflow_approval_decision(run_id, node_id, word, comment));
  // An approved run is queued and not finished, so it skips the follow-ups meant for a run that
  // has ended.
  if (word == "approve") return true;
  follow_up_written_workflow_run(follow_ups, decided);
  storage::append_manager_audit_line(
      "workflow.approval.submit",
      fmt::format("run_id={}, node_id={}, decision=reject", run_id, node_id));
  return false;
}

// Retries a failed node by creating a new run from a copy of the old one and returns the new run's
// id. The tests for `safe` go from one kind of node to the next, each tried only while none before
// it has agreed; if none agrees, the retry is refused, since repeating the node could repeat an
// outside effect.
Result<std::string> retry_workflow_node(const WorkflowValidationServices& services,
                                        std::string_view run_id, std::string_view node_id) {
  NUVRA_TRY(storage::guard_read_only_write("workflow.run.retry_node"));
  NUVRA_TRY_LET(auto stored, require_run(run_id));
  const WorkflowRunDetail& source = stored.detail;
  if (source.run.status == "canceled") return fail("已取消的 run 不能重试节点");
  auto node_run = std::find_if(source.node_runs.begin(), source.node_runs.end(),
                               [&](const WorkflowRunNode& n) { return n.node_id == node_id; });
  if (node_run == source.node_runs.end()) return fail("节点不存在: {}", node_id);
  if (node_run->status != "failed") {
    return fail("仅支持重试 failed 节点，当前状态: {}", node_run->status);
  }
  // The node's settings come from the definition snapshot stored with the run, so later edits of
  // the workflow do not influence the decision.
  const WorkflowDefinition& d = source.run.definition_snapshot;
  auto node = std::find_if(d.nodes.begin(), d.nodes.end(),
                           [&](const WorkflowNode& n) { return n.id == node_id; });
  if (node == d.nodes.end()) return fail("Workflow definition 节点不存在: {}", node_id);
  bool safe = false;
  if (node->type == "delivery") {
    // A delivery node qualifies only at the end of the graph. With an outgoing edge, repeating it
    // could also repeat the steps behind it.
    safe = std::none_of(d.edges.begin(), d.edges.end(),
                        [&](const WorkflowEdge& e) { return e.from_node_id == node_id; });
  }
  // A media node whose job was already submitted waits on that job again.
  bool media_receipt = false;
  if (!safe) {
    static constexpr std::string_view kMedia[] = {"image.cutout", "image.generate",
                                                  "video.generate"};
    const auto capability = services.node_capability_id(*node);
    if (capability &&
        std::find(std::begin(kMedia), std::end(kMedia), *capability) != std::end(kMedia)) {
      // Being a media capability is not enough: without a recorded job the answer stays false and
      // the tests below go on. A failed lookup ends the retry with an error.
      NUVRA_TRY_ASSIGN(media_receipt,
                       services.node_has_media_job_receipt(run_id, node_id, *capability));
      safe = media_receipt;
    }
  }
  if (!safe && node_requires_agent_step(services, *node)) {
    NUVRA_TRY_LET(auto c, storage::open_app_database());
    NUVRA_TRY_ASSIGN(safe, is_agent_step_retry_safe(c, run_id, node_id));
  }
  // A capability node passes here only when all of this holds: its config declares retry, it is
  // bound to no target, provider, binding or route, its metadata marks it as no projection, and
  // its capability is in the list below. One bound id, for instance, is enough to leave the
  // decision to the connector check.
  if (!safe && node->type == "capability" && node->config.retry && !node->target_id &&
      !node->provider_id && !node->binding_id && !node->execution_target_id && !node->route_id) {
    static constexpr std::string_view kLocal[] = {"data.batch",     "data.filter",
                                                  "http.respond",   "data.aggregate",
                                                  "data.transform", "document.transform"};
    const bool projected = node->metadata.is_object() &&
                           (node->metadata.get_object().contains("connectionWorkflowProjection") ||
                            node->metadata.get_object().contains("mcpWorkflowProjection") ||
                            node->metadata.get_object().contains("pluginWorkflowProjection"));
    auto capability = services.node_capability_id(*node);
    safe = !projected && capability &&
           std::find(std::begin(kLocal), std::end(kLocal), *capability) != std::end(kLocal);
  }
  if (!safe) {
    // The last resort for all nodes not accepted so far: an action that did not leave this process
    // can be sent without doing it twice.
    NUVRA_TRY_LET(auto c, storage::open_app_database());
    NUVRA_TRY_ASSIGN(safe, connector_action_was_not_dispatched(c, run_id, node_id));
  }
  if (!safe) {
    return fail(
        "仅显式声明 retry-safe read、具有原媒体任务回执、末端项目交付、请求未发出的连接调用，或只"
        "读取且未交付文件的助理步骤支持恢复");
  }
  if (media_receipt) {
    // The job is waited on again, never submitted twice; steps after it that completed would
    // run a second time, so the original run must be looked at first.
    WorkflowRunDetail reset = source;
    // A trial reset on a copy shows which nodes would run again. The two lists are compared by
    // position: a node that was "success" and is now "pending" had completed and would be
    // repeated. With a failed media node followed by a successful step, that step turns pending
    // and the retry is refused.
    reset_workflow_run_for_node_retry(reset, node_id);
    for (std::size_t i = 0; i < source.node_runs.size() && i < reset.node_runs.size(); ++i) {
      if (source.node_runs[i].status == "success" && reset.node_runs[i].status == "pending")
        return fail("媒体恢复会重复已完成的下游步骤，请先核对原运行");
    }
  }
  NUVRA_TRY(check_run_workspace_access(source.run));
  // The copy carries over the results of the nodes that need not run again. Everything that
  // identifies or dates the run is replaced next, while the source record stays as it was.
  WorkflowRunDetail next = source;
  next.run.id = new_workflow_run_id();
  next.run.started_at = now_rfc3339();
  next.run.finished_at.reset();
  next.run.error.reset();
  // Node runs and approvals each carry a run id of their own. Left unchanged, they would still
  // point to the source run.
  for (auto& n : next.node_runs) n.run_id = next.run.id;
  for (auto& a : next.approvals) a.run_id = next.run.id;
  // The reset works on the node states, then the run is set to "queued", and the fields that
  // depend on the status follow last. Changing the status after that last call would leave them
  // out of step.
  reset_workflow_run_for_node_retry(next, node_id);
  next.run.status = "queued";
  next.run = set_workflow_run_status_from_text(std::move(next.run));
  // get_object below requires an object, so a context of any other kind is replaced by an empty
  // one before the retry keys are added.
  if (!next.run.context.is_object()) next.run.context = boost::json::object();
  auto& context = next.run.context.get_object();
  context["retryOfRunId"] = source.run.id;
  context["retryNodeId"] = std::string(node_id);
  context["queuedBy"] = "workflow_run_retry_node";
  // The new execution run hangs under the source run, in the source run's tree.
  NUVRA_TRY(create_workflow_run_execution(next, source.run.id));
  bind_run_workspace(next, "workflow_run_retry_node");
  return next.run.id;
}

Result<std::vector<WorkflowRunSummary>> list_workflow_runs_for_company(
    const WorkflowRunListQuery& query) {
  // Page sizes are forced into 1 to 200 with 20 as the default: 0 becomes 1 and 500 becomes 200.
  // Pages count from 1, and page 0 is read as page 1.
  const std::uint32_t size = std::clamp<std::uint32_t>(query.page_size.value_or(20), 1, 200);
  const std::uint32_t page = std::max<std::uint32_t>(query.page.value_or(1), 1);
  auto blank_to_none = [](const std::optional<std::string>& s) -> std::optional<std::string> {
    if (!s || is_blank(*s)) return std::nullopt;
    return std::string(trim(*s));
  };
  const auto workflow_id = query.workflow_id;
  const auto project_id = query.project_id;
  const auto company_id = blank_to_none(query.company_id);
  const auto status = blank_to_none(query.status);
  // The shortcut for a plain list of waiting runs. It looks at the raw company id, so even a blank
  // one leads to the general query, although blank means no company filter further down.
  const bool waiting_only = !workflow_id && !project_id && !query.company_id &&
                            status == std::optional<std::string>("waiting_approval");
  // A legacy runs file is in the ledger before any list of runs is read from it.
  NUVRA_TRY(import_legacy_workflow_runs_json());
  NUVRA_TRY_LET(auto c, storage::open_app_database());
  std::vector<std::string> ids;
  {
    // The waiting list is ordered by the latest change, the general one by start time. In the
    // general query a null parameter switches its condition off, so one statement covers all
    // combinations of workflow and project.
    NUVRA_TRY_LET(
        auto st,
        c.prepare(waiting_only ? "SELECT id FROM execution_runs WHERE kind = 'workflow' AND "
                                 "state = 'waiting_approval' ORDER BY updated_at DESC"
                               : "SELECT id FROM execution_runs WHERE kind = 'workflow' AND "
                                 "(?1 IS NULL OR workflow_id = ?1) AND (?2 IS NULL OR "
                                 "project_id = ?2) ORDER BY started_at DESC, created_at DESC"));
    // The waiting query has no parameters, so there is nothing to bind for it.
    if (!waiting_only) {
      NUVRA_TRY(storage::bind_optional_text(st, 1, workflow_id));
      NUVRA_TRY(storage::bind_optional_text(st, 2, project_id));
    }
    NUVRA_TRY_ASSIGN(
        ids, storage::collect_rows(
                 st, [](storage::Statement& s) -> Result<std::string> { return s.column_text(0); },
                 "查询 workflow run 列表失败: ", "读取 workflow run 列表失败: "));
  }
  std::optional<std::vector<std::string>> company_projects;
  if (company_id) {
    // Archived projects are not in this set, so a run that is linked to the company only through
    // an archived project is not listed.
    auto st = c.prepare("SELECT id FROM projects WHERE company_id = ?1 AND archived_at IS NULL");
    if (!st) return fail(" 准备项目过滤查询失败: {}", st.error());
    if (auto b = st->bind_text(1, *company_id); !b)
      return fail(" 查询项目过滤集合失败: {}", b.error());
    NUVRA_TRY_ASSIGN(
        company_projects,
        storage::collect_rows(
            *st, [](storage::Statement& s) -> Result<std::string> { return s.column_text(0); },
            " 查询项目过滤集合失败: ", " 读取项目过滤集合失败: "));
  }
  std::vector<WorkflowRunSummary> out;
  // Multiplied in 64 bits so that a very high page number does not wrap around. Page 3 with 20 per
  // page skips 40 matches.
  std::uint64_t skip = static_cast<std::uint64_t>(page - 1) * size;
  // Company and status are judged on the loaded run, so paging cannot be left to the SQL. Only
  // runs that pass the filters use up the skip count; a late page therefore loads all the runs
  // before it.
  for (const auto& id : ids) {
    if (out.size() >= size) break;
    NUVRA_TRY_LET(auto stored, load_workflow_execution_run(c, id));
    if (!stored) continue;
    const WorkflowRun& r = stored->detail.run;
    if (company_id) {
      // The run's own company id decides when it has one. Only without it does the project matter,
      // and a run with neither belongs to no company.
      const bool in_company =
          r.company_id
              ? *r.company_id == *company_id
              : r.project_id && std::find(company_projects->begin(), company_projects->end(),
                                          *r.project_id) != company_projects->end();
      if (!in_company) continue;
    }
    // Not needed for the waiting list, where the query has already selected by the state column.
    if (status && !waiting_only && !workflow_status_matches(r.status, *status)) {
      continue;
    }
    if (skip > 0) {
      --skip;
      continue;
    }
    WorkflowRunSummary s = workflow_run_summary_from_record(r);
    out.push_back(std::move(s));
  }
  return out;
}

// Returns the path of the artifact's file, not its content, after checking that the run, the node,
// the artifact and the file exist. Each miss has its own error message.
Result<std::string> workflow_artifact_download(std::string_view run_id, std::string_view node_id,
                                               std::string_view artifact_id) {
  NUVRA_TRY_LET(auto stored, require_run(run_id));
  const auto& runs = stored.detail.node_runs;
  auto node = std::find_if(runs.begin(), runs.end(),
                           [&](const WorkflowRunNode& n) { return n.node_id == node_id; });
  if (node == runs.end()) return fail("节点不存在: {}", node_id);
  for (const auto& a : node->artifacts) {
    if (!a.is_object()) continue;
    const auto& o = a.get_object();
    const auto* id = o.if_contains("id");
    if (id == nullptr || !id->is_string() || id->get_string() != artifact_id) continue;
    const boost::json::value* path = o.if_contains("localPath");
    // "path" is used only when "localPath" is absent. A "localPath" that is present but not a
    // string ends in the error below without trying the other key.
    if (path == nullptr) path = o.if_contains("path");
    if (path == nullptr || !path->is_string())
      return fail("artifact 缺少 localPath: {}", artifact_id);
    std::error_code ec;
    const std::string text(path->get_string());
    // The error_code form reports a failed lookup without throwing; such a failure is answered
    // like a missing file.
    if (!std::filesystem::exists(text, ec) || ec) return fail("artifact 文件不存在: {}", text);
    return text;
  }
  return fail("artifact 不存在: {}", artifact_id);
}

Result<std::map<std::string, std::optional<WorkflowRunSummary>>>
latest_workflow_runs_by_workflow_ids(const std::vector<std::string>& workflow_ids) {
  std::map<std::string, std::optional<WorkflowRunSummary>> out;
  for (const auto& id : workflow_ids) {
    // Each id that is not blank gets an entry up front, so a workflow without runs is reported
    // with an empty value. Ids are trimmed and repeated ones merge: "wf_1" and " wf_1 " give one
    // entry.
    if (!is_blank(id)) out.emplace(std::string(trim(id)), std::nullopt);
  }
  if (out.empty()) return out;
  NUVRA_TRY(import_legacy_workflow_runs_json());
  NUVRA_TRY_LET(auto c, storage::open_app_database());
  std::map<std::string, std::string> latest;
  {
    NUVRA_TRY_LET(auto st, c.prepare("SELECT id, workflow_id FROM execution_runs WHERE kind = "
                                     "'workflow' AND workflow_id IS NOT NULL ORDER BY started_at "
                                     "DESC, created_at DESC"));
    // Rows come newest first and emplace keeps the first value for a key, so the first row seen
    // for a workflow is its latest run. Reading stops as soon as each requested workflow has one;
    // if some have no runs, it goes on to the last row.
    while (latest.size() < out.size()) {
      NUVRA_TRY_LET(auto step, st.step());
      if (step != storage::StepResult::kRow) break;
      const std::string workflow_id = st.column_text(1);
      if (out.contains(workflow_id)) latest.emplace(workflow_id, st.column_text(0));
    }
  }
  NUVRA_TRY_LET(auto summaries, collect_latest_workflow_summaries(c, latest));
  // Workflows missing from the summaries keep the empty value they were given at the start.
  for (auto& [workflow_id, summary] : summaries) out[workflow_id] = std::move(summary);
  return out;
}

Result<std::map<std::string, WorkflowRunSummary>> collect_latest_workflow_summaries(
    storage::Connection& c, const std::map<std::string, std::string>& latest_run_ids) {
  std::map<std::string, WorkflowRunSummary> out;
  for (const auto& [workflow_id, run_id] : latest_run_ids) {
    auto stored = load_workflow_execution_run(c, run_id);
    // One run that cannot be read fails the whole call, whereas a run that no longer exists is
    // left out.
    if (!stored) return fail("读取 Workflow latest summary 失败: {}", stored.error().text());
    if (!*stored) continue;
    out.emplace(workflow_id, workflow_run_summary_from_record((*stored)->detail.run));
  }
  return out;
}

WorkflowRunSummary workflow_run_summary_from_record(const WorkflowRun& r) {
  WorkflowRunSummary s;
  s.id = r.id;
  s.workflow_id = r.workflow_id;
  s.company_id = r.company_id;
  s.project_id = r.project_id;
  s.inbox_task_id = r.inbox_task_id;
  s.workflow_version = r.workflow_version;
  s.status = r.status;
  // Derived from the status text again, so the summary does not depend on the public status stored
  // in the record.
  s.public_status = parse_workflow_run_status(r.status);
  s.started_at = r.started_at;
  s.finished_at = r.finished_at;
  // The duration is filled in only for a finished run whose two timestamps both parse. An end 2.5
  // seconds after the start gives 2500; an end before the start, as after a clock change, gives 0
  // and not a negative value.
  if (r.finished_at) {
    auto a = parse_rfc3339(r.started_at);
    auto b = parse_rfc3339(*r.finished_at);
    if (a && b) {
      s.duration_ms = std::max<std::int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(*b - *a).count());
    }
  }
  s.error = r.error;
  return s;
}

Result<WorkflowRunDetail> load_workflow_run_for_quick_entry(std::string_view run_id) {
  NUVRA_TRY_LET(auto stored, require_run(run_id));
  // Brings the fields that depend on the status in line with its text in the returned copy;
  // nothing is stored.
  stored.detail.run = set_workflow_run_status_from_text(std::move(stored.detail.run));
  return std::move(stored.detail);
}

// Has no way to report an error: if the database or the query cannot be opened the list is empty,
// and if a step fails it holds the rows read so far. Callers cannot tell this from having no
// bindings.
std::vector<WorkflowBindingCount> count_role_workflow_bindings() {
  std::vector<WorkflowBindingCount> out;
  auto c = storage::open_app_database();
  if (!c) return out;
  auto st = c->prepare(
      "SELECT workflow_id, COUNT(1) AS bound_count\nFROM role_workflow_bindings\nGROUP BY "
      "workflow_id");
  if (!st) return out;
  for (;;) {
    auto step = st->step();
    if (!step || *step != storage::StepResult::kRow) break;
    // A group whose workflow id is null or not text has no usable key and is skipped.
    if (st->column_type(0) != storage::ColumnType::kText) continue;
    const std::int64_t n = st->column_int64(1);
    out.push_back({st->column_text(0), n < 1 ? 0u : static_cast<std::uint32_t>(n)});
  }
  return out;
}

}  // namespace nuvra::domain::workflow
