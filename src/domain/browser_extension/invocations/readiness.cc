#include "domain/browser_extension/invocations/readiness.h"

#include <algorithm>
#include <chrono>

#include <boost/json.hpp>

#include "domain/browser_extension/browser_contracts.h"
#include "domain/browser_extension/capability_catalog.h"
#include "domain/browser_extension/invocations/invocation_store.h"
#include "utils/json_helpers.h"
#include "utils/time.h"

namespace nuvra::domain::browser_extension {
namespace {

namespace bj = boost::json;

constexpr std::string_view kSupportedCapabilities[] = {
    "browser.observe", "browser.screenshot",    "browser.scroll",      "browser.click",
    "browser.type",    "browser.download_file", "browser.upload_file", "browser.submit_form"};

// The readiness record lists navigation too; the redacted summary keeps its own list.
constexpr std::string_view kReadinessCapabilities[] = {
    "browser.observe",     "browser.screenshot",  "browser.scroll",
    "browser.click",       "browser.type",        "browser.download_file",
    "browser.upload_file", "browser.submit_form", "browser.navigate"};
constexpr std::string_view kReadinessPermissionCategories[] = {
    "current_page_read",        "current_page_screenshot", "current_domain_read",
    "current_page_interaction", "file_transfer",           "external_effect"};

bj::array supported_capabilities() {
  bj::array out;
  for (std::string_view c : kSupportedCapabilities) out.emplace_back(c);
  return out;
}

}  // namespace

bool extension_heartbeat_fresh(const ExtensionBridgeState& state) {
  if (!state.last_heartbeat_at) return false;
  auto at = parse_rfc3339(*state.last_heartbeat_at);
  if (!at) return false;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now() - *at);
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
  const bool ready = status == "ready";

  std::vector<DomainGrant> grants = state.grants;
  // The product's own domain is always granted, also when the file names no grant.
  if (std::none_of(grants.begin(), grants.end(),
                   [](const DomainGrant& g) { return g.id == kFixedDomainGrantId; })) {
    grants.push_back(system_domain_grant());
  }
  bj::array active_grants;
  for (const DomainGrant& g : grants) {
    if (!domain_grant_is_active(g)) continue;
    active_grants.push_back(bj::object{{"id", g.id},
                                       {"organizationId", text_or_null(g.organization_id)},
                                       {"roleId", text_or_null(g.role_id)},
                                       {"providerId", g.provider_id},
                                       {"domain", g.domain},
                                       {"grantType", g.grant_type},
                                       {"permissionCategory", g.permission_category},
                                       {"grantedAt", g.granted_at},
                                       {"expiresAt", text_or_null(g.expires_at)},
                                       {"contextSource", text_or_null(g.context_source)}});
  }
  bj::array bindings;
  for (const BrowserTabBinding& b : state.tab_bindings) {
    if (!b.revoked_at) bindings.push_back(to_json_value(b));
  }

  std::size_t pending = 0;
  bj::value latest_invocation = nullptr;
  const auto invocations = list_browser_extension_invocations(20);
  for (const auto& r : invocations) {
    if (r.status == "pending" || r.status == "acked") ++pending;
  }
  if (!invocations.empty()) {
    const auto& r = invocations.front();
    latest_invocation = bj::object{
        {"invocationId", r.invocation_id},
        {"capabilityId", r.capability_id},
        {"providerId", r.provider_id},
        {"status", r.status},
        {"publicStatus", r.public_status},
        {"createdAt", r.created_at},
        {"updatedAt", r.updated_at},
        {"completedAt", text_or_null(r.completed_at)},
        {"flowRunId", text_or_null(r.flow_run_id)},
        {"tabBindingId", text_or_null(r.tab_binding_id)},
        {"browserTabId", r.browser_tab_id ? bj::value(*r.browser_tab_id) : bj::value(nullptr)},
        {"permissionCategory", r.permission_category}};
  }

