// The chat commands through the dispatcher as the interface calls them: a whole turn, the
// project binding, and the argument errors with their exact texts.
#include "commands/chat/chat_commands.h"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "commands/chat/chat_admission.h"
#include "commands/chat/chat_history_search.h"
#include "commands/chat/chat_notices.h"
#include "commands/chat/chat_restore_inbox.h"
#include "domain/chat_store/stream_ledger.h"
#include "domain/company/company_service.h"
#include "domain/inbox/inbox_store.h"
#include "domain/shared_helpers/project_terminals.h"
#include "invoke/dispatch.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::chat {
namespace {

namespace fs = std::filesystem;

// Every test gets a fresh command table and recording app handle, and talks to the handlers
// through JSON just as a page does. The expected values are therefore the outward contract: field
// names, defaults and error texts.
class ChatCommandsTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    // The base class prepares the test environment first, because the steps below and each later
    // database call rely on it.
    TestEnvironment::SetUp();
    // Migrations are registered before any command can open the database, since the handlers and
    // the direct SQL in these tests need the tables to exist. A fatal failure here keeps the test
    // body from running.
    ASSERT_TRUE(wiring::register_all_app_migrations());
    ASSERT_TRUE(register_chat_commands(table_));
  }

  // Dispatches one call and waits for its answer (blocking commands answer from the pool).
  invoke::Answer call(std::string command, std::string_view payload) {
    // These locals are shared by reference with the answer callback, which may run on a pool
    // thread, so the answer is only touched under the mutex.
    std::mutex m;
    std::condition_variable cv;
    std::optional<invoke::Answer> answer;
    // The payload is parsed here, so a typing mistake in a test's JSON shows up as a failed
    // expectation that prints the text.
    auto value = json::parse(payload);
    EXPECT_TRUE(value) << payload;
    // The same command name goes to the invocation and its resolver, and the window is always
    // "main". That label is what handlers taking a window argument see, so every test run belongs
    // to one page.
    invoke::Invocation inv{command,
                           invoke::Payload(std::move(*value)),
                           invoke::Resolver(command,
                                            [&](invoke::Answer a) {
                                              std::lock_guard lock(m);
                                              answer = a;
                                              // Notifying while the lock is still held keeps the
                                              // waiting function from returning, and destroying
                                              // the condition variable, before this callback has
                                              // finished with it.
                                              cv.notify_all();
                                            }),
                           {"main", "main"},
                           {},
                           app_};
    // For a command run inside the dispatch the answer is already there when this returns; for a
    // blocking one it may come later. The wait below handles both.
    EXPECT_TRUE(invoke::dispatch_invoke_command(std::move(inv), table_));
    std::unique_lock lock(m);
    // The predicate is checked before sleeping, so an answer that came early is not missed, and a
    // spurious wake-up does not end the wait. The limit of 30 seconds turns a command that never
    // answers into a failure instead of a hang.
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return answer.has_value(); });
    EXPECT_TRUE(answer) << command << " did not answer";
    // Falls back to a default answer, so a missing one is reported by the expectation above
    // instead of by reading an empty optional.
    return answer.value_or(invoke::Answer{});
  }

  // For calls that must succeed. A refusal is recorded with the command and its answer but does
  // not stop the test, and an answer that is not JSON comes back as null.
  boost::json::value ok_json(std::string command, std::string_view payload) {
    invoke::Answer a = call(command, payload);
    EXPECT_TRUE(a.ok) << command << ": " << a.json;
    auto v = json::parse(a.json);
    return v ? *v : boost::json::value();
  }

  invoke::CommandTable table_;
  // Passed by reference into every invocation, so handlers that ask for the app get this object.
  invoke::RecordingAppHandle app_;
};

// The shared starting thread: thread id and session key are both "s1", and its title "Plan"
// reappears in folder names and notices. It names no project, so admission has to choose one.
constexpr std::string_view kThread =
    R"({"input":{"threadId":"s1","sourceSessionKey":"s1","source":"chat_v2","title":"Plan",
        "pinned":false,"status":"active"}})";

