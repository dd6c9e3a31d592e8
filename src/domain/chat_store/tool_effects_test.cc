// Tool effect receipts: checked against the run and its ledger run, stored once per tool call
// and source in the ledger and the journal, and the user's confirmation of a pending call.
#include "domain/chat_store/tool_effects.h"

#include <gtest/gtest.h>

#include "domain/chat_store/chat_rows.h"
#include "domain/chat_store/chat_store_test_fixture.h"

namespace nuvra::domain::chat_store {
namespace {

// Gives each test a thread "s1" with one in-progress run "r1". Its metadata names turn "t1" and a
// pending call "call-1" to "mail.send", the same values that receipt() fills in.
class ToolEffectsTest : public ChatStoreTest {
 protected:
  void SetUp() override {
    ChatStoreTest::SetUp();
    thread("s1", project_id_);
    ASSERT_TRUE(
        start("r1", "s1", "in_progress",
              boost::json::object{
                  {"nuvra",
                   {{"turnId", "t1"},
                    {"queryEngine",
                     {{"pendingToolCall", {{"callId", "call-1"}, {"toolId", "mail.send"}}}}}}}}));
    // Running agrees with the chat run's in_progress and is a state in which a manual confirmation
    // is accepted.
    sql("UPDATE execution_runs SET state = 'running'");
  }
  // An ASSERT only leaves the function it stands in, so a failing statement marks the test as
  // failed but the test body goes on.
  void sql(std::string_view text) { ASSERT_TRUE(run_with_texts(c_, text, {})); }
  AppendChatToolEffectReceiptInput receipt(std::string status = "succeeded",
                                           std::string source = "late_result") {
    // The values follow the declaration order of the struct's fields. The empty summary makes the
    // receipt use its default text.
    return {"r1", "t1", "call-1", "mail.send", status, source, "", std::nullopt};
  }
  // Returns "ok" on success, so a receipt that should have been refused shows up as a plain text
  // mismatch.
  std::string error(const AppendChatToolEffectReceiptInput& in) {
    auto r = record_chat_tool_effect_receipt(c_, in);
    return r ? "ok" : r.error().text();
  }
};

// Goes from the input checks to the checks against the stored run. The SQL changes stay in place
// for the later cases, so the order of the cases matters.
TEST_F(ToolEffectsTest, RefusalsInTheirOrder) {
  auto blank = receipt();
  blank.tool_id = "  ";
  EXPECT_EQ(error(blank), "tool effect receipt toolId cannot be empty");
  EXPECT_EQ(error(receipt("Succeeded")), "不支持的 tool effect receipt 状态: Succeeded");
  // The padded status gets past the status check, which lets the unknown source be the first thing
  // refused.
  EXPECT_EQ(error(receipt(" succeeded ", "email")), "不支持的 tool effect receipt 来源: email");
  auto other_turn = receipt();
  // The run id stands in for the turn id only when the metadata has none. This run names "t1", so
  // "r1" does not match.
  other_turn.turn_id = "r1";
  EXPECT_EQ(error(other_turn), "tool effect receipt turnId 与 Chat Run 不匹配: r1");
  // This ledger state still agrees with in_progress, so the refusal comes from the rule for manual
  // confirmations and not from the state comparison.
  sql("UPDATE execution_runs SET state = 'waiting_approval'");
  EXPECT_EQ(error(receipt("succeeded", "manual_confirmation")),
            "人工 tool effect 确认只允许 active/reconcile_required Chat run");
  sql("UPDATE execution_runs SET state = 'completed'");
  EXPECT_EQ(error(receipt()),
            "Chat domain/ledger lifecycle 不一致: r1 (domain=in_progress, ledger=completed)");
  // The trigger goes first so that the next statement can clear the link. The ledger run is still
  // completed, but the missing link is checked earlier and is therefore the error seen.
  sql("DROP TRIGGER execution_link_guard_chat_runs_clear");
  sql("UPDATE chat_runs SET execution_run_id = NULL");
  EXPECT_EQ(error(receipt()), "Chat Run 缺少 execution ledger link: r1");
  // The refused receipts leave no row in the journal or in the ledger.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_run_events"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM execution_receipts"), "0");
}

TEST_F(ToolEffectsTest, OneReceiptPerToolCallAndSource) {
  auto first = record_chat_tool_effect_receipt(c_, receipt(" not_applied "));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->event_type, "tool.completed");
  const auto& payload = first->payload_json.as_object();
  EXPECT_EQ(payload.at("summary"), "Tool effect receipt recorded.");
  // An effect that was not applied counts as failed in the event, although effectState and
  // authoritative mark it as a confirmed answer.
  EXPECT_EQ(payload.at("failed"), true);
  EXPECT_EQ(payload.at("metadata").at("effectState"), "confirmed_not_applied");
  EXPECT_EQ(payload.at("metadata").at("effectReceipt").at("authoritative"), true);
  EXPECT_EQ(payload.at("metadata").at("effectReceipt").at("receiptId"), "r1:call-1:late_result");

  // The first call passed " not_applied " with spaces and this one does not, yet the same event
  // comes back.
  auto again = record_chat_tool_effect_receipt(c_, receipt("not_applied"));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_run_events WHERE event_type = 'tool.completed'"),
            "1");
  // The ledger stores "failed" for not_applied, and its key holds the call and the source.
  EXPECT_EQ(scalar("SELECT idempotency_key || ' ' || effect_kind || ' ' || status FROM "
                   "execution_receipts"),
            "chat-tool-effect:call-1:late_result chat.tool.mail.send failed");

  // Another source is a receipt of its own, even with a different outcome for the same call. Its
  // sequence is exactly one higher, so the repeat before it used up no number.
  auto reconciled =
      record_chat_tool_effect_receipt(c_, receipt("succeeded", "provider_reconciliation"));
  ASSERT_TRUE(reconciled) << reconciled.error().text();
  EXPECT_NE(reconciled->id, first->id);
  EXPECT_EQ(reconciled->sequence, first->sequence + 1);
}

TEST_F(ToolEffectsTest, TheUserConfirmsThePendingCall) {
  // The unknown verdict is refused before any run is looked up.
  ConfirmChatToolEffectInput in{"s1", "call-1", "maybe"};
  EXPECT_EQ(confirm_pending_chat_tool_effect(c_, in).error().text(),
            "不支持的人工 tool effect 确认状态: maybe");
  in.status = "succeeded";
  // No run waits on this call id, so nothing is found although the thread has a run in progress.
  in.tool_call_id = "call-2";
  EXPECT_EQ(confirm_pending_chat_tool_effect(c_, in).error().text(),
            "没有找到仍在等待确认的 Chat 写工具调用");
  in.tool_call_id = " call-1 ";
  auto confirmed = confirm_pending_chat_tool_effect(c_, in);
  ASSERT_TRUE(confirmed) << confirmed.error().text();
  const auto& payload = confirmed->payload_json.as_object();
  EXPECT_EQ(payload.at("summary"), "User confirmed that the external tool effect succeeded.");
  EXPECT_EQ(payload.at("metadata").at("effectReceipt").at("source"), "manual_confirmation");
  // The input names no turn; this one was read from the run's metadata.
  EXPECT_EQ(payload.at("turnId"), "t1");
}

}  // namespace
}  // namespace nuvra::domain::chat_store
