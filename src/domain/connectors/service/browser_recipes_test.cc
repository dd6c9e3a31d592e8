// Browser action recipes: the plans of the three recipe intents, their refusals, the click
// rules, and the run loop through a recorded browser route.
#include "domain/connectors/service/browser_recipes.h"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <map>

#include "domain/connectors/service/action_executor.h"
#include "domain/connectors/service/builtin_routes.h"
#include "domain/connectors/service/service_test_support.h"
#include "platform/override.h"
#include "utils/json_reader.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace bj = boost::json;

// A bad literal is reported with EXPECT rather than ASSERT, because ASSERT macros return void and
// cannot stand in a function that returns a value. The caller then goes on with a JSON null, so
// one malformed literal may cause further failures after this first one.
bj::value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : bj::value();
}

// Unwraps two layers, the Result that carries a planning error and the optional that is empty when
// the action is not a recipe intent. Either miss is a test failure and yields an empty plan, so a
// caller that indexes steps should first assert their count or labels.
BrowserActionPlan plan_of(std::string_view action, std::string_view input) {
  auto plan = run_browser_action_recipe("browser_automation", action, parsed(input));
  // The error text is read only on the failed branch, since a successful Result holds no error to
  // ask for.
  EXPECT_TRUE(plan) << (plan ? "" : plan.error().text());
  if (!plan || !*plan) {
    ADD_FAILURE() << "no plan for " << input;
    return {};
  }
  return std::move(**plan);
}

// Any success, even one with an empty optional, comes back as "(planned)". That text equals no
// expected refusal, so a missing refusal shows up as a readable string mismatch.
std::string refusal_of(std::string_view action, std::string_view input) {
  auto plan = run_browser_action_recipe("browser_automation", action, parsed(input));
  if (plan) return "(planned)";
  return plan.error().text();
}

// Joins action and label as "browser.type|type:body", so that one vector comparison checks the
// number of steps, their order, the primitive chosen and the label together.
std::vector<std::string> labels(const BrowserActionPlan& plan) {
  std::vector<std::string> out;
  for (const auto& s : plan.steps) out.push_back(s.action + "|" + s.label);
  return out;
}

TEST(BrowserRecipeClickStep, IdsAndDescriptors) {
  struct Case {
    const char* element;
    std::size_t position;
    const char* id;
    // A null pointer here differs from the text "null": the pointer asks for the default
    // descriptor, while the text is parsed to a JSON null that is expected as it is. The case with
    // targetDescriptor null thus shows that a key present with null still replaces the default.
    const char* descriptor;  // null: the default one of the id
  };
  const Case cases[] = {
      {R"("  Save ")", 0, "Save", nullptr},
      {R"("   ")", 4, "click_5", nullptr},
      // A blank string under the first key does not end the search.
      {R"({"key":"  ","name":"Publish"})", 2, "Publish", nullptr},
      {R"({"key":"  ","label":""})", 2, "click_3", nullptr},
      // A key that is not a string is passed over.
      {R"({"name":7,"label":"  Next "})", 0, "Next", nullptr},
      {R"({"intent":"go"})", 0, "go", nullptr},
      {R"(12)", 1, "click_2", nullptr},
      {R"({"key":"a","targetDescriptor":null})", 0, "a", "null"},
      {R"({"key":"a","target_descriptor":{"x":1}})", 0, "a", R"({"x":1})"},
      {R"({"key":"a","targetDescriptor":"t","target_descriptor":{"x":1}})", 0, "a", R"("t")"},
  };
  for (const Case& c : cases) {
    const BrowserRecipeClickStep step = browser_recipe_click_step(parsed(c.element), c.position);
    EXPECT_EQ(step.id, c.id) << c.element;
    // Builds the default from the expected id, not from step.id, so a wrong id also shows as a
    // wrong descriptor.
    const bj::value expected =
        c.descriptor ? parsed(c.descriptor) : default_click_target_descriptor(c.id);
    EXPECT_EQ(step.target_descriptor, expected) << c.element;
  }
  // The loop takes its default descriptors from the function under test, so it would not notice a
  // change in their shape. This literal pins the shape.
  EXPECT_EQ(
      default_click_target_descriptor("Go"),
      parsed(
          R"({"intent":"click","humanLabel":"Go","role":"button","text":"Go","nearbyText":["Go"]})"));
}

