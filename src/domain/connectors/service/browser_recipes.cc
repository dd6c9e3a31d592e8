// The recipe planner and the run loop of browser action plans.
#include "domain/connectors/service/browser_recipes.h"

#include <fmt/core.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <initializer_list>
#include <utility>

#include "domain/connectors/service/action_executor.h"
#include "domain/connectors/service/builtin_routes.h"
#include "utils/json_helpers.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace bj = boost::json;
using Keys = std::initializer_list<std::string_view>;

const Keys kReviewSummaryPointers = {"/reviewSummary", "/review_summary", "/submit/reviewSummary",
                                     "/submit/review_summary"};
const Keys kArtifactPointers = {"/artifactId", "/artifact_id", "/artifact/id",
                                "/artifactRef/artifactId", "/artifact_ref/artifact_id"};
const Keys kRecipePointers = {"/browserActionRecipe", "/browser_action_recipe", "/actionRecipe",
                              "/recipe"};

const bj::value* member(const bj::value& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  return value.get_object().if_contains(key);
}

const bj::value* at_pointer(const bj::value& value, std::string_view pointer) {
  boost::system::error_code ec;
  return value.find_pointer(pointer, ec);
}

const bj::object* first_object_at(const bj::value& input, Keys pointers) {
  for (std::string_view p : pointers) {
    const bj::value* v = at_pointer(input, p);
    if (v != nullptr && v->is_object()) return &v->get_object();
  }
  return nullptr;
}

// The first object at the pointers, else the fallback.
bj::value object_at_or(const bj::value& input, Keys pointers, bj::object fallback) {
  if (const bj::object* given = first_object_at(input, pointers)) return *given;
  return fallback;
}

