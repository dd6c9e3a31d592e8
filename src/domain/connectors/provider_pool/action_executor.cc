// The provider-pool executor, its proxy path and the custom runtime dispatch.
#include "domain/connectors/provider_pool/action_executor.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include <fmt/core.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include "domain/connectors/auth/auth_projection.h"
#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/provider_pool/request_building.h"
#include "domain/connectors/provider_pool/request_tables.h"
#include "domain/connectors/provider_pool/response_items.h"
#include "utils/installed_hooks.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::provider_pool {
namespace {

namespace bj = boost::json;
using L = auth::ConnectionLifecycleState;

std::atomic<ProviderPoolTokenRefresher>& refresher_slot() {
  static std::atomic<ProviderPoolTokenRefresher> slot{nullptr};
  return slot;
}

constexpr std::string_view kTransientBrowser = "pinterest_transient_browser_v1";

Result<auth::LoadedConnectionAuth> refresh(const ConnectionActionRequest& request,
                                           const ProviderRequestSpec& spec) {
  ProviderPoolTokenRefresher refresher = refresher_slot().load();
  if (!refresher) {
    return fail(format_provider_pool_error("provider_oauth_refresh_failed", request.display_name,
                                           request.action,
                                           "No token refresh is available in this program."));
  }
  return refresher(request, spec.transient_executor == kTransientBrowser);
}

const bj::value* input_member(const bj::value& input, std::string_view key) {
  return input.is_object() ? input.as_object().if_contains(key) : nullptr;
}

std::optional<std::string> idempotency_key(const bj::value& input) {
  const bj::value* k = input_member(input, "idempotencyKey");
  if (k && k->is_string()) return std::string(k->as_string());
  return std::nullopt;
}

const bj::value* first_present(const bj::value& input, std::string_view a, std::string_view b) {
  if (const bj::value* v = input_member(input, a)) return v;
  return input_member(input, b);
}

struct Execution {
  ConnectionActionRequest request;
  const bj::value* input = nullptr;
  ProviderRequestSpec spec;
  std::uint64_t timeout_ms = 0;
  auth::LoadedConnectionAuth credentials;
  std::string access_token;
  std::string base_url;
  std::string path;
  std::string method;