TEST(BrowserRecipes, OnlyTheThreeIntentsOfBrowserAutomationArePlanned) {
  const bj::value input = parsed(R"({"browserActionRecipe":{"steps":[{"action":"open"}]}})");
  // Each pair breaks the match in its own way: a recipe action on another connector, a primitive
  // on the right connector, and a web action that is not a recipe intent.
  for (auto [connector, action] :
       {std::pair{"notion", "web.run_recipe"}, std::pair{"browser_automation", "browser.click"},
        std::pair{"browser_automation", "web.read"}}) {
    auto plan = run_browser_action_recipe(connector, action, input);
    // Success with an empty optional means that the action is not for the planner, which differs
    // from an error. It must be asserted first, as the next line looks inside the Result.
    ASSERT_TRUE(plan);
    EXPECT_FALSE(plan->has_value()) << connector << " " << action;
  }
  EXPECT_TRUE(browser_recipe_runs_natively("browser_automation", "web.run_recipe",
                                           parsed(R"({"providerId":"nuvra-headless"})")));
  // The provider may also be named in a list under runtime, not just by a top-level providerId.
  EXPECT_TRUE(
      browser_recipe_runs_natively("browser_automation", "web.run_recipe",
                                   parsed(R"({"runtime":{"providerIds":["agent-browser"]}})")));
  EXPECT_FALSE(browser_recipe_runs_natively("browser_automation", "web.run_recipe",
                                            parsed(R"({"providerId":"fake-browser"})")));
  // The provider alone is not enough. With web.fill_form the same nuvra-headless request is not
  // native.
  EXPECT_FALSE(browser_recipe_runs_natively("browser_automation", "web.fill_form",
                                            parsed(R"({"providerId":"nuvra-headless"})")));
}