TEST_F(ChatCommandsTest, AWholeTurnThroughTheCommands) {
  auto thread = ok_json("upsert_chat_thread", kThread);
  ASSERT_TRUE(thread.is_object());
  // Copied into a string because it is compared again at the end with the project of the session's
  // ledger.
  const std::string project(thread.as_object().at("projectId").as_string());
  EXPECT_FALSE(project.empty());

  // The run names its assistant message "a1" before that message exists; the message is appended
  // later in the test under the same id.
  auto run = ok_json("start_chat_run", R"({"input":{"runId":"r1","threadId":"s1",
      "assistantMessageId":"a1","source":"chat_v2","runtimeFamily":"nuvra",
      "runtimeBackend":"local","state":"in_progress"}})");
  EXPECT_EQ(run.as_object().at("state").as_string(), "in_progress");

  ok_json("append_chat_message", R"({"input":{"messageId":"u1","threadId":"s1","role":"user",
      "source":"chat_v2","status":"complete","messageSchemaVersion":1,"protocolVersion":1,
      "partsJson":[{"type":"text","text":"hello"}],"metadataJson":{}}})");
  // Two deltas in one call must come back as two stored records, one for each input.
  auto batch = ok_json("chat_v2_append_stream_events_batch", R"({"inputs":[
      {"sessionId":"s1","turnId":"r1","messageId":"a1","eventType":"message_delta","payloadJson":{"delta":"hi"}},
      {"sessionId":"s1","turnId":"r1","messageId":"a1","eventType":"message_delta","payloadJson":{"delta":"!"}}]})");
  EXPECT_EQ(batch.as_array().size(), 2u);
  auto ledger = ok_json("chat_v2_append_ledger_event", R"({"input":{"sessionId":"s1","runId":"r1",
      "sourceId":"nuvra_runtime","eventType":"run.started","payloadJson":{}}})");
  // This is the first event in the session's ledger, so numbering starts at 1.
  EXPECT_EQ(ledger.as_object().at("sequence").to_number<std::int64_t>(), 1);
  // The metadata carries an empty run object. Finishing the run fills in its state, which the SQL
  // check at the end of the test looks for.
  ok_json("append_chat_message", R"({"input":{"messageId":"a1","threadId":"s1","runId":"r1",
      "role":"assistant","source":"chat_v2","status":"complete","messageSchemaVersion":1,
      "protocolVersion":1,"partsJson":[{"type":"text","text":"hi!"}],"metadataJson":{"nuvra":{"run":{}}}}})");
  auto done = ok_json("finish_chat_run", R"({"input":{"runId":"r1","state":"complete"}})");
  EXPECT_EQ(done.as_object().at("state").as_string(), "complete");
  // Finishing a run again with the same state is accepted, so a page that repeats the call gets no
  // error.
  auto again = call("finish_chat_run", R"({"input":{"runId":"r1","state":"complete"}})");
  EXPECT_TRUE(again.ok) << again.json;

  // The default project's workspace holds the session folder and the ledger copy.
  auto ledgers = ok_json("chat_v2_list_session_ledgers", "{}");
  ASSERT_EQ(ledgers.as_array().size(), 1u);
  EXPECT_EQ(ledgers.as_array()[0].as_object().at("projectId").as_string(), project);
  // Messages and run files live under a folder made of title and id, "Plan--s1", while the ledger
  // copy lives under the bare id, "s1". The checks below cover both.
  const fs::path chat = work_root() / "Projects" / "default-workspace" / "Chat";
  EXPECT_TRUE(fs::exists(chat / "Plan--s1" / "transcript.md"));
  EXPECT_TRUE(fs::exists(chat / "Plan--s1" / "runs" / "r1.json"));
  EXPECT_TRUE(fs::exists(chat / "s1" / "ledgers" / "session.jsonl"));
  // The transcript must hold the texts of both sides: the user's message and the final assistant
  // message.
  std::string text = testing::read_file(chat / "Plan--s1" / "transcript.md");
  EXPECT_NE(text.find("hello"), std::string::npos);
  EXPECT_NE(text.find("hi!"), std::string::npos);
  auto c = storage::open_app_database();
  auto s = c->prepare(
      "SELECT status || '|' || json_extract(metadata_json, '$.nuvra.run.state') "
      "FROM chat_messages WHERE message_id = 'a1'");
  // Both the result and the row are checked before the column is read. The joined value covers the
  // message's own status and the run state written into its metadata.
  ASSERT_TRUE(s && *s->step() == storage::StepResult::kRow);
  EXPECT_EQ(s->column_text(0), "complete|complete");
}

// The chat view's reads: their defaults and limits, and what they refuse before any read.
TEST_F(ChatCommandsTest, SessionReadsListMessagesAndRunEvents) {
  ok_json("upsert_chat_thread", kThread);
  // Three messages are enough to tell which end a limit cuts from.
  for (int i = 1; i <= 3; ++i) {
    ok_json("append_chat_message",
            fmt::format(R"({{"input":{{"messageId":"m{}","threadId":"s1","role":"user",
                "source":"chat_v2","status":"complete","messageSchemaVersion":1,
                "protocolVersion":1,"partsJson":[{{"type":"text","text":"q{}"}}],
                "metadataJson":{{}}}}}})",
                        i, i));
  }
  // Joins the message ids with a trailing space after each one, so a single comparison checks both
  // the selection and the order.
  const auto ids = [&](std::string_view payload) {
    std::string out;
    // The parsed answer is kept in a named variable because the loop refers to an array inside it;
    // iterating over a temporary would leave that reference dangling.
    const boost::json::value listed = ok_json("list_chat_messages", payload);
    for (const auto& m : listed.as_array()) {
      out += std::string(m.at("messageId").as_string()) + " ";
    }
    return out;
  };
  EXPECT_EQ(ids(R"({"sourceSessionKey":"s1"})"), "m1 m2 m3 ");
  // A limit picks the newest messages but keeps them oldest first: 2 of m1, m2, m3 gives m2 then
  // m3.
  EXPECT_EQ(ids(R"({"sourceSessionKey":"s1","limit":2})"), "m2 m3 ");
  // Zero does not mean an empty answer: the newest message still comes back.
  EXPECT_EQ(ids(R"({"sourceSessionKey":"s1","limit":0})"), "m3 ");
  // An explicit null counts as no limit, just like leaving the key out.
  EXPECT_EQ(ids(R"({"sourceSessionKey":"s1","limit":null})"), "m1 m2 m3 ");
  // An unknown session key is an empty list and not an error.
  EXPECT_EQ(ids(R"({"sourceSessionKey":"elsewhere"})"), "");
  // Neither an unknown run nor a limit above the maximum is refused; the limit is cut down
  // silently and the list is empty.
  EXPECT_EQ(ok_json("list_chat_run_events", R"({"runId":"unknown","limit":9000})"),
            boost::json::array());
  struct Case {
    std::string command;
    std::string payload;
    std::string error;
  } cases[] = {
      {"list_chat_messages", "{}",
       "\"command list_chat_messages missing required key sourceSessionKey\""},
      {"list_chat_messages", R"({"sourceSessionKey":"s1","limit":-1})",
       "\"invalid args `limit` for command `list_chat_messages`: invalid value: integer `-1`, "
       "expected u32\""},
      {"list_chat_run_events", R"({"runId":5})",
       "\"invalid args `runId` for command `list_chat_run_events`: invalid type: integer `5`, "
       "expected a string\""},
  };
  // An error answer is itself a JSON string, which is why each expected text carries its own pair
  // of quotes.
  for (const Case& c : cases) {
    invoke::Answer a = call(c.command, c.payload);
    EXPECT_FALSE(a.ok) << c.command;
    EXPECT_EQ(a.json, c.error) << c.command;
  }
}