  const auth::ConnectionAuthSnapshot& snapshot() const {
    static const auth::ConnectionAuthSnapshot kEmpty;
    return credentials.state.auth ? *credentials.state.auth : kEmpty;
  }
  const auth::ConnectionSecretValue* secret() const {
    return credentials.secret ? &*credentials.secret : nullptr;
  }
  const TextMap& credential_values() const {
    static const TextMap kEmpty;
    return credentials.secret ? credentials.secret->credential_values : kEmpty;
  }
};

ProviderPoolActionResult finish(Execution& e, std::string summary, bj::object output,
                                bj::object metadata) {
  ProviderPoolActionResult result;
  result.action = e.request.action;
  result.summary = std::move(summary);
  result.output = std::move(output);
  result.metadata = std::move(metadata);
  result.request = std::move(e.request);
  return result;
}

Result<ProviderPoolActionResult> run_proxy_path(Execution& e) {
  const ProviderRequestSpec& spec = e.spec;
  const std::string& name = e.request.display_name;
  const std::string_view ref = spec.action_ref;
  if (spec.proxy_executor && *spec.proxy_executor != "slack_web_api_proxy_v1" &&
      *spec.proxy_executor != "generic_manifest_proxy_v1") {
    return fail(format_provider_pool_error(
        "provider_proxy_executor_unavailable", name, ref,
        fmt::format("Proxy executor {} is declared but not registered.", *spec.proxy_executor)));
  }
  const bj::value* endpoint_value =
      first_present(*e.input, "providerProxyEndpoint", "provider_proxy_endpoint");
  if (!endpoint_value || !endpoint_value->is_string() || is_blank(endpoint_value->as_string())) {
    return fail(format_provider_pool_error("provider_proxy_invalid_endpoint", name, ref,
                                           "Provider proxy endpoint is required."));
  }
  const std::string endpoint(trim(endpoint_value->as_string()));
  NUVRA_TRY(check_proxy_endpoint(spec, endpoint, name));
  std::string method(spec.method);
  if (const bj::value* m = first_present(*e.input, "providerProxyMethod", "provider_proxy_method");
      m && m->is_string() && !is_blank(m->as_string())) {
    method = std::string(trim(m->as_string()));
  }
  for (char& c : method) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (std::find(spec.proxy_methods.begin(), spec.proxy_methods.end(), method) ==
      spec.proxy_methods.end()) {
    return fail(format_provider_pool_error(
        "provider_proxy_denied", name, ref,
        fmt::format("HTTP method {} is not allowed by provider proxy policy.", method)));
  }
  NUVRA_TRY_LET(std::string parsed_method, parse_provider_method(method, ref));
  NUVRA_TRY_LET(std::string url,
                build_provider_request_url(e.base_url, endpoint, {}, *e.input, std::nullopt));
  if (auto parsed = boost::urls::parse_absolute_uri(url); !parsed || parsed->scheme() != "https") {
    return fail(format_provider_pool_error("provider_proxy_ssrf_blocked", name, ref,
                                           "Provider proxy only allows https provider URLs."));
  }
  const auto started = std::chrono::steady_clock::now();
  NUVRA_TRY_LET(
      BoundedExchange response,
      send_bounded_provider_request(e.timeout_ms, parsed_method, url, spec, e.access_token,
                                    e.credential_values(), *e.input, name));
  const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  const std::string context_ref = fmt::format("connector:{}:{}:proxy", e.request.provider_id, ref);
  std::vector<bj::value> items = extract_provider_items(response.body, context_ref, spec);
  const std::size_t n = items.size();
  const std::size_t count = std::max<std::size_t>(n, 1);
  const std::string summary =
      fmt::format("{} provider proxy returned {} bounded item(s).", name, count);
  const std::string token_state = token_lifecycle_state(e.snapshot(), e.secret());
  const std::size_t bytes_sent = json_text_length(*e.input);
  UsageFigures figures;
  figures.execution_mode = "live_provider_proxy";
  figures.output_item_count = count;
  figures.size_class = n < 2 ? "small" : "medium";
  figures.attempts = response.attempts;
  figures.pages = 1;
  figures.token_lifecycle_state = token_state;
  figures.bytes_sent = bytes_sent;
  figures.bytes_received = response.body_length;
  figures.idempotency_key = idempotency_key(*e.input);
  bj::object output = bounded_output_document(summary, bj::array(items.begin(), items.end()),
                                              context_ref, e.request);
  bj::object metadata = provider_pool_metadata(e.request, ref, "live_provider_proxy");
  metadata["httpStatus"] = response.status;
  metadata["durationMs"] = static_cast<std::uint64_t>(duration.count());
  metadata["attempts"] = response.attempts;
  metadata["bytesSent"] = bytes_sent;
  metadata["bytesReceived"] = response.body_length;
  metadata["proxy"] = bj::object{{"endpoint", endpoint},
                                 {"method", method},
                                 {"responseByteLimit", spec.response_byte_limit},
                                 {"rawConnectorPayloadIncluded", false}};
  metadata["providerExecutionMetrics"] = build_provider_pool_usage_entry(e.request, ref, figures);
  return finish(e, summary, std::move(output), std::move(metadata));
}

bool is_unauthorised(std::string_view text) {
  return text.find("[provider_http_unauthorized]") != std::string_view::npos ||
         text.find("[provider_http_forbidden]") != std::string_view::npos;
}

Result<ProviderPoolActionResult> run_read_only_path(Execution& e) {
  const ProviderRequestSpec& spec = e.spec;
  const std::string& name = e.request.display_name;
  const std::string_view ref = spec.action_ref;
  const std::string context_ref = fmt::format("connector:{}:{}", e.request.provider_id, ref);
  const std::uint8_t budget = page_budget(spec);
  const std::string_view kind = spec.pagination_kind.value_or("");
  std::vector<bj::value> collected;
  std::optional<std::string> cursor;
  std::uint32_t attempts = 0;
  std::uint64_t bytes_received = 0;
  std::uint16_t status = 0;
  for (std::uint8_t i = 0; i < budget; ++i) {
    const std::optional<PageParameter> page =
        page_query_parameter(spec, i + spec.first_page, cursor);
    if (kind == "cursor" && i > 0 && !page) break;
    NUVRA_TRY_LET(std::string url, build_provider_request_url(e.base_url, e.path,
                                                              spec.default_query, *e.input, page));
    auto response = send_bounded_provider_request(e.timeout_ms, e.method, url, spec, e.access_token,
                                                  e.credential_values(), *e.input, name);
    if (!response) {
      if (!is_unauthorised(response.error().text()) || e.request.auth_kind != "oauth") {
        return std::unexpected(response.error());
      }
      NUVRA_TRY_ASSIGN(e.credentials, refresh(e.request, spec));
      NUVRA_TRY_ASSIGN(e.access_token, require_access_token(e.request, e.secret()));
      NUVRA_TRY_ASSIGN(
          url, build_provider_request_url(e.base_url, e.path, spec.default_query, *e.input, page));
      response = send_bounded_provider_request(e.timeout_ms, e.method, url, spec, e.access_token,
                                               e.credential_values(), *e.input, name);
      if (!response) return std::unexpected(response.error());
    }
    attempts += response->attempts;
    bytes_received += response->body_length;
    status = response->status;
    cursor.reset();
    if (spec.next_cursor_path) {
      if (const bj::value* at = read_json_path(response->body, *spec.next_cursor_path)) {
        cursor = json_value_text(*at);
      }
    }
    std::vector<bj::value> items = extract_provider_items(response->body, context_ref, spec);
    if (items.empty()) break;
    for (bj::value& item : items) collected.push_back(std::move(item));
    const bool more = (kind == "cursor" && cursor) || kind == "offset" || kind == "page";
    if (!more) break;
  }
  if (collected.size() > 5) collected.resize(5);
  const std::size_t n = collected.size();
  const std::size_t count = std::max<std::size_t>(n, 1);
  const std::string summary =
      fmt::format("{} returned {} bounded read-only item(s) via Nuvra provider pool.", name, count);
  const std::string token_state = token_lifecycle_state(e.snapshot(), e.secret());
  UsageFigures figures;
  figures.execution_mode = "live_readonly_http";
  figures.output_item_count = count;
  figures.size_class = n < 2 ? "small" : "medium";
  figures.attempts = attempts;
  figures.pages = budget;
  figures.token_lifecycle_state = token_state;
  figures.bytes_sent = json_text_length(*e.input);
  figures.bytes_received = bytes_received;
  figures.idempotency_key = idempotency_key(*e.input);
  bj::object output = bounded_output_document(
      summary, bj::array(collected.begin(), collected.end()), context_ref, e.request);
  bj::object metadata = provider_pool_metadata(e.request, ref, "live_readonly_http");
  metadata["httpStatus"] = status == 0 ? bj::value(nullptr) : bj::value(status);
  metadata["attempts"] = attempts;
  metadata["tokenLifecycle"] = token_lifecycle_document(&e.snapshot(), e.secret(), L::kConnected);
  metadata["pagination"] =
      bj::object{{"kind", spec.pagination_kind ? bj::value(*spec.pagination_kind) : nullptr},
                 {"pageCount", budget},
                 {"boundedItems", n}};
  metadata["providerExecutionMetrics"] = build_provider_pool_usage_entry(e.request, ref, figures);
  return finish(e, summary, std::move(output), std::move(metadata));
}

// A double-dot segment, also with one or both dots written "%2e".
bool is_double_dot(std::string_view segment) {
  std::string lowered = ascii_lowercase(segment);
  for (std::size_t at; (at = lowered.find("%2e")) != std::string::npos;)
    lowered.replace(at, 3, ".");
  return lowered == "..";
}

}  // namespace

