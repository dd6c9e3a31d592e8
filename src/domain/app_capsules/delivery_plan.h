// How a capsule can be delivered: the provider and execution target, the provider connection
// and its authorization, the local command grant, and what the delivery adapter of the target
// says about status, next action and the dry run. Planning writes nothing; every problem
// becomes a text in the plan.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/app_capsules/capsule_store.h"
#include "domain/app_capsules/detection.h"
#include "domain/app_capsules/records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::app_capsules {

struct AppCapsuleDeliveryPlanInput {
  std::optional<std::string> workspace_id;
  std::string capsule_id;
  std::optional<std::string> provider_id;
  std::optional<std::string> execution_target;
  std::optional<std::string> connection_instance_id;
  std::optional<std::string> provider_team_id;
};
// The array form takes 4 to 6 positions: "connectionInstanceId" and "providerTeamId" may be
// left off.
NUVRA_RECORD(AppCapsuleDeliveryPlanInput, "AppCapsuleDeliveryPlanInput",
             field("workspaceId", &T::workspace_id), field("capsuleId", &T::capsule_id),
             field("providerId", &T::provider_id), field("executionTarget", &T::execution_target),
             field("connectionInstanceId", &T::connection_instance_id).defaulted(),
             field("providerTeamId", &T::provider_team_id).defaulted())

struct AppCapsuleDeliveryCheck {
  std::string id;
  std::string label;
  std::string status;  // "ready", "blocked" or "warning"
  std::string message;
};
NUVRA_RECORD(AppCapsuleDeliveryCheck, "AppCapsuleDeliveryCheck", field("id", &T::id),
             field("label", &T::label), field("status", &T::status), field("message", &T::message))

struct AppCapsuleDeliveryDryRun {
  std::string provider_id;
  std::string adapter_id;
  std::string status;
  std::string summary;
  std::string source_kind;
  std::optional<std::string> runtime_recipe_id;
  std::optional<std::string> framework;
  std::optional<std::string> package_manager;
  std::optional<std::string> build_command;
  std::optional<std::string> output_dir;
  std::optional<std::string> target_url;
  std::vector<AppCapsuleDeliveryCheck> checks;
};
NUVRA_RECORD(AppCapsuleDeliveryDryRun, "AppCapsuleDeliveryDryRun",
             field("providerId", &T::provider_id), field("adapterId", &T::adapter_id),
             field("status", &T::status), field("summary", &T::summary),
             field("sourceKind", &T::source_kind), field("runtimeRecipeId", &T::runtime_recipe_id),
             field("framework", &T::framework), field("packageManager", &T::package_manager),
             field("buildCommand", &T::build_command), field("outputDir", &T::output_dir),
             field("targetUrl", &T::target_url), field("checks", &T::checks))

struct AppCapsuleDeliveryPlan {
  std::string capsule_id;
  std::optional<std::string> project_workspace_mode;
  std::string capsule_project_route;
  std::string source_ownership;
  AppCapsuleProjectSignals project_signals;
  std::string provider_id;
  std::string provider_label;
  std::string provider_connector_id;
  std::string provider_auth_kind;
  std::string provider_capability_id;
  std::string provider_resource_kind;
  std::vector<AppCapsuleProviderOption> provider_options;
  std::optional<std::string> provider_connection_instance_id;
  std::optional<std::string> provider_team_id;
  bool provider_team_required = false;
  std::string execution_target;
  std::string adapter_id;
  std::string adapter_label;
  std::string adapter_kind;
  bool adapter_configured = false;
  bool adapter_write_capable = false;
  std::string status;
  std::string reason;
  bool requires_auth = false;
  bool requires_local_command = false;
  bool uses_browser = false;
  bool can_execute_now = false;
  bool write_allowed = false;
  std::string next_action;
  std::optional<std::string> local_command_grant_id;
  std::optional<std::string> local_command_scope_kind;
  std::optional<std::string> local_command_scope_id;
  std::optional<AppCapsuleDeliveryDryRun> dry_run;
  std::vector<std::string> warnings;
};
NUVRA_RECORD(AppCapsuleDeliveryPlan, "AppCapsuleDeliveryPlan", field("capsuleId", &T::capsule_id),
             field("projectWorkspaceMode", &T::project_workspace_mode),
             field("capsuleProjectRoute", &T::capsule_project_route),
             field("sourceOwnership", &T::source_ownership),
             field("projectSignals", &T::project_signals), field("providerId", &T::provider_id),
             field("providerLabel", &T::provider_label),
             field("providerConnectorId", &T::provider_connector_id),
             field("providerAuthKind", &T::provider_auth_kind),
             field("providerCapabilityId", &T::provider_capability_id),
             field("providerResourceKind", &T::provider_resource_kind),
             field("providerOptions", &T::provider_options),
             field("providerConnectionInstanceId", &T::provider_connection_instance_id),
             field("providerTeamId", &T::provider_team_id),
             field("providerTeamRequired", &T::provider_team_required),
             field("executionTarget", &T::execution_target), field("adapterId", &T::adapter_id),
             field("adapterLabel", &T::adapter_label), field("adapterKind", &T::adapter_kind),
             field("adapterConfigured", &T::adapter_configured),
             field("adapterWriteCapable", &T::adapter_write_capable), field("status", &T::status),
             field("reason", &T::reason), field("requiresAuth", &T::requires_auth),
             field("requiresLocalCommand", &T::requires_local_command),
             field("usesBrowser", &T::uses_browser), field("canExecuteNow", &T::can_execute_now),
             field("writeAllowed", &T::write_allowed), field("nextAction", &T::next_action),
             field("localCommandGrantId", &T::local_command_grant_id),
             field("localCommandScopeKind", &T::local_command_scope_kind),
             field("localCommandScopeId", &T::local_command_scope_id), field("dryRun", &T::dry_run),
             field("warnings", &T::warnings))

