// The component store: active record reads and writes, leases, the prune plan and the lease
// heartbeat thread.
#include "storage/component_store.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "utils/logging.h"

namespace nuvra::record {

// `out` is set only after parse_rfc3339 accepts the text, so a failed read leaves the caller's
// value as it was. A malformed time is reported with the parser's own message.
bool Codec<storage::StoreTimestamp>::read(json::TextReader& r, storage::StoreTimestamp& out) {
  std::string text;
  if (!r.read_string(text, "an RFC 3339 formatted date and time string")) return false;
  Result<Timestamp> parsed = parse_rfc3339(text);
  if (!parsed) return r.fail_here(parsed.error().text());
  out.value = *parsed;
  return true;
}

// The same rules for a JSON value that is already built. Both overloads go through parse_rfc3339
// and must keep doing so, or a record could load by one route and be refused by the other.
bool Codec<storage::StoreTimestamp>::read(ValueReader& r, const boost::json::value& v,
                                          storage::StoreTimestamp& out) {
  std::string text;
  if (!value_string(r, v, text)) return false;
  Result<Timestamp> parsed = parse_rfc3339(text);
  if (!parsed) return r.fail(parsed.error().text());
  out.value = *parsed;
  return true;
}

void Codec<storage::StoreTimestamp>::write(json::Writer& w, const storage::StoreTimestamp& v) {
  w.string(format_rfc3339_z(v.value));
}

void Codec<storage::StoreTimestamp>::to_value(boost::json::value& out,
                                              const storage::StoreTimestamp& v) {
  out = format_rfc3339_z(v.value);
}

}  // namespace nuvra::record

