// Context records: the loop-ledger listing over what ledger appends projected, context facts
// and compilations stored and replaced by key, and raw context refused with its paths.
#include "domain/chat_store/context_records.h"

#include <string>

#include <gtest/gtest.h>

#include "domain/chat_store/chat_rows.h"
#include "domain/chat_store/chat_store_test_fixture.h"
#include "domain/chat_store/stream_ledger.h"
#include "utils/json_reader.h"

namespace nuvra::domain::chat_store {
namespace {

boost::json::value parse(std::string_view text) { return json::parse(text).value(); }

class ContextRecordsTest : public ChatStoreTest {
 protected:
  void ledger(std::string turn, std::string entries, std::optional<std::string> run = {}) {
    AppendChatV2LedgerEventInput in;
    in.session_id = "s1";
    in.source_id = "desktop";
    in.event_type = "loop.progress";
    in.turn_id = turn;
    in.run_id = run;
    in.payload_json = parse(R"({"packet":{"loopEngine":{"ledger":)" + entries + "}}}");
    auto stored = append_chat_v2_ledger_event(c_, in);
    ASSERT_TRUE(stored) << stored.error().text();
  }
  UpsertChatV2ContextFactInput fact(std::string id, std::string turn = "t1") {
    UpsertChatV2ContextFactInput in;
    in.id = id;
    in.session_id = "s1";
    in.turn_id = turn;
    in.kind = "file";
    in.title = "Title " + id;
    in.summary = "summary";
    in.source_refs_json = boost::json::array();
    in.evidence_refs_json = boost::json::array();
    in.authority = "user";
    in.freshness = "fresh";
    in.token_estimate = -3;
    in.visibility = "model";
    in.retention = "turn";
    in.compaction_status = "none";
    in.redaction_json = boost::json::object();
    return in;
  }
};

TEST_F(ContextRecordsTest, LoopLedgerListOrdersByTurnOrRecencyAndClampsItsLimit) {
  ledger("t1", R"([{"iterationIndex":1},{"iterationIndex":0}])", "run-1");
  ledger("t2", R"([{"iterationIndex":0}])");
  // A later event replaces the iteration but keeps the earlier run id and creation time.
  const std::string created = scalar(
      "SELECT created_at FROM chat_v2_loop_ledger_entries WHERE turn_id = 't1' AND "
      "iteration_index = 1");
  ledger(
      "t1", R"([{"iterationIndex":1,"toolUseCount":4,"evidenceRefs":[)" + [] {
        std::string refs;
        for (int i = 0; i < 60; ++i) refs += (i ? "," : "") + std::to_string(i);
        return refs;
      }() + "]}]");

  auto turn = list_chat_v2_loop_ledger_entries(c_, " s1 ", std::string_view("t1"), 10);
  ASSERT_TRUE(turn) << turn.error().text();
  ASSERT_EQ(turn->size(), 2u);
  EXPECT_EQ((*turn)[0].iteration_index, 0);
  const ChatV2LoopLedgerEntryRecord& replaced = (*turn)[1];
  EXPECT_EQ(replaced.tool_use_count, 4);
  EXPECT_EQ(replaced.run_id, "run-1");
  EXPECT_EQ(replaced.created_at, created);
  EXPECT_EQ(replaced.evidence_refs_json.as_array().size(), 50u);
  EXPECT_EQ(replaced.id, "chatv2-loop-ledger-s1-t1-1");

  auto all = list_chat_v2_loop_ledger_entries(c_, "s1", std::string_view("  "), 10'000);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
  EXPECT_EQ(list_chat_v2_loop_ledger_entries(c_, "s1", std::nullopt, 0)->size(), 1u);
  EXPECT_EQ(list_chat_v2_loop_ledger_entries(c_, "  ", std::nullopt, 5).error().text(),
            "chat_v2 loop ledger sessionId cannot be empty");

  ASSERT_TRUE(run_with_texts(c_, "UPDATE chat_v2_loop_ledger_entries SET entry_json = 'nope'", {}));
  auto broken = list_chat_v2_loop_ledger_entries(c_, "s1", std::nullopt, 5);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("解析 chat_v2_loop_ledger_entries 失败: "))
      << broken.error().text();
}

TEST_F(ContextRecordsTest, RawContextIsRefusedWithItsPaths) {
  std::string long_list = R"({"list":[)";
  for (int i = 0; i < 79; ++i) long_list += R"("a",)";
  long_list += R"("sk-79","sk-80"]})";
  struct Case {
    std::string_view value;
    std::string_view paths;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"title":"notes","refs":[1,2]})", ""},
      {R"({"raw_tool_output":"x"})", "raw_tool_output"},
      {R"({"nested":{"rawProviderResponse":{}},"list":[{"base64":"AA"}]})",
       "nested.rawProviderResponse, list[0].base64"},
      {R"({"secretsIncluded":false})", ""},
      {R"({"redaction":{"secretsIncluded":true}})", "redaction.secretsIncluded"},
      {R"("Authorization: Bearer abcdefghijklmnopqrstuvwxyz0123456789")", "$"},
      {R"({"rawPrompt":"hi","RAW_PROMPT":1,"raw-prompt":null})",
       "rawPrompt, RAW_PROMPT, raw-prompt"},
      {R"({"h":"authorization: x","b":"sent with Bearer y","ok":"bearer","p":"PASSWORD: z"})",
       "h, b, p"},
      {R"({"n":"token=1","m":"api-key=2","k":"no credentials here"})", "n, m"},
      // The token prefixes anywhere in a text, however short, and in any case.
      {R"({"m":"value sk-abc123","g":"ghp_x","b":"xoxb-1","p":"XOXP-2","t":"task-7","q":"ask"})",
       "m, g, b, p, t"},
      {R"({"k":"TOKEN=1"})", "k"},  // the Kelvin sign lower-cases to k
      // Only the first 80 elements of an array are read: index 79 is, 80 is not.
      {long_list, "list[79]"},
      {R"(["-----BEGIN PRIVATE KEY-----\nMIIBVQIBADANBgkqhkiG9w0BAQEFAASCAT8wggE7AgEAAkEA\n-----END PRIVATE KEY-----"])",
       "[0]"},
  };
  for (const Case& c : cases) {
    Status s = reject_raw_context_fields("metabolism", parse(c.value));
    if (c.paths.empty()) {
      EXPECT_TRUE(s) << c.value << ": " << s.error().text();
    } else {
      ASSERT_FALSE(s) << c.value;
      EXPECT_EQ(s.error().text(),
                fmt::format("metabolism contains raw context fields that cannot be persisted: {}",
                            c.paths));
    }
  }
}

