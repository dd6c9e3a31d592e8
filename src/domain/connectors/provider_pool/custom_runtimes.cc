// The custom runtime dispatch, the common outcome and the runtimes that send through the
// bounded exchange (Slack, Docker Hub, Mailchimp, Monday, Trello, Coinbase).
#include "domain/connectors/provider_pool/custom_runtimes.h"

#include <cstdlib>

#include <fmt/core.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include "domain/connectors/provider_pool/custom_runtime_support.h"
#include "domain/connectors/provider_pool/request_building.h"
#include "domain/connectors/provider_pool/response_items.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::provider_pool {
namespace {

namespace bj = boost::json;
namespace http = utils::http_client;

const TextMap& credential_values(const CustomRuntimeCall& call) {
  static const TextMap kEmpty;
  return call.credentials && call.credentials->secret ? call.credentials->secret->credential_values
                                                      : kEmpty;
}

Result<std::string> runtime_url(const CustomRuntimeCall& call) {
  return build_provider_request_url(call.base_url, call.path, call.spec->default_query, *call.input,
                                    std::nullopt);
}

Result<CustomRuntimeResponse> bounded(const CustomRuntimeCall& call, const std::string& url,
                                      std::string_view credential) {
  NUVRA_TRY_LET(BoundedExchange exchange,
                send_bounded_provider_request(call.timeout_ms, call.spec->method, url, *call.spec,
                                              credential, credential_values(call), *call.input,
                                              call.request->display_name));
  CustomRuntimeResponse out;
  out.body = std::move(exchange.body);
  out.body_length = exchange.body_length;
  out.attempts = exchange.attempts;
  out.request_count = exchange.attempts;
  out.status = exchange.status;
  return out;
}

struct Projection {
  std::string context_ref;
  std::vector<bj::value> items;
  std::size_t count = 1;
  UsageFigures figures;
};

Projection project(const CustomRuntimeCall& call, const CustomRuntimeResponse& response,
                   std::string_view executor_mode) {
  Projection p;
  p.context_ref = fmt::format("connector:{}:{}", call.request->provider_id, call.spec->action_ref);
  p.items = extract_provider_items(response.body, p.context_ref, *call.spec);
  if (p.items.size() > 5) p.items.resize(5);
  const std::size_t n = p.items.size();
  p.count = std::max<std::size_t>(n, 1);
  p.figures.execution_mode = executor_mode;
  p.figures.output_item_count = p.count;
  p.figures.size_class = n < 2 ? "small" : "medium";
  p.figures.attempts = response.attempts;
  p.figures.pages = 1;
  p.figures.bytes_sent = json_text_length(*call.input);
  p.figures.bytes_received = response.body_length;
  if (call.input->is_object()) {
    if (const bj::value* k = call.input->as_object().if_contains("idempotencyKey");
        k && k->is_string()) {
      p.figures.idempotency_key = std::string(k->as_string());
    }
  }
  return p;
}

const auth::ConnectionAuthSnapshot& snapshot_of(const CustomRuntimeCall& call) {
  static const auth::ConnectionAuthSnapshot kEmpty;
  return call.credentials && call.credentials->state.auth ? *call.credentials->state.auth : kEmpty;
}
const auth::ConnectionSecretValue* secret_of(const CustomRuntimeCall& call) {
  return call.credentials && call.credentials->secret ? &*call.credentials->secret : nullptr;
}

ProviderPoolActionResult assemble(const CustomRuntimeCall& call, std::string summary,
                                  const Projection& p, const bj::object& own) {
  bj::object metadata = provider_pool_metadata(*call.request, call.spec->action_ref,
                                               own.at("executorMode").as_string());
  for (const auto& member : own) metadata[member.key()] = member.value();
  metadata["customExecutorId"] =
      call.spec->transient_executor ? bj::value(*call.spec->transient_executor) : nullptr;
  ProviderPoolActionResult result;
  result.action = call.request->action;
  result.request = *call.request;
  result.output = bounded_output_document(summary, bj::array(p.items.begin(), p.items.end()),
                                          p.context_ref, *call.request);
  result.summary = std::move(summary);
  result.metadata = std::move(metadata);
  return result;
}

Result<ProviderPoolActionResult> run_slack(const CustomRuntimeCall& call) {
  NUVRA_TRY(check_slack_search_scope(snapshot_of(call)));
  NUVRA_TRY_LET(std::string url, runtime_url(call));
  const auth::ConnectionSecretValue* secret = secret_of(call);
  const std::string token = secret && secret->access_token ? *secret->access_token : "";
  NUVRA_TRY_LET(CustomRuntimeResponse response, bounded(call, url, token));
  if (const bj::value* ok_flag =
          response.body.is_object() ? response.body.as_object().if_contains("ok") : nullptr;
      ok_flag && ok_flag->is_bool() && !ok_flag->as_bool()) {
    const bj::value* error = response.body.as_object().if_contains("error");
    return fail(runtime_error(
        call, "provider_slack_api_error",
        fmt::format("Slack API returned {}.", error && error->is_string()
                                                  ? std::string_view(error->as_string())
                                                  : "slack_api_error")));
  }
  Projection p = project(call, response, "custom_code:slack_message_search_v1");
  const std::string lifecycle = token_lifecycle_state(snapshot_of(call), secret_of(call));
  p.figures.token_lifecycle_state = lifecycle;
  bj::object metadata;
  metadata["executorMode"] = "custom_code";
  metadata["httpStatus"] = response.status;
  metadata["attempts"] = response.attempts;
  metadata["tokenLifecycle"] = token_lifecycle_document(&snapshot_of(call), secret_of(call),
                                                        auth::ConnectionLifecycleState::kConnected);
  metadata["providerExecutionMetrics"] =
      build_provider_pool_usage_entry(*call.request, call.spec->action_ref, p.figures);
  return assemble(call,
                  fmt::format("{} returned {} bounded Slack message result(s) via Nuvra provider "
                              "pool.",
                              call.request->display_name, p.count),
                  p, std::move(metadata));
}

Result<ProviderPoolActionResult> run_docker_hub(const CustomRuntimeCall& call) {
  auto user = snapshot_of(call).connection_config.find("username");
  const std::string username =
      user == snapshot_of(call).connection_config.end() ? "" : std::string(trim(user->second));
  if (username.empty()) {
    return fail(
        runtime_error(call, "connection_credential_invalid", "Docker Hub username is missing."));
  }
  NUVRA_TRY_LET(std::string pat, require_credential_field(call, "personalAccessToken"));
  http::HttpRequest request;
  request.method = "POST";
  request.url = docker_hub_token_endpoint();
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = json::write(bj::object{{"identifier", username}, {"secret", pat}});
  request.timeout = std::chrono::milliseconds(call.timeout_ms);
  OnceReply reply = send_once(std::move(request), kTokenEnvelopeLimit);
  if (reply.send_failure) {
    return fail(runtime_error(
        call, "provider_http_network_failed",
        fmt::format("Docker Hub token exchange failed: {}", reply.send_failure->message)));
  }
  if (reply.status < 200 || reply.status > 299) {
    return fail(
        runtime_error(call, "provider_token_exchange_failed",
                      fmt::format("Docker Hub token exchange returned HTTP {}.", reply.status)));
  }
  auto envelope = reply.read_failure || reply.too_large ? Result<bj::value>(fail("unreadable"))
                                                        : json::parse(reply.body);
  if (!envelope) {
    return fail(runtime_error(call, "provider_token_exchange_invalid",
                              "Docker Hub returned an invalid token envelope."));
  }
  const std::optional<std::string> token = read_token_envelope(*envelope);
  if (!token) {
    return fail(runtime_error(call, "provider_token_exchange_invalid",
                              "Docker Hub token envelope did not include an access token."));
  }
  NUVRA_TRY_LET(std::string url, runtime_url(call));
  NUVRA_TRY_LET(CustomRuntimeResponse response, bounded(call, url, *token));
  return build_custom_runtime_outcome(call, response, "custom_code:docker_hub_token_exchange_v1");
}

Result<ProviderPoolActionResult> run_mailchimp(const CustomRuntimeCall& call) {
  NUVRA_TRY(validate_mailchimp_origin(call.base_url));
  NUVRA_TRY_LET(std::string key, require_credential_field(call, "apiKey"));
  NUVRA_TRY_LET(std::string authorization, build_mailchimp_authorization(key));
  NUVRA_TRY_LET(std::string url, runtime_url(call));
  NUVRA_TRY_LET(CustomRuntimeResponse response, bounded(call, url, authorization));
  return build_custom_runtime_outcome(call, response, "custom_code:mailchimp_dynamic_dc_v1");
}

Result<ProviderPoolActionResult> run_monday(const CustomRuntimeCall& call) {
  const auth::ConnectionSecretValue* secret = secret_of(call);
  if (!secret || !secret->access_token) {
    return fail("[provider_access_token_missing] Monday access token is missing.");
  }
  NUVRA_TRY_LET(std::string url, runtime_url(call));
  NUVRA_TRY_LET(CustomRuntimeResponse response, bounded(call, url, *secret->access_token));
  if (has_graphql_errors(response.body)) {
    return fail(runtime_error(call, "provider_graphql_failed",
                              "Monday returned a GraphQL error envelope."));
  }
  return build_custom_runtime_outcome(call, response, "custom_code:monday_graphql_v1");
}

Result<ProviderPoolActionResult> run_trello(const CustomRuntimeCall& call) {
  NUVRA_TRY_LET(std::string key, require_credential_field(call, "apiKey"));
  NUVRA_TRY_LET(std::string token, require_credential_field(call, "apiToken"));
  NUVRA_TRY_LET(std::string authorization, build_trello_authorization(key, token));
  NUVRA_TRY_LET(std::string url, runtime_url(call));
  NUVRA_TRY_LET(CustomRuntimeResponse response, bounded(call, url, authorization));
  return build_custom_runtime_outcome(call, response, "custom_code:trello_key_token_v1");
}

Result<ProviderPoolActionResult> run_coinbase(const CustomRuntimeCall& call) {
  NUVRA_TRY_LET(std::string url, runtime_url(call));
  NUVRA_TRY_LET(std::string key_name, require_credential_field(call, "keyName"));
  NUVRA_TRY_LET(std::string private_key, require_credential_field(call, "privateKey"));
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || parsed->host().empty()) {
    return fail(runtime_error(call, "provider_request_signing_invalid",
                              "Coinbase request host is missing."));
  }
  const std::int64_t now_s =
      std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  NUVRA_TRY_LET(std::string jwt,
                sign_coinbase_request_jwt(key_name, private_key, call.spec->method,
                                          std::string(parsed->host()), std::string(parsed->path()),
                                          now_s, random_v4_hex()));
  NUVRA_TRY_LET(CustomRuntimeResponse response, bounded(call, url, jwt));
  return build_custom_runtime_outcome(call, response, "custom_code:coinbase_cdp_jwt_signing_v1");
}

}  // namespace

