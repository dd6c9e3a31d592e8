/*
 * Keeps browser extension invocations as one JSON file each and moves them from pending through
 * acked to succeeded or failed. Admission writes the record, a poll hands out the oldest pending
 * one, and the extension's acknowledgement and result rewrite it. Status changes read, check and
 * write under one pair of locks, while listings and single loads read without them. An invocation
 * carrying a task lease is also tied to the leases in the bridge state, which has a lock of its
 * own; ending a run releases its leases first and then fails its open invocations.
 */
#include "domain/browser_extension/invocations/invocation_store.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/browser_extension/bridge_state.h"
#include "domain/browser_extension/browser_sessions.h"
#include "domain/browser_extension/capability_catalog.h"
#include "domain/browser_extension/domain_rules.h"
#include "domain/execution_ledger/browser_task_checks.h"
#include "domain/shared_helpers/browser_task_leases.h"
#include "storage/atomic_file.h"
#include "storage/file_lock.h"
#include "utils/ids.h"
#include "utils/json_members.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::browser_extension {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// The desktop program holds the lock file while it writes; wait for it rather than fail.
constexpr std::chrono::seconds kLockWait{30};

// Not recursive: code that holds it must not call another function here that takes the invocation
// lock, or the thread blocks on itself.
std::mutex& invocation_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Both locks of an invocation writer: this process's mutex, then the lock file the desktop
// program takes too.
struct InvocationLock {
  std::unique_lock<std::mutex> process;
  // Members are destroyed in reverse order, so the file lock goes before the mutex. The next
  // thread of this process then finds the file already released.
  storage::FileLock file;
};

// The mutex comes first so that one thread of this process at a time waits for the file. The
// folder is created before locking because the lock file lives in it. An empty lock result means
// the wait ran out and is reported as busy.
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

// The record of the invocation's file; its text too when the caller asks for it.
Result<BrowserExtensionInvocationRecord> read_locked(std::string_view id,
                                                     std::string* text = nullptr) {
  auto bytes = storage::read_file_if_exists(extension_invocation_path(id));
  if (!bytes) return fail("read invocation {} failed: {}", id, bytes.error().text());
  if (!*bytes) return fail("read invocation {} failed: No such file or directory", id);
  auto parsed = parse_browser_extension_invocation(**bytes);
  if (!parsed) return fail("parse invocation {} failed: {}", id, parsed.error().text());
  if (text != nullptr) *text = std::move(**bytes);
  return parsed;
}

// The caller must hold the invocation lock from its read to this write, or a change made in
// between would be overwritten. The atomic write is what lets the listings read files without that
// lock.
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

// Builds a separate value for the shared lease helpers. Leases changed in it do not reach the
// state unless the caller copies them back, as end_browser_task_run does.
shared_helpers::BrowserExtensionBridgeState lease_view(const ExtensionBridgeState& state) {
  return {state.task_leases, state.task_lease_epoch, state.session_id};
}

// A time equal to now counts as past. Text that does not parse does not, so a record with an
// unreadable expiry is not timed out by the sweep.
bool past(std::string_view when, Timestamp now) {
  auto at = parse_rfc3339(when);
  return at && *at <= now;
}

// Doubles as the list of capabilities that can be admitted: an id without a row here is refused by
// admit_browser_extension_invocation.
constexpr std::pair<std::string_view, std::string_view> kCapabilityCategories[] = {
    {"browser.observe", "current_page_read"},
    {"browser.handoff", "current_page_read"},
    {"browser.navigate", "current_page_read"},
    {"browser.screenshot", "current_page_screenshot"},
    {"browser.click", "current_page_interaction"},
    {"browser.type", "current_page_interaction"},
    {"browser.scroll", "current_page_interaction"},
    {"browser.upload_file", "file_transfer"},
    {"browser.download_file", "file_transfer"},
    {"browser.submit_form", "external_effect"}};

constexpr std::uint64_t kDefaultTimeoutMs = 30000;
constexpr std::uint64_t kMinTimeoutMs = 1000;
constexpr std::uint64_t kMaxTimeoutMs = 120000;
constexpr std::size_t kKeptInvocations = 100;
// Equal to the number of records pruning keeps, so a sweep over the newest 100 covers what an
// admission leaves behind.
constexpr std::size_t kSweptInvocations = 100;