TEST_F(ContextRecordsTest, FactsAreReplacedByIdAndABatchIsAllOrNothing) {
  auto first = upsert_chat_v2_context_fact(c_, fact("f1"));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->token_estimate, 0);
  EXPECT_EQ(first->metadata_json, boost::json::value(boost::json::object()));
  auto again = fact("f1", "other-turn");
  again.title = "Renamed";
  again.used_as_evidence = true;
  auto second = upsert_chat_v2_context_fact(c_, again);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->title, "Renamed");
  EXPECT_TRUE(second->used_as_evidence);
  EXPECT_EQ(second->turn_id, "t1");  // session, turn and kind stay
  EXPECT_EQ(second->created_at, first->created_at);

  auto bad = fact("f3");
  bad.metadata_json = parse(R"({"screenshot_bytes":"..."})");
  auto refused = upsert_chat_v2_context_facts(c_, {fact("f2"), bad});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "context fact metadata contains raw context fields that cannot be persisted: "
            "screenshot_bytes");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_v2_context_facts"), "1");
  ASSERT_TRUE(upsert_chat_v2_context_facts(c_, {fact("f2", "t2"), fact("f4", "t2")}));
  EXPECT_EQ(list_chat_v2_context_facts(c_, "s1", std::string_view(" t2 "), 10)->size(), 2u);
  EXPECT_EQ(list_chat_v2_context_facts(c_, "s1", std::nullopt, 10)->size(), 3u);
  EXPECT_EQ(list_chat_v2_context_facts(c_, "s1", std::nullopt, 0)->size(), 1u);
}

TEST_F(ContextRecordsTest, CompilationIsSavedReplacedAndRefusedWhole) {
  SaveChatV2ContextCompilationInput in;
  in.compiler_id = "c1";
  in.session_id = "s1";
  in.turn_id = "t1";
  in.context_fingerprint = "fp1";
  in.prompt_cache_prefix_hash = "h1";
  in.selected_fact_ids_json = parse(R"(["f1"])");
  in.omitted_facts_json = in.trimmed_facts_json = in.required_missing_json =
      in.answer_evidence_refs_json = in.conflicts_json = boost::json::array();
  in.metabolism_json = in.summary_json = boost::json::object();
  auto saved = save_chat_v2_context_compilation(c_, in);
  ASSERT_TRUE(saved) << saved.error().text();
  in.context_fingerprint = "fp2";
  in.turn_id = "t9";
  auto replaced = save_chat_v2_context_compilation(c_, in);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->context_fingerprint, "fp2");
  EXPECT_EQ(replaced->turn_id, "t1");
  EXPECT_EQ(replaced->created_at, saved->created_at);

  in.context_fingerprint = "fp3";
  in.conflicts_json = parse(R"([{"rawFileContent":"x"}])");
  in.metabolism_json = parse(R"({"raw_adapter_payload":{}})");
  auto refused = save_chat_v2_context_compilation(c_, in);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "conflicts contains raw context fields that cannot be persisted: [0].rawFileContent");
  EXPECT_EQ((*read_chat_v2_context_compilation(c_, "c1"))->context_fingerprint, "fp2");
}

}  // namespace
}  // namespace nuvra::domain::chat_store
