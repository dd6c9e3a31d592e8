/*
 * Resolves the credentials for Railway and Vercel, sends single Railway GraphQL requests and reads
 * addresses and states out of the answers. For Railway, a token is resolved first, and its
 * normalized kind then decides both the request header and the command-line variable. Both
 * providers look up stored connections through one helper, which keeps "not connected" apart from
 * "connected without a usable secret". The readers treat blank text as absent, so callers need
 * only one check. The replaceable sleeper is the only mutable state shared between calls, and a
 * mutex guards it.
 */
#include "domain/app_capsules/provider_tokens.h"

#include <cstdlib>
#include <mutex>
#include <thread>

#include <boost/json.hpp>

#include "domain/connectors/auth/auth_refresh.h"
#include "domain/connectors/auth/auth_registry.h"
#include "utils/http_client/http_client.h"
#include "utils/text.h"

namespace nuvra::domain::app_capsules {
namespace {

namespace bj = boost::json;
namespace auth = connectors::auth;
namespace http = utils::http_client;

constexpr std::string_view kRailwayDefaultEndpoint = "https://backboard.railway.com/graphql/v2";

std::mutex sleeper_mutex;
// A function-local static, so it exists from the first use whatever the initialization order. Hold
// sleeper_mutex for as long as the returned reference is used.
DeploySleeper& sleeper_slot() {
  static DeploySleeper sleeper;
  return sleeper;
}

// A connected instance with its secret, or none.
struct ConnectedSecret {
  std::string connector_id;
  // The type as stored, in whatever spelling; railway_access_token_from_env normalizes it later.
  std::optional<std::string> token_type;
  // Absent when the connection has no access token or only a blank one. Callers report that
  // differently from a missing connection.
  std::optional<std::string> secret;
};

// Has three outcomes: an error when the stored state cannot be loaded, an empty optional when
// there is no entry or it is not in the connected state, and otherwise the entry. It does not
// check the connector, so each caller must compare connector_id itself.
Result<std::optional<ConnectedSecret>> connected_secret(std::string_view instance_id) {
  const auto location = auth::resolve_connection_auth_registry_path();
  NUVRA_TRY_LET(auto loaded, auth::load_connection_auth_state(location, instance_id));
  if (!loaded || loaded->state.lifecycle_state != auth::ConnectionLifecycleState::kConnected) {
    return std::optional<ConnectedSecret>();
  }
  ConnectedSecret out;
  out.connector_id = loaded->state.connector_id;
  if (loaded->state.auth) out.token_type = loaded->state.auth->token_type;
  if (loaded->secret && loaded->secret->access_token) {
    out.secret = trimmed_non_blank_owned(std::string_view(*loaded->secret->access_token));
  }
  return std::optional<ConnectedSecret>(std::move(out));
}

}  // namespace

std::optional<std::string> deploy_env_text(const char* name) {
  const char* raw = std::getenv(name);
  // The null test has to come first, since reading text through a null pointer is undefined. The
  // result is an owned copy because a later change to the environment may invalidate the pointer
  // from getenv.
  if (raw == nullptr || !is_valid_utf8(raw)) return std::nullopt;
  return trimmed_non_blank_owned(std::string_view(raw));
}

// Matches whole words after trimming and lowercasing: " PROJECT_TOKEN " gives "project", but
// "projects" matches nothing and becomes "account". Unknown and empty text also end as "account",
// so this never fails.
std::string normalize_railway_token_kind(std::string_view text) {
  const std::string t = ascii_lowercase(trim(text));
  for (std::string_view p :
       {"project", "project_token", "project-token", "railway_project", "railway-project"}) {
    if (t == p) return "project";
  }
  for (std::string_view w : {"workspace", "workspace_token", "workspace-token", "railway_workspace",
                             "railway-workspace"}) {
    if (t == w) return "workspace";
  }
  return "account";
}

RailwayAccessToken railway_access_token_from_env(std::string_view token, std::string_view kind) {
  RailwayAccessToken t;
  t.token = std::string(trim(token));
  t.kind = normalize_railway_token_kind(kind);
  // Chosen from the normalized kind, so a spelling such as "railway-project" still selects
  // RAILWAY_TOKEN.
  t.cli_variable = t.kind == "project" ? "RAILWAY_TOKEN" : "RAILWAY_API_TOKEN";
  return t;
}

// For the environment the variable's name fixes the kind; the token text is not inspected. A blank
// RAILWAY_TOKEN counts as unset, and the search moves on to the next source.
Result<RailwayAccessToken> resolve_railway_access_token() {
  if (auto t = deploy_env_text("RAILWAY_TOKEN"))
    return railway_access_token_from_env(*t, "project");
  if (auto t = deploy_env_text("RAILWAY_API_TOKEN")) {
    return railway_access_token_from_env(*t, "account");
  }
  NUVRA_TRY_LET(auto found, connected_secret("app:railway"));
  if (!found) return fail("Railway API token 未配置。请先连接 Railway。");
  // Checked before the secret, so an entry of another connector is reported as such even when its
  // token is blank.
  if (found->connector_id != "railway") {
    return fail("Railway connection secret belongs to a different connector.");
  }
  if (!found->secret) return fail("Railway connection secret is empty.");
  return railway_access_token_from_env(*found->secret, found->token_type.value_or("account"));
}

Result<std::string> resolve_vercel_connection_token(std::string_view instance_id) {
  NUVRA_TRY_LET(auto found, connected_secret(instance_id));
  if (!found) return fail("Vercel App Connection {} is not connected.", instance_id);
  if (found->connector_id != "vercel") return fail("Connected App Connection is not Vercel.");
  if (!found->secret) return fail("Vercel App Connection {} token is empty.", instance_id);
  return *found->secret;
}

// Compares with the exact word "project". A kind that was not normalized, such as "project_token",
// would be sent as a bearer token, so build the token through railway_access_token_from_env.
std::pair<std::string, std::string> railway_authorization_header(const RailwayAccessToken& token) {
  if (token.kind == "project") return {"Project-Access-Token", token.token};
  return {"Authorization", "Bearer " + token.token};
}

// Reads the environment on each call, so a changed variable applies from the next request on.
std::string railway_graphql_endpoint() {
  return deploy_env_text("RAILWAY_GRAPHQL_URL").value_or(std::string(kRailwayDefaultEndpoint));
}

// Makes one attempt without retries. The checks run from the transport to the HTTP status, the
// JSON and the GraphQL errors, and the first one that fails supplies the text.
Result<bj::value> railway_graphql_request(const RailwayAccessToken& token,
                                          std::string_view document, const bj::value& variables) {
  http::HttpRequest request{.method = "POST", .url = railway_graphql_endpoint()};
  request.timeout = std::chrono::seconds(30);
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.push_back(railway_authorization_header(token));
  bj::object body;
  body["query"] = document;
  body["variables"] = variables;
  request.body = bj::serialize(body);
  const http::HttpReply reply = http::fetch(request);
  if (reply.failure) {
    // Status 0 means that no HTTP status arrived. A failure with a status happened after the reply
    // had begun, and is worded as a response failure.
    if (reply.status == 0)
      return fail("Railway GraphQL request failed: {}", reply.failure->message);
    return fail("Railway GraphQL response failed: {}", reply.failure->message);
  }
  if (reply.status < 200 || reply.status > 299) {
    return fail("Railway GraphQL failed: HTTP {} {}", reply.status, reply.body);
  }
  boost::system::error_code ec;
  bj::value parsed = bj::parse(reply.body, ec);
  if (ec) return fail("Railway GraphQL JSON invalid: {}", ec.message());
  if (const bj::object* o = parsed.if_object()) {
    // GraphQL can report errors under HTTP 200 and next to partial data, so any non-null "errors"
    // member fails the request, even an empty list. An explicit null passes.
    if (const bj::value* errors = o->if_contains("errors"); errors && !errors->is_null()) {
      return fail("Railway GraphQL errors: {}", bj::serialize(*errors));
    }
  }
  // The "data" wrapper is still in place, so readers must start their paths with it, as
  // "/data/deployment/status" does.
  return parsed;
}

std::optional<std::string> url_host(std::string_view address) {
  std::string_view t = trim(address);
  while (t.starts_with("https://")) t.remove_prefix(8);
  while (t.starts_with("http://")) t.remove_prefix(7);
  if (const auto slash = t.find('/'); slash != std::string_view::npos) t = t.substr(0, slash);
  return trimmed_non_blank_owned(t);
}

std::string ensure_https_url(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.starts_with("http://") || t.starts_with("https://")) return std::string(t);
  return "https://" + std::string(t);
}

