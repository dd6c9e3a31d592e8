// The chat state commands through the harness: exact texts as cases, a mailbox turn and a
// direct admission end to end, and the credit receipt exchange against a scripted cloud.
#include "commands/chat/chat_state_commands.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/chat/credit_receipt.h"
#include "storage/app_database.h"
#include "testing/commands/command_cases.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::chat {
namespace {

namespace bjson = boost::json;

// Runs the chat state commands end to end through the command harness and calls the credit receipt
// functions directly against a scripted cloud. The fixture tests send JSON text through answer
// when a command must succeed and through call when its refusal is examined, while scalar reads
// the database behind the commands. The commands of one test build on each other: an admission
// stores the thread and run that a later binding, mailbox or snapshot command refers to. The
// receipt tests are plain tests that need neither the fixture nor a database.
class ChatStateCommandsTest : public testing::CommandTest {
 protected:
  // The base set-up goes first. A fatal failure here makes gtest skip the test body, so no command
  // runs without the migrations registered.
  void SetUp() override {
    CommandTest::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
  // A failed call is recorded with its command and answer but does not stop the test. Text that
  // does not parse becomes a JSON null, on which a later at() throws instead of reading a wrong
  // value.
  bjson::value answer(std::string command, std::string args) {
    auto outcome = call(command, args);
    EXPECT_TRUE(outcome.ok) << command << ": " << outcome.json;
    return nuvra::json::parse(outcome.json).value_or(bjson::value());
  }
  // Returns the first column of the first row as text. A statement that does not prepare, or has
  // no row, returns a message in place of the value, so the cause shows up in the failed
  // comparison.
  std::string scalar(std::string_view sql) {
    auto c = storage::open_app_database();
    auto s = c->prepare(sql);
    if (!s) return s.error().text();
    auto r = s->step();
    if (!r || *r != storage::StepResult::kRow) return "<no row>";
    return s->column_text(0);
  }
};

TEST_F(ChatStateCommandsTest, Cases) { run_cases(NUVRA_CHAT_STATE_CASES); }

// Passed to fmt as an argument and not as part of a format string, so its braces are single where
// the templates below double theirs.
constexpr std::string_view kStateThread =
    R"({"threadId":"t1","sourceSessionKey":"t1","source":"chat_v2","title":"Plan",
        "pinned":false,"status":"active"})";

// The id fills two places: "r1" gives the run r1 and the assistant message a-r1. A test that also
// stores a placeholder has to use that derived id for it.
std::string run_input(std::string_view run_id) {
  return fmt::format(R"({{"runId":"{}","threadId":"t1","assistantMessageId":"a-{}",
      "source":"chat_v2","runtimeFamily":"nuvra","runtimeBackend":"local","state":"in_progress"}})",
                     run_id, run_id);
}

// Only id and role vary. In the format string the four closing braces come out as two, one ending
// the empty metadata and one ending the message.
std::string message_input(std::string_view id, std::string_view role) {
  return fmt::format(R"({{"messageId":"{}","threadId":"t1","role":"{}","source":"chat_v2",
      "status":"complete","messageSchemaVersion":1,"protocolVersion":1,
      "partsJson":[{{"type":"text","text":"hi"}}],"metadataJson":{{}}}})",
                     id, role);
}

// Writes the binding through one command and reads it back through another, so the stored row is
// checked and not just the admission's answer.
TEST_F(ChatStateCommandsTest, DirectAdmissionStoresTheRunsWorkspaceBinding) {
  auto admitted = answer("chat_admit_direct_run", fmt::format(R"({{"input":{{"thread":{},"run":{},
          "workspaceBinding":{{"runId":"r1","path":"/srv/code","workspaceKind":"external_reference",
          "storageMode":"external_reference","cleanupPolicy":"user_owned_do_not_delete"}}}}}})",
                                                              kStateThread, run_input("r1")));
  // A refused binding leaves the admission successful and only adds a warning, so success alone
  // would not prove that the binding was stored.
  EXPECT_EQ(nuvra::json::write(admitted.at("warnings")), "[]");
  auto binding = answer("chat_get_run_workspace_binding", R"({"runId":"r1"})");
  EXPECT_EQ(binding.at("path"), "/srv/code");
  EXPECT_EQ(binding.at("cleanupPolicy"), "user_owned_do_not_delete");
}

