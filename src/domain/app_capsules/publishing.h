// Publishing a capsule: a Nuvra Link for an address that is already public, and the provider
// commands, which deploy (or take a given public address), record the delivery and register
// it with the product cloud; a failed registration is recorded and the publish still stands.
// Each command holds the capsule's lock from its first read to its last write.
#pragma once

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "domain/app_capsules/records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::app_capsules {

// Carries the inputs of the publish commands and declares their entry points. One input serves
// both the API and the CLI provider command, while the Nuvra Link command has its own, which names
// a public id instead of provider team and project details. In both, the capsule id is the one
// member that is not optional. Every command returns the capsule's record inside an optional
// inside a Result, so a caller checks for an error first and for an absent record second.
struct AppCapsulePublishProviderApiInput {
  std::optional<std::string> workspace_id;
  std::string capsule_id;
  std::optional<std::string> provider_id;
  std::optional<std::string> connection_instance_id;
  std::optional<std::string> provider_team_id;
  std::optional<std::string> project_id;
  std::optional<std::string> company_id;
  // Surrounding blanks do not survive into the record: " proj-1 " is stored as the delivery's
  // source_package_id "proj-1".
  std::optional<std::string> provider_project_id;
  std::optional<std::string> external_url;
  std::optional<std::string> target;
  std::optional<boost::json::value> metadata_json;
  std::optional<std::string> cloud_base_url;
  std::optional<std::string> cloud_access_token;
  // When true, the records are still written to the capsule, but no address is probed and no
  // registration is sent.
  std::optional<bool> dry_run;
};
// Pairs each member with its camelCase outside name. The list is kept by hand, so a member added
// to the struct needs an entry here too, or the record does not know of it.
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
  // The caller's keys are sent on with the registration, joined by a version: {"a":1} goes out as
  // {"a":1,"version":1} for a capsule's first delivery.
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

Result<std::optional<AppCapsuleRecord>> publish_app_capsule_nuvra_cloud(
    const AppCapsulePublishNuvraCloudInput& input);
Result<std::optional<AppCapsuleRecord>> publish_app_capsule_provider_api(
    const AppCapsulePublishProviderApiInput& input);
// Shares its input type with the API command, so a change to that struct reaches both.
Result<std::optional<AppCapsuleRecord>> publish_app_capsule_provider_cli(
    const AppCapsulePublishProviderApiInput& input);

}  // namespace nuvra::domain::app_capsules
