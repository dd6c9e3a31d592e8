// The app capsule commands: get, list, drafts, runtime detection, the local preview and the
// publish automation switch run the capsule store's bodies; delivery planning, publishing and
// the browser hand-off answer null for a capsule that does not exist and are refused by name
// otherwise until their service is part of the build.
#pragma once

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "domain/app_capsules/capsule_store.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::projects {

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

Status register_app_capsule_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::projects
