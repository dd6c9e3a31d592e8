// Inspection of a run's evidence.
#include "commands/scheduled_tasks/inspection_evidence.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>

#include <boost/json.hpp>

#include "domain/chat_store/run_lifecycle.h"
#include "domain/chat_store/session_listing.h"
#include "domain/company/deliverables.h"
#include "domain/execution_ledger/execution_runs.h"
#include "domain/execution_ledger/receipts.h"
#include "domain/scheduled_tasks/work_pack_runs.h"
#include "domain/workflow/node_predicates.h"
#include "domain/workflow/workflow_execution_store.h"
#include "storage/app_database.h"
#include "utils/hash.h"
#include "utils/installed_hooks.h"
#include "utils/text.h"

namespace nuvra::commands::scheduled_tasks {
namespace {

namespace json = boost::json;
namespace el = domain::execution_ledger;
namespace lc = domain::loop_contract;
namespace st = domain::scheduled_tasks;
namespace wf = domain::workflow;
using domain::scheduled_tasks::ScheduledTask;
using domain::scheduled_tasks::ScheduledTaskExecutionOutcome;
using domain::scheduled_tasks::ScheduledTaskRun;

// Absent text and text of blanks both come out as nothing, so callers need a single check: "  wf-1
// " gives "wf-1" and "   " gives none. The trimmed view points into the argument and is copied
// before it is returned.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// An absent expectation matches nothing, not even an absent member, so a caller with no expected
// id is refused and not waved through. The comparison is exact, without trimming.
bool member_is(const json::value& object, std::string_view key,
               const std::optional<std::string>& expected) {
  if (!expected || !object.is_object()) return false;
  const json::value* v = object.get_object().if_contains(key);
  return v && v->is_string() && v->get_string() == *expected;
}

// Boost.JSON parses a whole number into int64 where it fits and uses uint64 only above that, so
// both kinds are accepted: 12 gives 12. A value of -1, 12.0 or "12" gives none.
std::optional<std::uint64_t> whole_u64(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

// Two codes are kept apart in this and the other verifiers: invalid mostly means the evidence
// belongs to something else or cannot be tied to this run, incomplete that what a finished run
// leaves behind is not all there.
Result<InspectionUsage> verify_chat_run_evidence(std::string_view id,
                                                 const ScheduledInspectionExpectation& e) {
  // The id reported by the outcome must be the one derived from the scheduled run, and this is
  // settled before the database is opened.
  if (!e.expected_chat_run_id || id != *e.expected_chat_run_id) {
    return fail(kInspectionEvidenceInvalid);
  }
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(auto chat_run, domain::chat_store::query_chat_runs_for_recovery(c, id));
  if (!chat_run || chat_run->state != "complete") return fail(kInspectionEvidenceIncomplete);
  if (!e.expected_thread_id || chat_run->thread_id != *e.expected_thread_id) {
    return fail(kInspectionEvidenceInvalid);
  }
  // Without transport metadata this is a JSON null, on which member_is answers false, so the run
  // is refused as invalid.
  const json::value meta = chat_run->transport_meta_json.value_or(json::value());
  if (!member_is(meta, "scheduledTaskId", e.task_id) ||
      !member_is(meta, "scheduledTaskRunId", e.run_id)) {
    return fail(kInspectionEvidenceInvalid);
  }
  NUVRA_TRY_LET(auto events, domain::chat_store::list_chat_run_events_for_run(c, id, 500));
  auto has = [&](std::string_view type) {
    return std::any_of(events.begin(), events.end(),
                       [&](const auto& event) { return event.event_type == type; });
  };
  // The state "complete" alone is not enough; the run's events must also show both the message and
  // the turn as completed.
  if (!has("message.completed") || !has("turn.completed")) {
    return fail(kInspectionEvidenceIncomplete);
  }
  // A figure that is missing or not a whole number stays empty and does not become 0.
  // verify_scheduled_inspection_evidence relies on that to tell unknown usage from none.
  InspectionUsage usage;
  if (chat_run->metrics_json && chat_run->metrics_json->is_object()) {
    const json::object& m = chat_run->metrics_json->get_object();
    usage.total_tokens = whole_u64(m.if_contains("totalTokens"));
    usage.cost_micros = whole_u64(m.if_contains("costMicros"));
  }
  return usage;
}

// The entry of the scheduled run itself is the top of the chain the workflow and Work Pack
// verifiers check. It must be its own root, have no parent and name the task in its context; the
// other entries are then compared with its id.
Result<el::ExecutionRunRecord> load_scheduled_owner_execution(
    storage::Connection& c, const ScheduledInspectionExpectation& e) {
  if (!e.task_id || !e.run_id) return fail(kInspectionEvidenceInvalid);
  // The ledger's read already names itself in its error text; it is passed on as it is.
  NUVRA_TRY_LET(auto owner, el::load_execution_run(c, *e.run_id));
  if (!owner) return fail(kInspectionEvidenceInvalid);
  const el::ExecutionRunRecord& run = *owner;
  if (run.kind != el::ExecutionRunKind::kScheduledTask || run.owner_kind != "scheduled_task_run" ||
      run.owner_id != *e.run_id || run.root_run_id != *e.run_id || run.parent_run_id ||
      !member_is(run.context, "taskId", e.task_id)) {
    return fail(kInspectionEvidenceInvalid);
  }
  return run;
}

// A workflow run is read from two places, the execution ledger for its place in the chain and its
// result, and the workflow store for its nodes and outputs. Both have to know it.
Result<InspectionUsage> verify_workflow_run_evidence(std::string_view id,
                                                     const ScheduledInspectionExpectation& e) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(el::ExecutionRunRecord owner, load_scheduled_owner_execution(c, e));
  NUVRA_TRY_LET(auto ledger, el::load_execution_run(c, id));
  if (!ledger) return fail(kInspectionEvidenceInvalid);
  NUVRA_TRY_LET(auto stored, wf::load_workflow_execution_run(c, id));
  if (!stored) return fail(kInspectionEvidenceInvalid);
  const el::ExecutionRunRecord& run = *ledger;
  const wf::WorkflowRunDetail& detail = stored->detail;
  // The workflow must hang directly under the scheduled run: with an owner "run-1", both its root
  // and its parent are "run-1". A run of the right workflow started by something else fails here.
  if (!e.expected_workflow_id || detail.run.workflow_id != *e.expected_workflow_id ||
      run.kind != el::ExecutionRunKind::kWorkflow || run.owner_kind != "workflow_run" ||
      run.owner_id != id || run.workflow_id != e.expected_workflow_id ||
      run.root_run_id != owner.id || run.parent_run_id != owner.id) {
    return fail(kInspectionEvidenceInvalid);
  }
  // Checked after the identity, so incomplete is said only of a run known to be the right one.
  if (run.state != el::ExecutionRunState::kCompleted || run.terminal_verdict != "completed") {
    return fail(kInspectionEvidenceIncomplete);
  }
  return summarize_workflow_run_evidence(detail);
}

// The optional text matches the expected one only when both are there and equal.
bool text_is(const std::optional<std::string>& text, const std::optional<std::string>& expected) {
  return text && expected && *text == *expected;
}

// A deliverable id or field compared as the store holds it: both absent counts as equal.
bool same_optional(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a == b;
}

// Answers null for a value that is no object, so callers can look up a key without checking the
// type first. The pointer leads into v and is good only as long as v lives and is unchanged.
const json::value* member(const json::value& v, std::string_view key) {
  return v.is_object() ? v.get_object().if_contains(key) : nullptr;
}

// The first of `localPath`, `absolutePath`, `path` and `uri` that is a string, unchanged.
std::optional<std::filesystem::path> artifact_path(const json::value& artifact) {
  for (std::string_view key : {"localPath", "absolutePath", "path", "uri"}) {
    const json::value* v = member(artifact, key);
    // An empty string also ends the search: with "localPath" empty, a filled "path" is not looked
    // at.
    if (v && v->is_string()) return std::filesystem::path(std::string(v->get_string()));
  }
  return std::nullopt;
}

// A regular file (links followed) that holds at least one byte.
bool is_nonempty_file(const std::filesystem::path& path) {
  // With an error code these calls do not throw, so a missing or unreadable file simply answers
  // false.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec) || ec) return false;
  const auto size = std::filesystem::file_size(path, ec);
  return !ec && size > 0;
}

// There are three outcomes: an error when the query fails, an empty optional when no row fits, and
// the row with its source references, which the caller checks afterwards.
Result<std::optional<domain::company::Deliverable>> get_work_pack_deliverable(
    storage::Connection& c, std::string_view tenant_id, std::string_view deliverable_id) {
  // An archived deliverable, one of another tenant or one of another kind finds no row, and so
  // looks to the caller like one that was never made.
  auto st = c.prepare(
      "SELECT * FROM deliverables WHERE tenant_id = ?1 AND id = ?2 AND kind = 'work_pack' AND "
      "archived_at IS NULL");
  if (!st) return fail("Failed to query Work Pack deliverable: {}", st.error());
  NUVRA_TRY(st->bind_text(1, tenant_id));
  NUVRA_TRY(st->bind_text(2, deliverable_id));
  auto step = st->step();
  if (!step) return fail("Failed to query Work Pack deliverable: {}", step.error());
  if (*step != storage::StepResult::kRow) return std::optional<domain::company::Deliverable>();
  NUVRA_TRY_LET(domain::company::Deliverable row, domain::company::read_deliverable_row(*st));
  NUVRA_TRY_LET(domain::company::Deliverable with_refs,
                domain::company::list_deliverable_source_refs(c, std::move(row)));
  return std::optional<domain::company::Deliverable>(std::move(with_refs));
}

// The Work Pack definition the run ran with: the snapshot its workflow run was given, else the
// instance's own document.
json::value resolve_work_pack_definition(storage::Connection& c, std::string_view workflow_run_id,
                                         const st::WorkPackInstanceRow& instance) {
  // The snapshot goes first so that the run is measured by the contracts it was started with, even
  // if the instance's document has a different set. A failed read is not reported; the instance's
  // document is used then as well.
  if (auto stored = wf::load_workflow_execution_run(c, workflow_run_id); stored && *stored) {
    const json::value* snapshot = member((*stored)->detail.run.input, "workPackSnapshot");
    if (snapshot && snapshot->is_object()) return *snapshot;
  }
  return instance.work_pack_json;
}

// For entries that must exist: a missing one is invalid evidence, while an error of the read
// itself is passed on unchanged.
Result<el::ExecutionRunRecord> required_ledger_run(storage::Connection& c, std::string_view id) {
  NUVRA_TRY_LET(auto run, el::load_execution_run(c, id));
  if (!run) return fail(kInspectionEvidenceInvalid);
  return std::move(*run);
}

// Every contract has a registered output and a manifest artifact of that contract whose path
// resolves to the output's path.
bool outputs_cover_contracts(const std::set<std::string>& contracts,
                             const std::vector<RegisteredWorkflowOutput>& outputs,
                             const json::array& artifacts) {
  // An empty set of contracts would be covered by anything, which is why
  // verify_work_pack_run_evidence refuses it before coming here.
  for (const std::string& contract : contracts) {
    bool covered = false;
    for (const RegisteredWorkflowOutput& output : outputs) {
      if (output.first != contract) continue;
      for (const json::value& artifact : artifacts) {
        if (artifact_contract_id(artifact) != contract) continue;
        const std::optional<std::filesystem::path> path = artifact_path(artifact);
        if (!path) continue;
        std::error_code ec;
        // The artifact's path is made canonical so that "/out/x/../a.md" equals "/out/a.md"; a
        // file that does not exist fails here and covers nothing. The output's path is compared as
        // it stands, so an installed recompute has to supply canonical paths.
        const std::filesystem::path canonical = std::filesystem::canonical(*path, ec);
        if (!ec && canonical == output.second) {
          covered = true;
          break;
        }
      }
      if (covered) break;
    }
    if (!covered) return false;
  }
  return true;
}

// The run is checked from its row outwards: instance and contracts, manifest, ledger chain,
// receipt, workflow outputs and last the deliverable. Each step uses ids confirmed by the ones
// before it, so the order matters when a check is moved.
Result<InspectionUsage> verify_work_pack_run_evidence(std::string_view id,
                                                      const ScheduledInspectionExpectation& e) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(el::ExecutionRunRecord owner, load_scheduled_owner_execution(c, e));
  if (!e.expected_work_pack_instance_id) return fail(kInspectionEvidenceInvalid);
  auto found = st::get_work_pack_instance_run(id);
  if (!found) return fail(kInspectionEvidenceInvalid);
  const st::WorkPackRunRow& run = *found;
  if (run.instance_id != *e.expected_work_pack_instance_id) return fail(kInspectionEvidenceInvalid);
  auto instance_read = st::get_work_pack_instance(c, run.instance_id);
  if (!instance_read) return fail(kInspectionEvidenceInvalid);
  const st::WorkPackInstanceRow& instance = *instance_read;
  const std::optional<std::string> workflow_id = trimmed(instance.workflow_id);
  if (!workflow_id) return fail(kInspectionEvidenceInvalid);
  const std::set<std::string> contracts =
      lc::parse_artifact_contracts(resolve_work_pack_definition(c, run.workflow_run_id, instance));
  // Every coverage check below passes on an empty set, so a pack that names no contract is stopped
  // here.
  if (contracts.empty()) return fail(kInspectionEvidenceInvalid);