// What the describe step of an execution target's delivery adapter says.
struct RuntimeAdapterDescriptor {
  std::string adapter_id;
  std::string label;
  std::string runtime_kind;
  std::string provider_id;
  std::string adapter_kind;
  bool configured = false;
  bool write_capable = false;
};
// The provider API adapter of the targets "provider_api" and "provider_mcp": the entry's API
// adapter id, else "provider_api:{provider id}"; "{entry label} API adapter", else "Provider API
// adapter"; kind "provider_api"; never configured; writing only when the entry says so.
RuntimeAdapterDescriptor provider_api_adapter_descriptor(
    const std::optional<PublishProvider>& entry, std::string_view provider_id,
    std::string_view runtime_kind);

// The local command grant a CLI delivery runs under.
struct DeliveryGrant {
  std::string grant_id;
  std::string scope_kind;
  std::string scope_id;
};

struct DeliveryPlanningContext {
  std::vector<std::string> warnings;
  std::optional<std::string> credential_problem;
  std::optional<std::string> provider_team_id;
  std::optional<std::string> local_command_grant_problem;
  AppCapsuleManifest manifest;
  std::vector<DeliveryRecord> delivery_records;
  std::optional<PublishProvider> provider_entry;
  std::string provider_id;
  std::optional<AppCapsuleRuntimeDetection> runtime_detection;
  std::optional<DeliveryGrant> grant;
  std::optional<AppCapsuleExecutionTargetPlan> target_plan;
  bool credential_configured = false;
  bool provider_team_required = false;
};

// What one step planner answers; the plan copies it under the same keys.
struct AppCapsuleDeliveryStep {
  std::string status, reason, next_action;
  bool requires_auth = false, requires_local_command = false, uses_browser = false;
  bool can_execute_now = false, write_allowed = false;
  std::vector<std::string> warnings;
  std::optional<AppCapsuleDeliveryDryRun> dry_run;
  bool copy_grant = false;
};

// Pure planners of one context: every problem is a "blocked_" status, never an error. The
// provider step reads the disk only to test and package the source folder.
AppCapsuleDeliveryStep plan_local_static_delivery_step(const DeliveryPlanningContext& c);
AppCapsuleDeliveryStep plan_provider_api_delivery_step(const DeliveryPlanningContext& c);

struct SourcePackageCheck {
  bool ok = true;
  std::string message;
};

AppCapsuleDeliveryCheck delivery_check(std::string_view id, std::string_view label,
                                       std::string_view status, std::string_view message);
AppCapsuleDeliveryDryRun plan_vercel_api_delivery(const DeliveryPlanningContext& context,
                                                  const PublishProvider& entry,
                                                  bool credential_configured, bool team_ready,
                                                  const std::optional<SourcePackageCheck>& package);
std::optional<AppCapsuleDeliveryDryRun> plan_railway_cli_delivery(
    const DeliveryPlanningContext& context, bool token_configured, bool cli_available);
std::string default_publish_provider(const std::optional<std::string>& explicit_provider,
                                     std::string_view execution_target,
                                     std::string_view source_kind);
std::string default_provider_for_source_kind(std::string_view source_kind);
std::string delivery_target_reason(const DeliveryPlanningContext& context);
std::string publish_provider_label(const std::optional<PublishProvider>& entry,
                                   std::string_view provider_id);
// The order deployment providers are offered in: "vercel" 0, "cloudflare" 1, "railway" 2, any
// other id (in any other letter case too) 9.
int deploy_provider_rank(std::string_view provider_id);
// The product cloud and search hosts come from NUVRA_CLOUD_WEB_BASE_URL and
// NUVRA_WEB_SEARCH_BASE_URL when set.
std::string provider_console_address(std::string_view provider_id);

// NUVRA_TEST_RAILWAY_CLI_AVAILABLE, NUVRA_RAILWAY_CLI_MOCK_JSON, else "railway --version".
bool railway_cli_available();
std::string railway_cli_path();
// The variable's value, untrimmed, when it is set to valid text; none otherwise.
const char* railway_text_env(const char* name);

// None when the capsule does not exist.
Result<std::optional<AppCapsuleDeliveryPlan>> plan_app_capsule_delivery(
    const AppCapsuleDeliveryPlanInput& input);

}  // namespace nuvra::domain::app_capsules
