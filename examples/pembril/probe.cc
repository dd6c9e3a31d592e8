// The two modes of the probe over the execution ledger's self-opening calls.
#include "probe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include <boost/json/value.hpp>

#include "domain/execution_ledger/ledger_service.h"
#include "storage/app_database.h"
#include "storage_plane/roots.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace nuvra::pembril {
namespace {

namespace ledger = domain::execution_ledger;
namespace fs = std::filesystem;

// Checks that a ledger run left unfinished by one process can be completed by another. The first
// process creates and claims the run, records a started step, a prepared receipt and a checkpoint,
// then publishes a ready file and sleeps until it is ended from outside. The second scans for
// recovery, claims the same run, writes the deliverable, completes the run and prints a JSON
// report. They share only the run id from the environment and what is on disk, and the state
// version returned by one ledger call is passed on as the expected version of a later one.
constexpr std::string_view kRunIdVar = "NUVRA_EXECUTION_PROBE_RUN_ID";
constexpr std::string_view kReadyPathVar = "NUVRA_EXECUTION_PROBE_READY_PATH";
constexpr std::string_view kStepKey = "deliver";
constexpr std::string_view kEffectKind = "project.deliverable";
constexpr std::string_view kWorkflowId = "durable-process-recovery-probe";
constexpr std::string_view kDeliverableText = "durable process recovery completed\n";

struct Probe {
  std::string run_id;
  // Empty until the chosen mode fills it in. The request helpers copy it, so it must be set before
  // any of them is called.
  std::string worker;
  std::uint32_t pid = 0;

  // Run "run-7" gives "run-7:deliver:1". Neither the pid nor the worker name is part of it, so
  // both processes arrive at the same key for the step and its receipt.
  std::string step_idempotency_key() const { return fmt::format("{}:{}:1", run_id, kStepKey); }
};

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// The lease is sent as an absolute end time, the current time plus lease_seconds, and not as a
// duration.
ledger::ExecutionClaimRequest probe_claim_request(const Probe& p, int lease_seconds) {
  return {p.worker, format_rfc3339(now() + std::chrono::seconds(lease_seconds)), p.pid};
}

// Both modes call this before their first ledger call, so a problem with the storage roots stops
// them before any run is touched.
Status prepare_roots() {
  NUVRA_TRY_LET(auto roots, storage_plane::storage_plane_roots());
  return storage_plane::storage_plane_layout(roots);
}

// Fills in what both modes have in common. The caller adds the start or finish time, and recovery
// also replaces the empty output.
ledger::ExecutionStepWrite step_write(const Probe& p, std::string status) {
  ledger::ExecutionStepWrite w;
  w.run_id = p.run_id;
  w.step_key = std::string(kStepKey);
  w.kind = std::string(kEffectKind);
  w.status = std::move(status);
  w.worker_instance_id = p.worker;
  w.idempotency_key = p.step_idempotency_key();
  w.input = boost::json::object{{"reference", "process-recovery-input"}};
  w.output = boost::json::object();
  w.condition = boost::json::object();
  w.attempt = 1;
  return w;
}

ledger::ExecutionReceiptWrite receipt_write(const Probe& p, std::string status) {
  ledger::ExecutionReceiptWrite r;
  r.run_id = p.run_id;
  r.idempotency_key = p.step_idempotency_key();
  r.effect_kind = std::string(kEffectKind);
  r.status = std::move(status);
  r.worker_instance_id = p.worker;
  r.step_key = std::string(kStepKey);
  r.summary = "Deliverable write prepared";
  r.payload = boost::json::object{{"retrySafeRead", false}};
  return r;
}

// version is the state version the caller last received from the ledger. A terminal verdict is set
// only when the target is the completed state.
ledger::ExecutionTransitionRequest transition(const Probe& p, std::string event_type,
                                              ledger::ExecutionRunState target,
                                              std::int64_t version, std::string summary,
                                              boost::json::value payload) {
  ledger::ExecutionTransitionRequest t;
  t.run_id = p.run_id;
  t.event_type = std::move(event_type);
  t.worker_instance_id = p.worker;
  t.event_summary = std::move(summary);
  t.event_payload = std::move(payload);
  t.expected_state_version = version;
  t.target_state = target;
  if (target == ledger::ExecutionRunState::kCompleted) t.terminal_verdict = "completed";
  return t;
}

// "ready.json" -> "ready.<pid>.tmp"; "ready" -> "ready.<pid>.tmp".
fs::path ready_temp_path(const fs::path& ready, std::uint32_t pid) {
  fs::path tmp = ready;
  tmp.replace_extension(fmt::format("{}.tmp", pid));
  return tmp;
}

// Writes the whole document to a temporary file beside the target, syncs it and then renames it.
// Whoever waits for the ready file therefore sees either no new file or a complete one, never half
// a document.
Status publish_ready_file(const fs::path& ready, const Probe& p) {
  std::error_code ec;
  if (ready.has_parent_path()) {
    fs::create_directories(ready.parent_path(), ec);
    if (ec) return fail("create process probe ready directory: {}", ec.message());
  }
  boost::json::value doc = boost::json::object{
      {"pid", p.pid}, {"runId", p.run_id}, {"state", "running"}, {"workerInstanceId", p.worker}};
  std::string text = json::write(doc);
  fs::path tmp = ready_temp_path(ready, p.pid);
  // O_EXCL makes the open fail if a temporary file with this pid already exists, so leftover
  // content is never reused.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail("create process probe readiness temp file: {}", errno_text(errno));
  std::size_t written = 0;
  // write may accept only part of the text: if 60 of 100 bytes go through, the next call sends the
  // remaining 40 from offset 60. An interrupted call is simply repeated.
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close can overwrite errno, and the message would then describe the
      // wrong failure.
      int e = errno;
      ::close(fd);
      return fail("persist process probe readiness: {}", errno_text(e));
    }
    written += static_cast<std::size_t>(n);
  }
  // Synced before the rename, so the final name doesn't appear ahead of the content it should
  // have.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return fail("persist process probe readiness: {}", errno_text(e));
  }
  ::close(fd);
  // Within one directory the rename is a single step, and it replaces a ready file left from an
  // earlier run.
  if (::rename(tmp.c_str(), ready.c_str()) != 0) {
    return fail("publish process probe readiness: {}", errno_text(errno));
  }
  return ok();
}