namespace nuvra::storage {

namespace {

constexpr std::string_view kIdLabel = "component id";
constexpr std::string_view kVersionLabel = "component version";
constexpr std::string_view kTargetLabel = "component target";
constexpr std::string_view kPairingError = "component previous version and target must be paired";

namespace fs = std::filesystem;

std::string system_message(int error) {
  return std::error_code(error, std::system_category()).message();
}

// Appends to the whole name instead of replacing the extension: "active.json" with ".tmp" gives
// "active.json.tmp". The result stays in the same folder, so a rename between the two names stays
// within one folder.
fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path result = path;
  result += std::string(suffix);
  return result;
}

// Looks at the entry itself, so a dangling link counts as present and is not mistaken for a free
// name. A lookup that fails gives false.
bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Turns the "no such file" answer into an ENOENT error, for callers that have already seen the
// file and treat its absence as one more failed read.
Result<std::string> read_whole_file(const fs::path& path) {
  Result<std::optional<std::string>> text = read_file_if_exists(path);
  if (!text) return fail(text.error());
  if (!*text) return fail(system_message(ENOENT));
  return std::move(**text);
}

// The checks a stored record must pass, shared by the reader and the writer.
Status check_manifest(std::string_view id, const ComponentActiveManifest& m) {
  NUVRA_TRY(validate_component_coordinates(id, m.active_version, m.active_target));
  // Both or neither: a previous version without its target names no folder to roll back to, so the
  // whole record is refused.
  if (m.previous_version.has_value() != m.previous_target.has_value()) {
    return fail(std::string(kPairingError));
  }
  // Testing the version alone is enough, since the check above has made sure that the target is
  // set whenever the version is.
  if (m.previous_version) {
    NUVRA_TRY(validate_component_coordinates(id, *m.previous_version, *m.previous_target));
  }
  return ok();
}

enum class ReadOutcome { kMissing, kRead };

// Reads `path` into `text`; a missing file is an answer, any other failure the read error.
Result<ReadOutcome> read_if_present(const fs::path& path, std::string& text) {
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  // A status that cannot be obtained counts as missing too, whatever the cause. Only a failure
  // after this point can become a read error.
  if (ec || !fs::exists(status)) return ReadOutcome::kMissing;
  Result<std::string> read = read_whole_file(path);
  if (!read) {
    // Renamed away between the check and the open: a write is swapping it.
    if (!exists_no_follow(path)) return ReadOutcome::kMissing;
    return fail("read component active manifest failed: {}", read.error());
  }
  text = std::move(*read);
  return ReadOutcome::kRead;
}

// Looks at active.json, then ".previous", then active.json again, to match the order of renames in
// write_component_active_manifest. If the writer moves the record aside after the first look, the
// second finds the copy; if it has also finished and deleted the copy by then, the third finds the
// new record. The text is returned unparsed.
Result<std::optional<std::string>> read_active_text(const fs::path& component_dir) {
  const fs::path active = component_dir / kActiveManifestFileName;
  const fs::path previous = with_suffix(active, ".previous");
  std::string text;
  ReadOutcome outcome = ReadOutcome::kMissing;
  NUVRA_TRY_ASSIGN(outcome, read_if_present(active, text));
  if (outcome == ReadOutcome::kRead) return std::optional<std::string>(std::move(text));
  // No folder, no record in it at this moment: nothing is installed and no write is swapping.
  std::error_code ec;
  if (!fs::exists(fs::status(component_dir, ec))) return std::optional<std::string>();
  // Without active.json, a ".previous" copy is the last complete record: a write moved it
  // aside and has not (or never will have) put the new one in place.
  NUVRA_TRY_ASSIGN(outcome, read_if_present(previous, text));
  if (outcome == ReadOutcome::kRead) return std::optional<std::string>(std::move(text));
  // The write may have finished between the two looks.
  NUVRA_TRY_ASSIGN(outcome, read_if_present(active, text));
  if (outcome == ReadOutcome::kRead) return std::optional<std::string>(std::move(text));
  return std::optional<std::string>();
}

Result<ComponentLease> take_lease(const fs::path& root, std::string_view id,
                                  std::string_view version, std::string_view target,
                                  std::string_view process_instance_id, Timestamp now,
                                  std::chrono::nanoseconds length) {
  // All four names are checked before any of them becomes part of a path or of the lease text.
  NUVRA_TRY(validate_component_coordinates(id, version, target));
  NUVRA_TRY(validate_path_segment(process_instance_id, "component lease process instance"));
  const fs::path dir = join_component_path(root, id, version, target);
  std::error_code ec;
  // A lease never creates the folder it protects, so a pair that was pruned or never installed is
  // an error here.
  if (!fs::is_directory(dir, ec)) return fail("component lease target is not installed");

  ComponentLeaseManifest lease;
  lease.schema_version = 1;
  lease.owner_pid = static_cast<std::uint32_t>(::getpid());
  lease.process_instance_id = std::string(process_instance_id);
  // The expiry counts from this call's `now`, not from the old expiry. With a length of 90 s, a
  // lease taken at 12:00:00 ends at 12:01:30, and renewing it at 12:01:00 moves the end to
  // 12:02:30.
  lease.expires_at = now + length;
  const std::string text = to_json_text(lease, json::Style::kCompact);

  // There is one lease file per target folder, whatever the process instance, so a new lease takes
  // the place of the one before it. The text goes to the ".tmp" name first, and a failed write
  // leaves the current lease untouched.
  const fs::path destination = dir / kLeaseFileName;
  const fs::path temporary = with_suffix(destination, ".tmp");
  if (Status s = write_file_synced(temporary, text); !s) {
    return fail("write component lease failed: {}", s.error());
  }
  NUVRA_TRY(replace_file_with_backup(temporary, destination));
  return ComponentLease{destination, std::move(lease)};
}

// Whether the folder holds a live lease; a lease that is stale or unreadable is removed.
bool has_live_lease(const fs::path& dir, Timestamp now, std::chrono::nanoseconds grace) {
  const fs::path path = dir / kLeaseFileName;
  // A dangling link passes this test, fails the read below and is then removed like any unreadable
  // lease.
  if (!exists_no_follow(path)) return false;
  Result<std::string> text = read_whole_file(path);
  if (text) {
    Result<ComponentLeaseManifest> lease = from_json_text<ComponentLeaseManifest>(*text);
    // The grace extends the life of an expired lease. One that expired at 12:00:00 with a grace of
    // 60 s is live at 12:00:59 and stale at 12:01:00, because the comparison is strict.
    if (lease && lease->expires_at.value > now - grace) return true;
  }
  std::error_code ignored;
  // A failed removal does not change the answer: the lease is stale either way, and the next look
  // tries again.
  fs::remove(path, ignored);
  return false;
}

// The folder names directly inside `dir`, sorted; entries that are not folders are skipped.
Result<std::vector<std::string>> list_folders(const fs::path& dir, std::string_view what,
                                              std::string_view entry_what) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail("read component {} failed: {}", what, ec.message());
  std::vector<std::string> names;
  // A failing increment turns the iterator into the end one, so the loop can finish without
  // reaching a break. The check of `ec` after the loop is what tells a failed listing from a
  // complete one.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    bool is_dir = it->is_directory(ec);
    if (ec) break;
    if (is_dir) names.push_back(it->path().filename().string());
  }
  if (ec) return fail("read component {} entry failed: {}", entry_what, ec.message());
  // Directory order is unspecified; sorting gives the prune plan the same order on each run over
  // the same folders.
  std::sort(names.begin(), names.end());
  return names;
}