  if (!run.deliverable_id || !run.artifact_manifest || !run.artifact_manifest->is_object()) {
    return fail(kInspectionEvidenceIncomplete);
  }
  const json::value& manifest = *run.artifact_manifest;
  const json::value* artifacts_value = member(manifest, "artifacts");
  const json::array* artifacts =
      artifacts_value && artifacts_value->is_array() ? &artifacts_value->get_array() : nullptr;
  // The manifest must repeat the ids of this very run, so one left over from another run or
  // delivery does not count. Each contract also needs a non-empty file on disk.
  if (!member_is(manifest, "schemaVersion", std::string("nuvra.workpack_artifact_manifest.v1")) ||
      !member_is(manifest, "instanceId", e.expected_work_pack_instance_id) ||
      !member_is(manifest, "runId", std::string(id)) ||
      !member_is(manifest, "workflowRunId", run.workflow_run_id) ||
      !member_is(manifest, "workflowId", workflow_id) ||
      !member_is(manifest, "deliveryId", run.deliverable_id) ||
      !artifacts_cover_contracts(artifacts, contracts)) {
    return fail(kInspectionEvidenceIncomplete);
  }

  NUVRA_TRY_LET(el::ExecutionRunRecord workflow_ledger,
                required_ledger_run(c, run.workflow_run_id));
  if (!workflow_ledger.parent_run_id) return fail(kInspectionEvidenceInvalid);
  // The pack's own entry is reached from below, as the parent of the workflow entry; that it
  // belongs to this run is confirmed next by comparing its owner id with id.
  NUVRA_TRY_LET(el::ExecutionRunRecord pack_ledger,
                required_ledger_run(c, *workflow_ledger.parent_run_id));
  // The chain has one link more than for a plain workflow: scheduled run, then pack, then
  // workflow. Both entries have the scheduled run as root, but only the pack has it as parent. A
  // workflow entry that is not completed is answered as invalid here, while an unfinished pack is
  // incomplete.
  if (workflow_ledger.kind != el::ExecutionRunKind::kWorkflow ||
      workflow_ledger.owner_kind != "workflow_run" ||
      workflow_ledger.owner_id != run.workflow_run_id ||
      !text_is(workflow_ledger.workflow_id, workflow_id) ||
      workflow_ledger.root_run_id != owner.id ||
      workflow_ledger.state != el::ExecutionRunState::kCompleted ||
      workflow_ledger.terminal_verdict != "completed" ||
      pack_ledger.kind != el::ExecutionRunKind::kWorkPack ||
      pack_ledger.owner_kind != "work_pack_instance_run" || pack_ledger.owner_id != id ||
      pack_ledger.root_run_id != owner.id || pack_ledger.parent_run_id != owner.id) {
    return fail(kInspectionEvidenceInvalid);
  }
  if (pack_ledger.state != el::ExecutionRunState::kCompleted ||
      pack_ledger.terminal_verdict != "completed" || run.status != "completed") {
    return fail(kInspectionEvidenceIncomplete);
  }
  // The receipt has to be filed under the pack's ledger entry and name this deliverable, which
  // ties the deliverable to this run and not merely to the instance.
  NUVRA_TRY_LET(const bool receipt,
                el::has_succeeded_execution_receipt(c, pack_ledger.id, "project.deliverable.upsert",
                                                    *run.deliverable_id));
  if (!receipt) return fail(kInspectionEvidenceIncomplete);