bool has_control(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t c = next_utf8_scalar(text, i);
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  }
  return false;
}

std::string runtime_error(const CustomRuntimeCall& call, std::string_view code,
                          std::string_view detail) {
  return format_provider_pool_error(code, call.request->display_name, call.spec->action_ref,
                                    detail);
}

Result<ProviderPoolActionResult> dispatch_provider_pool_custom_runtime(
    const CustomRuntimeCall& call) {
  const std::string_view id = call.executor_id;
  if (id == "slack_message_search_v1") return run_slack(call);
  if (id == "docker_hub_token_exchange_v1") return run_docker_hub(call);
  if (id == "mailchimp_dynamic_dc_v1") return run_mailchimp(call);
  if (id == "monday_graphql_v1") return run_monday(call);
  if (id == "trello_key_token_v1") return run_trello(call);
  if (id == "aws_s3_sigv4_v1") return run_aws_s3(call);
  if (id == "mongodb_atlas_digest_v1" || id == "mongodb_atlas_readonly_v1") {
    return run_mongodb_atlas(call);
  }
  if (id == "coinbase_cdp_jwt_signing_v1") return run_coinbase(call);
  if (id == "pinterest_transient_browser_v1") return run_pinterest(call);
  if (id == "tavily_web_search_v1") return run_tavily(call);
  return fail(runtime_error(call, "provider_custom_executor_unavailable",
                            fmt::format("Custom executor {} is declared but not registered.", id)));
}

