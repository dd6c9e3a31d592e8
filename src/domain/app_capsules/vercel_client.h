// Deploying a capsule to Vercel through its REST API: the files are listed by SHA-1 in one
// create request, only the files Vercel reports missing are uploaded (on at most six workers),
// the create is sent once more, and the deployment is polled until it is built and, for
// production, its aliases are assigned. Every failure is one message, coded where the user can
// act on it. Blocking: runs on a worker thread and sleeps there between polls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/app_capsules/publishing.h"
#include "domain/app_capsules/records.h"
#include "domain/app_capsules/source_package.h"
#include "utils/error.h"

namespace nuvra::domain::app_capsules {

struct VercelUploadFile {
  std::string relative_path;
  std::filesystem::path absolute_path;
  std::string sha;  // 40 lower-case hex characters
  std::uint64_t size_bytes = 0;
};

struct VercelDeploymentOutcome {
  std::string public_url;
  std::optional<std::string> deployment_id;
  std::optional<std::string> deployment_url;
  std::optional<std::string> inspector_url;
  std::optional<std::string> project_id;
  std::string project_name;
  std::optional<std::string> team_id;
  std::optional<std::string> ready_state;
  boost::json::value response;
};

// "https://api.vercel.com" unless VERCEL_API_BASE_URL names another; no trailing "/".
std::string vercel_api_base_url();
// The domain Vercel names deployments under.
inline constexpr std::string_view kVercelDeploymentDomain = "vercel.app";

// ASCII letters lower-cased, digits kept, every other run of characters one "-"; "-" trimmed
// from both ends, cut to `max_chars` and trimmed again.
std::string deploy_name_slug(std::string_view text, std::size_t max_chars);

std::string vercel_project_name_for(const AppCapsuleManifest& manifest,
                                    const std::vector<DeliveryRecord>& records,
                                    const AppCapsulePublishProviderApiInput& input);
std::string vercel_api_error(long status, std::string_view body);
// Each file read whole with its SHA-1 and size, in order; the first file that does not read
// ends it with "Could not read <path>: <why>".
Result<std::vector<VercelUploadFile>> fingerprint_deploy_files(
    const std::vector<SourcePackageFile>& files);
// The file's digest, the one its upload sends as "x-vercel-digest", is one of `digests`, byte
// for byte.
bool file_digest_in_list(const VercelUploadFile& file, const std::vector<std::string>& digests);

Result<VercelDeploymentOutcome> deploy_app_capsule_to_vercel(
    const AppCapsuleManifest& manifest, const std::vector<DeliveryRecord>& records,
    const AppCapsulePublishProviderApiInput& input);
VercelDeploymentOutcome vercel_dry_run_outcome(const AppCapsuleManifest& manifest,
                                               const std::vector<DeliveryRecord>& records,
                                               const AppCapsulePublishProviderApiInput& input);

// The whole of a file; the system's text when it cannot be read.
Result<std::string> read_deploy_file(const std::filesystem::path& file);

}  // namespace nuvra::domain::app_capsules
