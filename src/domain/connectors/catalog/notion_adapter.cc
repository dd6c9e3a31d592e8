// The Notion adapter, read afresh from the Notion section and the registry at each call.
#include "domain/connectors/catalog/notion_adapter.h"

#include <algorithm>
#include <set>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "domain/connectors/auth/auth_projection.h"
#include "domain/connectors/catalog/delivery_adapter_support.h"
#include "domain/connectors/catalog/notion_settings.h"
#include "domain/connectors/managed_oauth/managed_oauth.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::catalog {
namespace {

namespace bj = boost::json;

constexpr std::string_view kAppId = "app:notion";
constexpr std::string_view kNamedPrefix = "app:notion:";

bool connected(const auth::ConnectionAuthState& state) {
  return state.lifecycle_state == auth::ConnectionLifecycleState::kConnected;
}

bj::value remote_discovery() { return bj::object{{"endpoint", "search"}, {"requiresQuery", true}}; }

struct NotionFacts {
  const bj::object* section = nullptr;
  bool token_present = false;
  bool enabled = false;
  std::vector<NotionPageSpec> pages;
};

// The catalog's enabled flag: the section's switch, and the pilot switch for a Composio
// connection.
bool effective_enabled(const bj::object* section, const auth::ConnectionAuthRegistry& registry) {
  if (!notion_config_enabled(section)) return false;
  if (notion_app_composio_connected(registry)) return composio_notion_pilot_enabled();
  return true;
}

NotionFacts notion_facts(const bj::value& config, const auth::ConnectionAuthRegistry& registry) {
  NotionFacts f;
  f.section = notion_config_section(config);
  f.token_present =
      notion_config_token(f.section).has_value() || notion_app_oauth_connected(registry);
  f.enabled = effective_enabled(f.section, registry);
  f.pages = notion_configured_pages(f.section);
  return f;
}

ConnectorDefinition notion_definition(const NotionFacts& f) {
  const auto n = static_cast<std::uint32_t>(f.pages.size());
  const std::string status =
      !f.token_present ? "not-configured" : (f.enabled ? "configured" : "disabled");
  ConnectorDefinition record = new_provider_catalog_record(
      "notion", "Notion",
      "Search, read and append to Notion pages through Nuvra connection grants and capability "
      "route resolution.",
      "productivity", "app", status, "oauth",
      {new_action_descriptor("notion.document-search", "document.search", "Search pages", "sync",
                             "resource", "document", true),
       new_action_descriptor("notion.document-read", "document.read", "Read document", "sync",
                             "resource", "document", true),
       new_action_descriptor("notion.document-write", "document.write",
                             "Append blocks to Notion page", "external-task", "resource",
                             "document", true)},
      {new_resource_kind("notion.page", "Pages", n)},
      {new_app_connections_group("page", "App Connections", "appConnections")},
      {new_surface_link("Open App Connections", "appConnections")},
      ConnectorDefinitionStats{n, f.enabled ? n : 0, 3, std::nullopt},
      {"app", "notion", "document", "knowledge", "page"},
      {"Notion document.write appends paragraph blocks and stays behind the standard "
       "external-write approval gate.",
       "document.search and document.read reach every page the user shared with the Notion "
       "integration; document.write still needs a page configured under "
       "appConnections.notion.pages."});
  // The manifest tells the interface that Notion connects through the product's broker.
  managed_oauth::insert_managed_oauth_descriptor(
      record.metadata_json, *managed_oauth::managed_oauth_descriptor_for("notion"));
  return record;
}

bool is_notion_instance(const records::ConnectionInstance& instance) {
  return instance.id == kAppId || instance.connector_id == "notion";
}

PermissionScopeMapping notion_mapping(std::string_view kind, std::string_view capability,
                                      std::string_view title, std::string_view scope, bool write) {
  return PermissionScopeMapping{"notion",
                                std::string(kind),
                                std::string(capability),
                                std::string(title),
                                {"role", "project", "organization"},
                                {std::string(scope)},
                                "user-oauth",
                                write ? "high" : "medium",
                                write,
                                write};
}

class NotionAdapter final : public ConnectorAdapter {
 public:
  std::string_view id() const override { return "notion"; }
  ConnectorCatalogContribution catalog(const ProjectionContext& context) const override {
    return build_notion_adapter_catalog(context);
  }
  std::optional<records::ConnectionTestResult> check_configuration(
      const ProjectionContext& context,
      const records::ConnectionInstance& instance) const override {
    return check_notion_adapter_config(context, instance);
  }
  std::optional<Result<ResourceDiscoveryResult>> discover_resources(
      const ProjectionContext& context, const ResourceDiscoveryRequest& request,
      const records::ConnectionInstance& instance) const override {
    return run_notion_resource_discovery(context, instance, request);
  }
  std::optional<std::vector<PermissionScopeMapping>> permission_scope_mappings(
      const ProjectionContext&, const records::ConnectionInstance& instance,
      const PermissionScopeFilter& filter) const override {
    return list_notion_picker_options(instance, filter);
  }
};

}  // namespace

