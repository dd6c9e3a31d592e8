// Local JSON action rules, endpoints, native resolution and failure categories.
#include "domain/plugins/local_json_actions.h"

#include <algorithm>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "domain/plugins/plugin_lockfile_store.h"
#include "domain/plugins/plugin_workflow.h"
#include "utils/text.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;
namespace bu = boost::urls;

// Anything but a JSON boolean true reads as false, including a missing member, null or the text
// "true". A resource grant therefore needs a real true to count.
bool flag(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

// Returns a reference into `o`, or to one shared empty object when the member is missing or not an
// object, so callers can look up keys without a null check. The result must not outlive `o`.
const bj::object& object_or_empty(const bj::object& o, std::string_view key) {
  static const bj::object kEmpty;
  const bj::value* v = o.if_contains(key);
  return v != nullptr && v->is_object() ? v->get_object() : kEmpty;
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

}  // namespace

// Judges the written host alone and looks up no names, so a name that merely resolves to this
// machine is refused. Text that does not parse as an absolute URI, or has no authority part, is
// refused too.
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

// Accepts a path with exactly one leading slash, such as "/items". Two slashes would start a
// reference that names another host, and "?" or "#" would add a query or fragment, so "/items?x=1"
// is refused.
bool is_local_action_path(std::string_view path) {
  if (path.empty() || !path.starts_with('/')) return false;
  if (path.starts_with("//")) return false;
  return path.find("://") == std::string_view::npos && path.find('?') == std::string_view::npos &&
         path.find('#') == std::string_view::npos;
}

// Walks connectors, then their capabilities, in stored order, and skips entries of the wrong shape
// without reporting them. The visitor cannot stop the walk, and the objects it receives point into
// `record`, so it must not keep them beyond the record's life.
void for_each_local_json_action(
    const bj::object& record,
    const std::function<void(const bj::object&, const bj::object&, const bj::object&)>& visit) {
  for (const bj::value& connector : list_member(record, "localConnectorProjections")) {
    if (!connector.is_object()) continue;
    for (const bj::value& capability : list_member(connector.get_object(), "capabilities")) {
      if (!capability.is_object()) continue;
      const bj::value* action = capability.get_object().if_contains("action");
      if (action == nullptr || !action->is_object()) continue;
      visit(connector.get_object(), capability.get_object(), action->get_object());
    }
  }
}

// Returns the grant id of the first entry for this connector that is actually granted; entries
// with `granted` false are passed over and the search goes on. The callers here test just whether
// a value came back, so its presence is what means "granted".
std::optional<std::string> find_enabled_entry_by_name(const bj::object& record,
                                                      std::string_view connector_id) {
  for (const bj::value& g : list_member(record, "resourceGrants")) {
    if (!g.is_object() || text_member_or_empty(g, "connectorId") != connector_id) continue;
    if (flag(g.get_object(), "granted")) return text_member_or_empty(g, "resourceGrantId");
  }
  return std::nullopt;
}

// Collects every broken rule instead of stopping at the first. The order of the tests still
// matters, because `check_local_json_action_executable` reports the first entry alone.
std::vector<LocalActionBlock> local_json_action_blocks(const bj::object& record,
                                                       const bj::object& connector,
                                                       const bj::object& action) {
  std::vector<LocalActionBlock> out;
  const std::string id(text_member(connector, "id").value_or(""));
  // `text_member` yields an optional here, so a record without a lifecycle state compares unequal
  // and is blocked like a disabled one.
  if (text_member(record, "lifecycleState") != "registered-enabled") {
    out.push_back({"plugin_not_enabled", "plugin must be registered-enabled"});
  }
  const std::string readiness(text_member(connector, "readinessState").value_or(""));
  // These four states block the action; any other value, including an empty one, passes this test
  // and is left to the remaining rules.
  if (readiness == "health_check_failed" || readiness == "needs_resource_grant" ||
      readiness == "blocked_non_localhost" || readiness == "needs_approval_policy") {
    out.push_back({"connector_not_ready", "local connector " + id + " is not ready: " + readiness});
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
  // One set flag is enough to block. The four are tested together so that an action gets a single
  // entry for them.
  if (flag(policy, "writeOperations") || flag(policy, "dataOutbound") ||
      flag(policy, "fileAccess") || flag(policy, "desktopControl")) {
    out.push_back(
        {"risky_policy", "P3a local JSON action blocks write, outbound, file, and desktop risk"});
  }
  if (!find_enabled_entry_by_name(record, id)) {
    out.push_back({"missing_resource_grant",
                   "local connector " + id + " requires an explicit resource grant"});
  }
  const auto method = text_member(action, "method");
  // The comparison is case-sensitive, so "post" is refused, and so is a missing method.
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

// Turns the list into one refusal. A disabled plugin that also lacks a grant is told only that it
// must be registered-enabled; the grant message appears once that is put right.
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
  // Dropping the leading slash makes the path relative to the base; with it, "/items" would
  // replace "/api/" altogether. A path of just "/" leaves an empty reference, which resolves to
  // the base itself.
  const std::string_view rest = path.substr(path.find_first_not_of('/') == std::string_view::npos
                                                ? path.size()
                                                : path.find_first_not_of('/'));
  // A relative reference cannot carry a scheme, and without a leading slash it cannot name a host,
  // so the resolved URL keeps the host that was checked above.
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
  // Written as the URL standard writes an http(s) URL: scheme and host in lower case, the IPv6
  // address in its short form, no default port, and "/" for an empty path.
  out.normalize_scheme();
  if (out.host_type() == bu::host_type::ipv6) {
    // Setting the parsed address back rewrites its text, so "[0:0:0:0:0:0:0:1]" becomes "[::1]".
    out.set_host_ipv6(out.host_ipv6_address());
  } else if (out.host_type() == bu::host_type::name) {
    out.set_host(ascii_lowercase(std::string(out.host())));
  }
  const bool default_port = (out.scheme() == "http" && out.port() == "80") ||
                            (out.scheme() == "https" && out.port() == "443");
  if (out.has_port() && (out.port().empty() || default_port)) out.remove_port();
  if (out.encoded_path().empty()) out.set_path_absolute(true);
  return std::string(out.buffer());
}

namespace {

// The declaration a runtime capability makes, or nothing when it makes none.
Result<std::optional<NativeLocalActionDeclaration>> native_local_action_of(const bj::value& c) {
  if (!c.is_object()) return std::nullopt;
  const bj::value* metadata = c.get_object().if_contains("metadataJson");
  if (metadata == nullptr || !metadata->is_object()) return std::nullopt;
  const bj::object& m = metadata->get_object();
  const bj::value* native = m.if_contains("nativeContribution");
  // The marker must be the boolean true; a text or number leaves the capability an ordinary one,
  // not a faulty declaration.
  if (native == nullptr || !native->is_bool() || !native->get_bool()) return std::nullopt;
  if (text_member(c.get_object(), "runtimeTarget") != "structured_local_json_action") {
    return std::nullopt;
  }
  // From here on the capability has declared itself native, so a missing or malformed member is an
  // error. The mismatches above merely mean that it is not a declaration.
  NativeLocalActionDeclaration d;
  const bj::value* ids = m.if_contains("capabilityIds");
  if (ids == nullptr || !ids->is_array()) return fail("native local action declaration is invalid");
  // One blank or non-text id rejects the whole declaration, while an empty list is accepted and
  // simply matches no capability.
  for (const bj::value& id : ids->get_array()) {
    if (!id.is_string() || is_blank(id.get_string())) {
      return fail("native local action declaration is invalid");
    }
    d.capability_ids.emplace_back(id.get_string());
  }
  const bj::value* contribution = m.if_contains("contributionId");
  if (contribution == nullptr || !contribution->is_string() ||
      is_blank(contribution->get_string())) {
    return fail("native contribution id is missing");
  }
  // Blankness is tested on the trimmed text, but the id is stored as written, with any surrounding
  // spaces.
  d.contribution_id = std::string(contribution->get_string());
  return d;
}

}  // namespace

// One malformed declaration fails the whole list, so `resolve_native_local_action` never decides
// from a partial set.
Result<std::vector<NativeLocalActionDeclaration>> native_local_action_declarations(
    const bj::object& record) {
  std::vector<NativeLocalActionDeclaration> out;
  for (const bj::value& c : list_member(record, "runtimeCapabilities")) {
    NUVRA_TRY_LET(std::optional<NativeLocalActionDeclaration> d, native_local_action_of(c));
    if (d) out.push_back(std::move(*d));
  }
  return out;
}

// Stops at the first declaration, so unlike `native_local_action_declarations` it does not notice
// a malformed one further on. An error met before the first declaration is still returned.
Result<std::optional<NativeLocalActionDeclaration>> find_native_local_action(
    const bj::object& record) {
  for (const bj::value& c : list_member(record, "runtimeCapabilities")) {
    NUVRA_TRY_LET(std::optional<NativeLocalActionDeclaration> d, native_local_action_of(c));
    if (d) return d;
  }
  return std::nullopt;
}

// Works in two steps: some native declaration must list the capability, and then exactly one
// connector action must serve it. The pair holds the connector id and the action id. No listing or
// no action gives an empty optional; several actions give an error.
Result<std::optional<std::pair<std::string, std::string>>> resolve_native_local_action(
    const bj::object& record, std::string_view capability_id) {
  NUVRA_TRY_LET(std::vector<NativeLocalActionDeclaration> declarations,
                native_local_action_declarations(record));
  bool listed = false;
  for (const NativeLocalActionDeclaration& d : declarations) {
    listed |= std::find(d.capability_ids.begin(), d.capability_ids.end(), capability_id) !=
              d.capability_ids.end();
  }
  if (!listed) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> found;
  // Gathers all matches instead of taking the first, because duplicates must be noticed: if two
  // connectors both offer "notes.list", `found` has two entries and the call fails.
  for_each_local_json_action(record, [&](const bj::object& connector, const bj::object& capability,
                                         const bj::object& action) {
    if (text_member(capability, "capabilityId") != capability_id) return;
    found.emplace_back(text_member(connector, "id").value_or(""),
                       text_member(action, "id").value_or(""));
  });
  if (found.empty()) return std::nullopt;
  // `preflight_local_action` compares the error code with this exact text to choose its message,
  // so the two must change together.
  if (found.size() > 1) return fail("native_local_action_ambiguous");
  return std::optional(std::move(found.front()));
}

// A missing or null projection means that the plugin must declare its local actions natively, with
// the one reference plugin exempt. An empty projection object still counts as present.
bool requires_native_local_action(const bj::object& record) {
  const bj::value* projection = record.if_contains("compatibilityProjection");
  return (projection == nullptr || projection->is_null()) &&
         text_member(record, "pluginId") != kLocalDevApiReferencePlugin;
}

// Reduces the detailed code of a failed run to one of five categories: timeout, invalid_json,
// response_too_large, policy_blocked and request_failed. A text `error` in the outcome takes
// precedence over `given`: with "timeout" there and "http_status_500" given, the answer is
// "timeout". With no code at all the answer is request_failed.
std::optional<std::string> classify_local_action_failure(std::string_view status,
                                                         const bj::value& outcome,
                                                         const std::optional<std::string>& given) {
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
  if (code == "redirect_blocked" || code == "unsupported_method" || code == "unsupported_action" ||
      code == "request_too_large" || code == "request_serialize_failed") {
    return "policy_blocked";
  }
  constexpr std::string_view kStatusPrefix = "http_status_";
  if (code.starts_with(kStatusPrefix)) {
    std::string_view rest = std::string_view(code).substr(kStatusPrefix.size());
    if (rest.starts_with('+')) rest.remove_prefix(1);
    std::uint32_t number = 0;
    bool valid = !rest.empty();
    // The limit is tested after each digit, so the number is at most 65535 before the next step
    // and 65535 * 10 + 9 still fits in 32 bits. Long digit strings end as invalid and cannot wrap
    // round to a valid status.
    for (const char c : rest) {
      if (c < '0' || c > '9' ||
          (number = number * 10 + static_cast<std::uint32_t>(c - '0')) > 65535) {
        valid = false;
        break;
      }
    }
    // "http_status_503" and "http_status_429" become request_failed, which the retry policy treats
    // as retryable. "http_status_404", and a suffix that is no number, such as in
    // "http_status_5x", become policy_blocked.
    return valid && (number == 429 || (number >= 500 && number <= 599)) ? "request_failed"
                                                                        : "policy_blocked";
  }
  return "request_failed";
}

// Expects a category as `classify_local_action_failure` returns it. A raw code such as
// "http_status_500" matches no branch and gets the final non-retryable answer, even though its
// category, request_failed, is retryable.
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
  // The five categories of the classifier are all handled above, so this answers for a category
  // that came from elsewhere or was added there without a branch here.
  return {false, 0, std::nullopt, "Failure category is not retryable by default.",
          "Review plugin diagnostics before retrying."};
}

bj::value plugin_action_retry_policy_json(const PluginActionRetryPolicy& policy) {
  return to_json_value(policy);
}

// Describes one action and lists every reason it could not run, without sending anything. The
// rules mirror `local_json_action_blocks` but use their own codes and wording, so a rule changed
// in one place has to be changed in the other, or the preview and the execution check will
// disagree.
PluginLocalActionCatalogEntry preflight_local_action(const bj::object& record,
                                                     const bj::object& connector,
                                                     const bj::object& capability,
                                                     const bj::object& action) {
  PluginLocalActionCatalogEntry e;
  const auto text = [](const bj::object& o, std::string_view key) {
    return std::string(text_member(o, key).value_or(""));
  };
  e.plugin_id = text(record, "pluginId");
  e.plugin_version = text(record, "version");
  e.connector_id = text(connector, "id");
  e.connector_display_name = text(connector, "displayName");
  e.capability_id = text(capability, "capabilityId");
  e.capability_display_name = text(capability, "displayName");
  e.action_id = text(action, "id");
  e.method = text(action, "method");
  e.path = text(action, "path");
  e.effect_type = text(action, "effectType");
  e.timeout_ms = whole_number_member(action, "timeoutMs");
  e.idempotency_required = flag(action, "idempotencyRequired");
  e.lifecycle_state = text(record, "lifecycleState");
  e.connector_readiness = text(connector, "readinessState");
  const bj::object& policy = object_or_empty(connector, "approvalPolicy");
  e.approval_risk_level = text(policy, "riskLevel");
  e.approval_required = flag(policy, "approvalRequired");
  // Depends on the four risk flags alone. `approval_required` is merely reported and adds no
  // blocking reason, so an action that needs approval can still show as executable.
  e.approval_safe = !(flag(policy, "writeOperations") || flag(policy, "dataOutbound") ||
                      flag(policy, "fileAccess") || flag(policy, "desktopControl"));
  e.has_resource_grant = find_enabled_entry_by_name(record, e.connector_id).has_value();

  // Each reason copies `e.connector_id` when it is added, so the entry's fields must be filled in
  // before the first call.
  const auto block = [&](std::string code, std::string message,
                         std::optional<std::string> grant = std::nullopt) {
    e.blocking_reasons.push_back(
        {std::move(code), std::move(message), "blocking", e.connector_id, std::move(grant)});
  };
  if (e.lifecycle_state != "registered-enabled") {
    block("lifecycle_not_enabled",
          "Plugin must be registered-enabled before this action can execute.");
  }
  const std::string& r = e.connector_readiness;
  if (r == "health_check_failed" || r == "needs_resource_grant" || r == "blocked_non_localhost" ||
      r == "needs_approval_policy") {
    block("connector_not_ready", "Local connector " + e.connector_id + " is not ready: " + r + ".");
  }
  const std::string base = text(connector, "baseUrl");
  if (!is_loopback_url(base)) {
    block("non_localhost_endpoint", "Local JSON action endpoint must target localhost.");
  }
  const auto transport = text_member(connector, "transport");
  if (transport != "http" && transport != "https") {
    block("unsupported_transport", "P3c only preflights HTTP local connector actions.");
  }
  if (!e.has_resource_grant) {
    // Names the first grant the connector itself declares, as a hint at which one to give; it
    // stays unset when none is declared. This list is separate from the record's `resourceGrants`,
    // which holds the grants looked up above.
    std::optional<std::string> first;
    const bj::array& declared = list_member(connector, "resourceGrants");
    if (!declared.empty()) first = text_member_or_empty(declared.front(), "id");
    block("missing_resource_grant", "Local action requires an explicit resource grant.", first);
  }
  if (!e.approval_safe) {
    block("approval_policy_high_risk",
          "P3c blocks write, outbound, file, and desktop risk for local JSON actions.");
  }
  if (e.method != "GET" && e.method != "POST") {
    block("unsupported_method", "P3c only allows GET or POST local JSON actions.");
  }
  if (e.effect_type != "read" && e.effect_type != "debug") {
    block("unsupported_effect", "P3c only allows read/debug local JSON actions.");
  }
  // The builder repeats the loopback test, so a foreign base URL yields two reasons,
  // `non_localhost_endpoint` and `invalid_action_endpoint`. The preview stays unset whenever
  // building fails.
  if (auto endpoint = build_local_action_endpoint(base, e.path)) {
    e.endpoint_preview = std::move(*endpoint);
  } else {
    block("invalid_action_endpoint",
          "Local JSON action endpoint could not be built from baseUrl and path.");
  }
  if (requires_native_local_action(record)) {
    auto native = resolve_native_local_action(record, e.capability_id);
    // Ambiguity has to be tested before the general error branch, which would otherwise report it
    // as a missing declaration.
    if (!native && native.error().code() == "native_local_action_ambiguous") {
      block("native_local_action_ambiguous",
            "More than one local connector action serves this capability.");
    } else if (!native) {
      block("native_local_action_not_declared", native.error().text());
    } else if (!*native || (*native)->first != e.connector_id || (*native)->second != e.action_id) {
      // Reached when the resolver found nothing, or settled on another connector or action than
      // the one described here.
      block("native_local_action_not_declared",
            "Local JSON action is not declared as a native local action of this plugin.");
    }
  }
  // Has to stay after the last `block` call, since an entry counts as executable exactly when no
  // reason was recorded.
  e.executable_now = e.blocking_reasons.empty();
  e.dry_run_status = e.executable_now ? "would-route" : "blocked";
  return e;
}

// Loads the lockfile once and previews the actions of all its plugins, or of one when the input
// names it. Blocked actions are listed along with their reasons, so `action_count` can exceed
// `executable_count`.
Result<PluginLocalActionCatalog> build_local_action_catalog(
    const PluginLocalActionCatalogInput& input) {
  NUVRA_TRY_LET(StrictPluginLockfile lockfile, load_strict_plugin_lockfile());
  PluginLocalActionCatalog catalog;
  for (const auto& [id, record] : lockfile.plugins) {
    // The filter compares the `pluginId` inside the record and not the map key, so a record
    // without that member is left out whenever a filter is given.
    if (input.plugin_id && text_member(record, "pluginId") != *input.plugin_id) continue;
    for_each_local_json_action(record, [&](const bj::object& connector,
                                           const bj::object& capability, const bj::object& action) {
      catalog.actions.push_back(preflight_local_action(record, connector, capability, action));
    });
  }
  catalog.action_count = catalog.actions.size();
  for (const auto& a : catalog.actions) catalog.executable_count += a.executable_now ? 1 : 0;
  catalog.notes = {
      "P3c catalog is preflight-only and does not execute plugin HTTP actions.",
      "Endpoint preview is derived from local connector declaration and remains localhost-only."};
  return catalog;
}

}  // namespace nuvra::domain::plugins
