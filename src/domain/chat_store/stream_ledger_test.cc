// The session ledger: gap-free sequences across threads, a failed commit or a killed append
// leaves no line behind, the end guard, the redacted copy and the loop-ledger projection.
#include "domain/chat_store/stream_ledger.h"

#include <sqlite3.h>

#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "domain/chat_store/chat_rows.h"
#include "domain/chat_store/chat_store_test_fixture.h"
#include "testing/files.h"
#include "utils/json_reader.h"

namespace nuvra::domain::chat_store {
namespace {

namespace fs = std::filesystem;

// Only session, source, type and payload are set and the other fields keep their defaults, so each
// test adds just the field it is about.
AppendChatV2LedgerEventInput event(std::string session, std::string type,
                                   boost::json::value payload = boost::json::object()) {
  AppendChatV2LedgerEventInput in;
  in.session_id = std::move(session);
  in.source_id = "nuvra_runtime";
  in.event_type = std::move(type);
  in.payload_json = std::move(payload);
  return in;
}

// A line that does not parse fails the test but is left out of the result, so a size check counts
// parsed lines only. A file that cannot be opened reads as no lines.
std::vector<boost::json::value> ledger_lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<boost::json::value> out;
  for (std::string line; std::getline(in, line);) {
    auto v = json::parse(line);
    EXPECT_TRUE(v) << line;
    if (v) out.push_back(std::move(*v));
  }
  return out;
}

std::int64_t seq(const boost::json::value& line) {
  return line.as_object().at("sequence").to_number<std::int64_t>();
}

class StreamLedgerTest : public ChatStoreTest {};

// Ten appends to one session and one to another show that the counter belongs to the session: "s2"
// starts again at 1 although "s1" stands at 10.
TEST_F(StreamLedgerTest, SequencesCountPerSessionAndTheRowFollows) {
  for (int i = 1; i <= 10; ++i) {
    auto in = event("s1", "message.delta");
    // Only the third event carries a status. The row is expected to end as "active", so the pause
    // must not outlast the events that follow it.
    if (i == 3) in.status = "paused";
    if (i == 4) in.artifact_refs_json = boost::json::array{"a1"};
    // The empty array comes after the one with "a1", and the row must still hold ["a1"]: neither
    // an empty list nor a later event without refs clears what was stored.
    if (i == 5) in.artifact_refs_json = boost::json::array();
    auto r = append_chat_v2_ledger_event(c_, in);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->sequence, i);
  }
  EXPECT_EQ(append_chat_v2_ledger_event(c_, event("s2", "x"))->sequence, 1);
  // The columns are joined into one string for a single comparison. In SQL a NULL in one of them
  // makes the whole string NULL, so a missing value fails here too.
  EXPECT_EQ(scalar("SELECT event_count || '|' || last_sequence || '|' || status || '|' || "
                   "artifact_refs_json FROM chat_v2_session_ledgers WHERE session_id = 's1'"),
            "10|10|active|[\"a1\"]");
  const auto lines = ledger_lines(chat_ledger_path("s1"));
  ASSERT_EQ(lines.size(), 10u);
  // An unset turn is written as an explicit null, so readers find the key on the line either way.
  EXPECT_EQ(json::write(lines[0].as_object().at("turnId")), "null");
  std::vector<std::string> keys;
  for (const auto& kv : lines[0].as_object()) keys.emplace_back(kv.key());
  // Sorting makes the check independent of the order in which keys are written. The comparison is
  // exact, so adding or dropping a key on the line fails here.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"eventType", "occurredAt", "payloadJson", "runId",
                                            "runtimeBackend", "schemaVersion", "sequence",
                                            "sessionId", "sourceId", "turnId"}));
}

// A single space is refused with the same message as an empty text would deserve, so blank session
// and source ids never count as given.
TEST_F(StreamLedgerTest, RequiredTextsAndUnsafeSessionIds) {
  EXPECT_EQ(append_chat_v2_ledger_event(c_, event(" ", "x")).error().text(),
            "chat_v2 ledger sessionId cannot be empty");
  auto no_source = event("s", "x");
  no_source.source_id = " ";
  EXPECT_EQ(append_chat_v2_ledger_event(c_, no_source).error().text(),
            "chat_v2 ledger sourceId cannot be empty");
  EXPECT_EQ(append_chat_v2_ledger_event(c_, event("s", "")).error().text(),
            "chat_v2 ledger eventType cannot be empty");
  // The session id takes part in the ledger's file path. These ids are a directory reference or
  // contain a separator, so each must be refused; the error text is left open.
  for (std::string bad : {"..", ".", "../x", "a/b", "a\\b"}) {
    EXPECT_FALSE(append_chat_v2_ledger_event(c_, event(bad, "x"))) << bad;
  }
  EXPECT_FALSE(fs::exists(chat_ledger_dir() / "x.jsonl"));
}

