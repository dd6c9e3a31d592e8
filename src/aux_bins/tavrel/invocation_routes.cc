#include "aux_bins/tavrel/invocation_routes.h"

#include <charconv>
#include <chrono>
#include <thread>

#include <boost/json.hpp>

#include "aux_bins/tavrel/approval_routes.h"
#include "aux_bins/tavrel/extension_routes.h"
#include "aux_bins/tavrel/snapshot_routes.h"
#include "domain/browser_extension/invocations/invocation_store.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::tavrel {
namespace {

namespace bj = boost::json;
namespace bx = domain::browser_extension;

constexpr std::string_view kPrefix = "/extension/invocations/";
constexpr std::uint64_t kMaxPollWaitMs = 25000;
constexpr auto kPollInterval = std::chrono::milliseconds(250);

bj::value record_value(const bx::BrowserExtensionInvocationRecord& r) {
  return bx::browser_extension_invocation_value(r);
}

std::string answer_record(const bx::BrowserExtensionInvocationRecord& r, const Headers& cors) {
  return json_response(200, bj::object{{"invocation", record_value(r)}, {"ok", true}}, cors);
}

Result<std::vector<std::string>> exclusions(const std::string* header) {
  std::vector<std::string> out;
  if (header == nullptr) return out;
  auto parsed = json::parse(*header);
  if (!parsed || !parsed->is_array() || parsed->as_array().size() > 100) return fail("bad");
  for (const bj::value& v : parsed->as_array()) {
    if (!v.is_string() || v.as_string().empty() || v.as_string().size() > 128) return fail("bad");
    out.emplace_back(v.as_string());
  }
  return out;
}

// Who may touch the invocation: passes when it is missing (the route reports that its own way).
bool belongs_to_caller(std::string_view id, std::string_view role) {
  auto r = bx::load_browser_extension_invocation(id);
  return !r || r->target_instance_role.value_or("user_browser") == role;
}

struct Addressed {
  std::string id;
  std::string role;
};
// The session check, the id from the path, and ownership, in this order.
std::variant<Addressed, std::string> address(const HttpRequest& request, const Headers& cors,
                                             std::string_view suffix) {
  auto role = check_extension_session(request, cors);
  if (auto* refusal = std::get_if<ExtensionRefusal>(&role)) return std::move(refusal->answer);
  auto id = invocation_id_from_path(request.path, suffix);
  if (!id) return json_error_response(404, "not_found", "invocation route not found", cors);
  if (!belongs_to_caller(*id, std::get<std::string>(role))) {
    return json_error_response(403, "invocation_not_owned", "invocation belongs to another browser",
                               cors);
  }
  return Addressed{std::move(*id), std::move(std::get<std::string>(role))};
}

const bj::value* member(const bj::value& v, std::string_view key) {
  const bj::object* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

bj::value from_body_or_invocation(const bj::value& body, std::string_view key,
                                  const std::optional<std::string>& fallback) {
  if (const bj::value* v = member(body, key)) return *v;
  return fallback ? bj::value(*fallback) : bj::value(nullptr);
}

bj::value screenshot_result(const bx::BrowserExtensionInvocationRecord& inv,
                            const bj::value& body) {
  bj::value tab = nullptr;
  if (const bj::value* t = member(body, "tabId")) {
    tab = *t;
  } else if (inv.browser_tab_id) {
    tab = *inv.browser_tab_id;
  }
  const bj::value* shot = member(body, "screenshot");
  return bj::object{
      {"artifactKind", "browser_screenshot"},
      {"capabilityId", inv.capability_id},
      {"permissionDecision", "active_domain_grant"},
      {"permissionGrantId",
       inv.permission_grant_id ? bj::value(*inv.permission_grant_id) : bj::value(nullptr)},
      {"providerId", inv.provider_id},
      {"screenshot", shot ? *shot : body},
      {"status", "completed"},
      {"tabId", std::move(tab)},
      {"title", from_body_or_invocation(body, "title", inv.title)},
      {"url", from_body_or_invocation(body, "url", inv.url)},
  };
}

bj::value optional_text(const std::optional<std::string>& v) {
  return v ? bj::value(*v) : bj::value(nullptr);
}

// An observe or navigate result: the snapshot stored as if pushed, with the invocation's
// context filled in where the snapshot has none, then projected and bound to its tab.
Result<bj::value> snapshot_result(const bx::BrowserExtensionInvocationRecord& inv,
                                  const bj::value& body) {
  const bj::value* nested = member(body, "snapshot");
  bj::value snapshot = nested ? *nested : body;
  bj::object* o = snapshot.if_object();
  if (o == nullptr) return fail("browser.observe result must contain a snapshot object");
  const auto fill = [&](std::string_view key, bj::value value) {
    if (!o->contains(key)) (*o)[key] = std::move(value);
  };
  if (inv.browser_tab_id) fill("tabId", *inv.browser_tab_id);
  for (const auto& [key, value] : {std::pair{"url", &inv.url},
                                   {"title", &inv.title},
                                   {"organizationId", &inv.organization_id},
                                   {"roleId", &inv.role_id},
                                   {"flowRunId", &inv.flow_run_id},
                                   {"permissionGrantId", &inv.permission_grant_id}}) {
    if (*value) fill(key, bj::string(**value));
  }
  fill("trigger", "nuvra_pull_invoke");
  fill("permissionCategory", bj::string(inv.permission_category));
  fill("permissionDecision", "active_domain_grant");
  fill("providerId", "nuvra-chrome-extension");
  NUVRA_TRY_LET(bx::SnapshotRecord stored, bx::persist_browser_page_snapshot(snapshot));
  const SnapshotProjection projection = project_stored_snapshot(stored);
  return bj::object{
      {"artifactId", stored.artifact_id},
      {"artifactKind", stored.artifact_kind},
      {"artifactProjectionError", optional_text(projection.error)},
      {"artifactProjectionStatus", projection.status},
      {"capabilityId", stored.capability_id},
      {"capabilityRunId", optional_text(stored.capability_run_id)},
      {"permissionDecision", "active_domain_grant"},
      {"permissionGrantId", optional_text(stored.permission_grant_id)},
      {"providerId", stored.provider_id},
      {"run", projection.run ? bx::capability_run_summary(*projection.run) : bj::value()},
      {"snapshot", to_json_value(stored)},
      {"status", "completed"},
      {"tabBinding", projection.tab_binding ? to_json_value(*projection.tab_binding) : bj::value()},
      {"tabId", stored.tab_id},
      {"title", optional_text(stored.title)},
      {"trigger", stored.trigger},
      {"url", stored.url},
  };
}

// The value a reported result is stored as, by capability.
Result<bj::value> project_result(const bx::BrowserExtensionInvocationRecord& inv,
                                 const bj::value& body) {
  const std::string& capability = inv.capability_id;
  if (capability == "browser.observe" || capability == "browser.navigate") {
    return snapshot_result(inv, body);
  }
  if (capability == "browser.screenshot") return screenshot_result(inv, body);
  if (capability == "browser.submit_form" || inv.permission_category == "external_effect") {
    return build_external_effect_result(inv, body);
  }
  return body;
}

}  // namespace

std::optional<std::string> invocation_id_from_path(std::string_view path, std::string_view suffix) {
  if (path.size() < 23 || !path.starts_with(kPrefix)) return std::nullopt;
  const std::string tail = "/" + std::string(suffix);
  if (!path.ends_with(tail) || path.size() < kPrefix.size() + tail.size()) return std::nullopt;
  const std::string_view middle =
      trim(path.substr(kPrefix.size(), path.size() - kPrefix.size() - tail.size()));
  if (middle.empty()) return std::nullopt;
  return std::string(middle);
}

std::uint64_t poll_wait_ms(const std::string* header) {
  if (header == nullptr) return 1000;
  std::string_view text = *header;
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || end != text.data() + text.size()) return 1000;
  if (ec == std::errc::result_out_of_range) return kMaxPollWaitMs;
  if (ec != std::errc()) return 1000;
  return std::min(value, kMaxPollWaitMs);
}