// The first three cases fail while the arguments are being read, so no handler runs. The last one
// has valid arguments and gets its text from the store.
TEST_F(ChatCommandsTest, ReaderErrorsAndRefusals) {
  struct Case {
    std::string command;
    std::string payload;
    std::string error;
  };
  // The array case gives an input as a list of field values: three values are too few for a struct
  // of 13, and the message states both numbers.
  const Case cases[] = {
      {"start_chat_run", R"({"input":{"threadId":"s"}})",
       "\"invalid args `input` for command `start_chat_run`: missing field `runId`\""},
      {"append_chat_message", R"({"input":{"messageId":"m","threadId":"s","role":"user",
        "source":"x","status":"x","messageSchemaVersion":1,"protocolVersion":1,"metadataJson":{}}})",
       "\"invalid args `input` for command `append_chat_message`: missing field `partsJson`\""},
      {"upsert_chat_thread", R"({"input":["s1","s1","chat_v2"]})",
       "\"invalid args `input` for command `upsert_chat_thread`: invalid length 3, expected "
       "struct UpsertChatThreadInput with 13 elements\""},
      {"finish_chat_run", R"({"input":{"runId":"ghost","state":"complete"}})",
       "\"chat_runs 不存在: ghost\""},
  };
  for (const Case& c : cases) {
    invoke::Answer a = call(c.command, c.payload);
    EXPECT_FALSE(a.ok) << c.command;
    EXPECT_EQ(a.json, c.error) << c.command;
  }
}

TEST_F(ChatCommandsTest, NothingRecordedOrDueAnswersEmpty) {
  ok_json("upsert_chat_thread", kThread);
  // The thread exists but no model input was ever recorded. That must be a success with null, not
  // the fixed failure text the handler uses when the read itself fails.
  auto latest = call("chat_v2_latest_model_input", R"({"sessionId":"s1"})");
  EXPECT_TRUE(latest.ok) << latest.json;
  EXPECT_EQ(latest.json, "null");
  // Nothing has been deleted, so nothing is due, and the purge answers an empty list.
  auto purged = call("purge_expired_chat_sessions", "{}");
  EXPECT_TRUE(purged.ok) << purged.json;
  EXPECT_EQ(purged.json, "[]");
}

TEST_F(ChatCommandsTest, ASessionIsDeletedRestoredAndPurgedThroughTheCommands) {
  ok_json("upsert_chat_thread", kThread);
  // Collects the close reasons in the order they arrive. The callbacks hold it by reference, and
  // both terminals have been closed by the end of the test, so no registered callback outlives it.
  std::vector<std::string> closed;
  domain::shared_helpers::register_project_terminal(
      "s1", [&](std::string_view reason) { closed.emplace_back(reason); });
  // A second terminal that must survive the deletion of s1; the marker it writes would appear in
  // the list if the wrong one were closed.
  domain::shared_helpers::register_project_terminal(
      "other", [&](std::string_view) { closed.emplace_back("wrong terminal"); });
  EXPECT_FALSE(call("soft_delete_chat_session", R"({"sessionId":"missing"})").ok);
  EXPECT_TRUE(closed.empty()) << "a failed deletion closes nothing";
  // The id is padded on purpose: the store must find the session, and the trimmed key must match
  // the registered terminal.
  auto deleted = ok_json("soft_delete_chat_session", R"({"sessionId":" s1 "})");
  EXPECT_EQ(closed, std::vector<std::string>{"session_closed"}) << "the session's terminal only";
  // Closing again finds nothing and returns false, since the first close removed the entry.
  EXPECT_FALSE(domain::shared_helpers::close_project_terminal_for_session("s1", std::nullopt, "x"))
      << "a closed terminal leaves the registry";
  // The first key matches nothing and the second one does, so either key is enough. This is also
  // what fires the marker callback that is checked near the end.
  EXPECT_TRUE(
      domain::shared_helpers::close_project_terminal_for_session("nope", "other", "by second key"));
  EXPECT_EQ(deleted.at("sessionId"), "s1");
  EXPECT_EQ(deleted.at("title"), "Plan");
  auto listed = ok_json("list_deleted_chat_sessions", "{}");
  ASSERT_EQ(listed.as_array().size(), 1u);
  // The listing must return the same record that the deletion answered, field for field.
  EXPECT_EQ(listed.at(0), deleted);
  // The session held no saved state, so that field is null, while the answer itself is a record.
  EXPECT_EQ(ok_json("restore_deleted_chat_session", R"({"sessionId":"s1"})"),
            json::parse(R"({"sessionId":"s1","sessionStateJson":null})").value());
  // The session is active again, so a second restore has nothing to do and answers null instead of
  // an error.
  EXPECT_EQ(call("restore_deleted_chat_session", R"({"sessionId":"s1"})").json, "null");
  EXPECT_EQ(ok_json("list_deleted_chat_sessions", R"({"limit":null})"), boost::json::array());
  // The session was restored just before, so this shows that an immediate purge does not need a
  // prior deletion.
  auto purged = ok_json("purge_chat_session_now", R"({"sessionId":"s1"})");
  EXPECT_EQ(purged.at("purged"), true);
  // The marker came last, from the explicit close by the second key, and neither the restore nor
  // the purge called a terminal callback after it.
  EXPECT_EQ(closed.back(), "wrong terminal");
  // After the purge the session is gone for good, and a deletion reports it as not found.
  EXPECT_EQ(call("soft_delete_chat_session", R"({"sessionId":"s1"})").json,
            "\"Chat Session not found or already purged: s1\"");
}

