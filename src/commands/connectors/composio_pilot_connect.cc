// Composio Notion pilot connect.
#include "commands/connectors/composio_pilot_connect.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "commands/connectors/credential_connect.h"
#include "commands/connectors/projection_reads.h"
#include "domain/connectors/auth/auth_projection.h"
#include "domain/connectors/catalog/messaging_settings.h"
#include "domain/connectors/catalog/notion_settings.h"
#include "storage/manager_audit_log.h"
#include "storage/read_only_guard.h"
#include "utils/http_client/http_client.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::commands::connectors {
namespace {

namespace auth = domain::connectors::auth;
namespace catalog = domain::connectors::catalog;
namespace http = utils::http_client;

// Turns a Composio connected account into the stored credential of the `app:notion` connection.
// connect_composio_notion_pilot passes its gates in order: write guard, pilot switch, input shape,
// HTTP fetch, status code, JSON parse and the account check; a refusal at any of them returns
// before anything is stored. After that it stores the key with the connection config, loads the
// capability view, writes an audit line and reads the status back from the same registry location
// for the caller.
constexpr std::string_view kInstance = "app:notion";
constexpr std::string_view kConnector = "notion";

// "ca_" and then only ASCII letters, digits and "_": the id goes into the request path as is.
bool valid_account_id(std::string_view id) {
  // The explicit ranges do not depend on the locale and refuse the bytes of multi-byte characters,
  // so "ca_é" fails. "/", "?" and "%" fail too, which keeps an id from changing the path or adding
  // a query.
  return id.size() >= 3 && id.starts_with("ca_") && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_';
         });
}

// The caller appends a path that starts with "/", so a setting ending in "/" would otherwise give
// a double slash.
std::string composio_api_root() {
  return std::string(catalog::trim_trailing_slashes(
      catalog::endpoint_setting("NUVRA_ENDPOINT_COMPOSIO_API", "https://backend.composio.dev")));
}

// The error_code overload does not throw. A missing member or a non-object on the way gives null,
// which is all the callers need, so `ec` is dropped.
const boost::json::value* json_at(const boost::json::value& value, std::string_view pointer) {
  boost::system::error_code ec;
  return value.find_pointer(pointer, ec);
}

}  // namespace

// Comparisons are exact and case-sensitive, and a missing field or one of the wrong type counts as
// a mismatch, not an error. Matching `/id` against the requested id refuses an answer about some
// other account.
bool composio_account_is_active_notion(const boost::json::value& account,
                                       std::string_view connected_account_id) {
  if (!account.is_object()) return false;
  // An empty optional never equals a string, so the comparisons below need no separate check for
  // absent fields.
  const auto text_at = [&](std::string_view pointer) -> std::optional<std::string_view> {
    const boost::json::value* v = json_at(account, pointer);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string_view(v->as_string());
  };
  // Must be a JSON boolean: the string "true" is refused.
  const boost::json::value* managed = json_at(account, "/auth_config/is_composio_managed");
  return text_at("/id") == connected_account_id && text_at("/toolkit/slug") == "notion" &&
         text_at("/status") == "ACTIVE" && managed != nullptr && managed->is_bool() &&
         managed->as_bool();
}

Result<auth::ConnectionAuthStatus> connect_composio_notion_pilot(
    const ComposioNotionPilotConnectInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("connection.auth.composio_pilot.connect"));
  if (!catalog::composio_notion_pilot_enabled()) return fail("Composio Notion pilot is disabled.");
  // Has to come before the URL is built, since the id is joined into it without escaping.
  if (!valid_account_id(input.connected_account_id) || input.project_api_key.empty()) {
    return fail("Composio account ID or project key is invalid.");
  }
  http::HttpRequest request;
  request.url =
      composio_api_root() + "/api/v3.1/connected_accounts/" + input.connected_account_id;
  request.timeout = std::chrono::seconds(15);
  request.headers = {{"x-api-key", input.project_api_key}};
  // Reads at most 1 << 20 = 1,048,576 bytes of body; a longer one is refused below through
  // `body_truncated`.
  const http::HttpReply reply = http::fetch(request, 1 << 20);
  // Checked before the status, which means nothing when no reply came. The caller gets the fixed
  // sentence without the transport detail.
  if (reply.failure) return fail("Composio account check failed.");
  if (reply.status < 200 || reply.status > 299) {
    return fail("Composio account check returned HTTP {}", reply.status);
  }
  // A truncated body is made a failed parse, so both cases give the one message below and "too
  // large" never reaches the caller.
  Result<boost::json::value> account = reply.body_truncated
                                           ? Result<boost::json::value>(fail("too large"))
                                           : json::parse(reply.body);
  if (!account) return fail("Composio account response is invalid.");
  if (!composio_account_is_active_notion(*account, input.connected_account_id)) {
    return fail("Composio account must be an active managed Notion connection.");
  }
  const auth::ConnectionAuthRegistryLocation location = auth::resolve_connection_auth_registry_path();
  CredentialConnect connect;
  connect.instance_id = std::string(kInstance);
  connect.connector_id = std::string(kConnector);
  connect.label = "Notion via Composio";
  // The key goes in as a credential value; the connection config beside it holds just the
  // transport and the account id.
  connect.credential_values = {{"apiKey", input.project_api_key}};
  connect.connection_config = {{"transport", "composio"},
                               {"connectedAccountId", input.connected_account_id}};
  connect.base_url = std::string(catalog::kNotionPublicApi);
  connect.token_type = "composio-project-key";
  NUVRA_TRY_LET(std::uint64_t generation, connect_connection_with_credentials(location, connect));
  NUVRA_TRY(load_connection_capability_view());
  // Names the instance, connector and generation, and leaves out the key and the account id.
  storage::append_manager_audit_line(
      "connection_auth.composio_pilot.connect",
      fmt::format("instance={}, connector={}, generation={}", kInstance, kConnector, generation));
  return auth::connection_auth_status(location, kInstance, kConnector, "Notion", "api-key");
}

}  // namespace nuvra::commands::connectors
