// The web search catalog rows and connection check, from the backend registry.
#include "domain/connectors/catalog/web_search_adapter.h"

#include <fmt/core.h>
#include <boost/json.hpp>

#include "domain/connectors/auth/auth_projection.h"
#include "domain/connectors/web_search/web_search.h"
#include "utils/time.h"

namespace nuvra::domain::connectors::catalog {
namespace {

namespace bj = boost::json;
using web_search::WebSearchBackend;

// The shipped provider pool serves Tavily's searches; its own row stands in the catalog.
bool provider_pool_serves(std::string_view provider_id, std::string_view action) {
  return provider_id == "tavily" && action == "web.search";
}

struct Readiness {
  bool configured = false;
  bool saved = false;
  std::string_view source;
};

Readiness readiness(const WebSearchBackend& backend, const ProjectionContext& context,
                    std::string_view key) {
  if (!backend.credential_required) return {true, false, "built-in"};
  const bool saved = web_search_secret_saved(context.registry, key, backend.id);
  if (saved) return {true, true, "connection-secret"};
  if (backend.available && backend.available(context.config)) return {true, false, "legacy-config"};
  return {false, false, "missing"};
}

class WebSearchAdapter final : public ConnectorAdapter {
 public:
  std::string_view id() const override { return "web_search"; }
  ConnectorCatalogContribution catalog(const ProjectionContext& context) const override {
    return build_web_search_catalog(context);
  }
  std::optional<records::ConnectionTestResult> check_configuration(
      const ProjectionContext& context,
      const records::ConnectionInstance& instance) const override {
    return check_web_search_connection(context, instance);
  }
};

}  // namespace

bool web_search_secret_saved(const auth::ConnectionAuthRegistry& registry, std::string_view key,
                             std::string_view backend_id) {
  auto it = registry.connections.find(std::string(key));
  if (it == registry.connections.end()) return false;
  const auth::ConnectionAuthState& s = it->second;
  return s.connector_id == backend_id && s.auth_kind == "api-key" &&
         s.lifecycle_state == auth::ConnectionLifecycleState::kConnected && s.auth &&
         s.auth->secret_ref && !s.auth->secret_ref->id.empty();
}

ConnectorCatalogContribution build_web_search_catalog(const ProjectionContext& context) {
  ConnectorCatalogContribution out;
  for (const WebSearchBackend& backend : web_search::web_search_backends()) {
    if (provider_pool_serves(backend.id, "web.search")) continue;
    const std::string app_id = fmt::format("app:{}", backend.id);
    const Readiness r = readiness(backend, context, app_id);
    const bool keyless = !backend.credential_required;
    std::vector<std::string> notes =
        keyless ? std::vector<
                      std::string>{"Nuvra Search is the built-in no-key fallback for web.search.",
                                   "Connect Tavily or Brave when you need stronger search "
                                   "quality, quotas, or enterprise controls."}
                : std::vector<std::string>{
                      "Save an API key in Nuvra App Connections to enable higher-fidelity "
                      "web.search.",
                      "Legacy config keys are still read for compatibility, but Nuvra no longer "
                      "writes private connector keys into openclaw.json."};
    std::vector<std::string> tags(backend.tags.begin(), backend.tags.end());
    const std::string_view status = r.configured ? "configured" : "not-configured";
    ConnectorDefinition record = new_provider_catalog_record(
        backend.id, backend.label, backend.description, "search", "app", status, backend.kind,
        {new_action_descriptor(fmt::format("{}.web-search", backend.id), "web.search", "Web Search",
                               "sync", "query", "search-results", true)},
        {}, {new_app_connections_group("page", "App Connections", "appConnections")},
        {new_surface_link("Open App Connections", "appConnections")},
        ConnectorDefinitionStats{0, 0, 1, std::nullopt}, std::move(tags), std::move(notes));
    bj::value api_key =
        keyless ? bj::value(
                      bj::object{{"connected", true},
                                 {"hasSecretRef", false},
                                 {"kind", "built-in"},
                                 {"message", "Nuvra built-in fallback; no user API key required."}})
                : bj::value(auth::connection_auth_snapshot_json(
                      context.registry, app_id, backend.id, backend.label, "api-key"));
    bj::object metadata{
        {"adapterId", "web_search"},    {"apiKey", std::move(api_key)},
        {"configured", r.configured},   {"credentialRequired", backend.credential_required},
        {"credentialSource", r.source}, {"projectionManaged", true},
        {"providerId", backend.id},     {"schemaVersion", 1}};
    const std::string_view status_text = !r.configured ? "API key missing"
                                         : keyless     ? "Built in Nuvra"
                                         : r.saved     ? "API key saved in Nuvra"
                                                       : "API key configured in legacy config";
    out.instances.push_back(new_connector_app_entry(
        app_id, backend.id, "app", "app", backend.label, status, backend.kind, status_text, 0,
        collect_distinct_action_values(record.capabilities), record.surfaces, record.links,
        bj::value(std::move(metadata))));
    out.definitions.push_back(std::move(record));
  }
  return out;
}

std::optional<records::ConnectionTestResult> check_web_search_connection(
    const ProjectionContext& context, const records::ConnectionInstance& instance) {
  std::optional<WebSearchBackend> backend =
      web_search::find_web_search_backend(instance.connector_id);
  if (!backend) return std::nullopt;
  const Readiness r = readiness(*backend, context, instance.id);
  std::string message(backend->label);
  if (!backend->credential_required) {
    message += " 是 Nuvra 内置默认搜索，无需 API Key。";
  } else if (r.configured) {
    message += fmt::format(" API key 已配置；请运行检查以验证实际 web.search 请求（{}）。",
                           r.saved ? "Nuvra Secret" : "legacy config");
  } else {
    message += " API key 未配置。请在 Nuvra 的应用连接里保存 API Key。";
  }
  bj::object detail{{"adapterId", "web_search"},
                    {"capabilities", bj::array{"web.search"}},
                    {"checks", bj::object{{"apiKey", r.configured},
                                          {"configured", r.configured},
                                          {"credentialSource", r.source}}},
                    {"connectorId", instance.connector_id},
                    {"instanceId", instance.id},
                    {"providerId", backend->id}};
  return records::ConnectionTestResult{r.configured, std::move(message), now_rfc3339(),
                                       bj::value(std::move(detail))};
}

std::unique_ptr<ConnectorAdapter> make_web_search_adapter() {
  return std::make_unique<WebSearchAdapter>();
}

}  // namespace nuvra::domain::connectors::catalog