bool holds_true(const bj::value& value, std::string_view key) {
  const bj::value* v = member(value, key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

std::optional<std::string> text_by_keys(const bj::value& object, Keys keys) {
  return json_object_first_string_of_keys(object, keys);
}

// A path key holds a JSON pointer ("/a/b") or a dotted path ("$.a.b" or "a.b") into the input.
std::optional<std::string> text_by_path_keys(const bj::value& object, Keys path_keys,
                                             const bj::value& input) {
  for (std::string_view key : path_keys) {
    const std::optional<std::string_view> path = json_object_trimmed_str(object, key);
    if (!path) continue;
    std::string pointer;
    if (path->starts_with('/')) {
      pointer = std::string(*path);
    } else {
      std::string_view dotted = *path;
      if (dotted.size() > 1 && dotted.starts_with("$.")) dotted.remove_prefix(2);
      pointer = "/" + std::string(dotted);
      std::replace(pointer.begin() + 1, pointer.end(), '.', '/');
    }
    if (auto found = json_first_string_of_keys(input, {std::string_view(pointer)})) return found;
  }
  return std::nullopt;
}

std::optional<std::string> text_by_keys_or_paths(const bj::value& object, Keys keys, Keys path_keys,
                                                 const bj::value& input) {
  if (auto found = text_by_keys(object, keys)) return found;
  return text_by_path_keys(object, path_keys, input);
}

std::optional<std::string> input_review_summary(const bj::value& input) {
  return json_first_string_of_keys(input, kReviewSummaryPointers);
}

std::optional<std::string> review_summary(const bj::value& step, const bj::value& recipe,
                                          const bj::value& input) {
  if (auto found = text_by_keys_or_paths(step, {"reviewSummary", "review_summary"},
                                         {"reviewSummaryPath", "review_summary_path"}, input)) {
    return found;
  }
  if (auto found = text_by_keys(recipe, {"reviewSummary", "review_summary"})) return found;
  return input_review_summary(input);
}

const bj::value* verification_value(const bj::value& object) {
  for (std::string_view key :
       {"postActionVerification", "post_action_verification", "verification"}) {
    if (const bj::value* v = member(object, key)) return v;
  }
  return nullptr;
}

// The object's post-action verification when it names an expected text or URL part.
const bj::value* post_action_verification(const bj::value& object) {
  const bj::value* v = verification_value(object);
  if (v == nullptr || !v->is_object()) return nullptr;
  if (!text_by_keys(
          *v, {"expectedText", "expected_text", "expectedUrlIncludes", "expected_url_includes"})) {
    return nullptr;
  }
  return v;
}

bool confirmed(const bj::value& step) {
  const bj::value* v = member(step, "confirmed");
  return !(v != nullptr && v->is_bool() && !v->get_bool());
}

bj::array nearby(std::initializer_list<std::string_view> texts) {
  bj::array out;
  for (std::string_view t : texts) out.emplace_back(t);
  return out;
}

bj::value step_target_descriptor(const bj::value& step, std::string_view intent,
                                 std::string_view id) {
  for (std::string_view key : {"targetDescriptor", "target_descriptor"}) {
    if (const bj::value* v = member(step, key)) return *v;
  }
  const std::string_view role = intent == "upload_file"       ? "input"
                                : intent == "fill_form_field" ? "textbox"
                                                              : "button";
  return bj::object{{"intent", intent},
                    {"humanLabel", id},
                    {"role", role},
                    {"text", id},
                    {"nearbyText", nearby({id})}};
}

bj::object copy_of(const bj::value& input) {
  return input.is_object() ? input.get_object() : bj::object();
}

struct FormField {
  std::string key;
  std::string value;
  bj::value target_descriptor;  // null when the field has none of its own
  bool has_descriptor = false;
};

void add_candidate(std::vector<FormField>& fields, std::string_view raw_key,
                   const bj::value& value) {
  const std::string_view key = trim(raw_key);
  if (key.empty()) return;
  FormField field{std::string(key), {}, nullptr, false};
  if (value.is_string()) {
    const std::string_view text = trim(value.get_string());
    if (text.empty()) return;
    field.value = std::string(text);
  } else if (value.is_object()) {
    auto text = text_by_keys(value, {"text", "value", "content"});
    if (!text) return;
    field.value = std::move(*text);
    for (std::string_view k : {"targetDescriptor", "target_descriptor"}) {
      if (const bj::value* d = member(value, k)) {
        field.target_descriptor = *d;
        field.has_descriptor = true;
        break;
      }
    }
  } else {
    return;
  }
  fields.push_back(std::move(field));
}

std::vector<FormField> collect_form_fields(const bj::value& input) {
  std::vector<FormField> fields;
  if (const bj::value* given = member(input, "fields")) {
    if (given->is_object()) {
      std::vector<const bj::key_value_pair*> members;
      for (const auto& kv : given->get_object()) members.push_back(&kv);
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->key() < b->key(); });
      for (const auto* kv : members) add_candidate(fields, kv->key(), kv->value());
    } else if (given->is_array()) {
      std::size_t position = 0;
      for (const bj::value& element : given->get_array()) {
        ++position;
        const std::string key = text_by_keys(element, {"key", "name", "field"})
                                    .value_or(fmt::format("field_{}", position));
        add_candidate(fields, key, element);
      }
    }
  }
  for (std::string_view key : {"title", "body", "caption", "content"}) {
    const bool present =
        std::any_of(fields.begin(), fields.end(), [&](const FormField& f) { return f.key == key; });
    if (present) continue;
    if (auto text = json_first_string_of_keys(input, {"/" + std::string(key)})) {
      fields.push_back({std::string(key), std::move(*text), nullptr, false});
    }
  }
  for (FormField& field : fields) {
    if (field.has_descriptor) continue;
    field.target_descriptor =
        bj::object{{"intent", "fill_form_field"},
                   {"humanLabel", field.key},
                   {"selector", field.key == "body" ? bj::value("#tinymce") : bj::value(nullptr)},
                   {"inputName", field.key},
                   {"placeholder", field.key},
                   {"nearbyText", nearby({field.key})}};
  }
  return fields;
}

