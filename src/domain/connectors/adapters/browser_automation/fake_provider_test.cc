// The placeholder browser: URL and element rules, each family's answer, refused actions.
#include "domain/connectors/adapters/browser_automation/fake_provider.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connectors::adapters::browser_automation {
namespace {

namespace bj = boost::json;

// Checks the placeholder browser through its public functions, mostly with tables of small JSON
// inputs and the answer expected for each. Every call is independent of the others, since the
// provider keeps nothing between them. The helper expects valid JSON, because it dereferences the
// parse result directly.
bj::value fake_json(std::string_view text) { return *json::parse(text); }

// The cases separate a blank URL, which ends the search with none, from one of the wrong type,
// which lets the nested URL count. An array as input gives none rather than an error.
TEST(FakeBrowserTest, TargetUrlRules) {
  struct Case {
    const char* input;
    std::optional<std::string> url;
  } cases[] = {
      {R"({"url":"  https://a.example/  "})", "https://a.example/"},
      {R"({"url":"   ","target":{"url":"https://b.example/"}})", std::nullopt},
      {R"({"url":5,"target":{"url":"https://b.example/"}})", "https://b.example/"},
      {R"({"page":{"url":"https://c.example/"}})", "https://c.example/"},
      {R"({})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(browser_target_url(fake_json(c.input)), c.url) << c.input;
}

// A missing URL is no error when observing; the blank page is described with the usual elements
// and session.
TEST(FakeBrowserTest, ObserveWithoutUrlObservesBlankPage) {
  Result<BrowserRunOutput> out = run_fake_browser_provider("browser.observe", bj::object{});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->requested_url, "about:blank");
  ASSERT_TRUE(out->observation);
  EXPECT_EQ(out->observation->title, "Blank Page");
  EXPECT_EQ(out->observation->elements, fake_observed_elements());
  EXPECT_EQ(out->message, "Fake browser observation completed.");
  ASSERT_EQ(out->steps.size(), 1u);
  EXPECT_EQ(out->steps[0].index, 1u);
  EXPECT_EQ(out->session, fake_session_options());
}

// The same empty input that observing accepts is refused here. In the second call the blank before
// the URL is gone from both the title and the step message, which shows that the trimmed form is
// used throughout.
TEST(FakeBrowserTest, NavigateNeedsUrl) {
  Result<BrowserRunOutput> out = run_fake_browser_provider("browser.navigate", bj::object{});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "browser.navigate 需要 url");
  Result<BrowserRunOutput> ok =
      run_fake_browser_provider("browser.navigate", fake_json(R"({"url":" https://a.example/ "})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->observation->title, "Mock page for https://a.example/");
  EXPECT_EQ(ok->steps[0].message, "Requested navigation to https://a.example/");
}

// A reference is taken exactly as given: an empty string stays an empty string, not none, and "
// @e3 " keeps its blanks. A number in the outer member hides a valid nested reference.
TEST(FakeBrowserTest, InteractionElementReference) {
  struct Case {
    const char* input;
    std::optional<std::string> ref;
  } cases[] = {
      {R"({"elementRef":5,"target":{"elementRef":"@e2"}})", std::nullopt},
      {R"({"target":{"elementRef":"@e2"}})", "@e2"},
      {R"({"elementRef":""})", ""},
      {R"({"elementRef":" @e3 "})", " @e3 "},
  };
  for (const Case& c : cases) {
    Result<BrowserRunOutput> out = run_fake_browser_provider("browser.click", fake_json(c.input));
    ASSERT_TRUE(out);
    // Checked before the reference is read, since reading through an empty target would be
    // undefined behaviour.
    ASSERT_TRUE(out->steps[0].target);
    EXPECT_EQ(out->steps[0].target->element_ref, c.ref) << c.input;
    EXPECT_EQ(out->steps[0].action, "click");
    EXPECT_EQ(out->steps[0].status, "placeholder");
  }
}

// The screenshot step keeps its page as target, while the submission and both transfers have none;
// target_null holds that difference.
TEST(FakeBrowserTest, ArtifactsDescribeWithoutBytes) {
  struct Case {
    const char* capability;
    const char* kind;
    bool target_null;
  } cases[] = {
      {"browser.screenshot", "browser_screenshot", false},
      {"browser.submit_form", "browser_external_effect_receipt", true},
      {"browser.upload_file", "browser_upload_handoff", true},
      {"browser.download_file", "browser_download", true},
  };
  for (const Case& c : cases) {
    Result<BrowserRunOutput> out = run_fake_browser_provider(c.capability, bj::object{});
    ASSERT_TRUE(out) << c.capability;
    ASSERT_TRUE(out->artifact);
    EXPECT_EQ(out->artifact->artifact_kind, c.kind);
    EXPECT_EQ(out->artifact->status, "placeholder");
    EXPECT_FALSE(out->observation);
    EXPECT_EQ(!out->steps[0].target.has_value(), c.target_null) << c.capability;
    // Searching the whole serialised answer catches picture data in whichever field it might turn
    // up, not just in the artifact.
    const std::string text = to_json_text(*out);
    EXPECT_EQ(text.find("base64"), std::string::npos);
    EXPECT_EQ(text.find("dataUrl"), std::string::npos);
  }
}

// A browser. prefix is not enough to be accepted, as browser.headless.repair shows, and each
// refusal must name the id it was given.
TEST(FakeBrowserTest, OtherCapabilitiesAreRefused) {
  for (const char* id : {"web.run_recipe", "browser.headless.repair", "web.read"}) {
    Result<BrowserRunOutput> out = run_fake_browser_provider(id, bj::object{});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(),
              std::string("Browser Automation fake provider 不支持 capability ") + id);
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::adapters::browser_automation