bool notion_app_oauth_connected(const auth::ConnectionAuthRegistry& registry) {
  auto it = registry.connections.find(std::string(kAppId));
  if (it == registry.connections.end()) return false;
  const auth::ConnectionAuthState& s = it->second;
  return s.connector_id == "notion" && connected(s) && s.auth && s.auth->secret_ref;
}

bool notion_app_composio_connected(const auth::ConnectionAuthRegistry& registry) {
  auto it = registry.connections.find(std::string(kAppId));
  if (it == registry.connections.end() || !it->second.auth) return false;
  const auto& config = it->second.auth->connection_config;
  auto transport = config.find("transport");
  return transport != config.end() && transport->second == "composio";
}

std::vector<const auth::ConnectionAuthState*> notion_named_connections(
    const auth::ConnectionAuthRegistry& registry, std::string_view connector_id) {
  std::vector<const auth::ConnectionAuthState*> out;
  for (const auto& [id, state] : registry.connections) {
    if (state.connector_id == connector_id && state.auth_kind == "oauth" && connected(state)) {
      out.push_back(&state);
    }
  }
  std::sort(out.begin(), out.end(),
            [](const auto* a, const auto* b) { return a->instance_id < b->instance_id; });
  return out;
}

void project_notion_connections(ConnectorCatalogContribution& out,
                                const ConnectorDefinition& record, const bj::value& config,
                                const auth::ConnectionAuthRegistry& registry) {
  const bj::object* section = notion_config_section(config);
  const std::vector<NotionPageSpec> pages = notion_configured_pages(section);
  const std::string version = notion_api_version(section);
  const std::string base_url = notion_base_url(section);
  const bool enabled = effective_enabled(section, registry);
  const auto n = static_cast<std::uint32_t>(pages.size());
  std::string message;
  if (record.status == "configured") {
    message = fmt::format("{} page{}, Notion API {}", n, n == 1 ? "" : "s", version);
  } else if (record.status == "disabled") {
    message = "Notion OAuth token is configured but disabled";
  } else {
    message = "Notion OAuth token is not configured";
  }
  const std::vector<std::string> capabilities = collect_distinct_action_values(record.capabilities);
  // Keys in ascending order.
  bj::object metadata{
      {"adapterId", "notion"},
      {"apiVersion", version},
      {"baseUrl", base_url},
      {"composioPilotAvailable", composio_notion_pilot_enabled()},
      {"composioPilotConnected", notion_app_composio_connected(registry)},
      {"configuredPages", n},
      {"enabled", enabled},
      {"oauth", auth::connection_auth_snapshot_json(registry, kAppId, "notion", "Notion", "oauth")},
      {"projectionManaged", true},
      {"remoteDiscovery", remote_discovery()},
      {"resourceDiscovery",
       bj::object{{"message", "Search pages shared with the connected Notion integration."},
                  {"mode", "remote"}}},
      {"source", "app-connection-config"},
      {"tokenPresent",
       notion_config_token(section).has_value() || notion_app_oauth_connected(registry)},
  };
  out.instances.push_back(new_connector_app_entry(
      kAppId, "notion", "app", record.source_kind, "Notion", record.status, record.auth_type,
      message, n, capabilities, record.surfaces, record.links, bj::value(std::move(metadata))));

  for (const auth::ConnectionAuthState* state : notion_named_connections(registry, "notion")) {
    const std::string& id = state->instance_id;
    if (id == kAppId) continue;
    const std::string suffix = id.starts_with(kNamedPrefix) ? id.substr(kNamedPrefix.size()) : id;
    const auth::ConnectionAuthSnapshot* snap = state->auth ? &*state->auth : nullptr;
    bj::array scopes;
    if (snap != nullptr) {
      for (const std::string& scope : snap->scopes) scopes.emplace_back(scope);
    }
    // Keys in ascending order.
    bj::object named{
        {"adapterId", "notion"},
        {"apiVersion", version},
        {"baseUrl", snap && snap->base_url ? *snap->base_url : base_url},
        {"configuredPages", 0},
        {"connectionId", suffix},
        {"enabled", true},
        {"oauth", auth::connection_auth_snapshot_json(registry, id, "notion", "Notion", "oauth")},
        {"profileIdentity",
         bj::object{// The snapshot keeps no account id of its own.
                    {"accountId", id},
                    {"displayName", snap && snap->account_label ? *snap->account_label
                                                                : "Notion \xC2\xB7 " + suffix},
                    {"email", snap && snap->account_email ? bj::value(*snap->account_email)
                                                          : bj::value(nullptr)},
                    {"grantedScopes", std::move(scopes)}}},
        {"projectionManaged", true},
        {"remoteDiscovery", remote_discovery()},
        {"source", "managed-oauth-named-connection"},
        {"tokenPresent", snap != nullptr && snap->secret_ref.has_value()},
    };
    out.instances.push_back(new_connector_app_entry(
        id, "notion", "app", record.source_kind, "Notion \xC2\xB7 " + suffix, "configured", "oauth",
        "Named Notion account connected", 0, capabilities, record.surfaces, record.links,
        bj::value(std::move(named))));
    out.resources.push_back(notion_workspace_resource_entry(id, "configured"));
  }
  if (record.status == "not-configured") return;
  const std::string status = enabled ? "configured" : "disabled";
  out.resources.push_back(notion_workspace_resource_entry(kAppId, status));
  for (const NotionPageSpec& page : pages) {
    records::ResourceHandle resource = notion_page_resource_entry(kAppId, page);
    resource.status = status;
    out.resources.push_back(std::move(resource));
  }
}

