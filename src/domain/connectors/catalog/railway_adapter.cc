/*
 * Turns a Railway API token and the answers of Railway's GraphQL endpoint into a catalog entry,
 * connection test results and resource handles. The test and the listing follow the same path:
 * resolve the token from the config or the saved connection, work out the endpoint, post a query,
 * then read the parsed answer by JSON pointer. The catalog entry is built without a GraphQL query,
 * from the config and registry in the ProjectionContext. The adapter keeps no state between calls,
 * so a test or listing resolves the token afresh and picks up a changed config or saved
 * connection.
 */
#include "domain/connectors/catalog/railway_adapter.h"

#include <algorithm>

#include <boost/json.hpp>

#include "domain/connectors/auth/auth_projection.h"
#include "domain/connectors/auth/auth_refresh.h"
#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/catalog/delivery_adapter_support.h"
#include "utils/http_client/http_client.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::catalog {
namespace {

namespace bj = boost::json;
namespace http = utils::http_client;

// Besides naming the adapter, this is compared with the connector_id stored in saved connections
// and in the registry, so a changed value would no longer match entries already saved.
constexpr std::string_view kConnectorId = "railway";
constexpr std::string_view kDefaultEndpoint = "https://backboard.railway.com/graphql/v2";
// Applies to one GraphQL request; a test or a listing sends at most one.
constexpr auto kTimeout = std::chrono::seconds(20);

constexpr std::string_view kWorkspacesQuery =
    "query NuvraRailwayWorkspaces { me { workspaces { id name } } }";
// Services and environments are nested inside their project, so one answer holds the whole tree
// that railway_project_resources flattens.
constexpr std::string_view kProjectsQuery =
    "query NuvraRailwayProjects { projects { edges { node { id name services { edges { node { id "
    "name } } } environments { edges { node { id name } } } } } } }";
// The "me" object of this answer becomes the "account" detail of a passed connection test.
constexpr std::string_view kTestQuery = "query NuvraRailwayConnectionTest { me { name email } }";

// The returned pointer refers into the registry passed in, so it must not outlive that registry.
// Null means that nothing is saved under the app id.
const auth::ConnectionAuthState* app_entry(const auth::ConnectionAuthRegistry& registry) {
  const auto found = registry.connections.find(std::string(kRailwayAppId));
  return found == registry.connections.end() ? nullptr : &found->second;
}

// Projects, services, environments and workspaces all pass through here, so they share the app id,
// the "configured" status and the "delivery.publish" capability whichever connection instance
// asked for them.
records::ResourceHandle resource(std::string id, std::string_view kind, std::string name,
                                 std::string source, bj::object metadata) {
  return new_connector_resource_entry(id, kRailwayAppId, kConnectorId, kind, name, "configured",
                                      {"delivery.publish"}, std::move(source),
                                      bj::value(std::move(metadata)));
}

// The nodes of the edges at `pointer` of `value`, each an object holding "node".
std::vector<const bj::object*> nodes_at(const bj::value& value, std::string_view pointer) {
  // The pointers refer into `value`, which must outlive the returned vector. A missing path or a
  // non-array there gives an empty vector.
  std::vector<const bj::object*> out;
  boost::system::error_code ec;
  const bj::value* edges = value.find_pointer(pointer, ec);
  if (edges == nullptr || !edges->is_array()) return out;
  for (const bj::value& edge : edges->get_array()) {
    const bj::object* e = edge.if_object();
    const bj::value* node = e ? e->if_contains("node") : nullptr;
    // An edge without an object under "node" still adds an entry, a null one, so callers must test
    // each pointer before using it.
    out.push_back(node ? node->if_object() : nullptr);
  }
  return out;
}

ResourceDiscoveryResult discovered(std::vector<records::ResourceHandle> items,
                                   std::string_view what) {
  ResourceDiscoveryResult out;
  // Counted before the move below, since both the message and resourceCount still need the number
  // once `items` has been given away.
  const std::size_t n = items.size();
  out.resources = std::move(items);
  out.detail_json = bj::object{{"details", bj::object{{"adapterId", kConnectorId},
                                                      {"connectorId", kConnectorId},
                                                      {"resourceCount", n}}},
                               {"message", fmt::format("Discovered {} Railway {}.", n, what)},
                               {"status", "ok"}};
  return out;
}

// Has no fields: config and registry arrive with each call through the context, and the work is
// done by the free functions of this namespace, which tests can also call directly.
class RailwayAdapter final : public ConnectorAdapter {
 public:
  std::string_view id() const override { return kConnectorId; }
  ConnectorCatalogContribution catalog(const ProjectionContext& context) const override {
    return railway_adapter_catalog(context);
  }
  // Matches the code below, where both the test and the listing call resolve_railway_adapter_token
  // themselves.
  bool resolves_own_token() const override { return true; }