TEST_F(ChatCommandsTest, AThreadWithRunsKeepsItsProject) {
  ok_json("upsert_chat_thread", kThread);
  // Gives the thread a run, the condition under which its project may not change.
  ok_json("start_chat_run", R"({"input":{"runId":"r1","threadId":"s1","source":"chat_v2",
      "runtimeFamily":"nuvra","runtimeBackend":"local","state":"queued"}})");
  // The same thread is sent again, differing only in the project it names.
  invoke::Answer moved = call("upsert_chat_thread", R"({"input":{"threadId":"s1",
      "sourceSessionKey":"s1","source":"chat_v2","title":"Plan","pinned":false,"status":"active",
      "projectId":"elsewhere"}})");
  EXPECT_FALSE(moved.ok);
  // Access to the new project is checked before the binding is tried.
  EXPECT_EQ(moved.json, "\"work_scope_membership_unresolved:connect_or_sync_membership\"");
  // Reads the column directly, because the refused call's answer alone would not show whether the
  // binding had been changed before the error.
  auto c = storage::open_app_database();
  auto s = c->prepare("SELECT project_id FROM chat_threads WHERE thread_id = 's1'");
  ASSERT_TRUE(s && *s->step() == storage::StepResult::kRow);
  EXPECT_NE(s->column_text(0), "elsewhere");
  // The same project, given or left out, is fine.
  EXPECT_TRUE(call("upsert_chat_thread", kThread).ok);
}

TEST_F(ChatCommandsTest, ARunForAnUnknownThreadIsAdmittedWithoutAProject) {
  // The thread id was never upserted. The run must still be admitted and keep the state it was
  // sent with.
  auto run = ok_json("start_chat_run", R"({"input":{"runId":"r1","threadId":"nothing-yet",
      "source":"chat_v2","runtimeFamily":"nuvra","runtimeBackend":"local","state":"queued"}})");
  EXPECT_EQ(run.as_object().at("state").as_string(), "queued");
}

// Builds the input for a run whose query engine conversation id is "lean:" followed by the run id.
// Doubled braces are literal braces in the format string, so only the two single pairs are filled,
// both with the run id.
std::string lean_run(std::string_view run) {
  return fmt::format(R"({{"input":{{"runId":"{}","threadId":"s1","source":"chat_v2",
      "runtimeFamily":"nuvra","runtimeBackend":"local","state":"in_progress",
      "transportMetaJson":{{"nuvra":{{"queryEngine":{{"conversationId":"lean:{}"}}}}}}}}}})",
                     run, run);
}

TEST_F(ChatCommandsTest, LeanRunsEndByTheirPageOrItsReload) {
  ok_json("upsert_chat_thread", kThread);
  ok_json("start_chat_run", lean_run("r1"));
  // The ids are padded here but bare in the calls below, so those calls only match if the claim
  // stored trimmed values.
  EXPECT_EQ(ok_json("claim_lean_chat_run_for_page", R"({"runId":" r1 ","pageInstanceId":" p1 "})"),
            boost::json::value(true));
  // Another page may not stop a run the live page owns; the owner may.
  EXPECT_EQ(
      ok_json("stop_lean_chat_run_without_page_loop", R"({"runId":"r1","pageInstanceId":"p2"})"),
      boost::json::value(false));
  // The owner's stop ends the run and answers true; the same call repeated below answers false
  // because the run is no longer running.
  EXPECT_EQ(
      ok_json("stop_lean_chat_run_without_page_loop", R"({"runId":"r1","pageInstanceId":"p1"})"),
      boost::json::value(true));
  EXPECT_EQ(
      ok_json("stop_lean_chat_run_without_page_loop", R"({"runId":"r1","pageInstanceId":"p1"})"),
      boost::json::value(false));

  // A second run for the reload path, claimed by instance p1 so that it has an owner the reload
  // can replace.
  ok_json("start_chat_run", lean_run("r2"));
  ok_json("claim_lean_chat_run_for_page", R"({"runId":"r2","pageInstanceId":"p1"})");
  // Instance p3 now stands for the window, so r2, claimed by p1, has no live page. Only r2 is
  // returned, because r1 was already ended by the stop.
  auto ended = ok_json("end_lean_chat_runs_orphaned_by_page_reload", R"({"pageInstanceId":"p3"})");
  EXPECT_EQ(ended, (boost::json::array{"r2"}));
  // Repeating the reload with the same instance finds nothing more to end.
  EXPECT_EQ(ok_json("end_lean_chat_runs_orphaned_by_page_reload", R"({"pageInstanceId":"p3"})"),
            boost::json::array{});

  auto c = storage::open_app_database();
  // The reason can be in either of two columns, so COALESCE takes the first that is set. The inner
  // query sorts the rows so that the joined text has a fixed order.
  auto s = c->prepare(
      "SELECT group_concat(run_id || ':' || state || ':' || COALESCE(error_code, abort_reason), "
      "',') FROM (SELECT * FROM chat_runs ORDER BY run_id)");
  ASSERT_TRUE(s && *s->step() == storage::StepResult::kRow);
  // The two ends stay distinct in the store: a user's stop is a cancellation, a page reload is an
  // error.
  EXPECT_EQ(
      s->column_text(0),
      "r1:cancelled:user_cancelled_without_page_loop,r2:error:lean_run_orphaned_by_page_reload");
}