void install_provider_pool_token_refresher(ProviderPoolTokenRefresher refresher) {
  refresher_slot().store(refresher);
  if (refresher != nullptr) note_hook_installed("provider_pool_token_refresher");
}

bool is_registered_custom_executor(std::string_view id) {
  static constexpr std::string_view kIds[] = {"aws_s3_sigv4_v1",
                                              "monday_graphql_v1",
                                              "trello_key_token_v1",
                                              "tavily_web_search_v1",
                                              "slack_message_search_v1",
                                              "mailchimp_dynamic_dc_v1",
                                              "mongodb_atlas_digest_v1",
                                              "mongodb_atlas_readonly_v1",
                                              "coinbase_cdp_jwt_signing_v1",
                                              "docker_hub_token_exchange_v1",
                                              "pinterest_transient_browser_v1"};
  return std::find(std::begin(kIds), std::end(kIds), id) != std::end(kIds);
}

bool uses_transient_browser_executor(const ConnectionActionRequest& request) {
  const std::optional<ProviderRequestSpec> spec = provider_pool_request_spec(request);
  return spec && spec->transient_executor == kTransientBrowser;
}

Status check_transient_proxy_allowed(std::optional<std::string_view> transient_executor) {
  if (transient_executor == kTransientBrowser) {
    return fail(
        "[provider_transient_proxy_disallowed] This provider supports temporary Media browsing "
        "only.");
  }
  return ok();
}

