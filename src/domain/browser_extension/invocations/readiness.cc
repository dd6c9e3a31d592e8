#include "domain/browser_extension/invocations/readiness.h"

#include <chrono>

#include <boost/json.hpp>

#include "domain/browser_extension/invocations/invocation_store.h"
#include "utils/time.h"

namespace nuvra::domain::browser_extension {
namespace {

namespace bj = boost::json;

constexpr std::string_view kSupportedCapabilities[] = {
    "browser.observe", "browser.screenshot",    "browser.scroll",      "browser.click",
    "browser.type",    "browser.download_file", "browser.upload_file", "browser.submit_form"};

bj::array supported_capabilities() {
  bj::array out;
  for (std::string_view c : kSupportedCapabilities) out.emplace_back(c);
  return out;
}

bj::value text_or_null(const std::optional<std::string>& v) {
  return v ? bj::value(*v) : bj::value(nullptr);
}

}  // namespace

bool extension_heartbeat_fresh(const ExtensionBridgeState& state) {
  if (!state.last_heartbeat_at) return false;
  auto at = parse_rfc3339(*state.last_heartbeat_at);
  if (!at) return false;
  const auto age =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - *at);
  return age.count() < 91;
}

std::string_view extension_readiness_status(const ExtensionBridgeState& state) {
  if (state.extension_installed && state.paired && extension_heartbeat_fresh(state)) {
    return "ready";
  }
  if (state.paired) return "paired-but-heartbeat-stale";
  if (state.extension_installed) return "installed-not-paired";
  return "not-ready";
}

std::size_t pending_extension_invocation_count() {
  std::size_t n = 0;
  for (const auto& r : list_browser_extension_invocations(20)) {
    if (r.status == "pending" || r.status == "acked") ++n;
  }
  return n;
}

bj::value redacted_extension_readiness(const ExtensionBridgeState& state) {
  const std::string_view status = extension_readiness_status(state);
  return bj::object{
      {"bridgeApiVersion", "v1"},
      {"browserSessionCount", state.browser_session_count},
      {"extensionInstalled", state.extension_installed},
      {"fileTransferCount", state.file_transfer_count},
      {"paired", state.paired},
      {"pendingInvocationCount", pending_extension_invocation_count()},
      {"provider", kExtensionProviderId},
      {"ready", status == "ready"},
      {"redacted", true},
      {"runCount", state.run_count},
      {"snapshotCount", state.snapshot_count},
      {"status", status},
      {"supportedCapabilities", supported_capabilities()},
      {"tabBindingCount", state.tab_binding_count},
  };
}

bj::value compute_browser_extension_readiness(std::string_view provider_id) {
  const ExtensionBridgeState state = load_extension_bridge_state();
  const std::string_view status = extension_readiness_status(state);
  bj::array grants;
  for (const DomainGrant& g : state.grants) {
    if (domain_grant_is_active(g)) grants.push_back(to_json_value(g));
  }
  bj::array bindings;
  for (const BrowserTabBinding& b : state.tab_bindings) {
    if (!b.revoked_at) bindings.push_back(to_json_value(b));
  }
  bj::array pending;
  for (const auto& r : list_browser_extension_invocations(20)) {
    if (r.status == "pending" || r.status == "acked") {
      pending.push_back(browser_extension_invocation_value(r));
    }
  }
  bj::array active_sessions;
  if (const bj::array* sessions = state.browser_sessions.if_array()) {
    for (const bj::value& s : *sessions) {
      const bj::object* o = s.if_object();
      const bj::value* finalized = o ? o->if_contains("finalizedAt") : nullptr;
      if (o && (finalized == nullptr || finalized->is_null())) active_sessions.push_back(s);
    }
  }
  return bj::object{
      {"activeBrowserSessions", std::move(active_sessions)},
      {"activeDomainGrants", std::move(grants)},
      {"bridgeApiVersion", "v1"},
      {"browserRuntimeContractVersion", "browser-capability-contract-v1"},
      {"browserSessionCount", state.browser_session_count},
      {"browserWorkSubstratePhase", "phase-1-push-capability-run"},
      {"currentBrowserFamily", text_or_null(state.current_browser_family)},
      {"extensionInstalled", state.extension_installed},
      {"extensionVersion", text_or_null(state.extension_version)},
      {"fileTransferCount", state.file_transfer_count},
      {"fileTransfers", state.file_transfers},
      {"heartbeatFresh", extension_heartbeat_fresh(state)},
      {"lastError", text_or_null(state.last_error)},
      {"lastHeartbeatAt", text_or_null(state.last_heartbeat_at)},
      {"latestSnapshot", state.latest_snapshot},
      {"paired", state.paired},
      {"pairedAt", text_or_null(state.paired_at)},
      {"pendingInvocationCount", pending.size()},
      {"pendingInvocations", std::move(pending)},
      {"provider", provider_id},
      {"ready", status == "ready"},
      {"runCount", state.run_count},
      {"snapshotCount", state.snapshot_count},
      {"status", status},
      {"supportedCapabilities", supported_capabilities()},
      {"tabBindingCount", state.tab_binding_count},
      {"tabBindings", std::move(bindings)},
  };
}

bj::value get_browser_extension_desktop_overview() {
  const ExtensionBridgeState state = load_extension_bridge_state();
  bj::value readiness = compute_browser_extension_readiness(kExtensionProviderId);
  bj::object* overview = readiness.if_object();
  if (overview == nullptr) return readiness;
  const BrowserExtensionDesktopSettings settings = desktop_settings_of(state);
  (*overview)["desktopSettings"] = to_json_value(settings);
  (*overview)["blockedDomains"] = to_json_value(normalize_domain_list(settings.blocked_domains));
  (*overview)["downloadBlockedDomains"] =
      to_json_value(normalize_domain_list(settings.download_blocked_domains));
  return readiness;
}

}  // namespace nuvra::domain::browser_extension
