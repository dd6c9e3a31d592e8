// Restart recovery: runs of a dead lease holder end with their typed reason and the reply
// rebuilt from the stream; live holders and this process's own runs are left alone.
#include "domain/chat_store/restart_recovery.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "domain/chat_store/chat_rows.h"
#include "domain/chat_store/chat_store_test_fixture.h"
#include "domain/chat_store/storage_boundary.h"
#include "domain/chat_store/stream_events.h"
#include "domain/workflow_capabilities/capability_runs.h"
#include "utils/json_reader.h"

namespace nuvra::domain::chat_store {
namespace {

// A process id that is certainly gone: a child that exited and was reaped.
std::int64_t dead_pid() {
  pid_t child = fork();
  // _exit skips the atexit handlers and the buffered output the child inherited from the test
  // process, so nothing is flushed or torn down twice.
  if (child == 0) _exit(0);
  int status = 0;
  // Until it is reaped, an exited child is a zombie whose pid still exists and would still answer
  // a liveness probe such as kill(pid, 0). Waiting here makes the pid really gone before it is
  // handed to a lease.
  waitpid(child, &status, 0);
  return child;
}

class RestartRecoveryTest : public ChatStoreTest {
 protected:
  // Rewrites the pid on every lease in the database, as the update has no WHERE. Tests that need
  // different holders for different runs set those leases through capability() instead.
  void hand_lease_to(std::int64_t pid) {
    ASSERT_TRUE(run_with_texts(c_, "UPDATE execution_leases SET pid = ?1", {std::to_string(pid)}));
  }
  void stream(std::string session, std::string run, std::string type, std::string payload) {
    AppendChatV2StreamEventInput in;
    in.session_id = session;
    in.turn_id = run;
    // The "a-" + run id has to match the one assistant() stores, as that is how a streamed event
    // and the reply it belongs to are tied together here.
    in.message_id = "a-" + run;
    in.event_type = type;
    in.payload_json = json::parse(payload).value();
    ASSERT_TRUE(append_chat_v2_stream_event(c_, in));
  }
  // Stores the reply as an interrupted run leaves it: still "streaming" and with an empty parts
  // list. Whatever parts a test later finds in it were put there by the rebuild.
  void assistant(std::string thread_id, std::string run) {
    AppendChatMessageInput in;
    in.message_id = "a-" + run;
    in.thread_id = thread_id;
    in.run_id = run;
    in.role = "assistant";
    in.source = "chat_v2";
    in.status = "streaming";
    in.message_schema_version = 1;
    in.protocol_version = 1;
    in.parts_json = boost::json::array();
    in.metadata_json = boost::json::object();
    ASSERT_TRUE(store_chat_message(c_, in));
  }
};

// A run started without lean metadata, swept through the start-up entry point, so this also covers
// the hand-over from the lean pass to recover_exited_chat_runs. The stream mixes text, a repeated
// artifact and a broken row to pin how the rebuild folds them.
TEST_F(RestartRecoveryTest, ExitedOwnerRunEndsWithItsReasonAndTheStreamedReply) {
  thread("s1", project_id_);
  ASSERT_TRUE(start("r1", "s1"));
  assistant("s1", "r1");
  stream("s1", "r1", "message_delta", R"({"delta":"Hel"})");
  stream("s1", "r1", "artifact.created", R"({"artifactId":"x","artifact":{"id":"x"}})");
  stream("s1", "r1", "message_delta", R"({"delta":"lo"})");
  stream("s1", "r1", "artifact.created", R"({"artifactId":"x","artifact":{"id":"x"}})");
  // Inserted with raw SQL because stream() parses its payload first and could not store malformed
  // JSON. The rebuild must pass over this row and still produce the reply, instead of failing the
  // whole sweep.
  ASSERT_TRUE(run_with_texts(c_,
                             "INSERT INTO chat_v2_stream_events (id, session_id, turn_id, "
                             "message_id, event_type, sequence, payload_json, occurred_at, "
                             "created_at) VALUES ('bad', 's1', 'r1', 'a-r1', 'message_delta', 99, "
                             "'not json', 'x', 'x')",
                             {}));
  // Done last, since until now the lease belongs to this process and a sweep would leave the run
  // alone.
  hand_lease_to(dead_pid());

  auto ended = recover_orphaned_lean_chat_runs(c_);
  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_EQ(*ended, std::vector<std::string>{"r1"});
  auto run = query_chat_runs_for_recovery(c_, "r1");
  ASSERT_TRUE(run && *run);
  EXPECT_EQ((*run)->state, "error");
  EXPECT_EQ((*run)->error_code, "chat_run_owner_exited");
  EXPECT_EQ((*run)->error_message, kOwnerExitedReason.message);
  // The ledger has its own state words: the same ending reads "error" on the chat run and "failed"
  // on the execution run.
  EXPECT_EQ(scalar("SELECT state FROM execution_runs"), "failed");
  // The deltas "Hel" and "lo" join into one text part although an artifact event came between
  // them, and the two events for artifact x give a single part after the text.
  EXPECT_EQ(
      scalar("SELECT parts_json FROM chat_messages WHERE message_id = 'a-r1'"),
      R"([{"text":"Hello","type":"text"},{"artifact":{"id":"x"},"status":"created","type":"artifact"}])");
  EXPECT_EQ(scalar("SELECT json_extract(metadata_json, '$.nuvra.reconciliation.reasonCode') FROM "
                   "chat_messages"),
            "interrupted_reply_rebuilt_from_stream");
  // Count and reason are joined into one value, so a duplicate event would show up as "2|..." and
  // fail the same check as a wrong reason.
  EXPECT_EQ(scalar("SELECT count(*) || '|' || json_extract(payload_json, '$.reasonCode') FROM "
                   "chat_run_events WHERE event_type = 'run.reconciled'"),
            "1|chat_run_owner_exited");
  // A second sweep finds nothing.
  EXPECT_TRUE(recover_orphaned_lean_chat_runs(c_)->empty());
}

// Covers both kinds of holder that block a sweep: first the lease start() gave this process, then
// one held by another process that is running. The run must still be in progress after both.
TEST_F(RestartRecoveryTest, LiveHoldersAndThisProcessAreLeftAlone) {
  thread("s1", project_id_);
  ASSERT_TRUE(start("mine", "s1"));
  EXPECT_TRUE(recover_exited_chat_runs(c_)->empty());
  hand_lease_to(getppid());  // alive
  EXPECT_TRUE(recover_orphaned_lean_chat_runs(c_)->empty());
  EXPECT_EQ(scalar("SELECT state FROM chat_runs"), "in_progress");
}

TEST_F(RestartRecoveryTest, LeanRunsEndWithTheRestartReason) {
  thread("s1", project_id_);
  // This metadata is what sets the run apart from r1 in the first test: the same call then ends it
  // with the restart reason, not the owner-exited one.
  auto meta = json::parse(R"({"nuvra":{"queryEngine":{"conversationId":"lean:1"}}})").value();
  ASSERT_TRUE(start("lean", "s1", "in_progress", meta));
  hand_lease_to(dead_pid());
  auto ended = recover_orphaned_lean_chat_runs(c_);
  ASSERT_TRUE(ended) << ended.error().text();
  // The start-up call merges the results of two passes, so the id appearing once also shows that
  // the second pass did not end the run again.
  EXPECT_EQ(*ended, std::vector<std::string>{"lean"});
  EXPECT_EQ(scalar("SELECT error_code FROM chat_runs"), "lean_run_orphaned_by_restart");
  EXPECT_EQ(scalar("SELECT error_message FROM chat_runs"),
            "Nuvra restarted while this run was in progress, so it stopped before finishing. "
            "Reply \"continue\" to pick up where it stopped; steps that already ran are checked "
            "rather than repeated.");
}

// Settling goes through the lease, so a run that has lost its row needs one inserted before it can
// be ended. The user-stop reason also shows that the final state comes from the reason passed in:
// "cancelled", with the text in abort_reason, where the restart reason fills error_code.
TEST_F(RestartRecoveryTest, ALeanRunWithoutALeaseGetsOneBeforeItIsTakenOver) {
  thread("s1", project_id_);
  auto meta = json::parse(R"({"nuvra":{"queryEngine":{"conversationId":"lean:2"}}})").value();
  ASSERT_TRUE(start("lean", "s1", "in_progress", meta));
  ASSERT_TRUE(run_with_texts(c_, "DELETE FROM execution_leases", {}));
  // The run is chosen by its id alone; no owner token narrows the match.
  auto ended = settle_lean_chat_runs(c_, std::string_view("lean"), std::nullopt, kUserStopReason);
  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_EQ(ended->size(), 1u);
  EXPECT_EQ(scalar("SELECT state || '|' || abort_reason FROM chat_runs"),
            "cancelled|user_cancelled_without_page_loop");
}

TEST_F(RestartRecoveryTest, AMovedThreadRealignsTheExecutionScopeFirst) {
  thread("s1", project_id_);
  ASSERT_TRUE(start("r1", "s1"));
  // Changes the role on the thread only, which puts it out of step with the execution run.
  // Recovery must carry the new role over to the ledger and record that once, as well as ending
  // the run.
  ASSERT_TRUE(run_with_texts(c_, "UPDATE chat_threads SET role_id = 'new-role'", {}));
  hand_lease_to(dead_pid());
  ASSERT_EQ(recover_exited_chat_runs(c_)->size(), 1u);
  EXPECT_EQ(scalar("SELECT role_id FROM execution_runs"), "new-role");
  EXPECT_EQ(scalar("SELECT count(*) FROM execution_events WHERE event_type = "
                   "'run.scope_realigned'"),
            "1");
}

// Walks one reply through three states: empty after recovery, filled by the first repair, then
// left alone by the second.
TEST_F(RestartRecoveryTest, RepairRebuildsOnlyEmptyRepliesOfRecoveredRuns) {
  thread("s1", project_id_);
  ASSERT_TRUE(start("r1", "s1"));
  assistant("s1", "r1");
  hand_lease_to(dead_pid());
  ASSERT_EQ(recover_exited_chat_runs(c_)->size(), 1u);
  // With nothing streamed, recovery ends the run but leaves the parts list empty, and that
  // emptiness is what later makes the reply eligible for repair.
  EXPECT_EQ(scalar("SELECT parts_json FROM chat_messages"), "[]");
  stream("s1", "r1", "message_delta", R"({"delta":"late"})");
  ASSERT_TRUE(repair_interrupted_replies(c_));
  EXPECT_EQ(scalar("SELECT parts_json FROM chat_messages"), R"([{"text":"late","type":"text"}])");
  // The reply already has a part, so the next repair must not touch it: the text stays "late" and
  // does not become "late more". This keeps repeated repairs from overwriting a reply that has
  // content.
  stream("s1", "r1", "message_delta", R"({"delta":" more"})");
  ASSERT_TRUE(repair_interrupted_replies(c_));
  EXPECT_EQ(scalar("SELECT parts_json FROM chat_messages"), R"([{"text":"late","type":"text"}])");
}

// A capability step a chat run started, left running by its worker.
class CapabilityRecoveryTest : public RestartRecoveryTest {
 protected:
  void capability(std::string id, std::string chat_run, std::int64_t pid) {
    workflow_capabilities::CreateCapabilityRunInput in;
    in.id = id;
    in.capability_id = "image.generate";
    in.status = "running";
    in.source_kind = "chat_run";
    in.source_id = chat_run;
    auto run = workflow_capabilities::create_capability_run(c_, in);
    ASSERT_TRUE(run) << run.error().text();
    // Limited to the step's own execution run, unlike hand_lease_to, so the parent chat run and
    // sibling steps keep their holders.
    ASSERT_TRUE(run_with_texts(c_, "UPDATE execution_leases SET pid = ?2 WHERE run_id = ?1",
                               {*run->execution_run_id, std::to_string(pid)}));
  }
  // Returns the step's status and its ledger state as one string, such as "failed|failed", so a
  // test catches the two drifting apart.
  std::string capability_state(std::string id) {
    return scalar(fmt::format(
        "SELECT cr.status || '|' || e.state FROM capability_runs cr JOIN execution_runs e ON "
        "e.id = cr.execution_run_id WHERE cr.id = '{}'",
        id));
  }
};

TEST_F(CapabilityRecoveryTest, AStepLeftRunningByADeadWorkerFailsWithItsReason) {
  thread("s1", project_id_);
  ASSERT_TRUE(start("r1", "s1"));
  // The parent has to be finished: under a parent still in progress the step would be kept, as
  // StepsThatMustBeKeptAreLeftRunning shows.
  ASSERT_TRUE(finish("r1", "complete"));
  capability("cap-1", "r1", dead_pid());

  ASSERT_TRUE(recover_exited_chat_runs(c_));
  EXPECT_EQ(capability_state("cap-1"), "failed|failed");
  EXPECT_EQ(scalar("SELECT error_message FROM capability_runs"),
            "Nuvra closed while this step was running, so it stopped before finishing.");
  EXPECT_EQ(scalar("SELECT json_extract(metadata_json, '$.reasonCode') FROM capability_runs"),
            "capability_run_owner_exited");
  EXPECT_EQ(scalar("SELECT message FROM capability_run_events WHERE event_type = 'run.failed'"),
            "Stopped: the process running it exited");
  // The sweep takes the execution run over from the dead holder before failing it, and that
  // take-over leaves exactly one event in the ledger.
  EXPECT_EQ(scalar("SELECT count(*) FROM execution_events e JOIN capability_runs cr ON "
                   "cr.execution_run_id = e.run_id WHERE e.event_type = 'run.reclaimed'"),
            "1");
  // Ended once: a second sweep finds nothing to take over.
  ASSERT_TRUE(recover_exited_chat_runs(c_));
  EXPECT_EQ(scalar("SELECT count(*) FROM capability_run_events WHERE event_type = 'run.failed'"),
            "1");
}

// Parent and step share one dead holder. The step must not wait for a later sweep just because its
// parent was in progress when this one began, and the returned list names only the chat run, not
// the step.
TEST_F(CapabilityRecoveryTest, TheChatRunsOwnDeadWorkerEndsBothInOneSweep) {
  thread("s1", project_id_);
  ASSERT_TRUE(start("r1", "s1"));
  const std::int64_t gone = dead_pid();
  ASSERT_TRUE(run_with_texts(c_, "UPDATE execution_leases SET pid = ?1", {std::to_string(gone)}));
  capability("cap-1", "r1", gone);

  auto ended = recover_exited_chat_runs(c_);
  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_EQ(*ended, std::vector<std::string>{"r1"});
  EXPECT_EQ(capability_state("cap-1"), "failed|failed");
}

// Each step misses one condition for being failed: its parent is in progress, its worker is alive,
// its holder is this process, or it was not started by a chat run. Dropping any one of these
// checks makes one id fail.
TEST_F(CapabilityRecoveryTest, StepsThatMustBeKeptAreLeftRunning) {
  thread("s1", project_id_);
  ASSERT_TRUE(start("live-parent", "s1"));
  ASSERT_TRUE(start("done", "s1"));
  ASSERT_TRUE(finish("done", "complete"));
  capability("parent-in-progress", "live-parent", dead_pid());
  capability("live-worker", "done", getppid());
  capability("this-process", "done", getpid());
  capability("workflow-step", "done", dead_pid());
  // capability() writes "chat_run" as the source kind, so the workflow case is made by changing
  // the row afterwards.
  ASSERT_TRUE(run_with_texts(c_,
                             "UPDATE capability_runs SET source_kind = 'workflow' WHERE id "
                             "= 'workflow-step'",
                             {}));

  ASSERT_TRUE(recover_exited_chat_runs(c_));
  for (std::string id : {"parent-in-progress", "live-worker", "this-process", "workflow-step"}) {
    EXPECT_EQ(capability_state(id), "running|running") << id;
  }
}

// The take-over after an interrupted connection action: the run and the one Presentation its
// pending tool call started move to this process together.
class ReconciliationTakeOverTest : public CapabilityRecoveryTest {
 protected:
  // Replaces the run's whole transport metadata, so anything passed to start() is lost. The call
  // id at nuvra.queryEngine.pendingToolCall.callId is what the take-over compares with each step's
  // toolCallId.
  void pending_call(const std::string& run, const std::string& call) {
    ASSERT_TRUE(run_with_texts(
        c_,
        "UPDATE chat_runs SET transport_meta_json = json_object('nuvra', json_object("
        "'queryEngine', json_object('pendingToolCall', json_object('callId', ?2)))) "
        "WHERE run_id = ?1",
        {run, call}));
  }
  void presentation(const std::string& id, const std::string& run, const std::string& call,
                    std::int64_t pid) {
    // Creates an ordinary step with its own lease first, then turns it into a Presentation by
    // rewriting its capability id and metadata.
    capability(id, run, pid);
    ASSERT_TRUE(run_with_texts(
        c_,
        "UPDATE capability_runs SET capability_id = 'artifact.presentation', metadata_json = "
        "json_object('parentChatRunId', ?2, 'toolCallId', ?3) WHERE id = ?1",
        {id, run, call}));
  }
  std::string reclaimed_events(const std::string& capability_id) {
    return scalar(fmt::format(
        "SELECT count(*) FROM execution_events e JOIN capability_runs cr ON cr.execution_run_id "
        "= e.run_id WHERE e.event_type = 'run.reclaimed' AND cr.id = '{}'",
        capability_id));
  }
};

// Both Presentations have the same parent and the same dead holder and differ only in call id, so
// only the one for the pending call-1 may move.
TEST_F(ReconciliationTakeOverTest, ThePendingPresentationMovesWithTheRun) {
  thread("s1", project_id_);
  ASSERT_TRUE(start("r1", "s1"));
  const std::int64_t gone = dead_pid();
  hand_lease_to(gone);
  pending_call("r1", "call-1");
  presentation("pres-1", "r1", "call-1", gone);
  presentation("pres-other-call", "r1", "call-2", gone);

  // The padded id shows that surrounding spaces are trimmed before the lookup.
  const Status taken = reclaim_chat_run_for_reconciliation(c_, " r1 ");
  ASSERT_TRUE(taken) << taken.error().text();
  EXPECT_EQ(reclaimed_events("pres-1"), "1");
  EXPECT_EQ(reclaimed_events("pres-other-call"), "0");
  // A take-over changes the holder only; the step goes on running and is not ended as a sweep
  // would do.
  EXPECT_EQ(capability_state("pres-1"), "running|running");
}

// Covers three refusals: two Presentations claiming the same pending call, an unknown run, and a
// run that has already finished. The first is found only after the run itself was reclaimed, so it
// also tests the rollback.
TEST_F(ReconciliationTakeOverTest, RefusalsLeaveEverythingAsItWas) {
  thread("s1", project_id_);
  ASSERT_TRUE(start("r1", "s1"));
  const std::int64_t gone = dead_pid();
  hand_lease_to(gone);
  pending_call("r1", "call-1");
  presentation("pres-a", "r1", "call-1", gone);
  presentation("pres-b", "r1", "call-1", gone);
  EXPECT_EQ(reclaim_chat_run_for_reconciliation(c_, "r1").error().text(),
            "pending Presentation child identity is ambiguous");
  // The run's own reclaim was rolled back with the refusal.
  EXPECT_EQ(scalar("SELECT count(*) FROM execution_events WHERE event_type = 'run.reclaimed'"),
            "0");

  EXPECT_EQ(reclaim_chat_run_for_reconciliation(c_, "missing").error().text(),
            "Chat run 不存在: missing");
  ASSERT_TRUE(start("r2", "s1"));
  ASSERT_TRUE(finish("r2", "complete"));
  EXPECT_EQ(reclaim_chat_run_for_reconciliation(c_, "r2").error().text(),
            "Chat run 不允许 reconciliation 接管: r2 (complete)");
}

}  // namespace
}  // namespace nuvra::domain::chat_store