Status check_proxy_endpoint(const ProviderRequestSpec& spec, std::string_view endpoint,
                            std::string_view display_name) {
  const std::string_view ref = spec.action_ref;
  if (endpoint.empty() || endpoint.front() != '/' || endpoint.starts_with("//") ||
      endpoint.find("://") != std::string_view::npos) {
    return fail(format_provider_pool_error(
        "provider_proxy_invalid_endpoint", display_name, ref,
        "Provider proxy endpoint must be a relative path beginning with /."));
  }
  std::size_t start = 0;
  while (start <= endpoint.size()) {
    std::size_t end = endpoint.find('/', start);
    if (end == std::string_view::npos) end = endpoint.size();
    if (is_double_dot(endpoint.substr(start, end - start))) {
      return fail(format_provider_pool_error("provider_proxy_ssrf_blocked", display_name, ref,
                                             "Provider proxy endpoint may not traverse "
                                             "directories."));
    }
    start = end + 1;
  }
  for (std::string_view raw : spec.proxy_endpoint_patterns) {
    const std::string_view pattern = trim(raw);
    if (endpoint == pattern) return ok();
    if (pattern.ends_with('*') && endpoint.starts_with(pattern.substr(0, pattern.size() - 1))) {
      return ok();
    }
    if (const std::size_t brace = pattern.find('{');
        brace != std::string_view::npos && brace > 0 &&
        endpoint.starts_with(pattern.substr(0, brace))) {
      return ok();
    }
  }
  return fail(format_provider_pool_error(
      "provider_proxy_denied", display_name, ref,
      fmt::format("Endpoint {} is not allowed by provider proxy policy.", endpoint)));
}

std::optional<ProviderPoolActionContract> provider_pool_action_contract(
    const ConnectionActionRequest& request) {
  const std::optional<ProviderRequestSpec> spec = provider_pool_request_spec(request);
  if (!spec) return std::nullopt;
  ProviderPoolActionContract contract;
  contract.action_ref = std::string(spec->action_ref);
  for (std::string_view f : spec->required_input_fields) {
    contract.required_input_fields.emplace_back(f);
  }
  contract.read_only_certified = spec->read_only_certified;
  return contract;
}

Result<ProviderPoolActionResult> run_provider_pool_action(ConnectionActionRequest request,
                                                          const bj::value& input) {
  if (!provider_pool_supports(request.provider_id, request.action)) {
    return fail(fmt::format("Provider capability {}/{} is not action-ready.", request.provider_id,
                            request.action));
  }
  const std::optional<std::string_view> action_id = provider_pool_action_id(request);
  if (!action_id) {
    return fail(fmt::format("Nuvra provider-pool does not support {}/{}.", request.provider_id,
                            request.action));
  }
  if (const bj::value* fixture = input_member(input, "providerPoolFixture");
      fixture && fixture->is_bool() && fixture->as_bool()) {
    return build_provider_pool_fixture_outcome(std::move(request), input, *action_id);
  }
  return execute_provider_pool_http_action(std::move(request), input);
}

