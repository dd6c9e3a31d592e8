#include "domain/browser_extension/invocations/invocation_store.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <boost/json.hpp>

#include "domain/browser_extension/bridge_state.h"
#include "domain/execution_ledger/browser_task_checks.h"
#include "domain/shared_helpers/browser_task_leases.h"
#include "storage/atomic_file.h"
#include "storage/file_lock.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/time.h"

namespace nuvra::domain::browser_extension {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// The desktop program holds the lock file while it writes; wait for it rather than fail.
constexpr std::chrono::seconds kLockWait{30};

std::mutex& invocation_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Both locks of an invocation writer: this process's mutex, then the lock file the desktop
// program takes too.
struct InvocationLock {
  std::unique_lock<std::mutex> process;
  storage::FileLock file;
};

Result<InvocationLock> lock_invocations() {
  std::unique_lock process(invocation_mutex());
  std::error_code ec;
  fs::create_directories(extension_state_dir(), ec);
  if (ec) return fail("create extension state dir failed: {}", ec.message());
  NUVRA_TRY_LET(auto lock,
                storage::lock_file(extension_state_dir() / "invocations.lock", kLockWait));
  if (!lock) return fail("extension invocation lock is busy");
  return InvocationLock{std::move(process), std::move(*lock)};
}

Result<BrowserExtensionInvocationRecord> read_locked(std::string_view id) {
  auto bytes = storage::read_file_if_exists(extension_invocation_path(id));
  if (!bytes) return fail("read invocation {} failed: {}", id, bytes.error().text());
  if (!*bytes) return fail("read invocation {} failed: No such file or directory", id);
  auto parsed = parse_browser_extension_invocation(**bytes);
  if (!parsed) return fail("parse invocation {} failed: {}", id, parsed.error().text());
  return parsed;
}

Status write_record(const BrowserExtensionInvocationRecord& record) {
  std::error_code ec;
  fs::create_directories(extension_invocations_dir(), ec);
  if (ec) return fail("create invocations dir failed: {}", ec.message());
  if (auto written = storage::write_file_atomic(extension_invocation_path(record.invocation_id),
                                                serialize_browser_extension_invocation(record));
      !written) {
    return fail("write invocation failed: {}", written.error().text());
  }
  return ok();
}

shared_helpers::BrowserExtensionBridgeState lease_view(const ExtensionBridgeState& state) {
  return {state.task_leases, state.task_lease_epoch, state.session_id};
}

bool past(std::string_view when, Timestamp now) {
  auto at = parse_rfc3339(when);
  return at && *at <= now;
}

constexpr std::string_view kAdmittedCategories[] = {"current_page_read", "current_page_interaction",
                                                    "current_page_screenshot", "file_transfer",
                                                    "external_effect"};

}  // namespace

fs::path extension_invocations_dir() { return extension_state_dir() / "invocations"; }

fs::path extension_invocation_path(std::string_view invocation_id) {
  std::string name(invocation_id);
  for (char& c : name) {
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!keep) c = '_';
  }
  return extension_invocations_dir() / (name + ".json");
}

Result<BrowserExtensionInvocationRecord> parse_browser_extension_invocation(std::string_view text) {
  return from_json_text<BrowserExtensionInvocationRecord>(text);
}

std::string serialize_browser_extension_invocation(const BrowserExtensionInvocationRecord& r) {
  return to_json_text(r, json::Style::kPretty);
}

bj::value browser_extension_invocation_value(const BrowserExtensionInvocationRecord& r) {
  // The JSON writer lists an object's members by key, which is the value form's order.
  return to_json_value(r);
}

bool is_terminal_invocation_status(std::string_view status) {
  return status == "succeeded" || status == "failed" || status == "expired";
}