TEST(BrowserRecipes, FillFormFields) {
  // An empty title member is no field; body gets the editor selector; the top-level title
  // then follows it.
  BrowserActionPlan plan = plan_of(
      "web.fill_form", R"({"fields":{"title":"  ","body":" Hello "},"title":"Top","url":"u"})");
  // This must be an ASSERT: the lines below index steps 0 and 1, which would be out of bounds in a
  // shorter plan.
  ASSERT_EQ(labels(plan),
            (std::vector<std::string>{"browser.type|type:body", "browser.type|type:title"}));
  EXPECT_EQ(plan.plan_kind, "web-fill-form-draft");
  EXPECT_FALSE(plan.submit_included);
  const bj::value& body = plan.steps[0].input;
  EXPECT_EQ(body.at("text"), "Hello");
  EXPECT_EQ(body.at("fieldKey"), "body");
  EXPECT_EQ(body.at("url"), "u");
  EXPECT_EQ(body.at("targetDescriptor"),
            parsed(R"({"intent":"fill_form_field","humanLabel":"body","selector":"#tinymce",)"
                   R"("inputName":"body","placeholder":"body","nearbyText":["body"]})"));
  // The selector key has to be present and hold null, since at() throws for a missing key. Only
  // the body field of this plan gets an editor selector.
  EXPECT_TRUE(plan.steps[1].input.at("targetDescriptor").at("selector").is_null());

  // Object members in ascending key order; array elements by key, name or field, else their
  // position; object values by text, value or content with their own descriptor.
  plan = plan_of("web.fill_form", R"({"fields":{"zeta":"z","alpha":{"value":"a",
      "targetDescriptor":{"css":"#a"}},"mid":{"other":"x"}}})");
  // The input lists zeta first, yet alpha leads because object members are sorted by key. The
  // member mid yields no step: its object has none of text, value or content.
  ASSERT_EQ(labels(plan),
            (std::vector<std::string>{"browser.type|type:alpha", "browser.type|type:zeta"}));
  EXPECT_EQ(plan.steps[0].input.at("targetDescriptor"), parsed(R"({"css":"#a"})"));
  plan = plan_of("web.fill_form",
                 R"({"fields":[{"name":"n","content":"c"},"plain",{"field":" ","text":"t"}]})");
  // Made-up names count array elements from 1, not unnamed fields. The plain string at index 1
  // becomes field_2, and the object at index 2, whose field name is blank, becomes field_3.
  EXPECT_EQ(labels(plan),
            (std::vector<std::string>{"browser.type|type:n", "browser.type|type:field_2",
                                      "browser.type|type:field_3"}));

  // The blank value is dropped, which leaves zero fields, and a click does not make up for that.
  // The plan is refused instead of being reduced to a lone click.
  EXPECT_EQ(refusal_of("web.fill_form", R"({"fields":{"a":" "},"clicks":["Go"]})"),
            "web.fill_form requires at least one field.");
  EXPECT_EQ(refusal_of("web.fill_form", "[]"), "web.fill_form requires at least one field.");
}

TEST(BrowserRecipes, FillFormClicksAndSubmit) {
  BrowserActionPlan plan = plan_of("web.fill_form", R"({"title":"T","clicks":["Next",{"x":1}]})");
  // Steps follow the order fields, then clicks. The second click object has no usable id key, so
  // its position 1 gives click_2.
  EXPECT_EQ(labels(plan),
            (std::vector<std::string>{"browser.type|type:title", "browser.click|click:Next",
                                      "browser.click|click:click_2"}));
  EXPECT_EQ(plan.steps[1].input.at("clickKey"), "Next");

  // A summary without a verification refuses; with one, the submit step is the last.
  EXPECT_EQ(refusal_of("web.fill_form", R"({"title":"T","reviewSummary":"ok"})"),
            "submit requires postActionVerification with expectedText or expectedUrlIncludes.");
  // An expectedText of blanks counts as no verification, so the refusal is the same as when the
  // object is absent.
  EXPECT_EQ(refusal_of("web.fill_form", R"({"title":"T","reviewSummary":"ok",
                "verification":{"expectedText":"  "}})"),
            "submit requires postActionVerification with expectedText or expectedUrlIncludes.");
  // The summary may sit inside a submit object, and both it and the verification are accepted in
  // snake_case.
  plan = plan_of("web.fill_form", R"({"title":"T","submit":{"review_summary":" ok "},
      "post_action_verification":{"expected_url_includes":"/done"}})");
  ASSERT_EQ(plan.steps.size(), 2u);
  EXPECT_TRUE(plan.submit_included);
  const bj::value& submit = plan.steps[1].input;
  EXPECT_EQ(plan.steps[1].label, "submit_form");
  // The summary is trimmed from " ok ", while the verification object below keeps the caller's own
  // key spelling and is not rewritten to camelCase.
  EXPECT_EQ(submit.at("reviewSummary"), "ok");
  EXPECT_EQ(submit.at("postActionVerification"), parsed(R"({"expected_url_includes":"/done"})"));
  EXPECT_EQ(submit.at("targetDescriptor").at("humanLabel"), "Submit or publish button");
  plan = plan_of("web.fill_form", R"({"title":"T","reviewSummary":"ok",
      "verification":{"expectedText":"Sent"},"submitTargetDescriptor":{"css":"#send"}})");
  EXPECT_EQ(plan.steps[1].input.at("targetDescriptor"), parsed(R"({"css":"#send"})"));
}

TEST(BrowserRecipes, UploadToSite) {
  EXPECT_EQ(refusal_of("web.upload_to_site", R"({"url":"u","artifactId":"  "})"),
            "web.upload_to_site requires artifactId.");
  // The artifact id is also found inside artifact_ref. The caption becomes a typing step that
  // comes after the upload.
  BrowserActionPlan plan =
      plan_of("web.upload_to_site", R"({"artifact_ref":{"artifact_id":"a1"},"caption":"C"})");
  EXPECT_EQ(plan.plan_kind, "web-upload-to-site-publish-draft");
  ASSERT_EQ(labels(plan), (std::vector<std::string>{"browser.upload_file|upload_file",
                                                    "browser.type|type:caption"}));
  EXPECT_EQ(plan.steps[0].input.at("targetDescriptor"),
            parsed(R"({"intent":"upload_file","humanLabel":"File upload input","inputName":"file",)"
                   R"("role":"input","nearbyText":["upload","file"]})"));
  // Two descriptors compete here, and the one inside the upload object wins over the top-level
  // one.
  plan = plan_of("web.upload_to_site",
                 R"({"artifactId":"a","upload":{"targetDescriptor":{"css":"input"}},
                     "targetDescriptor":{"css":"other"}})");
  ASSERT_EQ(plan.steps.size(), 1u);
  EXPECT_EQ(plan.steps[0].input.at("targetDescriptor"), parsed(R"({"css":"input"})"));
}

