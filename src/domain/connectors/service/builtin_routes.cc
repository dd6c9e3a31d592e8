// The built-in lanes' routes and the executor's hand-offs to other subsystems' adapters.
#include "domain/connectors/service/builtin_routes.h"

#include <fmt/core.h>

#include <atomic>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "domain/connectors/adapters/audio/audio_dispatcher.h"
#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/provider_pool/action_executor.h"
#include "domain/connectors/provider_pool/request_tables.h"
#include "domain/connectors/service/action_configuration.h"
#include "domain/connectors/service/action_executor.h"
#include "domain/connectors/web_search/web_search.h"
#include "platform/override.h"
#include "utils/installed_hooks.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace bj = boost::json;

std::string trimmed(const std::optional<std::string>& text) {
  return text ? std::string(trim(*text)) : std::string();
}

records::ResolvedConnectionRoute implicit_route_frame(const ImplicitRouteScope& scope,
                                                      const std::string& now) {
  records::ResolvedConnectionRoute route;
  route.instance.kind = "app";
  route.instance.status = "configured";
  route.instance.created_at = now;
  route.instance.updated_at = now;
  route.grant.scope_kind = scope.scope_kind;
  route.grant.scope_id = scope.scope_id;
  route.grant.status = "active";
  route.grant.created_at = now;
  route.grant.updated_at = now;
  route.scope_match = {scope.scope_kind, scope.scope_id, scope.source};
  return route;
}

const std::string_view kBrowserRouteActions[] = {"browser.navigate",
                                                 "browser.type",
                                                 "browser.click",
                                                 "browser.scroll",
                                                 "browser.observe",
                                                 "browser.screenshot",
                                                 "browser.upload_file",
                                                 "browser.submit_form",
                                                 "browser.download_file",
                                                 "browser.headless.repair",
                                                 "browser.headless.inspect",
                                                 "web.run_recipe"};

std::optional<std::string> effective_project_id(const ExecuteConnectionCapabilityInput& request) {
  if (request.project_id && !is_blank(*request.project_id)) return request.project_id;
  // Only the exact word names a project scope: " project" or "Project" is some other scope.
  if (request.scope_kind == "project" && request.scope_id) {
    return request.scope_id;
  }
  return std::nullopt;
}

// The provider pool's view of the routed action: the instance's manifest and state first,
// the route's detail second.
provider_pool::ConnectionActionRequest provider_pool_request_of(
    const records::ResolvedConnectionRoute& route) {
  provider_pool::ConnectionActionRequest request;
  request.request_id = route.route_id;
  request.action = route.capability_id;
  request.provider_id = route.connector_id;
  request.connection_instance_id = route.instance.id;
  request.connector_config_key = route.connector_id;
  request.display_name = route.instance.display_name;
  request.auth_kind = route.instance.auth_kind;
  request.first_document = route.instance.metadata_json;
  request.second_document = route.detail_json;
  request.grant_scope_kind = route.grant.scope_kind;
  request.grant_scope_id = route.grant.scope_id;
  return request;
}

}  // namespace

ImplicitRouteScope resolve_implicit_route_scope(const ExecuteConnectionCapabilityInput& request) {
  const std::string role = trimmed(request.role_id);
  if (!role.empty()) return {"role", role, "implicit-role-fallback"};
  const std::string project = trimmed(request.project_id);
  if (!project.empty()) return {"project", project, "implicit-project-fallback"};
  std::string kind = trimmed(request.scope_kind);
  std::string id = trimmed(request.scope_id);
  return {kind.empty() ? "organization" : kind, id.empty() ? "default" : id,
          "implicit-scope-fallback"};
}

const ImplicitSearchProvider& builtin_search_provider() {
  static const ImplicitSearchProvider provider{"nuvra-search", "app:nuvra-search", "Nuvra Search",
                                               "built-in", "Built in Nuvra"};
  return provider;
}