struct ListedInvocation {
  fs::path path;
  BrowserExtensionInvocationRecord record;
};

// One parse per file version: a listing re-reads a file only when its size or last-write time
// changed; one that did not parse stays unread until it changes.
struct CachedInvocation {
  fs::file_time_type written;
  std::uintmax_t size = 0;
  std::optional<BrowserExtensionInvocationRecord> record;
};

std::mutex& cache_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Guarded by cache_mutex, which a listing holds for its whole scan. Use the reference only while
// holding it.
std::map<fs::path, CachedInvocation>& invocation_cache() {
  static std::map<fs::path, CachedInvocation> cache;
  return cache;
}

// Every record of the folder that reads, newest createdAt first (equal texts keep the
// listing's order).
std::vector<ListedInvocation> listed_invocations() {
  std::vector<ListedInvocation> out;
  std::error_code ec;
  fs::directory_iterator it(extension_invocations_dir(), ec);
  // A folder that cannot be opened, such as one not yet created, reads as no invocations rather
  // than as an error.
  if (ec) return out;
  std::lock_guard lock(cache_mutex());
  auto& cache = invocation_cache();
  std::set<fs::path> seen;
  for (const auto& entry : it) {
    if (entry.path().extension() != ".json") continue;
    std::error_code stat_ec;
    const auto written = entry.last_write_time(stat_ec);
    // A file can vanish between the directory step and these queries; it is then left out of this
    // listing, and its cache entry is dropped below.
    if (stat_ec) continue;
    const auto size = entry.file_size(stat_ec);
    if (stat_ec) continue;
    seen.insert(entry.path());
    auto cached = cache.find(entry.path());
    if (cached == cache.end() || cached->second.written != written || cached->second.size != size) {
      CachedInvocation fresh{.written = written, .size = size, .record = std::nullopt};
      if (auto bytes = storage::read_file_if_exists(entry.path()); bytes && *bytes) {
        if (auto parsed = parse_browser_extension_invocation(**bytes)) {
          fresh.record = std::move(*parsed);
        }
      }
      cached = cache.insert_or_assign(entry.path(), std::move(fresh)).first;
    }
    // The record is copied, not moved, because the cache keeps its own for the next listing.
    if (cached->second.record) out.push_back({entry.path(), *cached->second.record});
  }
  // Forgets files that are gone, so the cache stays no larger than the folder instead of growing
  // with each invocation ever seen.
  std::erase_if(cache, [&](const auto& item) { return !seen.contains(item.first); });
  std::ranges::stable_sort(out, [](const ListedInvocation& a, const ListedInvocation& b) {
    return a.record.created_at > b.record.created_at;
  });
  return out;
}

// Keeps the 100 newest records that parse; the first deletion that fails is the answer.
Status prune_invocations() {
  const auto listed = listed_invocations();
  // The list is newest first, so the indexes from 100 up are the oldest: with 103 records, 100,
  // 101 and 102 are deleted. Files that do not parse are not in the list, so they neither count
  // nor get removed.
  for (std::size_t i = kKeptInvocations; i < listed.size(); ++i) {
    std::error_code ec;
    fs::remove(listed[i].path, ec);
    // A file another admission's prune removed first is gone as wanted.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return fail("remove old invocation {} failed: {}", listed[i].path.string(), ec.message());
    }
  }
  return ok();
}

const bj::value* at_key(const bj::value& v, std::string_view key) {
  const bj::object* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

bj::value text_or_null(const std::optional<std::string>& text) {
  return text ? bj::value(*text) : bj::value(nullptr);
}

}  // namespace

fs::path extension_invocations_dir() { return extension_state_dir() / "invocations"; }