ProviderPoolActionResult build_custom_runtime_outcome(const CustomRuntimeCall& call,
                                                      const CustomRuntimeResponse& response,
                                                      std::string_view executor_mode) {
  Projection p = project(call, response, executor_mode);
  const std::string lifecycle = token_lifecycle_state(snapshot_of(call), secret_of(call));
  p.figures.token_lifecycle_state = lifecycle;
  bj::object metrics =
      build_provider_pool_usage_entry(*call.request, call.spec->action_ref, p.figures);
  metrics["requestCount"] = std::max<std::uint32_t>(response.request_count, 1);
  bj::object metadata;
  metadata["executorMode"] = executor_mode;
  metadata["httpStatus"] = response.status;
  metadata["attempts"] = response.attempts;
  metadata["requestCount"] = response.request_count;
  metadata["providerExecutionMetrics"] = std::move(metrics);
  return assemble(call,
                  fmt::format("{} returned {} bounded read-only item(s) via Nuvra provider pool.",
                              call.request->display_name, p.count),
                  p, std::move(metadata));
}

Result<std::string> require_credential_field(const CustomRuntimeCall& call, std::string_view key) {
  const TextMap& values = credential_values(call);
  auto it = values.find(std::string(key));
  if (it == values.end() || is_blank(it->second)) {
    return fail(
        runtime_error(call, "connection_credential_invalid",
                      fmt::format("Connection is missing required credential field {}.", key)));
  }
  return std::string(trim(it->second));
}