  std::optional<records::ConnectionTestResult> check_configuration(
      const ProjectionContext& context,
      const records::ConnectionInstance& instance) const override {
    // An empty optional means the instance belongs to another connector. Problems with Railway
    // itself come back as a filled result with success set to false.
    if (instance.connector_id != kConnectorId) return std::nullopt;
    bj::object detail{
        {"adapterId", kConnectorId}, {"connectorId", kConnectorId}, {"instanceId", kRailwayAppId}};
    const auto token = resolve_railway_adapter_token(context.config);
    if (!token) {
      // The "checks" object records how far the test got: apiKey false means no token was found
      // and no request was sent, while apiKey true with graphql false means the request was tried
      // and failed.
      detail["checks"] = bj::object{{"apiKey", false}};
      return delivery_test_result(false,
                                  "Railway API token 未配置。请在 App Connections 里保存 token。",
                                  std::move(detail));
    }
    auto answer = railway_adapter_graphql(railway_adapter_endpoint(context.config), *token,
                                          kTestQuery, bj::object{});
    if (!answer) {
      detail["checks"] = bj::object{{"apiKey", true}, {"graphql", false}};
      detail["error"] = answer.error().text();
      return delivery_test_result(false, "Railway API token 测试失败: " + answer.error().text(),
                                  std::move(detail));
    }
    // Set to null first so that the key is present even when the answer has no /data/me. The
    // error_code overload of find_pointer reports a missing path as null instead of throwing, and
    // the test still passes in that case.
    detail["account"] = nullptr;
    boost::system::error_code ec;
    if (const bj::value* me = answer->find_pointer("/data/me", ec)) detail["account"] = *me;
    detail["checks"] = bj::object{{"apiKey", true}, {"graphql", true}};
    return delivery_test_result(true, "Railway API token 可用。", std::move(detail));
  }

  std::optional<Result<ResourceDiscoveryResult>> discover_resources(
      const ProjectionContext& context, const ResourceDiscoveryRequest& request,
      const records::ConnectionInstance& instance) const override {
    if (instance.connector_id != kConnectorId) return std::nullopt;
    return list(context, request);
  }

 private:
  // Lists either workspaces or projects, never both in one call. The token is resolved first, so a
  // missing one fails before any request is sent.
  static Result<ResourceDiscoveryResult> list(const ProjectionContext& context,
                                              const ResourceDiscoveryRequest& request) {
    const auto token = resolve_railway_adapter_token(context.config);
    if (!token) return fail("Railway API token 未配置。请先连接账号。");
    const std::string endpoint = railway_adapter_endpoint(context.config);
    // One matching domain switches the whole request to workspaces, whatever else the list holds.
    // Case and surrounding blanks are ignored, so " TEAM " matches.
    const bool workspaces =
        std::any_of(request.domains.begin(), request.domains.end(),
                    [](const std::string& k) { return ascii_lowercase(trim(k)) == "team"; });
    if (workspaces) {
      std::vector<records::ResourceHandle> items;
      // Project and workspace tokens skip the query and get a successful, empty listing:
      // "Discovered 0 Railway workspaces."
      if (token->kind == "account") {
        NUVRA_TRY_LET(bj::value answer,
                      railway_adapter_graphql(endpoint, *token, kWorkspacesQuery, bj::object{}));
        boost::system::error_code ec;
        if (const bj::value* list = answer.find_pointer("/data/me/workspaces", ec);
            list && list->is_array()) {
          for (const bj::value& w : list->get_array()) {
            // Entries without a usable id yield no handle and are dropped, so the reported count
            // can be lower than the number of workspaces in the answer.
            if (auto r = railway_workspace_resource(w)) items.push_back(std::move(*r));
          }
        }
      }
      return discovered(std::move(items), "workspaces");
    }
    // An absent page_size gives 50, 0 is raised to 1 and 1000 is lowered to 100 before the number
    // is sent as the "limit" variable.
    const std::uint32_t limit = std::clamp<std::uint32_t>(request.page_size.value_or(50), 1, 100);
    NUVRA_TRY_LET(bj::value answer, railway_adapter_graphql(endpoint, *token, kProjectsQuery,
                                                            bj::object{{"limit", limit}}));
    return discovered(railway_project_resources(answer), "resources");
  }
};

}  // namespace

