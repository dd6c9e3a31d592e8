// The browser extension's bridge records in <data>/state/extension: "state.json" (the pairing,
// grants, tab bindings, sessions and task leases of the user's browser) and the instance records
// of the agent and VM browsers. Readers take no lock and read a missing or unparsable file as
// the defaults. Writers hold the process-wide lock, then the lock file beside the record, reload,
// change, and replace the file through a temporary file; a "state.json" that exists but does not
// parse is first moved aside as "state.json.corrupt-<Unix milliseconds>" (the raw-object save
// refuses it instead), other records are never overwritten then. "state.json" is read and
// written through its records: keys they do not name are skipped, and every record is written
// whole, in its own key order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/browser_extension/browser_task_lease.h"
#include "domain/browser_extension/domain_rules.h"
#include "domain/browser_extension/page_snapshots.h"
#include "storage/file_lock.h"
#include "utils/error.h"
#include "utils/hash.h"
#include "utils/record.h"

namespace nuvra::domain::browser_extension {

struct DomainGrant {
  std::string id;
  std::optional<std::string> organization_id;
  std::optional<std::string> role_id;
  std::string provider_id = "nuvra-chrome-extension";
  std::string domain;
  std::string grant_type;
  std::string permission_category;
  std::string granted_at;
  std::optional<std::string> expires_at;
  std::optional<std::string> revoked_at;
  std::optional<std::string> context_source;
  friend bool operator==(const DomainGrant&, const DomainGrant&) = default;
};
// The provider defaults to the extension's; only the context source may be left off the end
// of the array form.
NUVRA_RECORD(DomainGrant, "DomainGrant", field("id", &T::id),
             field("organizationId", &T::organization_id), field("roleId", &T::role_id),
             field("providerId", &T::provider_id).defaulted(), field("domain", &T::domain),
             field("grantType", &T::grant_type),
             field("permissionCategory", &T::permission_category),
             field("grantedAt", &T::granted_at), field("expiresAt", &T::expires_at),
             field("revokedAt", &T::revoked_at),
             field("contextSource", &T::context_source).defaulted())

struct BrowserTargetDescriptor {
  std::string target_id;
  std::string provider_id = "nuvra-chrome-extension";
  std::optional<std::string> browser_family;
  std::optional<std::string> browser_display_name;
  std::optional<std::string> profile_directory;
  std::optional<std::string> profile_display_name;
  std::optional<std::string> extension_id;
  std::optional<std::string> extension_instance_id;
  std::optional<std::int64_t> window_id;
  std::optional<std::uint64_t> tab_id;
  std::optional<std::string> url;
  std::optional<std::string> title;
  std::optional<std::string> domain;
  bool connected = false;
  bool profile_resolved = false;
  std::optional<std::string> profile_resolution_source;
  std::optional<std::string> profile_resolution_error;
  std::optional<std::string> resolved_at;
  std::optional<std::string> last_seen_at;
  friend bool operator==(const BrowserTargetDescriptor&, const BrowserTargetDescriptor&) = default;
};
// Only the target id is required, also in the array form, which may end early.
NUVRA_RECORD(BrowserTargetDescriptor, "BrowserTargetDescriptor", field("targetId", &T::target_id),
             field("providerId", &T::provider_id).defaulted(),
             field("browserFamily", &T::browser_family).defaulted(),
             field("browserDisplayName", &T::browser_display_name).defaulted(),
             field("profileDirectory", &T::profile_directory).defaulted(),
             field("profileDisplayName", &T::profile_display_name).defaulted(),
             field("extensionId", &T::extension_id).defaulted(),
             field("extensionInstanceId", &T::extension_instance_id).defaulted(),
             field("windowId", &T::window_id).defaulted(), field("tabId", &T::tab_id).defaulted(),
             field("url", &T::url).defaulted(), field("title", &T::title).defaulted(),
             field("domain", &T::domain).defaulted(), field("connected", &T::connected).defaulted(),
             field("profileResolved", &T::profile_resolved).defaulted(),
             field("profileResolutionSource", &T::profile_resolution_source).defaulted(),
             field("profileResolutionError", &T::profile_resolution_error).defaulted(),
             field("resolvedAt", &T::resolved_at).defaulted(),
             field("lastSeenAt", &T::last_seen_at).defaulted())

struct BrowserTabBinding {
  std::string tab_binding_id;
  std::optional<std::string> provider_session_id;
  std::uint64_t browser_tab_id = 0;
  std::string url;
  std::optional<std::string> title;
  std::optional<std::string> organization_id;
  std::optional<std::string> role_id;
  std::optional<std::string> flow_run_id;
  std::optional<std::string> capability_run_id;
  std::string disposition;
  std::string bound_at;
  std::string last_observed_at;
  std::optional<std::string> revoked_at;
  friend bool operator==(const BrowserTabBinding&, const BrowserTabBinding&) = default;
};
// Six keys are required; in the array form all thirteen values are.
NUVRA_RECORD(BrowserTabBinding, "BrowserTabBinding", field("tabBindingId", &T::tab_binding_id),
             field("providerSessionId", &T::provider_session_id),
             field("browserTabId", &T::browser_tab_id), field("url", &T::url),
             field("title", &T::title), field("organizationId", &T::organization_id),
             field("roleId", &T::role_id), field("flowRunId", &T::flow_run_id),
             field("capabilityRunId", &T::capability_run_id), field("disposition", &T::disposition),
             field("boundAt", &T::bound_at), field("lastObservedAt", &T::last_observed_at),
             field("revokedAt", &T::revoked_at))

// The paired extension inside the agent or VM browser's instance record.
struct AgentBrowserInstance {
  std::optional<std::string> extension_instance_id;
  std::string session_digest;
  std::optional<std::string> extension_version;
  std::optional<std::string> browser_family;
  std::string paired_at;
  std::optional<std::string> last_heartbeat_at;
  friend bool operator==(const AgentBrowserInstance&, const AgentBrowserInstance&) = default;
};
// The session digest and the pairing time are required.
NUVRA_RECORD(AgentBrowserInstance, "AgentBrowserInstance",
             field("extensionInstanceId", &T::extension_instance_id).defaulted(),
             field("sessionDigest", &T::session_digest),
             field("extensionVersion", &T::extension_version).defaulted(),
             field("browserFamily", &T::browser_family).defaulted(),
             field("pairedAt", &T::paired_at),
             field("lastHeartbeatAt", &T::last_heartbeat_at).defaulted())

// An assistant's run handing the browser to the user, as the instance record's "handoffs" keep
// it: every key but the tab required, all nine in the array form.
struct AssistantHandoff {
  std::string handoff_id;
  std::string role_id;
  std::string run_id;
  std::optional<std::uint64_t> tab_id;
  std::string url;
  std::string host;
  std::string reason;
  std::string message;
  std::string requested_at;
  friend bool operator==(const AssistantHandoff&, const AssistantHandoff&) = default;
};
NUVRA_RECORD(AssistantHandoff, "AssistantHandoff", field("handoffId", &T::handoff_id),
             field("roleId", &T::role_id), field("runId", &T::run_id), field("tabId", &T::tab_id),
             field("url", &T::url), field("host", &T::host), field("reason", &T::reason),
             field("message", &T::message), field("requestedAt", &T::requested_at))

// agent_instance.json and vm_instance.json. A file reads only when it is the whole document
// (site grants as domain grants, hand-offs as AssistantHandoff); the lists are then carried as
// stored, for the assistant browser's own operations.
struct AgentBrowserState {
  std::optional<AgentBrowserInstance> instance;
  std::optional<std::string> bootstrap_digest;
  std::optional<std::string> bootstrap_expires_at;
  std::optional<std::string> last_activity_at;
  boost::json::value site_grants = boost::json::array();
  boost::json::value handoffs = boost::json::array();
  boost::json::object extra;
};

// A session's and a transfer's records, as "browserSessions" and "fileTransfers" hold them.
struct BrowserSessionTimelineEvent {
  std::string event_id;
  std::string event_type;
  std::string status;
  std::string message;
  std::string created_at;
  std::optional<std::uint8_t> risk_level;
  std::optional<std::string> domain;
  std::optional<std::string> url;
  std::vector<std::string> artifact_refs;
  boost::json::value data_json;
  friend bool operator==(const BrowserSessionTimelineEvent&,
                         const BrowserSessionTimelineEvent&) = default;
};
// Five required keys; the rest may be left off, also at the end of the array form.
NUVRA_RECORD(BrowserSessionTimelineEvent, "BrowserSessionTimelineEvent",
             field("eventId", &T::event_id), field("eventType", &T::event_type),
             field("status", &T::status), field("message", &T::message),
             field("createdAt", &T::created_at), field("riskLevel", &T::risk_level).defaulted(),
             field("domain", &T::domain).defaulted(), field("url", &T::url).defaulted(),
             field("artifactRefs", &T::artifact_refs).defaulted(),
             field("dataJson", &T::data_json).defaulted())

struct BrowserWorkSession {
  std::string browser_session_id;
  std::optional<std::string> provider_session_id;
  std::optional<std::string> tab_binding_id;
  std::uint64_t browser_tab_id = 0;
  std::string url;
  std::optional<std::string> title;
  std::optional<std::string> label;
  std::optional<std::string> organization_id;
  std::optional<std::string> role_id;
  std::optional<std::string> flow_run_id;
  std::string status;
  std::string disposition = "intermediate";
  std::optional<std::int64_t> chrome_tab_group_id;
  std::optional<std::string> chrome_tab_group_title;
  std::optional<BrowserTargetDescriptor> target_descriptor;
  std::optional<std::string> handoff_status;
  std::optional<std::string> handoff_message;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> finalized_at;
  std::vector<BrowserSessionTimelineEvent> timeline;
  friend bool operator==(const BrowserWorkSession&, const BrowserWorkSession&) = default;
};
// Six required keys; in the array form only the tab group, target descriptor, disposition and
// timeline may be missing.
NUVRA_RECORD(BrowserWorkSession, "BrowserWorkSession",
             field("browserSessionId", &T::browser_session_id),
             field("providerSessionId", &T::provider_session_id),
             field("tabBindingId", &T::tab_binding_id), field("browserTabId", &T::browser_tab_id),
             field("url", &T::url), field("title", &T::title), field("label", &T::label),
             field("organizationId", &T::organization_id), field("roleId", &T::role_id),
             field("flowRunId", &T::flow_run_id), field("status", &T::status),
             field("disposition", &T::disposition).defaulted(std::string("intermediate")),
             field("chromeTabGroupId", &T::chrome_tab_group_id).defaulted(),
             field("chromeTabGroupTitle", &T::chrome_tab_group_title).defaulted(),
             field("targetDescriptor", &T::target_descriptor).defaulted(),
             field("handoffStatus", &T::handoff_status),
             field("handoffMessage", &T::handoff_message), field("createdAt", &T::created_at),
             field("updatedAt", &T::updated_at), field("finalizedAt", &T::finalized_at),
             field("timeline", &T::timeline).defaulted())

struct BrowserFileTransfer {
  std::string file_transfer_id;
  std::string direction = "download";
  std::optional<std::string> provider_session_id;
  std::optional<std::uint64_t> browser_download_id;
  std::optional<std::string> url;
  std::optional<std::string> filename;
  std::optional<std::string> mime_type;
  std::optional<std::string> artifact_id;
  std::string status;
  std::string policy_decision;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> completed_at;
  boost::json::value metadata_json;
  friend bool operator==(const BrowserFileTransfer&, const BrowserFileTransfer&) = default;
};
// Six required keys; in the array form only the metadata may be left off.
NUVRA_RECORD(BrowserFileTransfer, "BrowserFileTransfer",
             field("fileTransferId", &T::file_transfer_id), field("direction", &T::direction),
             field("providerSessionId", &T::provider_session_id),
             field("browserDownloadId", &T::browser_download_id), field("url", &T::url),
             field("filename", &T::filename), field("mimeType", &T::mime_type),
             field("artifactId", &T::artifact_id), field("status", &T::status),
             field("policyDecision", &T::policy_decision), field("createdAt", &T::created_at),
             field("updatedAt", &T::updated_at), field("completedAt", &T::completed_at),
             field("metadataJson", &T::metadata_json).defaulted())

// The 24 members of state.json in file order. Five keys are required; the array form holds the
// first twelve values at least.
struct ExtensionBridgeState {
  std::uint32_t schema_version = 1;
  std::optional<std::string> session_id;
  bool extension_installed = false;
  std::optional<std::string> extension_version;
  std::optional<std::string> current_browser_family;
  bool paired = false;
  std::optional<std::string> paired_at;
  std::optional<std::string> last_heartbeat_at;
  std::optional<std::string> last_error;
  std::vector<DomainGrant> grants;
  std::optional<SnapshotSummary> latest_snapshot;
  std::uint32_t snapshot_count = 0;
  std::optional<BrowserCapabilityRunSummary> latest_run;
  std::uint32_t run_count = 0;
  std::vector<BrowserTabBinding> tab_bindings;
  std::uint32_t tab_binding_count = 0;
  std::vector<BrowserWorkSession> browser_sessions;
  std::uint32_t browser_session_count = 0;
  std::optional<BrowserTargetDescriptor> browser_target_descriptor;
  std::vector<BrowserFileTransfer> file_transfers;
  std::uint32_t file_transfer_count = 0;
  // As stored; read through desktop_settings_of(), normalised.
  BrowserExtensionDesktopSettings desktop_settings;
  std::optional<std::string> task_lease_epoch;
  std::vector<BrowserTaskLease> task_leases;
};
NUVRA_RECORD(ExtensionBridgeState, "ExtensionBridgeState",
             field("schemaVersion", &T::schema_version), field("sessionId", &T::session_id),
             field("extensionInstalled", &T::extension_installed),
             field("extensionVersion", &T::extension_version),
             field("currentBrowserFamily", &T::current_browser_family), field("paired", &T::paired),
             field("pairedAt", &T::paired_at), field("lastHeartbeatAt", &T::last_heartbeat_at),
             field("lastError", &T::last_error), field("grants", &T::grants),
             field("latestSnapshot", &T::latest_snapshot),
             field("snapshotCount", &T::snapshot_count),
             field("latestRun", &T::latest_run).defaulted(),
             field("runCount", &T::run_count).defaulted(),
             field("tabBindings", &T::tab_bindings).defaulted(),
             field("tabBindingCount", &T::tab_binding_count).defaulted(),
             field("browserSessions", &T::browser_sessions).defaulted(),
             field("browserSessionCount", &T::browser_session_count).defaulted(),
             field("browserTargetDescriptor", &T::browser_target_descriptor).defaulted(),
             field("fileTransfers", &T::file_transfers).defaulted(),
             field("fileTransferCount", &T::file_transfer_count).defaulted(),
             field("desktopSettings", &T::desktop_settings).defaulted(),
             field("taskLeaseEpoch", &T::task_lease_epoch).defaulted(),
             field("taskLeases", &T::task_leases).defaulted())

std::filesystem::path extension_state_dir();        // <data>/state/extension
std::filesystem::path extension_state_file_path();  // .../state.json

// Never fails: a missing or unparsable file gives the defaults; normalised either way.
ExtensionBridgeState load_extension_bridge_state();
// Fails when the file exists but does not parse (writers must not replace it).
Result<ExtensionBridgeState> load_extension_bridge_state_strict();
Result<ExtensionBridgeState> parse_extension_bridge_state(std::string_view text);
std::string serialize_extension_bridge_state(const ExtensionBridgeState& state);
// The state's desktop settings as every reader sees them: normalised.
BrowserExtensionDesktopSettings desktop_settings_of(const ExtensionBridgeState& state);
std::vector<std::string> blocked_domains(const ExtensionBridgeState& state);
// Stores the settings as the state's desktop settings.
void store_desktop_settings(ExtensionBridgeState& state,
                            const BrowserExtensionDesktopSettings& settings);
// What every load does to a state read (or to the defaults): its desktop settings normalised,
// stored grants for the product's web domain (or with the fixed grant's id) dropped and the
// fixed system grant appended last.
void normalize_extension_bridge_state(ExtensionBridgeState& state);
// The URL's host is on the user's "blockedDomains" / "downloadBlockedDomains" list or under an
// entry of it; the product's own web domain is never blocked.
bool browser_domain_blocked(const ExtensionBridgeState& state, std::string_view url);
bool browser_download_domain_blocked(const ExtensionBridgeState& state, std::string_view url);

// Both locks of a bridge state writer: the process-wide mutex, then "state.lock".
class BridgeStateWriteLock {
 public:
  BridgeStateWriteLock(std::unique_lock<std::mutex> process, storage::FileLock file)
      : process_(std::move(process)), file_(std::move(file)) {}