  NUVRA_TRY_LET(auto stored, wf::load_workflow_execution_run(c, run.workflow_run_id));
  if (!stored || stored->detail.run.workflow_id != *workflow_id) {
    return fail(kInspectionEvidenceInvalid);
  }
  const wf::WorkflowRunDetail& detail = stored->detail;
  NUVRA_TRY_LET(InspectionUsage usage, summarize_workflow_run_evidence(detail));
  const std::vector<RegisteredWorkflowOutput> outputs = recompute_registered_workflow_io(detail);
  // This goes further than the manifest check above: the artifact must be the same file as an
  // output registered for that contract, where before any non-empty file was enough.
  if (!artifacts || !outputs_cover_contracts(contracts, outputs, *artifacts)) {
    return fail(kInspectionEvidenceIncomplete);
  }

  NUVRA_TRY_LET(std::optional<domain::company::Deliverable> deliverable,
                get_work_pack_deliverable(c, instance.tenant_id, *run.deliverable_id));
  if (!deliverable) return fail(kInspectionEvidenceIncomplete);
  // Stays empty when the deliverable has no source path or the path does not resolve.
  // source_registered is then false and the evidence is incomplete.
  std::optional<std::filesystem::path> source_path;
  if (deliverable->source_path) {
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(*deliverable->source_path, ec);
    if (!ec) source_path = std::move(canonical);
  }
  const bool source_registered =
      source_path && std::any_of(outputs.begin(), outputs.end(),
                                 [&](const auto& output) { return output.second == *source_path; });
  // Company, project and role may be absent, but then on both sides. The deliverable must also
  // name both the instance and the workflow run among its sources, and its source file must be one
  // of the registered outputs.
  if (deliverable->status != "completed" ||
      !same_optional(deliverable->company_id, instance.company_id) ||
      !same_optional(deliverable->project_id, instance.project_id) ||
      !same_optional(deliverable->role_id, instance.role_id) ||
      deliverable->source_event != "work_pack.run" ||
      !domain::company::has_deliverable_source(deliverable->source_refs, "work_pack_instance",
                                               *e.expected_work_pack_instance_id) ||
      !domain::company::has_deliverable_source(deliverable->source_refs, "workflow_run",
                                               run.workflow_run_id) ||
      !source_registered ||
      !member_is(deliverable->details_json, "workflowRunId", run.workflow_run_id) ||
      !member_is(deliverable->details_json, "deliveryId", run.deliverable_id)) {
    return fail(kInspectionEvidenceIncomplete);
  }
  return usage;
}

// The mutex guards installed; whoever reads or replaces the function takes it first.
struct RegisteredIoSlot {
  std::mutex mutex;
  RegisteredWorkflowIo installed;
};

// A static inside the function is built on first use, and safely so with several threads, so a
// recompute can be installed from another file's static initialisation.
RegisteredIoSlot& registered_io_slot() {
  static RegisteredIoSlot slot;
  return slot;
}

// The node runs' own artifact files, for nodes that name an artifact contract.
std::vector<RegisteredWorkflowOutput> artifacts_of_contract_nodes(
    const wf::WorkflowRunDetail& detail) {
  // Nodes come from the definition stored with the run, so later edits of the workflow do not
  // change the answer. A node with several runs or artifacts adds one entry for each file, in node
  // order.
  std::vector<RegisteredWorkflowOutput> outputs;
  for (const wf::WorkflowNode& node : detail.run.definition_snapshot.nodes) {
    const std::optional<std::string> contract = wf::node_artifact_contract_id(node);
    if (!contract) continue;
    for (const wf::WorkflowRunNode& node_run : detail.node_runs) {
      if (node_run.node_id != node.id) continue;
      for (const json::value& artifact : node_run.artifacts) {
        if (!artifact.is_object()) continue;
        // Unlike artifact_path, this does not consider "uri".
        for (std::string_view key : {"localPath", "absolutePath", "path"}) {
          const json::value* path = artifact.get_object().if_contains(key);
          if (!path || !path->is_string()) continue;
          std::error_code ec;
          std::filesystem::path canonical =
              std::filesystem::canonical(std::string(path->get_string()), ec);
          // A path that does not resolve is dropped, so the list names only files that exist now.
          if (!ec) outputs.emplace_back(*contract, std::move(canonical));
          // The first key holding a string decides, even if its path did not resolve; the
          // remaining keys are not tried for that artifact.
          break;
        }
      }
    }
  }
  return outputs;
}

}  // namespace