TEST(BrowserRecipes, RecipeRefusals) {
  struct Case {
    const char* input;
    const char* error;
  };
  // Errors in the shape of the recipe name a step by its zero-based index, as in steps[1]. Errors
  // found while building a step use its id, which is the given id or key or else the one-based
  // step_1. A case for a later step needs valid steps before it, hence the url on the open step
  // that precedes the 3.
  const Case cases[] = {
      {R"({"recipe":"go"})", "web.run_recipe requires browserActionRecipe."},
      {R"({"browserActionRecipe":{"steps":{}}})", "browserActionRecipe.steps must be an array."},
      {R"({"actionRecipe":{"steps":[]}})", "browserActionRecipe.steps must not be empty."},
      {R"({"recipe":{"steps":[{"action":"open","url":"u"},3]}})",
       "browserActionRecipe.steps[1] must be an object."},
      {R"({"recipe":{"steps":[{"action":"  "}]}})",
       "browserActionRecipe.steps[0].action is required."},
      {R"({"recipe":{"steps":[{"action":" browser.click "}]}})",
       "browserActionRecipe.steps[0].action 'browser.click' is not supported."},
      {R"({"recipe":{"steps":[{"action":"navigate","id":"home"}]}})",
       "browserActionRecipe step home failed: navigate requires url or urlPath."},
      {R"({"recipe":{"steps":[{"action":"type"}]}})",
       "browserActionRecipe step step_1 failed: type requires text/value or valuePath."},
      {R"({"recipe":{"steps":[{"action":"upload","artifactIdPath":"$.missing"}]}})",
       "browserActionRecipe step step_1 failed: upload requires artifactId or artifactIdPath."},
      {R"({"recipe":{"steps":[{"action":"submit"}]}})",
       "browserActionRecipe step step_1 failed: submit requires reviewSummary on the step, "
       "recipe, or input."},
      {R"({"reviewSummary":"ok","recipe":{"steps":[{"action":"submit",
          "verification":{"other":1}}]}})",
       "browserActionRecipe step step_1 failed: submit requires postActionVerification with "
       "expectedText or expectedUrlIncludes."},
      {R"({"recipe":{"steps":[{"action":"publish","key":"go"}]}})",
       "browserActionRecipe step go failed: external effect click requires reviewSummary on the "
       "step, recipe, or input."},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal_of("web.run_recipe", c.input), c.error) << c.input;
}

