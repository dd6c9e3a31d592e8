// One file of a Vercel deployment sent to Vercel's file store before the deployment is
// created. The upload workers of a deployment call it one file at a time with the client
// settings they share; non-2xx answers go through the deployment's Vercel error mapping.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace nuvra::utils::http_client {
struct HttpRequest;
}

namespace nuvra::domain::app_capsules {

struct VercelDeploymentFile {
  std::string name;  // its name in the deployment
  std::filesystem::path local_path;
  std::string digest;  // sent as "x-vercel-digest"
};

// The deployment's error for a non-2xx answer and its body text ("" when unreadable).
using VercelErrorMapping = std::function<Error(long status, std::string_view body)>;

// `client` carries the shared settings (time-outs, proxies); method, URL, headers and body are
// this upload's. Failures: "Could not read {name}: {cause}" before any request, "Uploading
// {name} to Vercel failed: {cause}" when sending fails, else the mapped error. No retry.
Status upload_vercel_deployment_file(const utils::http_client::HttpRequest& client,
                                     std::string_view upload_url, std::string_view access_token,
                                     const VercelDeploymentFile& file,
                                     const VercelErrorMapping& map_error);

}  // namespace nuvra::domain::app_capsules