// The text is fixed and takes nothing from the run, so no result content can reach the summary.
// inspection_summary_json says the same in fields, and the two should be changed together.
std::string inspection_summary_text() {
  return "Scheduled inspection summary\nClassification: inspection_completed\nCount: 1\nNext "
         "action: Review the owner run in Nuvra if action is required.\nEvidence: Owner run "
         "checkpoint";
}

json::value inspection_summary_json() {
  return json::object{{"classifications",
                       json::array{json::object{{"label", "inspection_completed"}, {"count", 1}}}},
                      {"nextAction", "review_owner_run"},
                      {"evidenceLabels", json::array{"Owner run checkpoint"}},
                      {"rawResultIncluded", false}};
}

// A first key that is no string is passed over, but a blank one ends the search:
// {"artifactContractId":" ","contractId":"c1"} gives none, while
// {"artifactContractId":5,"contractId":"c1"} gives "c1".
std::optional<std::string> artifact_contract_id(const json::value& artifact) {
  for (std::string_view key : {"artifactContractId", "contractId"}) {
    const json::value* v = member(artifact, key);
    if (!v || !v->is_string()) continue;
    const std::string_view id = trim(v->get_string());
    if (id.empty()) return std::nullopt;
    return std::string(id);
  }
  return std::nullopt;
}