std::optional<BrowserExtensionInvocationRecord> load_browser_extension_invocation(
    std::string_view invocation_id) {
  auto bytes = storage::read_file_if_exists(extension_invocation_path(invocation_id));
  if (!bytes || !*bytes) return std::nullopt;
  auto parsed = parse_browser_extension_invocation(**bytes);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::vector<BrowserExtensionInvocationRecord> list_browser_extension_invocations(
    std::size_t limit) {
  std::vector<BrowserExtensionInvocationRecord> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(extension_invocations_dir(), ec)) {
    if (entry.path().extension() != ".json") continue;
    auto bytes = storage::read_file_if_exists(entry.path());
    if (!bytes || !*bytes) continue;
    if (auto parsed = parse_browser_extension_invocation(**bytes))
      out.push_back(std::move(*parsed));
  }
  std::ranges::stable_sort(
      out, [](const auto& a, const auto& b) { return a.created_at > b.created_at; });
  out.resize(std::min(out.size(), std::max<std::size_t>(limit, 1)));
  return out;
}

Result<BrowserExtensionInvocationRecord> admit_browser_extension_invocation(
    const InvocationAdmission& a) {
  if (std::ranges::find(kAdmittedCategories, std::string_view(a.permission_category)) ==
      std::end(kAdmittedCategories)) {
    return fail("unsupported browser extension capability: {}", a.permission_category);
  }
  if (a.capability_id.empty()) return fail("capabilityId is required");
  const Timestamp now = std::chrono::system_clock::now();
  BrowserExtensionInvocationRecord r;
  r.invocation_id = "bxi-" + new_uuid_v4();
  r.capability_id = a.capability_id;
  r.provider_id = "nuvra-chrome-extension";
  r.status = "pending";
  r.public_status = "queued";
  r.created_at = format_rfc3339(now);
  r.updated_at = r.created_at;
  r.expires_at = format_rfc3339(now + std::chrono::milliseconds(a.timeout_ms));
  r.organization_id = a.organization_id;
  r.role_id = a.role_id;
  r.flow_run_id = a.flow_run_id;
  r.tab_binding_id = a.tab_binding_id;
  r.browser_tab_id = a.browser_tab_id;
  r.url = a.url;
  r.title = a.title;
  r.permission_category = a.permission_category;
  r.permission_grant_id = a.permission_grant_id;
  r.target_instance_role = a.target_instance_role;
  r.request_json = a.request_json;
  NUVRA_TRY_LET(InvocationLock lock, lock_invocations());
  NUVRA_TRY(write_record(r));
  return r;
}

Result<BrowserExtensionInvocationRecord> acknowledge_browser_extension_invocation(
    std::string_view invocation_id) {
  NUVRA_TRY_LET(InvocationLock lock, lock_invocations());
  NUVRA_TRY_LET(BrowserExtensionInvocationRecord r, read_locked(invocation_id));
  NUVRA_TRY(check_invocation_lease(r));
  if (r.status != "pending" && r.status != "acked") {
    return fail("invocation {} cannot be acked from status {}", invocation_id, r.status);
  }
  r.status = "acked";
  r.public_status = "running";
  r.acked_at = now_rfc3339();
  r.updated_at = *r.acked_at;
  NUVRA_TRY(write_record(r));
  return r;
}

Result<BrowserExtensionInvocationRecord> complete_browser_extension_invocation(
    std::string_view invocation_id, const bj::value& result) {
  if (auto seen = load_browser_extension_invocation(invocation_id)) {
    if (is_terminal_invocation_status(seen->status)) return std::move(*seen);
    NUVRA_TRY(bind_lease_tab_from_report(seen->request_json, result));
  }
  NUVRA_TRY_LET(InvocationLock lock, lock_invocations());
  NUVRA_TRY_LET(BrowserExtensionInvocationRecord r, read_locked(invocation_id));
  NUVRA_TRY(check_invocation_lease(r));
  if (r.status != "acked") {
    return fail("invocation {} cannot complete from status {}", invocation_id, r.status);
  }
  r.status = "succeeded";
  r.public_status = "completed";
  r.completed_at = now_rfc3339();
  r.updated_at = *r.completed_at;
  r.result_json = result;
  r.error_json.reset();
  NUVRA_TRY(write_record(r));
  return r;
}