  bj::array session_values;
  for (const auto& s : state.browser_sessions) session_values.push_back(to_json_value(s));
  const bj::array* sessions = &session_values;
  bj::array active_sessions;
  bj::value descriptor = nullptr;
  if (state.browser_target_descriptor) {
    descriptor = to_json_value(*state.browser_target_descriptor);
  }
  bj::array timeline;
  if (sessions != nullptr) {
    for (const bj::value& s : *sessions) {
      const bj::object* o = s.if_object();
      if (o == nullptr) continue;
      const bj::value* finalized = o->if_contains("finalizedAt");
      if (finalized == nullptr || finalized->is_null()) active_sessions.push_back(s);
      const bj::value* target = o->if_contains("targetDescriptor");
      if (descriptor.is_null() && target != nullptr && !target->is_null()) descriptor = *target;
    }
    // Sessions are kept newest first, so the walk from the back starts with the least recently
    // updated one.
    for (auto s = sessions->rbegin(); s != sessions->rend() && timeline.size() < 20; ++s) {
      const bj::object* o = s->if_object();
      const bj::value* events = o ? o->if_contains("timeline") : nullptr;
      if (events == nullptr || !events->is_array()) continue;
      const bj::value* id = o->if_contains("browserSessionId");
      const bj::value* session_status = o->if_contains("status");
      const auto& list = events->get_array();
      for (auto e = list.rbegin(); e != list.rend() && timeline.size() < 20; ++e) {
        if (!e->is_object()) {
          timeline.emplace_back(nullptr);
          continue;
        }
        bj::object view = e->get_object();
        view["browserSessionId"] = id ? *id : bj::value(nullptr);
        view["sessionStatus"] = session_status ? *session_status : bj::value(nullptr);
        timeline.emplace_back(std::move(view));
      }
    }
  }
  bj::array transfer_values;
  for (const auto& t : state.file_transfers) transfer_values.push_back(to_json_value(t));
  const bj::array* transfers = &transfer_values;
  const bj::value latest_run = state.latest_run ? to_json_value(*state.latest_run) : nullptr;
  auto first_or_null = [](const bj::array& list) {
    return list.empty() ? bj::value(nullptr) : list.front();
  };

  bj::array capabilities;
  for (std::string_view c : kReadinessCapabilities) capabilities.emplace_back(c);
  bj::array categories;
  for (std::string_view c : kReadinessPermissionCategories) categories.emplace_back(c);
  return bj::object{
      {"providerId", provider_id},
      {"ready", ready},
      {"status", status},
      {"extensionInstalled", state.extension_installed},
      {"extensionVersion", text_or_null(state.extension_version)},
      {"bridgeReachable", state.paired || state.extension_installed},
      {"bridgeApiVersion", "v1"},
      {"paired", state.paired},
      {"pairedAt", text_or_null(state.paired_at)},
      {"currentBrowserFamily", text_or_null(state.current_browser_family)},
      {"currentTabEligible", ready},
      {"domainGrantStatus", active_grants.empty() ? "missing" : "active"},
      {"activeGrants", active_grants},
      {"activeTabBindings", bindings},
      {"latestTabBinding", first_or_null(bindings)},
      {"supportedCapabilities", std::move(capabilities)},
      {"deferredCapabilities", bj::array()},
      {"permissionCategories", std::move(categories)},
      {"deniedPermissionCategories", bj::array()},
      {"lastHeartbeat", text_or_null(state.last_heartbeat_at)},
      {"lastError", text_or_null(state.last_error)},
      {"snapshotCount", state.snapshot_count},
      {"runCount", state.run_count},
      {"tabBindingCount", state.tab_binding_count},
      {"browserSessionCount", state.browser_session_count},
      {"fileTransferCount", state.file_transfer_count},
      {"pendingInvocationCount", pending},
      {"latestInvocation", std::move(latest_invocation)},
      {"capabilityUsage",
       bj::object{{"browser.observe", bj::object{{"providerId", kExtensionProviderId},
                                                 {"runCount", state.run_count},
                                                 {"latestRun", latest_run}}}}},
      {"latestRun", latest_run},
      {"latestSnapshot",
       state.latest_snapshot ? to_json_value(*state.latest_snapshot) : bj::value(nullptr)},
      {"desktopSettings", to_json_value(desktop_settings_of(state))},
      {"startupBlocking", false},
      {"checkedOnAppStartup", false},
      {"readinessMode", "tavrel-bridge-state-file"},
      {"failurePolicy", "reject-live-invoke-with-not-ready-error"},
      {"activeBrowserSessions", active_sessions},
      {"latestBrowserSession", first_or_null(active_sessions)},
      {"browserTargetDescriptor", std::move(descriptor)},
      {"recentTimelineEvents", std::move(timeline)},
      {"recentFileTransfers", transfers ? bj::value(*transfers) : bj::value(bj::array())},
      {"latestFileTransfer", transfers ? first_or_null(*transfers) : bj::value(nullptr)},
      {"browserRuntimeContractVersion", "browser-capability-contract-v1"},
      {"capabilityContracts", browser_capability_contracts_json()},
      {"riskLevels", browser_risk_levels_json()},
      {"elementTargetDescriptorContract", element_target_descriptor_contract()},
      {"actionReceiptArtifactContract", browser_action_receipt_contract_json()},
      {"permissionCenterContract", browser_permission_center_contract()},
      {"runTimelineContract", browser_run_timeline_schema()},
      {"workPackDemos", browser_demo_workflows()},
      {"confirmationPolicy", bj::object{{"level0", "auto_execute_and_log"},
                                        {"level1", "execute_when_reversible_or_unsubmitted"},
                                        {"level2", "domain_grant_plus_contextual_confirmation"},
                                        {"level3", "review_summary_and_user_confirmation_required"},
                                        {"level4", "block_or_handoff"}}},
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