// One fitting artifact per contract is enough, so a missing file does no harm when another
// artifact of the same contract has one. No artifact list at all is never enough, even for an
// empty set of contracts.
bool artifacts_cover_contracts(const json::array* artifacts,
                               const std::set<std::string>& contracts) {
  if (!artifacts) return false;
  for (const std::string& contract : contracts) {
    const bool covered =
        std::any_of(artifacts->begin(), artifacts->end(), [&](const json::value& artifact) {
          if (artifact_contract_id(artifact) != contract) return false;
          const std::optional<std::filesystem::path> path = artifact_path(artifact);
          return path && is_nonempty_file(*path);
        });
    if (!covered) return false;
  }
  return true;
}

void install_registered_workflow_io(RegisteredWorkflowIo recompute) {
  // Asked before the move, since recompute cannot be relied on afterwards. An empty function
  // removes the installed one and brings back the artifact files as the source; it is not noted as
  // a hook.
  const bool installed = static_cast<bool>(recompute);
  std::lock_guard lock(registered_io_slot().mutex);
  registered_io_slot().installed = std::move(recompute);
  if (installed) note_hook_installed("registered_workflow_io");
}

std::vector<RegisteredWorkflowOutput> recompute_registered_workflow_io(
    const wf::WorkflowRunDetail& detail) {
  RegisteredWorkflowIo installed;
  {
    // The function is copied under the lock and called after it is released, so a slow recompute
    // holds up nobody, and one that installs another does not deadlock.
    std::lock_guard lock(registered_io_slot().mutex);
    installed = registered_io_slot().installed;
  }
  return installed ? installed(detail) : artifacts_of_contract_nodes(detail);
}

