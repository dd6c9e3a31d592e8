// Inserting, saving and loading workflow runs through the execution ledger.
#include "domain/workflow/workflow_execution_store.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "domain/execution_ledger/execution_runs.h"
#include "domain/execution_ledger/ledger_json.h"
#include "domain/execution_ledger/owner_lifecycle.h"
#include "domain/execution_ledger/transitions.h"
#include "domain/workflow/memory_admission.h"
#include "domain/workflow/workflow_projections.h"
#include "storage/read_snapshot.h"
#include "storage/rows.h"
#include "utils/json_members.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::workflow {
namespace {

namespace el = execution_ledger;
using el::ExecutionRunState;

// Approvals are stored as events of this type. write_approvals_snapshot appends the whole list and
// load_approvals takes the newest event, so both must use this same text.
constexpr std::string_view kApprovalsSnapshotEvent = "workflow.approvals.snapshot";

// Gathers the parts of a run that the mapped columns do not hold. map_workflow_execution_run_row
// reads them back by these keys, except "publicStatus", which it works out again from the status,
// so a renamed key would silently fall back to a default on load.
boost::json::value run_context_document(const WorkflowRun& run) {
  boost::json::object doc;
  doc["workflowVersion"] = run.workflow_version;
  doc["workflowStatus"] = run.status;
  doc["publicStatus"] = run.public_status;
  doc["inboxTaskId"] = run.inbox_task_id ? boost::json::value(*run.inbox_task_id) : nullptr;
  doc["input"] = run.input;
  doc["context"] = run.context;
  return doc;
}

// Gives the trimmed text, or nothing when `v` is no object or the member is missing, not a string
// or blank. So " r1 " gives "r1", while "  ", 5 and null give nothing.
std::optional<std::string> text_at(const boost::json::value& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  const auto* member = v.get_object().if_contains(key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  std::string_view text = trim(member->get_string());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// The role comes from "executionScope" inside the run's context. The insert stores it on the run
// and a later save compares it again, so a save whose context names another role is refused.
std::optional<std::string> role_id_of(const WorkflowRun& run) {
  if (!run.context.is_object()) return std::nullopt;
  const auto* scope = run.context.get_object().if_contains("executionScope");
  return scope ? text_at(*scope, "roleId") : std::nullopt;
}

// The node run as the image last wrote it, when the image holds it at the same place.
const WorkflowRunNode* saved_node_run(const WorkflowRunSaveImage* previous, std::size_t index,
                                      std::string_view node_id) {
  // Matches by place and id together. A node run that has moved to another index counts as not
  // saved and is written again, which costs an upsert but loses nothing. The pointer refers into
  // the image and holds while the image is unchanged.
  if (previous == nullptr || index >= previous->node_runs.size()) return nullptr;
  const WorkflowRunNode& saved = previous->node_runs[index];
  return saved.node_id == node_id ? &saved : nullptr;
}

// A step row the save leaves as it is still gets the save's time, as a write of every row would
// give it.
Status touch_unchanged_steps(storage::Connection& c, std::string_view run_id,
                             const boost::json::array& step_keys, std::string_view now_text) {
  // Without skipped steps there is nothing to stamp, so no statement is prepared.
  if (step_keys.empty()) return ok();
  // The keys travel as one JSON array that json_each unpacks, so the statement has three
  // parameters however many steps there are. IS NOT also matches a NULL time, which a plain !=
  // would pass over.
  NUVRA_TRY_LET(auto st, c.prepare("UPDATE execution_steps SET updated_at = ?2 WHERE run_id = ?1 "
                                   "AND updated_at IS NOT ?2 AND step_key IN (SELECT value "
                                   "FROM json_each(?3))"));
  NUVRA_TRY(st.bind_text(1, run_id));
  NUVRA_TRY(st.bind_text(2, now_text));
  NUVRA_TRY(st.bind_text(3, json::write(boost::json::value(step_keys))));
  return st.run();
}

// `previous`: the image of what the stored rows hold, or none to write every row.
// `now_text`: the time of the write the steps belong to.
Status write_node_steps(storage::Connection& c, const WorkflowRunDetail& detail,
                        WorkflowRunProjectionDir& dirs, std::string_view now_text,
                        const WorkflowRunSaveImage* previous = nullptr) {
  // The step's kind is the node's type in the run's own definition snapshot. emplace keeps the
  // first entry if an id occurs twice.
  std::unordered_map<std::string, std::string> types;
  for (const auto& node : detail.run.definition_snapshot.nodes) types.emplace(node.id, node.type);
  boost::json::array unchanged;
  for (std::size_t index = 0; index < detail.node_runs.size(); ++index) {
    const WorkflowRunNode& node = detail.node_runs[index];
    // The whole node run is compared, so a change in any compared field, a log line included,
    // sends it through the full write. An equal one skips both its projections and its row.
    if (const auto* saved = saved_node_run(previous, index, node.node_id);
        saved != nullptr && *saved == node) {
      unchanged.emplace_back(node.node_id);
      continue;
    }
    // Runs before this node's projections are written, so an id that cannot be made into a segment
    // stops the save first. The segment also goes into the step row's id.
    NUVRA_TRY_LET(auto segment, workflow_projection_segment("node", node.node_id));
    // Passed as a callable, so the directory is asked for when the projection writer calls it and
    // not for each node in advance.
    auto node_dir = [&] { return dirs.node_dir(node.node_id); };
    NUVRA_TRY_LET(auto input, write_bounded_workflow_projection(
                                  "workflow node input", node.input_resolved, node_dir, "input"));
    // Wrapped in a lambda so that a failure in any step of the write returns to one place, where
    // the node id is added to the message.
    auto write = [&]() -> Status {
      boost::json::array artifacts(node.artifacts.begin(), node.artifacts.end());
      boost::json::array logs;
      for (const auto& line : node.logs) logs.emplace_back(line);
      // Output, artifacts and logs share the one output_json column.
      // map_workflow_execution_step_row takes them apart by these same three keys.
      boost::json::value output = boost::json::object{
          {"output", node.output}, {"artifacts", std::move(artifacts)}, {"logs", std::move(logs)}};
      NUVRA_TRY_LET(auto output_text, write_bounded_workflow_projection(
                                          "workflow node output", output, node_dir, "output"));
      // On a second write of the same run and step the row keeps its id, created_at,
      // condition_json and error_code, as the update list leaves them out. ?12 fills both
      // created_at and updated_at on a first insert, and ?13 is the idempotency key although it
      // stands between ?6 and ?7.
      NUVRA_TRY_LET(auto st,
                    c.prepare("INSERT INTO execution_steps (id, run_id, step_key, kind, status, "
                              "attempt, idempotency_key, input_json, output_json, "
                              "condition_json, error_code, error_summary, started_at, "
                              "finished_at, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, "
                              "?6, ?13, ?7, ?8, '{}', NULL, ?9, ?10, ?11, ?12, ?12) "
                              "ON CONFLICT(run_id, step_key) DO UPDATE SET kind = excluded.kind, "
                              "status = excluded.status, attempt = excluded.attempt, "
                              "idempotency_key = excluded.idempotency_key, "
                              "input_json = excluded.input_json, "
                              "output_json = excluded.output_json, "
                              "error_summary = excluded.error_summary, "
                              "started_at = excluded.started_at, "
                              "finished_at = excluded.finished_at, "
                              "updated_at = excluded.updated_at"));
      // A node run whose id the definition does not contain is still stored, under the general
      // kind "workflow_node".
      auto found = types.find(node.node_id);
      NUVRA_TRY(st.bind_text(1, fmt::format("workflow-step-{}-{}", detail.run.id, segment)));
      NUVRA_TRY(st.bind_text(2, detail.run.id));
      NUVRA_TRY(st.bind_text(3, node.node_id));
      NUVRA_TRY(
          st.bind_text(4, found == types.end() ? std::string("workflow_node") : found->second));
      NUVRA_TRY(st.bind_text(5, node.status));
      NUVRA_TRY(st.bind_int64(6, node.attempt));
      NUVRA_TRY(st.bind_text(7, input));
      NUVRA_TRY(st.bind_text(8, output_text));
      NUVRA_TRY(storage::bind_optional_text(st, 9, node.error));
      NUVRA_TRY(storage::bind_optional_text(st, 10, node.started_at));
      NUVRA_TRY(storage::bind_optional_text(st, 11, node.finished_at));
      NUVRA_TRY(st.bind_text(12, now_text));
      // A node run at attempt 0 gets a NULL key; from attempt 1 on the key changes with each
      // attempt.
      std::optional<std::string> key;
      if (node.attempt > 0) key = node_attempt_key(detail.run.id, node.node_id, node.attempt);
      NUVRA_TRY(storage::bind_optional_text(st, 13, key));
      return st.run();
    };
    if (auto s = write(); !s) {
      return fail("写入 Workflow execution step 失败({}): {}", node.node_id, s.error().text());
    }
  }
  // Runs once after the loop, so the skipped steps cost one UPDATE together and not one each.
  if (auto s = touch_unchanged_steps(c, detail.run.id, unchanged, now_text); !s) {
    return fail(s.error().with_prefix("写入 Workflow execution step 失败: "));
  }
  return ok();
}

// The payload has to be admitted as ledger JSON before a sequence number is taken or a row
// written. A refusal therefore leaves no event behind.
Status append_workflow_event(storage::Connection& c, std::string_view run_id, std::string_view type,
                             ExecutionRunState state, std::optional<std::string> summary,
                             const boost::json::value& payload, std::string_view occurred_at) {
  NUVRA_TRY_LET(const std::string text, el::admit_ledger_json("workflow event payload", payload));
  return append_workflow_execution_event(c, run_id, type, el::execution_run_state_name(state),
                                         summary, text, occurred_at);
}

// Appends the complete list each time, even an empty one. That is what lets a load see that
// approvals have gone: the newest event replaces the earlier ones as a whole and nothing is
// merged.
Status write_approvals_snapshot(storage::Connection& c, const WorkflowRunDetail& detail,
                                ExecutionRunState state, WorkflowRunProjectionDir& dirs,
                                std::string_view now_text) {
  boost::json::array approvals;
  for (const auto& approval : detail.approvals) approvals.push_back(to_json_value(approval));
  boost::json::value payload = boost::json::object{{"approvals", std::move(approvals)}};
  NUVRA_TRY_LET(auto stored,
                bounded_workflow_projection_value(
                    "workflow approvals", payload, [&] { return dirs.run_dir(); }, "approvals"));
  return append_workflow_event(c, detail.run.id, kApprovalsSnapshotEvent, state, std::nullopt,
                               stored, now_text);
}

// An absent snapshot and a payload without "approvals" both give an empty list, while a list that
// cannot be parsed is an error. The lambda lets the query's failures share one prefix.
Result<std::vector<WorkflowApprovalRecord>> load_approvals(storage::Connection& c,
                                                           std::string_view run_id) {
  auto latest = [&]() -> Result<std::optional<std::string>> {
    NUVRA_TRY_LET(auto st, c.prepare("SELECT payload_json FROM execution_events WHERE run_id = "
                                     "?1 AND event_type = ?2 ORDER BY sequence DESC LIMIT 1"));
    NUVRA_TRY(st.bind_text(1, run_id));
    NUVRA_TRY(st.bind_text(2, kApprovalsSnapshotEvent));
    NUVRA_TRY_LET(auto step, st.step());
    if (step != storage::StepResult::kRow) return std::optional<std::string>();
    // The text is put into a string of its own here, because the statement ends with the lambda.
    return std::optional<std::string>(st.column_text(0));
  }();
  if (!latest) return fail(latest.error().with_prefix("读取 Workflow approvals snapshot 失败: "));
  if (!*latest) return std::vector<WorkflowApprovalRecord>();
  NUVRA_TRY_LET(const std::string payload, read_workflow_external_projection_text(**latest));
  // The approvals are read from their text, so an approval that names a key twice fails the
  // read; the snapshot's own keys keep the last value, as the parse has them.
  const std::optional<std::string_view> list = json::member_text(payload, "approvals");
  // `list` is a view into `payload`, so `payload` has to stay alive until the parse below is done.
  if (!list) return std::vector<WorkflowApprovalRecord>();
  auto approvals = from_json_text<std::vector<WorkflowApprovalRecord>>(*list);
  if (!approvals) {
    return fail(approvals.error().with_prefix("解析 Workflow approvals snapshot 失败: "));
  }
  return std::move(*approvals);
}

// The start time is the creation time while the run has not started; the state version
// comes along for the saves that follow a load.
constexpr std::string_view kWorkflowRunSelect =
    "SELECT id, workflow_id, company_id, project_id, state, context_json, "
    "definition_snapshot_json, COALESCE(started_at, created_at) AS started_at, finished_at, "
    "error_summary, state_version FROM execution_runs WHERE id = ?1 AND kind = 'workflow'";

// Has no ORDER BY, since the wanted order is that of the nodes in the definition snapshot, which
// SQL does not know. load_workflow_execution_run sorts after reading. The mapper reads by column
// name, so the names matter and their places do not.
constexpr std::string_view kWorkflowStepSelect =
    "SELECT run_id, step_key, status, attempt, input_json, output_json, started_at, "
    "finished_at, error_summary FROM execution_steps WHERE run_id = ?1";

// Turns one row of kWorkflowRunSelect into a run without its steps or approvals, which
// load_workflow_execution_run adds. The context document is read early because both the status and
// several plain fields depend on it.
Result<StoredWorkflowRun> map_workflow_execution_run_row(const storage::Statement& st) {
  storage::RowReader row(st);
  StoredWorkflowRun out;
  WorkflowRun& run = out.detail.run;
  NUVRA_TRY_ASSIGN(run.id, row.text("id"));
  NUVRA_TRY_LET(auto workflow_id, row.optional_text("workflow_id"));
  // A NULL workflow id becomes the empty string. Such a run can be read, but
  // validate_workflow_run_identity refuses to save it.
  run.workflow_id = workflow_id.value_or("");
  NUVRA_TRY_ASSIGN(run.company_id, row.optional_text("company_id"));
  NUVRA_TRY_ASSIGN(run.project_id, row.optional_text("project_id"));
  NUVRA_TRY_LET(const std::string state_text, row.text("state"));
  NUVRA_TRY_ASSIGN(out.state, el::parse_execution_run_state(state_text));
  NUVRA_TRY_ASSIGN(out.state_version, row.int64("state_version"));
  NUVRA_TRY_LET(const std::string context_text, row.text("context_json"));
  NUVRA_TRY_LET(const boost::json::value doc, read_workflow_external_projection(context_text));
  NUVRA_TRY_LET(auto snapshot_text, row.optional_text("definition_snapshot_json"));
  // A run cannot be mapped without its definition: the version, the node order and the kinds of
  // its steps are drawn from it.
  if (!snapshot_text) return fail("definition snapshot: missing");
  NUVRA_TRY_LET(const std::string snapshot_value,
                read_workflow_external_projection_text(*snapshot_text));
  // Read from its text: a definition that names a key twice fails the read of the run.
  auto snapshot = from_json_text<WorkflowDefinition>(snapshot_value);
  if (!snapshot) return fail(snapshot.error().with_prefix("definition snapshot: "));
  run.definition_snapshot = std::move(*snapshot);
  // Needs both the parsed state and the context document, as the state alone cannot tell "success"
  // from "partial_success". The public status is then derived from this word and not from the
  // stored copy.
  run.status = workflow_status_of_state(out.state, doc);
  run.public_status = parse_workflow_run_status(run.status);
  // Empty objects stand in when the document is no object or lacks these members, so a later
  // reader finds an object and not null. A stored member replaces them whatever its type.
  run.input = boost::json::object();
  run.context = boost::json::object();
  // The definition's version is the fallback, and a "workflowVersion" in the context document
  // takes its place below.
  run.workflow_version = run.definition_snapshot.version;
  if (doc.is_object()) {
    const auto& o = doc.get_object();
    run.inbox_task_id = text_at(doc, "inboxTaskId");
    if (const auto* v = o.if_contains("input")) run.input = *v;
    if (const auto* v = o.if_contains("context")) run.context = *v;
    // Boost.JSON keeps a parsed 3 as a signed integer, while a value built from an unsigned one
    // stays unsigned, so both kinds are tested. A negative or fractional number leaves the
    // definition's version in place.
    if (const auto* v = o.if_contains("workflowVersion"); v && v->is_uint64()) {
      run.workflow_version = static_cast<std::uint32_t>(v->get_uint64());
    } else if (v && v->is_int64() && v->get_int64() >= 0) {
      run.workflow_version = static_cast<std::uint32_t>(v->get_int64());
    }
  }
  NUVRA_TRY_ASSIGN(run.started_at, row.text("started_at"));
  NUVRA_TRY_ASSIGN(run.finished_at, row.optional_text("finished_at"));
  NUVRA_TRY_ASSIGN(run.error, row.optional_text("error_summary"));
  return out;
}

Result<WorkflowRunNode> map_workflow_execution_step_row(const storage::Statement& st) {
  storage::RowReader row(st);
  WorkflowRunNode n;
  NUVRA_TRY_ASSIGN(n.run_id, row.text("run_id"));
  NUVRA_TRY_ASSIGN(n.node_id, row.text("step_key"));
  NUVRA_TRY_ASSIGN(n.status, row.text("status"));
  NUVRA_TRY_LET(const std::int64_t attempt, row.int64("attempt"));
  // The column is a signed 64-bit integer and the field an unsigned 32-bit one. Clamping first
  // keeps the cast from wrapping: -1 becomes 0 and 5000000000 becomes 4294967295.
  n.attempt = static_cast<std::uint32_t>(std::clamp<std::int64_t>(attempt, 0, UINT32_MAX));
  NUVRA_TRY_LET(const std::string input_text, row.text("input_json"));
  NUVRA_TRY_ASSIGN(n.input_resolved, read_workflow_external_projection(input_text));
  NUVRA_TRY_LET(const std::string output_text, row.text("output_json"));
  NUVRA_TRY_LET(const boost::json::value output, read_workflow_external_projection(output_text));
  // Undoes the packing in write_node_steps. A document that is no object, or a missing member,
  // leaves the field at its default and is no error.
  if (output.is_object()) {
    const auto& o = output.get_object();
    if (const auto* v = o.if_contains("output")) n.output = *v;
    if (const auto* v = o.if_contains("artifacts"); v && v->is_array()) {
      n.artifacts.assign(v->get_array().begin(), v->get_array().end());
    }
    if (const auto* v = o.if_contains("logs"); v && v->is_array()) {
      for (const auto& line : v->get_array()) {
        // Entries that are not strings are dropped, so the log can come back shorter than the
        // stored array.
        if (line.is_string()) n.logs.emplace_back(line.get_string());
      }
    }
  }
  NUVRA_TRY_ASSIGN(n.started_at, row.optional_text("started_at"));
  NUVRA_TRY_ASSIGN(n.finished_at, row.optional_text("finished_at"));
  NUVRA_TRY_ASSIGN(n.error, row.optional_text("error_summary"));
  return n;
}

}  // namespace

Status append_workflow_execution_event(storage::Connection& c, std::string_view run_id,
                                       std::string_view event_type,
                                       std::optional<std::string_view> state,
                                       std::optional<std::string_view> summary,
                                       std::string_view payload_json,
                                       std::string_view occurred_at) {
  // Numbers count up within one run: the first event gets 1, and after a highest number of 7 the
  // next is 8. The number is read in one statement and used in another, so both should lie in the
  // same write transaction, or a second writer could pick the same number.
  auto sequence = [&]() -> Result<std::int64_t> {
    NUVRA_TRY_LET(auto st, c.prepare("SELECT COALESCE(MAX(sequence), 0) + 1 FROM "
                                     "execution_events WHERE run_id = ?1"));
    NUVRA_TRY(st.bind_text(1, run_id));
    // An aggregate without GROUP BY yields one row even for a run without events, so the step
    // result needs no test.
    NUVRA_TRY(st.step());
    return st.column_int64(0);
  }();
  if (!sequence) {
    return fail(sequence.error().with_prefix("读取 Workflow execution event sequence 失败: "));
  }
  auto insert = [&]() -> Status {
    // The event belongs to the run as a whole, hence the fixed NULL for step_key. `state` and
    // `summary` may be absent and are then stored as NULL.
    NUVRA_TRY_LET(auto st, c.prepare("INSERT INTO execution_events (id, run_id, sequence, "
                                     "event_type, state, step_key, summary, payload_json, "
                                     "occurred_at) VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6, ?7, ?8)"));
    NUVRA_TRY(st.bind_text(1, el::new_ledger_id("workflow-event-")));
    NUVRA_TRY(st.bind_text(2, run_id));
    NUVRA_TRY(st.bind_int64(3, *sequence));
    NUVRA_TRY(st.bind_text(4, event_type));
    NUVRA_TRY(storage::bind_optional_text(st, 5, state));
    NUVRA_TRY(storage::bind_optional_text(st, 6, summary));
    NUVRA_TRY(st.bind_text(7, payload_json));
    NUVRA_TRY(st.bind_text(8, occurred_at));
    return st.run();
  };
  if (auto s = insert(); !s)
    return fail(s.error().with_prefix("写入 Workflow execution event 失败: "));
  return ok();
}

// Joins the three parts with colons, so run "r1", node "n1" and attempt 2 give "r1:n1:2".
// write_node_steps stores this as the step's idempotency key, so a new format would no longer
// match rows already written.
std::string node_attempt_key(std::string_view run_id, std::string_view node_id,
                             std::uint32_t attempt) {
  return fmt::format("{}:{}:{}", run_id, node_id, attempt);
}

// Passes no image, so each node run in `detail` is written in full. It touches neither the run row
// nor its events or version.
Status write_workflow_node_steps(storage::Connection& c, const WorkflowRunDetail& detail) {
  WorkflowRunProjectionDir dirs(c, detail.run);
  return write_node_steps(c, detail, dirs, now_rfc3339());
}

// Maps the workflow's own words to ledger states and fails on an unknown word. "success" and
// "partial_success" both become kCompleted, so the difference survives just in the
// "workflowStatus" of the context document. A new status needs an entry here before a run that
// carries it can be inserted or saved.
Result<ExecutionRunState> execution_state_for_workflow_status(std::string_view status) {
  struct Entry {
    std::string_view status;
    ExecutionRunState state;
  };
  static constexpr Entry kMapping[] = {
      {"created", ExecutionRunState::kCreated},
      {"queued", ExecutionRunState::kQueued},
      {"claimed", ExecutionRunState::kClaimed},
      {"running", ExecutionRunState::kRunning},
      {"waiting_approval", ExecutionRunState::kWaitingApproval},
      {"waiting_retry", ExecutionRunState::kWaitingRetry},
      {"paused", ExecutionRunState::kPaused},
      {"reconcile_required", ExecutionRunState::kReconcileRequired},
      {"success", ExecutionRunState::kCompleted},
      {"partial_success", ExecutionRunState::kCompleted},
      {"blocked", ExecutionRunState::kBlocked},
      {"failed", ExecutionRunState::kFailed},
      {"canceled", ExecutionRunState::kCancelled},
      {"expired", ExecutionRunState::kExpired},
  };
  for (const auto& e : kMapping) {
    if (e.status == status) return e.state;
  }
  return fail("unsupported workflow domain lifecycle state: {}", status);
}

// The way back from a ledger state to a workflow word. The state decides first and the document is
// consulted for a completed run alone, so a failed run whose document still says "partial_success"
// is not reported as that.
std::string workflow_status_of_state(ExecutionRunState state,
                                     const boost::json::value& run_context_document) {
  if (state == ExecutionRunState::kCompleted &&
      text_at(run_context_document, "workflowStatus") == "partial_success") {
    return "partial_success";
  }
  // Every lifecycle state has a workflow word.
  return std::string(*el::execution_state_label(el::ExecutionRunKind::kWorkflow, state));
}

// Insert and save both call this before they write. Steps are stored under the id of `detail.run`,
// so a node run that names another run would otherwise be filed under the wrong one.
Status validate_workflow_run_identity(const WorkflowRunDetail& detail) {
  if (is_blank(detail.run.id)) return fail("workflow run id 不能为空");
  if (is_blank(detail.run.workflow_id)) return fail("workflow id 不能为空");
  for (const auto& node : detail.node_runs) {
    if (node.run_id != detail.run.id || is_blank(node.node_id)) {
      return fail("workflow run {} 包含无效 node run identity", detail.run.id);
    }
  }
  return ok();
}

// Finds tenant and company in two stages: from the run's project if that gives a tenant, else from
// the default tenant. A failed query is an error, whereas a project that is not found just moves
// on to the second stage.
Result<WorkflowRunTenancy> resolve_workflow_execution_scope(storage::Connection& c,
                                                            const WorkflowRun& run) {
  if (run.project_id) {
    auto project = [&]() -> Result<std::optional<WorkflowRunTenancy>> {
      NUVRA_TRY_LET(auto st, c.prepare("SELECT tenant_id, company_id FROM projects WHERE id = ?1"));
      NUVRA_TRY(st.bind_text(1, *run.project_id));
      NUVRA_TRY_LET(auto step, st.step());
      if (step != storage::StepResult::kRow) return std::optional<WorkflowRunTenancy>();
      WorkflowRunTenancy found{storage::optional_text(st, 0), storage::optional_text(st, 1)};
      // A project without a usable tenant is treated like an unknown project, and its company is
      // then dropped as well.
      if (!found.tenant_id || is_blank(*found.tenant_id))
        return std::optional<WorkflowRunTenancy>();
      // The company named by the run takes precedence over the project's.
      if (run.company_id) found.company_id = run.company_id;
      return std::optional<WorkflowRunTenancy>(std::move(found));
    }();
    if (!project) return fail(project.error().with_prefix("读取 Workflow project scope 失败: "));
    if (*project) return std::move(**project);
  }
  auto tenant = [&]() -> Result<std::optional<std::string>> {
    // If no tenant has this slug the result carries no tenant and is still a success. The callers
    // decide what an absent tenant means.
    NUVRA_TRY_LET(auto st,
                  c.prepare("SELECT id FROM tenants WHERE slug = 'local-default' LIMIT 1"));
    NUVRA_TRY_LET(auto step, st.step());
    if (step != storage::StepResult::kRow) return std::optional<std::string>();
    return storage::optional_text(st, 0);
  }();
  if (!tenant) return fail(tenant.error().with_prefix("读取默认 Workflow tenant scope 失败: "));
  return WorkflowRunTenancy{std::move(*tenant), run.company_id};
}

// Creates the ledger run and then writes its steps, its first event and its approvals. A
// `source_digest` marks an import, which may arrive in any mapped state; without one the run must
// be created or queued. These are several statements, so the caller's transaction is what makes
// them take effect together.
Status insert_workflow_execution(storage::Connection& c, const WorkflowRunDetail& detail,
                                 const std::optional<std::string>& source_digest,
                                 const std::optional<std::string>& parent_execution_run_id) {
  NUVRA_TRY(validate_workflow_run_identity(detail));
  NUVRA_TRY_LET(auto state, execution_state_for_workflow_status(detail.run.status));
  const bool fresh = state == ExecutionRunState::kCreated || state == ExecutionRunState::kQueued;
  // Without this rule a caller could insert a run that is already running and so pass by the
  // claim, the lease and the transition checks.
  if (!fresh && !source_digest) {
    return fail(
        "fresh Workflow execution must start created or queued; lifecycle changes require the "
        "claim/transition owner: {}",
        el::execution_run_state_name(state));
  }
  const WorkflowRun& run = detail.run;
  el::NewExecutionRun request;
  request.kind = el::ExecutionRunKind::kWorkflow;
  // save_workflow_execution compares the owner kind and owner id again, so these values and the
  // ones tested there must change together.
  request.owner_kind = "workflow_run";
  request.owner_id = run.id;
  request.id = run.id;
  NUVRA_TRY_LET(auto tenancy, resolve_workflow_execution_scope(c, run));
  request.tenant_id = std::move(tenancy.tenant_id);
  request.company_id = std::move(tenancy.company_id);
  request.project_id = run.project_id;
  request.role_id = role_id_of(run);
  request.workflow_id = run.workflow_id;
  // Derived from the run id alone, so a repeated insert of run "r1" presents the same key
  // "workflow-run:r1" again.
  request.idempotency_key = "workflow-run:" + run.id;
  request.next_eligible_at = text_at(run.context, "nextEligibleAt");
  // The child takes over its parent's root, which keeps a whole tree of runs under one root id. A
  // parent that does not exist stops the insert before the new run is created.
  if (parent_execution_run_id) {
    NUVRA_TRY_LET(auto parent, el::load_parent_scope(c, *parent_execution_run_id));
    if (!parent) return fail("parent execution run does not exist: {}", *parent_execution_run_id);
    request.parent_run_id = *parent_execution_run_id;
    request.root_run_id = parent->root_run_id;
    // The parent fills gaps and overrides nothing. Its tenant is used when neither the project nor
    // the default tenant supplied one.
    if (!request.tenant_id) request.tenant_id = parent->tenant_id;
    if (!request.company_id) request.company_id = parent->company_id;
  }
  WorkflowRunProjectionDir dirs(c, run);
  // Called for its check alone: a run id that cannot serve as a segment fails here, before a
  // projection is written for it.
  NUVRA_TRY(workflow_projection_segment("run", run.id));
  auto run_dir = [&] { return dirs.run_dir(); };
  // The policy is the settings part of the definition snapshot, stored apart from it. The three
  // projections are made before the ledger call, so a failure in one of them leaves no run row.
  NUVRA_TRY_ASSIGN(request.execution_policy,
                   bounded_workflow_projection_value(
                       "workflow execution policy", to_json_value(run.definition_snapshot.settings),
                       run_dir, "execution-policy"));
  NUVRA_TRY_ASSIGN(request.context,
                   bounded_workflow_projection_value(
                       "workflow run context", run_context_document(run), run_dir, "run-context"));
  NUVRA_TRY_ASSIGN(
      request.definition_snapshot,
      bounded_workflow_projection_value("workflow definition snapshot",
                                        workflow_definition_to_json(run.definition_snapshot),
                                        run_dir, "definition-snapshot"));
  // An imported run enters the ledger as queued whatever its state, and the UPDATE below then sets
  // the real one.
  request.initial_state = fresh ? state : ExecutionRunState::kQueued;
  // One time for the run, its steps and its first events.
  const Timestamp instant = now();
  const std::string now_text = format_rfc3339(instant);
  request.created_at = instant;
  auto created = el::create_execution_run(c, request);
  if (!created) return fail(created.error().with_prefix("创建 Workflow execution run 失败: "));
  if (!fresh) {
    // The ledger creates only fresh runs; an imported one is put in its recorded state here.
    auto restored = [&]() -> Status {
      // Sets the state directly instead of through ledger transitions, since an import records
      // what has already happened. It leaves state_version as the creation set it.
      NUVRA_TRY_LET(auto st, c.prepare("UPDATE execution_runs SET state = ?2, started_at = ?3, "
                                       "finished_at = ?4, error_summary = ?5, "
                                       "terminal_verdict = ?6 WHERE id = ?1"));
      NUVRA_TRY(st.bind_text(1, run.id));
      NUVRA_TRY(st.bind_text(2, el::execution_run_state_name(state)));
      NUVRA_TRY(st.bind_text(3, run.started_at));
      NUVRA_TRY(storage::bind_optional_text(st, 4, run.finished_at));
      NUVRA_TRY(storage::bind_optional_text(st, 5, run.error));
      // A verdict belongs to a finished run: a terminal state stores its own name and any other
      // state stores NULL.
      std::optional<std::string> verdict;
      if (el::is_terminal(state)) verdict = std::string(el::execution_run_state_name(state));
      NUVRA_TRY(storage::bind_optional_text(st, 6, verdict));
      return st.run();
    }();
    if (!restored) return fail(restored.error().with_prefix("创建 Workflow execution run 失败: "));
  }
  // Comes after the creation of the run because the step rows refer to it by id.
  NUVRA_TRY(write_node_steps(c, detail, dirs, now_text));
  // Carries the state the run really has, so the first event of an imported run can already show a
  // finished one.
  NUVRA_TRY(append_workflow_event(c, run.id, "workflow.run.created", state,
                                  std::string("Workflow run created"),
                                  boost::json::object{{"workflowStatus", run.status}}, now_text));
  NUVRA_TRY(write_approvals_snapshot(c, detail, state, dirs, now_text));
  // The digest is kept in an event of its own, so the origin of an imported run can be found later
  // without a column for it.
  if (source_digest) {
    NUVRA_TRY(append_workflow_event(
        c, run.id, "workflow.legacy_imported", state, std::string("Imported from legacy runs.json"),
        boost::json::object{{"sourceDigest", *source_digest}}, now_text));
  }
  return ok();
}

// Brings the image up to what the rows hold after a save. `state_version` should be the version
// that save returned, because save_workflow_execution ignores an image whose version differs from
// the one it expects.
void remember_workflow_run_save(WorkflowRunSaveImage& image, const WorkflowRunDetail& detail,
                                std::int64_t state_version) {
  // An image of another run is started afresh, so none of that run's nodes can pass for this
  // one's.
  if (image.run_id != detail.run.id) image = WorkflowRunSaveImage{detail.run.id};
  image.state_version = state_version;
  // A status that maps to no state leaves the image unsealed and is no error here.
  const auto state = execution_state_for_workflow_status(detail.run.status);
  image.sealed = state && el::is_terminal(*state);
  // Compared before copying, so a definition that has not changed is not copied again on each
  // save.
  if (!image.definition_snapshot || *image.definition_snapshot != detail.run.definition_snapshot) {
    image.definition_snapshot = detail.run.definition_snapshot;
  }
  // With a different number of nodes the places no longer correspond and the list is copied whole.
  // With equal numbers just the changed entries are copied: one of forty if one node moved on.
  if (image.node_runs.size() != detail.node_runs.size()) {
    image.node_runs = detail.node_runs;
    return;
  }
  for (std::size_t i = 0; i < detail.node_runs.size(); ++i) {
    if (image.node_runs[i] != detail.node_runs[i]) image.node_runs[i] = detail.node_runs[i];
  }
}

// Checks first and writes afterwards: identity, scope, version, state and lease must hold before
// the run row, steps, approvals and ledger move are written. It returns the version to expect at
// the next save. A failure after the first write leaves the undoing to the caller's transaction.
Result<std::int64_t> save_workflow_execution(storage::Connection& c,
                                             const WorkflowRunDetail& detail,
                                             std::int64_t expected_state_version,
                                             const std::optional<std::string>& worker_instance_id,
                                             const WorkflowRunSaveImage* previous) {
  NUVRA_TRY(validate_workflow_run_identity(detail));
  // The image stands for the stored rows only at the version it was taken, with the same
  // definition (the steps' kinds come from it).
  if (previous != nullptr &&
      (previous->run_id != detail.run.id || previous->state_version != expected_state_version ||
       previous->definition_snapshot != detail.run.definition_snapshot)) {
    // Dropping the image is no failure. The save then writes the definition and each step in full,
    // which is slower but gives the same rows.
    previous = nullptr;
  }
  const WorkflowRun& run = detail.run;
  NUVRA_TRY_LET(auto stored, el::load_execution_run_head(c, run.id));
  if (!stored) return fail("Workflow execution 不存在: {}", run.id);
  // Without a project the stored tenant is taken as it is, so the comparison below cannot fail on
  // the tenant. With a project the scope is resolved anew, and a project that now belongs to
  // another tenant is noticed.
  WorkflowRunTenancy tenancy{stored->tenant_id, run.company_id};
  if (run.project_id) NUVRA_TRY_ASSIGN(tenancy, resolve_workflow_execution_scope(c, run));
  // A child run that names no tenant or company was given its parent's when it was created;
  // a row written before tenants were recorded has none.
  if (stored->parent_run_id) {
    if (!tenancy.tenant_id) tenancy.tenant_id = stored->tenant_id;
    if (!tenancy.company_id) tenancy.company_id = stored->company_id;
  }
  // A stored row without a tenant has to compare equal to the resolved scope, so the tenant just
  // found is discarded and not written into the row.
  if (!stored->tenant_id) tenancy.tenant_id.reset();
  NUVRA_TRY_LET(auto state, execution_state_for_workflow_status(run.status));
  // The fields fixed at creation must still agree, and the version must be the one the caller
  // loaded. One message serves for each mismatch, so a stale version and a changed role look alike
  // to the caller.
  if (stored->kind != el::ExecutionRunKind::kWorkflow || stored->owner_kind != "workflow_run" ||
      stored->owner_id != run.id || stored->state_version != expected_state_version ||
      stored->tenant_id != tenancy.tenant_id || stored->company_id != tenancy.company_id ||
      stored->project_id != run.project_id || stored->role_id != role_id_of(run) ||
      stored->workflow_id != std::optional<std::string>(run.workflow_id)) {
    return fail("Workflow execution identity/scope/version changed");
  }
  // Tests the stored state and not the new one: a save may bring a run to its end, but none may
  // follow.
  if (el::is_terminal(stored->state)) return fail("terminal Workflow execution is immutable");
  if (state == ExecutionRunState::kClaimed) {
    return fail("Workflow execution claims must use the execution ledger claim API");
  }
  // A worker is needed both to enter running and to leave any live state. A save that neither
  // targets running nor starts from a live state may come without one.
  if (state == ExecutionRunState::kRunning || el::is_live(stored->state)) {
    if (!worker_instance_id || is_blank(*worker_instance_id)) {
      return fail("Workflow execution worker lease is required");
    }
    if (!el::ensure_worker_owns_execution_lease(c, *stored, worker_instance_id)) {
      return fail("workflow execution worker does not own a live lease");
    }
  }
  WorkflowRunProjectionDir dirs(c, run);
  NUVRA_TRY(workflow_projection_segment("run", run.id));
  auto run_dir = [&] { return dirs.run_dir(); };
  // Written on each save, image or not, because the status, input and context it holds may change
  // while the definition stays the same.
  NUVRA_TRY_LET(auto context_text,
                write_bounded_workflow_projection("workflow run context", run_context_document(run),
                                                  run_dir, "run-context"));
  // The snapshot and the policy drawn from it are stored as they were when the image says so.
  std::optional<std::string> snapshot_text;
  std::optional<std::string> policy_text;
  if (previous == nullptr) {
    NUVRA_TRY_ASSIGN(snapshot_text, write_bounded_workflow_projection(
                                        "workflow definition snapshot",
                                        workflow_definition_to_json(run.definition_snapshot),
                                        run_dir, "definition-snapshot"));
    NUVRA_TRY_ASSIGN(policy_text, write_bounded_workflow_projection(
                                      "workflow execution policy",
                                      to_json_value(run.definition_snapshot.settings), run_dir,
                                      "execution-policy"));
  }
  auto update = [&]() -> Result<std::int64_t> {
    // Repeats the version test inside the write itself, as the head was read by an earlier
    // statement. It leaves state_version alone: the ledger call at the end advances it and still
    // expects the old number.
    NUVRA_TRY_LET(auto st,
                  c.prepare("UPDATE execution_runs SET execution_policy_json = COALESCE(?3, "
                            "execution_policy_json), context_json = ?4, "
                            "definition_snapshot_json = COALESCE(?5, definition_snapshot_json) "
                            "WHERE id = ?1 AND state_version = ?2 AND kind = 'workflow'"));
    NUVRA_TRY(st.bind_text(1, run.id));
    NUVRA_TRY(st.bind_int64(2, expected_state_version));
    NUVRA_TRY(storage::bind_optional_text(st, 3, policy_text));
    NUVRA_TRY(st.bind_text(4, context_text));
    NUVRA_TRY(storage::bind_optional_text(st, 5, snapshot_text));
    NUVRA_TRY(st.run());
    // Read directly after the UPDATE, before another statement replaces the count.
    return c.changes();
  };
  auto changed = update();
  if (!changed) return fail(changed.error().with_prefix("更新 Workflow execution run 失败: "));
  // No row changed means the version or the row itself is no longer what the head showed.
  if (*changed != 1) return fail("workflow execution state version conflict");
  // One time for the save's steps, events and ledger move.
  const Timestamp instant = now();
  const std::string now_text = format_rfc3339(instant);
  // Steps and approvals are written before the ledger move, while the run still stands at the
  // expected version.
  NUVRA_TRY(write_node_steps(c, detail, dirs, now_text, previous));
  NUVRA_TRY(write_approvals_snapshot(c, detail, state, dirs, now_text));
  const boost::json::value payload = boost::json::object{{"workflowStatus", run.status}};
  // With the state unchanged there is no transition to make. The ledger records the update event,
  // and the version advances by one: a save that expected 7 returns 8.
  if (state == stored->state) {
    el::ExecutionProjectionUpdate projection;
    projection.expected_state_version = expected_state_version;
    projection.worker_instance_id = worker_instance_id;
    projection.event_type = "workflow.run.updated";
    projection.event_payload = payload;
    projection.at = instant;
    // The head read above was checked for its version, its seal and the worker's lease.
    NUVRA_TRY(el::touch_execution_projection(c, *stored, projection));
    return expected_state_version + 1;
  }
  // This event carries the old state, since the run has not moved yet. The transition then adds
  // its own event, so the log shows the content update before the change of state.
  NUVRA_TRY(append_workflow_event(c, run.id, "workflow.run.updated", stored->state, std::nullopt,
                                  payload, now_text));
  el::ExecutionTransitionRequest transition;
  transition.run_id = run.id;
  transition.worker_instance_id = worker_instance_id;
  transition.target_state = state;
  transition.expected_state_version = expected_state_version;
  transition.next_eligible_at = text_at(run.context, "nextEligibleAt");
  // The verdict is the ledger state's name, so "success" and "partial_success" share one. The
  // payload's "workflowStatus" tells them apart.
  if (el::is_terminal(state)) {
    transition.terminal_verdict = std::string(el::execution_run_state_name(state));
  }
  // Depends on the presence of an error text and not on the target state, so the code and the
  // summary are set together or not at all.
  if (run.error) {
    transition.error_code = "workflow_failed";
    transition.error_summary = run.error;
  }
  transition.event_type = "workflow.lifecycle_transitioned";
  transition.event_summary = "Workflow lifecycle transitioned";
  transition.event_payload = payload;
  transition.at = instant;
  // The version comes from the ledger's own result and is not computed here, unlike in the branch
  // above.
  NUVRA_TRY_LET(auto after, el::transition_execution_run(c, transition));
  return after.state_version;
}

// Counts by exclusion: a run in a state outside the three named ones, such as paused, is counted
// as active. An unknown workflow id gives 0.
Result<std::int64_t> count_active_workflow_runs(storage::Connection& c,
                                                std::string_view workflow_id) {
  // completed (success or partial_success), failed and cancelled are the terminal statuses.
  NUVRA_TRY_LET(auto st, c.prepare("SELECT COUNT(1) FROM execution_runs WHERE kind = 'workflow' "
                                   "AND workflow_id = ?1 AND state NOT IN ('completed', "
                                   "'failed', 'cancelled')"));
  NUVRA_TRY(st.bind_text(1, workflow_id));
  NUVRA_TRY(st.step());
  return st.column_int64(0);
}

// Reads the run row, then its steps, then the approvals and the memory admission, and gives
// nothing when no workflow run has this id. Both the result's error and its empty optional must be
// tested by the caller, as they mean different things.
Result<std::optional<StoredWorkflowRun>> load_workflow_execution_run(storage::Connection& c,
                                                                     std::string_view run_id) {
  // The run, its steps and its approvals are saved together; read apart, a read beside a save
  // could take the run from before it and the steps from after it.
  auto snapshot = storage::ReadSnapshot::take(c);
  if (!snapshot) return fail(snapshot.error().with_prefix("读取 Workflow execution run 失败: "));
  auto read_run = [&]() -> Result<std::optional<StoredWorkflowRun>> {
    NUVRA_TRY_LET(auto st, c.prepare(kWorkflowRunSelect));
    NUVRA_TRY(st.bind_text(1, run_id));
    NUVRA_TRY_LET(auto step, st.step());
    if (step != storage::StepResult::kRow) return std::optional<StoredWorkflowRun>();
    NUVRA_TRY_LET(auto stored, map_workflow_execution_run_row(st));
    return std::optional<StoredWorkflowRun>(std::move(stored));
  };
  auto loaded = read_run();
  if (!loaded) return fail(loaded.error().with_prefix("读取 Workflow execution run 失败: "));
  if (!*loaded) return std::optional<StoredWorkflowRun>();
  // A reference into `loaded`, so the steps and approvals set below become part of the value moved
  // out at the end.
  StoredWorkflowRun& out = **loaded;
  const WorkflowRun& run = out.detail.run;

  auto prepared = c.prepare(kWorkflowStepSelect);
  if (!prepared) {
    return fail(prepared.error().with_prefix("准备 Workflow execution steps 查询失败: "));
  }
  if (auto bound = prepared->bind_text(1, run.id); !bound) {
    return fail(bound.error().with_prefix("查询 Workflow execution steps 失败: "));
  }
  NUVRA_TRY_LET(
      std::vector<WorkflowRunNode> steps,
      storage::collect_rows(
          *prepared, [](storage::Statement& row) { return map_workflow_execution_step_row(row); },
          "查询 Workflow execution steps 失败: ", "读取 Workflow execution steps 失败: "));
  // Node runs in the snapshot's node order; steps of nodes the snapshot does not name follow,
  // in the order the database gives them.
  if (steps.size() > 1) {
    // Nodes a and b with steps x, b, a come out as a, b, x. A step that is not found gets the
    // position nodes.size(), which is behind each known node, and the stable sort leaves several
    // such steps in the order they were read.
    const auto& nodes = run.definition_snapshot.nodes;
    const auto position = [&](const WorkflowRunNode& n) {
      auto found = std::find_if(nodes.begin(), nodes.end(),
                                [&](const WorkflowNode& node) { return node.id == n.node_id; });
      return static_cast<std::size_t>(found - nodes.begin());
    };
    std::stable_sort(steps.begin(), steps.end(),
                     [&](const WorkflowRunNode& a, const WorkflowRunNode& b) {
                       return position(a) < position(b);
                     });
  }
  out.detail.node_runs = std::move(steps);
  NUVRA_TRY_LET(auto approvals, load_approvals(c, run.id));
  out.detail.approvals = std::move(approvals);
  NUVRA_TRY_ASSIGN(out.detail.memory_admission, read_workflow_memory_admission(c, run.id));
  return std::move(*loaded);
}

// Returns the runs in the order of `ids`. Each run is read under its own snapshot, so two runs of
// one list may show different moments.
Result<std::vector<StoredWorkflowRun>> load_listed_workflow_executions(
    const std::vector<std::string>& ids, storage::Connection& c) {
  std::vector<StoredWorkflowRun> runs;
  runs.reserve(ids.size());
  for (const std::string& id : ids) {
    NUVRA_TRY_LET(auto stored, load_workflow_execution_run(c, id));
    // The ids come from an earlier listing, so a missing run fails the whole call and the result
    // does not quietly become shorter than the list.
    if (!stored) return fail("Workflow execution list row disappeared: {}", id);
    runs.push_back(std::move(*stored));
  }
  return runs;
}

}  // namespace nuvra::domain::workflow
