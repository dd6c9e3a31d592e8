// The desktop turn mailbox: what an enqueue writes, the guide of the queue head (in order,
// once, only after the current run ended), withdrawal, and the listing.
#include "domain/chat_store/turn_mailbox.h"

#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/chat_store/chat_store_test_fixture.h"
#include "utils/json_reader.h"

namespace nuvra::domain::chat_store {
namespace {

namespace bjson = boost::json;

// Every test starts with thread "t1" holding one started run named "current". A mailbox turn of
// that thread can be guided only after a test ends this run with finish().
class TurnMailboxTest : public ChatStoreTest {
 protected:
  void SetUp() override {
    ChatStoreTest::SetUp();
    thread("t1");
    // The thread has to exist before a run can start on it. A fatal failure here makes gtest skip
    // the test body, so no test runs on half a set-up.
    ASSERT_TRUE(start("current", "t1"));
  }

  // Builds a turn that enqueue accepts. The ids all come from n, so later queries can name the
  // rows: "1" gives intent-1, u-1, a-1 and run-1. The text is padded on purpose, and tests expect
  // "hello 1" back. created_at is left alone, for tests that need a fixed time to set.
  EnqueueDesktopChatTurnInput turn(std::string n, std::string thread_id = "t1") {
    EnqueueDesktopChatTurnInput in;
    in.intent_id = "intent-" + n;
    in.thread_id = thread_id;
    in.user_message_id = "u-" + n;
    in.assistant_message_id = "a-" + n;
    in.run_id = "run-" + n;
    in.text = "  hello " + n + "  ";
    in.source = "chat_v2";
    in.runtime_family = "nuvra";
    in.runtime_backend = "local";
    in.send_options_json = bjson::object{{"model", "m"}};
    in.attachments_json = bjson::array();
    return in;
  }