Result<BrowserExtensionInvocationRecord> fail_browser_extension_invocation(
    std::string_view invocation_id, const bj::value& error) {
  if (auto seen = load_browser_extension_invocation(invocation_id);
      seen && is_terminal_invocation_status(seen->status)) {
    return std::move(*seen);
  }
  NUVRA_TRY_LET(InvocationLock lock, lock_invocations());
  NUVRA_TRY_LET(BrowserExtensionInvocationRecord r, read_locked(invocation_id));
  // Terminal since the unlocked read: the other program got there first.
  if (is_terminal_invocation_status(r.status)) return r;
  if (r.status != "pending" && r.status != "acked") {
    return fail("invocation {} cannot fail from status {}", invocation_id, r.status);
  }
  r.status = "failed";
  r.public_status = "failed";
  r.error_json = error;
  r.completed_at = now_rfc3339();
  r.updated_at = *r.completed_at;
  NUVRA_TRY(write_record(r));
  return r;
}

namespace {

// Expires the overdue ones among `records` (every stored invocation), re-reading each under the
// lock, and marks them so in `records`; the ids it changed.
Result<std::vector<std::string>> expire_overdue(
    std::vector<BrowserExtensionInvocationRecord>& records) {
  const Timestamp now = std::chrono::system_clock::now();
  std::vector<BrowserExtensionInvocationRecord*> due;
  for (auto& r : records) {
    if ((r.status == "pending" || r.status == "acked") && past(r.expires_at, now)) {
      due.push_back(&r);
    }
  }
  std::vector<std::string> expired;
  if (due.empty()) return expired;
  NUVRA_TRY_LET(InvocationLock lock, lock_invocations());
  const std::string at = now_rfc3339();
  for (BrowserExtensionInvocationRecord* seen : due) {
    // Re-read under the lock: an ack or a completion may have landed meanwhile.
    auto r = read_locked(seen->invocation_id);
    if (!r || (r->status != "pending" && r->status != "acked") || !past(r->expires_at, now)) {
      if (r) *seen = std::move(*r);
      continue;
    }
    r->status = "expired";
    r->public_status = "expired";
    r->updated_at = at;
    NUVRA_TRY(write_record(*r));
    expired.push_back(r->invocation_id);
    *seen = std::move(*r);
  }
  return expired;
}

}  // namespace

Result<std::vector<std::string>> sweep_browser_extension_invocations() {
  auto records = list_browser_extension_invocations(std::numeric_limits<std::size_t>::max());
  return expire_overdue(records);
}

std::optional<BrowserExtensionInvocationRecord> next_pending_browser_extension_invocation(
    std::string_view role, const std::vector<std::string>& skip) {
  // One read of the folder serves the sweep and the choice. A sweep that cannot write leaves
  // the overdue ones pending; the next poll tries again.
  auto records = list_browser_extension_invocations(std::numeric_limits<std::size_t>::max());
  (void)expire_overdue(records);
  std::optional<BrowserExtensionInvocationRecord> best;
  // Among the 100 newest (the list is newest first).
  for (std::size_t i = 0; i < records.size() && i < 100; ++i) {
    auto& r = records[i];
    if (r.status != "pending") continue;
    if (r.target_instance_role.value_or("user_browser") != role) continue;
    if (std::ranges::find(skip, r.invocation_id) != skip.end()) continue;
    if (!best || r.created_at < best->created_at) best = std::move(r);
  }
  return best;
}

