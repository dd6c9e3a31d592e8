#include "domain/connectors/catalog/vercel_adapter.h"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "domain/connectors/auth/auth_projection.h"
#include "domain/connectors/auth/auth_refresh.h"
#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/catalog/delivery_adapter_support.h"
#include "domain/connectors/provider_pool/request_tables.h"
#include "utils/http_client/http_client.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::catalog {
namespace {

namespace bj = boost::json;
namespace http = utils::http_client;

constexpr std::string_view kConnectorId = "vercel";
constexpr std::string_view kDefaultBase = "https://api.vercel.com";
constexpr std::string_view kTokensPage = "https://vercel.com/account/settings/tokens";
constexpr auto kTimeout = std::chrono::seconds(20);

bj::value member_or_null(const bj::object& item, std::string_view key) {
  const bj::value* v = item.if_contains(key);
  return v ? *v : bj::value(nullptr);
}

std::string ascii_lower(std::string_view text) { return ascii_lowercase(text); }

http::HttpRequest get_request(std::string url, const std::string& token) {
  http::HttpRequest r{.method = "GET", .url = std::move(url)};
  r.timeout = kTimeout;
  r.headers.emplace_back("Authorization", "Bearer " + token);
  return r;
}

class VercelAdapter final : public ConnectorAdapter {
 public:
  std::string_view id() const override { return kConnectorId; }
  ConnectorCatalogContribution catalog(const ProjectionContext& context) const override {
    return vercel_adapter_catalog(context);
  }

  std::optional<records::ConnectionTestResult> check_configuration(
      const ProjectionContext& context,
      const records::ConnectionInstance& instance) const override {
    if (instance.connector_id != kConnectorId) return std::nullopt;
    bj::object detail{
        {"adapterId", kConnectorId}, {"connectorId", kConnectorId}, {"instanceId", instance.id}};
    auto token = resolve_vercel_api_token(instance.id, context.config);
    if (!token) {
      detail["checks"] = bj::object{{"credential", false}};
      return delivery_test_result(false, token.error().text(), std::move(detail));
    }
    const http::HttpReply reply = http::fetch(
        get_request(vercel_adapter_base_url(context.config) + "/v9/projects?limit=1", *token));
    if (reply.failure && reply.status == 0) {
      detail["checks"] = bj::object{{"apiKey", true}, {"projects", false}};
      detail["error"] = reply.failure->message;
      return delivery_test_result(false, "Vercel API 请求失败: " + reply.failure->message,
                                  std::move(detail));
    }
    if (reply.status < 200 || reply.status > 299) {
      detail["checks"] = bj::object{{"apiKey", true}, {"projects", false}};
      detail["status"] = reply.status;
      detail["body"] = reply.failure ? std::string() : reply.body;
      return delivery_test_result(false,
                                  fmt::format("Vercel API token 测试失败: HTTP {}", reply.status),
                                  std::move(detail));
    }
    detail["checks"] = bj::object{{"apiKey", true}, {"projects", true}};
    return delivery_test_result(true, "Vercel API token 可用。", std::move(detail));
  }

  std::optional<Result<ResourceDiscoveryResult>> discover_resources(
      const ProjectionContext& context, const ResourceDiscoveryRequest& request,
      const records::ConnectionInstance& instance) const override {
    if (instance.connector_id != kConnectorId) return std::nullopt;
    return list(context, request, instance);
  }