  Result<ClaimedChatTurn> guide(std::string current, std::string queued,
                                storage::Connection* c = nullptr) {
    return claim_desktop_chat_turn_for_guide(c ? *c : c_, {"t1", current, queued});
  }
};

TEST_F(TurnMailboxTest, EnqueueWritesTheTurnAndItsQueuedLedgerRun) {
  auto in = turn("1");
  // The blanks around the time check trimming: both the returned createdAt and the stored
  // started_at must come back without them.
  in.created_at = " 2026-01-02T03:04:05+00:00 ";
  auto r = enqueue_desktop_chat_turn(c_, in);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(
      to_json_text(*r),
      R"({"intentId":"intent-1","threadId":"t1","userMessageId":"u-1","assistantMessageId":"a-1","runId":"run-1","state":"queued","queuePosition":1,"createdAt":"2026-01-02T03:04:05+00:00"})");
  EXPECT_EQ(scalar("SELECT e.state FROM chat_runs r JOIN execution_runs e ON e.id = "
                   "r.execution_run_id WHERE r.run_id = 'run-1'"),
            "queued");
  // The user message belongs to no run while it waits; the guide fills in run_id when it claims
  // the turn.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_messages WHERE message_id='u-1' AND run_id IS NULL"),
            "1");
  EXPECT_EQ(scalar("SELECT parts_json FROM chat_messages WHERE message_id='u-1'"),
            R"([{"text":"hello 1","type":"text"}])");
  // Two columns are joined into one string, 'queued' and 'intent-1'. In SQL a NULL on either side
  // makes the whole result NULL, so a missing value fails the check too.
  EXPECT_EQ(scalar("SELECT json_extract(metadata_json, '$.nuvra.queueState') || source_message_id "
                   "FROM chat_messages WHERE message_id='u-1'"),
            "queuedintent-1");
  // Unlike the user message, the assistant message is bound to its run from the start and is
  // already in_progress while the run is still queued.
  EXPECT_EQ(scalar("SELECT status || run_id FROM chat_messages WHERE message_id='a-1'"),
            "in_progressrun-1");
  EXPECT_EQ(scalar("SELECT json_extract(transport_meta_json, '$.nuvra.queuedSendOptions.model') || "
                   "started_at FROM chat_runs WHERE run_id='run-1'"),
            "m2026-01-02T03:04:05+00:00");
}

// Each case takes a fresh valid turn and spoils it, so the expected text shows which check
// answered. The lambdas capture nothing, which lets them convert to the plain function pointer in
// Case.
TEST_F(TurnMailboxTest, EnqueueRefusalsWriteNothing) {
  struct Case {
    void (*change)(EnqueueDesktopChatTurnInput&);
    std::string_view error;
  } cases[] = {
      {[](auto& in) { in.intent_id = " "; }, "desktop Chat turn requires intent id"},
      {[](auto& in) { in.run_id = ""; }, "desktop Chat turn requires run id"},
      {[](auto& in) { in.text = "   "; }, "desktop Chat turn requires message text"},
      {[](auto& in) { in.runtime_backend = "\t"; }, "desktop Chat turn requires runtime backend"},
      {[](auto& in) {
         // Two things are wrong here, the options and the thread. Expecting the options message
         // pins the order: input is checked before the thread is looked up.
         in.send_options_json = nullptr;
         in.thread_id = "nope";
       },
       "desktop Chat turn send options must be an object"},
      {[](auto& in) { in.attachments_json = bjson::object(); },
       "desktop Chat turn attachments must be an array"},
      {[](auto& in) { in.thread_id = "nope"; }, "desktop Chat 会话不存在: nope"},
  };
  for (const Case& c : cases) {
    auto in = turn("x");
    c.change(in);
    auto r = enqueue_desktop_chat_turn(c_, in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
  // Runs are counted by id because the set-up has already created "current". Messages can be
  // counted as a whole table, since the set-up leaves none.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_runs WHERE run_id='run-x'"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_messages"), "0");
}

TEST_F(TurnMailboxTest, EightTurnsQueueInOrderAndAreGuidedInOrder) {
  for (int i = 1; i <= 8; ++i) {
    auto r = enqueue_desktop_chat_turn(c_, turn(std::to_string(i)));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->queue_position, i);
  }
  auto listed = list_desktop_chat_mailbox(c_, "t1", 100);
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 8u);
  // Indexes start at 0 and positions at 1, so entry 0 must be run-1 at position 1 and entry 7
  // run-8 at position 8.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ((*listed)[i].run_id, "run-" + std::to_string(i + 1));
    EXPECT_EQ((*listed)[i].queue_position, i + 1);
    EXPECT_EQ((*listed)[i].text, "hello " + std::to_string(i + 1));
  }
  // The guide refuses while the current run still works, and refuses any but the head.
  auto early = guide("current", "run-1");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(), "当前 Chat run 尚未终结，不能引导排队消息: running");
  // Ending the current run first makes the next refusal come from the head check and not from the
  // running check.
  ASSERT_TRUE(finish("current", "complete"));
  auto second = guide("current", "run-2");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(),
            "只能引导 desktop Chat 队首消息: expected run-1, received run-2");

  // Each guided run becomes the current run of the next step: run-1 is guided from "current",
  // run-2 from run-1, and so on to run-8.
  std::string current = "current";
  for (int i = 1; i <= 8; ++i) {
    const std::string run = "run-" + std::to_string(i);
    auto g = guide(current, run);
    ASSERT_TRUE(g) << g.error().text();
    EXPECT_EQ(g->text, "hello " + std::to_string(i));
    EXPECT_EQ(g->intent_id, "intent-" + std::to_string(i));
    EXPECT_EQ(g->source_session_key, "t1");
    const bjson::object& n = g->transport_meta_json.at("nuvra").as_object();
    EXPECT_EQ(n.at("handoff").as_string(), "claimedDesktopRuntime");
    EXPECT_EQ(n.at("guidedFromRunId").as_string(), current);
    // One claim time is used throughout: the two metadata fields, the returned claimed_at and the
    // stored row must all agree.
    EXPECT_EQ(n.at("claimedAt").as_string(), n.at("guideRequestedAt").as_string());
    EXPECT_EQ(g->claimed_at, n.at("claimedAt").as_string());
    EXPECT_EQ(scalar("SELECT json_extract(transport_meta_json, '$.nuvra.claimedAt') FROM "
                     "chat_runs WHERE run_id = '" + run + "'"),
              g->claimed_at);
    // The claim has to move both rows together, the chat run to in_progress and its execution run
    // to running.
    EXPECT_EQ(scalar("SELECT r.state || '/' || e.state FROM chat_runs r JOIN execution_runs e ON "
                     "e.id = r.execution_run_id WHERE r.run_id = '" +
                     run + "'"),
              "in_progress/running");
    EXPECT_EQ(scalar("SELECT run_id || json_extract(metadata_json, '$.nuvra.queueState') FROM "
                     "chat_messages WHERE message_id = 'u-" +
                     std::to_string(i) + "'"),
              run + "claimed");
    // With no thread given the listing covers all threads, but only t1 has turns here. Positions
    // are counted among the turns still waiting: after three guides five are left, and run-4,
    // enqueued at position 4, is now at 1.
    auto left = list_desktop_chat_mailbox(c_, std::nullopt, 100);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->size(), static_cast<std::size_t>(8 - i));
    if (!left->empty()) {
      EXPECT_EQ(left->front().queue_position, 1);
    }
    // Without this the next guide would be refused, because the run just claimed is still working.
    ASSERT_TRUE(finish(run, "complete"));
    current = run;
  }
  // An empty mailbox has its own message; run-9 is not reported as a mismatch with the head.
  auto empty = guide(current, "run-9");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "desktop Chat 没有等待中的消息: t1");
}