Status check_invocation_lease(const BrowserExtensionInvocationRecord& invocation) {
  const bj::object* request = invocation.request_json.if_object();
  const bj::value* raw = request ? request->if_contains("taskLease") : nullptr;
  if (raw == nullptr) return ok();
  auto lease = from_json_value<BrowserTaskLease>(*raw);
  if (!lease) return fail("browser_task_lease_invalid");
  bj::object identity{{"runId", lease->run_id}};
  if (lease->session_id) identity["sessionId"] = *lease->session_id;
  NUVRA_TRY(execution_ledger::verify_browser_task_owner_run(identity, false));
  const ExtensionBridgeState state = load_extension_bridge_state();
  const auto view = lease_view(state);
  if (!shared_helpers::is_browser_task_lease_live(view, *lease)) {
    return fail("browser_task_ended_or_stale");
  }
  auto stored = std::ranges::find(state.task_leases, lease->lease_id, &BrowserTaskLease::lease_id);
  if (stored == state.task_leases.end()) return fail("browser_task_ended_or_stale");
  const bool tabs_differ = stored->tab_id && invocation.browser_tab_id &&
                           (*stored->tab_id < 0 || static_cast<std::uint64_t>(*stored->tab_id) !=
                                                       *invocation.browser_tab_id);
  if (stored->task_id != lease->task_id || stored->run_id != lease->run_id ||
      stored->session_id != lease->session_id || tabs_differ) {
    return fail("browser_task_owner_or_target_mismatch");
  }
  return ok();
}

Status bind_lease_tab_from_report(const bj::value& request, const bj::value& report) {
  const bj::value* id_value = nullptr;
  if (const bj::object* o = request.if_object()) {
    if (const bj::value* lease = o->if_contains("taskLease"); lease && lease->is_object()) {
      id_value = lease->as_object().if_contains("leaseId");
    }
  }
  if (id_value == nullptr || !id_value->is_string()) return ok();
  const bj::object* r = report.if_object();
  const bj::value* tab = r ? r->if_contains("tabId") : nullptr;
  std::int64_t tab_id = -1;
  if (tab && tab->is_int64() && tab->as_int64() >= 0) tab_id = tab->as_int64();
  if (tab && tab->is_uint64() &&
      tab->as_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    tab_id = static_cast<std::int64_t>(tab->as_uint64());
  }
  if (tab_id < 0) return ok();
  const std::string lease_id(id_value->as_string());
  auto saved = update_extension_bridge_state([&](ExtensionBridgeState& state) -> Status {
    auto found = std::ranges::find(state.task_leases, lease_id, &BrowserTaskLease::lease_id);
    if (found == state.task_leases.end()) return fail("browser_task_lease_missing");
    if (!shared_helpers::is_browser_task_lease_live(lease_view(state), *found)) {
      return fail("browser_task_ended_or_stale");
    }
    if (found->tab_id && *found->tab_id != tab_id) return fail("browser_task_target_changed");
    const bool reserved = std::ranges::any_of(state.task_leases, [&](const BrowserTaskLease& l) {
      return l.lease_id != lease_id && l.active && l.tab_id == tab_id;
    });
    if (reserved) return fail("browser_task_tab_reserved");
    found->tab_id = tab_id;
    return ok();
  });
  if (!saved) return fail(saved.error());
  return ok();
}

bj::value browser_task_lease_state() {
  const ExtensionBridgeState state = load_extension_bridge_state();
  const auto view = lease_view(state);
  bj::array active;
  for (const BrowserTaskLease& lease : state.task_leases) {
    if (shared_helpers::is_browser_task_lease_live(view, lease))
      active.emplace_back(lease.lease_id);
  }
  return bj::object{
      {"activeLeaseIds", std::move(active)},
      {"epoch", state.task_lease_epoch ? bj::value(*state.task_lease_epoch) : bj::value(nullptr)}};
}

Status confirm_browser_task_worker_epoch(std::string_view epoch) {
  if (epoch.empty() || epoch.size() > 128) return fail("browser_task_worker_epoch_required");
  if (load_extension_bridge_state().task_lease_epoch == epoch) return ok();
  auto saved = update_extension_bridge_state([&](ExtensionBridgeState& state) -> Status {
    state.task_lease_epoch = std::string(epoch);
    return ok();
  });
  if (!saved) return fail(saved.error());
  return ok();
}

}  // namespace nuvra::domain::browser_extension