// Shared by the workflow and Work Pack verifiers, so both judge a workflow run the same way,
// whatever the ledger says.
Result<InspectionUsage> summarize_workflow_run_evidence(const wf::WorkflowRunDetail& detail) {
  const std::string& status = detail.run.status;
  if ((status != "completed" && status != "success") || !detail.run.finished_at) {
    return fail(kInspectionEvidenceIncomplete);
  }
  const auto& node_runs = detail.node_runs;
  // One node that failed or is still running spoils the run. Skipped nodes are accepted, but not
  // alone: success and skipped pass, skipped and skipped do not.
  const bool all_done = std::all_of(node_runs.begin(), node_runs.end(), [](const auto& n) {
    return n.status == "success" || n.status == "skipped";
  });
  const bool any_success = std::any_of(node_runs.begin(), node_runs.end(),
                                       [](const auto& n) { return n.status == "success"; });
  if (node_runs.empty() || !all_done || !any_success) return fail(kInspectionEvidenceIncomplete);
  if (detail.run.definition_snapshot.nodes.empty() ||
      recompute_registered_workflow_io(detail).empty()) {
    return fail(kInspectionEvidenceIncomplete);
  }
  // Both figures are given as 0 and not left empty, so the usage check in
  // verify_scheduled_inspection_evidence counts them as reported and a workflow run is not refused
  // for missing usage.
  return InspectionUsage{std::uint64_t{0}, std::uint64_t{0}};
}