records::ResolvedConnectionRoute build_implicit_search_route(
    const ExecuteConnectionCapabilityInput& request,
    const std::optional<std::string>& resolution_error, const ImplicitSearchProvider& provider,
    bool planner_fallback) {
  const ImplicitRouteScope scope = resolve_implicit_route_scope(request);
  records::ResolvedConnectionRoute route = implicit_route_frame(scope, now_rfc3339());
  const std::string tail = provider.provider_id + ":" + scope.scope_kind + ":" + scope.scope_id;
  route.route_id = "implicit-route:" + tail;
  route.capability_id = "web.search";
  route.connector_id = provider.provider_id;
  route.instance.id = provider.instance_id;
  route.instance.connector_id = provider.provider_id;
  route.instance.source_kind = "app";
  route.instance.display_name = provider.display_name;
  route.instance.auth_kind = provider.auth_kind;
  route.instance.config_summary = provider.config_summary;
  route.instance.capability_ids = {"web.search"};
  route.instance.metadata_json = bj::object{{"adapterId", "web_search"},
                                            {"providerId", provider.provider_id},
                                            {"defaultFallback", planner_fallback},
                                            {"implicitPreferredProvider", !planner_fallback},
                                            {"credentialRequired", !planner_fallback}};
  route.grant.id = "implicit:" + tail;
  route.grant.instance_id = provider.instance_id;
  route.grant.capability_id = "web.search";
  route.grant.grantee_label = "Nuvra 默认搜索";
  route.detail_json = bj::object{
      {"fallback", planner_fallback},
      {"implicit", true},
      {"preferredProviderFallback", !planner_fallback},
      {"providerSelectionAuthority",
       planner_fallback ? "search_planner" : "explicit_connection_route"},
      {"reason",
       planner_fallback
           ? "No explicit App Connections route was selected; Nuvra Search planner will choose "
             "from connected web.search providers and use the built-in provider only as a "
             "permitted fallback."
           : "No active App Connections route was found; Nuvra used a connected web.search "
             "provider before the built-in fallback."},
      {"routeResolutionError",
       resolution_error ? bj::value(*resolution_error) : bj::value(nullptr)}};
  return route;
}

records::ResolvedConnectionRoute build_headless_browser_route(
    const ExecuteConnectionCapabilityInput& request, const std::string& resolution_error) {
  const ImplicitRouteScope scope = resolve_implicit_route_scope(request);
  records::ResolvedConnectionRoute route = implicit_route_frame(scope, now_rfc3339());
  const std::string capability(trim(request.capability_id));
  route.route_id =
      "implicit-route:browser_automation:nuvra-headless:" + scope.scope_kind + ":" + scope.scope_id;
  route.capability_id = capability;
  route.connector_id = "browser_automation";
  route.instance.id = "app:browser_automation";
  route.instance.connector_id = "browser_automation";
  route.instance.source_kind = "nuvra-local";
  route.instance.display_name = "Nuvra Headless Browser";
  route.instance.auth_kind = "built-in";
  route.instance.config_summary = "Built in Nuvra headless browser lane";
  route.instance.capability_ids = {capability};
  route.instance.metadata_json = bj::object{{"adapterId", "browser_automation"},
                                            {"providerId", "nuvra-headless"},
                                            {"implicit", true},
                                            {"lane", "headless"},
                                            {"loginState", "not-available"},
                                            {"persistentProfile", false},
                                            {"rawDomIncluded", false},
                                            {"rawScreenshotBytesIncluded", false}};
  route.grant.id = "implicit:browser_automation:" + scope.scope_kind + ":" + scope.scope_id;
  route.grant.instance_id = "app:browser_automation";
  route.grant.capability_id = capability;
  route.grant.grantee_label = "Nuvra Headless Browser";
  route.detail_json = bj::object{
      {"implicit", true},
      {"lane", "headless"},
      {"providerId", "nuvra-headless"},
      {"reason",
       "No active App Connections route was found; Nuvra used the built-in headless browser "
       "lane requested by the caller."},
      {"routeResolutionError", resolution_error}};
  return route;
}