// Covers both kinds of failure in a direct admission: an optional step that only warns, and a
// refused thread that ends it before the run, once leniently and once with strict.
TEST_F(ChatStateCommandsTest, DirectAdmissionWarnsForOptionalStepsAndStopsOnTheRun) {
  auto admitted = answer("chat_admit_direct_run",
                         fmt::format(R"({{"input":{{"thread":{},"assistantPlaceholder":{},"run":{},
          "workspaceBinding":{{"runId":"r1","path":"/srv/../etc","workspaceKind":"run_worktree",
          "storageMode":"user_owned","cleanupPolicy":"keep"}},"userMessage":{}}}}})",
                                     kStateThread, message_input("a-r1", "assistant"),
                                     run_input("r1"), message_input("u1", "user")));
  EXPECT_EQ(admitted.at("run").at("state").as_string(), "in_progress");
  EXPECT_TRUE(admitted.at("userMessagePersisted").as_bool());
  // The ".." in the path makes the binding fail. That step comes before the user message, so the
  // message stored above shows that the admission carried on after the warning.
  EXPECT_EQ(nuvra::json::write(admitted.at("warnings")),
            R"(["workspace_binding: run workspace path must not contain '..'"])");
  // The two rows are the assistant placeholder, written before the run, and the user message,
  // written after it.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_messages WHERE thread_id = 't1'"), "2");

  // A thread the store refuses: with strict false the call succeeds without a run.
  const std::string bad =
      R"({"threadId":"t2","sourceSessionKey":"t2","source":"chat_v2","title":"  ",
          "pinned":false,"status":"active"})";
  auto lenient =
      answer("chat_admit_direct_run",
             fmt::format(R"({{"input":{{"thread":{},"run":{}}}}})", bad, run_input("r2")));
  // The whole answer is compared as text: the run is null, and the warning carries the name of the
  // failed step before the store's own error.
  EXPECT_EQ(
      nuvra::json::write(lenient),
      R"({"run":null,"userMessagePersisted":false,"warnings":["run_start: chat title 不能为空"]})");
  // The same input with strict set now fails the call, and the error comes back without the
  // "run_start: " prefix that the warning had.
  auto strict = call(
      "chat_admit_direct_run",
      fmt::format(R"({{"input":{{"thread":{},"run":{},"strict":true}}}})", bad, run_input("r2")));
  EXPECT_FALSE(strict.ok);
  EXPECT_EQ(strict.error(), "chat title 不能为空");
  // The thread is admitted before the run, so its refusal must leave no run row behind from either
  // attempt.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_runs WHERE run_id = 'r2'"), "0");
}

// Follows one queued turn from enqueue to claim while r1 is the thread's current run. The claim
// must be refused until r1 has finished.
TEST_F(ChatStateCommandsTest, AMailboxTurnThroughTheCommands) {
  answer("chat_admit_direct_run",
         fmt::format(R"({{"input":{{"thread":{},"run":{}}}}})", kStateThread, run_input("r1")));
  // The text has a space on both sides, and the listing below expects it trimmed to "next".
  auto queued = answer("enqueue_desktop_chat_turn", R"({"input":{"intentId":"i1","threadId":"t1",
      "userMessageId":"u1","assistantMessageId":"a1","runId":"q1","text":" next ",
      "source":"chat_v2","runtimeFamily":"nuvra","runtimeBackend":"local",
      "sendOptionsJson":{"model":"m"},"attachmentsJson":[]}})");
  EXPECT_EQ(queued.at("queuePosition").as_uint64(), 1u);
  auto listed = answer("list_desktop_chat_turn_mailbox", R"({"threadId":"t1"})");
  ASSERT_EQ(listed.as_array().size(), 1u);
  EXPECT_EQ(listed.at(0).at("text").as_string(), "next");
  // The claim comes too early because r1 is still open. The refusal calls its state running,
  // although the run was admitted as in_progress.
  auto early = call("claim_desktop_chat_turn_for_guide",
                    R"({"input":{"threadId":"t1","currentRunId":"r1","queuedRunId":"q1"}})");
  EXPECT_EQ(early.error(), "当前 Chat run 尚未终结，不能引导排队消息: running");
  // Ending r1 is the only change between the refused claim and the accepted one, which sends
  // identical arguments.
  ASSERT_TRUE(call("finish_chat_run", R"({"input":{"runId":"r1","state":"complete"}})").ok);
  auto guided = answer("claim_desktop_chat_turn_for_guide",
                       R"({"input":{"threadId":"t1","currentRunId":"r1","queuedRunId":"q1"}})");
  EXPECT_EQ(guided.at("text").as_string(), "next");
  // The send options given at enqueue must survive the queue; the claimed turn carries them inside
  // its transport metadata.
  EXPECT_EQ(guided.at("transportMetaJson").at("nuvra").at("queuedSendOptions").at("model"), "m");
  // A claim takes the turn out of the mailbox. This listing names no thread, so it would also show
  // a turn left under another one.
  EXPECT_TRUE(answer("list_desktop_chat_turn_mailbox", "{}").as_array().empty());
}