// Returns only on failure. The ready path is checked first, so a missing variable is reported
// before anything is written to the ledger.
Status run_prepare(Probe& p) {
  NUVRA_TRY_LET(auto ready, required_env(kReadyPathVar));
  NUVRA_TRY(prepare_roots());
  p.worker = fmt::format("process-probe-prepare-{}", p.pid);

  ledger::NewExecutionRun run;
  run.id = p.run_id;
  run.kind = ledger::ExecutionRunKind::kWorkflow;
  run.owner_kind = "workflow_run";
  run.owner_id = p.run_id;
  run.workflow_id = std::string(kWorkflowId);
  run.idempotency_key = "process-recovery:" + p.run_id;
  // The run starts out queued and is then claimed through the normal claim call, not created as
  // running.
  run.initial_state = ledger::ExecutionRunState::kQueued;
  run.execution_policy = boost::json::object{{"probe", "process_recovery"}};
  run.context = boost::json::object{{"summary", "process recovery probe"}};
  run.definition_snapshot =
      boost::json::object{{"steps", boost::json::array{"deliver"}}, {"version", 1}};
  NUVRA_TRY(ledger::create_execution_run(run));

  // Restricted to this run id, so other runs in the same database are left alone. The lease lasts
  // one second and nothing here renews it, so it has soon run out by the time another process
  // wants the run.
  NUVRA_TRY_LET(auto claimed,
                ledger::claim_next_execution_run(probe_claim_request(p, 1), now_rfc3339(),
                                                 std::nullopt, std::string_view(p.run_id)));
  if (!claimed) return fail("prepare process could not claim execution");
  NUVRA_TRY_LET(auto started,
                ledger::transition_execution_run(transition(
                    p, "run.started", ledger::ExecutionRunState::kRunning, claimed->state_version,
                    "Process recovery probe started", boost::json::object{{"phase", "prepare"}})));
  // Left at "running" on purpose: this process never finishes the step, and recovery later writes
  // the same step key as a success.
  auto step = step_write(p, "running");
  step.started_at = now_rfc3339();
  NUVRA_TRY(ledger::upsert_execution_step(step));
  // Records the intended effect before any deliverable exists. Recovery updates it to "succeeded"
  // under the same idempotency key.
  NUVRA_TRY(ledger::upsert_execution_receipt(receipt_write(p, "prepared")));
  ledger::ExecutionCheckpointWrite checkpoint;
  checkpoint.run_id = p.run_id;
  checkpoint.worker_instance_id = p.worker;
  // States that no step is complete and that "deliver" comes next, which matches the unfinished
  // step above.
  checkpoint.checkpoint =
      boost::json::object{{"completedSteps", boost::json::array()}, {"nextStep", "deliver"}};
  // Taken from the start transition, the last run state this process received, and not from the
  // earlier claim.
  checkpoint.expected_state_version = started.state_version;
  checkpoint.lifecycle_state = ledger::ExecutionRunState::kRunning;
  NUVRA_TRY(ledger::write_execution_checkpoint(checkpoint));
  // Published last, so the presence of the file means that the run, step, receipt and checkpoint
  // have all been written.
  NUVRA_TRY(publish_ready_file(fs::path(ready), p));
  while (true) std::this_thread::sleep_for(std::chrono::seconds(60));
}

