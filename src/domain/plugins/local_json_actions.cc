// Local JSON action rules, endpoints, native resolution and failure categories.
#include "domain/plugins/local_json_actions.h"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "domain/plugins/plugin_lockfile_store.h"
#include "utils/text.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;
namespace bu = boost::urls;

bool flag(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

const bj::object& object_or_empty(const bj::object& o, std::string_view key) {
  static const bj::object kEmpty;
  const bj::value* v = o.if_contains(key);
  return v != nullptr && v->is_object() ? v->get_object() : kEmpty;
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

}  // namespace

bool is_loopback_url(std::string_view url) {
  auto parsed = bu::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return false;
  switch (parsed->host_type()) {
    case bu::host_type::ipv6:
      return parsed->host_ipv6_address().is_loopback();
    case bu::host_type::ipv4:
      return parsed->host_ipv4_address().to_string() == "127.0.0.1";
    case bu::host_type::name:
      // Host names compare in their serialised (lower-case) form.
      return ascii_lowercase(std::string(parsed->encoded_host())) == "localhost";
    default:
      return false;
  }
}

bool is_local_action_path(std::string_view path) {
  if (path.empty() || !path.starts_with('/')) return false;
  if (path.starts_with("//")) return false;
  return path.find("://") == std::string_view::npos && path.find('?') == std::string_view::npos &&
         path.find('#') == std::string_view::npos;
}

std::optional<std::string> find_enabled_entry_by_name(const bj::object& record,
                                                      std::string_view connector_id) {
  for (const bj::value& g : list_member(record, "resourceGrants")) {
    if (!g.is_object() || text_member_or_empty(g, "connectorId") != connector_id) continue;
    if (flag(g.get_object(), "granted")) return text_member_or_empty(g, "resourceGrantId");
  }
  return std::nullopt;
}

std::vector<LocalActionBlock> local_json_action_blocks(const bj::object& record,
                                                       const bj::object& connector,
                                                       const bj::object& action) {
  std::vector<LocalActionBlock> out;
  const std::string id(text_member(connector, "id").value_or(""));
  if (text_member(record, "lifecycleState") != "registered-enabled") {
    out.push_back({"plugin_not_enabled", "plugin must be registered-enabled"});
  }
  const std::string readiness(text_member(connector, "readinessState").value_or(""));
  if (readiness == "health_check_failed" || readiness == "needs_resource_grant" ||
      readiness == "blocked_non_localhost" || readiness == "needs_approval_policy") {
    out.push_back(
        {"connector_not_ready", "local connector " + id + " is not ready: " + readiness});
  }
  if (!is_loopback_url(text_member(connector, "baseUrl").value_or(""))) {
    out.push_back({"non_localhost", "P3a local JSON action must target localhost"});
  }
  const auto transport = text_member(connector, "transport");
  if (transport != "http" && transport != "https") {
    out.push_back(
        {"unsupported_transport", "P3a local JSON action only supports HTTP local connectors"});
  }
  const bj::object& policy = object_or_empty(connector, "approvalPolicy");
  if (flag(policy, "writeOperations") || flag(policy, "dataOutbound") ||
      flag(policy, "fileAccess") || flag(policy, "desktopControl")) {
    out.push_back({"risky_policy",
                   "P3a local JSON action blocks write, outbound, file, and desktop risk"});
  }
  if (!find_enabled_entry_by_name(record, id)) {
    out.push_back({"missing_resource_grant",
                   "local connector " + id + " requires an explicit resource grant"});
  }
  const auto method = text_member(action, "method");
  if (method != "GET" && method != "POST") {
    out.push_back({"unsupported_method", "P3a local JSON action only supports GET/POST"});
  }
  const auto effect = text_member(action, "effectType");
  if (effect != "read" && effect != "debug") {
    out.push_back({"unsupported_effect", "P3a local JSON action only supports read/debug effects"});
  }
  if (!is_local_action_path(text_member(action, "path").value_or(""))) {
    out.push_back({"invalid_path", "P3a local JSON action path must be a local path"});
  }
  return out;
}

Status check_local_json_action_executable(const bj::object& record, const bj::object& connector,
                                          const bj::object& action) {
  std::vector<LocalActionBlock> blocks = local_json_action_blocks(record, connector, action);
  if (blocks.empty()) return ok();
  return fail(std::move(blocks.front().message));
}

Result<std::string> build_local_action_endpoint(std::string_view base_url, std::string_view path) {
  auto base = bu::parse_uri(base_url);
  if (!base) return fail("local action baseUrl is invalid: {}", base.error().message());
  if (!is_loopback_url(base_url)) return fail("local action endpoint must target localhost");
  if (!is_local_action_path(path)) return fail("local action path must be an absolute local path");
  const std::string_view rest = path.substr(path.find_first_not_of('/') == std::string_view::npos
                                                ? path.size()
                                                : path.find_first_not_of('/'));
  auto reference = bu::parse_relative_ref(rest);
  if (!reference) {
    return fail("build local action endpoint failed: {}", reference.error().message());
  }
  bu::url out;
  auto resolved = bu::resolve(*base, *reference, out);
  if (!resolved) {
    return fail("build local action endpoint failed: {}", resolved.error().message());
  }
  out.remove_fragment();
  return std::string(out.buffer());
}

Result<std::optional<std::pair<std::string, std::string>>> resolve_native_local_action(
    const bj::object& record, std::string_view capability_id) {
  bool listed = false;
  for (const bj::value& c : list_member(record, "runtimeCapabilities")) {
    if (!c.is_object()) continue;
    const bj::value* metadata = c.get_object().if_contains("metadataJson");
    if (metadata == nullptr || !metadata->is_object()) continue;
    const bj::object& m = metadata->get_object();
    const bj::value* native = m.if_contains("nativeContribution");
    if (native == nullptr || !native->is_bool() || !native->get_bool()) continue;
    if (text_member(c.get_object(), "runtimeTarget") != "structured_local_json_action") continue;
    const bj::value* ids = m.if_contains("capabilityIds");
    if (ids == nullptr || !ids->is_array()) return fail("native local action declaration is invalid");
    for (const bj::value& id : ids->get_array()) {
      if (!id.is_string() || is_blank(id.get_string())) {
        return fail("native local action declaration is invalid");
      }
    }
    const bj::value* contribution = m.if_contains("contributionId");
    if (contribution == nullptr || !contribution->is_string() ||
        is_blank(contribution->get_string())) {
      return fail("native contribution id is missing");
    }
    for (const bj::value& id : ids->get_array()) listed |= id.get_string() == capability_id;
  }
  if (!listed) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> found;
  for (const bj::value& connector : list_member(record, "localConnectorProjections")) {
    if (!connector.is_object()) continue;
    for (const bj::value& capability : list_member(connector.get_object(), "capabilities")) {
      if (!capability.is_object()) continue;
      const bj::value* action = capability.get_object().if_contains("action");
      if (action == nullptr || !action->is_object()) continue;
      if (text_member(capability.get_object(), "capabilityId") != capability_id) continue;
      found.emplace_back(text_member_or_empty(connector, "id"), text_member_or_empty(*action, "id"));
    }
  }
  if (found.empty()) return std::nullopt;
  if (found.size() > 1) return fail("native_local_action_ambiguous");
  return std::optional(std::move(found.front()));
}

std::optional<std::string> classify_local_action_failure(
    std::string_view status, const bj::value& outcome, const std::optional<std::string>& given) {
  if (status == "succeeded") return std::nullopt;
  std::string code = given.value_or("");
  if (outcome.is_object()) {
    const bj::value* error = outcome.get_object().if_contains("error");
    if (error != nullptr && error->is_string()) code = std::string(error->get_string());
  }
  if (code == "timeout") return "timeout";
  if (code == "invalid_json" || code == "non_json_response" || code == "response_parse_failed") {
    return "invalid_json";
  }
  if (code == "response_too_large") return "response_too_large";
  if (code == "redirect_blocked" || code == "unsupported_method" ||
      code == "unsupported_action" || code == "request_too_large" ||
      code == "request_serialize_failed") {
    return "policy_blocked";
  }
  constexpr std::string_view kStatusPrefix = "http_status_";
  if (code.starts_with(kStatusPrefix)) {
    std::string_view rest = std::string_view(code).substr(kStatusPrefix.size());
    if (rest.starts_with('+')) rest.remove_prefix(1);
    std::uint32_t number = 0;
    bool valid = !rest.empty();
    for (const char c : rest) {
      if (c < '0' || c > '9' || (number = number * 10 + static_cast<std::uint32_t>(c - '0')) >
                                    65535) {
        valid = false;
        break;
      }
    }
    return valid && (number == 429 || (number >= 500 && number <= 599)) ? "request_failed"
                                                                         : "policy_blocked";
  }
  return "request_failed";
}

PluginActionRetryPolicy local_action_retry_policy(const std::optional<std::string>& category) {
  if (!category) return {false, 0, std::nullopt, "Action succeeded.", "No retry needed."};
  const std::string& c = *category;
  if (c == "timeout") {
    return {true, 2, 1000, "Timeout can be transient for localhost services.",
            "Retry after confirming the local service is still running."};
  }
  if (c == "request_failed") {
    return {true, 2, 1500,
            "Request failure can be transient when the local service restarts or returns "
            "5xx/429.",
            "Retry after checking plugin service health."};
  }
  if (c == "invalid_json") {
    return {false, 0, std::nullopt, "The plugin response was not valid JSON.",
            "Fix the plugin action response contract, then run again."};
  }
  if (c == "response_too_large") {
    return {false, 0, std::nullopt, "The plugin response exceeded the local action size limit.",
            "Reduce the response payload or return a Nuvra-controlled reference."};
  }
  if (c == "policy_blocked") {
    return {false, 0, std::nullopt, "Nuvra policy blocked this local action.",
            "Review the plugin manifest, action declaration, and approval/grant policy."};
  }
  return {false, 0, std::nullopt, "Failure category is not retryable by default.",
          "Review plugin diagnostics before retrying."};
}

bj::value plugin_action_retry_policy_json(const PluginActionRetryPolicy& policy) {
  return to_json_value(policy);
}

}  // namespace nuvra::domain::plugins
