// Local connector projections of a plugin package.
#include "domain/plugins/local_connectors.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "domain/plugins/local_json_actions.h"
#include "utils/http_client/http_client.h"
#include "utils/json_helpers.h"
#include "utils/text.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;
namespace http = utils::http_client;

std::optional<std::string> first_text(const bj::value& object,
                                      std::initializer_list<std::string_view> keys) {
  return json_object_first_string_of_keys(object, keys);
}

// Null when v is no object as well as when the key is missing, so callers can chain it without a
// type check. A member holding JSON null is still returned as a pointer to that null.
const bj::value* member(const bj::value& v, std::string_view key) {
  return v.is_object() ? v.get_object().if_contains(key) : nullptr;
}

// Only a literal true counts; 1, "true" and null all read as false.
bool flag(const bj::value& v, std::string_view key) {
  const bj::value* m = member(v, key);
  return m != nullptr && m->is_bool() && m->get_bool();
}

// A non-negative whole number, else none (negative, fractional and non-numbers alike).
std::optional<std::uint64_t> whole_number(const bj::value* v) {
  if (v == nullptr) return std::nullopt;
  // Both integer kinds are tested because the Boost.JSON parser stores 1500 as a signed number and
  // turns to unsigned for values above the signed range. A number written 1500.0 is a double and
  // gives none.
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

// Bytes outside a to z stay as they are, so UTF-8 text is not damaged.
std::string ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Ties the severity to the outcome: a pass is always "info" and a failure always "error".
void push(PluginValidationReport& report, const std::string& code, bool passed,
          std::string_view message) {
  push_package_finding(report, code, passed ? "passed" : "failed", passed ? "info" : "error",
                       message);
}

// For findings that are neither pass nor failure, as when the health check gets no good answer.
void warn(PluginValidationReport& report, const std::string& code, std::string_view message) {
  push_package_finding(report, code, "warning", "warning", message);
}

bool valid_action_path(std::string_view path) {
  if (!path.starts_with('/') || path.starts_with("//")) return false;
  return path.find("://") == std::string_view::npos && path.find('?') == std::string_view::npos &&
         path.find('#') == std::string_view::npos;
}

// The checks run in order and the first failure returns, so an action with several faults gets one
// finding, for the earliest. A valid action gets one passing finding under the prefix itself.
std::optional<PluginLocalJsonActionDeclaration> parse_action(PluginValidationReport& report,
                                                             const std::string& prefix,
                                                             const bj::value& value) {
  if (!value.is_object()) {
    push(report, prefix + ".shape", false, "P3a local JSON action must be an object");
    return std::nullopt;
  }
  auto id = first_text(value, {"id", "actionId"});
  auto path = first_text(value, {"path"});
  if (!id || !path) {
    push(report, prefix + ".required_fields", false,
         "P3a local JSON action requires id/actionId and path");
    return std::nullopt;
  }
  // A missing method means POST. The upper-cased form is what gets stored, so "get" is kept as
  // "GET".
  const std::string method = ascii_upper(first_text(value, {"method"}).value_or("POST"));
  if (method != "GET" && method != "POST") {
    push(report, prefix + ".method", false, "P3a local JSON action only supports GET or POST");
    return std::nullopt;
  }
  if (!valid_action_path(*path)) {
    push(report, prefix + ".path", false,
         "P3a local JSON action path must be an absolute local path without query, fragment, "
         "or scheme");
    return std::nullopt;
  }
  // An action that names no effect is taken as "debug", one of the two effects accepted.
  const std::string effect =
      ascii_lowercase(first_text(value, {"effectType", "effect"}).value_or("debug"));
  if (effect != "read" && effect != "debug") {
    push(report, prefix + ".effect", false,
         "P3a local JSON action only supports low-risk read/debug effects");
    return std::nullopt;
  }
  PluginLocalJsonActionDeclaration action{*id, method, *path, effect};
  // A null schema counts as a missing one. The value is copied, so the action does not depend on
  // the package JSON staying alive.
  const auto schema = [&value](std::string_view key) -> std::optional<bj::value> {
    const bj::value* v = member(value, key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return *v;
  };
  action.input_schema = schema("inputSchema");
  action.output_schema = schema("outputSchema");
  if (auto timeout = whole_number(member(value, "timeoutMs"))) {
    // A timeout outside the range is pulled in, not refused: 50 becomes 250 and 60000 becomes
    // 10000. With no usable number the field stays unset.
    action.timeout_ms = std::clamp<std::uint64_t>(*timeout, 250, 10000);
  }
  action.idempotency_required = flag(value, "idempotencyRequired");
  push(report, prefix, true, "P3a local JSON action is declaration-only and low-risk");
  return action;
}

// The position k goes into the finding codes, so it must be the element's place in the package's
// list. An element that is no object is dropped without a finding.
std::optional<PluginLocalConnectorCapability> parse_capability(PluginValidationReport& report,
                                                               const std::string& id, std::size_t k,
                                                               const bj::value& element) {
  if (!element.is_object()) return std::nullopt;
  const std::string prefix = fmt::format("local_connector.{}.capabilities.{}", id, k);
  auto cap_id = first_text(element, {"id"});
  auto capability_id = first_text(element, {"capabilityId"});
  auto display = first_text(element, {"displayName", "name"});
  if (!cap_id || !capability_id || !display) {
    push(report, prefix + ".required_fields", false,
         "local connector capability requires id, capabilityId, and displayName");
    return std::nullopt;
  }
  const bj::value* action_value = member(element, "action");
  // "actions" is looked at only when "action" is missing altogether, and then just its first
  // element is used. An "action" of null is present, so it reaches parse_action and fails there
  // for its shape.
  if (action_value == nullptr) {
    const bj::value* actions = member(element, "actions");
    if (actions != nullptr && actions->is_array() && !actions->get_array().empty()) {
      action_value = &actions->get_array()[0];
    }
  }
  PluginLocalConnectorCapability capability{*cap_id, *capability_id, *display,
                                            first_text(element, {"executionMode"}).value_or("sync"),
                                            std::nullopt};
  if (action_value != nullptr) {
    // A refused action leaves the field empty but keeps the capability; the finding tells why.
    capability.action = parse_action(report, prefix + ".action", *action_value);
  }
  return capability;
}

// Holds numbers already brought into range by the caller. The defaults are also what the
// projection shows when no usable check was declared.
struct HealthCheck {
  std::string path;
  std::uint64_t expected_status = 200;
  std::uint64_t timeout_ms = 1500;
};

// Sends a real request to the connector while the package is being read. It does not test the host
// itself, so it must be called only after the base URL has passed the loopback check. True means
// the expected status came back; every other outcome adds a warning and gives false.
bool probe(PluginValidationReport& report, const std::string& id, std::string_view transport,
           std::string_view base_url, const HealthCheck& check) {
  const std::string code = fmt::format("local_connector.{}.health_check.run", id);
  auto parsed = boost::urls::parse_uri(base_url);
  std::optional<std::string> target;
  if (parsed) {
    boost::urls::url url(*parsed);
    if (transport == "ws" || transport == "websocket") {
      if (url.scheme() == "ws") url.set_scheme("http");
      if (url.scheme() == "wss") url.set_scheme("https");
    }
    url.set_path(check.path);
    url.remove_query();
    target = std::string(url.buffer());
  }
  if (!target) {
    warn(report, code, "L1-local healthCheck URL could not be built");
    return false;
  }
  http::HttpRequest request;
  request.url = *target;
  request.timeout = std::chrono::milliseconds(check.timeout_ms);
  const http::HttpReply reply = http::fetch(request, 0);
  // A failed request is a warning, not an error, and the projection goes on; the caller records it
  // as the readiness "health_check_failed".
  if (reply.failure) {
    warn(report, code, fmt::format("L1-local healthCheck failed: {}", reply.failure->message));
    return false;
  }
  if (static_cast<std::uint64_t>(reply.status) != check.expected_status) {
    warn(report, code,
         fmt::format("L1-local healthCheck expected {}, got {}", check.expected_status,
                     http::http_status_text(reply.status)));
    return false;
  }
  push(report, code, true, "L1-local healthCheck passed");
  return true;
}

}  // namespace

// Returns nothing just for an element that is no object or lacks a required field. Every later
// problem becomes a finding and the projection is still built, with its readiness and lifecycle
// state telling how far the connector got.
std::optional<bj::value> parse_local_connector_projection(PluginValidationReport& report,
                                                          std::size_t index,
                                                          const bj::value& element) {
  if (!element.is_object()) {
    push(report, fmt::format("local_connector.{}.shape", index), false,
         "local connector projection must be a JSON object");
    return std::nullopt;
  }
  auto id = first_text(element, {"id", "connectorId"});
  auto display = first_text(element, {"displayName", "name", "title"});
  // Lower-cased so that "HTTP" compares equal to "http" below; the projection keeps the lower-case
  // form.
  const std::string transport = lowercase_unicode(first_text(element, {"transport"}).value_or(""));
  const std::string base_url = first_text(element, {"baseUrl", "url"}).value_or("");
  // Collected before reporting, so one finding names all the gaps: an element with just a name and
  // a transport yields "id, baseUrl".
  std::vector<std::string> missing;
  if (!id) missing.emplace_back("id");
  if (!display) missing.emplace_back("displayName");
  if (transport.empty()) missing.emplace_back("transport");
  if (base_url.empty()) missing.emplace_back("baseUrl");
  if (!missing.empty()) {
    std::string names;
    for (const std::string& m : missing) names += (names.empty() ? "" : ", ") + m;
    // The code uses the index because the id may be what is missing. From here on the codes use
    // the id.
    push(report, fmt::format("local_connector.{}.required_fields", index), false,
         "local connector missing required fields: " + names);
    return std::nullopt;
  }
  const std::string prefix = "local_connector." + *id;

  bool blocked = false;
  auto url = boost::urls::parse_uri(base_url);
  if (!url) {
    push(report, prefix + ".base_url", false, "L1-local connector baseUrl must be a valid URL");
    blocked = true;
  } else {
    const std::string scheme = ascii_lowercase(url->scheme());
    // The transport "http" covers both http and https URLs, and either socket name covers ws and
    // wss. Any other transport fits no scheme and is blocked.
    const bool fits =
        (transport == "http" && (scheme == "http" || scheme == "https")) ||
        ((transport == "ws" || transport == "websocket") && (scheme == "ws" || scheme == "wss"));
    if (!fits) {
      push(report, prefix + ".transport", false,
           "L1-local connector transport must be http or websocket and match baseUrl scheme");
      blocked = true;
    } else if (is_loopback_url(base_url)) {
      // The host as the URL writes it: an IPv6 loopback in its long form is "[::1]" too.
      push(report, prefix + ".localhost_only", true,
           "L1-local connector baseUrl is restricted to localhost");
    } else {
      push(report, prefix + ".localhost_only", false,
           "L1-local connector baseUrl must target localhost, 127.0.0.1, or ::1");
      // This flag is what keeps probe from running, so no request is sent to a host that is not
      // loopback.
      blocked = true;
    }
  }

  // Stays empty when no usable check is declared. The connector is then not probed and ends as
  // "health_check_failed", unless it is blocked already.
  std::optional<HealthCheck> health;
  const bj::value* health_value = member(element, "healthCheck");
  if (health_value == nullptr || !health_value->is_object()) {
    push(report, prefix + ".health_check", false, "L1-local connector must declare healthCheck");
  } else {
    // Only "GET" is accepted, so upper-casing the ASCII letters decides as a full one would.
    const std::string method = ascii_upper(first_text(*health_value, {"method"}).value_or("GET"));
    const std::string path = first_text(*health_value, {"path"}).value_or("");
    if (method == "GET" && path.starts_with('/')) {
      HealthCheck check{path};
      auto status = whole_number(member(*health_value, "expectedStatus"));
      // The limit matters because the projection stores the status in 16 bits, where 65536 would
      // turn into 0. Larger or unusable values become 200.
      check.expected_status = status && *status < 65536 ? *status : 200;
      auto timeout = whole_number(member(*health_value, "timeoutMs"));
      // A timeout of 50 becomes 100 and one of 60000 becomes 10000; a missing, negative or
      // fractional one becomes 1500.
      check.timeout_ms = timeout ? std::clamp<std::uint64_t>(*timeout, 100, 10000) : 1500;
      health = check;
    } else {
      push(report, prefix + ".health_check", false,
           "L1-local healthCheck currently supports GET with an absolute path");
    }
  }

  std::vector<PluginLocalConnectorResourceGrant> grants;
  const bj::value* grant_list = member(element, "resourceGrants");
  if (grant_list != nullptr && grant_list->is_array()) {
    std::size_t j = 0;
    for (const bj::value& grant : grant_list->get_array()) {
      // Taken before the skip below, so a finding names the grant's place in the package's list
      // even after elements that are no objects.
      const std::size_t at = j++;
      if (!grant.is_object()) continue;
      auto grant_id = first_text(grant, {"id"});
      auto kind = first_text(grant, {"resourceKind", "kind"});
      auto name = first_text(grant, {"displayName", "name"});
      if (!grant_id || !kind || !name) {
        push(report, fmt::format("{}.resource_grants.{}.required_fields", prefix, at), false,
             "resource grant requires id, resourceKind, and displayName");
        continue;
      }
      const bj::value* required = member(grant, "required");
      // A grant is required unless the package says a literal false. This is the opposite default
      // to flag(), so that helper cannot be used here.
      grants.push_back({*grant_id, *kind, *name,
                        !(required != nullptr && required->is_bool() && !required->get_bool())});
    }
    // Elements that are no objects left no finding of their own, so a list made up of them is
    // reported here.
    if (grants.empty()) {
      push(report, prefix + ".resource_grants", false,
           "L1-local connector must declare at least one valid resource grant");
    }
  } else {
    push(report, prefix + ".resource_grants", false,
         "L1-local connector must declare resourceGrants");
  }

  std::optional<PluginLocalConnectorApprovalPolicy> policy;
  const bj::value* policy_value = member(element, "approvalPolicy");
  if (policy_value != nullptr && policy_value->is_object()) {
    const PluginLocalConnectorApprovalPolicy read{
        first_text(*policy_value, {"riskLevel"}).value_or("low"),
        flag(*policy_value, "approvalRequired"),
        flag(*policy_value, "writeOperations"),
        flag(*policy_value, "dataOutbound"),
        flag(*policy_value, "fileAccess"),
        flag(*policy_value, "desktopControl")};
    const bool risky =
        read.write_operations || read.data_outbound || read.file_access || read.desktop_control;
    // A policy with "fileAccess" true and no "approvalRequired" fails here and stays unset, so its
    // flags are not carried over; the fallback policy below takes its place.
    if (risky && !read.approval_required) {
      push(report, prefix + ".approval_policy", false,
           "write, outbound, file, or desktop-control local connectors must require approval");
    } else {
      push(report, prefix + ".approval_policy", true, "L1-local approval policy is declared");
      policy = read;
    }
  } else {
    push(report, prefix + ".approval_policy", false,
         "L1-local connector must declare approvalPolicy");
  }

  std::vector<PluginLocalConnectorCapability> capabilities;
  const bj::value* capability_list = member(element, "capabilities");
  if (capability_list != nullptr && capability_list->is_array()) {
    std::size_t k = 0;
    for (const bj::value& c : capability_list->get_array()) {
      if (auto parsed = parse_capability(report, *id, k, c)) {
        capabilities.push_back(std::move(*parsed));
      }
      // Counted for refused elements too, which keeps the finding codes in step with the package's
      // list.
      ++k;
    }
  }
  // This adds a finding and nothing more: the readiness steps below do not look at the
  // capabilities.
  if (capabilities.empty()) {
    push(report, prefix + ".capabilities", false,
         "L1-local connector projection must declare at least one capability candidate");
  }

  // The first unmet step decides the readiness, in the order host, health, grants, policy. The
  // lifecycle state set here stands for the three middle outcomes; a blocked connector and one
  // that passes every step replace it.
  std::string readiness;
  PluginLifecycleState lifecycle = PluginLifecycleState::kInstalledDisabled;
  if (blocked) {
    readiness = "blocked_non_localhost";
    lifecycle = PluginLifecycleState::kBlocked;
  } else if (!health || !probe(report, *id, transport, base_url, *health)) {
    readiness = "health_check_failed";
  } else if (grants.empty()) {
    readiness = "needs_resource_grant";
  } else if (!policy) {
    readiness = "needs_approval_policy";
  } else {
    // The furthest a package can get here is a review; no branch gives an enabled state.
    readiness = "needs_user_grant";
    lifecycle = PluginLifecycleState::kNeedsReview;
  }
  // Added for every connector that gets this far, a blocked one included, since it states that a
  // projection was made and not that the connector passed.
  push(report, prefix + ".projection", true,
       "L1-local connector was projected as a candidate only; it is not written to the "
       "connector registry.");
  report.notes.push_back("L1-local connector " + *id +
                         " is projection-only; user grant and approval are required before "
                         "registered-enabled.");

  // The record always carries a health check, so without a usable one it shows "/health", 200 and
  // 1500.
  const HealthCheck shown = health.value_or(HealthCheck{"/health"});
  // The fields are filled by position, so their order must match the record's. "GET" is fixed
  // because no other method is accepted above. The lists are moved out here, which is why the
  // readiness steps had to read grants earlier.
  PluginLocalConnectorProjection projection{
      *id,
      *display,
      std::string(transport),
      std::string(base_url),
      {"GET", shown.path, static_cast<std::uint16_t>(shown.expected_status), shown.timeout_ms},
      std::move(grants),
      // Without a usable policy the connector counts as of unknown risk and always asks.
      policy.value_or(PluginLocalConnectorApprovalPolicy{"unknown", true}),
      std::move(capabilities),
      std::move(readiness),
      lifecycle};
  return record_written_value(projection);
}

}  // namespace nuvra::domain::plugins
