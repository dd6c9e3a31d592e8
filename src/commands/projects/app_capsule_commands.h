// The app capsule delivery, publish, draft, list, automation, hand-off and detection commands:
// their input records, the capsule lookup over the active projects' capsule folders, the
// listing, the publish automation switch and the source classification. Planning, deploying,
// drafting and the runtime recipe belong to the capsule service, which is not part of this
// build; those bodies answer null for a capsule that does not exist and are refused by name
// otherwise.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::projects {

struct AppCapsuleDeliveryPlanInput {
  std::optional<std::string> workspace_id;
  std::string capsule_id;
  std::optional<std::string> provider_id;
  std::optional<std::string> execution_target;
  std::optional<std::string> connection_instance_id;
  std::optional<std::string> provider_team_id;
};
// The array form takes 4 to 6 positions: the last two may be left off.
NUVRA_RECORD(AppCapsuleDeliveryPlanInput, "AppCapsuleDeliveryPlanInput",
             field("workspaceId", &T::workspace_id), field("capsuleId", &T::capsule_id),
             field("providerId", &T::provider_id), field("executionTarget", &T::execution_target),
             field("connectionInstanceId", &T::connection_instance_id).defaulted(),
             field("providerTeamId", &T::provider_team_id).defaulted())

struct AppCapsulePublishProviderApiInput {
  std::optional<std::string> workspace_id;
  std::string capsule_id;
  std::optional<std::string> provider_id;
  std::optional<std::string> connection_instance_id;
  std::optional<std::string> provider_team_id;
  std::optional<std::string> project_id;
  std::optional<std::string> company_id;
  std::optional<std::string> provider_project_id;
  std::optional<std::string> external_url;
  std::optional<std::string> target;
  std::optional<boost::json::value> metadata_json;
  std::optional<std::string> cloud_base_url;
  std::optional<std::string> cloud_access_token;
  std::optional<bool> dry_run;
};
NUVRA_RECORD(AppCapsulePublishProviderApiInput, "AppCapsulePublishProviderApiInput",
             field("workspaceId", &T::workspace_id), field("capsuleId", &T::capsule_id),
             field("providerId", &T::provider_id),
             field("connectionInstanceId", &T::connection_instance_id),
             field("providerTeamId", &T::provider_team_id), field("projectId", &T::project_id),
             field("companyId", &T::company_id),
             field("providerProjectId", &T::provider_project_id),
             field("externalUrl", &T::external_url), field("target", &T::target),
             field("metadataJson", &T::metadata_json), field("cloudBaseUrl", &T::cloud_base_url),
             field("cloudAccessToken", &T::cloud_access_token), field("dryRun", &T::dry_run))

struct AppCapsulePublishNuvraCloudInput {
  std::optional<std::string> workspace_id;
  std::string capsule_id;
  std::optional<std::string> project_id;
  std::optional<std::string> company_id;
  std::optional<std::string> publish_provider_id;
  std::optional<std::string> external_url;
  std::optional<std::string> public_id;
  std::optional<boost::json::value> metadata_json;
  std::optional<std::string> cloud_base_url;
  std::optional<std::string> cloud_access_token;
  std::optional<bool> dry_run;
};
NUVRA_RECORD(AppCapsulePublishNuvraCloudInput, "AppCapsulePublishNuvraCloudInput",
             field("workspaceId", &T::workspace_id), field("capsuleId", &T::capsule_id),
             field("projectId", &T::project_id), field("companyId", &T::company_id),
             field("publishProviderId", &T::publish_provider_id),
             field("externalUrl", &T::external_url), field("publicId", &T::public_id),
             field("metadataJson", &T::metadata_json), field("cloudBaseUrl", &T::cloud_base_url),
             field("cloudAccessToken", &T::cloud_access_token), field("dryRun", &T::dry_run))

struct AppCapsuleCreateDraftInput {
  std::optional<std::string> workspace_id;
  std::optional<std::string> project_id;
  std::optional<std::string> project_workspace_mode;
  std::string title;
  std::optional<std::string> capsule_kind;
  std::optional<std::string> source_kind;
  std::optional<std::string> source_artifact_id;
  std::optional<std::string> source_path;
  std::optional<std::string> source_html;
  std::optional<boost::json::value> provenance_json;
  std::optional<boost::json::value> metadata_json;
};
NUVRA_RECORD(AppCapsuleCreateDraftInput, "AppCapsuleCreateDraftInput",
             field("workspaceId", &T::workspace_id), field("projectId", &T::project_id),
             field("projectWorkspaceMode", &T::project_workspace_mode), field("title", &T::title),
             field("capsuleKind", &T::capsule_kind), field("sourceKind", &T::source_kind),
             field("sourceArtifactId", &T::source_artifact_id),
             field("sourcePath", &T::source_path), field("sourceHtml", &T::source_html),
             field("provenanceJson", &T::provenance_json), field("metadataJson", &T::metadata_json))