// An empty result means that neither config path gave a key. The token resolver and the catalog
// both ask here, so they agree on whether a legacy key exists.
std::optional<std::string> railway_config_api_key(const bj::value& config) {
  return delivery_config_text(config, "/appConnections/railway/apiKey",
                              "/connectors/railway/apiKey");
}

std::string railway_adapter_endpoint(const bj::value& config) {
  std::string endpoint =
      delivery_config_text(config, "/appConnections/railway/baseUrl", "/connectors/railway/baseUrl")
          .value_or(std::string(kDefaultEndpoint));
  while (endpoint.ends_with('/')) endpoint.pop_back();
  return endpoint;
}

// Maps a free-form token type onto the three kinds the rest of the code compares against.
// Spellings are matched exactly after trimming and lowercasing: " Railway-Project " becomes
// "project", but "project-token" with a hyphen is not in the list and falls through to "account",
// as does any other unlisted text.
std::string normalize_railway_adapter_token_kind(std::string_view text) {
  const std::string t = ascii_lowercase(trim(text));
  if (t == "project" || t == "project_token" || t == "railway_project" || t == "railway-project") {
    return "project";
  }
  if (t == "workspace" || t == "workspace_token" || t == "railway_workspace" ||
      t == "railway-workspace") {
    return "workspace";
  }
  return "account";
}

std::optional<RailwayAdapterToken> resolve_railway_adapter_token(const bj::value& config) {
  // A config key carries no type, so it is treated as an account token and sent as a bearer token.
  // It wins even when a connection of another type is saved.
  if (auto legacy = railway_config_api_key(config)) return RailwayAdapterToken{*legacy, "account"};
  auto loaded = auth::load_connection_auth_state(auth::resolve_connection_auth_registry_path(),
                                                 kRailwayAppId);
  // The first two tests cover a failed load and an absent entry, and must come before the
  // dereferences that follow. Both look the same to the caller as having no token at all.
  if (!loaded || !*loaded ||
      (*loaded)->state.lifecycle_state != auth::ConnectionLifecycleState::kConnected ||
      (*loaded)->state.connector_id != kConnectorId) {
    return std::nullopt;
  }
  const auto& state = (*loaded)->state;
  // The kind decides the request header and whether workspaces are queried, so it is normalized
  // here before it reaches either place.
  const std::string kind = normalize_railway_adapter_token_kind(
      state.auth && state.auth->token_type ? *state.auth->token_type : "");
  if (!(*loaded)->secret || !(*loaded)->secret->access_token) return std::nullopt;
  // The saved token is trimmed, and one made up of blanks counts as missing, so no request goes
  // out with an empty credential.
  auto token = trimmed_non_blank_owned(std::string_view(*(*loaded)->secret->access_token));
  if (!token) return std::nullopt;
  return RailwayAdapterToken{*token, kind};
}

// Posts one document and returns the whole parsed answer, including its "data" wrapper. Checks run
// from the outside in: transport, HTTP status, JSON syntax, then GraphQL errors, so the message
// names the first layer that failed.
Result<bj::value> railway_adapter_graphql(std::string_view endpoint,
                                          const RailwayAdapterToken& token,
                                          std::string_view document, const bj::value& variables) {
  http::HttpRequest request{.method = "POST", .url = std::string(endpoint)};
  request.timeout = kTimeout;
  request.headers.emplace_back("Content-Type", "application/json");
  // Project tokens travel in a header of their own, while account and workspace tokens both use
  // the bearer form. A wrong kind therefore sends a good token in the wrong header.
  if (token.kind == "project") {
    request.headers.emplace_back("Project-Access-Token", token.token);
  } else {
    request.headers.emplace_back("Authorization", "Bearer " + token.token);
  }
  request.body = bj::serialize(bj::object{{"query", document}, {"variables", variables}});
  const http::HttpReply reply = http::fetch(request);
  // Tested before the status range, since a failure can come with status 0, which would otherwise
  // be reported as "HTTP 0". A nonzero status means the failure is worded as one of the response.
  if (reply.failure) {
    if (reply.status == 0)
      return fail("Railway GraphQL request failed: {}", reply.failure->message);
    return fail("Railway GraphQL response failed: {}", reply.failure->message);
  }
  if (reply.status < 200 || reply.status > 299) {
    return fail("HTTP {} {}", reply.status, reply.body);
  }
  boost::system::error_code ec;
  // With an error_code, parse reports bad JSON through `ec` instead of throwing, which lets it
  // become an ordinary failure.
  bj::value parsed = bj::parse(reply.body, ec);
  if (ec) return fail("Railway GraphQL JSON invalid: {}", ec.message());
  if (const bj::object* o = parsed.if_object()) {
    // GraphQL can report errors under a 2xx status. Any "errors" value except null fails the call,
    // even an empty array, and data sent beside it is discarded.
    if (const bj::value* errors = o->if_contains("errors"); errors && !errors->is_null()) {
      return fail("GraphQL errors: {}", bj::serialize(*errors));
    }
  }
  return parsed;
}

