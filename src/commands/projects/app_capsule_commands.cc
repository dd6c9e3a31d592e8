#include "commands/projects/app_capsule_commands.h"

#include <algorithm>

#include <boost/json.hpp>

#include "domain/app_capsules/delivery_plan.h"
#include "domain/app_capsules/detection.h"
#include "invoke/handler_frame.h"
#include "utils/text.h"

namespace nuvra::commands::projects {
namespace {

namespace bj = boost::json;
namespace ac = domain::app_capsules;
using invoke::json_arg;

constexpr std::string_view kSingleHtmlRefused =
    "Single HTML apps use Nuvra Preview and Share; App Publish is reserved for code projects "
    "and provider-hosted apps.";
// Planning, deploying and the hand-off belong to the delivery service, not part of this build.
constexpr std::string_view kNoDeliveryService =
    "app capsule delivery planning is unavailable in this build";

std::optional<std::string_view> given(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = trim(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

template <class Input>
Result<bj::value> delivery_body(const Input& input) {
  NUVRA_TRY_LET(auto capsule, ac::find_app_capsule(input.workspace_id, input.capsule_id));
  if (!capsule) return bj::value(nullptr);
  return fail(std::string(kNoDeliveryService));
}

// Typed answers keep the records' key order; an absent capsule answers null.
Result<std::optional<ac::AppCapsuleDeliveryPlan>> plan_delivery(
    const ac::AppCapsuleDeliveryPlanInput& input) {
  return ac::plan_app_capsule_delivery(input);
}

// The common start of the publish commands: lookup, the single-HTML refusal, then the plan,
// which no planner of this build can make.
template <class Input>
Result<bj::value> publish_body(const Input& input, std::string_view unsupported_kind,
                               std::initializer_list<std::string_view> providers,
                               std::string_view plan_unavailable) {
  NUVRA_TRY_LET(auto capsule, ac::find_app_capsule(input.workspace_id, input.capsule_id));
  if (!capsule) return bj::value(nullptr);
  if (capsule->manifest.source_kind == "single_html") return fail(std::string(kSingleHtmlRefused));
  if constexpr (requires { input.provider_id; }) {
    const std::string_view provider = given(input.provider_id).value_or(*providers.begin());
    if (std::find(providers.begin(), providers.end(), provider) == providers.end()) {
      return fail("{} provider {} publishing is not implemented yet.", provider, unsupported_kind);
    }
  }
  return fail(std::string(plan_unavailable));
}

Result<bj::value> publish_provider_api(const AppCapsulePublishProviderApiInput& input) {
  return publish_body(input, "API", {"vercel", "railway"},
                      "Provider API delivery plan is unavailable");
}

Result<bj::value> publish_provider_cli(const AppCapsulePublishProviderApiInput& input) {
  return publish_body(input, "CLI", {"railway"}, "Provider CLI delivery plan is unavailable");
}

Result<bj::value> publish_nuvra_cloud(const AppCapsulePublishNuvraCloudInput& input) {
  return publish_body(input, "", {}, "Nuvra Cloud delivery plan is unavailable");
}

Result<bj::value> handoff(const AppCapsuleBrowserHandoffInput& input) {
  return delivery_body(input);
}

Result<ac::AppCapsuleRecord> create_draft(const ac::AppCapsuleCreateDraftInput& input) {
  return ac::create_app_capsule_draft(input);
}

Result<std::optional<ac::AppCapsuleRecord>> get_body(const std::optional<std::string>& workspace_id,
                                                     const std::string& capsule_id) {
  return ac::find_app_capsule(workspace_id, capsule_id);
}

Result<std::optional<ac::AppCapsuleRecord>> static_preview_body(
    const std::optional<std::string>& workspace_id, const std::string& capsule_id) {
  return ac::prepare_app_capsule_static_preview(workspace_id, capsule_id);
}

Result<std::vector<ac::AppCapsuleRecord>> list_body(
    const std::optional<ac::AppCapsuleListQuery>& query) {
  return ac::list_app_capsules(query.value_or(ac::AppCapsuleListQuery{}));
}

Result<std::optional<ac::AppCapsuleRecord>> automation_body(
    const ac::AppCapsulePublishAutomationSettingsInput& input) {
  return ac::save_app_capsule_publish_automation(input);
}

Result<ac::AppCapsuleRuntimeDetection> detect_runtime_recipe(
    const ac::AppCapsuleRuntimeDetectInput& input) {
  return ac::detect_app_capsule_runtime_recipe(input);
}

}  // namespace

Status register_app_capsule_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_blocking_command(table, "app_capsule_plan_delivery",
                                         "app_capsule_plan_delivery", plan_delivery,
                                         json_arg<ac::AppCapsuleDeliveryPlanInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(table, "app_capsule_publish_provider_api",
                                         "app_capsule_publish_provider_api", publish_provider_api,
                                         json_arg<AppCapsulePublishProviderApiInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(table, "app_capsule_publish_provider_cli",
                                         "app_capsule_publish_provider_cli", publish_provider_cli,
                                         json_arg<AppCapsulePublishProviderApiInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(table, "app_capsule_publish_nuvra_cloud",
                                         "app_capsule_publish_nuvra_cloud", publish_nuvra_cloud,
                                         json_arg<AppCapsulePublishNuvraCloudInput>("input")));
  NUVRA_TRY(invoke::add_sync_command(table, "app_capsule_create_draft", create_draft,
                                     json_arg<ac::AppCapsuleCreateDraftInput>("input")));
  NUVRA_TRY(invoke::add_sync_command(table, "app_capsule_list", list_body,
                                     json_arg<std::optional<ac::AppCapsuleListQuery>>("query")));
  NUVRA_TRY(invoke::add_blocking_command(table, "app_capsule_get", "app_capsule_get", get_body,
                                         json_arg<std::optional<std::string>>("workspaceId"),
                                         json_arg<std::string>("capsuleId")));
  NUVRA_TRY(invoke::add_blocking_command(table, "app_capsule_prepare_static_preview",
                                         "app_capsule_prepare_static_preview", static_preview_body,
                                         json_arg<std::optional<std::string>>("workspaceId"),
                                         json_arg<std::string>("capsuleId")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "app_capsule_save_publish_automation_settings", automation_body,
      json_arg<ac::AppCapsulePublishAutomationSettingsInput>("input")));
  NUVRA_TRY(invoke::add_sync_command(table, "app_capsule_prepare_browser_handoff", handoff,
                                     json_arg<AppCapsuleBrowserHandoffInput>("input")));
  NUVRA_TRY(invoke::add_sync_command(table, "app_capsule_detect_runtime_recipe",
                                     detect_runtime_recipe,
                                     json_arg<ac::AppCapsuleRuntimeDetectInput>("input")));
  return ok();
}

}  // namespace nuvra::commands::projects