void append_field_and_click_steps(const bj::value& input, const std::vector<FormField>& fields,
                                  std::vector<BrowserActionStep>& steps) {
  for (const FormField& field : fields) {
    bj::object step_input = copy_of(input);
    step_input["targetDescriptor"] = field.target_descriptor;
    step_input["text"] = field.value;
    step_input["fieldKey"] = field.key;
    steps.push_back({"browser.type", "type:" + field.key, std::move(step_input)});
  }
  const bj::value* clicks = member(input, "clicks");
  if (clicks == nullptr || !clicks->is_array()) return;
  std::size_t position = 0;
  for (const bj::value& element : clicks->get_array()) {
    BrowserRecipeClickStep click = browser_recipe_click_step(element, position++);
    bj::object step_input = copy_of(input);
    step_input["targetDescriptor"] = std::move(click.target_descriptor);
    step_input["clickKey"] = click.id;
    steps.push_back({"browser.click", "click:" + click.id, std::move(step_input)});
  }
}

Result<BrowserActionStep> form_submit_step(const bj::value& input, std::string summary) {
  const bj::value* verification = post_action_verification(input);
  if (verification == nullptr) {
    return fail("submit requires postActionVerification with expectedText or expectedUrlIncludes.");
  }
  bj::object step_input = copy_of(input);
  step_input["postActionVerification"] = *verification;
  step_input["reviewSummary"] = std::move(summary);
  step_input["targetDescriptor"] = object_at_or(
      input, {"/submitTargetDescriptor", "/submit_target_descriptor", "/submit/targetDescriptor"},
      bj::object{{"intent", "submit_form"},
                 {"humanLabel", "Submit or publish button"},
                 {"role", "button"},
                 {"text", "Submit"},
                 {"nearbyText", nearby({"submit", "publish"})}});
  return BrowserActionStep{"browser.submit_form", "submit_form", std::move(step_input)};
}

// The field, click and submit steps shared by the two form intents.
Result<bool> append_form_steps(const bj::value& input, const std::vector<FormField>& fields,
                               std::vector<BrowserActionStep>& steps) {
  append_field_and_click_steps(input, fields, steps);
  std::optional<std::string> summary = input_review_summary(input);
  if (!summary) return false;
  auto submit = form_submit_step(input, std::move(*summary));
  if (!submit) return std::unexpected(std::move(submit).error());
  steps.push_back(std::move(*submit));
  return true;
}

Result<BrowserActionPlan> plan_fill_form(const bj::value& input) {
  std::vector<FormField> fields = collect_form_fields(input);
  if (fields.empty()) return fail("web.fill_form requires at least one field.");
  BrowserActionPlan plan{"web.fill_form", "web-fill-form-draft", {}, false};
  auto submitted = append_form_steps(input, fields, plan.steps);
  if (!submitted) return std::unexpected(std::move(submitted).error());
  plan.submit_included = *submitted;
  return plan;
}

Result<BrowserActionPlan> plan_upload_to_site(const bj::value& input) {
  if (!json_first_string_of_keys(input, kArtifactPointers)) {
    return fail("web.upload_to_site requires artifactId.");
  }
  BrowserActionPlan plan{"web.upload_to_site", "web-upload-to-site-publish-draft", {}, false};
  bj::object upload_input = copy_of(input);
  upload_input["targetDescriptor"] = object_at_or(
      input,
      {"/uploadTargetDescriptor", "/upload_target_descriptor", "/upload/targetDescriptor",
       "/fileInputTargetDescriptor", "/file_input_target_descriptor", "/targetDescriptor"},
      bj::object{{"intent", "upload_file"},
                 {"humanLabel", "File upload input"},
                 {"inputName", "file"},
                 {"role", "input"},
                 {"nearbyText", nearby({"upload", "file"})}});
  plan.steps.push_back({"browser.upload_file", "upload_file", std::move(upload_input)});
  auto submitted = append_form_steps(input, collect_form_fields(input), plan.steps);
  if (!submitted) return std::unexpected(std::move(submitted).error());
  plan.submit_included = *submitted;
  return plan;
}

std::optional<std::string_view> recipe_verb_action(std::string_view verb) {
  static const std::pair<std::string_view, std::string_view> kVerbs[] = {
      {"open", "browser.navigate"},
      {"navigate", "browser.navigate"},
      {"read", "browser.observe"},
      {"observe", "browser.observe"},
      {"type", "browser.type"},
      {"fill", "browser.type"},
      {"fill_field", "browser.type"},
      {"click", "browser.click"},
      {"select", "browser.click"},
      {"select_card", "browser.click"},
      {"publish", "browser.click"},
      {"effect_click", "browser.click"},
      {"external_effect_click", "browser.click"},
      {"verify", "browser.screenshot"},
      {"capture", "browser.screenshot"},
      {"screenshot", "browser.screenshot"},
      {"upload", "browser.upload_file"},
      {"upload_file", "browser.upload_file"},
      {"submit", "browser.submit_form"},
      {"submit_form", "browser.submit_form"},
      {"scroll", "browser.scroll"},
  };
  for (const auto& [name, action] : kVerbs) {
    if (name == verb) return action;
  }
  return std::nullopt;
}