// Flattens the project tree into one list: each project is followed by its services and then its
// environments, in answer order. Project p1 with service s1 and environment e1 gives
// ...project:p1, ...project:p1:service:s1 and ...project:p1:environment:e1.
std::vector<records::ResourceHandle> railway_project_resources(const bj::value& answer) {
  std::vector<records::ResourceHandle> out;
  for (const bj::object* node : nodes_at(answer, "/data/projects/edges")) {
    if (node == nullptr) continue;
    const auto id = usable_member_text(*node, "id");
    // Skipping a project without a usable id also skips its services and environments, because
    // their ids and metadata are built from the project id.
    if (!id) continue;
    const std::string name = usable_member_text(*node, "name").value_or(*id);
    out.push_back(resource("resource:railway:project:" + *id, "project", name, *id,
                           {{"name", name}, {"projectId", *id}, {"providerId", kConnectorId}}));
    // find_pointer is a member of value, not of object, hence this copy of the node. It has to
    // live through the loops below, since the child pointers refer into it.
    const bj::value project(*node);
    for (std::string_view kind : {"service", "environment"}) {
      const std::string pointer = kind == "service" ? "/services/edges" : "/environments/edges";
      for (const bj::object* child : nodes_at(project, pointer)) {
        if (child == nullptr) continue;
        const auto child_id = usable_member_text(*child, "id");
        if (!child_id) continue;
        const std::string child_name = usable_member_text(*child, "name").value_or(*child_id);
        bj::object metadata{{"name", child_name}, {"projectId", *id}, {"providerId", kConnectorId}};
        // Added last, so it follows the shared keys when the metadata is serialized; boost::json
        // objects keep insertion order.
        metadata[kind == "service" ? "serviceId" : "environmentId"] = *child_id;
        out.push_back(
            resource(fmt::format("resource:railway:project:{}:{}:{}", *id, kind, *child_id), kind,
                     child_name, *child_id, std::move(metadata)));
      }
    }
  }
  return out;
}

// Workspaces are published under the kind "team", the same word a discovery request uses to ask
// for them, while the metadata calls the id "workspaceId". A missing name falls back to the id.
std::optional<records::ResourceHandle> railway_workspace_resource(const bj::value& item) {
  const bj::object* o = item.if_object();
  if (o == nullptr) return std::nullopt;
  const auto id = usable_member_text(*o, "id");
  if (!id) return std::nullopt;
  const std::string name = usable_member_text(*o, "name").value_or(*id);
  return resource("resource:railway:team:" + *id, "team", name, *id,
                  {{"name", name}, {"providerId", kConnectorId}, {"workspaceId", *id}});
}

