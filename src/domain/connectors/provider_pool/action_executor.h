// Running one generated provider-pool action: support and reference checks, the readiness
// fixture, the connection's credentials (refreshed first when they ask for it), then the
// read-only page loop, the provider proxy path or a custom runtime. Blocking; nothing is
// written to the provider and no lock is held across a network wait.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/connectors/auth/auth_refresh.h"
#include "domain/connectors/provider_pool/custom_runtimes.h"
#include "domain/connectors/provider_pool/provider_pool_types.h"
#include "utils/error.h"

namespace nuvra::domain::connectors::provider_pool {

// The OAuth refresh of the connection the request names (its registry steps run under the
// registry lock shared by every program); the refreshed state or the provider pool's text.
using ProviderPoolTokenRefresher = Result<auth::LoadedConnectionAuth> (*)(
    const ConnectionActionRequest& request, bool transient_browser_action);
// The program's wiring installs it; until then an expired connection is refused.
void install_provider_pool_token_refresher(ProviderPoolTokenRefresher refresher);

Result<ProviderPoolActionResult> run_provider_pool_action(ConnectionActionRequest request,
                                                          const boost::json::value& input);
Result<ProviderPoolActionResult> execute_provider_pool_http_action(ConnectionActionRequest request,
                                                                   const boost::json::value& input);

struct ProviderPoolActionContract {
  std::string action_ref;
  std::vector<std::string> required_input_fields;
  bool read_only_certified = true;
};
std::optional<ProviderPoolActionContract> provider_pool_action_contract(
    const ConnectionActionRequest& request);

// The eleven custom executor ids.
bool is_registered_custom_executor(std::string_view id);
bool uses_transient_browser_executor(const ConnectionActionRequest& request);
Status check_transient_proxy_allowed(std::optional<std::string_view> transient_executor);
Status check_proxy_endpoint(const ProviderRequestSpec& spec, std::string_view endpoint,
                            std::string_view display_name);

}  // namespace nuvra::domain::connectors::provider_pool