Result<std::int64_t> count(storage::Connection& c, std::string_view text, std::string_view run_id,
                           std::string_view prefix) {
  // Wrapped in a lambda so that a failure to prepare, bind or step passes through one place and
  // gets the same prefix. One step is enough, since a COUNT query without grouping returns exactly
  // one row.
  auto run = [&]() -> Result<std::int64_t> {
    auto st = c.prepare(text);
    if (!st) return fail(st.error());
    NUVRA_TRY(st->bind_text(1, run_id));
    NUVRA_TRY(st->step());
    return st->column_int64(0);
  };
  auto n = run();
  if (!n) return fail(n.error().with_prefix(prefix));
  return n;
}

// Scans before claiming and keeps the scan's counts for the report. The file is written before the
// step, the receipt and the run are marked as done, so none of those records claims a deliverable
// that was not written.
Status run_recover(Probe& p) {
  NUVRA_TRY(prepare_roots());
  NUVRA_TRY_LET(auto scan, ledger::scan_execution_recovery());
  p.worker = fmt::format("process-probe-recover-{}", p.pid);
  // Claims only this run, now for 30 seconds, which has to cover the rest of the work because the
  // lease is not renewed.
  NUVRA_TRY_LET(auto claimed,
                ledger::claim_next_execution_run(probe_claim_request(p, 30), now_rfc3339(),
                                                 std::nullopt, std::string_view(p.run_id)));
  // An empty claim is an error and not a quiet success: without the run there is nothing to
  // resume.
  if (!claimed) return fail("recovery process could not reclaim execution");
  NUVRA_TRY_LET(auto resumed,
                ledger::transition_execution_run(transition(
                    p, "run.resumed", ledger::ExecutionRunState::kRunning, claimed->state_version,
                    "Process recovery probe resumed", boost::json::object{{"phase", "recover"}})));
  NUVRA_TRY_LET(auto work_root, required_env("NUVRA_WORK_ROOT"));
  // With a work root of /w and run "run-7" this is
  // /w/Projects/durable-process-recovery/Deliverables/run-7.txt.
  fs::path deliverable = fs::path(work_root) / "Projects" / "durable-process-recovery" /
                         "Deliverables" / (p.run_id + ".txt");
  std::error_code ec;
  fs::create_directories(deliverable.parent_path(), ec);
  if (ec) return fail("create process probe deliverable directory: {}", ec.message());
  {
    // Truncating means that a repeated recovery replaces the file instead of adding to it.
    std::ofstream out(deliverable, std::ios::binary | std::ios::trunc);
    out.write(kDeliverableText.data(), static_cast<std::streamsize>(kDeliverableText.size()));
    // Flushed before the check because a buffered write may not fail until the data reaches the
    // file.
    out.flush();
    if (!out) return fail("write process probe deliverable: {}", errno_text(errno));
  }
  std::string deliverable_text = deliverable.string();
  auto step = step_write(p, "success");
  step.finished_at = now_rfc3339();
  step.output = boost::json::object{{"deliverableRef", deliverable_text}};
  NUVRA_TRY(ledger::upsert_execution_step(step));
  auto receipt = receipt_write(p, "succeeded");
  receipt.external_ref = deliverable_text;
  NUVRA_TRY(ledger::upsert_execution_receipt(receipt));
  // The expected version comes from the resume transition, the latest run state this process
  // holds; the claim's version is older.
  NUVRA_TRY_LET(auto completed, ledger::transition_execution_run(transition(
                                    p, "run.completed", ledger::ExecutionRunState::kCompleted,
                                    resumed.state_version, "Process recovery probe completed",
                                    boost::json::object{{"delivery", "project_visible"}})));

  // Reads the tables through a connection of its own once the run is complete, so the counts come
  // from stored rows and not from values kept in memory.
  NUVRA_TRY_LET(auto c, storage::open_app_database());
  NUVRA_TRY_LET(auto checkpoints,
                count(c, "SELECT COUNT(1) FROM execution_checkpoints WHERE run_id = ?1", p.run_id,
                      "count process probe checkpoints: "));
  NUVRA_TRY_LET(auto receipts, count(c,
                                     "SELECT COUNT(1) FROM execution_receipts WHERE run_id = "
                                     "?1 AND status = 'succeeded'",
                                     p.run_id, "count process probe receipts: "));
  NUVRA_TRY_LET(auto terminal_events, count(c,
                                            "SELECT COUNT(1) FROM execution_events WHERE "
                                            "run_id = ?1 AND event_type = 'run.completed'",
                                            p.run_id, "count process probe terminal events: "));
  std::string quick_check;
  {
    // SQLite answers with the single row "ok" when it finds no problem, otherwise with rows
    // describing them. Only the first row is kept.
    auto st = c.prepare("PRAGMA quick_check");
    if (!st) return fail(st.error().with_prefix("run process probe quick check: "));
    auto step_result = st->step();
    if (!step_result)
      return fail(step_result.error().with_prefix("run process probe quick check: "));
    quick_check = st->column_text(0);
  }
  NUVRA_TRY_LET(auto data_dir, required_env("NUVRA_DATA_DIR"));
  // The error_code overloads don't throw. If the lookup fails the flag is false, and a failed size
  // query leaves bytes at 0; the full deliverable is 35 bytes.
  bool legacy_exists = fs::exists(fs::path(data_dir) / "workflows" / "runs.json", ec);
  std::uint64_t bytes = 0;
  auto size = fs::file_size(deliverable, ec);
  if (!ec) bytes = size;

  // The counts, the flag and the quick check text are passed on as they are and not compared with
  // expected values here, so judging them is up to whoever reads the report.
  boost::json::object report{
      {"status", "passed"},
      {"pid", p.pid},
      {"runId", p.run_id},
      {"state", ledger::execution_run_state_name(completed.state)},
      {"stateVersion", completed.state_version},
      {"checkpointCount", checkpoints},
      {"succeededReceiptCount", receipts},
      {"terminalEventCount", terminal_events},
      {"deliverablePath", deliverable_text},
      {"deliverableBytes", bytes},
      {"legacyRunsJsonExists", legacy_exists},
      {"quickCheck", quick_check},
      {"recoveryReport", boost::json::object{{"inspectedCount", scan.inspected},
                                             {"expiredLeaseCount", scan.expired_leases},
                                             {"retryDueCount", scan.retry_due},
                                             {"reconcileRequiredCount", scan.reconcile_required},
                                             {"inboxHandoffCount", scan.inbox_handoffs}}},
  };
  std::string line = json::write(boost::json::value(std::move(report)));
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return ok();
}

}  // namespace

