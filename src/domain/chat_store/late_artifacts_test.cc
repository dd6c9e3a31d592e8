// A late result that succeeded brings the ready live artifact of its turn into the run's
// journal once, right after its receipt, and leaves the run's state alone.
#include "domain/chat_store/late_artifacts.h"

#include <gtest/gtest.h>

#include "domain/chat_store/chat_rows.h"
#include "domain/chat_store/chat_store_test_fixture.h"
#include "domain/chat_store/tool_effects.h"
#include "utils/json_reader.h"
#include "utils/time.h"

namespace nuvra::domain::chat_store {
namespace {

namespace bj = boost::json;

// The columns of the live artifact store that the step reads, without the store's checks, so
// rows that the store would never write can show what the step makes of them.
constexpr std::string_view kLiveArtifacts = R"sql(
CREATE TABLE live_artifacts (artifact_id TEXT PRIMARY KEY, session_id TEXT, turn_id TEXT,
  status TEXT, title TEXT, kind TEXT, preview_path TEXT, manifest_path TEXT,
  manifest_summary_json TEXT, updated_at TEXT))sql";

// Drives late tool results through the receipt recorder against a small artifact table and reads
// back the journal they leave. Setup creates one thread, run and turn, and the helpers insert
// artifact rows, record a late result and condense the journal into one line of text. A test must
// choose its table state with one of the two store helpers before it inserts rows or records a
// result. All helpers work on the fixture's one connection, so what one writes the next one sees.
class LateArtifactTest : public ChatStoreTest {
 protected:
  void SetUp() override {
    // The base setup comes first because the thread, the run and the update below use what it
    // prepares.
    ChatStoreTest::SetUp();
    // The ids "s1" and "t1" must agree with those the artifact helper writes, or the search finds
    // no row.
    thread("s1", project_id_);
    ASSERT_TRUE(
        start("r1", "s1", "in_progress", bj::object{{"nuvra", bj::object{{"turnId", "t1"}}}}));
    // The ledger seals the evidence of an ended run, so the late result lands while the run's
    // ledger run is still running.
    ASSERT_TRUE(run_with_texts(c_, "UPDATE execution_runs SET state = 'running'", {}));
  }
  // A database from before the live artifact store has no such table.
  void no_live_store() {
    ASSERT_TRUE(
        c_.exec("DROP TABLE IF EXISTS live_artifact_refresh_runs; "
                "DROP TABLE IF EXISTS live_artifact_versions; "
                "DROP TABLE IF EXISTS live_artifacts"));
  }
  void live_store() {
    // The create statement has no IF NOT EXISTS, so a table that is already there has to be
    // dropped first.
    no_live_store();
    ASSERT_TRUE(c_.exec(kLiveArtifacts));
  }
  void artifact(std::string id, std::string status, std::string updated, std::string turn = "t1",
                std::string kind = "live_document",
                std::optional<std::string> summary = R"({"document":{"format":"pdf"}})") {
    // The insert names no columns, so its values follow the order of kLiveArtifacts. Title and
    // preview path are derived from the id: "x" gives "Deck x" and "p/x".
    ASSERT_TRUE(run_with_texts(c_,
                               "INSERT INTO live_artifacts VALUES (?1, 's1', ?2, ?3, 'Deck ' || "
                               "?1, ?4, 'p/' || ?1, NULL, ?5, ?6)",
                               {id, turn, status, kind, summary, updated}));
  }
  Result<ChatRunEventRecord> late(std::string call_id, std::string tool = "deck.build",
                                  std::string at = "2026-02-01T00:00:01+00:00") {
    // Going through the receipt and not straight to the reconciliation lets the tests check that
    // the artifact event comes after the receipt.
    return record_chat_tool_effect_receipt(
        c_, {"r1", "t1", call_id, tool, "succeeded", "late_result", "", at});
  }
  std::string events() {
    // Gives entries such as "1:tool.completed:" separated by spaces. Without COALESCE, an event
    // that has no artifact would make its whole entry NULL, and group_concat would silently leave
    // it out.
    return scalar(
        "SELECT group_concat(sequence || ':' || event_type || ':' || "
        "COALESCE(json_extract(payload_json, '$.artifact.artifactId'), ''), ' ') FROM (SELECT "
        "* FROM chat_run_events ORDER BY sequence)");
  }
  bj::value artifact_payload() {
    return json::parse(scalar("SELECT payload_json FROM chat_run_events WHERE event_type = "
                              "'artifact.created'"))
        .value_or(bj::value());
  }
};

TEST_F(LateArtifactTest, TheNewestReadyArtifactOfTheTurnFollowsTheReceipt) {
  live_store();
  artifact("deck-callabc12-final", "ready", "2026-02-01T00:00:00Z");
  // This row must win. The "final" row is older, the draft is newer but not ready, and the last
  // one is newer and ready but belongs to turn "t2".
  artifact("deck-callabc12-v2", "ready", "2026-02-01T00:00:05Z");
  artifact("deck-callabc12-draft", "building", "2026-02-01T00:00:09Z");
  artifact("deck-callabc12-other", "ready", "2026-02-01T00:00:09Z", "t2");

  // The mixed-case id with punctuation reduces to "callabc12", which the row ids contain, while
  // the payload must still carry the id as given.
  ASSERT_TRUE(late("Call:ABC/12"));
  EXPECT_EQ(events(), "1:tool.completed: 2:artifact.created:deck-callabc12-v2");
  const bj::value p = artifact_payload();
  EXPECT_EQ(p.at("turnId"), "t1");
  EXPECT_EQ(p.at("artifact"),
            json::parse(R"({"artifactId":"deck-callabc12-v2","title":"Deck deck-callabc12-v2",
                "kind":"html","primaryPreview":"pdf","previewPath":"p/deck-callabc12-v2",
                "manifestPath":null})")
                .value());
  EXPECT_EQ(p.at("reconciliation"),
            json::parse(R"({"schemaVersion":1,"source":"late_tool_effect_receipt",
                "toolCallId":"Call:ABC/12","toolId":"deck.build","parentTerminalPreserved":true})")
                .value());
  // One second past midnight UTC on the default date, in milliseconds.
  EXPECT_EQ(p.at("ts"), 1769904001000);
  EXPECT_EQ(scalar("SELECT state FROM chat_runs"), "in_progress");

  // The same late result again adds nothing.
  ASSERT_TRUE(late("Call:ABC/12"));
  EXPECT_EQ(events(), "1:tool.completed: 2:artifact.created:deck-callabc12-v2");
}