ConnectorCatalogContribution build_notion_adapter_catalog(const ProjectionContext& context) {
  const NotionFacts f = notion_facts(context.config, context.registry);
  ConnectorDefinition record = notion_definition(f);
  ConnectorCatalogContribution out;
  project_notion_connections(out, record, context.config, context.registry);
  out.definitions.push_back(std::move(record));
  return out;
}

std::optional<records::ConnectionTestResult> check_notion_adapter_config(
    const ProjectionContext& context, const records::ConnectionInstance& instance) {
  if (!is_notion_instance(instance)) return std::nullopt;
  const bj::object* section = notion_config_section(context.config);
  const bool credential =
      resolve_notion_credential(section, instance.id, context.registry).has_value();
  const bool enabled = notion_config_enabled(section);
  const auto pages = notion_configured_pages(section).size();
  std::string message =
      !credential ? "Notion OAuth token is missing."
      : enabled   ? "Notion adapter configuration is ready for document.read and document.write."
                  : "Notion OAuth token is configured but disabled.";
  const bj::array capabilities{"document.read", "document.write"};
  bj::object detail{
      {"adapterId", "notion"},
      {"capabilities", capabilities},
      {"checks", bj::object{{"apiToken", credential},
                            {"configured", credential},
                            {"configuredPages", pages},
                            {"enabled", enabled}}},
      {"config", bj::object{{"apiVersion", notion_api_version(section)},
                            {"baseUrl", notion_base_url(section)}}},
      {"connectorId", instance.connector_id},
      {"instanceId", instance.id},
      {"projectionOnly", true},
      {"resources", bj::array{bj::object{{"capabilities", capabilities},
                                         {"identityRequired", "user-oauth"},
                                         {"kind", "notion.page"},
                                         {"riskLevel", "medium"}}}},
  };
  return delivery_test_result(credential && enabled, std::move(message), std::move(detail));
}

