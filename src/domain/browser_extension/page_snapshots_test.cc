// Pushed page snapshots: screening, the size limits, the defaults, the records and the bridge
// state's latest entries, and pruning.
#include "domain/browser_extension/page_snapshots.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/browser_extension/bridge_state.h"
#include "storage/atomic_file.h"
#include "testing/record_cases.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::domain::browser_extension {
namespace {

namespace bj = boost::json;

// The tests expect exact counters, such as 1 after one push, so they need a state folder that
// starts empty for each test.
class PageSnapshotTest : public nuvra::testing::TestEnvironment {};

// A parse failure marks the test as failed but does not stop it; the caller then goes on with a
// JSON null.
bj::value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : bj::value();
}

TEST_F(PageSnapshotTest, SensitiveSignalsRefuseBeforeAnythingIsWritten) {
  // Of the three items only "password" counts: the blank string and the number 3 are dropped, so
  // neither appears in the error text.
  auto r = persist_browser_page_snapshot(parsed(R"({"detectedSensitive":["password"," ",3]})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "sensitive_snapshot_blocked: password");
  // Even the folder must be absent, which shows that the refusal comes before any preparation for
  // writing. The counter must stay at 0 as well.
  EXPECT_FALSE(std::filesystem::exists(extension_state_dir() / "snapshots"));
  EXPECT_EQ(load_extension_bridge_state().snapshot_count, 0u);
  // Only blank items: stored.
  EXPECT_TRUE(persist_browser_page_snapshot(parsed(R"({"detectedSensitive":[" ",""]})")));
}

TEST_F(PageSnapshotTest, TabIds) {
  // The first member is raw JSON text, so quoted entries test strings and bare ones test numbers.
  // It is a std::string because the literal below is joined to it with +. Only "+42" and 7 are
  // usable; the others must become 0.
  const std::pair<std::string, std::uint64_t> cases[] = {{R"("+42")", 42},
                                                         {"7", 7},
                                                         {R"("-1")", 0},
                                                         {R"("4x")", 0},
                                                         {"1.5", 0},
                                                         {"-3", 0},
                                                         {R"("99999999999999999999999")", 0}};
  for (const auto& [tab, want] : cases) {
    // Bad tab ids must not fail the push, so success is checked first and the stored value after
    // it.
    auto r = persist_browser_page_snapshot(parsed(R"({"tabId":)" + tab + "}"));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->tab_id, want) << tab;
  }
}

TEST_F(PageSnapshotTest, SizeLimitsAndSummary) {
  bj::object p;
  // Each size here is just past its limit: 361 letters against 360 for the summary, 2001 against
  // 2000 for the title, and 101 targets against 100.
  p["text"] = std::string(361, 'a');
  p["title"] = std::string(2001, 't');
  bj::array targets;
  for (int i = 0; i < 101; ++i) {
    targets.push_back(
        bj::object{{"elementId", std::string(200, 'e')}, {"extra", 1}, {"checked", true}});
  }
  p["targets"] = targets;
  // The first frame mixes usable keys with a numeric documentId, and the second is not an object
  // at all.
  p["frames"] = bj::array{bj::object{{"frameId", 3}, {"documentId", 5}, {"url", "https://f"}}, 7};
  auto r = persist_browser_page_snapshot(p);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r->summary, std::string(360, 'a') + "…");
  EXPECT_EQ(*r->title, std::string(2000, 't') + "…");
  ASSERT_EQ(r->targets.size(), 100u);
  EXPECT_TRUE(r->targets_truncated);
  // The unknown "extra" key is gone and elementId has shrunk from 200 letters to 128 without an
  // ellipsis. The text is compared exactly, so the key order counts too.
  EXPECT_EQ(json::write(r->targets[0]),
            R"({"checked":true,"elementId":")" + std::string(128, 'e') + R"("})");
  // The numeric documentId is dropped while the rest of the frame stays; the bare 7 becomes an
  // empty object in its own place.
  EXPECT_EQ(json::write(r->frames[0]), R"({"frameId":3,"url":"https://f"})");
  EXPECT_EQ(json::write(r->frames[1]), "{}");

  // Exactly 100 targets keep the payload's own flag.
  p["targets"] = bj::array(targets.begin(), targets.begin() + 100);
  // An explicit false makes the check meaningful: a flag that was set at 100 targets instead of
  // above 100 would show up as true.
  p["targetsTruncated"] = false;
  EXPECT_FALSE(persist_browser_page_snapshot(p)->targets_truncated);
}

TEST_F(PageSnapshotTest, NonObjectPayloadGetsTheDefaultsAndTheStateMovesOn) {
  // A payload that is a plain string has no keys to read, so every value checked below except the
  // raw payload is a default or generated.
  auto r = persist_browser_page_snapshot(bj::value("just text"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->url, "about:blank");
  EXPECT_EQ(r->trigger, "user_pushed");
  EXPECT_EQ(*r->permission_grant_id, "one-shot:" + r->artifact_id);
  EXPECT_TRUE(r->artifact_id.starts_with("ext-snap-"));
  EXPECT_EQ(r->raw_extension_payload, bj::value("just text"));

  // The run is found through the id in the snapshot, which proves both the link and that the run
  // has a file of its own.
  auto run = load_browser_capability_run(*r->capability_run_id);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->permission_decision, "user_pushed_one_shot");
  EXPECT_EQ(run->permission_category, "current_page_read");
  EXPECT_EQ(run->status, "succeeded");

  // One push must raise both counters by one and make its two records the latest ones.
  const ExtensionBridgeState state = load_extension_bridge_state();
  EXPECT_EQ(state.snapshot_count, 1u);
  EXPECT_EQ(state.run_count, 1u);
  EXPECT_EQ(get_latest_browser_extension_snapshot()->artifact_id, r->artifact_id);
  EXPECT_EQ(get_latest_browser_extension_run()->run_id, run->run_id);
  ASSERT_EQ(list_browser_extension_runs(20).size(), 1u);
}

TEST_F(PageSnapshotTest, RecordsReadBackAndRejectWhatTheyMust) {
  auto r = persist_browser_page_snapshot(parsed(R"({"url":"https://a.test","headings":["h"]})"));
  ASSERT_TRUE(r);
  auto back = load_browser_page_snapshot(r->artifact_id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->url, "https://a.test");
  EXPECT_EQ(back->headings.size(), 1u);
  // Without "headings" a record is refused; without targets and frames it reads them empty.
  const std::string base =
      R"({"artifactId":"x","capturedAt":"t","tabId":1,"url":"u","links":[],"images":[],)"
      R"("detectedSensitive":[],"rawExtensionPayload":null)";
  EXPECT_FALSE(from_json_text<SnapshotRecord>(base + "}"));
  auto lean = from_json_text<SnapshotRecord>(base + R"(,"headings":[]})");
  ASSERT_TRUE(lean) << lean.error().text();
  EXPECT_TRUE(lean->targets.empty());
  // A null payload is accepted here, while the next case leaves the key out and must be refused.
  // The two are not the same for this field.
  EXPECT_TRUE(lean->raw_extension_payload.is_null());
  EXPECT_FALSE(from_json_text<SnapshotRecord>(
      R"({"artifactId":"x","capturedAt":"t","tabId":1,"url":"u","links":[],"images":[],)"
      R"("detectedSensitive":[],"headings":[]})"));
}

TEST_F(PageSnapshotTest, EachRecordFileHoldsItsOwnRecord) {
  auto r = persist_browser_page_snapshot(parsed(R"({"url":"https://a.test","text":"page"})"));
  ASSERT_TRUE(r);
  const auto snapshot_file = extension_state_dir() / "snapshots" / (r->artifact_id + ".json");
  // The comparison is on the whole text, so a change in key order or pretty-printing fails here
  // even if the record still reads back.
  EXPECT_EQ(storage::read_file_if_exists(snapshot_file).value(),
            to_json_text(*r, json::Style::kPretty));
  auto run_text = storage::read_file_if_exists(extension_state_dir() / "runs" /
                                               (*r->capability_run_id + ".json"));
  // Two checks are needed: the read can fail, and a read that succeeds can still report that there
  // is no file.
  ASSERT_TRUE(run_text && *run_text);
  auto run = from_json_text<BrowserCapabilityRunRecord>(**run_text);
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->run_id, *r->capability_run_id);
  EXPECT_EQ(run->artifact_id, r->artifact_id);
  // Writing the parsed run again must give the same text, so a key that was lost or altered on
  // reading would be noticed.
  EXPECT_EQ(**run_text, to_json_text(*run, json::Style::kPretty));
}

// Pruning keeps the newest by capturedAt as the files say now, also for a file that changed
// after an earlier push had read it.
TEST_F(PageSnapshotTest, PruningReadsAgainARecordThatChanged) {
  std::vector<std::string> ids;
  // With 50 files kept, the 51st push removes exactly one, the first id.
  for (int i = 0; i < 51; ++i) {
    auto r = persist_browser_page_snapshot(bj::object{{"url", "https://p.test"}});
    ASSERT_TRUE(r);
    ids.push_back(r->artifact_id);
  }
  const auto dir = extension_state_dir() / "snapshots";
  auto exists = [&](const std::string& id) {
    return std::filesystem::exists(dir / (id + ".json"));
  };
  EXPECT_FALSE(exists(ids.front()));
  // The newest record is made the oldest of all.
  auto newest = load_browser_page_snapshot(ids.back());
  ASSERT_TRUE(newest);
  newest->captured_at = "2000-01-01T00:00:00Z";
  // The file is replaced directly, without a push, so a date remembered from the earlier pushes
  // would now be wrong.
  ASSERT_TRUE(storage::write_file_atomic(dir / (ids.back() + ".json"),
                                         to_json_text(*newest, json::Style::kPretty)));
  // This push brings the folder to 51 files again and forces one removal. By the dates now on disk
  // that is ids.back(), set to the year 2000; by the old dates it would have been ids[1], which is
  // why both are checked.
  ASSERT_TRUE(persist_browser_page_snapshot(bj::object{{"url", "https://p.test"}}));
  EXPECT_FALSE(exists(ids.back()));
  EXPECT_TRUE(exists(ids[1]));
}

TEST_F(PageSnapshotTest, OldSnapshotsArePruned) {
  for (int i = 0; i < 52; ++i) {
    ASSERT_TRUE(persist_browser_page_snapshot(bj::object{{"url", "https://p.test"}}));
  }
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(extension_state_dir() / "snapshots")) {
    // The comparison adds 1 for a ".json" file and 0 for any other, so other files in the folder
    // do not affect the count.
    files += e.path().extension() == ".json";
  }
  EXPECT_EQ(files, 50u);
  // The counter tells how many snapshots were ever pushed, not how many files remain, so pruning
  // two of them leaves it at 52.
  EXPECT_EQ(load_extension_bridge_state().snapshot_count, 52u);
}

TEST(BrowserRunSummaryTest, ReadsStrictlyAndWritesEveryKeyInOrder) {
  // The array is left open so that the cases can close it at 18 values or add a nineteenth.
  const std::string eighteen =
      R"([1,"r","browser.observe","nuvra-chrome-extension","user_pushed","completed","saved",)"
      R"("a","browser_page_snapshot","https://a/",null,5,"t0",null,null,null,"user_pushed_one_shot",)"
      R"("current_page_read")";
  struct Case {
    std::string text;
    std::string error;
  };
  // An empty error means the text must be accepted. 4294967296 is one more than a 32-bit unsigned
  // number can hold, and its error is expected even though capabilityId is missing too, because
  // the bad value is met first.
  const std::vector<Case> cases = {
      {eighteen + "]", ""},
      {eighteen + ",null]", "invalid length 19, expected fewer elements in array"},
      {R"([1,"r","browser.observe"])",
       "invalid length 3, expected struct BrowserCapabilityRunSummary with 18 elements"},
      {R"({"schemaVersion":1,"runId":"r"})", "missing field `capabilityId`"},
      {R"({"schemaVersion":4294967296,"runId":"r"})",
       "invalid value: integer `4294967296`, expected u32"},
  };
  // Only the case with 19 values passes a second message; the others pass an empty one.
  for (const Case& c : cases) {
    ::nuvra::testing::expect_record_case<BrowserCapabilityRunSummary>(
        c.text, c.error, c.error.starts_with("invalid length 19") ? "trailing characters" : "");
  }
  BrowserCapabilityRunRecord run;
  run.run_id = "r";
  run.capability_id = "browser.observe";
  run.tab_id = 5;
  // The project and the summary text are set only to show that neither reaches the short form.
  // Members left unset must still be written: strings as "", optionals as null, and schemaVersion
  // as its initial 1.
  run.project_id = "p";
  run.summary = "not in the summary";
  EXPECT_EQ(
      to_json_text(browser_capability_run_summary(run)),
      R"({"schemaVersion":1,"runId":"r","capabilityId":"browser.observe","providerId":"","trigger":"","status":"","publicStatus":"","artifactId":"","artifactKind":"","url":"","title":null,"tabId":5,"startedAt":"","finishedAt":null,"organizationId":null,"roleId":null,"permissionDecision":"","permissionCategory":""})");
}

TEST(SnapshotSummaryTest, ReadsStrictlyInBothForms) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The second and third arrays differ only in the last value, detectedSensitive: with it there
  // are twelve values, without it eleven, and the length is refused. In the object form a missing
  // list and a null list give different errors.
  const std::vector<Case> cases = {
      {R"({"artifactId":"a","capturedAt":"t","tabId":3,"url":"u","detectedSensitive":[]})", ""},
      {R"(["a",null,null,null,null,null,"t",3,"u",null,null,["card"]])", ""},
      {R"(["a",null,null,null,null,null,"t",3,"u",null,null])",
       "invalid length 11, expected struct SnapshotSummary with 12 elements"},
      {R"({"artifactId":"a","capturedAt":"t","tabId":3,"url":"u"})",
       "missing field `detectedSensitive`"},
      {R"({"artifactId":"a","capturedAt":"t","tabId":3,"url":"u","detectedSensitive":null})",
       "invalid type: null, expected a sequence"},
  };
  for (const Case& c : cases) {
    ::nuvra::testing::expect_record_case<SnapshotSummary>(c.text, c.error);
  }
}

}  // namespace
}  // namespace nuvra::domain::browser_extension