fs::path extension_invocation_path(std::string_view invocation_id) {
  // One "_" for each character, so an id with letters beyond ASCII names the same file in
  // every program that keeps these documents.
  std::string name;
  // The loop looks at a character's first byte and then steps over the whole character. "bxi-é1"
  // becomes "bxi-_1.json", with one "_" for the two bytes of "é". Dots and slashes are replaced as
  // well, so "../a" becomes "___a.json" inside the folder.
  for (std::size_t i = 0; i < invocation_id.size();) {
    const char c = invocation_id[i];
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    name += keep ? c : '_';
    (void)next_utf8_scalar(invocation_id, i);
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

// An ended invocation is not changed again: a late result or failure for one gets the stored
// record back. The sweep here stores timeouts as "failed" with an error code, and "expired" is
// accepted as ended too.
bool is_terminal_invocation_status(std::string_view status) {
  return status == "succeeded" || status == "failed" || status == "expired";
}

// Reads without the invocation lock and gives nothing for both a missing and an unreadable file.
// The answer can be out of date at once, so code that goes on to write must read again under the
// lock.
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
  for (auto& listed : listed_invocations()) {
    // A limit of 0 is treated as 1, so asking for none still returns the newest record if there is
    // one.
    if (out.size() >= std::max<std::size_t>(limit, 1)) break;
    out.push_back(std::move(listed.record));
  }
  return out;
}

std::optional<std::string_view> default_permission_category(std::string_view capability_id) {
  for (const auto& [capability, category] : kCapabilityCategories) {
    if (capability == capability_id) return category;
  }
  return std::nullopt;
}

// Checks the whole request before touching the disk, so a refused one leaves no file. The lease in
// the request is not checked here; that happens when the extension acknowledges or completes.
Result<BrowserExtensionInvocationRecord> admit_browser_extension_invocation(
    const InvocationAdmission& a) {
  const std::string capability(trim(a.capability_id));
  const auto default_category = default_permission_category(capability);
  if (!default_category) {
    return fail("unsupported browser extension capability: {}", a.capability_id);
  }
  std::optional<std::string> role;
  // The user's browser is stored as no role at all. Blank and "user_browser" therefore both leave
  // it empty, and the poll reads an empty role back as "user_browser".
  if (a.target_instance_role) {
    std::string trimmed(trim(*a.target_instance_role));
    if (trimmed == "agent_browser" || trimmed == "vm_browser") {
      role = std::move(trimmed);
    } else if (!trimmed.empty() && trimmed != "user_browser") {
      return fail("unsupported browser extension instance role: {}", trimmed);
    }
  }
  if (capability == "browser.handoff" && !role) {
    return fail("browser.handoff is only sent to the assistant browser");
  }
  const Timestamp now = std::chrono::system_clock::now();
  // A given timeout is held to 1 to 120 seconds: 500 becomes 1000 and 200000 becomes 120000.
  // Without one it is 30000, so a record created at 12:00:00 expires at 12:00:30.
  const std::uint64_t timeout_ms =
      a.timeout_ms ? std::clamp(*a.timeout_ms, kMinTimeoutMs, kMaxTimeoutMs) : kDefaultTimeoutMs;
  BrowserExtensionInvocationRecord r;
  r.invocation_id = "bxi-" + new_uuid_v4();
  r.capability_id = capability;
  r.provider_id = "nuvra-chrome-extension";
  r.status = "pending";
  r.public_status = "queued";
  r.created_at = format_rfc3339(now);
  r.updated_at = r.created_at;
  r.expires_at = format_rfc3339(now + std::chrono::milliseconds(timeout_ms));
  r.organization_id = a.organization_id;
  r.role_id = a.role_id;
  r.flow_run_id = a.flow_run_id;
  r.tab_binding_id = a.tab_binding_id;
  r.browser_tab_id = a.browser_tab_id;
  r.url = a.url;
  r.title = a.title;
  r.permission_category = a.permission_category.value_or(std::string(*default_category));
  r.permission_grant_id = a.permission_grant_id;
  r.target_instance_role = role;
  r.request_json = a.request_json;
  {
    // The block releases the lock before pruning, which scans the folder and takes only the cache
    // lock. If pruning fails, the caller gets an error although the new record is already written.
    NUVRA_TRY_LET(InvocationLock lock, lock_invocations());
    NUVRA_TRY(write_record(r));
  }
  NUVRA_TRY(prune_invocations());
  if (role == "agent_browser") touch_agent_browser_activity();
  return r;
}

Result<BrowserExtensionInvocationRecord> acknowledge_browser_extension_invocation(
    std::string_view invocation_id) {
  NUVRA_TRY_LET(InvocationLock lock, lock_invocations());
  std::string stored;
  NUVRA_TRY_LET(BrowserExtensionInvocationRecord r, read_locked(invocation_id, &stored));
  NUVRA_TRY(check_invocation_lease(r, stored));
  // Accepting "acked" lets the extension repeat an acknowledgement whose answer it lost; the
  // repeat only renews the times. An ended invocation cannot be set running again.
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
  // The first look is made without the lock. An invocation that has already ended is returned as
  // it stands, which makes a repeated report harmless and keeps its tab from being bound to the
  // lease.
  if (auto seen = load_browser_extension_invocation(invocation_id)) {
    if (is_terminal_invocation_status(seen->status)) return std::move(*seen);
    // Runs before the invocation lock is taken, so the bridge state lock is not requested while
    // holding it. The lease check below then sees the tab just bound.
    NUVRA_TRY(bind_lease_tab_from_report(seen->request_json, result));
  }
  NUVRA_TRY_LET(InvocationLock lock, lock_invocations());
  std::string stored;
  NUVRA_TRY_LET(BrowserExtensionInvocationRecord r, read_locked(invocation_id, &stored));
  NUVRA_TRY(check_invocation_lease(r, stored));
  // Stricter than failing, which also accepts "pending": a result counts only after the extension
  // has acknowledged the work.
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

// The lease is deliberately left unchecked, unlike in acknowledging and completing.
// end_browser_task_run releases a run's leases before it fails the run's invocations, and a check
// here would refuse exactly those.
Result<BrowserExtensionInvocationRecord> fail_browser_extension_invocation(
    std::string_view invocation_id, const bj::value& error) {
  if (auto seen = load_browser_extension_invocation(invocation_id);
      seen && is_terminal_invocation_status(seen->status)) {
    return std::move(*seen);
  }
  // Declared outside the block so that the run event below is recorded after the invocation lock
  // has been released.
  BrowserExtensionInvocationRecord r;
  {
    NUVRA_TRY_LET(InvocationLock lock, lock_invocations());
    NUVRA_TRY_ASSIGN(r, read_locked(invocation_id));
    // Ended since the unlocked read (the other program got there first): as if ended before.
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
  }
  const auto descriptor = find_browser_capability(r.capability_id);
  record_failed_invocation_run(
      r, fmt::format("Nuvra could not complete {} in Chrome.", r.capability_id),
      bj::object{{"capabilityId", r.capability_id},
                 {"riskLevel", descriptor ? bj::value(descriptor->risk_level) : bj::value(nullptr)},
                 {"error", r.error_json ? *r.error_json : bj::value(nullptr)}});
  return r;
}

// Collects the ids of artifacts the result names and adds them, with the URL and its host, to the
// event data. A URL or domain the caller already put there is kept. Data that is not an object is
// passed on unchanged.
void record_failed_invocation_run(const BrowserExtensionInvocationRecord& invocation,
                                  std::string_view message, bj::value data) {
  std::vector<std::string> refs;
  if (invocation.result_json) {
    const bj::value& result = *invocation.result_json;
    for (std::string_view key : {"artifactId", "capabilityRunId"}) {
      if (const bj::value* v = at_key(result, key); v && v->is_string()) {
        refs.emplace_back(v->as_string());
      }
    }
    if (const bj::value* transfer = at_key(result, "fileTransfer")) {
      if (const bj::value* v = at_key(*transfer, "fileTransferId"); v && v->is_string()) {
        refs.emplace_back(v->as_string());
      }
    }
  }
  if (bj::object* o = data.if_object()) {
    if (!o->contains("url")) (*o)["url"] = text_or_null(invocation.url);
    if (!o->contains("domain")) {
      (*o)["domain"] = text_or_null(invocation.url ? normalize_url_host(*invocation.url)
                                                   : std::optional<std::string>());
    }
    if (!refs.empty()) {
      bj::array list;
      for (auto& ref : refs) list.emplace_back(ref);
      (*o)["artifactRefs"] = std::move(list);
    }
  }
  // The invocation's failure stands on its own; a state that cannot take the note loses it.
  (void)record_session_run_event(invocation.browser_tab_id, invocation.url, "failed", "error",
                                 message, data);
}

std::vector<std::string> sweep_browser_extension_invocations() {
  const Timestamp now = std::chrono::system_clock::now();
  const bj::value timeout{
      {"code", "invocation_timeout"},
      {"message", "Nuvra Chrome Extension invocation timed out before completion"}};
  std::vector<std::string> failed;
  for (const auto& r : list_browser_extension_invocations(kSweptInvocations)) {
    if (r.status != "pending" && r.status != "acked") continue;
    if (!past(r.expires_at, now)) continue;
    auto done = fail_browser_extension_invocation(r.invocation_id, timeout);
    // Failing an invocation that has just ended otherwise also returns its stored record without
    // an error. Comparing status and error keeps one that succeeded at the last moment out of the
    // timed-out list.
    if (done && done->status == "failed" && done->error_json == timeout) {
      failed.push_back(r.invocation_id);
    }
  }
  return failed;
}

// Sweeps first so that overdue work is not handed out. Nothing is reserved: the record stays
// pending until it is acknowledged, and a caller uses skip to leave out ids it does not want
// returned.
std::optional<BrowserExtensionInvocationRecord> next_pending_browser_extension_invocation(
    std::string_view role, const std::vector<std::string>& skip) {
  // A sweep that cannot write leaves the overdue ones pending; the next poll tries again.
  (void)sweep_browser_extension_invocations();
  std::optional<BrowserExtensionInvocationRecord> best;
  for (auto& r : list_browser_extension_invocations(kSweptInvocations)) {
    if (r.status != "pending") continue;
    if (r.target_instance_role.value_or("user_browser") != role) continue;
    if (std::ranges::find(skip, r.invocation_id) != skip.end()) continue;
    // The list runs newest first, so the search goes on to the end to find the oldest. With
    // records from 10:00, 10:01 and 10:02 the 10:00 one wins, giving first come, first served.
    if (!best || r.created_at < best->created_at) best = std::move(r);
  }
  return best;
}

Status end_browser_task_run(std::string_view run_id_in) {
  // Blanks make no run; any other id is matched exactly as the leases hold it, blanks included.
  if (trim(run_id_in).empty()) return ok();
  const std::string run_id(run_id_in);
  std::error_code ec;
  // Without a state file there are no leases to release, so the call ends here and leaves
  // invocations alone.
  if (!fs::exists(extension_state_file_path(), ec)) return ok();
  const bool over = execution_ledger::is_browser_task_run_terminal(run_id);
  auto released = with_extension_state_lock([&](ExtensionBridgeState& state) -> Status {
    // Leases are released before invocations are failed, so that an action of this run
    // acknowledged in between is already refused by the lease check. For a run the ledger calls
    // ended, its leases are removed outright; otherwise they stay as the release left them.
    auto view = lease_view(state);
    shared_helpers::release_run_task_leases(view, run_id);
    if (over) {
      std::erase_if(view.task_leases,
                    [&](const BrowserTaskLease& lease) { return lease.run_id == run_id; });
    }
    state.task_leases = std::move(view.task_leases);
    return ok();
  });
  if (!released) return fail(released.error());
  const bj::value ended{
      {"code", "browser_task_ended"},
      {"message",
       "The owning run ended. A dispatched action may have an unknown outcome; do not replay it."}};
  for (const auto& r : list_browser_extension_invocations(kSweptInvocations)) {
    if (r.status != "pending" && r.status != "acked") continue;
    const bj::value* lease = at_key(r.request_json, "taskLease");
    const bj::value* owner = lease ? at_key(*lease, "runId") : nullptr;
    if (owner == nullptr || !owner->is_string() || owner->as_string() != run_id) continue;
    // The first failure to write stops the loop and is returned. Calling again is fine, since
    // invocations already failed are no longer open and are passed over.
    NUVRA_TRY(fail_browser_extension_invocation(r.invocation_id, ended));
  }
  return ok();
}

Status end_browser_task_runs_on_tab(std::uint64_t tab_id) {
  std::vector<std::string> runs;
  // Works from a copy of the state and lists each run once, because ending a run takes the state
  // lock and changes the leases being walked. A lease with no tab yet matches no tab id.
  for (const BrowserTaskLease& lease : load_extension_bridge_state().task_leases) {
    if (lease.active && lease.tab_id == tab_id &&
        std::ranges::find(runs, lease.run_id) == runs.end()) {
      runs.push_back(lease.run_id);
    }
  }
  for (const std::string& run : runs) NUVRA_TRY(end_browser_task_run(run));
  return ok();
}

Result<BrowserWorkSession> claim_browser_tab_for_work_session(BrowserWorkSession claim) {
  if (trim(claim.url).empty()) return fail("browser session url is required");
  // Runs still working on the tab are ended before the session is claimed; if that fails, no claim
  // is made.
  NUVRA_TRY(end_browser_task_runs_on_tab(claim.browser_tab_id));
  return claim_browser_session(std::move(claim));
}

// An invocation without a lease passes. Otherwise the lease must parse, its run must pass the
// owner check, and it must be live and agree with the stored lease on task, run and session.
// stored_text is the file's own text from the same locked read.
Status check_invocation_lease(const BrowserExtensionInvocationRecord& invocation,
                              std::string_view stored_text) {
  const bj::object* request = invocation.request_json.if_object();
  const bj::value* raw = request ? request->if_contains("taskLease") : nullptr;
  if (raw == nullptr) return ok();
  // The request is a free value, which kept only the last of a key named twice; the lease in
  // it is a record, read again from the file's text then, where a doubled key refuses.
  const std::optional<std::string_view> doubled =
      stored_text.empty() ? std::nullopt
                          : json::doubled_member_text(stored_text, "requestJson", {"taskLease"});
  auto lease = doubled ? from_json_text<BrowserTaskLease>(*doubled)
                       : from_json_value<BrowserTaskLease>(*raw);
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
  // Tabs conflict only when both sides name one. A lease not yet bound, or an invocation without a
  // tab, passes this part.
  const bool tabs_differ =
      stored->tab_id && invocation.browser_tab_id && *stored->tab_id != *invocation.browser_tab_id;
  if (stored->task_id != lease->task_id || stored->run_id != lease->run_id ||
      stored->session_id != lease->session_id || tabs_differ) {
    return fail("browser_task_owner_or_target_mismatch");
  }
  return ok();
}

// Fixes a lease to the tab the extension reports having used. A request without a lease id, or a
// report without a usable tab number, is no error and changes nothing.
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
  std::optional<std::uint64_t> reported;
  // The JSON parser stores a number as unsigned only when it is too large for the signed type, so
  // both forms are looked at. A negative, fractional or text tab id counts as not reported.
  if (tab && tab->is_int64() && tab->as_int64() >= 0) {
    reported = static_cast<std::uint64_t>(tab->as_int64());
  }
  if (tab && tab->is_uint64()) reported = tab->as_uint64();
  if (!reported) return ok();
  const std::uint64_t tab_id = *reported;
  const std::string lease_id(id_value->as_string());
  auto saved = with_extension_state_lock([&](ExtensionBridgeState& state) -> Status {
    auto found = std::ranges::find(state.task_leases, lease_id, &BrowserTaskLease::lease_id);
    if (found == state.task_leases.end()) return fail("browser_task_lease_missing");
    if (!shared_helpers::is_browser_task_lease_live(lease_view(state), *found)) {
      return fail("browser_task_ended_or_stale");
    }
    // A bound lease keeps its tab: reporting 7 again for a lease on 7 is accepted, while 8 is
    // refused. The tab must also not belong to another active lease, so two tasks do not drive the
    // same tab.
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

// Lists the leases that are live under the same test that guards invocations, with the epoch from
// the same read of the state so that the two belong together.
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
  // An epoch that is already stored returns without taking the lock or rewriting the state, which
  // keeps repeated confirmations cheap. The length limit of 128 is in bytes.
  if (load_extension_bridge_state().task_lease_epoch == epoch) return ok();
  auto saved = with_extension_state_lock([&](ExtensionBridgeState& state) -> Status {
    state.task_lease_epoch = std::string(epoch);
    return ok();
  });
  if (!saved) return fail(saved.error());
  return ok();
}

}  // namespace nuvra::domain::browser_extension