// Sets what the outcome claims (status, evidence kind and id) beside what the task and run
// themselves lead to. The expected ids never come from the outcome, so the verifiers compare two
// independent sources.
ScheduledInspectionExpectation build_inspection_expectation(
    const ScheduledTask& task, const ScheduledTaskRun& run,
    const ScheduledTaskExecutionOutcome& outcome) {
  const lc::LoopSource source = lc::build_scheduled_loop_source(task, "scheduled");
  ScheduledInspectionExpectation e;
  e.status = outcome.status;
  e.evidence_kind = outcome.execution_ref_kind;
  e.evidence_id = outcome.execution_ref_id;
  // Chat and role targets share the derived ids: run "r1" of task "t1" expects the chat run
  // "scheduled-chat:r1" in the thread "scheduled:t1".
  if (task.target_kind == "chat" || task.target_kind == "role") {
    e.expected_chat_run_id = "scheduled-chat:" + run.id;
    e.expected_thread_id = "scheduled:" + task.id;
  } else if (task.target_kind == "workflow") {
    e.expected_workflow_id = task.target_ref;
  } else if (task.target_kind == "work_pack_instance") {
    e.expected_work_pack_instance_id = task.target_ref;
  }
  e.task_id = task.id;
  e.run_id = run.id;
  // Only whether the task sets a limit is kept, not its amount; the usage is not compared with it
  // here.
  e.tokens_required = source.max_tokens.has_value();
  e.cost_required = source.max_cost_micros.has_value();
  return e;
}

// The outcome must be a success that names a kind and an id; the kind picks the verifier, and its
// usage is checked against what the task's limits need. The result carries the fixed summary and a
// hashed reference, not the run's own output.
Result<ScheduledInspectionEvidence> verify_scheduled_inspection_evidence(
    const ScheduledTask& task, const ScheduledTaskRun& run,
    const ScheduledTaskExecutionOutcome& outcome) {
  const ScheduledInspectionExpectation e = build_inspection_expectation(task, run, outcome);
  if (e.status != "success") return fail(kInspectionVerificationFailed);
  const std::optional<std::string> kind = trimmed(e.evidence_kind);
  if (!kind) return fail(kInspectionEvidenceMissing);
  const std::optional<std::string> id = trimmed(e.evidence_id);
  if (!id) return fail(kInspectionEvidenceMissing);
  InspectionUsage usage;
  // The kind is not compared with the task's target directly. A kind that does not fit finds its
  // expected id absent and is refused: a chat_run reported for a workflow task has no expected
  // chat run and is invalid.
  if (*kind == "work_pack_instance_run") {
    NUVRA_TRY_ASSIGN(usage, verify_work_pack_run_evidence(*id, e));
  } else if (*kind == "workflow_run") {
    NUVRA_TRY_ASSIGN(usage, verify_workflow_run_evidence(*id, e));
  } else if (*kind == "chat_run") {
    NUVRA_TRY_ASSIGN(usage, verify_chat_run_evidence(*id, e));
  } else {
    return fail(kInspectionEvidenceInvalid);
  }
  // A reported 0 satisfies the check; only a figure that is absent is refused, and only when the
  // task limits it.
  if ((e.tokens_required && !usage.total_tokens) || (e.cost_required && !usage.cost_micros)) {
    return fail(kInspectionBudgetUsageMissing);
  }
  // The hash gives a reference of the same length for any id, 8 characters of prefix and 64 hex
  // digits, and keeps the run id itself out of it. The same id always gives the same reference.
  auto reference = lc::validate_loop_identifier(lc::LoopIdentifierKind::kEvidence,
                                                "receipt-" + sha256_hex_bytes(*id));
  if (!reference) return fail(kInspectionEvidenceInvalid);
  return ScheduledInspectionEvidence{
      .total_tokens = usage.total_tokens,
      .cost_micros = usage.cost_micros,
      .summary_text = inspection_summary_text(),
      .evidence_ref = lc::LoopEvidenceRef{lc::LoopEvidenceKind::kRuntimeSummary, *reference},
      .inspection_summary = inspection_summary_json(),
  };
}

// No code at all answers false, and so does kInspectionEvidenceIncomplete, which is not among the
// codes named here.
bool is_inspection_failure_code(std::optional<std::string_view> code) {
  return code && (*code == kInspectionEvidenceMissing || *code == kInspectionEvidenceInvalid ||
                  *code == kInspectionBudgetUsageMissing || *code == kInspectionVerificationFailed);
}

}  // namespace nuvra::commands::scheduled_tasks