// Describes the connection from the config and the registry in the context. It checks that a saved
// entry has a secret reference but does not load the secret, so "configured" says a credential is
// recorded, not that Railway accepts it.
ConnectorCatalogContribution railway_adapter_catalog(const ProjectionContext& context) {
  const auto legacy = railway_config_api_key(context.config);
  const auth::ConnectionAuthState* entry = app_entry(context.registry);
  // All of these must hold for the entry to count. A connection in another lifecycle state, or one
  // without a secret reference, leaves the legacy key to decide the status.
  const bool saved = entry && entry->connector_id == kConnectorId &&
                     entry->auth_kind == "api-key" &&
                     entry->lifecycle_state == auth::ConnectionLifecycleState::kConnected &&
                     entry->auth && entry->auth->secret_ref;
  // Read from the entry even when `saved` is false, so the form keeps showing the token type
  // chosen earlier.
  const std::string token_kind =
      entry && entry->auth && entry->auth->token_type
          ? normalize_railway_adapter_token_kind(*entry->auth->token_type)
          : "account";
  // The saved secret is named first here, while resolve_railway_adapter_token takes the legacy key
  // first. With both present the catalog reports "api-key-secret", yet requests carry the legacy
  // key.
  const std::string_view source = saved ? "api-key-secret" : legacy ? "legacy-config" : "missing";
  const bool configured = saved || legacy;
  const std::string_view status = configured ? "configured" : "not-configured";
  std::vector<ConnectorActionDescriptor> actions = {
      new_action_descriptor("railway.delivery-publish", "delivery.publish", "Publish app",
                            "provider-cli", "app-capsule", "deployment-url", true)};
  // Must be taken before `actions` is moved into the record below.
  const auto action_count = static_cast<std::uint32_t>(actions.size());
  const ConnectorSurfaceRef surface =
      new_app_connections_group("page", "App Connections", "appConnections");
  const ConnectorLink link = new_surface_link("Open App Connections", "appConnections");
  ConnectorDefinition record = new_provider_catalog_record(
      kConnectorId, "Railway",
      "Publish service and container apps to Railway from their source folder.", "delivery",
      "provider-api", status, "api-key", std::move(actions),
      {new_resource_kind("project", "Railway projects", 0),
       new_resource_kind("service", "Railway services", 0),
       new_resource_kind("environment", "Railway environments", 0)},
      {surface}, {link}, ConnectorDefinitionStats{0, 0, action_count, std::nullopt},
      {"delivery", "app-publish", "nuvra_cloud", "nuvra-cloud", "railway"},
      {"Save a Railway API token before publishing service apps.",
       "Use an account token so Nuvra can create the project for a new app."});
  bj::object snapshot = auth::connection_auth_snapshot_json(context.registry, kRailwayAppId,
                                                            kConnectorId, "Railway", "api-key");
  // Overwrites the snapshot's value so that a legacy key, which has no registry entry, also shows
  // as connected.
  snapshot["connected"] = configured;
  // Builds one token-type choice. The values must be spellings that
  // normalize_railway_adapter_token_kind accepts. cliEnv differs by type: RAILWAY_TOKEN for a
  // project token, RAILWAY_API_TOKEN for the other two.
  auto option = [](std::string_view value, std::string_view label, std::string_view env,
                   std::string_view description) {
    return bj::object{
        {"cliEnv", env}, {"description", description}, {"label", label}, {"value", value}};
  };
  bj::object manifest{
      {"adapterId", kConnectorId},
      {"apiKey", std::move(snapshot)},
      {"apiKeyHelp",
       bj::object{
           {"baseUrlHint",
            "Leave Base URL empty unless you use a custom Railway GraphQL endpoint."},
           {"description",
            "Create an account token in Railway Account Settings -> Tokens. Choose Project token "
            "only if you generated it inside a Railway project."},
           {"docsUrl", "https://docs.railway.com/reference/public-api"},
           {"label", "Open Railway tokens"},
           {"referralDescription",
            "New Railway users can sign up with this link to receive $20 in Railway credit."},
           {"referralLabel", "Open Railway with $20 credit"},
           {"referralUrl", "https://railway.com?referralCode=nuvra"},
           {"url", "https://railway.com/account/tokens"}}},
      {"apiKeyTokenType",
       bj::object{{"defaultValue", "account"},
                  {"label", "Token type"},
                  {"options",
                   bj::array{option("account", "Account token", "RAILWAY_API_TOKEN",
                                    "Use a Railway account token from Account Settings."),
                             option("workspace", "Workspace token", "RAILWAY_API_TOKEN",
                                    "Use a Railway workspace token for team-owned resources."),
                             option("project", "Project token", "RAILWAY_TOKEN",
                                    "Use a project token generated inside one Railway project.")}},
                  {"value", token_kind}}},
      {"cliHelp",
       bj::object{{"command", "railway up"}, {"url", "https://docs.railway.com/guides/cli"}}},
      {"configured", configured},
      {"credentialSource", source},
      {"projectionManaged", true},
      {"providerId", kConnectorId},
      {"publishExecutor", "provider_cli"},
      {"requiresLocalCommand", true},
      {"schemaVersion", 1},
  };
  ConnectorCatalogContribution out;
  // The instance is built before `record` is moved into the definitions, because its action values
  // are collected from record.capabilities.
  out.instances.push_back(new_connector_app_entry(
      kRailwayAppId, kConnectorId, "app-delivery", "provider-api", "Railway", status, "api-key",
      configured ? "Railway API token saved in Nuvra" : "Railway API token missing", 0,
      collect_distinct_action_values(record.capabilities), {surface}, {link}, std::move(manifest)));
  out.definitions.push_back(std::move(record));
  return out;
}

// The class sits in an unnamed namespace, so other files can obtain the adapter only through this
// function.
std::unique_ptr<ConnectorAdapter> make_railway_adapter() {
  return std::make_unique<RailwayAdapter>();
}

}  // namespace nuvra::domain::connectors::catalog