struct AppCapsuleBrowserHandoffInput {
  std::optional<std::string> workspace_id;
  std::string capsule_id;
  std::optional<std::string> provider_id;
  std::optional<std::string> execution_target;
  std::optional<std::string> project_id;
  std::optional<std::string> company_id;
};
NUVRA_RECORD(AppCapsuleBrowserHandoffInput, "AppCapsuleBrowserHandoffInput",
             field("workspaceId", &T::workspace_id), field("capsuleId", &T::capsule_id),
             field("providerId", &T::provider_id), field("executionTarget", &T::execution_target),
             field("projectId", &T::project_id), field("companyId", &T::company_id))

struct AppCapsuleListQuery {
  std::optional<std::string> workspace_id;
  std::optional<std::string> project_id;
  std::optional<std::string> source_artifact_id;
  std::optional<std::uint32_t> limit;
};
NUVRA_RECORD(AppCapsuleListQuery, "AppCapsuleListQuery", field("workspaceId", &T::workspace_id),
             field("projectId", &T::project_id), field("sourceArtifactId", &T::source_artifact_id),
             field("limit", &T::limit))

struct AppCapsulePublishAutomationSettingsInput {
  std::optional<std::string> workspace_id;
  std::string capsule_id;
  bool auto_publish_on_source_change = false;
};
NUVRA_RECORD(AppCapsulePublishAutomationSettingsInput, "AppCapsulePublishAutomationSettingsInput",
             field("workspaceId", &T::workspace_id), field("capsuleId", &T::capsule_id),
             field("autoPublishOnSourceChange", &T::auto_publish_on_source_change))

struct AppCapsuleRuntimeDetectInput {
  std::optional<std::string> source_path;
  std::optional<std::string> source_html;
  std::optional<std::string> content_kind;
};
NUVRA_RECORD(AppCapsuleRuntimeDetectInput, "AppCapsuleRuntimeDetectInput",
             field("sourcePath", &T::source_path), field("sourceHtml", &T::source_html),
             field("contentKind", &T::content_kind))

// A capsule as stored: its folder, "manifest.json" and "delivery-records.json" as read.
struct StoredAppCapsule {
  std::filesystem::path folder;
  boost::json::value manifest;
  boost::json::array delivery_records;
};

// "workspaceId" not given or blank is "local"; a given one passes the identifier rule.
Result<std::string> resolve_app_capsule_workspace(const std::optional<std::string>& workspace_id);

// The capsule of that workspace in the first active project holding it; none when no project
// does. "read {path} failed: …" and "parse {path} failed: …" for files that cannot be used.
Result<std::optional<StoredAppCapsule>> find_app_capsule(
    const std::optional<std::string>& workspace_id, std::string_view capsule_id);

// {"manifest": …, "deliveryRecords": […]}.
boost::json::value app_capsule_record_json(const StoredAppCapsule& capsule);

// The capsules of the workspace, newest "updatedAt" first (stable), cut to the limit.
Result<std::vector<StoredAppCapsule>> list_app_capsules(const AppCapsuleListQuery& query);

// Sets "publishAutomation" in the manifest's "metadataJson" and its "updatedAt", writes it.
Result<std::optional<StoredAppCapsule>> save_app_capsule_publish_automation(
    const AppCapsulePublishAutomationSettingsInput& input);

struct AppCapsuleSourceDetection {
  std::string source_kind;
  double confidence = 0;
  std::string reason;
  bool local_preview_optional = false;
  std::vector<std::string> recommended_targets;
  std::vector<std::string> recommended_execution_targets;
};
NUVRA_RECORD(AppCapsuleSourceDetection, "AppCapsuleSourceDetection",
             field("sourceKind", &T::source_kind), field("confidence", &T::confidence),
             field("reason", &T::reason), field("localPreviewOptional", &T::local_preview_optional),
             field("recommendedTargets", &T::recommended_targets),
             field("recommendedExecutionTargets", &T::recommended_execution_targets))

// The source classification of a path, HTML text and content kind; reads no file.
AppCapsuleSourceDetection describe_project_source_preview(
    const std::optional<std::string>& source_path, const std::optional<std::string>& source_html,
    const std::optional<std::string>& content_kind);

Status register_app_capsule_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::projects
