#include "aux_bins/tavrel/browser_session_routes.h"

#include <algorithm>

#include <boost/json.hpp>

#include "aux_bins/tavrel/binding_context.h"
#include "aux_bins/tavrel/extension_routes.h"
#include "domain/browser_extension/browser_sessions.h"
#include "domain/browser_extension/invocations/invocation_store.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::tavrel {
namespace {

namespace bj = boost::json;
namespace bx = domain::browser_extension;

constexpr std::string_view kPrefix = "/extension/sessions/";

// The first key's value when present, else the fallback's; a value of another type is absent.
const bj::value* first_present(const bj::object& o, std::string_view key,
                               std::string_view fallback) {
  if (const bj::value* v = o.if_contains(key)) return v;
  return fallback.empty() ? nullptr : o.if_contains(fallback);
}

std::optional<std::string> text_at(const bj::value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

std::optional<std::string> trimmed_at(const bj::value* v) {
  return trimmed_non_blank_owned(text_at(v));
}

std::string session_answer(const bx::BrowserWorkSession& s, const Headers& cors) {
  return json_response(200, bj::object{{"browserSession", to_json_value(s)}, {"ok", true}}, cors);
}

}  // namespace

std::optional<std::string> browser_session_id_from_path(std::string_view path,
                                                        std::string_view action) {
  const std::string tail = "/" + std::string(action);
  if (!path.starts_with(kPrefix) || !path.ends_with(tail) ||
      path.size() < kPrefix.size() + tail.size()) {
    return std::nullopt;
  }
  const std::string_view middle =
      trim(path.substr(kPrefix.size(), path.size() - kPrefix.size() - tail.size()));
  if (middle.empty()) return std::nullopt;
  return std::string(middle);
}

std::string list_browser_sessions(const HttpRequest& request, const Headers& cors) {
  auto role = check_extension_session(request, cors);
  if (auto* refusal = std::get_if<ExtensionRefusal>(&role)) return std::move(refusal->answer);
  auto sessions = bx::browser_work_sessions(bx::load_extension_bridge_state());
  std::ranges::stable_sort(
      sessions, [](const auto& a, const auto& b) { return a.updated_at > b.updated_at; });
  bj::array items;
  for (const auto& s : sessions) items.push_back(to_json_value(s));
  return json_response(200, bj::object{{"items", std::move(items)}, {"ok", true}}, cors);
}

std::string claim_browser_session_route(const HttpRequest& request, const Headers& cors) {
  auto role = check_extension_session(request, cors);
  if (auto* refusal = std::get_if<ExtensionRefusal>(&role)) return std::move(refusal->answer);
  auto parsed = json::parse(request.body);
  if (!parsed) {
    return json_error_response(400, "bad_request", "invalid json: " + parsed.error().text(), cors);
  }
  const bj::object* body = parsed->if_object();
  const auto tab = body ? unsigned_id_member(body->if_contains("tabId")) : std::nullopt;
  if (!tab) return json_error_response(400, "bad_request", "tabId is required", cors);
  const auto url = trimmed_at(body->if_contains("url"));
  if (!url) return json_error_response(400, "bad_request", "url is required", cors);
  const BindingContext context = resolve_binding_context(*parsed);
  const bx::ExtensionBridgeState state = bx::load_extension_bridge_state();

  bx::BrowserWorkSession claim;
  claim.provider_session_id = state.session_id;
  claim.browser_tab_id = *tab;
  claim.url = *url;
  claim.tab_binding_id = text_at(body->if_contains("tabBindingId"));
  if (!claim.tab_binding_id) {
    for (const auto& b : state.tab_bindings) {
      if (b.browser_tab_id == *tab && !b.revoked_at) {
        claim.tab_binding_id = b.tab_binding_id;
        break;
      }
    }
  }
  claim.title = trimmed_at(body->if_contains("title"));
  claim.label = trimmed_at(body->if_contains("label"));
  claim.flow_run_id = text_at(first_present(*body, "flowRunId", "workflowRunId"));
  claim.disposition = trimmed_at(body->if_contains("disposition")).value_or("intermediate");
  claim.chrome_tab_group_id =
      signed_id_member(first_present(*body, "chromeTabGroupId", "tabGroupId"));
  claim.chrome_tab_group_title =
      text_at(first_present(*body, "chromeTabGroupTitle", "tabGroupTitle"));
  claim.organization_id = context.organization_id;
  claim.role_id = context.role_id;
  claim.status = "claimed";
  claim.target_descriptor = browser_target_from_request(*parsed, nullptr);
  auto stored = bx::claim_browser_tab_for_work_session(std::move(claim));
  if (!stored) {
    return json_error_response(500, "browser_session_claim_failed", stored.error().text(), cors);
  }
  return json_response(200,
                       bj::object{{"browserSession", to_json_value(*stored)},
                                  {"contextSource", context.source},
                                  {"ok", true}},
                       cors);
}

std::string handoff_browser_session_route(const HttpRequest& request, const Headers& cors) {
  auto role = check_extension_session(request, cors);
  if (auto* refusal = std::get_if<ExtensionRefusal>(&role)) return std::move(refusal->answer);
  const bool resume = request.path.ends_with("/resume");
  auto id = browser_session_id_from_path(request.path, resume ? "resume" : "handoff");
  if (!id) return json_error_response(404, "not_found", "browser session route not found", cors);
  bj::value body = bj::object();
  if (!request.body.empty()) {
    auto parsed = json::parse(request.body);
    if (!parsed) {
      return json_error_response(400, "bad_request", "invalid json: " + parsed.error().text(),
                                 cors);
    }
    body = std::move(*parsed);
  }
  const bj::object* o = body.if_object();
  auto updated = bx::update_browser_session_handoff(
      *id, resume ? "resumed" : "requested", o ? text_at(o->if_contains("message")) : std::nullopt,
      body);
  if (!updated) {
    return json_error_response(400, "browser_session_handoff_failed", updated.error().text(), cors);
  }
  return session_answer(*updated, cors);
}

std::string finalize_browser_session_route(const HttpRequest& request, const Headers& cors) {
  auto role = check_extension_session(request, cors);
  if (auto* refusal = std::get_if<ExtensionRefusal>(&role)) return std::move(refusal->answer);
  auto id = browser_session_id_from_path(request.path, "finalize");
  if (!id) return json_error_response(404, "not_found", "browser session route not found", cors);
  // A body that does not parse counts as an empty one: the session is finalized regardless.
  bj::value body = bj::object();
  if (!request.body.empty()) {
    if (auto parsed = json::parse(request.body)) body = std::move(*parsed);
  }
  const bj::object* o = body.if_object();
  auto done =
      bx::finalize_browser_session(*id, o ? text_at(o->if_contains("message")) : std::nullopt,
                                   o ? text_at(o->if_contains("disposition")) : std::nullopt);
  if (!done) {
    return json_error_response(400, "browser_session_finalize_failed", done.error().text(), cors);
  }
  return session_answer(*done, cors);
}

}  // namespace nuvra::tavrel