Result<records::ResolvedConnectionRoute> resolve_route_with_builtin_fallbacks(
    const ExecuteConnectionCapabilityInput& request, const bj::value& input,
    const ConnectionRouteResolver& resolve_in_store) {
  ExecuteConnectionCapabilityInput trimmed_request = request;
  trimmed_request.capability_id = std::string(trim(request.capability_id));
  const std::string& capability = trimmed_request.capability_id;
  const bool targeted =
      request.target_instance_id.has_value() && !is_blank(*request.target_instance_id);
  auto resolved = resolve_in_store(trimmed_request);
  if (resolved || targeted) return resolved;
  const std::string error = resolved.error().text();
  if (capability == "web.search") {
    return build_implicit_search_route(trimmed_request, error, builtin_search_provider(), true);
  }
  const bool headless = browser_provider_matches(input, "nuvra-headless");
  const bool lane =
      capability == "web.read" || capability == "web.fetch" ||
      (headless && (capability.starts_with("browser.") || capability == "web.run_recipe"));
  if (lane) return build_headless_browser_route(trimmed_request, error);
  return resolved;
}

bool browser_provider_matches(const bj::value& input, std::string_view provider_id) {
  boost::system::error_code ec;
  for (std::string_view p : {"/providerId", "/browserProvider", "/runtime/providerId"}) {
    const bj::value* v = input.find_pointer(p, ec);
    if (v != nullptr && v->is_string() && trim(v->get_string()) == provider_id) return true;
  }
  for (std::string_view p : {"/providerIds", "/browserProviders", "/runtime/providerIds"}) {
    const bj::value* v = input.find_pointer(p, ec);
    if (v == nullptr || !v->is_array()) continue;
    for (const bj::value& item : v->get_array()) {
      if (item.is_string() && trim(item.get_string()) == provider_id) return true;
    }
  }
  return false;
}

LoweredRoute lower_web_intent_route(const records::ResolvedConnectionRoute& route) {
  LoweredRoute out{route, std::nullopt};
  if (route.connector_id != "browser_automation") return out;
  const std::string& id = route.capability_id;
  if (id == "web.read" || id == "web.fetch") {
    out.lowering = WebIntentLowering{id, "browser.observe"};
  } else if (id == "web.download_from_site") {
    out.lowering = WebIntentLowering{id, "browser.download_file"};
  }
  if (out.lowering) out.route.capability_id = out.lowering->browser_capability_id;
  return out;
}

bj::value effective_action_input(const bj::value& input,
                                 const std::optional<WebIntentLowering>& lowering) {
  bj::value effective = input;
  if (lowering && effective.is_object()) {
    effective.as_object()["requestedToolId"] = lowering->requested_capability_id;
  }
  return effective;
}

void apply_web_intent_lowering(ConnectorActionResult& result, const WebIntentLowering& lowering,
                               const records::ResolvedConnectionRoute& requested_route) {
  std::optional<std::string> message;
  if (result.status == "completed") {
    if (lowering.requested_capability_id == "web.read") message = "Nuvra web read completed.";
    if (lowering.requested_capability_id == "web.fetch") message = "Nuvra web fetch completed.";
  }
  const bj::object record{{"strategy", lowering.strategy},
                          {"sourceCapabilityId", lowering.requested_capability_id},
                          {"targetCapabilityId", lowering.browser_capability_id}};
  if (result.output_json.is_object()) {
    result.output_json.as_object()["capabilityLowering"] = record;
    if (message) result.output_json.as_object()["message"] = *message;
  }
  if (result.detail_json.is_object()) {
    result.detail_json.as_object()["capabilityLowering"] = record;
  } else {
    result.detail_json = bj::object{{"capabilityLowering", record}};
  }
  if (message) result.message = *message;
  result.capability_id = lowering.requested_capability_id;
  result.route = requested_route;
}

std::optional<std::string> requested_search_provider_id(const bj::value& input) {
  const bj::object* o = input.if_object();
  if (o == nullptr) return std::nullopt;
  for (std::string_view key : {"providerId", "provider", "searchProvider"}) {
    const bj::value* v = o->if_contains(key);
    if (v == nullptr || !v->is_string()) continue;
    std::string id = ascii_lowercase(trim(v->get_string()));
    if (id.empty()) return std::nullopt;
    if (id.starts_with("app:")) id.erase(0, 4);
    if (id == "nuvra") id = "nuvra-search";
    if (id == "managed") id = "nuvra-managed";
    if (id == "brave-search") id = "brave";
    return connection_adapters().find_web_search_provider(id);
  }
  return std::nullopt;
}

