// Publishing a capsule to Railway: through its GraphQL API and the "/up" upload of a gzip tar
// of the source package (project, environment and service found again through the capsule's
// published records), or through the Railway command-line tool run in the source folder. Both
// give a RailwayPublishResult; the tool's output is redacted wherever it is kept or shown.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/app_capsules/provider_tokens.h"
#include "domain/app_capsules/publishing.h"
#include "domain/app_capsules/records.h"
#include "domain/app_capsules/vercel_client.h"
#include "utils/error.h"

namespace nuvra::domain::app_capsules {

// Railway's public app domain, and the sub-domain it names generated services under.
inline constexpr std::string_view kRailwayPublicAppDomain = "railway.app";
inline constexpr std::string_view kRailwayGeneratedServiceDomain = "up.railway.app";

struct RailwayPublishResult {
  std::string url;
  std::optional<std::string> deployment_id;
  std::optional<std::string> project_id;
  std::optional<std::string> service_id;
  std::optional<std::string> environment_id;
  std::optional<std::string> domain;
  std::optional<std::string> status;
  boost::json::value raw;
};

// What the provider-API publish records of a deployment.
struct ProviderPublishOutcome {
  std::string url;
  std::optional<std::string> deployment_id;
  std::optional<std::string> project_id;
  std::optional<std::string> status;
  boost::json::value raw;
};

struct RailwayDeployTarget {
  std::string project_id;
  std::string environment_id;
  std::optional<std::string> service_id;
  bool from_saved_record = false;
};

struct RailwayUploadResult {
  std::string deployment_id;
  std::optional<std::string> logs_url;
  std::optional<std::string> deployment_domain;
};

// The command-line route and the results shared by both routes.
std::optional<std::string> metadata_string(const AppCapsulePublishProviderApiInput& input,
                                           std::string_view key);
std::optional<std::string> railway_project_id_for(const AppCapsulePublishProviderApiInput& input);
std::string redact_token(std::string_view text, std::string_view token);
std::optional<std::string> railway_url_in_text(std::string_view text);
std::optional<RailwayPublishResult> railway_publish_result_from_json(
    const boost::json::value& value, const AppCapsulePublishProviderApiInput& input);
RailwayPublishResult railway_dry_run_result(const AppCapsuleManifest& manifest,
                                            const AppCapsulePublishProviderApiInput& input);
Result<boost::json::value> wait_railway_deployment_live(const RailwayAccessToken& token,
                                                        std::string_view deployment_id);
Result<RailwayPublishResult> publish_railway_cli(const AppCapsuleManifest& manifest,
                                                 const AppCapsulePublishProviderApiInput& input);
ProviderPublishOutcome railway_publish_outcome(const RailwayPublishResult& result);
ProviderPublishOutcome vercel_publish_outcome(const VercelDeploymentOutcome& outcome);

// The API route.
Result<boost::json::value> railway_graphql_call(const RailwayAccessToken& token,
                                                std::string_view document,
                                                const boost::json::value& variables);
std::optional<RailwayDeployTarget> saved_railway_target(const std::vector<DeliveryRecord>& records);
// The upload base: the GraphQL endpoint without a trailing "/" and "/graphql/v2".
std::string railway_upload_base();
// A not-found answer is none.
Result<std::optional<RailwayUploadResult>> upload_railway_source_archive(
    const RailwayAccessToken& token, const RailwayDeployTarget& target, const std::string& archive);
// The gzip (level 6) tar of the package's files, in package order.
Result<std::string> railway_source_archive(const SourcePackage& package);
Result<RailwayPublishResult> deploy_app_capsule_to_railway(
    const AppCapsuleManifest& manifest, const std::vector<DeliveryRecord>& records,
    const AppCapsulePublishProviderApiInput& input);

}  // namespace nuvra::domain::app_capsules