 private:
  static Result<ResourceDiscoveryResult> list(const ProjectionContext& context,
                                              const ResourceDiscoveryRequest& request,
                                              const records::ConnectionInstance& instance) {
    bool teams = false;
    for (const std::string& kind : request.domains) {
      if (ascii_lower(trim(kind)) == "team") teams = true;
    }
    const std::string_view what = teams ? "team" : "project";
    std::uint32_t limit = request.page_size.value_or(50);
    limit = std::clamp<std::uint32_t>(limit, 1, 100);
    NUVRA_TRY_LET(std::string token, resolve_vercel_api_token(instance.id, context.config));
    std::string address =
        vercel_adapter_base_url(context.config) + (teams ? "/v2/teams" : "/v9/projects");
    auto parsed = boost::urls::parse_absolute_uri(address);
    if (!parsed) return fail("Vercel {} list URL invalid: {}", what, parsed.error().message());
    address += "?limit=" + std::to_string(limit);
    if (!teams && request.query) {
      if (auto search = trimmed_non_blank_owned(std::string_view(*request.query))) {
        address += "&search=" + form_encode(*search);
      }
    }
    const http::HttpReply reply = http::fetch(get_request(std::move(address), token));
    if (reply.failure) {
      if (reply.status == 0) {
        return fail("Vercel {} list request failed: {}", what, reply.failure->message);
      }
      return fail("Vercel {} list response failed: {}", what, reply.failure->message);
    }
    if (reply.status < 200 || reply.status > 299) {
      if (teams) return fail("Vercel team list failed: HTTP {}", reply.status);
      return fail("Vercel project list failed: HTTP {} {}", reply.status, reply.body);
    }
    boost::system::error_code ec;
    const bj::value answer = bj::parse(reply.body, ec);
    if (ec) return fail("Vercel {} list JSON invalid: {}", what, ec.message());
    ResourceDiscoveryResult out;
    std::size_t listed = 0;
    const bj::object* o = answer.if_object();
    const bj::value* items = o ? o->if_contains(teams ? "teams" : "projects") : nullptr;
    if (items && items->is_array()) {
      listed = items->get_array().size();
      for (const bj::value& item : items->get_array()) {
        auto r = teams ? vercel_team_resource(item, instance.id)
                       : vercel_project_resource(item, instance.id);
        if (r) out.resources.push_back(std::move(*r));
      }
    }
    // Keys in byte-wise order.
    bj::object details{{"adapterId", kConnectorId}, {"connectorId", kConnectorId}};
    details[teams ? "teamCount" : "projectCount"] = listed;
    out.detail_json = bj::object{
        {"details", std::move(details)},
        {"message", fmt::format("Discovered {} Vercel {}s.", out.resources.size(), what)},
        {"status", "ok"}};
    return out;
  }
};

}  // namespace

std::optional<std::string> vercel_config_api_key(const bj::value& config) {
  return delivery_config_text(config, "/appConnections/vercel/apiKey", "/connectors/vercel/apiKey");
}

std::string vercel_adapter_base_url(const bj::value& config) {
  std::string base =
      delivery_config_text(config, "/appConnections/vercel/baseUrl", "/connectors/vercel/baseUrl")
          .value_or(std::string(kDefaultBase));
  while (base.ends_with('/')) base.pop_back();
  return base;
}

bool has_connected_vercel_connection(const auth::ConnectionAuthRegistry& registry,
                                     std::string_view auth_kind) {
  const auto found = registry.connections.find(std::string(kVercelAppId));
  if (found == registry.connections.end()) return false;
  const auth::ConnectionAuthState& e = found->second;
  return e.connector_id == kConnectorId && e.auth_kind == auth_kind &&
         e.lifecycle_state == auth::ConnectionLifecycleState::kConnected && e.auth &&
         e.auth->secret_ref;
}

Result<std::string> resolve_vercel_api_token(std::string_view instance_id,
                                             const bj::value& config) {
  const auto location = auth::resolve_connection_auth_registry_path();
  NUVRA_TRY_LET(auto loaded, auth::load_connection_auth_state(location, instance_id));
  const bool connected =
      loaded && loaded->state.lifecycle_state == auth::ConnectionLifecycleState::kConnected;
  if (!connected) {
    if (instance_id == kVercelAppId) {
      if (auto legacy = vercel_config_api_key(config)) return *legacy;
      return fail("Vercel API token 未配置。请先连接账号。");
    }
    return fail("Named Vercel connection {} has no active OAuth credential.", instance_id);
  }
  if (loaded->state.connector_id != kConnectorId) {
    return fail("Connected App Connection is not Vercel.");
  }
  std::optional<std::string> token;
  if (loaded->secret && loaded->secret->access_token) {
    token = trimmed_non_blank_owned(std::string_view(*loaded->secret->access_token));
  }
  if (!token) return fail("Vercel App Connection token is empty.");
  return *token;
}

std::optional<records::ResourceHandle> vercel_team_resource(const bj::value& item,
                                                            std::string_view instance_id) {
  const bj::object* o = item.if_object();
  if (o == nullptr) return std::nullopt;
  const auto id = usable_member_text(*o, "id");
  if (!id) return std::nullopt;
  const auto slug = usable_member_text(*o, "slug");
  const std::string name = usable_member_text(*o, "name").value_or(slug.value_or(*id));
  return new_connector_resource_entry(
      "resource:vercel:team:" + *id, instance_id, kConnectorId, "team", name, "configured",
      {"delivery.publish"}, *id,
      bj::object{{"name", name},
                 {"providerId", kConnectorId},
                 {"slug", slug ? bj::value(*slug) : bj::value(nullptr)},
                 {"teamId", *id}});
}

