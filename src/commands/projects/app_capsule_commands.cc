/*
 * Exposes the app capsule domain functions as named invoke commands. The JSON arguments of a call
 * are decoded by the json_arg descriptors into typed parameters, handed to one small adapter
 * function and passed on to the domain call, whose Result becomes the answer. The adapters keep no
 * state and leave decisions to the domain, except that listing replaces a missing query with a
 * default one. Registration is one pass over the command table that stops at the first failure, so
 * the caller has to check the returned Status.
 */
#include "commands/projects/app_capsule_commands.h"

#include <boost/json.hpp>

#include "domain/app_capsules/browser_handoff.h"
#include "domain/app_capsules/delivery_plan.h"
#include "domain/app_capsules/detection.h"
#include "domain/app_capsules/publishing.h"
#include "invoke/handler_frame.h"
#include "utils/text.h"

namespace nuvra::commands::projects {
namespace {

namespace bj = boost::json;
namespace ac = domain::app_capsules;
using invoke::json_arg;

Result<std::optional<ac::AppCapsuleBrowserHandoff>> handoff_body(
    const ac::AppCapsuleBrowserHandoffInput& input) {
  return ac::prepare_app_capsule_browser_handoff(input);
}

// Typed answers keep the records' key order; an absent capsule answers null.
Result<std::optional<ac::AppCapsuleDeliveryPlan>> plan_delivery(
    const ac::AppCapsuleDeliveryPlanInput& input) {
  return ac::plan_app_capsule_delivery(input);
}

Result<std::optional<ac::AppCapsuleRecord>> publish_provider_api(
    const ac::AppCapsulePublishProviderApiInput& input) {
  return ac::publish_app_capsule_provider_api(input);
}

// Takes the same input type as publish_provider_api. The two commands differ only in the domain
// function they reach, so a field added to that input shows up in both.
Result<std::optional<ac::AppCapsuleRecord>> publish_provider_cli(
    const ac::AppCapsulePublishProviderApiInput& input) {
  return ac::publish_app_capsule_provider_cli(input);
}

Result<std::optional<ac::AppCapsuleRecord>> publish_nuvra_cloud(
    const ac::AppCapsulePublishNuvraCloudInput& input) {
  return ac::publish_app_capsule_nuvra_cloud(input);
}

// The result is a plain record, not an optional one: creation has no capsule to look up, so it
// either yields a record or fails.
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
  // A call without a query lists with a default-constructed AppCapsuleListQuery, so the domain
  // function needs no case for a missing query.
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
  // Blocking registrations take the command name twice, sync ones once. Every blocking call here
  // passes the same string both times, so a rename has to change both.
  NUVRA_TRY(invoke::add_blocking_command(table, "app_capsule_plan_delivery",
                                         "app_capsule_plan_delivery", plan_delivery,
                                         json_arg<ac::AppCapsuleDeliveryPlanInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(table, "app_capsule_publish_provider_api",
                                         "app_capsule_publish_provider_api", publish_provider_api,
                                         json_arg<ac::AppCapsulePublishProviderApiInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(table, "app_capsule_publish_provider_cli",
                                         "app_capsule_publish_provider_cli", publish_provider_cli,
                                         json_arg<ac::AppCapsulePublishProviderApiInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(table, "app_capsule_publish_nuvra_cloud",
                                         "app_capsule_publish_nuvra_cloud", publish_nuvra_cloud,
                                         json_arg<ac::AppCapsulePublishNuvraCloudInput>("input")));
  NUVRA_TRY(invoke::add_sync_command(table, "app_capsule_create_draft", create_draft,
                                     json_arg<ac::AppCapsuleCreateDraftInput>("input")));
  NUVRA_TRY(invoke::add_sync_command(table, "app_capsule_list", list_body,
                                     json_arg<std::optional<ac::AppCapsuleListQuery>>("query")));
  // The json_arg descriptors fill the parameters of get_body by position, not by name: workspaceId
  // goes to workspace_id and capsuleId to capsule_id. The workspace may be left out, the capsule
  // id may not.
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
  NUVRA_TRY(invoke::add_sync_command(table, "app_capsule_prepare_browser_handoff", handoff_body,
                                     json_arg<ac::AppCapsuleBrowserHandoffInput>("input")));
  NUVRA_TRY(invoke::add_sync_command(table, "app_capsule_detect_runtime_recipe",
                                     detect_runtime_recipe,
                                     json_arg<ac::AppCapsuleRuntimeDetectInput>("input")));
  // Reached only when every registration above succeeded.
  return ok();
}

}  // namespace nuvra::commands::projects