std::optional<std::string> step_url(const bj::value& step, const bj::value& input) {
  if (auto url = text_by_keys_or_paths(step, {"url"}, {"urlPath"}, input)) return url;
  return json_first_string_of_keys(input, {"/url"});
}

Status add_click_rules(const bj::value& step, const bj::value& recipe, const bj::value& input,
                       std::string_view verb, bj::object& out) {
  const bool external = verb == "external_effect_click" || verb == "effect_click" ||
                        verb == "publish" || holds_true(step, "externalEffect") ||
                        holds_true(step, "external_effect");
  if (external) {
    if (!out.contains("timeoutMs")) out["timeoutMs"] = 90000;
    std::optional<std::string> summary = review_summary(step, recipe, input);
    if (!summary) {
      return fail("external effect click requires reviewSummary on the step, recipe, or input.");
    }
    out["externalEffect"] = true;
    const std::string kind = text_by_keys(step, {"externalEffectKind", "external_effect_kind"})
                                 .value_or(std::string(verb));
    out["externalEffectKind"] = ascii_lowercase(kind);
    out["receipt"] = bj::object{{"schemaVersion", "nuvra.browser_action_receipt_plan.v1"}};
    out["reviewSummary"] = std::move(*summary);
    if (const bj::value* verification = verification_value(step)) {
      out["postActionVerification"] = *verification;
    }
    return ok();
  }
  if (holds_true(step, "optional")) {
    out.erase("externalEffect");
    out.erase("externalEffectKind");
    out["optional"] = true;
    if (!out.contains("timeoutMs")) out["timeoutMs"] = 10000;
  }
  return ok();
}

// The per-action additions of one recipe step; an error is the step's own refusal.
Status add_recipe_step_fields(std::string_view action, std::string_view verb, const std::string& id,
                              const bj::value& step, const bj::value& recipe,
                              const bj::value& input, bj::object& out) {
  if (action == "browser.navigate") {
    auto url = step_url(step, input);
    if (!url) return fail("navigate requires url or urlPath.");
    out["url"] = std::move(*url);
  } else if (action == "browser.observe" || action == "browser.screenshot") {
    if (auto url = step_url(step, input)) out["url"] = std::move(*url);
  } else if (action == "browser.scroll") {
    const bj::value* delta = member(step, "deltaY");
    if (delta == nullptr) delta = member(step, "delta_y");
    if (delta != nullptr) out["deltaY"] = *delta;
  } else if (action == "browser.type") {
    auto text = text_by_keys_or_paths(step, {"text", "value", "content"},
                                      {"valuePath", "textPath", "contentPath"}, input);
    if (!text) return fail("type requires text/value or valuePath.");
    out["text"] = std::move(*text);
    out["targetDescriptor"] = step_target_descriptor(step, "fill_form_field", id);
    out["fieldKey"] = id;
    out["confirmed"] = confirmed(step);
  } else if (action == "browser.click") {
    out["targetDescriptor"] = step_target_descriptor(step, "click", id);
    out["clickKey"] = id;
    out["confirmed"] = confirmed(step);
    return add_click_rules(step, recipe, input, verb, out);
  } else if (action == "browser.upload_file") {
    auto artifact = text_by_keys_or_paths(step, {"artifactId", "artifact_id"},
                                          {"artifactIdPath", "artifact_id_path"}, input);
    if (!artifact) artifact = json_first_string_of_keys(input, kArtifactPointers);
    if (!artifact) return fail("upload requires artifactId or artifactIdPath.");
    out["artifactId"] = std::move(*artifact);
    out["targetDescriptor"] = step_target_descriptor(step, "upload_file", id);
    out["confirmed"] = confirmed(step);
  } else if (action == "browser.submit_form") {
    std::optional<std::string> summary = review_summary(step, recipe, input);
    if (!summary) return fail("submit requires reviewSummary on the step, recipe, or input.");
    const bj::value* verification = post_action_verification(step);
    if (verification == nullptr) verification = post_action_verification(recipe);
    if (verification == nullptr) verification = post_action_verification(input);
    if (verification == nullptr) {
      return fail(
          "submit requires postActionVerification with expectedText or expectedUrlIncludes.");
    }
    out["reviewSummary"] = std::move(*summary);
    out["postActionVerification"] = *verification;
    out["targetDescriptor"] = step_target_descriptor(step, "submit_form", id);
    out["confirmed"] = confirmed(step);
  }
  return ok();
}

