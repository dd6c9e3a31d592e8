#include "aux_bins/tavrel/snapshot_routes.h"

#include <functional>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/json.hpp>

#include "aux_bins/tavrel/binding_context.h"
#include "aux_bins/tavrel/browser_live_artifacts.h"
#include "aux_bins/tavrel/extension_routes.h"
#include "utils/json_helpers.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::tavrel {
namespace {

namespace bj = boost::json;
namespace bx = domain::browser_extension;

void put_default(bj::object& payload, std::string_view key, bj::value value) {
  if (!payload.contains(key)) payload[key] = std::move(value);
}

// A write that does not depend on the ones the caller makes meanwhile, run on a thread of its
// own (or at once when no thread can be had) and always waited for before the caller answers.
class WriteBeside {
 public:
  explicit WriteBeside(std::function<void()> write) : write_(std::move(write)) {
    try {
      thread_ = std::thread([this] { write_(); });
    } catch (const std::system_error&) {
      write_();
    }
  }
  WriteBeside(const WriteBeside&) = delete;
  WriteBeside& operator=(const WriteBeside&) = delete;
  ~WriteBeside() { wait(); }
  void wait() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::function<void()> write_;
  std::thread thread_;
};

}  // namespace

Result<bx::BrowserTabBinding> bind_snapshot_tab(
    const bx::SnapshotRecord& record, const std::optional<bx::BrowserCapabilityRunRecord>& run) {
  bx::BrowserTabBinding b;
  b.browser_tab_id = record.tab_id;
  b.url = record.url;
  b.title = record.title;
  b.organization_id = record.organization_id;
  b.role_id = record.role_id;
  b.capability_run_id = record.capability_run_id;
  if (run) b.flow_run_id = run->flow_run_id;
  b.disposition = "deliverable";
  return bx::upsert_browser_tab_binding_of_current_session(b);
}

SnapshotProjection project_stored_snapshot(const bx::SnapshotRecord& record) {
  SnapshotProjection out{"sidecar_only", std::nullopt, std::nullopt, std::nullopt};
  if (record.capability_run_id)
    out.run = bx::load_browser_capability_run(*record.capability_run_id);
  // The tab binding goes to the bridge state, the live artifact to its folder and app.db: the
  // two are stored side by side.
  WriteBeside binding([&] {
    if (auto bound = bind_snapshot_tab(record, out.run)) out.tab_binding = std::move(*bound);
  });
  if (out.run) {
    auto stored = store_snapshot_live_artifact(record, *out.run);
    if (!stored) {
      out.error = stored.error().text();
    } else {
      out.status = "live_artifact_stored";
    }
  }
  binding.wait();
  return out;
}

std::string push_extension_snapshot(const HttpRequest& request, const Headers& cors) {
  if (request.body.size() > kSnapshotBodyBudget) {
    return json_error_response(413, "snapshot_payload_too_large",
                               "snapshot payload exceeds the Nuvra Chrome Extension size budget",
                               cors);
  }
  auto parsed = json::parse(request.body);
  if (!parsed) {
    return json_error_response(400, "bad_request", "invalid json: " + parsed.error().text(), cors);
  }
  auto role = check_extension_session(request, cors);
  if (auto* refusal = std::get_if<ExtensionRefusal>(&role)) return std::move(refusal->answer);
  bj::value payload = std::move(*parsed);
  if (auto signals = bx::detected_sensitive_items(payload); !signals.empty()) {
    std::string joined;
    for (const auto& s : signals) joined += (joined.empty() ? "" : ",") + s;
    return json_error_response(403, "sensitive_snapshot_blocked",
                               "snapshot contains sensitive page signals: " + joined, cors);
  }
  const BindingContext context = resolve_binding_context(payload);
  if (bj::object* o = payload.if_object()) {
    put_default(*o, "trigger", "user_pushed");
    put_default(*o, "permissionCategory", "current_page_read");
    put_default(*o, "permissionDecision", "user_pushed_one_shot");
    put_default(*o, "providerId", "nuvra-chrome-extension");
    if (context.organization_id)
      put_default(*o, "organizationId", bj::string(*context.organization_id));
    if (context.role_id) put_default(*o, "roleId", bj::string(*context.role_id));
  }
  // The target descriptor is best effort: a failure to store it does not fail the push. It is
  // stored while the snapshot's records are written.
  std::optional<WriteBeside> descriptor_write;
  if (auto descriptor = browser_target_from_request(payload, nullptr)) {
    descriptor_write.emplace(
        [d = std::move(*descriptor)] { (void)bx::record_browser_target_descriptor(d); });
  }
  auto stored = bx::persist_browser_page_snapshot(payload);
  descriptor_write.reset();
  if (!stored) {
    return json_error_response(500, "snapshot_persist_failed", stored.error().text(), cors);
  }
  const SnapshotProjection projection = project_stored_snapshot(*stored);
  bj::array sensitive;
  for (const auto& s : stored->detected_sensitive) sensitive.emplace_back(s);
  return json_response(
      200,
      bj::object{
          {"artifactId", stored->artifact_id},
          {"artifactKind", stored->artifact_kind},
          {"artifactProjectionError", text_or_null(projection.error)},
          {"artifactProjectionStatus", projection.status},
          {"capabilityId", stored->capability_id},
          {"capabilityRunId", text_or_null(stored->capability_run_id)},
          {"capturedAt", stored->captured_at},
          {"contextSource", context.source},
          {"detectedSensitive", std::move(sensitive)},
          {"note",
           "Snapshot persisted as a browser.observe capability run with a browser_page_snapshot "
           "artifact sidecar."},
          {"ok", true},
          {"organizationId", text_or_null(stored->organization_id)},
          {"permissionDecision", "user_pushed_one_shot"},
          {"permissionGrantId", text_or_null(stored->permission_grant_id)},
          {"providerId", stored->provider_id},
          {"roleId", text_or_null(stored->role_id)},
          {"run", projection.run ? to_json_value(*projection.run) : bj::value()},
          {"status", "stored"},
          {"tabBinding",
           projection.tab_binding ? to_json_value(*projection.tab_binding) : bj::value()},
          {"tabId", stored->tab_id},
          {"title", text_or_null(stored->title)},
          {"trigger", stored->trigger},
          {"url", stored->url},
      },
      cors);
}

