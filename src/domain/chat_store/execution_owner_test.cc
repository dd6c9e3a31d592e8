// The owner check holds a chat run to its exact execution run (link, scope, lifecycle); the
// head-less admission lets only the lease-holding supervisor's provider model events into a
// natively owned run.
#include "domain/chat_store/execution_owner.h"

#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "domain/chat_store/chat_rows.h"
#include "domain/chat_store/chat_store_test_fixture.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/time.h"

namespace nuvra::domain::chat_store {
namespace {

// Puts chat runs into chosen states and checks what the owner check, the projected read, the lease
// read and the head-less admission say about them. Runs are started through the fixture, then raw
// SQL bends the chat row, the execution row or the lease, and outcomes are compared as text. The
// admission tests extend this fixture with a natively owned run, r1, so each of them starts from
// an accepted state and breaks one fact at a time. The turn id rule needs no database and is
// checked as a table.
class ExecutionOwnerTest : public ChatStoreTest {
 protected:
  void SetUp() override {
    ChatStoreTest::SetUp();
    thread("s1", project_id_);
  }
  // An ASSERT in a helper leaves only the helper: after a failed statement the test is marked
  // failed but goes on.
  void sql(std::string_view text) { ASSERT_TRUE(run_with_texts(c_, text, {})); }
  // Folds the three outcomes into one string, so a single comparison tells a refusal from a
  // missing run.
  std::string verify_error(std::string_view run) {
    auto v = verify_chat_run_execution_owner(c_, run);
    return v ? (*v ? "ok" : "missing") : v.error().text();
  }
};

// Each step starts from the rows the step before left behind, so the order of the statements
// matters.
TEST_F(ExecutionOwnerTest, OwnerCheckFollowsLinkAndLifecycle) {
  ASSERT_TRUE(start("r1", "s1"));
  // Blanks around the id are ignored by the check.
  EXPECT_EQ(verify_error("  r1 "), "ok");
  EXPECT_EQ(verify_error("nope"), "missing");

  // The chat row stays untouched: waiting_approval is a live state, so the pair still agrees.
  sql("UPDATE execution_runs SET state = 'waiting_approval'");
  EXPECT_EQ(verify_error("r1"), "ok");
  sql("UPDATE execution_runs SET state = 'running'");
  sql("UPDATE chat_runs SET state = 'complete'");
  EXPECT_EQ(verify_error("r1"),
            "Chat domain/ledger lifecycle 不一致: r1 (domain=complete, ledger=running)");
  // Being unfinished is not enough to match: pending is refused beside a running ledger run.
  sql("UPDATE chat_runs SET state = 'pending'");
  EXPECT_EQ(verify_error("r1"),
            "Chat domain/ledger lifecycle 不一致: r1 (domain=pending, ledger=running)");
  // An unknown word is reported as such, before any talk of a mismatch.
  sql("UPDATE chat_runs SET state = 'done'");
  EXPECT_EQ(verify_error("r1"), "unsupported chat domain lifecycle state: done");

  // Expired reads back as an error, and the finish time is the ledger's only.
  sql("UPDATE chat_runs SET state = 'error', finished_at = 'chat-time'");
  // With NULL here and 'chat-time' in the chat row, a read that fell back to the chat row would
  // show up below.
  sql("UPDATE execution_runs SET state = 'expired', finished_at = NULL");
  auto run = read_chat_run(c_, "r1");
  ASSERT_TRUE(run && *run) << (run ? "none" : run.error().text());
  EXPECT_EQ((*run)->state, "error");
  EXPECT_EQ((*run)->finished_at, std::nullopt);

  sql("UPDATE execution_runs SET owner_id = 'other'");
  EXPECT_EQ(verify_error("r1"),
            "Chat execution ledger owner 不匹配: r1 (owner_kind=chat_run, owner_id=other)");
  // Puts the owner back, so that the next refusal can come from the link alone.
  sql("UPDATE execution_runs SET owner_id = 'r1'");
  // A blank link (written past the link guard) fails although an execution run owned by the
  // run exists.
  sql("DROP TRIGGER execution_link_guard_chat_runs_update");
  sql("UPDATE chat_runs SET execution_run_id = '  '");
  EXPECT_EQ(verify_error("r1"), "Chat run 缺少 execution ledger link: r1");
  EXPECT_EQ(preflight_thread_execution_owners(c_, "s1").error().text(),
            "Chat run 缺少 execution ledger link: r1");
  // A thread without runs has nothing to refuse.
  EXPECT_TRUE(preflight_thread_execution_owners(c_, "no-runs"));
}

// A reader on another connection never sees a run's row from before its terminal commit beside
// its ledger run from after it: the owner check, the projected read and the thread preflight
// each read both halves in one snapshot, so every read agrees. The reader keeps to the run that
// is being finished, where a read taken apart would meet the commit.
TEST_F(ExecutionOwnerTest, AReaderBesideTransitionsSeesEachRunWhole) {
  constexpr int kRuns = 60;
  // Every run exists before the reader starts, so the loop further down consists of finishes only.
  for (int i = 0; i < kRuns; ++i) ASSERT_TRUE(start("r" + std::to_string(i), "s1"));
  std::atomic<int> moving{0};
  std::atomic<bool> done{false};
  // Not guarded by a lock: only the reader writes it, and the main thread looks at it after join.
  std::vector<std::string> refusals;
  std::thread reader([&] {
    // The reader needs its own connection; sharing c_ would not put a second reader beside the
    // writer.
    auto c = storage::open_app_database();
    if (!c) {
      refusals.push_back(c.error().text());
      return;
    }
    // Keeps the first three errors, enough to diagnose a failure without flooding the output.
    auto note = [&](const auto& result) {
      if (!result && refusals.size() < 3) refusals.push_back(result.error().text());
    };
    for (int pass = 0; !done.load(); ++pass) {
      // Read once per pass, so both single-run reads aim at the same run even if the writer moves
      // on.
      const std::string run = "r" + std::to_string(moving.load());
      note(verify_chat_run_execution_owner(*c, run));
      note(read_chat_run(*c, run));
      // The preflight covers all 60 runs, so it joins only on passes 0, 16, 32 and so on, leaving
      // the reader mostly on the moving run.
      if (pass % 16 == 0) note(preflight_thread_execution_owners(*c, "s1"));
    }
  });
  for (int i = 0; i < kRuns; ++i) {
    // Published before the finish, so the reader can already be on this run when its commit lands.
    moving = i;
    auto finished = finish("r" + std::to_string(i), "complete");
    EXPECT_TRUE(finished) << finished.error().text();
  }
  done = true;
  reader.join();
  EXPECT_EQ(refusals, std::vector<std::string>());
}

// Sets up r1 with this process's pid both as brokerPid and as the lease's pid, which is the
// accepted case the tests then disturb.
class HeadlessAdmissionTest : public ExecutionOwnerTest {
 protected:
  void SetUp() override {
    ExecutionOwnerTest::SetUp();
    native("r1", boost::json::value(static_cast<std::int64_t>(::getpid())));
  }
  // Starts a run whose metadata names supervisor "sup", then rewrites its lease to match. Only
  // brokerPid and status vary, so a refusal can be traced to them.
  void native(std::string run, boost::json::value broker_pid, std::string status = "active") {
    boost::json::value meta = boost::json::object{
        {"nuvra",
         {{"turnId", "t1"},
          {"queryEngine",
           {{"nativeOwner",
             {{"status", status}, {"supervisorId", "sup"}, {"brokerPid", broker_pid}}}}}}}};
    ASSERT_TRUE(start(run, "s1", "in_progress", meta));
    // The lease is keyed by the execution run, hence the lookup through the chat run's link. The
    // supervisor id is the middle part of 'headless:sup:w1'.
    ASSERT_TRUE(run_with_texts(
        c_,
        "UPDATE execution_leases SET worker_instance_id = 'headless:sup:w1', pid = ?2 WHERE "
        "run_id = (SELECT execution_run_id FROM chat_runs WHERE run_id = ?1)",
        {run, std::to_string(::getpid())}));
  }
  // Writes the type into both the event and its payload so the two agree. The event only holds
  // views and a pointer, which stay valid because the parameters and payload_ outlive the call.
  std::string admit(std::string run, std::string type = "model.input.recorded",
                    std::string source = "nuvra_runtime", std::string pad = "") {
    payload_ = boost::json::object{
        {"type", type}, {"stage", "provider_http"}, {"turnId", "t1"}, {"pad", pad}};
    HeadlessCanonicalEvent e{.session_id = "s1",
                             .source = source,
                             .type = type,
                             .turn_id = std::string_view("t1"),
                             .run_id = std::string_view(run),
                             .payload = &payload_};
    Status s = admit_headless_canonical_event(c_, e);
    return s ? "ok" : s.error().text();
  }
  boost::json::value payload_;
};

TEST_F(HeadlessAdmissionTest, OnlyTheLeaseHoldersModelEventsEnter) {
  EXPECT_EQ(admit("r1"), "ok");
  EXPECT_EQ(admit("r1", "model.attempt.finished"), "ok");
  EXPECT_EQ(admit("r1", "message.delta"), "headless_canonical_rejected");
  EXPECT_EQ(admit("r1", "model.input.recorded", "chat_v2"), "headless_canonical_rejected");
  EXPECT_EQ(admit("missing"), "ok");  // no native owner: nothing to guard

  // The payload limit is inclusive.
  payload_ = boost::json::object{
      {"type", "model.input.recorded"}, {"stage", "provider_http"}, {"turnId", "t1"}, {"pad", ""}};
  // Measured with an empty pad. Each 'x' adds one byte to the JSON, so limit - base of them gives
  // exactly 65536 bytes, and one more gives 65537.
  const std::size_t base = json::write(payload_).size();
  EXPECT_EQ(admit("r1", "model.input.recorded", "nuvra_runtime",
                  std::string(kHeadlessPayloadLimit - base, 'x')),
            "ok");
  EXPECT_EQ(admit("r1", "model.input.recorded", "nuvra_runtime",
                  std::string(kHeadlessPayloadLimit - base + 1, 'x')),
            "headless_canonical_rejected");

  const std::string lease = "UPDATE execution_leases SET ";
  // The lease is still live, but its worker id now names another supervisor.
  sql(lease + "worker_instance_id = 'headless:other:w1'");
  EXPECT_EQ(admit("r1"), "headless_canonical_rejected");
  // Restores the worker id in the same statement, leaving the unreadable expiry as the only cause.
  sql(lease + "worker_instance_id = 'headless:sup:w1', expires_at = 'soon'");
  EXPECT_EQ(admit("r1"), "headless_canonical_rejected");
  sql(lease + "expires_at = '2001-01-01T00:00:00+00:00'");
  EXPECT_EQ(admit("r1"), "headless_canonical_rejected");
  // Accepted again once the expiry lies ahead, which shows that the two refusals before came from
  // the time alone.
  sql(lease + "expires_at = '2200-01-01T00:00:00+00:00'");
  EXPECT_EQ(admit("r1"), "ok");
  sql("DELETE FROM execution_leases");
  EXPECT_EQ(admit("r1"), "headless_canonical_rejected");
}

// The lease behind a chat run is read as stored, expired or not; a process id that does not fit
// 32 unsigned bits is a read error, and a run without a lease has none.
TEST_F(HeadlessAdmissionTest, TheChatRunLeaseIsReadAsStored) {
  const std::string lease = "UPDATE execution_leases SET ";
  // 4294967295 is 2^32 - 1, the largest pid accepted; the loop below tries the values just outside
  // the range, -1 and 2^32.
  sql(lease + "expires_at = '2001-01-01T00:00:00+00:00', pid = 4294967295");
  auto held = read_chat_run_lease(c_, "r1");
  ASSERT_TRUE(held && *held) << (held ? "none" : held.error().text());
  EXPECT_EQ((*held)->worker_instance_id, "headless:sup:w1");
  EXPECT_EQ((*held)->pid, 4294967295);
  EXPECT_EQ((*held)->expires_at, "2001-01-01T00:00:00+00:00");
  for (const char* pid : {"-1", "4294967296"}) {
    sql(lease + "pid = " + pid);
    auto refused = read_chat_run_lease(c_, "r1");
    ASSERT_FALSE(refused) << pid;
    EXPECT_EQ(refused.error().text(), std::string("execution_leases.pid out of range: ") + pid);
  }
  EXPECT_EQ(read_chat_run_lease(c_, "missing").value(), std::nullopt);
  sql("DELETE FROM execution_leases");
  EXPECT_EQ(read_chat_run_lease(c_, "r1").value(), std::nullopt);
}

TEST_F(HeadlessAdmissionTest, BrokerPidMustBeTheLeasePidAsANumber) {
  // The right number in the wrong JSON type: no conversion from text is made.
  native("as-text", boost::json::value(std::to_string(::getpid())));
  native("negative", boost::json::value(-1));
  EXPECT_EQ(admit("as-text"), "headless_canonical_rejected");
  EXPECT_EQ(admit("negative"), "headless_canonical_rejected");
  // Same unusable pid, but a released owner no longer guards the run, so even another source's
  // message.delta passes.
  native("idle", boost::json::value(-1), "released");
  EXPECT_EQ(admit("idle", "message.delta", "chat_v2"), "ok");
}

TEST_F(HeadlessAdmissionTest, QueuedRunsAndRunsWithoutIdentityAreRefused) {
  // Both rows move together; otherwise the refusal could come from a lifecycle mismatch instead of
  // the queued state.
  sql("UPDATE chat_runs SET state = 'queued'");
  sql("UPDATE execution_runs SET state = 'queued'");
  EXPECT_EQ(admit("r1"), "headless_canonical_rejected");
  // Live again but without a turn id, which has an error code of its own.
  sql("UPDATE chat_runs SET state = 'in_progress', transport_meta_json = json_remove("
      "transport_meta_json, '$.nuvra.turnId')");
  sql("UPDATE execution_runs SET state = 'running'");
  EXPECT_EQ(admit("r1"), "headless_invalid_identity");
  // The turn id returns, and a supervisor id that is a number, not text, reads as a lost lease.
  sql("UPDATE chat_runs SET transport_meta_json = json_set(transport_meta_json, '$.nuvra.turnId', "
      "'t1', '$.nuvra.queryEngine.nativeOwner.supervisorId', 7)");
  EXPECT_EQ(admit("r1"), "headless_lease_lost");
}

TEST(HeadlessTurnId, SemanticCompactFormOnlyForTheModelEvents) {
  struct Case {
    std::string_view type;
    std::string_view payload_turn;
    std::string_view run_turn;
    bool matches;
  };
  // The last part passes at 1 and 99 and fails at 0 and 100. The part before it may be ":" but not
  // empty or hold a blank. The run's turn id is normalized first: " turn 7/x" becomes "turn-7-x",
  // and "//", which leaves nothing, becomes "unknown".
  const Case cases[] = {
      {"message.delta", "t1", "t1", true},
      {"message.delta", "semantic-compact:t1:a:1", "t1", false},
      {"model.input.recorded", "semantic-compact:t1:a:1", "t1", true},
      {"model.attempt.finished", "semantic-compact:t1:a.b_c:99", "t1", true},
      {"model.input.recorded", "semantic-compact:t1:a:100", "t1", false},
      {"model.input.recorded", "semantic-compact:t1:a:0", "t1", false},
      {"model.input.recorded", "semantic-compact:t1::1", "t1", false},
      {"model.input.recorded", "semantic-compact:t1:::1", "t1", true},
      {"model.input.recorded", "semantic-compact:t1:a b:1", "t1", false},
      {"model.input.recorded", "semantic-compact:turn-7-x:a:1", " turn 7/x", true},
      {"model.input.recorded", "semantic-compact:unknown:a:1", "//", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matches_headless_turn_id(c.type, c.payload_turn, c.run_turn), c.matches)
        << c.type << " " << c.payload_turn;
  }
}

}  // namespace
}  // namespace nuvra::domain::chat_store