std::optional<std::string> json_string_at(const bj::value& value, std::string_view pointer) {
  boost::system::error_code ec;
  const bj::value* found = value.find_pointer(pointer, ec);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return trimmed_non_blank_owned(std::string_view(found->get_string()));
}

// The order of the pointers is the preference. A blank or non-string member is passed over and the
// next one is tried.
std::optional<std::string> railway_public_url_in_json(const bj::value& value) {
  for (std::string_view p : {"/url", "/staticUrl", "/publicUrl", "/domain", "/serviceDomain"}) {
    if (auto text = json_string_at(value, p)) return ensure_https_url(*text);
  }
  return std::nullopt;
}

std::optional<std::string> railway_deployment_state(const bj::value& value) {
  for (std::string_view p :
       {"/data/deployment/status", "/deployment/status", "/status", "/state", "/readyState"}) {
    boost::system::error_code ec;
    const bj::value* found = value.find_pointer(p, ec);
    if (found == nullptr || !found->is_string()) continue;
    std::string state(trim(std::string_view(found->get_string())));
    for (char& c : state) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    // Unlike the address reader, this one stops at a blank string: {"status":" ","state":"READY"}
    // gives nothing. Only a missing or non-string member moves the search on.
    if (state.empty()) return std::nullopt;
    return state;
  }
  return std::nullopt;
}

void deploy_sleep(std::chrono::milliseconds pause) {
  DeploySleeper sleeper;
  {
    // The sleeper is copied under the lock and called after its release, so a long pause does not
    // block other threads and a sleeper may itself replace the sleeper without a deadlock.
    std::lock_guard lock(sleeper_mutex);
    sleeper = sleeper_slot();
  }
  if (sleeper) {
    sleeper(pause);
  } else {
    std::this_thread::sleep_for(pause);
  }
}

// The caller should keep the returned sleeper and put it back when done, since the slot is shared
// by the whole process.
DeploySleeper set_deploy_sleeper_for_testing(DeploySleeper sleeper) {
  std::lock_guard lock(sleeper_mutex);
  return std::exchange(sleeper_slot(), std::move(sleeper));
}

}  // namespace nuvra::domain::app_capsules