std::optional<std::string> ConnectionAdapters::find_web_search_provider(std::string_view id) const {
  if (auto backend = web_search::find_web_search_backend(id)) return std::string(backend->id);
  return std::nullopt;
}

namespace {
std::atomic<ManagedGatewayCredentialsLoader> installed_gateway_loader{nullptr};
std::atomic<ManagedSearchCredentialRefresher> installed_search_refresher{nullptr};
std::atomic<WebSearchPlanner> installed_search_planner{nullptr};

// The member as an object; the parent and the member become objects when they are not.
bj::value& object_member(bj::value& parent, std::string_view key) {
  if (!parent.is_object()) parent = bj::object();
  bj::value& child = parent.as_object()[key];
  if (!child.is_object()) child = bj::object();
  return child;
}

// The first candidate with a connected instance holding its secret and snapshot.
std::optional<std::pair<std::string, std::string>> serving_search_connection(
    const std::vector<std::string>& candidates) {
  auto registry = auth::load_current_connection_auth_registry();
  if (!registry) return std::nullopt;
  for (const std::string& candidate : candidates) {
    if (candidate == "nuvra-search") continue;
    for (const auto& [id, state] : registry->connections) {
      if (state.connector_id == candidate &&
          state.lifecycle_state == auth::ConnectionLifecycleState::kConnected && state.auth &&
          state.auth->secret_ref) {
        return std::pair{state.instance_id.empty() ? id : state.instance_id, candidate};
      }
    }
  }
  return std::nullopt;
}
}  // namespace

void install_managed_gateway_credentials_loader(ManagedGatewayCredentialsLoader loader) {
  installed_gateway_loader.store(loader);
  if (loader != nullptr) note_hook_installed("managed_gateway_credentials_loader");
}

void install_managed_search_credential_refresher(ManagedSearchCredentialRefresher refresher) {
  installed_search_refresher.store(refresher);
  if (refresher != nullptr) note_hook_installed("managed_search_credential_refresher");
}

void install_web_search_planner(WebSearchPlanner planner) {
  if (planner) note_hook_installed("web_search_planner");
  installed_search_planner.store(planner);
}

std::optional<WebSearchPlanView> ConnectionAdapters::plan_web_search(
    const web_search::WebSearchRequest& request) const {
  if (WebSearchPlanner planner = installed_search_planner.load()) return planner(request);
  return std::nullopt;
}

Result<std::optional<ManagedGatewayCredentials>>
ConnectionAdapters::load_managed_gateway_credentials() const {
  if (ManagedGatewayCredentialsLoader loader = installed_gateway_loader.load()) return loader();
  return std::optional<ManagedGatewayCredentials>();
}

Result<bj::value> prepare_web_search_configuration(const bj::value& config,
                                                   const records::ResolvedConnectionRoute& route,
                                                   const bj::value& input) {
  const ConnectionAdapters& adapters = connection_adapters();
  const bool generic = route.connector_id == "nuvra-search";
  const std::optional<std::string> requested =
      generic ? requested_search_provider_id(input) : std::nullopt;
  std::optional<WebSearchPlanView> plan;
  bool explicit_request = !generic || requested.has_value();
  if (generic && !requested) {
    if (auto request = web_search::parse_web_search_request(input)) {
      plan = adapters.plan_web_search(*request);
      explicit_request = plan && plan->explicit_request;
    }
  }

  bj::value out = config;
  if (bj::object* o = out.if_object()) {
    if (bj::value* connections = o->if_contains("appConnections");
        connections != nullptr && connections->is_object()) {
      for (const web_search::WebSearchBackend& backend : web_search::web_search_backends()) {
        if (!adapters.provider_pool_supports(backend.id, "web.search")) continue;
        if (bj::value* entry = connections->as_object().if_contains(backend.id);
            entry != nullptr && entry->is_object()) {
          entry->as_object().erase("apiKey");
        }
      }
    }
  }

  const std::optional<std::string> provider =
      generic ? requested : std::optional<std::string>(route.connector_id);
  if (!provider || *provider == "nuvra-managed") {
    NUVRA_TRY_LET(std::optional<ManagedGatewayCredentials> credentials,
                  adapters.load_managed_gateway_credentials());
    if (credentials) {
      bj::object& entry =
          object_member(object_member(out, "appConnections"), "nuvra-managed").as_object();
      entry["enabled"] = true;
      entry["apiKey"] = credentials->token;
      entry["baseUrl"] = credentials->base_url;
    }
  }

  std::optional<std::pair<std::string, std::string>> serving;
  if (generic) {
    std::vector<std::string> candidates;
    if (requested) {
      candidates.push_back(*requested);
    } else if (plan) {
      candidates = plan->provider_ids;
    }
    serving = serving_search_connection(candidates);
  } else {
    serving = std::pair{route.instance.id, route.connector_id};
  }
  if (!serving) return out;
  auto keyed = apply_connection_api_key(out, serving->first, serving->second);
  if (keyed) return std::move(*keyed);
  if (explicit_request) return std::unexpected(std::move(keyed).error());
  return out;
}