// The admission stores u1 as a message row, and the snapshot then holds a message with the same
// id. The loaded snapshot must point to that row.
TEST_F(ChatStateCommandsTest, ASavedStateComesBackForTheFirstScreen) {
  answer("chat_admit_direct_run",
         fmt::format(R"({{"input":{{"thread":{},"run":{},"userMessage":{}}}}})", kStateThread,
                     run_input("r1"), message_input("u1", "user")));
  // Blank and padded ids are used on purpose: the blank snapshot id becomes "default", and " t1 "
  // is stored as "t1".
  auto saved = answer("chat_v2_save_snapshot", R"({"input":{"snapshotId":"  ",
      "activeSessionId":" t1 ","nextId":4,"snapshotJson":{"sessions":[{"session":{"id":"t1"},
      "messages":[{"id":"u1","parts":[{"type":"text","text":"hi"}]}]}]}}})");
  EXPECT_EQ(saved.at("snapshotId").as_string(), "default");
  EXPECT_EQ(saved.at("activeSessionId").as_string(), "t1");
  auto loaded = answer("chat_v2_load_snapshot_admission", "{}");
  const bjson::value& session = loaded.at("snapshotJson").at("sessions").at(0);
  // The written text is compared, so key order counts: the part was saved as type then text and is
  // expected back as text then type.
  EXPECT_EQ(nuvra::json::write(session.at("messages").at(0).at("parts")),
            R"([{"text":"hi","type":"text"}])");
  EXPECT_EQ(session.at("messages").at(0).at("canonicalMessageRef").at("source"), "chat_messages");
  // Both spellings trim to t1, so the duplicate must not be counted and the answer is 1.
  EXPECT_EQ(answer("chat_v2_remove_snapshot_sessions", R"({"sessionIds":["t1"," t1 "]})"), 1);
}

// A cloud that answers from a script and records what it was asked.
class ScriptedCloud final : public CreditReceiptCloud {
 public:
  Status session = ok();
  // Used up from the front, one entry for each fetch, so the order here is the order of the
  // batches.
  std::vector<Result<Answer>> answers;
  std::vector<std::size_t> asked;
  bool changed = false;

  Status open_device_session() override { return session; }
  // The batch size is noted before the answer is chosen, so a fetch that fails is counted too. A
  // script that has run out answers with the unavailable error.
  Result<Answer> fetch_receipts(std::span<const std::string> ids) override {
    asked.push_back(ids.size());
    if (answers.empty()) return fail("credit_receipts_unavailable");
    auto next = answers.front();
    answers.erase(answers.begin());
    return next;
  }
  bool account_changed() override { return changed; }
};

// Builds n equal receipts. The keys "other" and "extra" belong to no record, so each body that is
// accepted also shows that unknown keys are ignored.
std::string receipts_body(std::size_t n, std::string_view state = "settled",
                          std::string_view credits = "1") {
  std::string out = R"({"other":1,"receipts":[)";
  for (std::size_t i = 0; i < n; ++i) {
    out += fmt::format(R"({}{{"state":"{}","credits":"{}","extra":true}})", i ? "," : "", state,
                       credits);
  }
  return out + "]}";
}

std::vector<std::string> request_ids(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("req-" + std::to_string(i));
  return out;
}