TEST_F(LateArtifactTest, ARepeatedLateResultBringsAnArtifactThatWasNotReadyBefore) {
  live_store();
  artifact("deck-call-1", "building", "2026-02-01T00:00:00Z");
  // The receipt is written now although the artifact is still being built, so the second call must
  // look for artifacts again even though its receipt already exists.
  ASSERT_TRUE(late("call-1"));
  EXPECT_EQ(events(), "1:tool.completed:");
  ASSERT_TRUE(run_with_texts(c_, "UPDATE live_artifacts SET status = 'ready'", {}));
  ASSERT_TRUE(late("call-1"));
  EXPECT_EQ(events(), "1:tool.completed: 2:artifact.created:deck-call-1");
}

TEST_F(LateArtifactTest, KindsPreviewsAndTimesThatDoNotFitTheTables) {
  live_store();
  // Each value takes a fallback: the unlisted kind becomes "file", and the broken summary leaves
  // the preview to the tool id.
  artifact("x-call-2", "ready", "2026-02-01T00:00:00Z", "t1", "live_chart", "{broken");
  // Read before the call, so it is a lower bound for the clock value that replaces the unparsable
  // "yesterday".
  const std::uint64_t before = now_epoch_millis();
  ASSERT_TRUE(late("call-2", "presentation.workflow.run", "yesterday"));
  const bj::value p = artifact_payload();
  EXPECT_EQ(p.at("artifact").at("kind"), "file");
  EXPECT_EQ(p.at("artifact").at("primaryPreview"), "html_deck_v1");
  EXPECT_GE(p.at("ts").to_number<std::uint64_t>(), before);
  EXPECT_EQ(scalar("SELECT occurred_at FROM chat_run_events WHERE event_type = "
                   "'artifact.created'"),
            "yesterday");
}

TEST_F(LateArtifactTest, NothingIsSearchedWithoutATokenOrAStore) {
  no_live_store();
  // An absent table must not fail the receipt, which is the single event expected at the end.
  auto first = late("call-3");
  EXPECT_TRUE(first) << first.error().text();
  live_store();
  // This row is ready and in the right turn, so an empty search pattern would match it.
  artifact("any", "ready", "2026-02-01T00:00:00Z");
  // Called directly because ":/" reduces to an empty token; this path writes no receipt of its
  // own.
  EXPECT_TRUE(reconcile_late_tool_artifact(c_, "r1", "s1", "t1", ":/", "x", "now"));
  EXPECT_EQ(events(), "1:tool.completed:");
}

}  // namespace
}  // namespace nuvra::domain::chat_store