Result<BrowserActionPlan> plan_run_recipe(const bj::value& input) {
  const bj::object* recipe_object = first_object_at(input, kRecipePointers);
  if (recipe_object == nullptr) return fail("web.run_recipe requires browserActionRecipe.");
  const bj::value recipe(*recipe_object);
  const bj::value* steps = recipe_object->if_contains("steps");
  if (steps == nullptr || !steps->is_array()) {
    return fail("browserActionRecipe.steps must be an array.");
  }
  if (steps->get_array().empty()) return fail("browserActionRecipe.steps must not be empty.");

  bj::object base = copy_of(input);
  for (std::string_view key :
       {"browserActionRecipe", "browser_action_recipe", "actionRecipe", "recipe", "optional"}) {
    base.erase(key);
  }

  BrowserActionPlan plan{"web.run_recipe", "browser-action-recipe", {}, false};
  std::size_t i = 0;
  for (const bj::value& step : steps->get_array()) {
    if (!step.is_object()) return fail("browserActionRecipe.steps[{}] must be an object.", i);
    const std::optional<std::string_view> written = json_object_trimmed_str(step, "action");
    if (!written) return fail("browserActionRecipe.steps[{}].action is required.", i);
    const std::string verb = ascii_lowercase(*written);
    const std::optional<std::string_view> action = recipe_verb_action(verb);
    if (!action) {
      return fail("browserActionRecipe.steps[{}].action '{}' is not supported.", i, *written);
    }
    const std::string id =
        text_by_keys(step, {"id", "key", "label"}).value_or(fmt::format("step_{}", i + 1));
    bj::object step_input = base;
    step_input["recipeStepId"] = id;
    if (auto added = add_recipe_step_fields(*action, verb, id, step, recipe, input, step_input);
        !added) {
      return fail("browserActionRecipe step {} failed: {}", id, added.error().text());
    }
    if (*action == "browser.submit_form" || holds_true(step_input, "externalEffect")) {
      plan.submit_included = true;
    }
    plan.steps.push_back({std::string(*action), fmt::format("{}:{}", *written, id),
                          bj::value(std::move(step_input))});
    ++i;
  }
  return plan;
}

bool tolerable_step_failure(const BrowserActionStep& step, std::string_view error) {
  return step.action == "browser.click" && holds_true(step.input, "optional") &&
         !holds_true(step.input, "externalEffect") &&
         (error.find("could not resolve") != std::string_view::npos ||
          error.find("invocation_timeout") != std::string_view::npos);
}

}  // namespace

bj::value default_click_target_descriptor(std::string_view id) {
  return bj::object{{"intent", "click"},
                    {"humanLabel", id},
                    {"role", "button"},
                    {"text", id},
                    {"nearbyText", nearby({id})}};
}

BrowserRecipeClickStep browser_recipe_click_step(const bj::value& element, std::size_t position) {
  std::optional<std::string> id;
  if (element.is_string()) {
    const std::string_view text = trim(element.get_string());
    if (!text.empty()) id = std::string(text);
  } else if (element.is_object()) {
    // A blank "key" does not hide the "name" after it.
    id = text_by_keys(element, {"key", "name", "label", "intent"});
  }
  BrowserRecipeClickStep click{id.value_or(fmt::format("click_{}", position + 1)), nullptr};
  if (element.is_object()) {
    for (std::string_view key : {"targetDescriptor", "target_descriptor"}) {
      if (const bj::value* d = element.get_object().if_contains(key)) {
        click.target_descriptor = *d;
        return click;
      }
    }
  }
  click.target_descriptor = default_click_target_descriptor(click.id);
  return click;
}

