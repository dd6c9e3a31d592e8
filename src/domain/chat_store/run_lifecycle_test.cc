// Chat run admission and its end: one execution run per chat run, frozen terminal rows, the
// idempotent repeat and the refusals with their exact texts.
#include "domain/chat_store/run_lifecycle.h"

#include <thread>

#include <gtest/gtest.h>

#include "domain/chat_store/chat_rows.h"
#include "domain/chat_store/chat_store_test_fixture.h"
#include "domain/execution_ledger/domain_projection.h"
#include "domain/execution_ledger/execution_runs.h"
#include "utils/json_reader.h"

namespace nuvra::domain::chat_store {
namespace {

namespace el = execution_ledger;

// Drives chat run admission and finish against the test's database and checks both sides of the
// tie: the chat_runs row and the execution run kept for it in the ledger. The tests share one
// pattern: thread() makes the chat thread, start() admits a run, finish() ends it, and scalar()
// reads back single values so that stored rows are checked and not just returned records. Refusals
// are compared by their exact text, so a change of wording in the store breaks them. The browser
// work hook is the one piece of state shared across the process, so its test installs and removes
// it.
class RunLifecycleTest : public ChatStoreTest {};

TEST_F(RunLifecycleTest, AdmissionRegistersTheExecutionRunFirstAndKeepsItsId) {
  thread("s1", project_id_);
  auto run = start("r1", "s1");
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->state, "in_progress");
  EXPECT_EQ(run->origin, "user");
  EXPECT_EQ(run->environment, "desktop");
  // The expected id is computed from kind, owner kind and run id, so the test pins that the
  // execution run's id derives from the chat run and isn't random.
  const std::string execution_id =
      el::domain_execution_run_id(el::ExecutionRunKind::kChat, "chat_run", "r1");
  EXPECT_EQ(scalar("SELECT execution_run_id FROM chat_runs WHERE run_id = 'r1'"), execution_id);
  EXPECT_EQ(scalar("SELECT state || '|' || project_id FROM execution_runs WHERE id = '" +
                   execution_id + "'"),
            "running|" + project_id_);
  // Admitted again while running: same execution run, row rewritten.
  ASSERT_TRUE(start("r1", "s1", "in_progress"));
  EXPECT_EQ(scalar("SELECT count(*) FROM execution_runs"), "1");
  // This test never created s2, yet the refusal expected is the one about the run's owner: r1
  // stays with s1.
  auto other = start("r1", "s2");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "Chat run 已属于其他 thread: r1");
  auto word = start("r2", "s1", "done");
  ASSERT_FALSE(word);
  EXPECT_EQ(word.error().text(), "unsupported chat domain lifecycle state: done");
  // A refused word must leave no row behind, or a later start of r2 would meet a half-admitted
  // run.
  EXPECT_EQ(scalar("SELECT count(*) FROM chat_runs WHERE run_id = 'r2'"), "0");
}

// The first run has no metadata, so its origin follows from the thread id. The "fixture-run" case
// must give "test" for both fields although its metadata names others; r3 carries the lower-case
// words under a neutral id and keeps "tavrel".
TEST_F(RunLifecycleTest, OriginAndEnvironmentFromMetadataOrNames) {
  thread("dogfood-thread", project_id_);
  EXPECT_EQ(start("r1", "dogfood-thread")->origin, "desktop_dogfood");
  thread("s1", project_id_);
  auto meta = json::parse(R"({"nuvra":{"origin":"Handoff","environment":"TAVREL"}})").value();
  auto run = start("fixture-run", "s1", "queued", meta);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->origin, "test");
  EXPECT_EQ(run->environment, "test");
  meta = json::parse(R"({"nuvra":{"origin":"handoff","environment":"tavrel"}})").value();
  EXPECT_EQ(start("r3", "s1", "queued", meta)->environment, "tavrel");
}

TEST_F(RunLifecycleTest, FinishIsOneTransactionAndARepeatReturnsTheStoredRecord) {
  thread("s1", project_id_);
  ASSERT_TRUE(start("r1", "s1"));
  auto done = finish("r1", "complete");
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->state, "complete");
  EXPECT_EQ(scalar("SELECT state FROM execution_runs"), "completed");
  // The repeat brings another state and a message on purpose: neither may reach the stored row, so
  // "complete" stays and "late" is dropped.
  auto again = finish("r1", "error", "late");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->state, "complete");
  EXPECT_FALSE(again->error_message);
  // Re-admitting an ended run changes nothing.
  ASSERT_TRUE(start("r1", "s1", "in_progress"));
  EXPECT_EQ(scalar("SELECT state FROM chat_runs WHERE run_id = 'r1'"), "complete");

  auto missing = finish("nope", "complete");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "chat_runs 不存在: nope");

  // Changing the ledger behind the store's back shows that a repeat still compares both sides:
  // "complete" corresponds to "completed", so a ledger row reading "failed" is refused even though
  // the chat word matches.
  ASSERT_TRUE(run_with_texts(c_, "UPDATE execution_runs SET state = 'failed'", {}));
  auto disagree = finish("r1", "complete");
  ASSERT_FALSE(disagree);
  EXPECT_EQ(disagree.error().text(),
            "Chat domain/ledger lifecycle disagreement: r1 domain=complete ledger=failed");
}

// RunBrowserWorkEnd is a plain function pointer, so the installed lambda can't capture anything;
// the ids it sees go to this static list, which the test clears first.
std::vector<std::string>& ended_browser_work() {
  static std::vector<std::string> ended;
  return ended;
}