std::string poll_extension_invocations(const HttpRequest& request, const Headers& cors) {
  auto role_check = check_extension_session(request, cors);
  if (auto* refusal = std::get_if<ExtensionRefusal>(&role_check)) {
    return std::move(refusal->answer);
  }
  const std::string role = std::get<std::string>(role_check);
  if (role == "user_browser") {
    if (const std::string* epoch = request.header("x-nuvra-worker-epoch")) {
      if (auto confirmed = bx::confirm_browser_task_worker_epoch(*epoch); !confirmed) {
        return json_error_response(400, "browser_task_epoch_invalid", confirmed.error().text(),
                                   cors);
      }
    }
  }
  auto skip = exclusions(request.header("x-nuvra-poll-exclude-ids"));
  if (!skip) return json_error_response(400, "bad_request", "invalid invocation exclusions", cors);
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::milliseconds(poll_wait_ms(request.header("x-nuvra-poll-wait-ms")));
  std::optional<bx::BrowserExtensionInvocationRecord> found;
  while (true) {
    found = bx::next_pending_browser_extension_invocation(role, *skip);
    if (found || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kPollInterval);
  }
  bj::value lease_state = role == "user_browser" ? bx::browser_task_lease_state() : bj::value();
  return json_response(200,
                       bj::object{{"invocation", found ? record_value(*found) : bj::value()},
                                  {"ok", true},
                                  {"taskLeaseState", std::move(lease_state)}},
                       cors);
}