std::string latest_extension_snapshot_route(const HttpRequest& request, const Headers& cors) {
  auto access = check_full_read_access(request, cors);
  if (auto* refusal = std::get_if<ExtensionRefusal>(&access)) return std::move(refusal->answer);
  auto latest = bx::get_latest_browser_extension_snapshot();
  return json_response(
      200, bj::object{{"ok", true}, {"snapshot", latest ? to_json_value(*latest) : bj::value()}},
      cors);
}

std::string list_extension_runs_route(const HttpRequest& request, const Headers& cors) {
  auto access = check_full_read_access(request, cors);
  if (auto* refusal = std::get_if<ExtensionRefusal>(&access)) return std::move(refusal->answer);
  bj::array items;
  for (const auto& run : bx::list_browser_extension_runs(20)) items.push_back(to_json_value(run));
  return json_response(200, bj::object{{"items", std::move(items)}, {"ok", true}}, cors);
}

std::string latest_extension_run_route(const HttpRequest& request, const Headers& cors) {
  auto access = check_full_read_access(request, cors);
  if (auto* refusal = std::get_if<ExtensionRefusal>(&access)) return std::move(refusal->answer);
  auto latest = bx::get_latest_browser_extension_run();
  return json_response(
      200, bj::object{{"ok", true}, {"run", latest ? to_json_value(*latest) : bj::value()}}, cors);
}

std::string list_extension_snapshots_route(const HttpRequest& request, const Headers& cors) {
  auto access = check_full_read_access(request, cors);
  if (auto* refusal = std::get_if<ExtensionRefusal>(&access)) return std::move(refusal->answer);
  bj::array items;
  for (const auto& r : bx::list_browser_extension_snapshots(20)) items.push_back(to_json_value(r));
  return json_response(200, bj::object{{"items", std::move(items)}, {"ok", true}}, cors);
}

namespace {

std::optional<std::string> trimmed_text(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return trimmed_non_blank_owned(std::string_view(v->as_string()));
}

}  // namespace

std::string bind_current_extension_tab(const HttpRequest& request, const Headers& cors) {
  auto role = check_extension_session(request, cors);
  if (auto* refusal = std::get_if<ExtensionRefusal>(&role)) return std::move(refusal->answer);
  auto parsed = json::parse(request.body);
  if (!parsed) {
    return json_error_response(400, "bad_request", "invalid json: " + parsed.error().text(), cors);
  }
  const bj::object* body = parsed->if_object();
  const auto tab = body ? unsigned_id_member(body->if_contains("tabId")) : std::nullopt;
  if (!tab) return json_error_response(400, "bad_request", "tabId is required", cors);
  const auto url = trimmed_text(*body, "url");
  if (!url) return json_error_response(400, "bad_request", "url is required", cors);
  const BindingContext context = resolve_binding_context(*parsed);
  bx::BrowserTabBinding b;
  b.provider_session_id = bx::load_extension_bridge_state().session_id;
  b.browser_tab_id = *tab;
  b.url = *url;
  b.title = trimmed_text(*body, "title");
  b.organization_id = context.organization_id;
  b.role_id = context.role_id;
  b.flow_run_id = trimmed_text(*body, "flowRunId");
  if (!b.flow_run_id) b.flow_run_id = trimmed_text(*body, "workflowRunId");
  b.capability_run_id = trimmed_text(*body, "capabilityRunId");
  const bj::value* disposition = body->if_contains("disposition");
  b.disposition = disposition && disposition->is_string() ? std::string(disposition->as_string())
                                                          : std::string("intermediate");
  auto stored = bx::upsert_browser_tab_binding(b);
  if (!stored) return json_error_response(500, "tab_binding_failed", stored.error().text(), cors);
  bj::array grants;
  if (auto host = bx::parsed_url_host(stored->url)) {
    for (const auto& g : bx::active_grants_for_host(bx::load_extension_bridge_state(), *host)) {
      grants.push_back(to_json_value(g));
    }
  }
  return json_response(200,
                       bj::object{{"activeGrants", std::move(grants)},
                                  {"contextSource", context.source},
                                  {"ok", true},
                                  {"tabBinding", to_json_value(*stored)}},
                       cors);
}

std::string list_extension_tab_bindings(const HttpRequest& request, const Headers& cors) {
  auto role = check_extension_session(request, cors);
  if (auto* refusal = std::get_if<ExtensionRefusal>(&role)) return std::move(refusal->answer);
  std::vector<bx::BrowserTabBinding> bindings = bx::load_extension_bridge_state().tab_bindings;
  std::ranges::stable_sort(bindings, [](const auto& a, const auto& b) {
    return a.last_observed_at > b.last_observed_at;
  });
  bj::array items;
  for (const auto& b : bindings) items.push_back(to_json_value(b));
  return json_response(200, bj::object{{"items", std::move(items)}, {"ok", true}}, cors);
}

}  // namespace nuvra::tavrel
