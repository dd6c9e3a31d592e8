// The invocation ledger of the browser extension bridge: one JSON file per request that the
// desktop program hands to an extension ("state/extension/invocations/<id>.json"). The desktop
// admits, fails and expires invocations; tavrel acknowledges and completes them. Both programs
// take the same lock file ("invocations.lock", before the bridge state's lock) around every
// read-check-write, so an invocation one program expired is never acknowledged back to life by
// the other. Readers take no lock; a file that does not read or parse counts as no invocation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/browser_extension/browser_sessions.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::browser_extension {

struct BrowserExtensionInvocationRecord {
  std::uint32_t schema_version = 1;
  std::string invocation_id;
  std::string capability_id;
  std::string provider_id;
  std::string status;
  std::string public_status;
  std::string created_at;
  std::string updated_at;
  std::string expires_at;
  std::optional<std::string> acked_at;
  std::optional<std::string> completed_at;
  std::optional<std::string> organization_id;
  std::optional<std::string> role_id;
  std::optional<std::string> flow_run_id;
  std::optional<std::string> tab_binding_id;
  std::optional<std::uint64_t> browser_tab_id;
  std::optional<std::string> url;
  std::optional<std::string> title;
  std::string permission_category;
  std::optional<std::string> permission_grant_id;
  std::optional<std::string> target_instance_role;
  boost::json::value request_json;
  std::optional<boost::json::value> result_json;
  std::optional<boost::json::value> error_json;
};
NUVRA_RECORD(BrowserExtensionInvocationRecord, "BrowserExtensionInvocationRecord",
             field("schemaVersion", &T::schema_version), field("invocationId", &T::invocation_id),
             field("capabilityId", &T::capability_id), field("providerId", &T::provider_id),
             field("status", &T::status), field("publicStatus", &T::public_status),
             field("createdAt", &T::created_at), field("updatedAt", &T::updated_at),
             field("expiresAt", &T::expires_at), field("ackedAt", &T::acked_at),
             field("completedAt", &T::completed_at), field("organizationId", &T::organization_id),
             field("roleId", &T::role_id), field("flowRunId", &T::flow_run_id),
             field("tabBindingId", &T::tab_binding_id), field("browserTabId", &T::browser_tab_id),
             field("url", &T::url), field("title", &T::title),
             field("permissionCategory", &T::permission_category),
             field("permissionGrantId", &T::permission_grant_id),
             field("targetInstanceRole", &T::target_instance_role).omit_if_none(),
             field("requestJson", &T::request_json), field("resultJson", &T::result_json),
             field("errorJson", &T::error_json))

std::filesystem::path extension_invocations_dir();
// Every character of the id other than an ASCII letter, digit or "-" becomes "_".
std::filesystem::path extension_invocation_path(std::string_view invocation_id);

Result<BrowserExtensionInvocationRecord> parse_browser_extension_invocation(std::string_view text);
// The file form: indented two spaces a level, keys in declaration order.
std::string serialize_browser_extension_invocation(const BrowserExtensionInvocationRecord& r);
// The value form, members sorted by key.
boost::json::value browser_extension_invocation_value(const BrowserExtensionInvocationRecord& r);

bool is_terminal_invocation_status(std::string_view status);

std::optional<BrowserExtensionInvocationRecord> load_browser_extension_invocation(
    std::string_view invocation_id);
// Newest createdAt first (byte order), at most `limit` (0 counts as 1); reads only.
std::vector<BrowserExtensionInvocationRecord> list_browser_extension_invocations(std::size_t limit);

struct InvocationAdmission {
  std::optional<std::uint64_t> browser_tab_id;
  // 30 s when absent; otherwise held to 1 s .. 120 s.
  std::optional<std::uint64_t> timeout_ms;
  std::string capability_id;
  std::optional<std::string> organization_id;
  std::optional<std::string> role_id;
  std::optional<std::string> flow_run_id;
  std::optional<std::string> tab_binding_id;
  std::optional<std::string> url;
  std::optional<std::string> title;
  // The capability's own category when absent; a named one is stored as it is.
  std::optional<std::string> permission_category;
  std::optional<std::string> permission_grant_id;
  // Trimmed; none, blank or "user_browser" is the user's own browser and is not stored.
  std::optional<std::string> target_instance_role;
  boost::json::value request_json = boost::json::object();
};
// The category a capability needs when the caller names none; none for an unsupported id.
std::optional<std::string_view> default_permission_category(std::string_view capability_id);
// A new "pending" / "queued" invocation expiring after the timeout. The folder keeps the 100
// newest records that parse; admission prunes the rest.
Result<BrowserExtensionInvocationRecord> admit_browser_extension_invocation(
    const InvocationAdmission& admission);

// "pending" or "acked" to "acked" / "running"; the lease is checked first.
Result<BrowserExtensionInvocationRecord> acknowledge_browser_extension_invocation(
    std::string_view invocation_id);
// "acked" to "succeeded" / "completed"; a terminal invocation comes back unchanged.
Result<BrowserExtensionInvocationRecord> complete_browser_extension_invocation(
    std::string_view invocation_id, const boost::json::value& result);
// "pending" or "acked" to "failed"; a terminal invocation comes back unchanged. The failure is
// noted on the browser work session holding the invocation's tab.
Result<BrowserExtensionInvocationRecord> fail_browser_extension_invocation(
    std::string_view invocation_id, const boost::json::value& error);
// Puts a failed invocation on its work session as an "error" event with status "failed"; an
// object `data` gains url, domain and the result's artifact references. Never fails.
void record_failed_invocation_run(const BrowserExtensionInvocationRecord& invocation,
                                  std::string_view message, boost::json::value data);
// Fails, with code "invocation_timeout", every "pending" or "acked" one of the 100 newest whose
// expiresAt has come; the ids failed. A failure to fail one is skipped.
std::vector<std::string> sweep_browser_extension_invocations();
// The end of a run: its task leases released (removed once the run is over) and every open
// invocation of the 100 newest whose request's lease names the run failed as
// "browser_task_ended".
Status end_browser_task_run(std::string_view run_id);
// Ends the browser work of the run of every active lease on the tab, each run once, in the
// order of the leases; the first failure stops it (runs ended before stay ended).
Status end_browser_task_runs_on_tab(std::uint64_t tab_id);
// A tab claimed for a work session: the run of every active lease on the tab ends its browser
// work first (the first failure stops the claim), then the session is claimed or refreshed.
Result<BrowserWorkSession> claim_browser_tab_for_work_session(BrowserWorkSession claim);
// After the sweep, the oldest pending invocation for the role that is not skipped.
std::optional<BrowserExtensionInvocationRecord> next_pending_browser_extension_invocation(
    std::string_view role, const std::vector<std::string>& skip);

// The task lease an invocation's request carries: nothing, or an error code. `stored_text`, the
// text of the invocation's file when the record was read from it, decides a key the lease
// names twice: refused as any malformed lease is.
Status check_invocation_lease(const BrowserExtensionInvocationRecord& invocation,
                              std::string_view stored_text = {});
// Binds the request's lease to the tab the report names, under the bridge state lock.
Status bind_lease_tab_from_report(const boost::json::value& request,
                                  const boost::json::value& report);
// {"activeLeaseIds": [...], "epoch": text or null}
boost::json::value browser_task_lease_state();
Status confirm_browser_task_worker_epoch(std::string_view epoch);

}  // namespace nuvra::domain::browser_extension
