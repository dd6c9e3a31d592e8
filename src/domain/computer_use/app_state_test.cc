// The observation records read from JSON values and written back, against their cases.
#include "domain/computer_use/app_state.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::computer_use {
namespace {

namespace bj = boost::json;

template <class T>
Result<T> read_value(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail(value.error());
  return from_json_value<T>(*value);
}

constexpr std::string_view kMinimal =
    R"({"stateId":"s","windowSignature":"w","app":{},"window":{},"elements":[],)"
    R"("redaction":{"redacted":false}})";

TEST(AppStateTest, AMinimalObservationReadsAndWritesEveryKey) {
  auto state = read_value<AppStateResult>(kMinimal);
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_TRUE(state->related_windows.empty());
  EXPECT_FALSE(state->redaction.driver_diagnostics);
  EXPECT_EQ(state->redaction.element_budget, 0u);
  EXPECT_EQ(json::write(app_state_json(*state), json::Style::kCompact),
            R"({"app":{"appName":null,"bundleId":null,"path":null,"pid":null},"elements":[],)"
            R"("redaction":{"elementBudget":0,"elementsVisited":0,"maxDepth":0,"redacted":false,)"
            R"("rules":[],"truncated":false},"relatedWindows":[],"stateId":"s",)"
            R"("window":{"frame":null,"role":null,"subrole":null,"title":null},)"
            R"("windowSignature":"w"})");
}

TEST(AppStateTest, ReadingRules) {
  struct Case {
    std::string text;
    std::string error;  // a part of it; empty: reads
  };
  const std::string with = R"({"stateId":"s","windowSignature":"w","app":{},"window":{},)";
  const Case cases[] = {
      {R"({"stateId":"s","windowSignature":"w","app":{},"window":{},"elements":[]})",
       "missing field `redaction`"},
      {R"({"windowSignature":"w","app":{},"window":{},"elements":[]})", "missing field `stateId`"},
      {with + R"("elements":[],"relatedWindows":null,"redaction":{"redacted":true}})",
       "expected a sequence"},
      {with + R"("elements":[{"elementId":"e","role":"button","frame":null}],)"
              R"("redaction":{"redacted":true}})",
       ""},
      {with + R"("elements":[{"elementId":"e","role":"button","frame":{"x":1,"y":2,"width":3}}],)"
              R"("redaction":{"redacted":true}})",
       "missing field `height`"},
      {with + R"("elements":[],"redaction":{"redacted":true,"elementBudget":200.0}})", "u32"},
      {with + R"("elements":[],"redaction":{"redacted":true,"elementBudget":200}})", ""},
      {R"({"stateId":"s","windowSignature":"w","app":{"pid":4294967296},"window":{},)"
       R"("elements":[],"redaction":{"redacted":true}})",
       "i32"},
      {R"({"stateId":"s","windowSignature":"w","app":{"pid":-1},"window":{},)"
       R"("elements":[],"redaction":{"redacted":true,"driverDiagnostics":null}})",
       ""},
      {"[]", "AppStateResult"},
  };
  for (const Case& c : cases) {
    auto got = read_value<AppStateResult>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.text << ": " << got.error().text();
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_NE(got.error().text().find(c.error), std::string::npos)
          << c.text << ": " << got.error().text();
    }
  }
}

TEST(AppStateTest, ArrayFormsLeaveDefaultedTailsOut) {
  struct Case {
    std::string_view record, text, outcome;
  };
  const Case cases[] = {
      {"frame", "[1,2,3]", "invalid length 3, expected struct AppStateFrameResult with 4 elements"},
      {"frame", "[1,2,3,4]", R"({"height":4.0,"width":3.0,"x":1.0,"y":2.0})"},
      {"element", R"(["e","button"])",
       R"({"actions":[],"children":[],"elementId":"e","enabled":null,"focused":null,)"
       R"("frame":null,"identifier":null,"label":null,"role":"button","selected":null,)"
       R"("valueSummary":null})"},
      {"element", R"(["e"])", "invalid length 1, expected struct AppStateElementResult with 11 elements"},
      {"related", R"(["s","w","palette"])",
       R"({"elements":[],"frame":null,"kind":"palette","ownerAppName":null,)"
       R"("ownerBundleId":null,"ownerPid":null,"role":null,"stateId":"s","subrole":null,)"
       R"("title":null,"windowSignature":"w"})"},
      {"redaction", "[true]",
       R"({"elementBudget":0,"elementsVisited":0,"maxDepth":0,"redacted":true,"rules":[],)"
       R"("truncated":false})"},
      {"redaction", "{}", "missing field `redacted`"},
      {"redaction", R"([true,[],null,true,5,4,3])",
       R"({"elementBudget":5,"elementsVisited":4,"maxDepth":3,"redacted":true,"rules":[],)"
       R"("truncated":true})"},
  };
  auto outcome = [](auto got) -> std::string {
    if (!got) return got.error().text();
    return json::write(to_json_value(*got), json::Style::kCompact);
  };
  for (const Case& c : cases) {
    std::string got;
    if (c.record == "frame") got = outcome(read_value<AppStateFrameResult>(c.text));
    if (c.record == "element") got = outcome(read_value<AppStateElementResult>(c.text));
    if (c.record == "related") got = outcome(read_value<AppStateRelatedWindowResult>(c.text));
    if (c.record == "redaction") got = outcome(read_value<AppStateRedactionResult>(c.text));
    EXPECT_EQ(got, c.outcome) << c.record << " " << c.text;
  }
}