TEST_F(ChatCommandsTest, RunReportsAndTheirRefusals) {
  ok_json("upsert_chat_thread", kThread);
  ok_json("start_chat_run", lean_run("r1"));
  // The checkpoint is merged into the metadata the run started with, and the new lifecycle state
  // appears beside the conversation id under the query engine object.
  auto run = ok_json("update_chat_run_query_engine_checkpoint",
                     R"({"input":{"runId":"r1","lifecycleState":"running_model"}})");
  EXPECT_EQ(run.at_pointer("/transportMetaJson/nuvra/queryEngine/lifecycleState"), "running_model");
  struct Case {
    std::string command;
    std::string payload;
    std::string error;
  };
  // One refusal comes from argument lookup and the rest from the handlers. The padded " ghost " is
  // reported without its spaces, and a blank session id counts as empty.
  const Case cases[] = {
      {"reclaim_chat_run_after_process_exit", "{}",
       "\"command reclaim_chat_run_after_process_exit missing required key runId\""},
      {"reclaim_chat_run_after_process_exit", R"({"runId":" ghost "})",
       "\"Chat run 不存在: ghost\""},
      {"update_chat_run_metrics", R"({"input":{"runId":"r1","metricsJson":[]}})",
       "\"Chat latency metrics must be an object\""},
      {"chat_v2_list_loop_ledger_entries", R"({"sessionId":" "})",
       "\"chat_v2 loop ledger sessionId cannot be empty\""},
  };
  for (const Case& c : cases) {
    invoke::Answer a = call(c.command, c.payload);
    EXPECT_FALSE(a.ok) << c.command;
    EXPECT_EQ(a.json, c.error) << c.command;
  }
  // Ends the run so that the next call meets a finished one: a complete run may not be taken over,
  // and the error names its id and state.
  ok_json("finish_chat_run", R"({"input":{"runId":"r1","state":"complete"}})");
  invoke::Answer ended = call("reclaim_chat_run_after_process_exit", R"({"runId":"r1"})");
  EXPECT_EQ(ended.json, "\"Chat run 不允许 reconciliation 接管: r1 (complete)\"");

  // The run is already complete, and a compilation for its turn can still be saved.
  auto saved = ok_json("chat_v2_save_context_compilation", R"({"input":{"compilerId":"c1",
      "sessionId":"s1","turnId":"r1","contextFingerprint":"f","promptCachePrefixHash":"h",
      "selectedFactIdsJson":[],"omittedFactsJson":[],"trimmedFactsJson":[],
      "requiredMissingJson":[],"answerEvidenceRefsJson":[],"conflictsJson":[],
      "metabolismJson":{},"summaryJson":{}}})");
  EXPECT_EQ(saved.as_object().at("compilerId"), "c1");
}

// An Inbox that keeps its tasks in memory and can be told to fail.
class MemoryInbox : public ChatRestoreInbox {
 public:
  std::vector<InboxTaskView> tasks;
  // Lets a test switch the update failure on and off between two calls on the same inbox.
  bool fail_updates = false;
  Result<std::vector<InboxTaskView>> list_inbox_tasks(std::size_t limit) override {
    // The clean-up is expected to ask for 500 tasks, and this fails the test if the number
    // changes.
    EXPECT_EQ(limit, 500u);
    return tasks;
  }
  Status mark_inbox_task_done(std::string_view id) override {
    if (fail_updates) return fail("Failed to update inbox task: disk full");
    // An id that matches no task changes nothing and still succeeds.
    for (auto& t : tasks)
      if (t.id == id) t.status = "done";
    return ok();
  }
};

TEST_F(ChatCommandsTest, AConfirmedToolEffectClosesItsInboxApprovals) {
  // The test keeps its own share of the inbox, so it can flip the failure switch and read the
  // tasks after the command layer has been given the same object.
  auto inbox = std::make_shared<MemoryInbox>();
  // Only the first task fits. Each of the others differs from it in exactly one field: the call
  // id, the source, the status or the session. If the clean-up ignored one of these conditions,
  // that task would be closed too.
  inbox->tasks = {
      {"match", "chat_restore", "waiting_approval", "s1", "call-1"},
      {"other-call", "chat_restore", "waiting_approval", "s1", "call-2"},
      {"other-source", "chat", "waiting_approval", "s1", "call-1"},
      {"already-open", "chat_restore", "open", "s1", "call-1"},
      {"no-session", "chat_restore", "waiting_approval", std::nullopt, "call-1"},
  };
  install_chat_restore_inbox(inbox);
  ok_json("upsert_chat_thread", kThread);
  // The run carries a pending tool call "call-1", the one the confirmation below names.
  ok_json("start_chat_run", R"({"input":{"runId":"r1","threadId":"s1","assistantMessageId":"a1",
      "source":"chat_v2","runtimeFamily":"nuvra","runtimeBackend":"local","state":"in_progress",
      "transportMetaJson":{"nuvra":{"queryEngine":{"pendingToolCall":{"callId":"call-1",
      "toolId":"mail.send"}}}}}})");
  auto c = storage::open_app_database();
  ASSERT_TRUE(c);
  // Sets the execution state directly in the database; no command called in this test does it.
  ASSERT_TRUE(c->exec("UPDATE execution_runs SET state = 'running'"));

  inbox->fail_updates = true;
  invoke::Answer failed = call("confirm_chat_tool_effect",
                               R"({"input":{"sessionId":"s1","toolCallId":"call-1",
                                   "status":"succeeded"}})");
  EXPECT_FALSE(failed.ok);
  // The Inbox's own error text must reach the caller unchanged.
  EXPECT_EQ(failed.json, "\"Failed to update inbox task: disk full\"");
  // Exactly one completion event must exist, which shows that the confirmation was kept although
  // the call as a whole failed.
  auto stored = c->prepare(
      "SELECT count(*) FROM chat_run_events WHERE event_type = "
      "'tool.completed'");
  ASSERT_TRUE(stored && stored->step());
  EXPECT_EQ(stored->column_text(0), "1");

  inbox->fail_updates = false;
  // The same confirmation is sent again with a working inbox. It must be accepted although the
  // effect is already confirmed, since this is how the left-over approval gets closed.
  ok_json("confirm_chat_tool_effect",
          R"({"input":{"sessionId":"s1","toolCallId":"call-1","status":"succeeded"}})");
  std::vector<std::string> states;
  for (const auto& t : inbox->tasks) states.push_back(t.id + ":" + t.status);
  // Only the matching task has moved to done; the other four keep the status they started with.
  EXPECT_EQ(states, (std::vector<std::string>{"match:done", "other-call:waiting_approval",
                                              "other-source:waiting_approval", "already-open:open",
                                              "no-session:waiting_approval"}));
  // The installed inbox outlives a single command call, so it is removed here to keep later tests
  // from using it.
  install_chat_restore_inbox(nullptr);
}

