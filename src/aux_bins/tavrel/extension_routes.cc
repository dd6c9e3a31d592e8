#include "aux_bins/tavrel/extension_routes.h"

#include <charconv>
#include <limits>

#include <boost/json.hpp>

#include "aux_bins/tavrel/binding_context.h"
#include "domain/browser_extension/domain_grants.h"
#include "domain/browser_extension/invocations/readiness.h"
#include "domain/browser_extension/target_descriptor.h"
#include "domain/loop_contract/loop_layer.h"
#include "platform/environment.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/product_version.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::tavrel {
namespace {

namespace bj = boost::json;
namespace bx = domain::browser_extension;

ExtensionRefusal refuse(int status, std::string_view code, std::string_view message,
                        const Headers& cors) {
  return {json_error_response(status, code, message, cors)};
}

std::optional<std::string> string_member(const bj::value& body, std::string_view key) {
  const bj::object* o = body.if_object();
  const bj::value* v = o ? o->if_contains(key) : nullptr;
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

// The tab's member when the tab is an object holding the key at all, else the body's.
const bj::value* tab_or_body(const bj::value& body, const bj::value* tab, std::string_view key) {
  if (tab != nullptr) {
    if (const bj::object* t = tab->if_object(); t != nullptr) {
      if (const bj::value* v = t->if_contains(key)) return v;
    }
  }
  const bj::object* o = body.if_object();
  return o ? o->if_contains(key) : nullptr;
}

template <class N>
std::optional<N> integer_text(std::string_view text, bool allow_minus) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  } else if (text.starts_with('-') && !allow_minus) {
    return std::nullopt;
  }
  if (text.empty() || text.front() == '+' || (text.front() == '-' && text.size() == 1)) {
    return std::nullopt;
  }
  N out{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

std::optional<std::string> env_trimmed(const char* name) {
  return trimmed_non_blank_owned(platform::env_text(name));
}

bool has_instance(const bx::AgentBrowserState& record) { return record.instance.has_value(); }

}  // namespace

Result<bj::value> parse_body(const HttpRequest& request, bool empty_is_object) {
  if (empty_is_object && request.body.empty()) return bj::value(bj::object());
  auto parsed = json::parse(request.body);
  if (!parsed) return fail("invalid json: {}", parsed.error().text());
  return parsed;
}

std::optional<std::int64_t> signed_id_member(const bj::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->as_int64();
  // The JSON reader may keep a non-negative number unsigned; only beyond the signed range is
  // it no id.
  if (v->is_uint64()) {
    if (v->as_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(v->as_uint64());
  }
  if (v->is_string()) return integer_text<std::int64_t>(v->as_string(), true);
  return std::nullopt;
}

std::optional<std::uint64_t> unsigned_id_member(const bj::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->as_uint64();
  if (v->is_int64()) {
    if (v->as_int64() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v->as_int64());
  }
  if (v->is_string()) return integer_text<std::uint64_t>(v->as_string(), false);
  return std::nullopt;
}

ExtensionCheck<std::string> extract_extension_bearer(const HttpRequest& request,
                                                     const Headers& cors) {
  const std::string* value = request.header("authorization");
  if (value == nullptr) {
    return refuse(401, "missing_bearer", "Authorization Bearer required", cors);
  }
  if (value->size() < 7 || std::string_view(*value).substr(0, 7) != "Bearer ") {
    return refuse(401, "invalid_bearer", "Authorization must be Bearer", cors);
  }
  const std::string_view token = trim(std::string_view(*value).substr(7));
  if (token.empty()) return refuse(401, "invalid_bearer", "empty bearer", cors);
  return std::string(token);
}

ExtensionCheck<std::string> check_extension_session(const HttpRequest& request,
                                                    const Headers& cors) {
  auto bearer = extract_extension_bearer(request, cors);
  if (auto* refusal = std::get_if<ExtensionRefusal>(&bearer)) return std::move(*refusal);
  const std::string& token = std::get<std::string>(bearer);
  if (auto role = bx::resolve_extension_session_role(token)) return std::move(*role);
  if (bx::load_extension_bridge_state().paired ||
      has_instance(bx::load_agent_browser_instance_record())) {
    return refuse(401, "session_mismatch", "session id mismatch", cors);
  }
  return refuse(401, "not_paired", "extension is not paired", cors);
}

ExtensionCheck<bool> check_full_read_access(const HttpRequest& request, const Headers& cors) {
  if (std::holds_alternative<std::string>(check_extension_session(request, cors))) return true;
  const std::optional<std::string> expected = env_trimmed("TAVREL_TOKEN");
  if (!expected) {
    return refuse(401, "missing_read_token",
                  "Authorization Bearer required for full snapshot reads", cors);
  }
  auto bearer = extract_extension_bearer(request, cors);
  if (auto* refusal = std::get_if<ExtensionRefusal>(&bearer)) return std::move(*refusal);
  if (bx::constant_time_equal(std::get<std::string>(bearer), *expected)) return true;
  return refuse(401, "read_token_mismatch", "snapshot read token mismatch", cors);
}

std::optional<bx::BrowserTargetDescriptor> browser_target_from_request(const bj::value& body,
                                                                       const bj::value* tab) {
  if (tab == nullptr) tab = &body;
  bx::BrowserTargetDescriptor d;
  d.target_id = string_member(body, "targetId").value_or("");
  d.provider_id = "nuvra-chrome-extension";
  d.browser_family = string_member(body, "browserFamily");
  d.profile_directory = string_member(body, "profileDirectory");
  d.profile_display_name = string_member(body, "profileDisplayName");
  d.extension_id = trimmed_non_blank_owned(string_member(body, "extensionId"));
  d.extension_instance_id = trimmed_non_blank_owned(string_member(body, "extensionInstanceId"));
  d.window_id = signed_id_member(tab_or_body(body, tab, "windowId"));
  d.tab_id = unsigned_id_member(tab_or_body(body, tab, "tabId"));
  if (const bj::value* url = tab_or_body(body, tab, "url"); url && url->is_string()) {
    d.url = trimmed_non_blank_owned(std::string_view(url->as_string()));
  }
  if (const bj::value* title = tab_or_body(body, tab, "title"); title && title->is_string()) {
    d.title = std::string(title->as_string());
  }
  d.domain = string_member(body, "domain");
  d.connected = true;
  if (!d.extension_instance_id && !d.extension_id && !d.tab_id && !d.url) return std::nullopt;
  return d;
}

std::string pair_browser_extension(const HttpRequest& request, const Headers& cors) {
  auto body = parse_body(request, false);
  if (!body) return json_error_response(400, "bad_request", body.error().text(), cors);
  if (auto code = string_member(*body, "agentBootstrapCode")) {
    const bool vm = bx::is_vm_bootstrap_code(*code);
    bx::BootstrapRedemption input{*code, string_member(*body, "extensionInstanceId"),
                                  string_member(*body, "extensionVersion"),
                                  vm ? std::nullopt : string_member(*body, "browserFamily")};
    auto token = vm ? bx::redeem_vm_bootstrap_code(input) : bx::redeem_agent_bootstrap_code(input);
    if (!token) {
      return json_error_response(
          401, token.error().text(),
          vm ? "vm bootstrap code rejected" : "agent bootstrap code rejected", cors);
    }
    return json_response(200,
                         bj::object{{"bridgeApiVersion", "v1"},
                                    {"instanceRole", vm ? "vm_browser" : "agent_browser"},
                                    {"ok", true},
                                    {"paired", true},
                                    {"sessionId", *token}},
                         cors);
  }
  if (const auto expected = env_trimmed("TAVREL_EXTENSION_PAIRING_TOKEN")) {
    const std::string given(trim(string_member(*body, "pairingToken").value_or("")));
    if (!bx::constant_time_equal(given, *expected)) {
      return json_error_response(401, "pairing_token_mismatch", "pairing token rejected", cors);
    }
  }
  bx::ExtensionPairing pairing{"nxs-" + new_uuid_v4(), string_member(*body, "extensionVersion"),
                               string_member(*body, "browserFamily"), now_rfc3339(),
                               browser_target_from_request(*body, nullptr)};
  auto saved = bx::record_extension_pairing(pairing);
  if (!saved) return json_error_response(500, "pair_persist_failed", saved.error().text(), cors);
  return json_response(200,
                       bj::object{{"bridgeApiVersion", "v1"},
                                  {"ok", true},
                                  {"paired", true},
                                  {"pairedAt", saved->paired_at.value_or(pairing.paired_at)},
                                  {"sessionId", pairing.session_id}},
                       cors);
}

std::string unpair_browser_extension(const HttpRequest& request, const Headers& cors) {
  auto role = check_extension_session(request, cors);
  if (auto* refusal = std::get_if<ExtensionRefusal>(&role)) return std::move(refusal->answer);
  const std::string& name = std::get<std::string>(role);
  Status done = ok();
  if (name == "user_browser") {
    if (auto saved = bx::record_extension_unpairing(); !saved) done = fail(saved.error());
  } else if (name == "agent_browser") {
    done = bx::unpair_agent_browser_instance();
  } else {
    done = bx::unpair_vm_browser_instance();
  }
  if (!done) return json_error_response(500, "unpair_failed", done.error().text(), cors);
  return json_response(200, bj::object{{"ok", true}}, cors);
}

std::string handle_extension_heartbeat(const HttpRequest& request, const Headers& cors) {
  auto body = parse_body(request, true);
  if (!body) return json_error_response(400, "bad_request", body.error().text(), cors);
  auto role = check_extension_session(request, cors);
  if (auto* refusal = std::get_if<ExtensionRefusal>(&role)) return std::move(refusal->answer);
  const std::string& name = std::get<std::string>(role);
  if (name != "user_browser") {
    const auto version = string_member(*body, "extensionVersion");
    auto at = name == "agent_browser" ? bx::record_agent_instance_heartbeat(version)
                                      : bx::record_vm_instance_heartbeat(version);
    if (!at) return json_error_response(500, "heartbeat_persist_failed", at.error().text(), cors);
    return json_response(
        200, bj::object{{"instanceRole", name}, {"lastHeartbeatAt", *at}, {"ok", true}}, cors);
  }

  const std::string now_text = now_rfc3339();
  const bj::object* o = body->if_object();
  const bj::value* current_tab = o ? o->if_contains("currentTab") : nullptr;
  std::optional<std::string> current_tab_url;
  const bj::object* tab = current_tab ? current_tab->if_object() : nullptr;
  if (const bj::value* url = tab ? tab->if_contains("url") : nullptr; url && url->is_string()) {
    current_tab_url = std::string(url->as_string());
  }
  auto descriptor = browser_target_from_request(*body, current_tab);
  if (descriptor) descriptor = bx::complete_target_descriptor(*descriptor);
  auto saved = bx::record_extension_heartbeat_state(now_text, *body, descriptor);
  if (!saved) {
    return json_error_response(500, "heartbeat_persist_failed", saved.error().text(), cors);
  }

  bj::value binding = nullptr;
  const std::optional<std::uint64_t> tab_id =
      tab ? unsigned_id_member(tab->if_contains("tabId")) : std::nullopt;
  const bj::value* tab_url = tab ? tab->if_contains("url") : nullptr;
  if (tab_id && tab_url && tab_url->is_string() && !is_blank(tab_url->as_string())) {
    const BindingContext context = resolve_binding_context(*body);
    const bx::ExtensionBridgeState state = bx::load_extension_bridge_state();
    bx::BrowserTabBinding draft;
    draft.provider_session_id = state.session_id;
    draft.browser_tab_id = *tab_id;
    draft.url = std::string(trim(tab_url->as_string()));
    if (const bj::value* title = tab->if_contains("title"); title && title->is_string()) {
      draft.title = trimmed_non_blank_owned(std::string_view(title->as_string()));
    }
    draft.organization_id = context.organization_id;
    draft.role_id = context.role_id;
    draft.disposition = "intermediate";
    // A binding that cannot be stored only stays out of the answer.
    if (auto stored = bx::upsert_browser_tab_binding(draft)) binding = to_json_value(*stored);
  }

  bj::array active;
  for (const bx::DomainGrant& grant : saved->grants) {
    if (bx::domain_grant_is_active(grant)) active.push_back(to_json_value(grant));
  }
  const std::string harness_id =
      "browser-extension:" + saved->session_id.value_or(std::string("unpaired"));
  bj::value harness = domain::loop_contract::build_loop_harness_heartbeat(
      harness_id, "browser_extension", "alive", static_cast<std::int64_t>(now_epoch_millis()),
      std::nullopt);
  return json_response(
      200,
      bj::object{{"activeGrants", std::move(active)},
                 {"currentTabUrl", current_tab_url ? bj::value(*current_tab_url) : nullptr},
                 {"harnessHeartbeat", std::move(harness)},
                 {"lastHeartbeatAt", saved->last_heartbeat_at.value_or(now_text)},
                 {"ok", true},
                 {"tabBinding", std::move(binding)}},
      cors);
}

namespace {
bj::array grant_values(const std::vector<bx::DomainGrant>& grants) {
  bj::array out;
  for (const bx::DomainGrant& g : grants) out.push_back(to_json_value(g));
  return out;
}
}  // namespace

std::string list_extension_grants(const HttpRequest& request, const Headers& cors) {
  auto role = check_extension_session(request, cors);
  if (auto* refusal = std::get_if<ExtensionRefusal>(&role)) return std::move(refusal->answer);
  return json_response(
      200,
      bj::object{{"items", grant_values(bx::load_extension_bridge_state().grants)}, {"ok", true}},
      cors);
}

std::string create_extension_grant(const HttpRequest& request, const Headers& cors) {
  auto body = parse_body(request, false);
  if (!body) return json_error_response(400, "bad_request", body.error().text(), cors);
  auto role = check_extension_session(request, cors);
  if (auto* refusal = std::get_if<ExtensionRefusal>(&role)) return std::move(refusal->answer);
  const auto domain = trimmed_non_blank_owned(string_member(*body, "domain"));
  if (!body->is_object() || !domain) {
    return json_error_response(400, "bad_request", "domain is required", cors);
  }
  const BindingContext context = resolve_binding_context(*body);
  bx::DomainGrant grant;
  grant.id = "nxg-" + new_uuid_v4();
  grant.organization_id = context.organization_id;
  grant.role_id = context.role_id;
  grant.provider_id = "nuvra-chrome-extension";
  grant.domain = *domain;
  grant.grant_type = string_member(*body, "grantType").value_or("allow-once");
  grant.permission_category =
      string_member(*body, "permissionCategory").value_or("current_page_read");
  grant.granted_at = now_rfc3339();
  grant.expires_at = string_member(*body, "expiresAt");
  grant.context_source = context.source;
  if (auto saved = bx::append_extension_grant(grant); !saved) {
    return json_error_response(500, "grant_persist_failed", saved.error().text(), cors);
  }
  return json_response(
      200,
      bj::object{{"contextSource", context.source}, {"grant", to_json_value(grant)}, {"ok", true}},
      cors);
}

std::string revoke_extension_grants(const HttpRequest& request, const Headers& cors) {
  auto body = parse_body(request, true);
  if (!body) return json_error_response(400, "bad_request", body.error().text(), cors);
  auto role = check_extension_session(request, cors);
  if (auto* refusal = std::get_if<ExtensionRefusal>(&role)) return std::move(refusal->answer);
  auto revoked = bx::revoke_browser_extension_allowed_domain(
      {string_member(*body, "grantId"), string_member(*body, "domain"),
       string_member(*body, "permissionCategory")});
  if (!revoked)
    return json_error_response(400, "grant_revoke_failed", revoked.error().text(), cors);
  const std::size_t count = revoked->size();
  return json_response(
      200, bj::object{{"ok", true}, {"revoked", grant_values(*revoked)}, {"revokedCount", count}},
      cors);
}

std::string get_extension_health(const HttpRequest& request, const Headers& cors) {
  const bx::ExtensionBridgeState state = bx::load_extension_bridge_state();
  const bool full = std::holds_alternative<bool>(check_full_read_access(request, cors));
  bool paired = state.paired;
  if (auto bearer = extract_extension_bearer(request, cors);
      std::holds_alternative<std::string>(bearer)) {
    paired = bx::resolve_extension_session_role(std::get<std::string>(bearer)).has_value();
  }
  return json_response(
      200,
      bj::object{
          {"bridgeApiVersion", "v1"},
          {"extensionInstalled", state.extension_installed},
          {"nuvraVersion", kProductVersion},
          {"ok", true},
          {"paired", paired},
          {"readiness", full ? bx::compute_browser_extension_readiness(bx::kExtensionProviderId)
                             : bx::redacted_extension_readiness(state)}},
      cors);
}

}  // namespace nuvra::tavrel
