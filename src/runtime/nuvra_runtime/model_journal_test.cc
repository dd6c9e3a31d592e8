// The journal's binding check, its entries and its store errors, against an in-memory store.
#include "runtime/nuvra_runtime/model_journal.h"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>

#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/nuvra_runtime/model_http.h"
#include "runtime/nuvra_runtime/output_lines.h"
#include "runtime/nuvra_runtime/text_model.h"
#include "runtime/nuvra_runtime/text_model_request.h"
#include "runtime/nuvra_runtime/text_model_stream.h"
#include "testing/fake_model_server.h"
#include "utils/json_reader.h"

namespace nuvra::runtime::nuvra_runtime {
namespace {

namespace bj = boost::json;

struct MemoryStore {
  std::mutex mutex;
  std::vector<JournalLedgerEntry> entries;
  std::string run_thread = "thread-1";
  std::string input_error;
};
MemoryStore& memory() {
  static MemoryStore* const kStore = new MemoryStore();
  return *kStore;
}

Result<std::optional<JournalChatRun>> memory_find(std::string_view run_id) {
  if (run_id != "run-1") return std::optional<JournalChatRun>();
  return std::optional<JournalChatRun>(JournalChatRun{memory().run_thread, "chat_v2"});
}
Result<bj::value> memory_input(std::string_view, std::string_view, const bj::value&) {
  if (!memory().input_error.empty()) return fail(memory().input_error);
  return bj::value(bj::object{{"assemblyVersion", "nuvra-provider-input/v1"}});
}
Status memory_append(const JournalLedgerEntry& entry) {
  std::lock_guard lock(memory().mutex);
  memory().entries.push_back(entry);
  return {};
}

class ModelJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memory().entries.clear();
    memory().run_thread = "thread-1";
    memory().input_error.clear();
    install_model_journal_store({memory_find, memory_input, memory_append});
  }
  void TearDown() override { install_model_journal_store({}); }

  const ModelJournalBinding binding_{"thread-1", "run-1", "turn-1"};
};

bj::value journal_json(std::string_view text) { return *json::parse(text); }