TEST(BrowserRecipes, RecipeSteps) {
  BrowserActionPlan plan = plan_of("web.run_recipe", R"({
      "url":"https://start","page":{"url":"https://page","name":"N"},"optional":true,
      "browserActionRecipe":{"steps":[
        {"action":"Open","urlPath":"$.page.url"},
        {"action":"navigate","id":"abs","urlPath":"/page/url"},
        {"action":"read"},
        {"action":"fill","key":"name","valuePath":"page.name","confirmed":false},
        {"action":"scroll","delta_y":300},
        {"action":"Click","label":"more","optional":true,"externalEffect":false}
      ]}})");
  // Labels keep the action as written, such as Open and Click, although it is matched without
  // regard to case. The part after the colon is the step's id, key or label, else step_N with N
  // counted from 1, so the third step is step_3.
  ASSERT_EQ(labels(plan), (std::vector<std::string>{
                              "browser.navigate|Open:step_1", "browser.navigate|navigate:abs",
                              "browser.observe|read:step_3", "browser.type|fill:name",
                              "browser.scroll|scroll:step_5", "browser.click|Click:more"}));
  EXPECT_EQ(plan.plan_kind, "browser-action-recipe");
  EXPECT_FALSE(plan.submit_included);
  const auto& s = plan.steps;
  EXPECT_EQ(s[0].input.at("url"), "https://page");
  EXPECT_EQ(s[0].input.at("recipeStepId"), "step_1");
  EXPECT_FALSE(s[0].input.as_object().contains("browserActionRecipe"));
  // The action input is the base of each step's input, but its optional flag must not be
  // inherited. If it were, a click never marked optional could be skipped on failure instead of
  // ending the plan.
  EXPECT_FALSE(s[0].input.as_object().contains("optional"));
  EXPECT_EQ(s[1].input.at("url"), "https://page");
  // The read step names no url of its own, so it keeps the top-level one. The urls of the navigate
  // steps before it do not carry over.
  EXPECT_EQ(s[2].input.at("url"), "https://start");
  EXPECT_EQ(s[3].input.at("text"), "N");
  EXPECT_EQ(s[3].input.at("fieldKey"), "name");
  EXPECT_EQ(s[3].input.at("confirmed"), false);
  EXPECT_EQ(s[3].input.at("targetDescriptor").at("role"), "textbox");
  EXPECT_EQ(s[4].input.at("deltaY"), 300);
  const bj::object& click = s[5].input.as_object();
  EXPECT_EQ(click.at("optional"), true);
  // An optional click gets this short limit when the input sets no timeoutMs, whereas a publish
  // step without one gets 90000.
  EXPECT_EQ(click.at("timeoutMs"), 10000);
  EXPECT_EQ(click.at("confirmed"), true);
  EXPECT_EQ(click.at("clickKey"), "more");
  // An externalEffect of false leaves the key out instead of storing false.
  EXPECT_FALSE(click.contains("externalEffect"));
}

TEST(BrowserRecipes, ExternalEffectClicks) {
  // A summary on the recipe object lets a publish step through with its receipt plan.
  BrowserActionPlan plan = plan_of("web.run_recipe", R"({"browserActionRecipe":{
      "reviewSummary":"Post it","steps":[{"action":"publish","verification":{"x":1}},
      {"action":"click","external_effect":true,"externalEffectKind":" Share "},
      {"action":"effect_click","reviewSummaryPath":"/why"}]},"why":"step says"})");
  ASSERT_EQ(plan.steps.size(), 3u);
  // The plan holds no submit step, yet the flag is set, because external-effect clicks count
  // towards it too.
  EXPECT_TRUE(plan.submit_included);
  const bj::object& publish = plan.steps[0].input.as_object();
  EXPECT_EQ(publish.at("externalEffect"), true);
  EXPECT_EQ(publish.at("externalEffectKind"), "publish");
  EXPECT_EQ(publish.at("timeoutMs"), 90000);
  EXPECT_EQ(publish.at("reviewSummary"), "Post it");
  EXPECT_EQ(publish.at("receipt"),
            parsed(R"({"schemaVersion":"nuvra.browser_action_receipt_plan.v1"})"));
  // A publish step accepts and forwards this object although it has neither expectedText nor
  // expectedUrlIncludes. A submit step with such a verification is refused.
  EXPECT_EQ(publish.at("postActionVerification"), parsed(R"({"x":1})"));
  // The kind is trimmed and lowercased, so " Share " becomes "share".
  EXPECT_EQ(plan.steps[1].input.at("externalEffectKind"), "share");
  // The step's own summary, found through its path, takes precedence over "Post it" on the recipe
  // object.
  EXPECT_EQ(plan.steps[2].input.at("reviewSummary"), "step says");

  // An input timeout stays on every click step.
  plan = plan_of("web.run_recipe", R"({"timeoutMs":5,"reviewSummary":"ok","recipe":{"steps":[
      {"action":"publish"},{"action":"select","optional":true}]}})");
  // The 5 from the input replaces both click defaults, 90000 for the publish step and 10000 for
  // the optional select.
  EXPECT_EQ(plan.steps[0].input.at("timeoutMs"), 5);
  EXPECT_EQ(plan.steps[1].input.at("timeoutMs"), 5);

  plan = plan_of("web.run_recipe", R"({"reviewSummary":"ok","verification":{"expectedText":"x"},
      "recipe":{"steps":[{"action":"submit_form"}]}})");
  EXPECT_TRUE(plan.submit_included);
  EXPECT_EQ(plan.steps[0].input.at("targetDescriptor").at("intent"), "submit_form");
}