// State shared by the heartbeat thread and the functions that start and stop it. The mutex guards
// `sleep`, `stopping` and `thread`; `started` is atomic and lets one caller alone create the
// thread.
struct HeartbeatState {
  std::mutex mutex;
  std::function<void(std::chrono::seconds)> sleep;
  std::atomic<bool> started{false};
  // The heartbeat thread, kept for the program's exit to stop and join.
  std::condition_variable wake;
  bool stopping = false;
  std::thread thread;
};

HeartbeatState& heartbeat_state() {
  // Never destroyed: the exit's stop may come late, while statics go away.
  static HeartbeatState* state = new HeartbeatState();
  return *state;
}

// Waits out the interval; false once the heartbeat is to stop.
bool heartbeat_sleep(std::chrono::seconds interval) {
  HeartbeatState& state = heartbeat_state();
  std::function<void(std::chrono::seconds)> sleep;
  {
    // The function is copied under the mutex and called without it. Holding the mutex through a
    // long sleep would block stop_component_lease_heartbeat before it could set `stopping`.
    std::lock_guard lock(state.mutex);
    sleep = state.sleep;
  }
  if (sleep) {
    // `wake` cannot cut a replaced sleep short, so a stop has to wait until this call returns;
    // `stopping` is then read afresh.
    sleep(interval);
    std::lock_guard lock(state.mutex);
    return !state.stopping;
  }
  std::unique_lock lock(state.mutex);
  // wait_for returns the predicate's value: true when stopping, false when the interval ran out,
  // hence the negation. The predicate is tested before the first wait, so a stop that came earlier
  // is not missed.
  return !state.wake.wait_for(lock, interval, [&] { return state.stopping; });
}

}  // namespace

ComponentActivation new_component_activation(std::string_view version, std::string_view target) {
  // `healthy_since` starts empty, and stays so in the stored record until mark_component_healthy
  // fills it.
  return ComponentActivation{std::string(version), std::string(target), now(), std::nullopt};
}

Status validate_component_coordinates(std::string_view id, std::string_view version,
                                      std::string_view target) {
  NUVRA_TRY(validate_path_segment(id, kIdLabel));
  NUVRA_TRY(validate_path_segment(version, kVersionLabel));
  NUVRA_TRY(validate_path_segment(target, kTargetLabel));
  return ok();
}

// Joins without checking. An absolute part would replace everything before it, as `root / "/x"`
// gives "/x", so the names must have passed validate_component_coordinates first.
fs::path join_component_path(const fs::path& root, std::string_view id, std::string_view version,
                             std::string_view target) {
  return root / fs::path(std::string(id)) / fs::path(std::string(version)) /
         fs::path(std::string(target));
}

Result<std::optional<ComponentActiveManifest>> load_component_active_manifest(const fs::path& root,
                                                                              std::string_view id) {
  NUVRA_TRY(validate_path_segment(id, kIdLabel));
  std::optional<std::string> text;
  NUVRA_TRY_ASSIGN(text, read_active_text(root / fs::path(std::string(id))));
  // No record is an empty result, but a record that does not parse or fails its checks is an
  // error, so a damaged file is not mistaken for a component that is not installed.
  if (!text) return std::optional<ComponentActiveManifest>();
  Result<ComponentActiveManifest> manifest = from_json_text<ComponentActiveManifest>(*text);
  if (!manifest) return fail("parse component active manifest failed: {}", manifest.error());
  NUVRA_TRY(check_manifest(id, *manifest));
  return std::optional<ComponentActiveManifest>(std::move(*manifest));
}

Result<std::optional<ActiveComponent>> load_active_component(const fs::path& root,
                                                             std::string_view id) {
  std::optional<ComponentActiveManifest> manifest;
  NUVRA_TRY_ASSIGN(manifest, load_component_active_manifest(root, id));
  if (!manifest) return std::optional<ActiveComponent>();
  // Must come before the manifest is moved from on the next line. The folder is not looked for, so
  // the returned path may not exist.
  fs::path dir = join_component_path(root, id, manifest->active_version, manifest->active_target);
  return std::optional<ActiveComponent>(ActiveComponent{std::move(*manifest), std::move(dir)});
}

