// The custom API adapter.
#include "domain/connectors/catalog/custom_api_adapter.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <tuple>

#include <boost/json/array.hpp>
#include <boost/url/parse.hpp>

#include "domain/connectors/auth/auth_projection.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::catalog {
namespace {

namespace bj = boost::json;

constexpr std::string_view kConnectorId = "custom-api";

struct TokenTypeOption {
  std::string_view value;
  std::string_view label;
  std::string_view description;
  bool no_key = false;
};
constexpr TokenTypeOption kTokenTypes[] = {
    {"bearer", "Authorization: Bearer", "Sent as Authorization: Bearer <key>."},
    {"header", "A header", "Sent in the header named below (X-API-Key if empty)."},
    {"query", "A query parameter", "Added to the address with the name below (api_key if empty)."},
    {"basic", "Basic sign-in", "Write the key as username:password. Sent as Authorization: Basic."},
    {"none", "No key (public API)",
     "For an API that needs no key. Requests still go only to this address.", true},
};

const auth::ConnectionAuthState* entry_of(const auth::ConnectionAuthRegistry& registry,
                                          std::string_view app_id) {
  auto found = registry.connections.find(std::string(app_id));
  return found == registry.connections.end() ? nullptr : &found->second;
}

std::optional<std::string> host_of(const std::optional<std::string>& base_url) {
  if (!base_url) return std::nullopt;
  auto parsed = boost::urls::parse_uri(*base_url);
  if (!parsed || !parsed->has_authority() || parsed->host().empty()) return std::nullopt;
  return std::string(parsed->host());
}

bj::object field_object(std::string_view key, std::string_view type, std::string_view title,
                        std::optional<std::string_view> description, bool optional, int order,
                        bool secret) {
  bj::object o{{"key", key},           {"type", type},   {"title", title},
               {"optional", optional}, {"order", order}, {"secret", secret}};
  if (description) o["description"] = *description;
  return o;
}

bj::object token_type_object(std::string_view value) {
  bj::array options;
  for (const TokenTypeOption& t : kTokenTypes) {
    bj::object o{{"value", t.value}, {"label", t.label}, {"description", t.description}};
    if (t.no_key) o["noKey"] = true;
    options.push_back(std::move(o));
  }
  return bj::object{{"value", value},
                    {"defaultValue", "bearer"},
                    {"label", "Send the key as"},
                    {"keyOnlyFields", bj::array{"keyName"}},
                    {"options", std::move(options)}};
}

ConnectionInstance app_entry(const ProjectionContext& context, const ConnectorDefinition& record,
                             const std::vector<std::string>& capabilities,
                             const std::string& app_id) {
  const auth::ConnectionAuthState* entry = entry_of(context.registry, app_id);
  const bool connected = custom_api_instance_connected(context.registry, app_id);
  std::optional<std::string> host;
  std::string token_type = "bearer";
  if (entry && entry->auth) {
    host = host_of(entry->auth->base_url);
    if (entry->auth->token_type) token_type = *entry->auth->token_type;
  }
  const std::string display_name = host ? "Custom API \xC2\xB7 " + *host : "Custom API";
  bj::object snapshot = auth::connection_auth_snapshot_json(context.registry, app_id, kConnectorId,
                                                            display_name, "api-key");
  snapshot["connected"] = connected;
  bj::object metadata{
      {"projectionManaged", true},
      {"adapterId", kConnectorId},
      {"providerId", kConnectorId},
      {"schemaVersion", 1},
      {"configured", connected},
      {"customApiHost", host ? bj::value(*host) : bj::value(nullptr)},
      {"apiKey", std::move(snapshot)},
      {"connectionConfig",
       bj::array{field_object("baseUrl", "url", "Base URL",
                              "The API's address, such as https://api.example.com/v1. Every "
                              "request goes here.",
                              false, 1, false),
                 field_object("keyName", "text", "Header or query name",
                              "The name the API expects for the key when it is sent as a header "
                              "or query parameter.",
                              true, 3, false)}},
      {"credentialFields",
       bj::array{field_object("apiKey", "password", "API key", std::nullopt, false, 2, true)}},
      {"apiKeyTokenType", token_type_object(token_type)},
      {"apiKeyHelp",
       bj::object{{"description",
                   "Use a key with only the access your flows need. Nuvra adds it to each "
                   "request and never shows it to assistants."},
                  {"baseUrlHint", "Requests can only go to this address."}}},
  };
  const std::string status_text = !connected             ? "Not connected"
                                  : token_type == "none" ? "Connected without a key"
                                                         : "API key saved in Nuvra";
  return new_connector_app_entry(app_id, kConnectorId, "app", record.source_kind, display_name,
                                 connected ? "configured" : "not-configured", "api-key",
                                 status_text, 0, capabilities, record.surfaces, record.links,
                                 std::move(metadata));
}

class CustomApiAdapter final : public ConnectorAdapter {
 public:
  std::string_view id() const override { return kConnectorId; }
  ConnectorCatalogContribution catalog(const ProjectionContext& context) const override {
    return build_custom_api_catalog(context);
  }
  // The rows come from the registry alone, but for whether a refresh authorization has run out.
  std::optional<std::string> catalog_cache_key(const ProjectionContext& context) const override {
    return auth::refresh_expiry_marks(context.registry);
  }
};

}  // namespace

