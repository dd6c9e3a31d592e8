// Routes of the two built-in lanes that serve when no App Connections route exists: web search
// through the built-in search provider, and web reading and browser actions through the
// headless browser lane. Also the hand-offs of the executor to the adapters of other
// subsystems (image generation, audio, the provider pool, browser automation, web search),
// with the web-intent lowering of browser automation.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/connectors/records/connection_records.h"
#include "domain/connectors/service/action_types.h"
#include "utils/error.h"

namespace nuvra::domain::connectors::web_search {
struct WebSearchRequest;
}  // namespace nuvra::domain::connectors::web_search

namespace nuvra::domain::connectors::service {

// What the search planner makes of one request: whether it names its providers itself, and
// the providers to try in order.
struct WebSearchPlanView {
  bool explicit_request = false;
  std::vector<std::string> provider_ids;
};

// The managed gateway credential of the signed-in cloud account.
struct ManagedGatewayCredentials {
  std::string token;
  std::string base_url;
};

struct ImplicitRouteScope {
  std::string scope_kind;
  std::string scope_id;
  std::string source;
};
ImplicitRouteScope resolve_implicit_route_scope(const ExecuteConnectionCapabilityInput& request);

struct ImplicitSearchProvider {
  std::string provider_id;
  std::string instance_id;
  std::string display_name;
  std::string auth_kind;
  std::string config_summary;
};
// "nuvra-search", the provider of the built-in search route.
const ImplicitSearchProvider& builtin_search_provider();

records::ResolvedConnectionRoute build_implicit_search_route(
    const ExecuteConnectionCapabilityInput& request,
    const std::optional<std::string>& resolution_error, const ImplicitSearchProvider& provider,
    bool planner_fallback);
records::ResolvedConnectionRoute build_headless_browser_route(
    const ExecuteConnectionCapabilityInput& request, const std::string& resolution_error);

using ConnectionRouteResolver = std::function<Result<records::ResolvedConnectionRoute>(
    const ExecuteConnectionCapabilityInput&)>;

// The store's route, else one of the built-in lanes where it may serve: web search without a
// target always; "web.read" and "web.fetch" through the headless lane; "browser." actions and
// "web.run_recipe" only when the input asks for the "nuvra-headless" provider. A request that
// names a target instance gets the store's answer as it is.
Result<records::ResolvedConnectionRoute> resolve_route_with_builtin_fallbacks(
    const ExecuteConnectionCapabilityInput& request, const boost::json::value& input,
    const ConnectionRouteResolver& resolve_in_store);

// True when the input's browser provider ("/providerId", "/browserProvider",
// "/runtime/providerId", then the lists "/providerIds", "/browserProviders",
// "/runtime/providerIds") is `provider_id`.
bool browser_provider_matches(const boost::json::value& input, std::string_view provider_id);

struct WebIntentLowering {
  std::string requested_capability_id;
  std::string browser_capability_id;
  std::string strategy = "web-intent-to-browser-action";
};
// The route a web intent runs on: for the browser automation connector, "web.read" and
// "web.fetch" become "browser.observe" and "web.download_from_site" "browser.download_file";
// every other route stays as it is, without a lowering.
struct LoweredRoute {
  records::ResolvedConnectionRoute route;
  std::optional<WebIntentLowering> lowering;
};
LoweredRoute lower_web_intent_route(const records::ResolvedConnectionRoute& route);
// The input the lowered action gets: an object input names the requested action in
// "requestedToolId".
boost::json::value effective_action_input(const boost::json::value& input,
                                          const std::optional<WebIntentLowering>& lowering);
// The finished result of a lowered action: the requested id, its message and the lowering
// record in output and metadata, and the route as requested.
void apply_web_intent_lowering(ConnectorActionResult& result, const WebIntentLowering& lowering,
                               const records::ResolvedConnectionRoute& requested_route);

// The web search provider the input names on a "nuvra-search" route, by its canonical id.
std::optional<std::string> requested_search_provider_id(const boost::json::value& input);

// The adapters other subsystems provide. The defaults refuse plainly; the program's wiring
// or a test installs real ones with `platform::ScopedOverride<ConnectionAdapters>`.
class ConnectionAdapters {
 public:
  virtual ~ConnectionAdapters() = default;
  // Canonical id of a web search provider, or none.
  virtual std::optional<std::string> find_web_search_provider(std::string_view id) const;
  // The cloud device session refreshed under its refresh lock before a managed search.
  virtual Status refresh_managed_search_credential() const;
  // The search planner's plan of a request; none when no planner is installed.
  virtual std::optional<WebSearchPlanView> plan_web_search(
      const web_search::WebSearchRequest& request) const;
  // None when no cloud account is signed in.
  virtual Result<std::optional<ManagedGatewayCredentials>> load_managed_gateway_credentials() const;
  virtual ExecutorOutcome run_web_search(const records::ResolvedConnectionRoute& route,
                                         const boost::json::value& input,
                                         const boost::json::value& config) const;
  virtual ExecutorOutcome run_image_generate_action(
      const records::ResolvedConnectionRoute& route, const boost::json::value& input,
      const std::optional<std::string>& run_id, const std::optional<std::string>& role_id,
      const std::optional<std::string>& project_id) const;
  // The audio dispatcher for the seven speech providers' connections; any other connector's
  // audio action is refused before anything is sent.
  virtual ExecutorOutcome dispatch_audio_capability(
      const records::ResolvedConnectionRoute& route, const boost::json::value& input,
      const std::optional<std::string>& action_invocation_id,
      const boost::json::value& config) const;
  virtual bool provider_pool_supports(std::string_view connector_id,
                                      std::string_view capability_id) const;
  virtual ExecutorOutcome run_provider_pool_action(const records::ResolvedConnectionRoute& route,
                                                   const boost::json::value& input) const;
  // The route checks of the browser automation lane come first; the default then has no
  // browser runtime to run the action in. `requested` is the web intent a lowered action
  // stands for.
  virtual ExecutorOutcome run_browser_automation_route(
      const records::ResolvedConnectionRoute& route, const boost::json::value& input,
      const std::optional<std::string>& requested) const;
};
const ConnectionAdapters& connection_adapters();

// The browser automation route's own checks: its connector and the twelve actions it runs.
Status check_browser_automation_route(const records::ResolvedConnectionRoute& route);
// One of those twelve actions.
bool is_phase1_browser_capability(std::string_view capability_id);

// The browser adapter sits above this library; the program's wiring installs its route, which
// the default `run_browser_automation_route` then calls after the route checks.
using BrowserAutomationRoute = ExecutorOutcome (*)(const records::ResolvedConnectionRoute& route,
                                                   const boost::json::value& input);
void install_browser_automation_route(BrowserAutomationRoute route);

// The search planner sits above this library; the program's wiring installs it, which the
// default `plan_web_search` then asks.
using WebSearchPlanner = WebSearchPlanView (*)(const web_search::WebSearchRequest& request);
void install_web_search_planner(WebSearchPlanner planner);

// The cloud account sits above this library; the program's wiring installs its reader, which
// the default `load_managed_gateway_credentials` then calls.
using ManagedGatewayCredentialsLoader = Result<std::optional<ManagedGatewayCredentials>> (*)();
void install_managed_gateway_credentials_loader(ManagedGatewayCredentialsLoader loader);
// Likewise its device session refresh, which the default `refresh_managed_search_credential`
// then calls; without one there is no cloud session to refresh and the managed search is refused.
using ManagedSearchCredentialRefresher = Status (*)();
void install_managed_search_credential_refresher(ManagedSearchCredentialRefresher refresher);

// The configuration one web search runs against: stale keys of provider-pool backends
// removed, the managed gateway's credential when the managed provider (or none) is asked for,
// and the serving connection's stored key. A key that cannot be read fails only a request that
// named its provider.
Result<boost::json::value> prepare_web_search_configuration(
    const boost::json::value& config, const records::ResolvedConnectionRoute& route,
    const boost::json::value& input);

// The hand-off of one action to an adapter, or none when no adapter takes it. Runs the
// lowering for browser automation.
std::optional<ExecutorOutcome> dispatch_adapter_handoff(
    const ExecuteConnectionCapabilityInput& request, const records::ResolvedConnectionRoute& route,
    const boost::json::value& input, const boost::json::value& config);

}  // namespace nuvra::domain::connectors::service
