// The run record's JSON form: member order, null against omitted members, unknown members,
// and non-finite scroll deltas.
#include "domain/connectors/adapters/browser_automation/browser_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <boost/json.hpp>

#include "testing/record_cases.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connectors::adapters::browser_automation {
namespace {

namespace bj = boost::json;

BrowserRunOutput sample_output() {
  BrowserRunOutput out;
  out.capability_id = "browser.scroll";
  out.provider_id = "nuvra-headless";
  out.status = "completed";
  out.message = "Scrolled.";
  out.session = {"nuvra-headless", "temporary", false, false, false};
  BrowserStep plain;
  plain.index = 1;
  plain.action = "navigate";
  plain.status = "completed";
  plain.message = "Opened.";
  out.steps.push_back(plain);
  BrowserStep scrolled = plain;
  scrolled.index = 2;
  scrolled.action = "scroll";
  scrolled.target = BrowserTarget{"https://example.com/", "headless:3", std::nullopt};
  BrowserStepVerification v;
  v.status = "satisfied";
  v.reason = "moved";
  v.scroll_delta_x = 12.5;
  scrolled.verification = v;
  out.steps.push_back(scrolled);
  out.detail_json = bj::object{{"phase", "test"}};
  return out;
}

TEST(BrowserRecordsTest, WritesMembersInOrderWithNullsAndOmissions) {
  Result<bj::value> json = browser_step_record_fields(sample_output());
  ASSERT_TRUE(json) << json.error().text();
  const std::string text = to_json_text(sample_output());
  EXPECT_EQ(text.find("\"capabilityId\""), 1u);
  EXPECT_LT(text.find("\"session\""), text.find("\"requestedUrl\":null"));
  EXPECT_LT(text.find("\"requestedUrl\":null"), text.find("\"observation\":null"));
  EXPECT_LT(text.find("\"artifact\":null"), text.find("\"steps\""));
  const bj::array& steps = json->at("steps").as_array();
  // No verification: no member; no target: null.
  EXPECT_FALSE(steps[0].as_object().contains("verification"));
  ASSERT_TRUE(steps[0].as_object().contains("target"));
  EXPECT_TRUE(steps[0].at("target").is_null());
  const bj::object& v = steps[1].at("verification").as_object();
  EXPECT_EQ(v.at("scrollDeltaX").as_double(), 12.5);
  EXPECT_FALSE(v.contains("scrollDeltaY"));
  EXPECT_FALSE(v.contains("urlMatched"));
  EXPECT_TRUE(steps[1].at("target").at("title").is_null());
}

TEST(BrowserRecordsTest, ObservationWithoutContentWindowHasNoContentMembers) {
  BrowserRunOutput out = sample_output();
  out.observation = BrowserObservation{"https://example.com/", "Example", "observed", "s", {}};
  Result<bj::value> json = browser_step_record_fields(out);
  ASSERT_TRUE(json);
  const bj::object& o = json->at("observation").as_object();
  for (const char* key : {"content", "contentOffset", "contentLength", "contentTotalChars",
                          "contentTruncated", "nextOffset"}) {
    EXPECT_FALSE(o.contains(key)) << key;
  }
  out.observation->content = "text";
  out.observation->content_truncated = false;
  Result<bj::value> with = browser_step_record_fields(out);
  ASSERT_TRUE(with);
  EXPECT_EQ(with->at("observation").at("content").as_string(), "text");
  EXPECT_FALSE(with->at("observation").at("contentTruncated").as_bool());
}

TEST(BrowserRecordsTest, RunnerStepWithStepIdReadsAndWritesBackWithoutIt) {
  const std::string runner =
      R"({"capabilityId":"browser.click","providerId":"nuvra-headless","status":"completed",)"
      R"("message":"m","session":{"providerId":"nuvra-headless","profileMode":"temporary",)"
      R"("visible":false,"persistentProfile":false,"allowDownloads":false},)"
      R"("requestedUrl":"https://a.example/","observation":null,"artifact":null,)"
      R"("steps":[{"stepId":"s1","index":1,"action":"click","status":"completed",)"
      R"("message":"ok","target":null,"verification":{"status":"satisfied","reason":"r",)"
      R"("scrollDeltaX":12.5,"targetHit":true}}],"detailJson":{"x":1}})";
  Result<BrowserRunOutput> read = parse_browser_run_output_text(runner);
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_EQ(read->steps.size(), 1u);
  EXPECT_EQ(read->steps[0].verification->scroll_delta_x, 12.5);
  EXPECT_EQ(read->steps[0].verification->target_hit, true);
  const std::string written = to_json_text(*read);
  EXPECT_EQ(written.find("stepId"), std::string::npos);
  EXPECT_NE(written.find("\"scrollDeltaX\":12.5"), std::string::npos);
  Result<bj::value> parsed = json::parse(written);
  ASSERT_TRUE(parsed);
  Result<BrowserRunOutput> again = parse_browser_run_output(*parsed);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *read);
}

