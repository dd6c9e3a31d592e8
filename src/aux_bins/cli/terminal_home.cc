// Terminal snapshot assembly over one read-only connection, the run read-outs and the cancel.
#include "aux_bins/cli/terminal_home.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <system_error>

#include <fmt/core.h>
#include <CLI/CLI.hpp>

#include "aux_bins/cli/diagnostics_commands.h"
#include "aux_bins/cli/table.h"
#include "aux_bins/cli/terminal_interactive.h"
#include "aux_bins/cli/terminal_layout.h"
#include "commands/workflow/workflow_run_commands.h"
#include "domain/workflow/legacy_runs_import.h"
#include "domain/workflow/run_operations.h"
#include "domain/workflow/workflow_execution_store.h"
#include "domain/workflow/workflow_run_service.h"
#include "storage/read_only_guard.h"
#include "storage/rows.h"
#include "storage/sqlite.h"
#include "storage_plane/roots.h"
#include "utils/blocking.h"
#include "utils/json_helpers.h"
#include "utils/json_writer.h"
#include "utils/secret_patterns.h"
#include "utils/text.h"
#include "utils/time.h"
#include "wiring/workflow_engine.h"

namespace nuvra::aux_bins::cli {
namespace {

namespace bj = boost::json;
namespace wf = domain::workflow;
namespace fs = std::filesystem;
namespace co = domain::company;

// Gathers runtime state, projects, workflow runs, deliveries and, on request, one run into a JSON
// snapshot, and turns that snapshot into text. build_terminal_snapshot imports legacy runs before
// it opens the read-only connection, then reads inside one transaction; a part that fails adds a
// code to the errors and the others are still filled. The text functions need only the finished
// JSON and no database. Cancelling is a separate path that checks the stored run before it sends a
// request. run_terminal_home chooses between a single printed snapshot and the interactive screen.
constexpr std::size_t kTaskLimit = 50;
constexpr std::size_t kDeliveryLimit = 50;
constexpr std::size_t kProjectLimit = 100;

// The fallback covers three cases: v is no object, the key is missing, or its value is not a
// string. A number under the key therefore also reads as "unknown".
std::string text_at(const bj::value& v, std::string_view key,
                    std::string_view fallback = "unknown") {
  if (!v.is_object()) return std::string(fallback);
  const bj::value* m = v.as_object().if_contains(key);
  return m != nullptr && m->is_string() ? std::string(m->as_string()) : std::string(fallback);
}

// The pointer refers into v and is valid only while v lives unchanged. A key holding JSON null
// gives a pointer to that null, not nullptr, so callers test the type as well.
const bj::value* at(const bj::value& v, std::string_view key) {
  return v.is_object() ? v.as_object().if_contains(key) : nullptr;
}

// Pads by display columns: "中文" takes 4, so padding to 18 adds 14 spaces. Longer text is returned
// uncut and pushes the rest of its line to the right.
std::string pad(std::string text, std::size_t columns) {
  const std::size_t w = display_width(text);
  if (w < columns) text.append(columns - w, ' ');
  return text;
}

// app.db opened read-only: no create, no migration; 10 s for the desktop's locks.
Result<storage::Connection> open_read_only() {
  NUVRA_TRY_LET(auto c, storage::Connection::open(storage_plane::app_db_path(), true));
  NUVRA_TRY(c.exec("PRAGMA busy_timeout = 10000"));
  return c;
}

// Finding no row is a success with an empty value, while a failed query is an error. The snapshot
// relies on the difference: the first gives empty lists, the second reports them as unavailable.
Result<std::optional<std::string>> local_tenant_id(storage::Connection& c) {
  NUVRA_TRY_LET(auto s, c.prepare("SELECT id FROM tenants WHERE slug = 'local-default' LIMIT 1"));
  NUVRA_TRY_LET(auto row, s.step());
  if (row != storage::StepResult::kRow) return std::optional<std::string>();
  return std::optional<std::string>(s.column_text(0));
}

Result<std::vector<TerminalProject>> read_projects(storage::Connection& c,
                                                   const std::optional<std::string>& tenant) {
  std::vector<TerminalProject> out;
  // Without a tenant there is nothing to look up, and the empty list counts as a success.
  if (!tenant) return out;
  // The id breaks ties between equal update times, so the order and the cut at the limit stay the
  // same from one call to the next.
  NUVRA_TRY_LET(auto s, c.prepare("SELECT id, name, status, workspace_root FROM projects WHERE "
                                  "tenant_id = ?1 AND archived_at IS NULL ORDER BY updated_at "
                                  "DESC, id ASC LIMIT ?2"));
  NUVRA_TRY(s.bind_text(1, *tenant));
  NUVRA_TRY(s.bind_int64(2, static_cast<std::int64_t>(kProjectLimit)));
  for (;;) {
    NUVRA_TRY_LET(auto row, s.step());
    if (row != storage::StepResult::kRow) break;
    TerminalProject p{s.column_text(0), s.column_text(1), s.column_text(2), std::nullopt};
    // A NULL root stays an absent value and so remains distinct from an empty path.
    if (!s.column_is_null(3)) p.workspace_root = s.column_text(3);
    out.push_back(std::move(p));
  }
  return out;
}

Result<std::vector<wf::WorkflowRun>> read_runs(storage::Connection& c,
                                               const std::optional<std::string>& project) {
  // The first parameter is used twice. Bound to NULL it makes the left half true for every row, so
  // no project filter applies; otherwise only runs of that project match. The limit counts after
  // this filter, so a scoped list can still hold 50 runs.
  NUVRA_TRY_LET(auto s, c.prepare("SELECT id FROM execution_runs WHERE kind = 'workflow' AND (?1 "
                                  "IS NULL OR project_id = ?1) ORDER BY started_at DESC, "
                                  "created_at DESC LIMIT ?2"));
  NUVRA_TRY(storage::bind_optional_text(s, 1, project));
  NUVRA_TRY(s.bind_int64(2, static_cast<std::int64_t>(kTaskLimit)));
  std::vector<std::string> ids;
  for (;;) {
    NUVRA_TRY_LET(auto row, s.step());
    if (row != storage::StepResult::kRow) break;
    ids.push_back(s.column_text(0));
  }
  std::vector<wf::WorkflowRun> runs;
  // Loads the runs in the order the ids were read, newest start first, which the rows of the
  // snapshot keep. One failed load ends the whole read with its error.
  for (const auto& id : ids) {
    NUVRA_TRY_LET(auto stored, wf::load_workflow_execution_run(c, id));
    // An id without a stored run is passed over, so the result can be shorter than the list of
    // ids.
    if (stored) runs.push_back(std::move(stored->detail.run));
  }
  return runs;
}

std::string summary_line(const bj::value& row, std::string_view a, std::string_view b,
                         std::string_view c) {
  return "  " + pad(text_at(row, a), 18) + " " + text_at(row, b) + "  / " + text_at(row, c);
}

// Either field is enough: the status may hold "waiting" anywhere, while the public status must
// match exactly. The empty fallback keeps a missing field from matching.
bool waiting(const bj::value& row) {
  return text_at(row, "status", "").find("waiting") != std::string::npos ||
         text_at(row, "publicStatus", "") == "waiting_approval";
}

}  // namespace

// Copies only the keys listed here, and only when they hold strings; everything else in the
// artifact is left out. An artifact that is no object gives an empty object, so the number of
// artifacts of a node does not change.
bj::object artifact_reference_summary(const bj::value& artifact) {
  bj::object out;
  if (!artifact.is_object()) return out;
  for (std::string_view key : {"artifactId", "artifact_id", "id", "kind", "type", "manifestPath",
                               "manifest_path", "path", "primaryPreview"}) {
    const bj::value* v = artifact.as_object().if_contains(key);
    if (v == nullptr || !v->is_string()) continue;
    // Redact first, then cut, so a secret never survives half-cut.
    const std::string redacted = redact_secret_patterns(v->as_string()).text;
    out[key] = std::string(truncate_chars(redacted, 512));
  }
  return out;
}

// Tells only that a node has an error and not what it says: errorPresent is a flag, and the error
// itself is not carried into the snapshot.
bj::array workflow_node_rows(const std::vector<wf::WorkflowRunNode>& nodes) {
  bj::array out;
  for (const auto& n : nodes) {
    bj::array artifacts;
    for (const auto& a : n.artifacts) artifacts.push_back(artifact_reference_summary(a));
    out.push_back(bj::object{{"nodeId", n.node_id},
                             {"status", n.status},
                             {"attempt", n.attempt},
                             {"errorPresent", n.error.has_value()},
                             {"artifacts", std::move(artifacts)}});
  }
  return out;
}

// Builds the one-run part of the snapshot. As with the nodes, the text of the run's error is not
// copied: a failed run gets a fixed code and hint, and a run without an error gets null.
bj::object workflow_run_summary(const wf::WorkflowRunDetail& detail) {
  const wf::WorkflowRun& r = detail.run;
  std::uint64_t pending = 0;
  // The comparison adds 1 or 0, so decisions of pending, approved and pending count as 2.
  for (const auto& a : detail.approvals) pending += a.decision == "pending";
  return bj::object{
      {"schemaVersion", 1},
      {"redacted", true},
      {"runId", r.id},
      {"workflowId", r.workflow_id},
      {"projectId", text_or_null(r.project_id)},
      {"status", r.status},
      {"publicStatus", r.public_status},
      {"terminal", wf::is_terminal_workflow_run_status(r.status)},
      {"startedAt", r.started_at},
      {"finishedAt", text_or_null(r.finished_at)},
      {"failure", r.error ? bj::value(bj::object{{"code", "workflow_run_failed"},
                                                 {"hint",
                                                  "Inspect failed nodes in Nuvra Workflow run "
                                                  "details or Vizu Razida."}})
                          : bj::value(nullptr)},
      {"nodes", workflow_node_rows(detail.node_runs)},
      {"pendingApprovals", pending}};
}

// The engine layers are installed before the cancel command runs. The lambda holds run_id by
// reference, which works because this call returns only with the command's result.
Result<bool> cancel_workflow_run_as_desktop(const std::string& run_id) {
  wiring::install_workflow_engine_layers();
  return run_blocking_wait("workflow.cancel",
                           [&] { return commands::workflow::workflow_run_cancel(run_id); });
}

// The first member of the outcome is true when the request was refused or failed, and false when
// it was answered, even if nothing was cancelled. The read-only guard comes first, so a refused
// call loads nothing. Scope is tested before the status, so for a run of another project the
// answer does not tell whether it has finished.
TerminalCancelOutcome cancel_workflow_run_from_terminal(const std::string& run_id,
                                                        const std::optional<std::string>& scope) {
  if (Status guard = storage::guard_read_only_write("workflow.run.cancel"); !guard) {
    return {true, guard.error().text()};
  }
  auto stored = wf::load_workflow_run(run_id);
  if (!stored) return {true, stored.error().text()};
  // The outer result tells whether the load worked and the inner one whether the run exists; both
  // must be tested before the run is used.
  if (!*stored) return {true, "workflow run 不存在: " + run_id};
  const wf::WorkflowRun& run = (*stored)->detail.run;
  // With a scope given, a run that belongs to no project counts as outside it too.
  if (scope && (!run.project_id || *run.project_id != *scope)) {
    return {true, "Run is outside this project scope."};
  }
  // A finished run is no error: the caller gets a plain message, and the engine is not asked.
  if (wf::is_terminal_workflow_run_status(run.status)) {
    return {false, "Run already finished; no cancellation sent."};
  }
  auto accepted = cancel_workflow_run_as_desktop(run_id);
  if (!accepted) return {true, accepted.error().text()};
  // A false value is a regular answer from the command, so it changes the message but does not
  // mark the outcome as failed.
  return {false, *accepted ? "Cancellation requested. Wait for the stored final status."
                           : "Cancellation was not accepted; refresh the run status."};
}

// Keeps the order of the list and sets no limit of its own; both come from read_runs. A run
// without a project or an end time still has those keys.
bj::array terminal_run_rows(const std::vector<wf::WorkflowRun>& runs) {
  bj::array out;
  for (const auto& r : runs) {
    out.push_back(bj::object{{"id", r.id},
                             {"workflowId", r.workflow_id},
                             {"projectId", text_or_null(r.project_id)},
                             {"status", r.status},
                             {"publicStatus", r.public_status},
                             {"startedAt", r.started_at},
                             {"finishedAt", text_or_null(r.finished_at)}});
  }
  return out;
}

// Keeps the first `limit` items as they come, so the list must already be sorted with the wanted
// ones in front. A limit of 0 gives an empty array.
bj::array terminal_deliverable_rows(const std::vector<co::Deliverable>& items, std::size_t limit) {
  bj::array out;
  for (const auto& d : items) {
    if (out.size() >= limit) break;
    out.push_back(bj::object{{"id", d.id},
                             {"title", sanitize_terminal_text(d.title)},
                             {"kind", d.kind},
                             {"status", d.status},
                             {"projectId", text_or_null(d.project_id)},
                             {"sourcePath", text_or_null(d.source_path)},
                             {"updatedAt", d.updated_at}});
  }
  return out;
}

bj::array terminal_project_rows(const std::vector<TerminalProject>& projects,
                                const std::optional<std::string>& scope) {
  bj::array out;
  for (const auto& p : projects) {
    // Without a scope every project is kept; with one, only the row with that id.
    if (scope && p.id != *scope) continue;
    out.push_back(bj::object{{"id", p.id},
                             {"name", sanitize_terminal_text(p.name)},
                             {"status", p.status},
                             {"workspaceRoot", text_or_null(p.workspace_root)}});
  }
  return out;
}

// Returns a complete object whatever fails. A part that cannot be read keeps its empty array or
// null and adds a code to the errors, so a reader must look there to tell an empty list from an
// unread one. The order matters: the import runs before the check for app.db, and the transaction
// is open before the first query.
bj::object build_terminal_snapshot(const std::optional<std::string>& project_id,
                                   const std::optional<std::string>& run_id) {
  bj::array errors;
  bj::value runtime = nullptr;
  if (auto report = runtime_status_report(false)) {
    runtime = std::move(*report);
  } else {
    errors.emplace_back("runtime_unavailable");
  }
  // The legacy runs file goes into the ledger first, as for every other query of runs; a data
  // directory where nothing has made app.db yet is an empty workspace, not a broken one.
  const bool runs_imported = wf::import_legacy_workflow_runs_json().has_value();
  std::error_code ec;
  // If the check itself fails, exists returns false and sets ec. That must not pass for an empty
  // workspace, so the code goes on to open the database and lets that step report the failure.
  const bool fresh = !fs::exists(storage_plane::app_db_path(), ec) && !ec;
  // A fresh workspace gets a failed connection on purpose, so the blocks below skip it; this text
  // does not reach the snapshot.
  auto connection = fresh ? Result<storage::Connection>(fail("no app.db")) : open_read_only();
  // Declared after the connection and so destroyed before it, which the transaction needs because
  // it belongs to that connection.
  std::optional<storage::Transaction> tx;
  std::optional<std::string> tenant;
  // Tells a lookup that worked, perhaps without finding a tenant, from one that failed. A fresh
  // workspace starts as true because there is nothing to look up.
  bool tenant_ok = fresh;
  if (connection) {
    // In SQLite a deferred transaction takes no lock until the first read, and later reads then
    // see the same state. The lists and the run detail therefore agree even if the desktop writes
    // in between.
    if (auto begun = connection->begin(storage::TransactionMode::kDeferred)) {
      tx.emplace(std::move(*begun));
      if (auto t = local_tenant_id(*connection)) {
        tenant = *t;
        tenant_ok = true;
      }
    }
  }
  const bool db = connection && tx;
  bj::array projects;
  // Three outcomes: a fresh workspace gives an empty list, a readable database is queried, and
  // anything else is an error. A database without the tenant row takes the second path and ends
  // with an empty list and no error code.
  auto project_list = fresh ? Result<std::vector<TerminalProject>>(std::vector<TerminalProject>{})
                      : db && tenant_ok ? read_projects(*connection, tenant)
                                        : Result<std::vector<TerminalProject>>(fail("unavailable"));
  if (project_list) {
    projects = terminal_project_rows(*project_list, project_id);
  } else {
    errors.emplace_back("projects_unavailable");
  }
  bj::array tasks;
  // The import is tested before all else, since without it the list could lack legacy runs; its
  // failure gives tasks_unavailable even in a fresh workspace. Runs are not selected by tenant, so
  // a failed tenant lookup does not stop them.
  auto runs = !runs_imported ? Result<std::vector<wf::WorkflowRun>>(fail("unavailable"))
              : fresh        ? Result<std::vector<wf::WorkflowRun>>(std::vector<wf::WorkflowRun>{})
              : db           ? read_runs(*connection, project_id)
                             : Result<std::vector<wf::WorkflowRun>>(fail("unavailable"));
  if (runs) {
    tasks = terminal_run_rows(*runs);
  } else {
    errors.emplace_back("tasks_unavailable");
  }
  bj::array deliveries;
  // Starts as a failure, so a path that sets nothing below is reported as unavailable.
  Result<std::vector<co::Deliverable>> items = fail("unavailable");
  if (fresh) {
    items = std::vector<co::Deliverable>{};
  } else if (db && tenant_ok) {
    // A lookup that found no tenant means there are no deliveries, which is an empty list and not
    // an error.
    if (tenant) {
      items = co::list_deliverables(*connection, *tenant, {std::nullopt, project_id, std::nullopt});
    } else {
      items = std::vector<co::Deliverable>{};
    }
  }
  if (items) {
    // Newest first, with equal times left in the order they were listed. This must come before the
    // rows are built, because those keep only the first 50.
    std::stable_sort(items->begin(), items->end(),
                     [](const auto& a, const auto& b) { return a.updated_at > b.updated_at; });
    deliveries = terminal_deliverable_rows(*items, kDeliveryLimit);
  } else {
    errors.emplace_back("deliveries_unavailable");
  }
  bj::value detail = nullptr;
  if (run_id) {
    auto stored = db && runs_imported
                      ? wf::load_workflow_execution_run(*connection, *run_id)
                      : Result<std::optional<wf::StoredWorkflowRun>>(fail("unavailable"));
    // A failed read and an unknown id share one code. In a fresh workspace db is false, so asking
    // for a run ends here as well.
    if (!stored || !*stored) {
      errors.emplace_back("run_unavailable");
    } else if (project_id && (*stored)->detail.run.project_id != project_id) {
      // The run exists but belongs to another project or to none; the detail stays null and only
      // the code tells why.
      errors.emplace_back("run_outside_project_scope");
    } else {
      detail = workflow_run_summary((*stored)->detail);
    }
  }
  // Ends the read transaction. The result is dropped because nothing was written through this
  // connection and the data is already in memory.
  if (tx) (void)tx->commit();
  return bj::object{{"schemaVersion", 1},
                    {"redacted", true},
                    {"observedAt", now_rfc3339()},
                    {"scope", bj::object{{"projectId", text_or_null(project_id)},
                                         {"tasks", "workflow_runs"},
                                         {"taskLimit", kTaskLimit},
                                         {"deliveryLimit", kDeliveryLimit},
                                         {"projectLimit", kProjectLimit}}},
                    {"readOnly", storage::system_mode_is_read_only()},
                    {"runtime", std::move(runtime)},
                    {"projects", std::move(projects)},
                    {"tasks", std::move(tasks)},
                    {"deliveries", std::move(deliveries)},
                    {"detail", std::move(detail)},
                    {"errors", std::move(errors)}};
}

// Takes the whole snapshot and finds the detail itself. When that is null, because no run was
// asked for or it could not be read, the answer is a single line.
std::vector<std::string> run_detail_lines(const bj::value& snapshot) {
  const bj::value* detail = at(snapshot, "detail");
  if (detail == nullptr || !detail->is_object()) return {"Run detail unavailable or loading."};
  const bj::value& d = *detail;
  const std::string status = text_at(d, "status");
  const bj::value* finished = at(d, "finishedAt");
  const bool finished_text = finished != nullptr && finished->is_string();
  std::string elapsed;
  // A finished run without a stored end time has no duration to work out. Passing it on without an
  // end would treat it like a run still in progress.
  if (wf::is_terminal_workflow_run_status(status) && !finished_text) {
    elapsed = "not recorded";
  } else {
    elapsed = format_elapsed(
        text_at(d, "startedAt", ""),
        finished_text ? std::optional<std::string>(finished->as_string()) : std::nullopt);
  }
  const bj::value* pending = at(d, "pendingApprovals");
  std::vector<std::string> lines = {"RUN  " + text_at(d, "runId"),
                                    status + "  |  elapsed " + elapsed + "  |  pending approvals " +
                                        json::write(pending ? *pending : bj::value(nullptr)),
                                    "Workflow  " + text_at(d, "workflowId"), "",
                                    "STAGES  (stored node states; no estimated progress)"};
  const bj::value* nodes = at(d, "nodes");
  if (nodes == nullptr || !nodes->is_array() || nodes->as_array().empty()) {
    lines.emplace_back("  No node execution recorded yet.");
  } else {
    for (const auto& n : nodes->as_array()) {
      const bj::value* attempt = at(n, "attempt");
      const bj::value* error = at(n, "errorPresent");
      // The attempt is written as JSON, so a number prints as it is and a missing one as null. The
      // error mark appears only for a real true value.
      lines.push_back("  " + pad(text_at(n, "status"), 18) + " " + text_at(n, "nodeId") +
                      "  / attempt " + json::write(attempt ? *attempt : bj::value(nullptr)) +
                      (error && error->is_bool() && error->as_bool() ? "  [error recorded]" : ""));
      const bj::value* artifacts = at(n, "artifacts");
      if (artifacts == nullptr || !artifacts->is_array()) continue;
      for (const auto& a : artifacts->as_array()) {
        std::string shown = "artifact reference";
        // The first key that holds a string wins: an artifact with both a path and an id shows the
        // path. If none does, the general words set above remain.
        for (std::string_view key : {"path", "manifestPath", "artifactId", "id"}) {
          const bj::value* v = at(a, key);
          if (v && v->is_string()) {
            shown = std::string(v->as_string());
            break;
          }
        }
        lines.push_back("    output  " + shown);
      }
    }
  }
  const bj::value* failure = at(d, "failure");
  if (failure != nullptr && !failure->is_null()) {
    lines.emplace_back("Inspect failed nodes in Desktop Workflow run details / Vizu Razida.");
  }
  return lines;
}

// Copes with a partial snapshot: a missing runtime reads as "unknown" and a missing list as empty.
// The reasons for such gaps are not part of these lines; the caller prints them from the errors.
std::vector<std::string> snapshot_text_lines(const bj::value& snapshot) {
  const bj::value runtime = at(snapshot, "runtime") ? *at(snapshot, "runtime") : bj::value(nullptr);
  std::vector<std::string> lines = {
      "RUNTIME  /  Nuvra Runtime", "  State        " + text_at(runtime, "state"),
      "  Observation  " + text_at(runtime, "observation"),
      "  Process observation does not verify model connectivity.", ""};
  // Returns a copy, so the arrays below do not depend on the snapshot's own storage.
  const auto list = [&](std::string_view key) {
    const bj::value* v = at(snapshot, key);
    return v != nullptr && v->is_array() ? v->as_array() : bj::array();
  };
  const bj::array tasks = list("tasks");
  std::size_t unfinished = 0;
  std::size_t waiting_count = 0;
  for (const auto& t : tasks) {
    // The two counts overlap: a waiting run that has not finished adds to both, so they need not
    // sum to the number listed. A missing status is tested as "unknown".
    unfinished += !wf::is_terminal_workflow_run_status(text_at(t, "status"));
    waiting_count += waiting(t);
  }
  lines.emplace_back("WORK  /  recent Workflow runs (up to 50)");
  lines.push_back(fmt::format("  {} listed  /  {} unfinished  /  {} waiting", tasks.size(),
                              unfinished, waiting_count));
  if (tasks.empty()) lines.emplace_back("  No runs in this scope. Start work in Nuvra Desktop.");
  // The counts above cover the whole list, but only the first three rows are shown; with two tasks
  // the bound is 2.
  for (std::size_t i = 0; i < std::min<std::size_t>(3, tasks.size()); ++i) {
    lines.push_back(summary_line(tasks[i], "status", "workflowId", "id"));
  }
  lines.emplace_back("");
  lines.emplace_back("DELIVERIES  /  latest project results");
  const bj::array deliveries = list("deliveries");
  if (deliveries.empty()) lines.emplace_back("  No deliveries in this scope.");
  for (std::size_t i = 0; i < std::min<std::size_t>(3, deliveries.size()); ++i) {
    lines.push_back(summary_line(deliveries[i], "status", "title", "kind"));
  }
  lines.emplace_back("");
  lines.emplace_back("PROJECTS  /  select a project to focus this view");
  const bj::array projects = list("projects");
  for (std::size_t i = 0; i < std::min<std::size_t>(3, projects.size()); ++i) {
    lines.push_back(summary_line(projects[i], "status", "name", "id"));
  }
  return lines;
}

// CLI11 keeps references to these fields and fills them while parsing, so args must outlive the
// parse. The returned pointer belongs to root and must not be deleted.
CLI::App* add_ui_command(CLI::App& root, UiArgs& args) {
  CLI::App* ui = root.add_subcommand(
      "ui", "Interactive terminal home (Workflow tasks and project deliveries)");
  ui->add_option("--project-id", args.project_id, "Scope tasks and deliveries to a project")
      ->type_name("PROJECT_ID");
  ui->add_option("--run-id", args.run_id, "Inspect an existing Workflow run")->type_name("RUN_ID");
  ui->add_flag("--once", args.once, "Print a snapshot without entering the interactive terminal");
  return ui;
}

// The single snapshot is handled before the terminal check, so --once and JSON output also work in
// a pipe. The exit code is 1 as soon as one part was unavailable, although the rest is still
// printed.
int run_terminal_home(const UiArgs& args, const OutputContext& ctx, bool stdout_is_terminal) {
  if (args.once || ctx.json) {
    const bj::object snapshot = build_terminal_snapshot(args.project_id, args.run_id);
    const bool failed = !snapshot.at("errors").as_array().empty();
    if (ctx.json) {
      emit_command_result(ctx, "", bj::value(snapshot));
      return failed ? 1 : 0;
    }
    std::ostream& out = *ctx.out;
    print_banner_title(out, "Terminal workspace", ctx.color);
    const bj::value& scope = snapshot.at("scope");
    print_field_row(out, "Scope", text_at(scope, "projectId", "all projects"), ctx.color);
    print_field_row(out, "Observed", text_at(snapshot, "observedAt"), ctx.color);
    const bj::value value(snapshot);
    // Each finished line is cleaned as a whole, which covers the stored names and ids inside it.
    // The line break is added afterwards and so stays outside the cleaning.
    for (const auto& line : snapshot_text_lines(value)) out << sanitize_terminal_text(line) << "\n";
    // With a null detail the section is left out. If a run was asked for, the reason follows in
    // the list of unavailable parts.
    if (!snapshot.at("detail").is_null()) {
      for (const auto& line : run_detail_lines(value)) out << sanitize_terminal_text(line) << "\n";
    }
    for (const auto& e : snapshot.at("errors").as_array()) {
      out << "Unavailable: " << sanitize_terminal_text(e.is_string() ? e.as_string() : "unknown")
          << "\n";
    }
    print_next_step(out, "nuvra ui  /  nuvra doctor", ctx.color);
    out.flush();
    return failed ? 1 : 0;
  }
  const char* term = std::getenv("TERM");
  // An unset TERM is let through; only the value "dumb" is refused, along with a no-input context
  // or output that is no terminal.
  if (ctx.no_input || !stdout_is_terminal ||
      (term != nullptr && std::string_view(term) == "dumb")) {
    return report_cli_error(ctx, "terminal_required",
                            "Interactive UI needs an input/output terminal.",
                            "Use nuvra ui --once or nuvra ui --json.");
  }
  return run_interactive_terminal_home(args, ctx);
}

}  // namespace nuvra::aux_bins::cli