// Answers every browser step, failing the steps named in `failures` with their text.
class RecordedBrowser : public ConnectionAdapters {
 public:
  // Mutable because the overridden route method is const. A call appends to steps and inputs
  // together, so the same index in both belongs to one call.
  mutable std::vector<std::string> steps;
  mutable std::vector<bj::value> inputs;
  std::map<std::string, std::string> failures;  // by recipe step id

  ExecutorOutcome run_browser_automation_route(const records::ResolvedConnectionRoute& route,
                                               const bj::value& input,
                                               const std::optional<std::string>&) const override {
    // The route is checked before anything is recorded, so a rejected route leaves no trace in
    // steps.
    if (auto checked = check_browser_automation_route(route); !checked) {
      return std::unexpected(plain_failure(checked.error().text()));
    }
    // Recorded before the failure lookup, so a step that is made to fail still counts as
    // attempted. The stop-and-skip tests rely on this when they compare step counts.
    steps.push_back(route.capability_id);
    inputs.push_back(input);
    const bj::value* id =
        input.is_object() ? input.get_object().if_contains("recipeStepId") : nullptr;
    if (id != nullptr && id->is_string()) {
      auto f = failures.find(std::string(id->get_string()));
      if (f != failures.end()) return std::unexpected(plain_failure(f->second));
    }
    // The output and detail are fixed and easy to recognise, so that a test can check that they
    // reach the step's entry in the folded result.
    return completed_result(route, "did " + route.capability_id,
                            bj::object{{"step", route.capability_id}}, bj::object{{"d", 1}});
  }
};

// Enters through the executor instead of calling the plan runner, so planning, the native hand-on
// and the run loop are covered together. The caller must have a ScopedOverride with a
// RecordedBrowser in place, or the steps would not be recorded.
ExecutorOutcome run_recipe(const bj::value& input) {
  const auto env = test_support::env_with_config();
  ExecuteConnectionCapabilityInput request;
  request.capability_id = "web.run_recipe";
  return execute_connection_action(
      env, request, test_support::route_of("browser_automation", "web.run_recipe", "app:b"), input);
}

TEST(BrowserRecipes, RunLoopFoldsTheSteps) {
  RecordedBrowser browser;
  // Declared after browser so that it is destroyed first and the override never outlives the
  // object it refers to.
  platform::ScopedOverride<ConnectionAdapters> installed(browser);
  // The wording matters: "could not resolve" in the failure of an optional click is what lets the
  // run loop skip it.
  browser.failures["maybe"] = "target could not resolve in the page";
  auto out = run_recipe(parsed(R"({"recipe":{"steps":[{"action":"open","url":"u"},
      {"action":"click","id":"maybe","optional":true},{"action":"observe"}]}})"));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(browser.steps,
            (std::vector<std::string>{"browser.navigate", "browser.click", "browser.observe"}));
  EXPECT_EQ(out->status, "draft_ready");
  EXPECT_EQ(out->capability_id, "web.run_recipe");
  EXPECT_EQ(out->message,
            "Browser action plan completed draft steps; submit_form was not run because "
            "reviewSummary is missing.");
  // targetCapabilityIds lists the planned steps, so browser.click appears even though that step
  // was skipped.
  EXPECT_EQ(
      out->output_json.at("capabilityLowering"),
      parsed(
          R"({"strategy":"web-intent-to-browser-action-plan","sourceCapabilityId":"web.run_recipe",)"
          R"("planKind":"browser-action-recipe","submitIncluded":false,"externalEffectIncluded":false,)"
          R"("targetCapabilityIds":["browser.navigate","browser.click","browser.observe"]})"));
  const bj::array& entries = out->output_json.at("steps").as_array();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0],
            parsed(R"({"index":1,"label":"open:step_1","capabilityId":"browser.navigate",)"
                   R"("status":"completed","message":"did browser.navigate",)"
                   R"("output":{"step":"browser.navigate"},"detail":{"d":1}})"));
  // A skipped entry keeps its index and label, but has neither output nor detail, and a fixed
  // message stands in place of the browser's error text.
  EXPECT_EQ(
      entries[1],
      parsed(
          R"({"index":2,"label":"click:maybe","capabilityId":"browser.click","status":"skipped",)"
          R"("message":"Optional browser click was not confirmed; required steps still run."})"));
  EXPECT_EQ(
      out->detail_json.at("sourceInputShape"),
      parsed(R"({"hasFields":false,"hasBrowserActionRecipe":true,"hasReviewSummary":false})"));
  EXPECT_EQ(out->detail_json.at("adapterId"), "browser_automation");
}