// Replaces the record by two renames: active.json to ".previous", then ".tmp" to active.json. In
// the gap between them there is no active.json, and read_active_text falls back to the copy.
// Writers of one id share the ".tmp" and ".previous" names and no lock is taken here, so two such
// calls must not overlap.
Status write_component_active_manifest(const fs::path& root, std::string_view id,
                                       const ComponentActiveManifest& manifest) {
  // A bad id would place the files outside the store.
  NUVRA_TRY(validate_path_segment(id, kIdLabel));
  const fs::path dir = root / fs::path(std::string(id));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("create component root failed: {}", ec.message());

  // Writing a record that every later read refuses would lose the component.
  if (Status s = check_manifest(id, manifest); !s) {
    return fail("encode component active manifest failed: {}", s.error());
  }
  const std::string text = to_json_text(manifest, json::Style::kPretty);

  const fs::path active = dir / kActiveManifestFileName;
  const fs::path temporary = with_suffix(active, ".tmp");
  const fs::path previous = with_suffix(active, ".previous");
  // The new text is complete on its own name before the current record is touched, so a failure
  // here, such as a full disk, costs nothing.
  if (Status s = write_file_synced(temporary, text); !s) {
    return fail("write component active manifest failed: {}", s.error());
  }
  // A copy left from an earlier write has two cases. With active.json beside it, that write
  // stopped after its last rename, so the copy is the older record and can go.
  if (exists_no_follow(previous)) {
    // With no active.json, the left-over copy is the last complete record: it goes back
    // rather than away, so a failing swap below can still restore it.
    int rc = exists_no_follow(active) ? ::unlink(previous.c_str())
                                      : ::rename(previous.c_str(), active.c_str());
    if (rc != 0) return fail("remove stale active manifest failed: {}", system_message(errno));
  }
  // Remembers whether there is an old record to put back. A first install has none, and a failed
  // swap then simply leaves the component without a record.
  bool staged = false;
  if (exists_no_follow(active)) {
    if (::rename(active.c_str(), previous.c_str()) != 0) {
      return fail("stage active manifest failed: {}", system_message(errno));
    }
    staged = true;
  }
  if (::rename(temporary.c_str(), active.c_str()) != 0) {
    // The message is taken first, because the restoring rename can overwrite errno.
    std::string message = system_message(errno);
    if (staged) (void)::rename(previous.c_str(), active.c_str());
    return fail("activate component manifest failed: {}", message);
  }
  // A failure to delete is ignored: the new record is in place and readers look at active.json
  // first. The next write clears the copy.
  if (staged) (void)::unlink(previous.c_str());
  return ok();
}

Result<ComponentActiveManifest> activate_component_version(const fs::path& root,
                                                           std::string_view id,
                                                           const ComponentActivation& activation) {
  NUVRA_TRY(validate_component_coordinates(id, activation.version, activation.target));
  std::optional<ComponentActiveManifest> current;
  // A current record that cannot be loaded stops the activation, so it is not overwritten and its
  // previous pair is not lost unnoticed.
  NUVRA_TRY_ASSIGN(current, load_component_active_manifest(root, id));

  ComponentActiveManifest next;
  next.schema_version = 1;
  next.active_version = activation.version;
  next.active_target = activation.target;
  next.activated_at = activation.activated_at;
  // The health time comes from the activation alone. Activating the current pair again without one
  // clears the time that was stored.
  if (activation.healthy_since) next.healthy_since = *activation.healthy_since;
  if (current) {
    // Activating the active pair again keeps the old fallback; otherwise the record would name
    // itself as its own previous. With 1.2 active and 1.1 previous, activating 1.2 keeps 1.1,
    // while activating 1.3 makes 1.2 the previous and drops 1.1.
    if (current->active_version == activation.version &&
        current->active_target == activation.target) {
      next.previous_version = current->previous_version;
      next.previous_target = current->previous_target;
    } else {
      next.previous_version = current->active_version;
      next.previous_target = current->active_target;
    }
  }
  NUVRA_TRY(write_component_active_manifest(root, id, next));
  return next;
}