Status ConnectionAdapters::refresh_managed_search_credential() const {
  if (ManagedSearchCredentialRefresher refresher = installed_search_refresher.load()) {
    return refresher();
  }
  return fail("cloud_device_session_unavailable: no managed cloud session in this program");
}

ExecutorOutcome ConnectionAdapters::run_web_search(const records::ResolvedConnectionRoute& route,
                                                   const bj::value& input,
                                                   const bj::value& config) const {
  const web_search::SearchCapabilityRequest request{route.capability_id, route.connector_id,
                                                    route.grant.scope_kind, route.grant.scope_id};
  Result<web_search::SearchOutcome> found =
      web_search::run_search_capability(request, input, config);
  if (!found) return std::unexpected(plain_failure(found.error().text()));
  ConnectorActionResult result = completed_result(
      route, std::move(found->summary), std::move(found->output), std::move(found->metadata));
  result.status = std::move(found->status);
  return result;
}

ExecutorOutcome ConnectionAdapters::run_image_generate_action(
    const records::ResolvedConnectionRoute&, const bj::value&, const std::optional<std::string>&,
    const std::optional<std::string>&, const std::optional<std::string>&) const {
  return std::unexpected(
      plain_failure("image_generation_unavailable: no image generation adapter in this program"));
}

ExecutorOutcome ConnectionAdapters::dispatch_audio_capability(
    const records::ResolvedConnectionRoute& route, const bj::value& input,
    const std::optional<std::string>& invocation_id, const bj::value& config) const {
  if (adapters::audio::find_audio_provider_adapter(route.connector_id) == nullptr) {
    // Nothing was sent, so the refusal is classed as not dispatched.
    return std::unexpected(plain_failure("audio_voice_not_dispatched: no audio adapter for " +
                                         route.capability_id + " in this program"));
  }
  const adapters::audio::AudioActionRequest action{route.capability_id, route.connector_id,
                                                   route.instance.id, route.grant.scope_kind,
                                                   route.grant.scope_id};
  auto done = adapters::audio::dispatch_audio_capability(action, config, input, invocation_id);
  if (!done) return std::unexpected(plain_failure(std::move(done).error().text()));
  return completed_result(route, std::move(done->summary), std::move(done->output),
                          std::move(done->metadata));
}

bool ConnectionAdapters::provider_pool_supports(std::string_view connector_id,
                                                std::string_view capability_id) const {
  return provider_pool::provider_pool_supports(connector_id, capability_id);
}

ExecutorOutcome ConnectionAdapters::run_provider_pool_action(
    const records::ResolvedConnectionRoute& route, const bj::value& input) const {
  auto outcome = provider_pool::run_provider_pool_action(provider_pool_request_of(route), input);
  if (!outcome) return std::unexpected(plain_failure(std::move(outcome).error().text()));
  ConnectorActionResult result = completed_result(
      route, std::move(outcome->summary), std::move(outcome->output), std::move(outcome->metadata));
  // The runtime's own status ("completed" unless it says otherwise, as web.search does).
  result.status = std::move(outcome->status);
  return result;
}