// Two threads guide the same head at the same moment, over four rounds. Exactly one may win, and
// the execution log must show a single claim.
TEST_F(TurnMailboxTest, TwoGuidesOfOneHeadAtOnceStartItOnce) {
  ASSERT_TRUE(enqueue_desktop_chat_turn(c_, turn("1")));
  ASSERT_TRUE(enqueue_desktop_chat_turn(c_, turn("2")));
  // A run that ended in error counts as ended too, so the mailbox can move on.
  ASSERT_TRUE(finish("current", "error"));
  // Rounds 0 and 1 use up the two turns queued above, and rounds 2 and 3 add one each. Only in
  // round 0 is another turn waiting behind the head, so the loser can meet different refusals in
  // different rounds.
  for (int round = 0; round < 4; ++round) {
    const std::string head = "run-" + std::to_string(round + 1);
    if (round >= 2) {
      ASSERT_TRUE(enqueue_desktop_chat_turn(c_, turn(std::to_string(round + 1))));
    }
    const std::string current = round == 0 ? "current" : "run-" + std::to_string(round);
    // Both slots start as failures, so a thread that stops early at its ASSERT leaves "not run"
    // behind. Each thread writes only its own slot, which needs no lock.
    std::vector<Result<ClaimedChatTurn>> results(2, fail("not run"));
    std::vector<std::thread> threads;
    for (int k = 0; k < 2; ++k) {
      // k is captured by value because the loop goes on changing it. The other captures are
      // references and stay valid because both threads are joined before the round ends.
      threads.emplace_back([&, k] {
        // Each thread opens its own connection, so the two claims meet in the database and not on
        // a shared handle.
        auto c = storage::open_app_database();
        ASSERT_TRUE(c);
        results[k] = claim_desktop_chat_turn_for_guide(*c, {"t1", current, head});
      });
    }
    for (auto& t : threads) t.join();
    const int won = (results[0] ? 1 : 0) + (results[1] ? 1 : 0);
    ASSERT_EQ(won, 1) << (results[0] ? "" : results[0].error().text()) << " | "
                      << (results[1] ? "" : results[1].error().text());
    // The loser's text depends on timing: it may find the next turn at the head, find nothing
    // waiting, or see the head taken by the other claim.
    const auto& lost = results[0] ? results[1] : results[0];
    EXPECT_TRUE(lost.error().text().starts_with("只能引导 desktop Chat 队首消息") ||
                lost.error().text().starts_with("desktop Chat 没有等待中的消息") ||
                lost.error().text().starts_with("desktop Chat 队首已被其他执行器领取"))
        << lost.error().text();
    // Counting the events catches a losing claim that reports failure but has still written its
    // mark.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM execution_events ev JOIN chat_runs r ON "
                     "ev.run_id = r.execution_run_id WHERE r.run_id = '" +
                     head + "' AND ev.event_type = 'run.claimed'"),
              "1");
    ASSERT_TRUE(finish(head, "complete"));
  }
}