bool browser_recipe_runs_natively(std::string_view connector_id, std::string_view action_id,
                                  const bj::value& input) {
  return connector_id == "browser_automation" && action_id == "web.run_recipe" &&
         (browser_provider_matches(input, "nuvra-headless") ||
          browser_provider_matches(input, "agent-browser"));
}

Result<std::optional<BrowserActionPlan>> run_browser_action_recipe(std::string_view connector_id,
                                                                   std::string_view action_id,
                                                                   const bj::value& input) {
  if (connector_id != "browser_automation") return std::nullopt;
  if (action_id != "web.fill_form" && action_id != "web.upload_to_site" &&
      action_id != "web.run_recipe") {
    return std::nullopt;
  }
  Result<BrowserActionPlan> plan = action_id == "web.fill_form"        ? plan_fill_form(input)
                                   : action_id == "web.upload_to_site" ? plan_upload_to_site(input)
                                                                       : plan_run_recipe(input);
  if (!plan) return std::unexpected(std::move(plan).error());
  return std::optional<BrowserActionPlan>(std::move(*plan));
}

ExecutorOutcome run_browser_action_plan(const records::ResolvedConnectionRoute& route,
                                        const BrowserActionPlan& plan, const bj::value& input) {
  const ConnectionAdapters& adapters = connection_adapters();
  bj::array entries;
  std::size_t n = 0;
  for (const BrowserActionStep& step : plan.steps) {
    ++n;
    records::ResolvedConnectionRoute sub_route = route;
    sub_route.capability_id = step.action;
    ExecutorOutcome done =
        adapters.run_browser_automation_route(sub_route, step.input, std::nullopt);
    if (done) {
      entries.push_back(bj::object{{"index", n},
                                   {"label", step.label},
                                   {"capabilityId", step.action},
                                   {"status", done->status},
                                   {"message", done->message},
                                   {"output", std::move(done->output_json)},
                                   {"detail", std::move(done->detail_json)}});
      continue;
    }
    if (tolerable_step_failure(step, done.error().message)) {
      entries.push_back(bj::object{
          {"index", n},
          {"label", step.label},
          {"capabilityId", step.action},
          {"status", "skipped"},
          {"message", "Optional browser click was not confirmed; required steps still run."}});
      continue;
    }
    return std::unexpected(plain_failure(fmt::format("browser action plan step {} ({}) failed: {}",
                                                     n, step.action, done.error().message)));
  }

  bj::array targets;
  for (const BrowserActionStep& step : plan.steps) targets.emplace_back(step.action);
  const bj::object lowering{{"strategy", "web-intent-to-browser-action-plan"},
                            {"sourceCapabilityId", plan.source_capability_id},
                            {"planKind", plan.plan_kind},
                            {"submitIncluded", plan.submit_included},
                            {"externalEffectIncluded", plan.submit_included},
                            {"targetCapabilityIds", std::move(targets)}};
  const std::string status = plan.submit_included ? "completed" : "draft_ready";
  const std::string message =
      plan.submit_included
          ? "Browser action plan completed reviewed external effect."
          : "Browser action plan completed draft steps; submit_form was not run because "
            "reviewSummary is missing.";
  bj::object output{{"capabilityId", route.capability_id},
                    {"status", status},
                    {"message", message},
                    {"capabilityLowering", lowering},
                    {"steps", std::move(entries)}};
  bj::object metadata{
      {"adapterId", "browser_automation"},
      {"capabilityLowering", lowering},
      {"sourceInputShape",
       bj::object{{"hasFields", member(input, "fields") != nullptr},
                  {"hasBrowserActionRecipe", first_object_at(input, kRecipePointers) != nullptr},
                  {"hasReviewSummary", input_review_summary(input).has_value()}}}};
  ConnectorActionResult result =
      completed_result(route, message, std::move(output), std::move(metadata));
  result.status = status;
  return result;
}

}  // namespace nuvra::domain::connectors::service