TEST(BrowserRecordsTest, NonFiniteScrollDeltaIsWrittenAsNull) {
  BrowserRunOutput out = sample_output();
  out.steps[1].verification->scroll_delta_y = std::numeric_limits<double>::infinity();
  Result<bj::value> json = browser_step_record_fields(out);
  ASSERT_TRUE(json);
  const bj::object& v = json->at("steps").at(1).at("verification").as_object();
  ASSERT_TRUE(v.contains("scrollDeltaY"));
  EXPECT_TRUE(v.at("scrollDeltaY").is_null());
  EXPECT_EQ(json::write(*json).find("inf"), std::string::npos);
}

TEST(BrowserRecordsTest, MissingRequiredMemberIsAnError) {
  EXPECT_FALSE(parse_browser_run_output_text(R"({"capabilityId":"browser.click"})"));
}

// The run output's own rules: seven required keys reported in their order, the detail null but
// present, the three optional ones absent or null alike, all ten values in the array form.
TEST(BrowserRecordsTest, RunOutputReadsItsKeysInBothForms) {
  const std::string session =
      R"({"providerId":"p","profileMode":"temporary","visible":false,"persistentProfile":false,)"
      R"("allowDownloads":false})";
  const std::string head =
      R"({"capabilityId":"c","providerId":"p","status":"anything","message":"m","session":)" +
      session;
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  const std::vector<Case> cases = {
      {head + R"(,"steps":[],"detailJson":null})", ""},
      {head + R"(,"requestedUrl":null,"observation":null,"artifact":null,"steps":[],)"
              R"("detailJson":{"v":1},"extra":{"nested":[1]}})",
       ""},
      {head + R"(,"steps":[]})", "missing field `detailJson`"},
      {head + R"(,"detailJson":1})", "missing field `steps`"},
      {R"({"capabilityId":"c","status":"s","message":"m","session":)" + session +
           R"(,"detailJson":1})",
       "missing field `providerId`"},
      {head + R"(,"message":"again","steps":[],"detailJson":1})", "duplicate field `message`"},
      {R"(["c","p","s","m",)" + session + R"(,null,null,null,[],null])", ""},
      {R"(["c","p","s","m",)" + session + R"(,null,null,null,[]])",
       "invalid length 9, expected struct BrowserRunOutput with 10 elements"},
      {R"(["c","p","s","m",)" + session + "]",
       "invalid length 5, expected struct BrowserRunOutput with 10 elements"},
      {R"("run")", "invalid type: string \"run\", expected struct BrowserRunOutput"},
  };
  for (const Case& c : cases) {
    Result<BrowserRunOutput> read = parse_browser_run_output_text(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.text << ": " << read.error().text();
      EXPECT_FALSE(read->requested_url || read->observation || read->artifact) << c.text;
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_TRUE(read.error().text().starts_with(c.error)) << c.text << ": "
                                                             << read.error().text();
    }
  }
  // Written back: all ten keys, the absent ones as null.
  Result<BrowserRunOutput> read = parse_browser_run_output_text(head + R"(,"steps":[],"detailJson":null})");
  ASSERT_TRUE(read);
  Result<bj::value> json = browser_step_record_fields(*read);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->as_object().size(), 10u);
  for (const char* key : {"requestedUrl", "observation", "artifact", "detailJson"}) {
    EXPECT_TRUE(json->at(key).is_null()) << key;
  }
}