TEST_F(ChatCommandsTest, WithoutAnInstalledInboxTheStoresApprovalTasksAreClosed) {
  // Tasks in the real store need a tenant and an acting user, so both are taken from the local
  // tenant.
  auto tenant = domain::company::resolve_local_tenant_context();
  ASSERT_TRUE(tenant) << tenant.error().text();
  // Creates a task and returns its id. The creation input is given no status here, so a second
  // call moves the task to waiting_approval, the state the clean-up looks for.
  auto task = [&](std::string source, std::string key, std::string message) {
    domain::inbox::InboxTaskCreate in;
    in.tenant_id = tenant->tenant_id;
    in.body = "Approve " + message;
    in.acting_user = tenant->owner_user_id;
    in.source = source;
    in.source_session_key = key;
    in.source_message_id = message;
    auto created = domain::inbox::create_inbox_task(in);
    EXPECT_TRUE(created) << created.error().text();
    domain::inbox::InboxTaskUpdate waiting;
    waiting.task_id = created->id;
    waiting.acting_user = tenant->owner_user_id;
    waiting.status = "waiting_approval";
    EXPECT_TRUE(domain::inbox::update_inbox_task(waiting));
    return created->id;
  };
  // Again one task that fits and two near misses, one with another call id and one with another
  // source.
  const std::string match = task("chat_restore", "s1", "call-1");
  const std::string other = task("chat_restore", "s1", "call-2");
  const std::string foreign = task("chat", "s1", "call-1");
  ok_json("upsert_chat_thread", kThread);
  ok_json("start_chat_run", R"({"input":{"runId":"r1","threadId":"s1","assistantMessageId":"a1",
      "source":"chat_v2","runtimeFamily":"nuvra","runtimeBackend":"local","state":"in_progress",
      "transportMetaJson":{"nuvra":{"queryEngine":{"pendingToolCall":{"callId":"call-1",
      "toolId":"mail.send"}}}}}})");
  auto c = storage::open_app_database();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->exec("UPDATE execution_runs SET state = 'running'"));
  // No inbox was installed in this test, so closing the approval has to go through the stored
  // tasks.
  ok_json("confirm_chat_tool_effect",
          R"({"input":{"sessionId":"s1","toolCallId":"call-1","status":"succeeded"}})");
  // Reads each task from the store again after the command, so the checks see what was saved.
  auto status = [](const std::string& id) { return domain::inbox::get_inbox_task(id)->status; };
  EXPECT_EQ(status(match), "done");
  EXPECT_EQ(status(other), "waiting_approval");
  EXPECT_EQ(status(foreign), "waiting_approval");
}

TEST_F(ChatCommandsTest, HistorySearchAnswersMaskedSnippets) {
  // Blank text counts as missing. With both fields blank, the error is about the conversation, so
  // that check comes before the one on the query.
  invoke::Answer unasked =
      call("chat_history_search", R"({"input":{"sessionId":"  ","query":" "}})");
  EXPECT_EQ(unasked.json, "\"chat_history_search needs the asking conversation\"");
  // A blank query with a known asker is not an error: it answers no snippets and a complete index.
  EXPECT_EQ(ok_json("chat_history_search", R"({"input":{"sessionId":"s1","query":"  "}})"),
            json::parse(R"({"snippets":[],"indexComplete":true})").value());

  ok_json("upsert_chat_thread", kThread);
  // Twelve matching messages, one more than ten plus one, are dated from the 1st to the 12th with
  // alternating speakers. The text has repeated spaces and a line break, so that the snippet's
  // whitespace can be checked.
  for (int i = 0; i < 12; ++i) {
    ok_json("append_chat_message",
            fmt::format(R"({{"input":{{"messageId":"u{}","threadId":"s1","role":"{}",
        "source":"chat_v2","status":"complete","messageSchemaVersion":1,"protocolVersion":1,
        "partsJson":[{{"type":"text","text":"the   launch\nplan {}"}}],"metadataJson":{{}},
        "createdAt":"2025-01-{:02}T00:00:00+00:00"}}}})",
                        i, i % 2 ? "assistant" : "user", i, i + 1));
  }
  // Returns only the number of snippets; the argument is spliced in as raw JSON after the query,
  // so an empty text leaves the limit out.
  auto limited = [&](std::string limit) {
    auto v = ok_json("chat_history_search",
                     R"({"input":{"sessionId":"s1","query":"launch")" + limit + "}}");
    return v.as_object().at("snippets").as_array().size();
  };
  // All twelve messages match, so the counts come from the limit alone: 5 by default, 0 raised to
  // 1 and 50 cut to 10.
  EXPECT_EQ(limited(""), 5u);
  EXPECT_EQ(limited(R"(,"limit":0)"), 1u);
  EXPECT_EQ(limited(R"(,"limit":50)"), 10u);
  auto one =
      ok_json("chat_history_search", R"({"input":{"sessionId":"s1","query":"launch","limit":1}})");
  const auto& snippet = one.at("snippets").as_array()[0].as_object();
  // The single result is the newest message, number 11. An odd number means the assistant wrote
  // it, and the run of spaces and the line break have become single spaces.
  EXPECT_EQ(snippet.at("snippet"), "the launch plan 11");
  EXPECT_EQ(snippet.at("speaker"), "assistant");
  EXPECT_EQ(snippet.at("conversation"), "Plan");
  EXPECT_EQ(snippet.at("sameConversation"), true);
  EXPECT_EQ(one.at("indexComplete"), true);
}