std::string acknowledge_extension_invocation(const HttpRequest& request, const Headers& cors) {
  auto addressed = address(request, cors, "ack");
  if (auto* answer = std::get_if<std::string>(&addressed)) return std::move(*answer);
  auto acked = bx::acknowledge_browser_extension_invocation(std::get<Addressed>(addressed).id);
  if (!acked) return json_error_response(400, "invocation_ack_failed", acked.error().text(), cors);
  return answer_record(*acked, cors);
}

std::string report_extension_invocation_result(const HttpRequest& request, const Headers& cors) {
  auto addressed = address(request, cors, "result");
  if (auto* answer = std::get_if<std::string>(&addressed)) return std::move(*answer);
  const std::string& id = std::get<Addressed>(addressed).id;
  bj::value body = bj::object();
  if (!request.body.empty()) {
    auto parsed = json::parse(request.body);
    if (!parsed) {
      return json_error_response(400, "bad_request", "invalid json: " + parsed.error().text(),
                                 cors);
    }
    body = std::move(*parsed);
  }
  auto invocation = bx::load_browser_extension_invocation(id);
  if (!invocation) return json_error_response(404, "not_found", "invocation not found", cors);
  if (bx::is_terminal_invocation_status(invocation->status))
    return answer_record(*invocation, cors);
  auto projected = project_result(*invocation, body);
  if (!projected) {
    auto failed = bx::fail_browser_extension_invocation(
        id, bj::object{{"code", "invocation_result_projection_failed"},
                       {"message", projected.error().text()}});
    if (!failed) {
      return json_error_response(500, "invocation_result_failed", failed.error().text(), cors);
    }
    return answer_record(*failed, cors);
  }
  auto completed = bx::complete_browser_extension_invocation(id, *projected);
  if (!completed) {
    return json_error_response(400, "invocation_result_failed", completed.error().text(), cors);
  }
  return answer_record(*completed, cors);
}

std::string report_extension_invocation_error(const HttpRequest& request, const Headers& cors) {
  auto addressed = address(request, cors, "error");
  if (auto* answer = std::get_if<std::string>(&addressed)) return std::move(*answer);
  bj::value error;
  if (request.body.empty()) {
    error = bj::object{{"code", "extension_error"},
                       {"message", "extension reported an invocation error"}};
  } else if (auto parsed = json::parse(request.body)) {
    error = std::move(*parsed);
  } else {
    error = bj::object{{"code", "bad_error_payload"},
                       {"message", "invalid json: " + parsed.error().text()}};
  }
  auto failed = bx::fail_browser_extension_invocation(std::get<Addressed>(addressed).id, error);
  if (!failed)
    return json_error_response(400, "invocation_error_failed", failed.error().text(), cors);
  return answer_record(*failed, cors);
}

}  // namespace nuvra::tavrel