Result<ProviderPoolActionResult> execute_provider_pool_http_action(ConnectionActionRequest request,
                                                                   const bj::value& input) {
  Execution e;
  const std::optional<ProviderRequestSpec> spec = provider_pool_request_spec(request);
  if (!spec) {
    return fail(fmt::format("Nuvra provider-pool HTTP action is not registered for {}/{}.",
                            request.provider_id, request.action));
  }
  if (!spec->read_only_certified) {
    return fail(fmt::format("Provider mutation {}/{} requires active production certification.",
                            request.provider_id, request.action));
  }
  e.spec = *spec;
  e.input = &input;
  e.timeout_ms = std::max<std::uint64_t>(spec->timeout_ms, 1000);
  const auth::ConnectionAuthRegistryLocation location =
      auth::resolve_connection_auth_registry_path();
  NUVRA_TRY_LET(std::optional<auth::LoadedConnectionAuth> loaded,
                auth::load_connection_auth_state(location, request.connection_instance_id));
  const std::string& name = request.display_name;
  if (loaded && loaded->state.lifecycle_state == L::kConnected && loaded->secret) {
    e.credentials = std::move(*loaded);
  } else {
    if (!loaded) {
      return fail(format_provider_pool_error("provider_connection_missing", name, request.action,
                                             "App Connections grant is required."));
    }
    NUVRA_TRY_LET(std::optional<auth::ConnectionAuthMaterial> material,
                  auth::find_connection_auth_snapshot(location, request.connection_instance_id));
    const auth::ConnectionAuthSnapshot* snapshot =
        material ? &material->snapshot : (loaded->state.auth ? &*loaded->state.auth : nullptr);
    const bj::object document = token_lifecycle_document(
        snapshot, material ? &material->secret : nullptr, loaded->state.lifecycle_state);
    if (document.at("nuvraLifecycleState").as_string() == "refresh_required") {
      NUVRA_TRY_ASSIGN(e.credentials, refresh(request, *spec));
    } else {
      const bj::value& reason = document.at("reasonCode");
      const bj::value& state = document.at("state");
      return fail(format_provider_pool_error(
          reason.is_string() ? std::string_view(reason.as_string())
                             : "provider_connection_not_ready",
          name, request.action,
          fmt::format("Connection token is not ready for provider-pool execution: {}.",
                      state.is_string() ? std::string_view(state.as_string()) : "unknown")));
    }
  }
  NUVRA_TRY_ASSIGN(e.access_token, require_access_token(request, e.secret()));
  const std::string_view ref = spec->action_ref;
  std::optional<std::string> candidate = e.snapshot().base_url;
  if (!candidate && !spec->requires_connection_base_url && spec->base_url) {
    candidate = std::string(*spec->base_url);
  }
  if (!candidate || is_blank(*candidate)) {
    return fail(format_provider_pool_error("provider_base_url_missing", name, ref,
                                           "Connection requires a configured HTTPS base URL."));
  }
  e.base_url = std::string(trim(*candidate));
  NUVRA_TRY_ASSIGN(e.path,
                   build_provider_request_path(*spec, input, e.snapshot().connection_config, name));
  NUVRA_TRY(check_required_input_fields(*spec, input, name));
  if (e.path.find_first_of("{}") != std::string::npos) {
    return fail(fmt::format("{} input is missing a required field for {}.", name, ref));
  }
  NUVRA_TRY_ASSIGN(e.method, parse_provider_method(spec->method, ref));
  e.request = std::move(request);
  if (input_member(input, "providerProxyEndpoint") ||
      input_member(input, "provider_proxy_endpoint")) {
    NUVRA_TRY(check_transient_proxy_allowed(spec->transient_executor));
    return run_proxy_path(e);
  }
  if (spec->executor == "custom_code") {
    if (spec->transient_executor && is_registered_custom_executor(*spec->transient_executor)) {
      CustomRuntimeCall call;
      call.executor_id = *spec->transient_executor;
      call.timeout_ms = e.timeout_ms;
      call.base_url = e.base_url;
      call.path = e.path;
      call.request = &e.request;
      call.input = &input;
      call.spec = &e.spec;
      call.credentials = &e.credentials;
      call.token = e.access_token;
      return dispatch_provider_pool_custom_runtime(call);
    }
    return fail(format_provider_pool_error(
        "provider_custom_executor_unavailable", e.request.display_name, ref,
        fmt::format("Custom executor {} is declared but not registered.",
                    spec->transient_executor.value_or("unknown"))));
  }
  return run_read_only_path(e);
}

}  // namespace nuvra::domain::connectors::provider_pool