std::optional<std::uint32_t> parse_custom_api_app_number(std::string_view app_id) {
  if (app_id.size() <= kCustomApiPrefix.size() || !app_id.starts_with(kCustomApiPrefix)) {
    return std::nullopt;
  }
  std::string_view rest = app_id.substr(kCustomApiPrefix.size());
  if (rest.starts_with('+')) rest.remove_prefix(1);
  return parse_decimal_u32(rest);
}

bool custom_api_instance_connected(const auth::ConnectionAuthRegistry& registry,
                                   std::string_view app_id) {
  const auth::ConnectionAuthState* entry = entry_of(registry, app_id);
  return entry && entry->connector_id == kConnectorId &&
         entry->lifecycle_state == auth::ConnectionLifecycleState::kConnected && entry->auth &&
         entry->auth->base_url && entry->auth->secret_ref;
}

ConnectorCatalogContribution build_custom_api_catalog(const ProjectionContext& context) {
  std::uint32_t highest = 0;
  bool any = false;
  std::vector<std::pair<std::uint32_t, std::string>> connected;
  for (const auto& [key, entry] : context.registry.connections) {
    const std::optional<std::uint32_t> number = parse_custom_api_app_number(key);
    if (!number) continue;
    if (entry.connector_id == kConnectorId) {
      highest = any ? std::max(highest, *number) : *number;
      any = true;
    }
    if (custom_api_instance_connected(context.registry, key)) connected.emplace_back(*number, key);
  }
  std::sort(connected.begin(), connected.end());
  // The highest number is at most 2^32 - 1; past it there is no id, so none is offered.
  const bool has_next = !any || highest < std::numeric_limits<std::uint32_t>::max();
  const std::uint32_t next = any ? highest + 1 : 1;

  std::vector<ConnectorActionDescriptor> actions = {
      new_action_descriptor("custom-api.http-read", "http.read", "Read from the API (GET)",
                            "http-api", "http-request", "json", true),
      new_action_descriptor("custom-api.http-write", "http.write",
                            "Send to the API (POST, PUT, PATCH, DELETE)", "http-api",
                            "http-request", "json", true),
  };
  const std::uint32_t action_count = static_cast<std::uint32_t>(actions.size());
  ConnectorDefinition record = new_provider_catalog_record(
      kConnectorId, "Custom API",
      "Call an HTTP API with your own API key, or a public API without one. Requests go only to "
      "the address you connect.",
      "developer", "provider-api", connected.empty() ? "available" : "configured", "api-key",
      std::move(actions), {},
      {new_app_connections_group("page", "App Connections", "appConnections")},
      {new_surface_link("Open App Connections", "appConnections")},
      ConnectorDefinitionStats{0, 0, action_count, std::nullopt},
      {"http", "api", "rest", "webhook", "custom"},
      {"Each API is its own connection; connect another one for a second API.",
       "Sending data (POST, PUT, PATCH, DELETE) is a write and asks for approval."});
  const std::vector<std::string> capabilities = collect_distinct_action_values(record.capabilities);

  ConnectorCatalogContribution out;
  for (const auto& [number, app_id] : connected) {
    out.instances.push_back(app_entry(context, record, capabilities, app_id));
  }
  if (has_next) {
    out.instances.push_back(app_entry(context, record, capabilities,
                                      std::string(kCustomApiPrefix) + std::to_string(next)));
  }
  out.definitions.push_back(std::move(record));
  return out;
}

bj::object shape_custom_api_response(std::uint16_t status,
                                     const std::optional<std::string>& content_type,
                                     std::string_view body, bool truncated) {
  const std::string text = utf8_lossy(body);
  std::optional<bj::value> parsed;
  if (content_type && ascii_lowercase(*content_type).find("json") != std::string::npos) {
    if (auto v = json::parse(body)) parsed = std::move(*v);
  }
  if (!parsed) {
    const std::string_view start = trim_start(text);
    if (start.starts_with('{') || start.starts_with('[')) {
      if (auto v = json::parse(text)) parsed = std::move(*v);
    }
  }
  bj::object out{{"status", status},
                 {"ok", status >= 200 && status <= 299},
                 {"contentType", content_type ? bj::value(*content_type) : bj::value(nullptr)},
                 {"truncated", truncated}};
  if (parsed) {
    out["json"] = std::move(*parsed);
  } else {
    out["text"] = text;
  }
  return out;
}

std::unique_ptr<ConnectorAdapter> make_custom_api_adapter() {
  return std::make_unique<CustomApiAdapter>();
}

}  // namespace nuvra::domain::connectors::catalog