TEST(ChatHistorySnippet, WindowAroundTheFirstToken) {
  std::string text(1000, 'x');
  text.replace(500, 6, "launch");
  const std::string snippet = chat_history_snippet(text, {"launch"});
  // The match is at 500 and the window starts 90 characters before it, at 410, and is 300 long.
  // Text is left out on both sides, so both ends get an ellipsis.
  EXPECT_EQ(snippet, "…" + text.substr(410, 300) + "…");
  std::string early(400, 'y');
  early.replace(10, 6, "launch");
  // A match at 10 would put the start below zero, so the window starts at 0 and has no leading
  // ellipsis; 100 characters remain, which gives the trailing one.
  EXPECT_EQ(chat_history_snippet(early, {"launch"}), early.substr(0, 300) + "…");
  // Short text is trimmed, its inner whitespace is folded to one space, and nothing is marked as
  // cut.
  EXPECT_EQ(chat_history_snippet(" a \n\t b ", {"a"}), "a b");
}

// Upper-case letters outside ASCII match their lower-case token, and the window counts
// characters, not bytes.
TEST(ChatHistorySnippet, NonAsciiCaseMatchesAndCharacterPositions) {
  auto repeat = [](std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  // 500 two-byte characters, the match, then 494 more: the window is characters 410 to 709.
  const std::string text = repeat("é", 500) + "ÉCOLE" + repeat("é", 495);
  // 90 characters before the match, 5 in it and 205 after it make 300. The original capitals are
  // kept in the snippet although the token is lower-case.
  EXPECT_EQ(chat_history_snippet(text, {"école"}),
            "…" + repeat("é", 90) + "ÉCOLE" + repeat("é", 205) + "…");
  // Without any occurrence, the window starts at the beginning.
  EXPECT_EQ(chat_history_snippet(text, {"zzz"}), repeat("é", 300) + "…");
}

// The notification lines the head-less sink has written so far.
std::vector<boost::json::object> sink_lines(const fs::path& standin) {
  // A missing file gives an empty list, and lines that do not parse to an object are skipped, so
  // this can be called while the sink is still writing.
  std::vector<boost::json::object> out;
  std::ifstream in(standin / "notifications" / "index.jsonl");
  for (std::string line; std::getline(in, line);) {
    auto v = json::parse(line);
    if (v && v->is_object()) out.push_back(v->as_object());
  }
  return out;
}

std::vector<boost::json::object> wait_for_sink_lines(const fs::path& standin, std::size_t n) {
  // Notices are written in the background, so this polls up to 500 times at 10 ms, about five
  // seconds. On timeout it returns what is there and leaves the failure to the caller's own size
  // check.
  for (int i = 0; i < 500; ++i) {
    auto lines = sink_lines(standin);
    if (lines.size() >= n) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return sink_lines(standin);
}

TEST_F(ChatCommandsTest, EndedRunsAndPermissionRequestsRaiseNoticesAfterTheyAreStored) {
  // The notice texts depend on the locale, so the variables are pinned for this test and the
  // English sentences below can be compared exactly.
  testing::ScopedEnv locale;
  locale.unset("NUVRA_LOCALE");
  locale.unset("LANGUAGE");
  locale.set("LC_ALL", "C");
  locale.unset("NUVRA_LOCALE");
  locale.unset("LANGUAGE");
  ok_json("upsert_chat_thread", kThread);
  // Three runs of one thread, one for each outcome: r1 is cancelled, r2 fails and r3 belongs to a
  // workflow step.
  for (std::string_view run : {"r1", "r2", "r3"})
    ok_json("start_chat_run", fmt::format(R"({{"input":{{"runId":"{}","threadId":"s1",
        "assistantMessageId":"a-{}","source":"chat_v2","runtimeFamily":"nuvra",
        "runtimeBackend":"local","state":"in_progress"}}}})",
                                          run, run));
  // r3 is a workflow agent step's run: the step's finish tells the user, not the run's.
  {
    // The connection is confined to this block, so it is closed before the commands below open
    // their own.
    auto c = storage::open_app_database();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec(
        "INSERT INTO workflow_agent_steps (id, workflow_run_id, node_id, attempt, "
        "idempotency_key, project_id, project_name, session_id, session_title, request_text, "
        "status, chat_run_id, created_at, updated_at) VALUES ('st1', 'run-1', 'n', 1, 'k', 'p', "
        "'P', 's1', 'Plan', 'do', 'claimed', 'r3', 'now', 'now')"));
  }
  // This state would normally raise a completion notice; it must not here, because the row
  // inserted above links r3 to a workflow step.
  ok_json("finish_chat_run", R"({"input":{"runId":"r3","state":"complete"}})");
  // A cancelled run is the user's own doing: no notice.
  ok_json("finish_chat_run", R"({"input":{"runId":"r1","state":"cancelled"}})");
  ok_json("finish_chat_run", R"({"input":{"runId":"r2","state":"error"}})");
  auto lines = wait_for_sink_lines(standin_root(), 1);
  // After the first line arrives, a short extra wait gives wrongly raised notices from r1 or r3
  // time to show up before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  lines = sink_lines(standin_root());
  ASSERT_EQ(lines.size(), 1u);
  // The title ends with the thread's title, which the notice finds through the session id it was
  // given.
  EXPECT_EQ(lines[0].at("title").as_string(), "Nuvra could not finish: Plan");
  EXPECT_EQ(lines[0].at("body").as_string(), "Open Nuvra to see why.");
  EXPECT_EQ(lines[0].at("appId").as_string(), "com.nuvra.app");

  ok_json("chat_v2_append_stream_events_batch", R"({"inputs":[
      {"sessionId":"s1","turnId":"r2","messageId":"a-r2","eventType":"permission.requested","payloadJson":{}},
      {"sessionId":"s1","turnId":"r2","messageId":"a-r2","eventType":"message_delta","payloadJson":{"delta":"x"}},
      {"sessionId":"s1","turnId":"r2","messageId":"a-r2","eventType":"permission.requested","payloadJson":{}}]})");
  // One earlier line plus two permission requests makes three; the delta between them adds none.
  lines = wait_for_sink_lines(standin_root(), 3);
  ASSERT_EQ(lines.size(), 3u);
  for (std::size_t i = 1; i < 3; ++i)
    EXPECT_EQ(lines[i].at("title").as_string(), "Nuvra needs your confirmation: Plan");

  // A refused batch stores nothing and raises nothing.
  auto refused = call("chat_v2_append_stream_events_batch", R"({"inputs":[
      {"sessionId":"","turnId":"r2","messageId":"a-r2","eventType":"permission.requested","payloadJson":{}}]})");
  EXPECT_FALSE(refused.ok);
  // The absence of a notice can only be checked by waiting a little and counting again.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(sink_lines(standin_root()).size(), 3u);
}