TEST(AppStateTest, TreesFramesAndDiagnosticsRoundTrip) {
  const std::string text =
      R"({"stateId":"s","windowSignature":"w","app":{"appName":"Notes","pid":7},)"
      R"("window":{"title":"T","frame":{"x":10,"y":0,"width":5.5,"height":2}},)"
      R"("elements":[{"elementId":"a","role":"list","debug":1,"children":[)"
      R"({"elementId":"b","role":"item","children":[{"elementId":"c","role":"text",)"
      R"("valueSummary":"[redacted]","actions":["press"]}]}]}],)"
      R"("relatedWindows":[{"stateId":"s2","windowSignature":"w2","kind":"palette"}],)"
      R"("redaction":{"redacted":true,"rules":["password_fields"],)"
      R"("driverDiagnostics":{"uiaTreeAvailable":true},"truncated":true,"maxDepth":8}})";
  auto state = read_value<AppStateResult>(text);
  ASSERT_TRUE(state) << state.error().text();
  ASSERT_EQ(state->elements.size(), 1u);
  const AppStateElementResult& c = state->elements[0].children.at(0).children.at(0);
  EXPECT_EQ(c.value_summary, "[redacted]");
  EXPECT_TRUE(c.children.empty());
  const bj::value written = app_state_json(*state);
  EXPECT_EQ(written.at("window").at("frame").at("x"), bj::value(10.0));
  EXPECT_TRUE(written.at("window").at("frame").at("x").is_double());
  EXPECT_EQ(written.at("redaction").at("driverDiagnostics"),
            (bj::object{{"uiaTreeAvailable", true}}));
  EXPECT_FALSE(written.at("elements").at(0).as_object().contains("debug"));
  EXPECT_EQ(written.at("relatedWindows").at(0).at("elements"), bj::array());
  // What was written reads back as the same observation.
  auto again = from_json_value<AppStateResult>(written);
  ASSERT_TRUE(again);
  EXPECT_EQ(app_state_json(*again), written);
}

TEST(AppStateTest, ObserveOptionsAndTheirAliases) {
  auto aliased = read_value<ComputerUseAppStateInput>(R"({"app":"Notes","window_title":"Report"})");
  ASSERT_TRUE(aliased) << aliased.error().text();
  EXPECT_EQ(aliased->app_name, "Notes");
  EXPECT_EQ(aliased->window_title, "Report");
  auto empty = read_value<ComputerUseAppStateInput>("{}");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->app_name || empty->target_pid || empty->include_text_values);
  auto negative = read_value<ComputerUseAppStateInput>(R"({"targetPid":-1,"app_name":"A"})");
  ASSERT_TRUE(negative) << negative.error().text();
  EXPECT_EQ(negative->target_pid, -1);
  const std::pair<std::string, std::string> refusals[] = {
      {R"({"app":"A","appName":"B"})", "duplicate field `appName`"},
      {R"({"title":"T","window":"W"})", "duplicate field `windowTitle`"},
      {R"({"includeTextValues":null})", "expected a boolean"},
      {R"({"targetPid":"12"})", "expected i32"},
      {R"({"targetPid":4294967296})", "expected i32"},
      {R"({"target_pid":2147483648})", "expected i32"},
  };
  for (const auto& [text, error] : refusals) {
    auto got = read_value<ComputerUseAppStateInput>(text);
    ASSERT_FALSE(got) << text;
    EXPECT_NE(got.error().text().find(error), std::string::npos) << got.error().text();
  }
}

}  // namespace
}  // namespace nuvra::domain::computer_use