TEST(ModelJournalBindingTest, ChecksEachIdAndTheThinPath) {
  const std::string long_id(513, 'r');
  const std::string limit_id(512, 'r');
  struct Case {
    std::string envelope;
    std::string error;  // empty: accepted
    bool bound;
  } cases[] = {
      {R"({"modelJournal":{"sessionId":"s","runId":"r","turnId":"  "}})",
       "model_input_journal_failed: invalid run binding", false},
      {R"({"modelJournal":{"sessionId":"s","runId":")" + long_id + R"(","turnId":"t"}})",
       "model_input_journal_failed: invalid run binding", false},
      {R"({"modelJournal":{"sessionId":"s","runId":")" + limit_id + R"(","turnId":"t"}})", "",
       true},
      {R"({"modelJournal":{"sessionId":"s","runId":"r"}})",
       "model_input_journal_failed: invalid run binding", false},
      {R"({"modelJournal":"s"})", "model_input_journal_failed: invalid run binding", false},
      {R"({"run":{"trigger":"chat_thin_path"}})",
       "model_input_journal_failed: Chat model request requires a durable parent binding", false},
      {R"({"run":{"trigger":"chat_thin_path "}})", "", false},
      {R"({"run":{}})", "", false},
  };
  for (const auto& c : cases) {
    auto read = read_model_journal_binding(journal_json(c.envelope));
    if (!c.error.empty()) {
      ASSERT_FALSE(read) << c.envelope;
      EXPECT_EQ(read.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->has_value(), c.bound) << c.envelope;
  }
  auto trimmed = read_model_journal_binding(
      journal_json(R"({"modelJournal":{"sessionId":" s ","runId":"r",)"
                   R"("turnId":"t"},"run":{"trigger":"chat_thin_path"}})"));
  ASSERT_TRUE(trimmed && *trimmed);
  EXPECT_EQ((*trimmed)->session_id, "s");
}

TEST(ModelJournalUnavailableTest, OneTextLedByItsCode) {
  const std::string text = model_journal_unavailable_error();
  EXPECT_EQ(text, "model_input_journal_failed: canonical journal unavailable");
  EXPECT_EQ(text.size(), 57u);
  const Error error(text);
  EXPECT_EQ(error.code(), "model_input_journal_failed");
}

TEST_F(ModelJournalTest, InputEntryDigestsThePromptArrayItFinds) {
  struct Case {
    std::string body;
    std::size_t parts;
  } cases[] = {
      {R"({"model":"m","input":[{"a":1},{"b":2}]})", 2},
      {R"({"model":"m","messages":[{"a":1}],"input":[{"b":2},{"c":3}]})", 1},
      {R"({"model":"m","messages":"x","input":[{"b":2}]})", 0},
      {R"({"model":"m"})", 0},
  };
  for (const auto& c : cases) {
    memory().entries.clear();
    auto journal = build_model_journal_entry(binding_, journal_json(c.body).as_object(), false);
    ASSERT_TRUE(journal) << journal.error().text();
    ASSERT_EQ(memory().entries.size(), 1u);
    const auto& entry = memory().entries[0];
    EXPECT_EQ(entry.event_type, "model.input.recorded");
    EXPECT_EQ(entry.source_id, "chat_v2");
    const bj::object& payload = entry.payload.as_object();
    EXPECT_EQ(payload.at("promptParts").as_array().size(), c.parts) << c.body;
    EXPECT_EQ(payload.at("toolsDigest").as_string(), json_content_digest(nullptr));
    EXPECT_EQ(payload.at("requestDigest").as_string(), json_content_digest(journal_json(c.body)));
    EXPECT_FALSE(payload.contains("creditBilled"));
    EXPECT_EQ(payload.at("attemptId").as_string().size(), 36u);
    ASSERT_TRUE(record_model_attempt_finished(**journal, "completed"));
  }
  memory().entries.clear();
  auto billed = build_model_journal_entry(
      binding_, journal_json(R"({"model":"m","tools":[1]})").as_object(), true);
  ASSERT_TRUE(billed);
  const bj::object& payload = memory().entries[0].payload.as_object();
  EXPECT_EQ(payload.at("creditBilled"), true);
  EXPECT_EQ(payload.at("toolsDigest").as_string(), json_content_digest(journal_json("[1]")));
  EXPECT_EQ(payload.at("provenance").at("assemblyVersion"), "nuvra-provider-input/v1");
}

TEST_F(ModelJournalTest, DigestIsOfTheSortedCompactText) {
  EXPECT_EQ(json_content_digest(journal_json(R"({"b":1,"a":2})")),
            json_content_digest(journal_json(R"({ "a": 2, "b": 1 })")));
  EXPECT_EQ(json_content_digest(nullptr),
            "sha256:74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b");
}

TEST_F(ModelJournalTest, FinishedOnceAndInterruptedWhenReleasedUnfinished) {
  {
    auto journal =
        build_model_journal_entry(binding_, journal_json(R"({"model":"m"})").as_object(), false);
    ASSERT_TRUE(journal);
    ASSERT_TRUE(record_model_attempt_finished(**journal, "failed"));
    ASSERT_TRUE(record_model_attempt_finished(**journal, "completed"));
  }
  ASSERT_EQ(memory().entries.size(), 2u);
  EXPECT_EQ(memory().entries[1].payload.at("outcome"), "failed");
  EXPECT_EQ(memory().entries[1].payload.at("attemptId"),
            memory().entries[0].payload.at("attemptId"));
  EXPECT_EQ(memory().entries[1].payload.at("turnId"), "turn-1");
  {
    auto dropped =
        build_model_journal_entry(binding_, journal_json(R"({"model":"m"})").as_object(), false);
  }
  ASSERT_EQ(memory().entries.size(), 4u);
  EXPECT_EQ(memory().entries[3].event_type, "model.attempt.finished");
  EXPECT_EQ(memory().entries[3].payload.at("outcome"), "interrupted");
}

TEST_F(ModelJournalTest, RefusalsWriteNothing) {
  memory().run_thread = "thread-2";
  auto other_thread =
      build_model_journal_entry(binding_, journal_json(R"({"model":"m"})").as_object(), false);
  ASSERT_FALSE(other_thread);
  EXPECT_EQ(other_thread.error().text(), model_journal_unavailable_error());
  memory().run_thread = "thread-1";
  auto unknown_run = build_model_journal_entry({"thread-1", "run-9", "t"},
                                               journal_json(R"({"model":"m"})").as_object(), false);
  ASSERT_FALSE(unknown_run);
  EXPECT_EQ(unknown_run.error().text(), model_journal_unavailable_error());
  for (const auto& [store_error, answer] : std::vector<std::pair<std::string, std::string_view>>{
           {"model_input_journal_failed: input size exceeded",
            "model_input_journal_failed: input size exceeded"},
           {"model_input_journal_failed: input size exceeded ", kControlledInputUnavailable},
           {"disk full", kControlledInputUnavailable}}) {
    memory().input_error = store_error;
    auto refused =
        build_model_journal_entry(binding_, journal_json(R"({"model":"m"})").as_object(), false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), answer);
  }
  EXPECT_TRUE(memory().entries.empty());
  install_model_journal_store({});
  memory().input_error.clear();
  auto uninstalled =
      build_model_journal_entry(binding_, journal_json(R"({"model":"m"})").as_object(), false);
  ASSERT_FALSE(uninstalled);
  EXPECT_EQ(uninstalled.error().text(), kControlledInputUnavailable);
}

