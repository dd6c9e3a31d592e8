// Owner runs: one run per slot, the ledger run created, claimed and leased with it, take-over
// only from an exited or expired holder, the terminal transaction with its receipts, and the
// attempt record's back-off, disabling and next slot.
#include "domain/scheduled_tasks/owner_runs.h"

#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "domain/company/local_tenant.h"
#include "domain/scheduled_tasks/scheduled_task_test_fixture.h"
#include "domain/scheduled_tasks/scheduler_lock.h"
#include "domain/scheduled_tasks/task_store.h"
#include "storage/app_database.h"

namespace nuvra::domain::scheduled_tasks {
namespace {

namespace json = boost::json;

// The id of a process that has exited and been reaped.
pid_t exited_pid() {
  // The child runs nothing but its own exit. It was forked from the test process, so `_exit` is
  // used to skip the exit handlers and stdio flush that `exit` would run a second time on copied
  // state.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  // Reaping is what makes the pid count as gone. Until the parent waits, the exited child stays a
  // zombie, and a probe such as `kill(pid, 0)` still succeeds on it.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// Adds two shortcuts to the store fixture: one starts a run that is expected to succeed, the other
// reads a single column of its ledger row.
class OwnerRuns : public ScheduledTaskStoreTest {
 protected:
  // A failed start is recorded but does not stop the test, which goes on with an empty run.
  // Comparing the ids of two starts therefore proves something only while both expectations hold,
  // because two empty runs would match as well. The error text is read on failure alone, since
  // gtest evaluates the streamed part only then.
  ScheduledTaskRun start(const ScheduledTask& task, std::string trigger,
                         std::optional<std::string> request = std::nullopt) {
    auto run = start_scheduled_task_owner_run(task, trigger, request);
    EXPECT_TRUE(run) << run.error().text();
    return run ? *run : ScheduledTaskRun{};
  }
  // Column and id are pasted straight into the SQL, so pass literal column names and ids taken
  // from runs started here.
  std::string ledger(std::string_view run_id, std::string_view column) {
    return text(fmt::format("SELECT {} FROM execution_runs WHERE id = '{}'", column, run_id));
  }
};

// Starts the same slot twice, then checks the rows behind it column by column: run, ledger run,
// lease and task.
TEST_F(OwnerRuns, OneRunServesOneScheduledSlot) {
  // The `tenant_id` check further down looks this tenant up by its slug.
  ASSERT_TRUE(company::ensure_local_tenant(db_));
  const ScheduledTask task = create(input());
  const ScheduledTaskRun first = start(task, "scheduled");
  // The padded trigger is trimmed to "scheduled", and the request id plays no part in a scheduled
  // slot's key. Both calls therefore arrive at the same key and the second one gets the existing
  // run.
  const ScheduledTaskRun again = start(task, " scheduled ", std::string("ignored"));
  EXPECT_EQ(first.id, again.id);
  // The key is built from the task's `next_run_at`, so one `ScheduledTask` value passed again
  // names the same slot.
  EXPECT_EQ(first.schedule_slot_key, "scheduled:" + *task.next_run_at);
  EXPECT_TRUE(first.id.starts_with("sched_run_"));
  EXPECT_EQ(first.execution_run_id, first.id);
  EXPECT_EQ(first.status, "running");
  // Counts the rows as well as comparing ids, so a second row written along the way would show.
  EXPECT_EQ(count("SELECT COUNT(1) FROM scheduled_task_runs"), 1);
  // The ledger run: same id, its own root, queued, claimed and running under this worker.
  EXPECT_EQ(ledger(first.id, "kind"), "scheduled_task");
  EXPECT_EQ(ledger(first.id, "owner_kind"), "scheduled_task_run");
  EXPECT_EQ(ledger(first.id, "root_run_id"), first.id);
  EXPECT_EQ(ledger(first.id, "state"), "running");
  EXPECT_EQ(ledger(first.id, "idempotency_key"), "scheduled-task-run:" + first.id);
  EXPECT_EQ(ledger(first.id, "execution_policy_json"), R"({"triggerKind":"scheduled"})");
  EXPECT_EQ(ledger(first.id, "context_json"), fmt::format(R"({{"taskId":"{}"}})", task.id));
  // Without a project the run belongs to the local tenant.
  EXPECT_EQ(ledger(first.id, "tenant_id"),
            text("SELECT id FROM tenants WHERE slug = 'local-default'"));
  // The lease is held under an identity derived from the run id and this process, so it can be
  // worked out again from the run id alone.
  EXPECT_EQ(text(fmt::format("SELECT worker_instance_id FROM execution_leases WHERE run_id = '{}'",
                             first.id)),
            scheduled_run_worker_identity(first.id));
  // Starting a run also marks the task itself, before any attempt is recorded.
  EXPECT_EQ(text(fmt::format("SELECT last_status FROM scheduled_tasks WHERE id = '{}'", task.id)),
            "running");
}

// Plays out the gap between claiming a due task and starting it: claim, pause, then start with the
// copy taken at the claim.
TEST_F(OwnerRuns, ATaskPausedAfterTheSchedulersClaimStartsNothing) {
  ASSERT_TRUE(company::ensure_local_tenant(db_));
  const ScheduledTask task = create(input());
  // Makes the task due at the current clock time, so that the scheduler's claim below picks it up.
  exec(fmt::format("UPDATE scheduled_tasks SET next_run_at = '{}' WHERE id = '{}'",
                   format_rfc3339(clock_.now()), task.id));
  auto claimed = acquire_scheduler_lock(8, "app:1", 60);
  ASSERT_TRUE(claimed && claimed->size() == 1u);
  // Passing `false` pauses the task, as the status read further down shows. Only the row changes;
  // the claimed copy does not.
  ASSERT_TRUE(update_scheduled_task_status_tx(task.id, false));
  // The claim carries the task as it was, still active; the start reads it again.
  const ScheduledTask& stale = claimed->front();
  EXPECT_EQ(stale.status, "active");
  auto refused = start_scheduled_task_owner_run(stale, "scheduled", std::nullopt);
  ASSERT_FALSE(refused);
  // Compares the error's code, not its text, because the code is what the header's constant
  // promises to callers.
  EXPECT_EQ(refused.error().code(), kScheduledTaskNotActive);
  // The refusal must come before anything is written: neither a run row nor a ledger row may
  // remain.
  EXPECT_EQ(count("SELECT COUNT(1) FROM scheduled_task_runs"), 0);
  EXPECT_EQ(count("SELECT COUNT(1) FROM execution_runs"), 0);
  const std::string where = fmt::format(" FROM scheduled_tasks WHERE id = '{}'", task.id);
  EXPECT_EQ(text("SELECT status" + where), "paused");
  // The refused start still leaves a trace on the task, "skipped" as its last status, and gives
  // the scheduler's lock back.
  EXPECT_EQ(text("SELECT last_status" + where), "skipped");
  EXPECT_EQ(count("SELECT COUNT(1)" + where + " AND scheduler_lock_owner IS NULL"), 1);
  // The user's own run of a paused task still starts.
  EXPECT_EQ(start(stale, "manual").status, "running");
}

// Counterpart of the test above. The existing run is found for the slot before the task's status
// matters, so pausing does not cut off work already under way.
TEST_F(OwnerRuns, ARunStartedBeforeThePauseGoesOn) {
  ASSERT_TRUE(company::ensure_local_tenant(db_));
  const ScheduledTask task = create(input());
  const ScheduledTaskRun first = start(task, "scheduled");
  ASSERT_TRUE(update_scheduled_task_status_tx(task.id, false));
  // The same slot again, as after a restart: its run is the one already started.
  EXPECT_EQ(start(task, "scheduled").id, first.id);
  EXPECT_EQ(ledger(first.id, "state"), "running");
}

// Without a request id every manual start is a slot of its own. With one, the trimmed id is the
// slot, so repeating a request returns its run.
TEST_F(OwnerRuns, ManualRequestsNameTheirSlot) {
  const ScheduledTask task = create(input());
  EXPECT_NE(start(task, "manual").id, start(task, "manual").id);
  const ScheduledTaskRun a = start(task, "manual", std::string(" req-1 "));
  EXPECT_EQ(a.schedule_slot_key, "manual:req-1");
  EXPECT_EQ(start(task, "manual", std::string("req-1")).id, a.id);
  // 160 characters is the longest id accepted and 161 is refused. A blank id is refused too and is
  // not treated like an absent one, which would start a new run.
  EXPECT_TRUE(start_scheduled_task_owner_run(task, "manual", std::string(160, 'x')));
  for (const std::string& bad : {std::string(161, 'x'), std::string("   ")}) {
    EXPECT_EQ(error_of(start_scheduled_task_owner_run(task, "manual", bad)),
              "计划任务 manual requestId 无效");
  }
}

// For this kind of task a manual request id has a structure: "personal-brief:", the task id, the
// slot, and optionally ":request:" with a UUID. Each part is broken in turn before a well-formed
// id is tried.
TEST_F(OwnerRuns, PersonalBriefRequestsAreCheckedAgainstTheSlot) {
  ScheduledTaskCreateInput in = input();
  in.target_kind = "work_pack_instance";
  in.backend_config_json = json::object{{"personalDelegationActivation", "confirmed"}};
  const ScheduledTask task = create(in);
  // The slot a request names has to match the task's current `next_run_at`, so it is read from the
  // created task.
  const std::string slot = *task.next_run_at;
  const std::string prefix = "personal-brief:" + task.id + ":";
  // Correct slot, but another task's id in front of it.
  EXPECT_EQ(
      error_of(start_scheduled_task_owner_run(task, "manual", "personal-brief:other:" + slot)),
      "personal_brief_invalid_slot");
  // Task and slot are right here; the request part is not a UUID.
  EXPECT_EQ(
      error_of(start_scheduled_task_owner_run(task, "manual", prefix + slot + ":request:nope")),
      "personal_brief_invalid_request");
  // A well-formed time that is not the task's current slot is reported as stale, which is a
  // different error from a malformed one.
  EXPECT_EQ(error_of(start_scheduled_task_owner_run(task, "manual",
                                                    prefix + "2020-01-01T00:00:00+00:00")),
            "personal_brief_stale_slot");
  const ScheduledTaskRun brief =
      start(task, "manual", prefix + slot + ":request:0f8fad5b-d9cb-469f-a165-70867728950e");
  // Though started manually, the run is keyed under "scheduled:" plus the slot. That shared prefix
  // lets a scheduled start for the slot find it, even with the request suffix on the key.
  EXPECT_EQ(brief.schedule_slot_key,
            "scheduled:" + slot + ":request:0f8fad5b-d9cb-469f-a165-70867728950e");
  // The scheduler reaching that slot gets the manual run back.
  EXPECT_EQ(start(task, "scheduled").id, brief.id);
}

// A slot whose run has already ended must not hold the scheduler on it: the start returns the
// ended run and also moves the task on.
TEST_F(OwnerRuns, TheSchedulerMovesPastABriefSlotThatAManualRunEnded) {
  ScheduledTaskCreateInput in = input();
  in.target_kind = "work_pack_instance";
  in.backend_config_json = json::object{{"personalDelegationActivation", "paused"}};
  const ScheduledTask task = create(in);
  const ScheduledTaskRun brief =
      start(task, "manual", "personal-brief:" + task.id + ":" + *task.next_run_at);
  // Ends the run without recording an attempt, so no explicit call here advances the task's
  // schedule.
  ASSERT_TRUE(commit_scheduled_run_terminal_state(brief.id, {"success"}));
  // With T as the clock at creation, this makes it T+11 min. The next run expected below is T+21
  // min, ten minutes from now, and is not counted from the old slot.
  clock_.advance(std::chrono::minutes(11));
  // Sets a lock by hand, far from expiry, so that finding it null later proves the start released
  // it.
  exec(
      fmt::format("UPDATE scheduled_tasks SET scheduler_lock_owner = 'app:1', "
                  "scheduler_lock_until = '2099-01-01T00:00:00+00:00' WHERE id = '{}'",
                  task.id));
  EXPECT_EQ(start(task, "scheduled").id, brief.id);
  auto moved = load_scheduled_task(task.id);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->next_run_at, format_rfc3339(clock_.now() + std::chrono::minutes(10)));
  EXPECT_EQ(text(fmt::format("SELECT scheduler_lock_owner FROM scheduled_tasks WHERE id = '{}'",
                             task.id)),
            "<null>");
}

// Walks one lease through three holders: a live process, an exited one, and one with no pid to
// check.
TEST_F(OwnerRuns, AResumedRunIsLeasedAgainOnlyFromAGoneHolder) {
  const ScheduledTask task = create(input());
  const ScheduledTaskRun run = start(task, "scheduled");
  // Another worker of a live process, unexpired: the run is refused.
  exec(
      fmt::format("UPDATE execution_leases SET worker_instance_id = 'scheduled-task-run:{}:other', "
                  "pid = {} WHERE run_id = '{}'",
                  run.id, ::getpid(), run.id));
  // The recorded pid is this test's own, so the process is certainly alive. A matching pid is not
  // enough, since the worker identity differs.
  EXPECT_EQ(error_of(start_scheduled_task_owner_run(task, "scheduled", std::nullopt)),
            "计划任务 execution lease 归属冲突: " + run.id);
  // The same holder once its process has exited: taken over.
  exec(fmt::format("UPDATE execution_leases SET pid = {} WHERE run_id = '{}'", exited_pid(),
                   run.id));
  // The clock has not moved, so the lease is still unexpired. The exited pid alone allows the
  // take-over.
  EXPECT_EQ(start(task, "scheduled").id, run.id);
  EXPECT_EQ(text(fmt::format("SELECT worker_instance_id FROM execution_leases WHERE run_id = '{}'",
                             run.id)),
            scheduled_run_worker_identity(run.id));
  // A holder without a pid waits for its expiry.
  exec(
      fmt::format("UPDATE execution_leases SET worker_instance_id = 'w2', pid = NULL, "
                  "expires_at = '2026-03-02T10:00:05+00:00' WHERE run_id = '{}'",
                  run.id));
  // With no pid there is nothing to probe, so only the expiry time can free this lease. The five
  // seconds added next bring the clock to it.
  EXPECT_FALSE(start_scheduled_task_owner_run(task, "scheduled", std::nullopt));
  clock_.advance(std::chrono::seconds(5));
  EXPECT_EQ(start(task, "scheduled").id, run.id);
}

TEST_F(OwnerRuns, TheTerminalCommitSettlesTheLedgerWithItsReceiptsAndFreesTheLease) {
  const ScheduledTask task = create(input());
  const ScheduledTaskRun run = start(task, "scheduled");
  // The outcome is filled by position: status, reference kind, reference id, error, output.
  // Reordering the struct's fields would silently change what these initialisers mean.
  auto done = commit_scheduled_run_terminal_state(
      run.id, {"success", std::string("workflow_run"), std::string("workflow-run-1"), std::nullopt,
               json::object{{"runId", "workflow-run-1"}}});
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->status, "success");
  EXPECT_EQ(ledger(run.id, "state"), "completed");
  EXPECT_EQ(count(fmt::format("SELECT COUNT(1) FROM execution_leases WHERE run_id = '{}'", run.id)),
            0);
  // The dispatch receipt is found by a key derived from the run id. It takes its effect kind and
  // external reference from the outcome, and the run's "success" is written there as "succeeded".
  EXPECT_EQ(text(fmt::format("SELECT effect_kind || '|' || status || '|' || external_ref || '|' "
                             "|| summary || '|' || payload_json FROM execution_receipts WHERE "
                             "idempotency_key = '{}:dispatch'",
                             run.id)),
            fmt::format("workflow_run|succeeded|workflow-run-1|Scheduled dispatch owner "
                        "receipt|{{\"scheduledTaskRunId\":\"{}\"}}",
                        run.id));
  // The same end again leaves the ledger as it is; another end is refused.
  EXPECT_TRUE(settle_scheduled_run_ledger(db_, run.id, {"skipped"}));
  // What counts is the ledger state a status maps to, not the status itself. "skipped" was
  // accepted after "success" because both settle as "completed", while "failed" maps elsewhere and
  // conflicts.
  EXPECT_EQ(error_of(settle_scheduled_run_ledger(db_, run.id, {"failed"})),
            "terminal Scheduled execution state disagrees with domain state: " + run.id);
}

// One domain status, two ledger states: an ambiguous delivery has to be reconciled, while another
// reason for blocking simply settles as "blocked".
TEST_F(OwnerRuns, BlockedRunsSettleByTheirError) {
  const ScheduledTask task = create(input());
  const ScheduledTaskRun ambiguous = start(task, "manual");
  ASSERT_TRUE(commit_scheduled_run_terminal_state(
      ambiguous.id, {"blocked", std::nullopt, std::nullopt, std::string("delivery_ambiguous")}));
  EXPECT_EQ(ledger(ambiguous.id, "state"), "reconcile_required");
  EXPECT_EQ(load_scheduled_task_run(ambiguous.id)->status, "blocked");
  // A manual start without a request id opens a new slot, so the ended run above is not returned.
  const ScheduledTaskRun other = start(task, "manual");
  ASSERT_TRUE(commit_scheduled_run_terminal_state(
      other.id,
      {"blocked", std::nullopt, std::nullopt, std::string("admission_requirements_missing")}));
  EXPECT_EQ(ledger(other.id, "state"), "blocked");
}

// Fails the commit in three ways on the same run, then checks once that nothing moved. Each later
// attempt also depends on the earlier one having left the run open.
TEST_F(OwnerRuns, AFailedTerminalCommitLeavesEverythingRunning) {
  const ScheduledTask task = create(input());
  const ScheduledTaskRun run = start(task, "manual");
  // Claims a sent delivery with no receipt at all, the first thing the commit refuses.
  json::value sent = json::object{{"loopContractV1", {{"delivery", {{"status", "sent"}}}}}};
  EXPECT_EQ(error_of(commit_scheduled_run_terminal_state(run.id, {"success", {}, {}, {}, sent})),
            "Scheduled sent delivery is missing its provider receipt");
  // `messageId` is now present, so the check gets as far as `channelId`, where a blank value
  // counts as missing.
  sent.at("loopContractV1").at("delivery").as_object()["receipt"] =
      json::object{{"messageId", "m1"}, {"channelId", " "}};
  EXPECT_EQ(error_of(commit_scheduled_run_terminal_state(run.id, {"success", {}, {}, {}, sent})),
            "Scheduled provider receipt is missing channelId");
  // Someone else's lease: the worker may not end the run.
  exec(fmt::format("UPDATE execution_leases SET worker_instance_id = 'x' WHERE run_id = '{}'",
                   run.id));
  // This outcome carries no delivery output, so the refusal comes from the lease and not from a
  // receipt.
  EXPECT_EQ(error_of(commit_scheduled_run_terminal_state(run.id, {"failed"})),
            "worker does not own a live execution lease: " + run.id);
  EXPECT_EQ(text(fmt::format("SELECT status FROM scheduled_task_runs WHERE id = '{}'", run.id)),
            "running");
  EXPECT_EQ(ledger(run.id, "state"), "running");
  // The one lease left is the foreign one set above; the refused commit must not delete it.
  EXPECT_EQ(count("SELECT COUNT(1) FROM execution_leases"), 1);
}

TEST_F(OwnerRuns, ASentDeliveryLeavesItsProviderReceipt) {
  const ScheduledTask task = create(input());
  const ScheduledTaskRun run = start(task, "manual");
  // The connector id sits in the approval binding, outside the receipt, and has to be carried into
  // the stored payload.
  const json::value output = json::object{{"loopContractV1",
                                           {{"approvalBinding", {{"connectorId", "slack"}}},
                                            {"delivery",
                                             {{"status", "sent"},
                                              {"receipt",
                                               {{"messageId", "m1"},
                                                {"channelId", "C1"},
                                                {"resourceId", "r1"},
                                                {"idempotencyKey", "k1"}}}}}}}};
  ASSERT_TRUE(commit_scheduled_run_terminal_state(run.id, {"success", {}, {}, {}, output}));
  // The key comes from the provider's `idempotencyKey`, not from the run id as for the dispatch
  // receipt. The provider's message id becomes the external reference.
  EXPECT_EQ(text("SELECT step_key || '|' || effect_kind || '|' || external_ref || '|' || "
                 "json_extract(payload_json, '$.connectorId') FROM execution_receipts WHERE "
                 "idempotency_key = 'scheduled-delivery:k1'"),
            "channel_delivery|channel.message.send|m1|slack");
}

// One task is taken through its whole life in order, and each step relies on the failure count and
// next run left by the one before.
TEST_F(OwnerRuns, AttemptsBackOffThenDisableAndSuccessMovesToTheNextSlot) {
  const ScheduledTask task = create(input());
  // The wait doubles with each consecutive failure n, as 120 * 2^(n-1) seconds: 120, 240, 480,
  // then 960 for the fourth. The clock stands still in the loop, so each delay is measured from
  // the same moment.
  const std::int64_t delays[] = {120, 240, 480, 960};
  for (std::int64_t delay : delays) {
    // Status and error text are both trimmed: the padded " failed " is accepted and "boom" is what
    // gets stored.
    auto t = record_scheduled_task_attempt(task.id, " failed ", std::string(" boom "), true);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(t->status, "active");
    EXPECT_EQ(t->next_run_at, format_rfc3339(clock_.now() + std::chrono::seconds(delay)));
    EXPECT_EQ(t->last_error, "boom");
  }
  // The fifth failure in a row disables the task instead of waiting 1920 seconds, and clears its
  // next run.
  auto fifth = record_scheduled_task_attempt(task.id, "failed", std::nullopt, true);
  ASSERT_TRUE(fifth);
  EXPECT_EQ(fifth->status, "disabled");
  EXPECT_EQ(fifth->next_run_at, std::nullopt);
  EXPECT_EQ(fifth->consecutive_failures, 5u);
  // A success brings even a disabled task back to active, with the count at zero and a normal slot
  // ten minutes ahead.
  auto ok = record_scheduled_task_attempt(task.id, "success", std::nullopt, true);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, "active");
  EXPECT_EQ(ok->consecutive_failures, 0u);
  EXPECT_EQ(ok->last_status, "success");
  EXPECT_EQ(ok->next_run_at, format_rfc3339(clock_.now() + std::chrono::minutes(10)));
  // "succeeded" is the word used in receipts; an attempt takes "success" and refuses the other.
  EXPECT_EQ(error_of(record_scheduled_task_attempt(task.id, "succeeded", std::nullopt, true)),
            "不支持的任务结果: succeeded");
  // Without rescheduling the schedule stays; the lock always goes.
  exec(
      fmt::format("UPDATE scheduled_tasks SET scheduler_lock_owner = 'app:1', "
                  "scheduler_lock_until = 'later' WHERE id = '{}'",
                  task.id));
  // Without rescheduling, the failure is still counted, from 0 to 1, but no back-off is applied to
  // the next run.
  auto manual = record_scheduled_task_attempt(task.id, "failed", std::nullopt, false);
  ASSERT_TRUE(manual);
  EXPECT_EQ(manual->next_run_at, ok->next_run_at);
  EXPECT_EQ(manual->consecutive_failures, 1u);
  EXPECT_EQ(text(fmt::format("SELECT scheduler_lock_until FROM scheduled_tasks WHERE id = '{}'",
                             task.id)),
            "<null>");
  // A pause made while the run was under way is kept.
  ASSERT_TRUE(update_scheduled_task_status_tx(task.id, false));
  // Rescheduling is asked for, yet the paused status and next run stay as they are. Only the
  // result is recorded, unlike the disabled task above, which a success reactivated.
  auto paused = record_scheduled_task_attempt(task.id, "success", std::nullopt, true);
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->status, "paused");
  EXPECT_EQ(paused->next_run_at, manual->next_run_at);
  EXPECT_EQ(paused->last_status, "success");
  // A one-time task has no further slot, so even a skipped attempt completes it and leaves no next
  // run.
  const ScheduledTask once = create(input("once", "2026-03-02 09:00"));
  auto completed = record_scheduled_task_attempt(once.id, "skipped", std::nullopt, true);
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->status, "completed");
  EXPECT_EQ(completed->next_run_at, std::nullopt);
}

// Saves output once under the live lease, then again after it has run out, with no other worker
// involved.
TEST_F(OwnerRuns, CheckpointsNeedTheLiveLeaseOfThisWorker) {
  const ScheduledTask task = create(input());
  const ScheduledTaskRun run = start(task, "manual");
  auto saved = checkpoint_scheduled_run_output(run.id, json::object{{"step", 1}});
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->output_json, (json::object{{"step", 1}}));
  // One second past the 3,600-second lease. The run row still says "running", so expiry alone must
  // block the write.
  clock_.advance(std::chrono::seconds(kScheduledRunLeaseSeconds + 1));
  EXPECT_EQ(error_of(checkpoint_scheduled_run_output(run.id, json::object{{"step", 2}})),
            "计划任务运行不是可更新的 running owner run: " + run.id);
  // Reads the stored text directly to show that the refused second checkpoint did not replace the
  // first.
  EXPECT_EQ(
      text(fmt::format("SELECT output_json FROM scheduled_task_runs WHERE id = '{}'", run.id)),
      R"({"step":1})");
}

}  // namespace
}  // namespace nuvra::domain::scheduled_tasks