std::optional<records::ResourceHandle> vercel_project_resource(const bj::value& item,
                                                               std::string_view instance_id) {
  const bj::object* o = item.if_object();
  if (o == nullptr) return std::nullopt;
  const auto id = usable_member_text(*o, "id");
  if (!id) return std::nullopt;
  const std::string name = usable_member_text(*o, "name").value_or(*id);
  return new_connector_resource_entry("resource:vercel:project:" + *id, instance_id, kConnectorId,
                                      "project", name, "configured", {"delivery.publish"}, *id,
                                      bj::object{{"framework", member_or_null(*o, "framework")},
                                                 {"name", name},
                                                 {"projectId", *id},
                                                 {"providerId", kConnectorId},
                                                 {"updatedAt", member_or_null(*o, "updatedAt")}});
}

ConnectorCatalogContribution vercel_adapter_catalog(const ProjectionContext& context) {
  const auto legacy = vercel_config_api_key(context.config);
  const bool api_key = has_connected_vercel_connection(context.registry, "api-key");
  const bool oauth = has_connected_vercel_connection(context.registry, "oauth");
  const std::string_view source = api_key  ? "api-key-secret"
                                  : legacy ? "legacy-config"
                                  : oauth  ? "oauth-sign-in-only"
                                           : "missing";
  const bool configured = api_key || legacy;
  const std::string_view status = configured ? "configured" : "not-configured";
  const std::string_view summary = api_key  ? "Access token saved in Nuvra"
                                   : legacy ? "Access token configured in legacy config"
                                   : oauth
                                       ? "Signed in with Vercel; save an access token to publish"
                                       : "Vercel access token not saved";
  std::vector<ConnectorActionDescriptor> actions = {
      new_action_descriptor("vercel.delivery-publish", "delivery.publish", "Publish app",
                            "provider-api", "app-capsule", "deployment-url", true)};
  const auto action_count = static_cast<std::uint32_t>(actions.size());
  const ConnectorSurfaceRef surface =
      new_app_connections_group("page", "App Connections", "appConnections");
  const ConnectorLink link = new_surface_link("Open App Connections", "appConnections");
  ConnectorDefinition record = new_provider_catalog_record(
      kConnectorId, "Vercel", "Publish code apps to Vercel with a Vercel access token.", "delivery",
      "provider-api", status, "api-key", std::move(actions),
      {new_resource_kind("team", "Vercel teams", 0),
       new_resource_kind("project", "Vercel projects", 0)},
      {surface}, {link}, ConnectorDefinitionStats{0, 0, action_count, std::nullopt},
      {"delivery", "app-publish", "nuvra_cloud", "nuvra-cloud", "vercel"},
      {"Create an access token in Vercel Account Settings -> Tokens, scoped to the team you "
       "publish to, and save it here."});
  bj::object snapshot = auth::connection_auth_snapshot_json(context.registry, kVercelAppId,
                                                            kConnectorId, "Vercel", "api-key");
  snapshot["connected"] = configured;
  bj::object manifest{
      {"projectionManaged", true},
      {"adapterId", kConnectorId},
      {"providerId", kConnectorId},
      {"schemaVersion", 1},
      {"configured", configured},
      {"credentialSource", source},
      {"apiKey", std::move(snapshot)},
      {"apiKeyHelp",
       bj::object{
           {"url", kTokensPage},
           {"label", "Open Vercel tokens"},
           {"description",
            "Create a token in Vercel Account Settings -> Tokens, choose the team you "
            "publish to as its scope, then paste it here."},
           {"baseUrlHint", "Leave Base URL empty unless you use a custom Vercel API endpoint."}}},
  };
  // The provider pool's Vercel project list runs on this one connection and its token: the pool
  // adds no second "app:vercel", so the connection offers the pool's action too.
  std::vector<std::string> capability_ids = collect_distinct_action_values(record.capabilities);
  if (provider_pool::provider_pool_supports(kConnectorId, "project.list")) {
    capability_ids.emplace_back("project.list");
  }
  ConnectorCatalogContribution out;
  out.instances.push_back(new_connector_app_entry(
      kVercelAppId, kConnectorId, "app-delivery", "provider-api", "Vercel", status, "api-key",
      summary, 0, std::move(capability_ids), {surface}, {link}, std::move(manifest)));
  out.definitions.push_back(std::move(record));
  return out;
}

std::unique_ptr<ConnectorAdapter> make_vercel_adapter() {
  return std::make_unique<VercelAdapter>();
}

}  // namespace nuvra::domain::connectors::catalog