TEST_F(RunLifecycleTest, AnEndedRunEndsItsBrowserWork) {
  ended_browser_work().clear();
  install_run_browser_work_end([](std::string_view run_id) -> Status {
    // The id is recorded before the result is chosen, so r2 appears in the list even though its
    // end reports a failure.
    ended_browser_work().emplace_back(run_id);
    return run_id == "r2" ? Status(fail("state file is locked")) : ok();
  });
  // Only terminal words end it; a failure is logged and the run still ends.
  cleanup_execution_resources("r0", "chat", "in_progress");
  thread("s1", project_id_);
  ASSERT_TRUE(start("r1", "s1"));
  ASSERT_TRUE(finish("r1", "complete"));
  ASSERT_TRUE(start("r2", "s1"));
  auto failed_end = finish("r2", "error", "boom");
  ASSERT_TRUE(failed_end) << failed_end.error().text();
  EXPECT_EQ(failed_end->state, "error");
  // Without a hook a finish must still succeed, and r3 must not show up in the list. This also
  // keeps the hook from acting in later tests of the same process.
  install_run_browser_work_end(nullptr);
  ASSERT_TRUE(start("r3", "s1"));
  ASSERT_TRUE(finish("r3", "complete"));
  EXPECT_EQ(ended_browser_work(), (std::vector<std::string>{"r1", "r2"}));
}

TEST_F(RunLifecycleTest, AnUnsupportedTerminalWordRollsTheUpdateBack) {
  thread("s1", project_id_);
  ASSERT_TRUE(start("r1", "s1"));
  auto bad = finish("r1", "done");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "unsupported chat domain lifecycle state: done");
  // The refused finish must leave the row as admission wrote it, so the run can still be ended
  // with a supported word.
  EXPECT_EQ(scalar("SELECT state FROM chat_runs"), "in_progress");
}

TEST_F(RunLifecycleTest, TwoConcurrentFinishesHaveOneWinner) {
  thread("s1", project_id_);
  ASSERT_TRUE(start("r1", "s1"));
  // Both results start as failures, so a thread that never assigned its result would fail the
  // checks below.
  Result<ChatRunRecord> a = fail("unset"), b = fail("unset");
  auto finish_on_own_connection = [](std::string state, Result<ChatRunRecord>& out) {
    // Each thread opens its own connection, so the two finishes compete for the database's write
    // lock as separate writers would.
    auto c = storage::open_app_database();
    FinishChatRunInput in;
    in.run_id = "r1";
    in.state = std::move(state);
    out = commit_chat_run_terminal(*c, in);
  };
  std::thread one(finish_on_own_connection, "complete", std::ref(a));
  std::thread two(finish_on_own_connection, "cancelled", std::ref(b));
  one.join();
  two.join();
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  // Either word may win; only agreement is checked. The single projected event below shows that
  // the loser got the stored record and didn't project a second end.
  EXPECT_EQ(a->state, b->state);
  EXPECT_EQ(scalar("SELECT count(*) FROM execution_events WHERE event_type = "
                   "'chat.lifecycle_projected'"),
            "1");
}

TEST_F(RunLifecycleTest, ProjectionBindingHappensOnceBeforeTheFirstRun) {
  thread("s1");
  // Clears any project the fixture gave the thread, so the first binding starts from none.
  ASSERT_TRUE(run_with_texts(c_, "UPDATE chat_threads SET project_id = NULL", {}));
  EXPECT_TRUE(bind_chat_thread_project(c_, "s1", project_id_));
  ASSERT_TRUE(start("r1", "s1"));
  auto moved = bind_chat_thread_project(c_, "s1", "elsewhere");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(), "chat_project_binding_requires_new_session");
}

// The same word can be valid for one owner kind and refused for another: "complete" ends a chat
// run, but a capability must say "succeeded". Partial success and a skipped task both count as
// completed.
TEST_F(RunLifecycleTest, ClassifyCoversEveryOwnerKind) {
  EXPECT_EQ(*classify_execution_owner("workflow", "partial_success"),
            el::ExecutionRunState::kCompleted);
  EXPECT_EQ(*classify_execution_owner("scheduled_task", "skipped"),
            el::ExecutionRunState::kCompleted);
  EXPECT_EQ(*classify_execution_owner("capability", "succeeded"),
            el::ExecutionRunState::kCompleted);
  EXPECT_EQ(classify_execution_owner("capability", "complete").error().text(),
            "unsupported capability domain lifecycle state: complete");
}

// A delivered message binds to its run once; a second binding keeps the first message.
TEST_F(RunLifecycleTest, TheFirstAssistantMessageBindingWins) {
  thread("t1");
  ASSERT_TRUE(start("r1", "t1"));
  // Empties the column first, so the next call is certainly the first binding.
  ASSERT_TRUE(c_.exec("UPDATE chat_runs SET assistant_message_id = NULL WHERE run_id = 'r1'"));
  const auto bound = bind_chat_run_assistant_message(c_, " r1 ", " m1 ");
  ASSERT_TRUE(bound) << bound.error().text();
  EXPECT_EQ(bound->assistant_message_id, "m1");
  const auto again = bind_chat_run_assistant_message(c_, "r1", "m2");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->assistant_message_id, "m1");
  EXPECT_EQ(bind_chat_run_assistant_message(c_, " nope ", "m").error().text(),
            "chat_runs 不存在: nope");
  // The refused binding for "nope" must not have created a row.
  EXPECT_EQ(scalar("SELECT count(*) FROM chat_runs"), "1");
}

}  // namespace
}  // namespace nuvra::domain::chat_store