 private:
  std::unique_lock<std::mutex> process_;
  storage::FileLock file_;
};
Result<BridgeStateWriteLock> lock_extension_bridge_state();

// Replaces `target` with `bytes` through a new temporary file beside it, the user's alone,
// written and flushed, then renamed over the target: readers see the old or the new file.
// Errors: "extension state path has no parent", "create temporary extension state failed: ",
// "write temporary extension state failed: ", "replace extension state failed: " + the
// system's text; the temporary file is removed on failure.
Status write_extension_state_atomic(const std::filesystem::path& target, std::string_view bytes);
// Creates the folder ("create extension state dir failed: ") and writes the state whole.
Status save_extension_bridge_state(const ExtensionBridgeState& state);

// The locked read-change-write behind every change of the state: the process-wide mutex, then
// an exclusive lock on "state.lock" (waited for as long as another process holds it), reload,
// change, save; both released in every case. A mutation that fails saves nothing.
Result<ExtensionBridgeState> locked_extension_state_update(
    const std::function<Status(ExtensionBridgeState&)>& mutation);

template <class R>
struct ExtensionStateChange {
  ExtensionBridgeState state;
  R result;
};
// A mutation returning Status gives the saved state; one returning Result<R> gives the saved
// state with its result.
template <class F>
auto with_extension_state_lock(F&& mutation) {
  using Out = std::invoke_result_t<F&, ExtensionBridgeState&>;
  if constexpr (std::is_same_v<Out, Status>) {
    return locked_extension_state_update(mutation);
  } else {
    using R = typename Out::value_type;
    std::optional<R> result;
    auto saved = locked_extension_state_update([&](ExtensionBridgeState& state) -> Status {
      Out out = mutation(state);
      if (!out) return std::unexpected(std::move(out.error()));
      result = std::move(*out);
      return ok();
    });
    using Change = Result<ExtensionStateChange<R>>;
    if (!saved) return Change(std::unexpected(std::move(saved.error())));
    return Change(ExtensionStateChange<R>{std::move(*saved), std::move(*result)});
  }
}

// The file as a raw JSON object ({} when it is missing or unparsable), for a reader of a member
// kept as written; the caller holds lock_extension_bridge_state().
boost::json::object load_extension_bridge_state_object();

// Under both locks: taskLeaseEpoch none, every task lease inactive.
Result<ExtensionBridgeState> reset_browser_task_leases();

// "user_browser", "agent_browser", "vm_browser" or none for a bearer token; reads only.
std::optional<std::string> resolve_extension_session_role(std::string_view token);

std::filesystem::path agent_instance_path();
std::filesystem::path vm_instance_path();
// The document read whole (every record and list checked), and its file text.
Result<AgentBrowserState> parse_agent_browser_state(std::string_view text);
std::string serialize_agent_browser_state(const AgentBrowserState& state);
AgentBrowserState load_agent_browser_instance_record();
// The locked change of agent_instance.json: reloaded, changed, replaced; a file that does not
// parse is left as it is.
Status update_agent_browser_instance_record(
    const std::function<Status(AgentBrowserState&)>& change);
// lastActivityAt of the assistant browser record set to now; a failure is dropped.
void touch_agent_browser_activity();
AgentBrowserState load_vm_browser_instance_record();
bool is_vm_bootstrap_code(std::string_view code);
// A fresh pairing code for the VM browser (64 lowercase hex digits, valid 300 s); any paired
// instance is dropped, and only the code's digest is stored.
Result<std::string> issue_vm_browser_bootstrap();

struct BootstrapRedemption {
  std::string code;
  std::optional<std::string> extension_instance_id;
  std::optional<std::string> extension_version;
  std::optional<std::string> browser_family;  // the agent browser only
};
// The new session token ("nxv-"/"nxa-" and a UUID v4); the code is single-use.
Result<std::string> redeem_vm_bootstrap_code(const BootstrapRedemption& input);
Result<std::string> redeem_agent_bootstrap_code(const BootstrapRedemption& input);
Status unpair_agent_browser_instance();
Status unpair_vm_browser_instance();
// The VM browser forgotten: no instance and no bootstrap left to redeem.
Status reset_vm_browser_instance();
// The stored lastHeartbeatAt.
Result<std::string> record_agent_instance_heartbeat(const std::optional<std::string>& version);
Result<std::string> record_vm_instance_heartbeat(const std::optional<std::string>& version);

struct ExtensionPairing {
  std::string session_id;
  std::optional<std::string> extension_version;
  std::optional<std::string> browser_family;
  std::string paired_at;
  std::optional<BrowserTargetDescriptor> descriptor;
};
Result<ExtensionBridgeState> record_extension_pairing(const ExtensionPairing& pairing);
Result<ExtensionBridgeState> record_extension_unpairing();
Result<ExtensionBridgeState> record_extension_heartbeat_state(
    std::string_view now, const boost::json::value& body,
    const std::optional<BrowserTargetDescriptor>& descriptor);
Result<ExtensionBridgeState> append_extension_grant(const DomainGrant& grant);
// The most tab bindings the state keeps: the most recently observed, revoked ones dropped first.
inline constexpr std::size_t kMaxTabBindings = 200;
// Writes the binding: the one it names, else the tab's unrevoked binding of the same browser
// session, else a new one.
Result<BrowserTabBinding> upsert_browser_tab_binding(BrowserTabBinding binding);
// The same with the binding's providerSessionId set to the state's sessionId as it stands under
// the lock of this write, instead of a separate read before it.
Result<BrowserTabBinding> upsert_browser_tab_binding_of_current_session(BrowserTabBinding binding);

// The host text as the URL parser gives it; none when the text does not parse or has none.
std::optional<std::string> parsed_url_host(std::string_view url);
// The state's active grants, in its order, whose domain is the host or a parent domain of it.
std::vector<DomainGrant> active_grants_for_host(const ExtensionBridgeState& state,
                                                std::string_view host);
// The first active grant, in the state's order, for the URL's host (none for no host or a
// host the user blocked) whose category covers the requested one; the product's web domain
// and its subdomains get the system grant after the stored ones.
std::optional<DomainGrant> find_active_domain_grant(const ExtensionBridgeState& state,
                                                    std::string_view url,
                                                    std::string_view permission_category);
// Completes the descriptor (complete_target_descriptor) and stores it as the state's
// browserTargetDescriptor.
Result<BrowserTargetDescriptor> record_browser_target_descriptor(
    const BrowserTargetDescriptor& descriptor);

// The shared comparison of secrets, under the name the bridge's callers use.
using ::nuvra::constant_time_equal;

}  // namespace nuvra::domain::browser_extension