Status check_slack_search_scope(const auth::ConnectionAuthSnapshot& snapshot) {
  const bool scoped = std::find(snapshot.scopes.begin(), snapshot.scopes.end(), "search:read") !=
                      snapshot.scopes.end();
  if (snapshot.token_type == "user" && scoped) return ok();
  return fail(
      "[provider_oauth_scope_missing] Slack message search requires a user token with "
      "search:read.");
}

std::optional<std::string> read_token_envelope(const bj::value& value) {
  if (!value.is_object()) return std::nullopt;
  const bj::object& o = value.as_object();
  const bj::value* token = o.if_contains("access_token");
  if (!token) token = o.if_contains("token");
  if (!token || !token->is_string() || is_blank(token->as_string())) return std::nullopt;
  return std::string(trim(token->as_string()));
}

Status validate_mailchimp_origin(std::string_view base_url) {
  auto parsed = boost::urls::parse_absolute_uri(base_url);
  const auto refuse = [] {
    return fail(format_provider_pool_error(
        "provider_mailchimp_data_center_invalid", "Mailchimp", "mailchimp.connection",
        fmt::format(
            "Mailchimp requires an HTTPS account data-center origin such as https://us21{}.",
            kMailchimpApiSuffix)));
  };
  if (!parsed || !parsed->has_authority() || parsed->host().empty()) return refuse();
  const std::string scheme = ascii_lowercase(parsed->scheme());
  if (scheme != "https") return refuse();
  const std::string host = ascii_lowercase(parsed->encoded_host());
  if (!host.ends_with(kMailchimpApiSuffix) || host.size() == kMailchimpApiSuffix.size()) {
    return refuse();
  }
  const std::string_view label =
      std::string_view(host).substr(0, host.size() - kMailchimpApiSuffix.size());
  for (char c : label) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return refuse();
  }
  // URL parsing drops the scheme's default port.
  const bool port_ok = !parsed->has_port() || parsed->port() == "443" || parsed->port().empty();
  if (!port_ok || parsed->has_userinfo()) return refuse();
  const std::string_view path = parsed->encoded_path();
  if (!(path.empty() || path == "/") || parsed->has_query() || parsed->has_fragment()) {
    return refuse();
  }
  return ok();
}

Result<std::string> build_mailchimp_authorization(std::string_view api_key) {
  if (has_control(api_key)) {
    return fail("[connection_credential_invalid] Mailchimp API key contains invalid characters.");
  }
  return "Basic " + base64_encode("nuvra:" + std::string(api_key));
}

Result<std::string> build_trello_authorization(std::string_view api_key,
                                               std::string_view api_token) {
  for (std::string_view part : {api_key, api_token}) {
    if (part.empty() || has_control(part) || part.find_first_of("\"\\") != std::string_view::npos) {
      return fail("[connection_credential_invalid] Trello credentials contain invalid characters.");
    }
  }
  return fmt::format("OAuth oauth_consumer_key=\"{}\", oauth_token=\"{}\"", api_key, api_token);
}

bool has_graphql_errors(const bj::value& value) {
  if (!value.is_object()) return false;
  const bj::value* errors = value.as_object().if_contains("errors");
  return errors && errors->is_array() && !errors->as_array().empty();
}

std::string docker_hub_token_endpoint() {
  const char* value = std::getenv("NUVRA_ENDPOINT_DOCKER_HUB_AUTH");
  return value && !is_blank(value) ? std::string(trim(value))
                                   : std::string("https://hub.docker.com/v2/auth/token");
}

}  // namespace nuvra::domain::connectors::provider_pool