TEST(BrowserRecipes, RunLoopStopsAtARequiredFailure) {
  RecordedBrowser browser;
  platform::ScopedOverride<ConnectionAdapters> installed(browser);
  struct Case {
    const char* step;
    const char* error;
    bool skipped;
  };
  // A skip needs an optional step, a click, and an unresolved target or a timeout. The first case
  // lacks the optional flag, the third has another error text and the fourth is not a click. The
  // second meets the conditions and is skipped.
  const Case cases[] = {
      {R"({"action":"click","id":"x"})", "could not resolve target", false},
      {R"({"action":"click","id":"x","optional":true})", "invocation_timeout after 10s", true},
      {R"({"action":"click","id":"x","optional":true})", "page crashed", false},
      {R"({"action":"type","id":"x","text":"t","optional":true})", "could not resolve", false},
  };
  for (const Case& c : cases) {
    // One recorder serves the whole table, so its steps are cleared and its failures replaced for
    // each case. Otherwise the counts below would add up across cases.
    browser.steps.clear();
    browser.failures = {{"x", c.error}};
    // The trailing read step shows whether the loop went on: two recorded steps mean the click was
    // skipped, one means the action ended there.
    auto out = run_recipe(
        parsed(std::string(R"({"recipe":{"steps":[)") + c.step + R"(,{"action":"read"}]}})"));
    if (c.skipped) {
      ASSERT_TRUE(out) << c.step;
      EXPECT_EQ(browser.steps.size(), 2u);
      continue;
    }
    ASSERT_FALSE(out) << c.step;
    const std::string action =
        parsed(c.step).at("action") == "type" ? "browser.type" : "browser.click";
    EXPECT_EQ(out.error().message,
              "browser action plan step 1 (" + action + ") failed: " + c.error);
    EXPECT_EQ(browser.steps.size(), 1u) << "later steps must not run";
  }
}

TEST(BrowserRecipes, ExecutorPlansOrHandsOn) {
  RecordedBrowser browser;
  platform::ScopedOverride<ConnectionAdapters> installed(browser);
  // A headless recipe reaches the browser route unchanged.
  const bj::value headless = parsed(
      R"({"providerId":"nuvra-headless","browserActionRecipe":{"steps":[{"action":"open"}]}})");
  auto out = run_recipe(headless);
  ASSERT_TRUE(out) << out.error().message;
  // The single recorded call carries web.run_recipe itself, which shows that the recipe was not
  // lowered to browser.navigate.
  EXPECT_EQ(browser.steps, std::vector<std::string>{"web.run_recipe"});
  EXPECT_EQ(browser.inputs.back(), headless);
  // A planning error sends nothing.
  browser.steps.clear();
  auto refused = run_recipe(parsed(R"({"recipe":{"steps":[]}})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "browserActionRecipe.steps must not be empty.");
  EXPECT_TRUE(browser.steps.empty());
  // A reviewed submit completes.
  auto submitted = run_recipe(parsed(R"({"reviewSummary":"ok","verification":{"expectedText":"x"},
      "recipe":{"steps":[{"action":"submit"}]}})"));
  ASSERT_TRUE(submitted) << submitted.error().message;
  // With a reviewed submit in the plan the status is completed, where a plan without one ends as
  // draft_ready.
  EXPECT_EQ(submitted->status, "completed");
  EXPECT_EQ(submitted->message, "Browser action plan completed reviewed external effect.");
  EXPECT_EQ(submitted->detail_json.at_pointer("/sourceInputShape/hasReviewSummary"), true);
}

}  // namespace
}  // namespace nuvra::domain::connectors::service