std::optional<Result<ResourceDiscoveryResult>> run_notion_resource_discovery(
    const ProjectionContext& context, const records::ConnectionInstance& instance,
    const ResourceDiscoveryRequest& request) {
  if (!is_notion_instance(instance)) return std::nullopt;
  static constexpr std::string_view kPageDomains[] = {"page",     "pages",     "notion",
                                                      "document", "documents", "notion.page"};
  if (request.domains_present) {
    const bool asks_pages =
        std::any_of(request.domains.begin(), request.domains.end(), [](const std::string& domain) {
          return std::find(std::begin(kPageDomains), std::end(kPageDomains), trim(domain)) !=
                 std::end(kPageDomains);
        });
    if (!asks_pages) {
      return make_discovery_result(
          "empty", "No Notion page domain was requested.", {},
          bj::object{
              {"adapterId", "notion"},
              {"remoteDiscovery", "skipped"},
              {"requestedDomains", bj::array(request.domains.begin(), request.domains.end())}});
    }
  }
  const bj::object* section = notion_config_section(context.config);
  Result<NotionCredential> credential =
      resolve_notion_credential(section, instance.id, context.registry);
  const auto short_outcome = [](std::string_view status, std::string message,
                                std::string_view reason) {
    return make_discovery_result(status, std::move(message), {},
                                 bj::object{{"adapterId", "notion"},
                                            {"projectionOnly", true},
                                            {"reason", reason},
                                            {"remoteDiscovery", "skipped"}});
  };
  if (!credential) {
    return short_outcome("not-configured", "Notion OAuth token is missing.", "not-configured");
  }
  if (!notion_config_enabled(section)) {
    return short_outcome("disabled", "Notion connection is disabled.", "disabled");
  }
  std::vector<records::ResourceHandle> found;
  for (const NotionPageSpec& page : notion_configured_pages(section)) {
    found.push_back(notion_page_resource_entry(instance.id, page));
  }
  std::string remote_state = "skipped";
  bj::value remote = bj::object{{"endpoint", "search"}, {"reason", "query-required"}};
  const bool search = (request.query && !is_blank(*request.query)) ||
                      (request.page_token && !is_blank(*request.page_token)) ||
                      !request.follow_pages;
  if (search) {
    Result<NotionPageSearch> searched =
        context.search_notion_pages
            ? context.search_notion_pages(*credential, request, instance.id)
            : Result<NotionPageSearch>(fail("Notion search is not available."));
    if (searched) {
      remote_state = "attempted";
      remote = std::move(searched->summary);
      found.insert(found.end(), std::make_move_iterator(searched->resources.begin()),
                   std::make_move_iterator(searched->resources.end()));
    } else {
      remote_state = "failed";
      remote = bj::object{{"message", searched.error().text()}, {"status", "error"}};
    }
  }
  std::vector<records::ResourceHandle> kept;
  std::set<std::string> keys;
  for (records::ResourceHandle& r : found) {
    const std::string key = r.source_ref ? *r.source_ref : !r.id.empty() ? r.id : r.display_name;
    if (keys.insert(key).second) kept.push_back(std::move(r));
  }
  const std::size_t n = kept.size();
  const std::string_view plural = n == 1 ? "" : "s";
  std::string status = "success";
  std::string message;
  if (n > 0 && remote_state == "failed") {
    status = "partial";
    message = fmt::format("Loaded {} configured Notion page{}; remote search needs attention.", n,
                          plural);
  } else if (n > 0 && remote_state == "attempted") {
    message = fmt::format("Discovered {} Notion page{}.", n, plural);
  } else if (n > 0) {
    message = fmt::format("Loaded {} configured Notion page{}.", n, plural);
  } else if (remote_state == "failed") {
    status = "unavailable";
    message = "Notion resource discovery is unavailable; manual resource entry remains available.";
  } else {
    status = "empty";
    message = "No Notion pages are configured. Add appConnections.notion.pages or search by title.";
  }
  const auto text_or_null = [](const std::optional<std::string>& t) {
    return t ? bj::value(*t) : bj::value(nullptr);
  };
  bj::object picker{
      {"domains", request.domains_present
                      ? bj::value(bj::array(request.domains.begin(), request.domains.end()))
                      : bj::value(nullptr)},
      {"pageSize", notion_discovery_page_size(request.page_size)},
      {"pageToken", text_or_null(request.page_token)},
      {"persisted", request.follow_pages},
      {"query", text_or_null(request.query)},
  };
  return make_discovery_result(status, std::move(message), std::move(kept),
                               bj::object{{"adapterId", "notion"},
                                          {"configDiscovery", true},
                                          {"picker", std::move(picker)},
                                          {"remote", std::move(remote)},
                                          {"remoteDiscovery", remote_state}});
}

std::optional<std::vector<PermissionScopeMapping>> list_notion_picker_options(
    const records::ConnectionInstance& instance, const PermissionScopeFilter& filter) {
  if (!is_notion_instance(instance)) return std::nullopt;
  const std::string_view kind = filter.resource_kind ? trim(*filter.resource_kind) : "";
  const std::string_view capability = filter.capability_id ? trim(*filter.capability_id) : "";
  const bool workspace = kind == "notion.workspace";
  const bool page = kind == "notion.page" || kind == "page";
  std::vector<PermissionScopeMapping> out;
  if (!kind.empty() && !workspace && !page) return out;
  if (!capability.empty() && capability != "document.search" && capability != "document.read" &&
      capability != "document.write") {
    return out;
  }
  const auto wanted = [&](std::string_view id) { return capability.empty() || capability == id; };
  if (!page && wanted("document.search")) {
    out.push_back(notion_mapping("notion.workspace", "document.search", "Search pages",
                                 "read_content", false));
  }
  if (wanted("document.read")) {
    out.push_back(notion_mapping(workspace ? "notion.workspace" : "notion.page", "document.read",
                                 "Read document", "read_content", false));
  }
  if (!workspace && wanted("document.write")) {
    out.push_back(notion_mapping("notion.page", "document.write", "Append blocks to Notion page",
                                 "insert_content", true));
  }
  return out;
}

std::unique_ptr<ConnectorAdapter> make_notion_adapter() {
  return std::make_unique<NotionAdapter>();
}

}  // namespace nuvra::domain::connectors::catalog
