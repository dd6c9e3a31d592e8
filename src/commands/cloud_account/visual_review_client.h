// The one client through which an image-and-text question reaches a vision model: it picks
// the model, resolves its endpoint and key, sends the request in the model's dialect and, on
// the product cloud's managed route, recovers once from an expired gateway credential by
// refreshing the device session, provided the signed-in account did not change meanwhile.
// Every failure is one "visual_review_" code.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/cloud_account/cloud_account.h"
#include "utils/error.h"

namespace nuvra::domain::connectors::service {
struct VisualModelFailure;
}

namespace nuvra::commands::cloud_account {

struct VisualReviewRequest {
  std::chrono::milliseconds request_timeout{180000};
  std::string prompt;
  std::vector<std::string> images;  // standard Base64 of each image's bytes
  std::optional<std::string> provider_id;
  std::optional<std::string> model_id;
  std::uint32_t max_output_tokens = 4096;
  // Looked at while a request waits: true ends it, and nothing more is sent.
  std::function<bool()> cancelled;
};

struct VisualReviewAnswer {
  std::string text;
  std::string provider_id;
  std::string model;
  std::string transport;  // "json" or "sse"
  std::optional<boost::json::value> usage;
};

struct VisualReviewCandidate {
  std::string provider_id;
  std::string model_id;
  bool operator==(const VisualReviewCandidate&) const = default;
};

// Who is signed in, compared byte for byte before and after a refresh.
struct CloudAccountIdentity {
  std::string account_id, device_id, cloud_base_url, gateway_base_url, organization_id,
      workspace_id;
  bool operator==(const CloudAccountIdentity&) const = default;
};
CloudAccountIdentity cloud_account_identity_snapshot(const CloudAccountSummary& view);

// Both ids pick that pair (checked, not health-filtered); neither runs the automatic choice
// over the primary model, the fallbacks and every configured model, skipping disabled ones,
// ones without image input and routes whose health forbids them. `route_allowed` is the health
// check of the automatic choice.
Result<VisualReviewCandidate> select_visual_review_model(
    const boost::json::value& config, const std::optional<std::string>& provider_id,
    const std::optional<std::string>& model_id,
    const std::function<bool(const boost::json::value& config, std::string_view provider,
                             std::string_view model, const boost::json::object& entry)>&
        route_allowed);

// The request layer's failure as the client's code.
std::string visual_review_error_code(const domain::connectors::service::VisualModelFailure& f);

// What the client reads and runs outside itself; the defaults are the program's own.
struct VisualReviewServices {
  std::function<Result<boost::json::value>()> load_config;
  std::function<Result<boost::json::value>()> load_managed_config;
  std::function<Result<CloudAccountSummary>()> account_view;
  std::function<Result<CloudAccountSummary>()> refresh_account;
  std::function<bool(const boost::json::value&, std::string_view, std::string_view,
                     const boost::json::object&)>
      route_allowed;
};
VisualReviewServices default_visual_review_services();

// Blocking; the caller bounds the whole call with its own time-out.
Result<VisualReviewAnswer> run_visual_review_request(const VisualReviewRequest& request,
                                                     const VisualReviewServices& services);
Result<VisualReviewAnswer> run_visual_review_request(const VisualReviewRequest& request);

// Makes the chat image answers and the presentation reviews use this client.
void install_cloud_visual_model_client();

}  // namespace nuvra::commands::cloud_account