Result<std::optional<ComponentActiveManifest>> mark_component_healthy(const fs::path& root,
                                                                      std::string_view id,
                                                                      Timestamp now) {
  std::optional<ComponentActiveManifest> current;
  NUVRA_TRY_ASSIGN(current, load_component_active_manifest(root, id));
  // A component already marked is returned as it is, with no write. The first health time
  // therefore stands, and repeated calls do not put off the release of the previous version in
  // plan_component_prune.
  if (!current || current->healthy_since) return current;
  ComponentActiveManifest next = *current;
  next.schema_version = 1;
  next.healthy_since = now;
  NUVRA_TRY(write_component_active_manifest(root, id, next));
  return std::optional<ComponentActiveManifest>(std::move(next));
}

Result<std::optional<ComponentActiveManifest>> rollback_component(const fs::path& root,
                                                                  std::string_view id) {
  std::optional<ComponentActiveManifest> current;
  NUVRA_TRY_ASSIGN(current, load_component_active_manifest(root, id));
  // An empty result means that nothing was changed: there is no record, no previous pair, or, as
  // checked below, the previous folder is gone.
  if (!current || !current->previous_version || !current->previous_target) {
    return std::optional<ComponentActiveManifest>();
  }
  std::error_code ec;
  if (!fs::is_directory(
          join_component_path(root, id, *current->previous_version, *current->previous_target),
          ec)) {
    return std::optional<ComponentActiveManifest>();
  }
  // The two pairs trade places, so a second rollback undoes the first: 1.3 with previous 1.2
  // becomes 1.2 with previous 1.3. The health time is not carried over, so the pair just left is
  // kept from pruning until the restored one is marked healthy and the retention has passed.
  ComponentActiveManifest next;
  next.schema_version = 1;
  next.active_version = *current->previous_version;
  next.active_target = *current->previous_target;
  next.activated_at = now();
  next.previous_version = current->active_version;
  next.previous_target = current->active_target;
  NUVRA_TRY(write_component_active_manifest(root, id, next));
  return std::optional<ComponentActiveManifest>(std::move(next));
}

Result<fs::path> acquire_component_lease(const fs::path& root, std::string_view id,
                                         std::string_view version, std::string_view target,
                                         std::string_view process_instance_id, Timestamp now,
                                         std::chrono::nanoseconds length) {
  ComponentLease lease;
  NUVRA_TRY_ASSIGN(lease, take_lease(root, id, version, target, process_instance_id, now, length));
  return std::move(lease.path);
}

Result<std::optional<ComponentLease>> acquire_active_component_lease(
    const fs::path& root, std::string_view id, std::string_view process_instance_id, Timestamp now,
    std::chrono::nanoseconds length) {
  std::optional<ComponentActiveManifest> active;
  NUVRA_TRY_ASSIGN(active, load_component_active_manifest(root, id));
  // Having no active record is not an error, but a record whose folder is missing is one, reported
  // by take_lease.
  if (!active) return std::optional<ComponentLease>();
  ComponentLease lease;
  NUVRA_TRY_ASSIGN(lease, take_lease(root, id, active->active_version, active->active_target,
                                     process_instance_id, now, length));
  return std::optional<ComponentLease>(std::move(lease));
}

// Sorts the installs into groups and deletes none of them, though stale lease files are removed on
// the way. A folder that cannot be listed fails the whole call, so a partial plan is not returned.
Result<ComponentPrunePlan> plan_component_prune(const fs::path& root, std::string_view id,
                                                Timestamp now, std::chrono::nanoseconds grace) {
  std::optional<ComponentActiveManifest> active;
  NUVRA_TRY_ASSIGN(active, load_component_active_manifest(root, id));
  ComponentPrunePlan plan;
  // Without an active record nothing tells which install is in use, so the plan stays empty and
  // offers nothing for pruning.
  if (!active) return plan;

  // Retention runs from the health time, not from the activation. Without a health time the
  // previous pair is kept however old it is; with one, it is released at exactly
  // kPreviousRetention after it.
  const bool previous_released =
      active->healthy_since && now - active->healthy_since->value >= kPreviousRetention;
  const fs::path component_dir = root / fs::path(std::string(id));
  std::vector<std::string> versions;
  NUVRA_TRY_ASSIGN(versions, list_folders(component_dir, "versions", "version"));
  for (const std::string& version : versions) {
    std::vector<std::string> targets;
    NUVRA_TRY_ASSIGN(targets, list_folders(component_dir / version, "targets", "target"));
    for (const std::string& target : targets) {
      // Skipped before the lease check, so the active install appears in no group and its lease
      // file is left alone.
      if (version == active->active_version && target == active->active_target) continue;
      ComponentInstall install{version, target, component_dir / version / target};
      // An empty optional equals no string, so a record without a previous pair matches nothing
      // here.
      const bool is_previous =
          active->previous_version == version && active->previous_target == target;
      // The lease is tested first, so a previous install in use is listed as leased, and an
      // install long out of date stays out of `prunable` while its lease lives.
      if (has_live_lease(install.dir, now, grace)) {
        plan.leased.push_back(std::move(install));
      } else if (is_previous && !previous_released) {
        plan.retained_previous.push_back(std::move(install));
      } else {
        plan.prunable.push_back(std::move(install));
      }
    }
  }
  return plan;
}