TEST_F(TurnMailboxTest, WithdrawCancelsTheRunAndDeletesBothMessages) {
  ASSERT_TRUE(enqueue_desktop_chat_turn(c_, turn("1")));
  // The padded ids show that withdrawal trims its input before matching.
  auto w = withdraw_desktop_chat_turn(c_, {" t1 ", " run-1 "});
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(to_json_text(*w),
            R"({"withdrawn":true,"runId":"run-1","userMessageId":"u-1","text":"hello 1"})");
  // The run row outlives its messages and keeps the reason. COALESCE is needed because the
  // assistant link is now NULL, which would otherwise turn the whole joined string into NULL.
  EXPECT_EQ(scalar("SELECT r.state || '/' || r.abort_reason || '/' || e.state || '/' || "
                   "COALESCE(r.assistant_message_id, 'none') FROM chat_runs r JOIN execution_runs "
                   "e ON e.id = r.execution_run_id WHERE r.run_id = 'run-1'"),
            "cancelled/withdrawn_from_queue/cancelled/none");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_messages WHERE thread_id = 't1'"), "0");
  // Withdrawing twice is no error: the second call succeeds with withdrawn false and nulls for the
  // message.
  auto again = withdraw_desktop_chat_turn(c_, {"t1", "run-1"});
  ASSERT_TRUE(again);
  EXPECT_EQ(to_json_text(*again),
            R"({"withdrawn":false,"runId":"run-1","userMessageId":null,"text":null})");

  // A claimed turn is no longer queued.
  ASSERT_TRUE(enqueue_desktop_chat_turn(c_, turn("2")));
  ASSERT_TRUE(finish("current", "complete"));
  ASSERT_TRUE(guide("current", "run-2"));
  auto claimed = withdraw_desktop_chat_turn(c_, {"t1", "run-2"});
  ASSERT_TRUE(claimed);
  EXPECT_FALSE(claimed->withdrawn);
  // The two rows are the user and assistant messages of turn 2; those of turn 1 went with its
  // withdrawal.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_messages WHERE thread_id = 't1'"), "2");
}

TEST_F(TurnMailboxTest, ListingNumbersEachThreadAndHonoursFilterAndLimit) {
  thread("t2");
  // Gives each turn a fixed time, one second apart, so the two threads interleave in a known
  // order. An ASSERT in here leaves only the lambda, not the test.
  auto at = [&](std::string n, std::string thread_id, std::string time) {
    auto in = turn(n, thread_id);
    in.created_at = time;
    auto r = enqueue_desktop_chat_turn(c_, in);
    ASSERT_TRUE(r) << r.error().text();
  };
  at("a", "t1", "2026-01-01T00:00:01+00:00");
  at("b", "t2", "2026-01-01T00:00:02+00:00");
  at("c", "t1", "2026-01-01T00:00:03+00:00");
  // A run queued by another origin shares the thread but is no mailbox turn.
  ASSERT_TRUE(start("other", "t1", "queued"));
  // A blank thread filter means no filter. Four queued runs exist, and three are expected because
  // "other" did not come through the mailbox.
  auto all = list_desktop_chat_mailbox(c_, "  ", 100);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  // The list runs by time across threads while positions count within each thread: a is t1's
  // first, b is t2's first, c is t1's second.
  EXPECT_EQ((*all)[0].run_id + ":" + std::to_string((*all)[0].queue_position), "run-a:1");
  EXPECT_EQ((*all)[1].run_id + ":" + std::to_string((*all)[1].queue_position), "run-b:1");
  EXPECT_EQ((*all)[2].run_id + ":" + std::to_string((*all)[2].queue_position), "run-c:2");
  // A limit of 0 is raised to 1, so one turn comes back instead of none.
  auto one = list_desktop_chat_mailbox(c_, std::nullopt, 0);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  auto t1 = list_desktop_chat_mailbox(c_, " t1 ", 100);
  ASSERT_TRUE(t1);
  EXPECT_EQ(t1->size(), 2u);
}

}  // namespace
}  // namespace nuvra::domain::chat_store