bool is_phase1_browser_capability(std::string_view capability_id) {
  for (std::string_view id : kBrowserRouteActions) {
    if (capability_id == id) return true;
  }
  return false;
}

Status check_browser_automation_route(const records::ResolvedConnectionRoute& route) {
  if (route.connector_id != "browser_automation") {
    return fail("Browser Automation route connector mismatch: {}", route.connector_id);
  }
  if (is_phase1_browser_capability(route.capability_id)) return ok();
  return fail("Browser Automation Phase 1 不支持 capability {}", route.capability_id);
}

namespace {
std::atomic<BrowserAutomationRoute> installed_browser_route{nullptr};
}  // namespace

void install_browser_automation_route(BrowserAutomationRoute route) {
  installed_browser_route.store(route);
  if (route != nullptr) note_hook_installed("browser_automation_route");
}

ExecutorOutcome ConnectionAdapters::run_browser_automation_route(
    const records::ResolvedConnectionRoute& route, const bj::value& input,
    const std::optional<std::string>& requested) const {
  if (auto checked = check_browser_automation_route(route); !checked) {
    return std::unexpected(plain_failure(checked.error().text()));
  }
  if (BrowserAutomationRoute installed = installed_browser_route.load()) {
    return installed(route, input);
  }
  const std::string action =
      requested ? *requested + " (" + route.capability_id + ")" : route.capability_id;
  return std::unexpected(plain_failure("browser_runtime_unavailable: no browser runtime for " +
                                       action + " in this program"));
}

const ConnectionAdapters& connection_adapters() {
  static ConnectionAdapters standin;
  return platform::current_or(standin);
}

std::optional<ExecutorOutcome> dispatch_adapter_handoff(
    const ExecuteConnectionCapabilityInput& request, const records::ResolvedConnectionRoute& route,
    const bj::value& input, const bj::value& config) {
  const ConnectionAdapters& adapters = connection_adapters();
  const std::string& connector = route.connector_id;
  const std::string& capability = route.capability_id;
  if (connector == "ai-providers" && capability == "image.generate") {
    std::optional<std::string> run_id;
    if (request.invocation_context) run_id = request.invocation_context->run_id;
    return adapters.run_image_generate_action(route, input, run_id, request.role_id,
                                              effective_project_id(request));
  }
  if (capability == "web.search") {
    if (adapters.provider_pool_supports(connector, capability)) {
      return adapters.run_provider_pool_action(route, input);
    }
    const std::optional<std::string> provider = connector == "nuvra-search"
                                                    ? requested_search_provider_id(input)
                                                    : std::optional<std::string>(connector);
    if (provider == "nuvra-managed") {
      if (auto refreshed = adapters.refresh_managed_search_credential(); !refreshed) {
        return std::unexpected(plain_failure(refreshed.error().text()));
      }
    }
    Result<bj::value> prepared = prepare_web_search_configuration(config, route, input);
    if (!prepared) return std::unexpected(plain_failure(prepared.error().text()));
    return adapters.run_web_search(route, input, *prepared);
  }
  if (capability.starts_with("audio.")) {
    std::optional<std::string> invocation_id;
    if (request.invocation_context)
      invocation_id = request.invocation_context->action_invocation_id;
    return adapters.dispatch_audio_capability(route, input, invocation_id, config);
  }
  if (adapters.provider_pool_supports(connector, capability)) {
    return adapters.run_provider_pool_action(route, input);
  }
  if (connector != "browser_automation") return std::nullopt;
  const LoweredRoute lowered = lower_web_intent_route(route);
  const std::optional<WebIntentLowering>& lowering = lowered.lowering;
  if (!lowering && !capability.starts_with("browser.") && capability != "web.run_recipe") {
    return std::nullopt;
  }
  if (!lowering) return adapters.run_browser_automation_route(route, input, std::nullopt);
  ExecutorOutcome outcome = adapters.run_browser_automation_route(
      lowered.route, effective_action_input(input, lowering), lowering->requested_capability_id);
  if (outcome) apply_web_intent_lowering(*outcome, *lowering, route);
  return outcome;
}

}  // namespace nuvra::domain::connectors::service