// Journaled requests against the fake server: what reaches the ledger and what is sent.
class JournaledRequestTest : public ModelJournalTest {
 protected:
  TextModelRoute route() const {
    TextModelRoute r;
    r.model = "m";
    r.requested_model = "m";
    r.provider_id = "fake";
    r.api_key = "k";
    r.base_url = server_.base_url();
    r.cancellation = std::make_shared<std::atomic<bool>>(false);
    r.model_journal = binding_;
    return r;
  }
  Result<TextModelReply> stream(const TextModelRoute& r) {
    return stream_text_model_turn(r, build_request_body(r, "p", std::nullopt),
                                  [](const TextModelStreamEvent&) -> Status { return {}; });
  }
  std::vector<std::string> outcomes() const {
    std::vector<std::string> out;
    for (const auto& e : memory().entries) {
      const bj::value* outcome = e.payload.as_object().if_contains("outcome");
      out.push_back(outcome ? std::string(outcome->as_string()) : std::string("recorded"));
    }
    return out;
  }
  testing::FakeModelServer server_;
};

TEST_F(JournaledRequestTest, StreamedTurnIsRecordedThenFinished) {
  testing::FakeModelReply reply;
  reply.pieces = {testing::FakeModelServer::chat_delta("hi"),
                  testing::FakeModelServer::chat_finish("stop"),
                  testing::FakeModelServer::sse_done()};
  server_.push(reply);
  auto ok = stream(route());
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"recorded", "completed"}));
  const auto& recorded = memory().entries[0].payload;
  EXPECT_EQ(recorded.at("requestDigest").as_string(),
            json_content_digest(*json::parse(server_.requests()[0].body)));
  EXPECT_EQ(memory().entries[1].payload.at("attemptId"), recorded.at("attemptId"));

  // A stream without its end marker fails, and the attempt is journaled as failed.
  memory().entries.clear();
  testing::FakeModelReply cut;
  cut.pieces = {testing::FakeModelServer::chat_delta("hi")};
  server_.push(cut);
  ASSERT_FALSE(stream(route()));
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"recorded", "failed"}));
}

TEST_F(JournaledRequestTest, FailedJournalStopsTheRequestBeforeItIsSent) {
  memory().run_thread = "another-thread";
  auto refused = stream(route());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), model_journal_unavailable_error());
  auto plain = complete_text_model_once(route(), "p", std::nullopt);
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().text().starts_with(kJournalFailedPrefix));
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(memory().entries.empty());
}

TEST_F(JournaledRequestTest, SettlementRetriesFinishEachAttemptAndCorrelateTheRequestId) {
  const std::string origin = "http://127.0.0.1:" + std::to_string(server_.port());
  ::setenv("NUVRA_CLOUD_ORIGIN", origin.c_str(), 1);
  set_credit_settlement_pause_unit(std::chrono::milliseconds(1));
  TextModelRoute r = route();
  r.base_url = product_cloud_v1_base();
  r.stream = false;
  const auto pending = testing::FakeModelServer::settlement_pending();
  server_.push(pending);
  server_.push(testing::FakeModelServer::chat_json("ok"));
  auto reply = complete_text_model_once(r, "p", std::nullopt);
  ::unsetenv("NUVRA_CLOUD_ORIGIN");
  set_credit_settlement_pause_unit(std::chrono::milliseconds(1000));
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"recorded", "failed", "recorded", "completed"}));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("x-nuvra-request-id"),
            memory().entries[0].payload.at("attemptId").as_string());
  EXPECT_EQ(requests[1].header("x-nuvra-request-id"),
            memory().entries[2].payload.at("attemptId").as_string());
  EXPECT_EQ(memory().entries[0].payload.at("creditBilled"), true);
}

TEST_F(JournaledRequestTest, CancelMidBodyFinishesTheAttemptAsCancelled) {
  testing::FakeModelReply held;
  held.pieces = {testing::FakeModelServer::chat_delta("a")};
  held.hold = true;
  server_.push(held);
  TextModelRoute r = route();
  std::thread canceller([&] {
    server_.wait_for_requests(1, std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    r.cancellation->store(true);
  });
  auto result = stream(r);
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), kModelRequestCancelled);
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"recorded", "cancelled"}));
}

}  // namespace
}  // namespace nuvra::runtime::nuvra_runtime