TEST(BrowserRecordsTest, StepRecordsReadStrictlyInBothForms) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  const std::vector<Case> steps = {
      {R"({"index":1,"action":"a","status":"s","message":"m"})", ""},
      {R"({"index":4294967295,"action":"a","status":"s","message":"m","target":null,"x":[1]})", ""},
      {R"([1,"a","s","m",null])", ""},
      {R"([1,"a","s","m",{"url":null,"elementRef":"e1","title":null},{"status":"ok","reason":"r"}])",
       ""},
      {R"([1,"a","s","m"])", "invalid length 4, expected struct BrowserStep with 6 elements"},
      {R"({"index":4294967296,"action":"a","status":"s","message":"m"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"index":-1,"action":"a","status":"s","message":"m"})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"index":1.5,"action":"a","status":"s","message":"m"})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"index":1,"action":"a","status":"s"})", "missing field `message`"},
  };
  for (const Case& c : steps) testing::expect_record_case<BrowserStep>(c.text, c.error);
  // A repeated key only shows in the text form.
  EXPECT_EQ(from_json_text<BrowserStep>(
                R"({"index":1,"index":2,"action":"a","status":"s","message":"m"})")
                .error()
                .text(),
            "duplicate field `index` at line 1 column 18");

  const std::vector<Case> targets = {
      {R"({})", ""},
      {R"({"title":"T"})", ""},
      {R"([null,"e1",null])", ""},
      {R"(["https://a/","e1"])", "invalid length 2, expected struct BrowserTarget with 3 elements"},
  };
  for (const Case& c : targets) testing::expect_record_case<BrowserTarget>(c.text, c.error);
  const std::vector<Case> elements = {
      {R"({"elementRef":"e","role":"button","name":"OK","stable":true})", ""},
      {R"({"elementRef":"e","role":"button","name":"OK"})", "missing field `stable`"},
  };
  for (const Case& c : elements) {
    testing::expect_record_case<BrowserObservedElement>(c.text, c.error);
  }
  const std::vector<Case> verifications = {
      {R"({"status":"ok","reason":"r","scrollDeltaX":null})", ""},
      {R"(["ok","r",true])", ""},
      {R"(["ok"])", "invalid length 1, expected struct BrowserStepVerification with 11 elements"},
  };
  for (const Case& c : verifications) {
    testing::expect_record_case<BrowserStepVerification>(c.text, c.error);
  }
  const std::vector<Case> observations = {
      {R"({"url":"u","title":"t","status":"s","summary":"m","elements":[]})", ""},
      {R"(["u","t","s","m",[],"text",0,4,10,true,4])", ""},
      {R"({"url":"u","title":"t","status":"s","summary":"m"})", "missing field `elements`"},
  };
  for (const Case& c : observations) {
    testing::expect_record_case<BrowserObservation>(c.text, c.error);
  }

  // Written forms: an absent target is null, an absent verification and content window absent,
  // a verification of two keys exactly two keys.
  BrowserStep step{.index = 3, .action = "click", .status = "done", .message = "m"};
  EXPECT_EQ(to_json_text(step),
            R"({"index":3,"action":"click","status":"done","message":"m","target":null})");
  step.target = BrowserTarget{};
  step.verification = BrowserStepVerification{.status = "ok", .reason = "r"};
  EXPECT_EQ(
      to_json_text(step),
      R"({"index":3,"action":"click","status":"done","message":"m","target":{"url":null,"elementRef":null,"title":null},"verification":{"status":"ok","reason":"r"}})");
  EXPECT_EQ(
      from_json_text<BrowserStepVerification>(R"({"status":"ok","reason":"r","scrollDeltaX":null})")
          ->scroll_delta_x,
      std::nullopt);
}

}  // namespace
}  // namespace nuvra::domain::connectors::adapters::browser_automation