TEST_F(StreamLedgerTest, EightThreadsGetEverySequenceOnce) {
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Each thread opens its own connection, so the appends compete between connections as
      // separate processes would, not on one shared handle.
      auto c = storage::open_app_database();
      for (int i = 0; i < kEach; ++i) {
        // Failures are only counted inside the threads and checked after the joins, which keeps
        // the assertions on the main thread.
        if (!append_chat_v2_ledger_event(*c, event("shared", "tick"))) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  const auto lines = ledger_lines(chat_ledger_path("shared"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  // 8 threads with 25 appends give 200 lines. Line i must hold sequence i + 1, which proves the
  // order in the file as well as the absence of gaps and repeats.
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(seq(lines[i]), std::int64_t(i + 1));
  EXPECT_EQ(scalar("SELECT last_sequence FROM chat_v2_session_ledgers"), "200");
}

// SQLite turns a COMMIT into a rollback when the commit hook returns a nonzero value.
int refuse_commit(void*) { return 1; }

TEST_F(StreamLedgerTest, AFailedCommitCutsItsLineSoNoSequenceRepeats) {
  ASSERT_TRUE(append_chat_v2_ledger_event(c_, event("s1", "a")));
  // The hook covers the second append only. It must be removed before the third, which would
  // otherwise be refused as well.
  sqlite3_commit_hook(c_.handle(), &refuse_commit, nullptr);
  auto refused = append_chat_v2_ledger_event(c_, event("s1", "b"));
  sqlite3_commit_hook(c_.handle(), nullptr, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "提交 Chat ledger 写入事务失败");
  EXPECT_EQ(ledger_lines(chat_ledger_path("s1")).size(), 1u);
  auto next = append_chat_v2_ledger_event(c_, event("s1", "c"));
  ASSERT_TRUE(next);
  // Event "b" was to be number 2. Its row was rolled back and its line cut off, so "c" takes 2 and
  // the file reads 1, 2 with no trace of "b".
  EXPECT_EQ(next->sequence, 2);
  const auto lines = ledger_lines(chat_ledger_path("s1"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].as_object().at("eventType").as_string(), "c");
}

TEST_F(StreamLedgerTest, ALineWithoutItsRowIsCutByTheNextAppend) {
  ASSERT_TRUE(append_chat_v2_ledger_event(c_, event("s1", "a")));
  {
    // What a process killed between its line and its commit leaves: a whole line and a half.
    std::ofstream out(chat_ledger_path("s1"), std::ios::app);
    // The second fragment has no closing brace or newline. If it stayed, the next line would be
    // glued to it and ledger_lines would report a parse failure.
    out << R"({"sequence":2,"eventType":"lost"})"
        << "\n"
        << R"({"sequence":3,"ev)";
  }
  auto next = append_chat_v2_ledger_event(c_, event("s1", "b"));
  ASSERT_TRUE(next) << next.error().text();
  const auto lines = ledger_lines(chat_ledger_path("s1"));
  ASSERT_EQ(lines.size(), 2u);
  // The row still says 1 while the file reaches into 3. The new event gets 2, so the committed row
  // decides the sequence, not the last line found in the file.
  EXPECT_EQ(seq(lines[1]), 2);
  EXPECT_EQ(lines[1].as_object().at("eventType").as_string(), "b");
}

TEST_F(StreamLedgerTest, StoredPayloadIsTheRedactedCopy) {
  boost::json::object payload{{"text", std::string(4001, 'q')}, {"apiKey", "k"}};
  auto r = append_chat_v2_ledger_event(c_, event("s1", "x", payload));
  ASSERT_TRUE(r);
  const auto line = ledger_lines(chat_ledger_path("s1")).at(0);
  const auto& stored = line.as_object().at("payloadJson").as_object();
  // The text is one character over the limit: 4001 go in, the first 4000 stay and the marker
  // follows. The key's value is replaced whole, whatever its length.
  EXPECT_EQ(stored.at("text").as_string(), std::string(4000, 'q') + "[truncated]");
  EXPECT_EQ(stored.at("apiKey").as_string(), "[redacted]");
  // The same length inside a task contract is an error instead of a cut, because a shortened
  // contract would no longer be the original input.
  boost::json::object contract{{"taskContract", {{"input", std::string(4001, 'c')}}}};
  EXPECT_EQ(append_chat_v2_ledger_event(c_, event("s1", "run.started", contract)).error().text(),
            "task_contract_redaction_unsafe: original task inputs exceed lossless canonical "
            "storage");
}

TEST_F(StreamLedgerTest, EventsAfterTheEndAreRefusedAndOneCompletionPerRun) {
  thread("s1", project_id_);
  // This flag marks the run as a direct desktop run, the kind whose events also move the run
  // tables checked below.
  auto meta = json::parse(R"({"nuvra":{"directDesktopRun":true}})").value();
  ASSERT_TRUE(start("r1", "s1", "in_progress", meta));
  auto in = event("s1", "run.started");
  in.run_id = "r1";
  ASSERT_TRUE(append_chat_v2_ledger_event(c_, in));
  in.event_type = "run.completed";
  ASSERT_TRUE(append_chat_v2_ledger_event(c_, in));
  // One event ends the run in both tables, which spell the state differently: "complete" in
  // chat_runs and "completed" in execution_runs.
  EXPECT_EQ(scalar("SELECT state FROM chat_runs"), "complete");
  EXPECT_EQ(scalar("SELECT state FROM execution_runs"), "completed");
  // A repeat of the same ending passes the guard and records nothing new.
  ASSERT_TRUE(append_chat_v2_ledger_event(c_, in));
  EXPECT_EQ(scalar("SELECT count(*) FROM chat_run_events WHERE event_type = 'run.completed'"), "1");
  in.event_type = "run.started";
  EXPECT_EQ(append_chat_v2_ledger_event(c_, in).error().text(),
            "chat_run_already_terminal: run r1 already ended (run.completed); run.started refused");
  // A different ending is refused just like a new start, and the message names the ending that
  // came first. Only a repeat of that same ending gets through.
  in.event_type = "run.failed";
  EXPECT_EQ(append_chat_v2_ledger_event(c_, in).error().text(),
            "chat_run_already_terminal: run r1 already ended (run.completed); run.failed refused");
}

TEST_F(StreamLedgerTest, ProjectCopyAndLoopLedgerEntries) {
  // Entry 0 has no phase and entry 1 has an empty reason code, so both show the defaults. Entry 2
  // gives its index as a string and must produce no row.
  auto payload = json::parse(
      R"({"turnId":"t1","loopEngine":{"ledger":[{"iterationIndex":0,"toolUseCount":2},
          {"iterationIndex":1,"phase":"act","budgetReasonCode":""},{"iterationIndex":"2"}]}})");
  auto in = event("s1", "loop.progress", *payload);
  in.project_workspace_root = workspace_;
  in.title = "T";
  ASSERT_TRUE(append_chat_v2_ledger_event(c_, in));
  EXPECT_EQ(scalar("SELECT group_concat(iteration_index || ':' || phase || ':' || "
                   "budget_reason_code || ':' || tool_use_count, ',') FROM "
                   "chat_v2_loop_ledger_entries"),
            "0:termination_check:budget_unknown:2,1:act:budget_unknown:0");
  const fs::path copy = fs::path(workspace_) / "Chat" / "s1" / "ledgers";
  EXPECT_EQ(ledger_lines(copy / "session.jsonl").size(), 1u);
  std::string text = testing::read_file(copy / "session.nuvra.json");
  EXPECT_EQ(json::parse(text)->as_object().at("title").as_string(), "T");
  // A relative root skips the copy; the append still succeeds.
  in.project_workspace_root = "relative/root";
  EXPECT_TRUE(append_chat_v2_ledger_event(c_, in));
  EXPECT_FALSE(fs::exists("relative/root"));
}

// A limit of 0 still returns one row, so the lower bound is 1. A limit of 1000 is accepted and
// returns the three rows there are.
TEST_F(StreamLedgerTest, ListClampsItsLimit) {
  for (std::string s : {"a", "b", "c"}) ASSERT_TRUE(append_chat_v2_ledger_event(c_, event(s, "x")));
  EXPECT_EQ(list_chat_v2_session_ledgers(c_, std::nullopt, 0)->size(), 1u);
  EXPECT_EQ(list_chat_v2_session_ledgers(c_, std::nullopt, 1000)->size(), 3u);
  // The events above all carry the source "nuvra_runtime", so another source matches nothing,
  // which is an empty list and not an error.
  EXPECT_EQ(list_chat_v2_session_ledgers(c_, std::string_view("other"), 10)->size(), 0u);
}

}  // namespace
}  // namespace nuvra::domain::chat_store