TEST(ChatNoticeKinds, StatesMapToKinds) {
  // Matching is exact and case-sensitive: "completed" has a kind but "Completed" has none.
  // Cancelled and still running states also give none.
  const std::pair<std::string_view, std::optional<ChatNoticeKind>> cases[] = {
      {"complete", ChatNoticeKind::Completed},
      {"completed", ChatNoticeKind::Completed},
      {"error", ChatNoticeKind::Failed},
      {"failed", ChatNoticeKind::Failed},
      {"blocked", ChatNoticeKind::Failed},
      {"interrupted", ChatNoticeKind::Failed},
      {"cancelled", std::nullopt},
      {"in_progress", std::nullopt},
      {"Completed", std::nullopt}};
  for (const auto& [state, kind] : cases)
    EXPECT_EQ(chat_notice_kind_for_state(state), kind) << state;
}

// A run started with a normalized intent keeps its canonical copy and the routing preflight; a
// refused intent stores no run.
TEST_F(ChatCommandsTest, ARunWithANormalizedIntentStoresItsPreflight) {
  ok_json("upsert_chat_thread", kThread);
  // Holds two extra keys to tell apart what is kept: "stray" at the top level, and "note" inside a
  // plan step. The selection asks for approval, which determines the preflight status checked
  // below.
  constexpr std::string_view kIntent =
      R"({"kind":"nuvra_normalized_chat_intent","schemaVersion":1,"createdAt":"t",
          "owner":"nuvra-runtime-layer","planner":"p","confidence":0.9,
          "explicitToolIntent":true,"previousWebSearchContextAvailable":false,
          "contextCounts":{"skillMatches":0,"mcpContexts":1,"knowledgeContexts":0},
          "plan":{"schemaVersion":1,"steps":[{"id":"call","kind":"mcp","note":"kept"}]},
          "selection":{"mcpToolCallStepId":"call","requiresApproval":true,"approvalKinds":[]},
          "stray":1})";
  // The intent is inserted as raw JSON, not as a quoted string, so it arrives as an object in the
  // input.
  const auto start = [&](std::string_view run, std::string_view intent) {
    return call("start_chat_run",
                fmt::format(R"({{"input":{{"runId":"{}","threadId":"s1","source":"chat_v2",
                    "runtimeFamily":"nuvra","runtimeBackend":"local","state":"in_progress",
                    "normalizedIntentJson":{}}}}})",
                            run, intent));
  };
  ASSERT_TRUE(start("r1", kIntent).ok);
  auto c = storage::open_app_database();
  // Reads the stored metadata instead of the command's answer, so the check covers what later
  // readers will find.
  auto s = c->prepare("SELECT transport_meta_json FROM chat_runs WHERE run_id = 'r1'");
  ASSERT_TRUE(s && *s->step() == storage::StepResult::kRow);
  auto meta = json::parse(s->column_text(0));
  ASSERT_TRUE(meta);
  const boost::json::value& nuvra = meta->at("nuvra");
  // The unknown top-level key is dropped from the stored copy, while the unknown key within the
  // step survives.
  EXPECT_FALSE(nuvra.at("normalizedIntent").as_object().contains("stray"));
  EXPECT_EQ(nuvra.at("normalizedIntent").at("plan").at("steps").at(0).at("note"), "kept");
  const boost::json::value& preflight = nuvra.at("routingPreflight");
  // The selected step needs approval, so the run is stored with its routing held back, and the
  // first stage still names the contract for an MCP tool call.
  EXPECT_EQ(preflight.at("status"), "blocked_pending_approval");
  EXPECT_EQ(preflight.at("stages").at(0).at("executorContract"), "nuvra.mcp.tool.call");

  std::string bad(kIntent);
  // The replaced text "planner":"p" is 13 characters long with its quotes. The new value is a
  // single space, which must count as empty.
  bad.replace(bad.find("\"planner\":\"p\""), 13, "\"planner\":\" \"");
  invoke::Answer refused = start("r2", bad);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json, "\"normalizedIntentJson.planner cannot be empty\"");
  // Counts rows for r2, since the error answer alone would not show whether the run had been
  // written before the intent was refused.
  auto none = c->prepare("SELECT COUNT(*) FROM chat_runs WHERE run_id = 'r2'");
  ASSERT_TRUE(none && *none->step() == storage::StepResult::kRow);
  EXPECT_EQ(none->column_text(0), "0");
}

// The array form of these two inputs may stop before their trailing optional fields.
TEST_F(ChatCommandsTest, ArrayInputsMayLeaveTrailingOptionalFieldsOff) {
  // Two values fill the session id and the query; the limit after them is left off and takes its
  // default.
  auto search = call("chat_history_search", R"({"input":["s1","q"]})");
  EXPECT_TRUE(search.ok) << search.json;
  // The run does not exist, so the call may still fail in the store. Only the absence of a length
  // error is checked, which shows that the short array was read.
  auto checkpoint =
      call("update_chat_run_query_engine_checkpoint", R"({"input":["r-none","running",null]})");
  EXPECT_EQ(checkpoint.json.find("invalid length"), std::string::npos) << checkpoint.json;
}

}  // namespace
}  // namespace nuvra::commands::chat