void run_component_lease_heartbeat(fs::path root, std::string id, std::string version,
                                   std::string target, std::string process_instance_id) {
  // Sleeps before the first renewal, because start_runtime_payload_lease_heartbeat has already
  // taken the lease. A failed renewal is only logged and the next interval tries again. The
  // version and target are fixed at the start, so a later activation does not move the heartbeat.
  while (heartbeat_sleep(kLeaseHeartbeatInterval)) {
    Result<fs::path> lease = acquire_component_lease(root, id, version, target, process_instance_id,
                                                     now(), kDesktopLeaseLength);
    if (!lease) {
      NUVRA_LOG_WARN("nuvra::runtime_payload",
                     "[RuntimePayload] component lease heartbeat failed: {}", lease.error());
    }
  }
}

Status start_runtime_payload_lease_heartbeat(const fs::path& root) {
  std::optional<ComponentActiveManifest> active;
  NUVRA_TRY_ASSIGN(active, load_component_active_manifest(root, kRuntimePayloadComponentId));
  // Returns before `started` is set, so a call made once a record exists can still start the
  // thread.
  if (!active) return ok();
  std::string instance = fmt::format("desktop-{}", ::getpid());
  // Taken on the calling thread, so a failure reaches the caller and leaves `started` false for
  // another try. Later calls renew the lease here even though the thread is already running.
  NUVRA_TRY(acquire_component_lease(root, kRuntimePayloadComponentId, active->active_version,
                                    active->active_target, instance, now(), kDesktopLeaseLength));
  HeartbeatState& state = heartbeat_state();
  if (!state.started.exchange(true)) {
    std::lock_guard lock(state.mutex);
    // A stop that came first wins: no thread is created that nobody would join.
    if (state.stopping) return ok();
    // Assigned under the mutex, so a stop either sees the thread and joins it or has set
    // `stopping` before this point. The values are captured by copy because the thread outlives
    // this call.
    state.thread = std::thread([root, version = active->active_version,
                                target = active->active_target, instance = std::move(instance)] {
      // The kernel keeps 15 characters of a thread name.
      pthread_setname_np(pthread_self(), "nuvra-lease-hb");
      run_component_lease_heartbeat(root, std::string(kRuntimePayloadComponentId), version,
                                    target, instance);
    });
  }
  return ok();
}

void stop_component_lease_heartbeat() {
  HeartbeatState& state = heartbeat_state();
  std::thread ending;
  {
    std::lock_guard lock(state.mutex);
    state.stopping = true;
    // The thread is moved out under the mutex but joined without it, since heartbeat_sleep needs
    // the mutex to see `stopping` and the join would otherwise never end. A second call finds an
    // empty thread and returns. `stopping` stays true, so later starts create no thread.
    ending.swap(state.thread);
  }
  state.wake.notify_all();
  if (ending.joinable()) ending.join();
}

void set_lease_heartbeat_sleep_for_testing(std::function<void(std::chrono::seconds)> sleep) {
  HeartbeatState& state = heartbeat_state();
  std::lock_guard lock(state.mutex);
  // Takes effect at the next round of the heartbeat; a wait already under way is not cut short. An
  // empty function brings the timed wait back.
  state.sleep = std::move(sleep);
}

void reset_lease_heartbeat_for_testing() {
  // The old thread must be joined before `stopping` is cleared, or it could read false and carry
  // on beside a new one. The replaced sleep function is left in place.
  stop_component_lease_heartbeat();
  HeartbeatState& state = heartbeat_state();
  std::lock_guard lock(state.mutex);
  state.stopping = false;
  state.started.store(false);
}

}  // namespace nuvra::storage