TEST(CreditReceiptSum, StatesAndCreditTexts) {
  struct Case {
    std::vector<Receipt> receipts;
    std::string expected;
  } cases[] = {
      {{}, "none/null"},
      {{{"settled", "1.5"}, {"refunded", "0.25"}}, "settled/1.750000"},
      {{{"settled", "12.5"}}, "settled/12.500000"},
      {{{"settled", "3"}, {"pending", std::nullopt}}, "pending/null"},
      {{{"bogus", "1"}, {"pending", std::nullopt}}, "pending/null"},
      {{{"unknown", std::nullopt}, {"unknown", "x"}}, "none/null"},
      {{{"settled", "7."}}, "settled/7.000000"},
      {{{"settled", "99999999999999999999.999999"}}, "settled/99999999999999999999.999999"},
      {{{"settled", "1.0000001"}}, "credit_receipts_invalid"},
      {{{"settled", "-1"}}, "credit_receipts_invalid"},
      {{{"settled", ".5"}}, "credit_receipts_invalid"},
      {{{"settled", " 1"}}, "credit_receipts_invalid"},
      {{{"settled", "1.2.3"}}, "credit_receipts_invalid"},
      {{{"settled", "123456789012345678901"}}, "credit_receipts_invalid"},
      {{{"settled", std::nullopt}}, "credit_receipts_invalid"},
      {{{"bogus", "1"}}, "credit_receipts_invalid"},
  };
  for (const Case& c : cases) {
    auto r = summarize_turn_credit_receipts(c.receipts);
    const std::string got = r ? r->state + "/" + r->credits.value_or("null") : r.error().text();
    EXPECT_EQ(got, c.expected);
  }
}

TEST(CreditReceiptExchange, BatchesOfFiftyAndTheirFailures) {
  {
    ScriptedCloud cloud;
    // Fifty receipts of 1 credit and one of 0.5 make 50.500000, so the sum is right only if both
    // batches are counted.
    cloud.answers = {CreditReceiptCloud::Answer{200, receipts_body(50)},
                     CreditReceiptCloud::Answer{200, receipts_body(1, "refunded", "0.5")}};
    auto r = fetch_turn_credit_receipt(request_ids(51), cloud);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->credits.value_or(""), "50.500000");
    EXPECT_EQ(cloud.asked, (std::vector<std::size_t>{50, 1}));
  }
  // Each case breaks one step for a single batch. The case with no answers relies on the session
  // error coming first: if that step were passed over, the empty script would give a different
  // error.
  struct Case {
    std::vector<Result<CreditReceiptCloud::Answer>> answers;
    bool changed;
    Status session;
    std::string error;
  } cases[] = {
      {{CreditReceiptCloud::Answer{200, receipts_body(49)}},
       false,
       ok(),
       "credit_receipts_invalid"},
      {{CreditReceiptCloud::Answer{401, "{}"}}, false, ok(), "credit_receipts_http_401"},
      {{CreditReceiptCloud::Answer{200, "not json"}}, false, ok(), "credit_receipts_invalid"},
      {{CreditReceiptCloud::Answer{200, receipts_body(50)}},
       true,
       ok(),
       "cloud_device_session_changed"},
      {{fail("credit_receipts_unavailable")}, false, ok(), "credit_receipts_unavailable"},
      {{}, false, fail("cloud_account_busy"), "cloud_account_busy"},
  };
  for (Case& c : cases) {
    ScriptedCloud cloud;
    cloud.answers = c.answers;
    cloud.changed = c.changed;
    cloud.session = c.session;
    // Fifty ids fill exactly one batch, so one scripted answer is enough, and a body of 49
    // receipts is one short.
    auto r = fetch_turn_credit_receipt(request_ids(50), cloud);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
  // Nothing billed: not even the session step runs.
  ScriptedCloud signed_out;
  signed_out.session = fail("credit_receipts_unavailable");
  auto none = fetch_turn_credit_receipt({}, signed_out);
  // The session is scripted to fail, so getting a result at all shows that it was never opened.
  ASSERT_TRUE(none);
  EXPECT_EQ(none->state, "none");
  EXPECT_TRUE(signed_out.asked.empty());
}

}  // namespace
}  // namespace nuvra::commands::chat