// An unset variable, text that isn't valid UTF-8 and a blank value all give the same error.
// Surrounding whitespace is removed, so " run-7 " becomes "run-7".
Result<std::string> required_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value != nullptr && is_valid_utf8(value)) {
    std::string_view trimmed = trim(value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return fail("{} is required", name);
}

// A missing run id has its own exit code, so a caller can tell it from a failure in the probe
// itself. Errors go to stderr, which leaves stdout to the report.
int probe_main(std::optional<std::string_view> mode) {
  auto report_failure = [](const Error& e) {
    std::string line = e.text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  };
  auto run_id = required_env(kRunIdVar);
  if (!run_id) {
    report_failure(run_id.error());
    return kExitMissingRunId;
  }
  // With no argument the action is empty, which ends in the unknown action error below.
  std::string_view action = mode.value_or("");
  Probe probe{*run_id, {}, static_cast<std::uint32_t>(::getpid())};
  // Registered before either mode runs, because both go on to use the database.
  Status status = wiring::register_all_app_migrations();
  // Left empty so that a failed registration skips both modes and falls through to the shared
  // error report below.
  if (!status) {
  } else if (action == "prepare") {
    status = run_prepare(probe);
  } else if (action == "recover") {
    status = run_recover(probe);
  } else {
    status = fail("unknown process probe action: {}", action);
  }
  if (!status) {
    report_failure(status.error());
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace nuvra::pembril
