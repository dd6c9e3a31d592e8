// The hydrate in its fixed steps, the component swap with its roll-back, and the start-up
// check with its background hydrate.
#include "runtime_payload/install.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <mutex>

#include <boost/json/value.hpp>

#include "platform/environment.h"
#include "platform/process.h"
#include "runtime_payload/extract.h"
#include "runtime_payload/lock.h"
#include "runtime_payload/paths.h"
#include "runtime_payload/status.h"
#include "runtime_payload/validation.h"
#include "storage/atomic_file.h"
#include "storage/component_store.h"
#include "utils/blocking.h"
#include "utils/json_reader.h"
#include "utils/logging.h"
#include "utils/time.h"

namespace nuvra::runtime_payload {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Brings the installed payload in line with the manifest. hydrate_runtime_payload compares the
// two, takes the payload lock, compares again and prepares a private "install-" folder.
// run_runtime_payload_install_steps then extracts, validates, swaps and writes the marker in that
// order, so the active component is untouched until the new payload has passed its checks. The
// marker comes last and is read back for the final status. check_runtime_payload_on_startup
// decides whether a hydrate is due and whether it must be forced, and
// run_background_startup_hydrate runs one on the blocking pool and logs its outcome.
constexpr std::chrono::seconds kInstallerLeaseLength{7200};

// The steady clock keeps a change of the system time out of the measurement. Parts of a
// millisecond are dropped.
std::uint64_t elapsed_ms(SteadyClock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - since).count());
}

std::string os_error(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

std::mutex& marker_writer_mutex() {
  static std::mutex m;
  return m;
}
// The stored function is shared by all threads, so read or replace it only while holding
// marker_writer_mutex. When it is empty, the real marker file is written.
std::function<Status(const RuntimePayloadInstallMarker&)>& marker_writer() {
  static std::function<Status(const RuntimePayloadInstallMarker&)> writer;
  return writer;
}

// The writer is copied under the mutex and called after its release, so a slow write holds up
// nobody and a writer may replace itself without a deadlock.
Status write_marker(const RuntimePayloadInstallMarker& marker) {
  std::function<Status(const RuntimePayloadInstallMarker&)> writer;
  {
    std::lock_guard lock(marker_writer_mutex());
    writer = marker_writer();
  }
  return writer ? writer(marker) : write_runtime_payload_install_marker(marker);
}

// A rename moves a whole folder without copying its files. It fails when the two paths lie on
// different file systems, so the staging folder and the components folder have to share one.
bool renamed(const fs::path& from, const fs::path& to, std::error_code& ec) {
  fs::rename(from, to, ec);
  return !ec;
}

}  // namespace

// Passing an empty function brings the real marker file back.
void set_marker_writer_for_testing(
    std::function<Status(const RuntimePayloadInstallMarker&)> writer) {
  std::lock_guard lock(marker_writer_mutex());
  marker_writer() = std::move(writer);
}

Status remove_dir_if_exists(const fs::path& path) {
  std::error_code ec;
  // The path itself is examined, not what it points to, so a dangling symbolic link is found and
  // removed as well.
  if (!fs::exists(fs::symlink_status(path, ec))) return ok();
  fs::remove_all(path, ec);
  if (ec) return fail("删除目录失败({}): {}", path.string(), os_error(ec));
  return ok();
}

Result<fs::path> create_runtime_payload_staging_root() {
  const fs::path root = runtime_payload_temp_dir();
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail("创建 runtime payload staging 目录失败({}): {}", root.string(), os_error(ec));
  return root;
}

// Despite its name, this returns no manifest: it tells whether the manifest.json beside `dir`
// gives audioRuntime.sidecarCliVersion as the integer 2. For "payload/audio_runtime" it reads
// "payload/manifest.json". A missing, unreadable or malformed manifest answers false.
bool read_runtime_component_manifest(const fs::path& dir) {
  if (!dir.has_parent_path()) return false;
  const fs::path manifest = dir.parent_path() / "manifest.json";
  struct stat st;
  // lstat does not follow links, so a manifest that is a symbolic link answers false.
  if (::lstat(manifest.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto text = storage::read_file_if_exists(manifest);
  // The first test covers a failed read, the second a file that is not there.
  if (!text || !*text) return false;
  auto value = json::parse(**text);
  if (!value || !value->is_object()) return false;
  const auto* audio = value->as_object().if_contains("audioRuntime");
  if (audio == nullptr || !audio->is_object()) return false;
  const auto* version = audio->as_object().if_contains("sidecarCliVersion");
  if (version == nullptr) return false;
  // The parser may hold a whole number as signed or unsigned, so both are compared. A value
  // written as 2.0 is neither and answers false.
  if (version->is_uint64()) return version->as_uint64() == 2;
  if (version->is_int64()) return version->as_int64() == 2;
  return false;
}

// Stops an activation that would leave model files behind in the payload being replaced. It only
// looks and moves nothing. It passes when the audio folder is set by the environment, when the
// staged payload is not at sidecar CLI version 2, or when no component is active.
Status check_audio_model_migration(const fs::path& components, const fs::path& staged_payload,
                                   const std::optional<std::string>& audio_runtime_dir_env) {
  if (audio_runtime_dir_env) return ok();
  if (!read_runtime_component_manifest(staged_payload / "audio_runtime")) return ok();
  NUVRA_TRY_LET(auto active, storage::load_active_component(components, kComponentId));
  if (!active) return ok();
  const fs::path old_dir = active->dir / "audio_runtime" / "models";
  const fs::path new_dir = components / "runtime" / "audio" / "models";
  std::error_code ec;
  // An active payload without a models folder sets `ec` at once, so the loop does not run and the
  // check passes.
  for (fs::recursive_directory_iterator it(old_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const fs::path relative = fs::relative(it->path(), old_dir, ec);
    // Only presence is compared, not contents. For "a/b.bin" under the old folder,
    // "runtime/audio/models/a/b.bin" must exist under the components folder. The first file
    // without a counterpart ends the check.
    if (!path_exists(new_dir / relative)) {
      return fail(
          "audio-model-migration-required: {} is only in the active runtime payload; migrate "
          "model files from {} to {} at the same relative paths before activating sidecar CLI "
          "v2; no files were moved",
          relative.string(), old_dir.string(), new_dir.string());
    }
  }
  return ok();
}

Result<fs::path> install_runtime_payload_component(const fs::path& payload_dir,
                                                   std::string_view payload_version,
                                                   std::string_view target) {
  // Version and target become parts of the destination path below, so they are checked before any
  // path is built.
  NUVRA_TRY(storage::component_fields_present(kComponentId, payload_version, target));
  // This runs before the first rename, so a refusal leaves both the staged and the active payload
  // where they were.
  NUVRA_TRY(check_audio_model_migration(components_dir(), payload_dir,
                                        platform::env_text("NUVRA_AUDIO_RUNTIME_DIR")));
  const fs::path destination =
      storage::join_component_path(components_dir(), kComponentId, payload_version, target);
  if (!destination.has_parent_path()) {
    return fail("runtime payload component destination has no parent");
  }
  std::error_code ec;
  fs::create_directories(destination.parent_path(), ec);
  if (ec) {
    return fail("创建 runtime payload component 目录失败({}): {}",
                destination.parent_path().string(), os_error(ec));
  }
  // The old component waits beside the staged payload: for "install-1/payload" that is
  // "install-1/replaced-component". It therefore goes away with the operation folder if it is not
  // deleted here.
  const fs::path replaced = payload_dir.has_parent_path()
                                ? payload_dir.parent_path() / "replaced-component"
                                : payload_dir;
  // A folder cannot be renamed onto one that has contents, so the place must be free first.
  NUVRA_TRY(remove_dir_if_exists(replaced));
  bool moved_aside = false;
  if (!fs::exists(fs::symlink_status(destination, ec))) {
    if (!renamed(payload_dir, destination, ec)) {
      return fail("安装 runtime payload component 失败({}): {}", destination.string(),
                  os_error(ec));
    }
  } else {
    // The destination exists already when the same version and target are installed again, as in a
    // forced repair. The old folder then steps aside instead of being deleted, so it can come
    // back.
    if (!renamed(destination, replaced, ec)) {
      return fail("暂存旧 runtime payload component 失败({}): {}", destination.string(),
                  os_error(ec));
    }
    moved_aside = true;
    if (!renamed(payload_dir, destination, ec)) {
      std::error_code ignored;
      // The old component is put back. The outcome goes to a separate error code so that the
      // message below still reports why the install failed.
      fs::rename(replaced, destination, ignored);
      return fail("安装 runtime payload component 失败({}): {}", destination.string(),
                  os_error(ec));
    }
  }
  // The new folder is in place before the activation names it.
  auto activated = storage::activate_component_version(
      components_dir(), kComponentId, storage::new_component_activation(payload_version, target));
  if (!activated) {
    std::error_code ignored;
    // The undo runs backwards: the new folder must leave the destination before the old one can
    // return to it.
    fs::rename(destination, payload_dir, ignored);
    if (moved_aside) fs::rename(replaced, destination, ignored);
    return fail(activated.error());
  }
  // The old component is kept until the activation has succeeded. Failing to delete it does not
  // fail the install, because the new one is already active.
  if (moved_aside) {
    std::error_code ignored;
    fs::remove_all(replaced, ignored);
  }
  return destination;
}

Status run_runtime_payload_install_steps(const fs::path& archive, const RuntimePayloadAsset& asset,
                                         const fs::path& payload_dir,
                                         std::string_view payload_version, std::string_view target,
                                         std::string_view source) {
  auto step = SteadyClock::now();
  // A failure here or in the validation returns with only the staging folder changed.
  NUVRA_TRY(extract_runtime_payload_archive(archive, asset.archive_format, payload_dir));
  NUVRA_LOG_INFO(kInstallLogTarget,
                 "[StartupPerf] payload.hydrate.extract elapsed_ms={} archive={}", elapsed_ms(step),
                 archive.string());
  step = SteadyClock::now();
  if (program_ending()) return fail(std::string(kHydrateStoppedText));
  NUVRA_TRY(validate_runtime_payload(payload_dir));
  NUVRA_LOG_INFO(kInstallLogTarget, "[StartupPerf] payload.hydrate.validate elapsed_ms={}",
                 elapsed_ms(step));
  step = SteadyClock::now();
  // Nothing is swapped in once the program is ending: a half-checked payload never becomes the
  // active one.
  if (program_ending()) return fail(std::string(kHydrateStoppedText));
  NUVRA_TRY(install_runtime_payload_component(payload_dir, payload_version, target));
  NUVRA_LOG_INFO(kInstallLogTarget, "[StartupPerf] payload.hydrate.swap elapsed_ms={}",
                 elapsed_ms(step));
  step = SteadyClock::now();
  // By now the new component is active, so a marker that cannot be written leads to a rollback of
  // the activation. The caller gets the marker's error, and the rollback's own result is dropped.
  if (Status written = write_marker(
          build_runtime_payload_install_marker(payload_version, target, asset, source));
      !written) {
    (void)storage::rollback_component(components_dir(), kComponentId);
    return written;
  }
  NUVRA_LOG_INFO(kInstallLogTarget, "[StartupPerf] payload.hydrate.marker elapsed_ms={}",
                 elapsed_ms(step));
  return ok();
}

// The first status is taken without the lock, so the common case of a ready payload returns
// without touching it. With `force`, only the ready checks are passed over: a payload that is not
// available still returns early.
Result<RuntimePayloadStatus> hydrate_runtime_payload(bool force, std::string_view source) {
  const auto started = SteadyClock::now();
  NUVRA_TRY_LET(auto loaded, load_payload_manifest());
  NUVRA_TRY_LET(auto marker, read_runtime_payload_install_marker());
  NUVRA_TRY_LET(RuntimePayloadStatus status,
                compute_runtime_payload_status(loaded ? &loaded->index : nullptr, marker));
  if (!status.expected.available) {
    NUVRA_LOG_INFO(kInstallLogTarget,
                   "[StartupPerf] payload.hydrate skipped available=false "
                   "elapsed_ms={}",
                   elapsed_ms(started));
    return status;
  }
  if (!force && status.ready) {
    NUVRA_LOG_INFO(kInstallLogTarget,
                   "[StartupPerf] payload.hydrate skipped ready=true force=false elapsed_ms={}",
                   elapsed_ms(started));
    return status;
  }
  NUVRA_LOG_INFO(kInstallLogTarget,
                 "[StartupPerf] payload.hydrate begin force={} target={} payload_version={}", force,
                 status.expected.target,
                 status.expected.payload_version
                     ? "Some(\"" + *status.expected.payload_version + "\")"
                     : std::string("None"));

  // The guard lives until this function returns, so clearing old folders, the install, the final
  // status and the lease all happen under the lock.
  NUVRA_TRY_LET(RuntimePayloadLockGuard lock,
                acquire_runtime_payload_lock(runtime_payload_lock_file()));

  // Another hydrate may have finished between the first status and the lock, so manifest, marker
  // and status are read again. Without this, the same payload could be unpacked twice.
  NUVRA_TRY_ASSIGN(loaded, load_payload_manifest());
  NUVRA_TRY_ASSIGN(marker, read_runtime_payload_install_marker());
  NUVRA_TRY_ASSIGN(status,
                   compute_runtime_payload_status(loaded ? &loaded->index : nullptr, marker));
  if (!force && status.ready) {
    NUVRA_LOG_INFO(kInstallLogTarget,
                   "[StartupPerf] payload.hydrate skipped_after_lock ready=true force=false "
                   "elapsed_ms={}",
                   elapsed_ms(started));
    return status;
  }
  // The manifest may have gone since the first reading. There is then nothing to install from, and
  // the fresh status is the answer.
  if (!loaded) return status;
  NUVRA_TRY_LET(const std::string target, runtime_payload_target());
  auto found = loaded->index.targets.find(target);
  if (found == loaded->index.targets.end()) {
    return fail("runtime payload manifest 中缺少目标平台条目: {}", target);
  }
  // This refers into `loaded`, which must not be assigned again while the asset is in use.
  const RuntimePayloadAsset& asset = found->second;
  // The archive's name is taken from the folder the manifest was loaded from.
  const fs::path archive = loaded->source_dir / asset.archive_file;
  if (!path_exists(archive)) return fail("runtime payload 资源缺失：{}", archive.string());

  NUVRA_TRY_LET(const fs::path staging_root, create_runtime_payload_staging_root());
  // What an earlier hydrate left, stopped by its program's end or killed, goes first: this one
  // holds the payload lock, so no other hydrate is using it.
  std::error_code left_ec;
  for (fs::directory_iterator it(staging_root, left_ec), end; !left_ec && it != end;
       it.increment(left_ec)) {
    // Only names with this prefix are removed. It must match the operation id built below, or
    // folders left by stopped hydrates would pile up.
    if (it->path().filename().string().starts_with("install-")) {
      (void)remove_dir_if_exists(it->path());
    }
  }
  const std::string operation_id = "install-" + std::to_string(now_epoch_millis());
  const fs::path operation_dir = staging_root / operation_id;
  const fs::path payload_dir = operation_dir / "payload";
  std::error_code ec;
  // This creates the operation folder as well, which the manifest written next needs.
  fs::create_directories(payload_dir, ec);
  if (ec) {
    return fail("创建 runtime payload staging 目录失败({}): {}", payload_dir.string(),
                os_error(ec));
  }
  NUVRA_TRY(storage::write_temp_operation_manifest(operation_dir, "runtime-payload", operation_id,
                                                   now()));
  // The result is kept rather than returned at once, so the operation folder is also cleared after
  // a failed install. The error is passed on only after that.
  Status installed = run_runtime_payload_install_steps(
      archive, asset, payload_dir, loaded->index.payload_version, target, source);
  // A program that is ending does not wait for hundreds of unpacked files to be deleted; the
  // next hydrate removes them.
  if (!program_ending()) (void)remove_dir_if_exists(operation_dir);
  NUVRA_TRY(installed);

  // The answer is computed from the marker now on disk, not assumed from the steps having
  // succeeded.
  NUVRA_TRY_ASSIGN(marker, read_runtime_payload_install_marker());
  NUVRA_TRY_ASSIGN(status, compute_runtime_payload_status(&loaded->index, marker));
  // Only a payload that is ready is marked healthy and leased. The lease runs 7200 seconds, two
  // hours, under a name holding the process id, such as "installer-4242". Both results are
  // dropped, so trouble with these records does not turn a finished install into an error.
  if (status.ready) {
    (void)storage::mark_active_component_healthy(components_dir(), kComponentId, now());
    (void)storage::lease_active_component(
        components_dir(), kComponentId,
        "installer-" + std::to_string(platform::current_process_id()), now(),
        kInstallerLeaseLength);
  }
  NUVRA_LOG_INFO(kInstallLogTarget,
                 "[StartupPerf] payload.hydrate.complete elapsed_ms={} ready={} "
                 "needs_hydration={}",
                 elapsed_ms(started), status.ready, status.needs_hydration);
  return status;
}

Result<RuntimePayloadStatus> check_runtime_payload_on_startup(
    const std::function<void(bool force)>& start_background) {
  // Clearing leftovers and restoring from a rollback come before the status, so that it describes
  // the payload as they leave it.
  remove_left_venv_check_folders();
  (void)restore_active_runtime_payload_from_rollback();
  NUVRA_TRY_LET(RuntimePayloadStatus status, runtime_payload_status());
  bool force = false;
  if (status.ready) {
    bool smoke_failed = false;
    // The smoke test runs only for a payload that is expected here and has to carry openclaw.
    if (status.expected.available && status.expected.openclaw_required) {
      if (Status smoke = smoke_installed_node_runtime(); !smoke) {
        NUVRA_LOG_WARN(kLogTarget,
                       "[RuntimePayload] managed runtime smoke test failed on startup, "
                       "scheduling repair: {}",
                       smoke.error());
        // The files on disk still give a ready status, so the record is corrected by hand for the
        // caller.
        status.ready = false;
        status.needs_hydration = true;
        status.message = std::string(kStartupRepairMessage);
        // Force is needed because the hydrate computes its own status, would find the payload
        // ready again and would skip the repair.
        force = true;
        smoke_failed = true;
      }
    }
    // A runtime that failed its smoke test is neither marked healthy nor given a heartbeat. For
    // one that passed, failures of these two calls are logged and the start goes on.
    if (!smoke_failed) {
      if (auto healthy =
              storage::mark_active_component_healthy(components_dir(), kComponentId, now());
          !healthy) {
        NUVRA_LOG_WARN(kLogTarget, "[RuntimePayload] failed to record active component health: {}",
                       healthy.error());
      }
      if (Status heartbeat = storage::start_component_lease_heartbeat(components_dir());
          !heartbeat) {
        NUVRA_LOG_WARN(kLogTarget, "[RuntimePayload] failed to start component lease heartbeat: {}",
                       heartbeat.error());
      }
    }
  }
  // An empty callback means that no hydrate is started, and the caller still learns from the
  // status that one is due.
  if (status.expected.available && status.needs_hydration && start_background) {
    start_background(force);
  }
  return status;
}

void run_background_startup_hydrate(std::shared_ptr<invoke::AppHandle> app, bool force) {
  const auto started = SteadyClock::now();
  // The label also forms the start of the error text for a worker that ended abnormally, which the
  // callback looks for.
  run_blocking(
      "runtime_payload_startup_hydrate",
      [force] { return hydrate_runtime_payload(force, kSourceBundledApp); },
      [app = std::move(app), started](Result<RuntimePayloadStatus> result) mutable {
        const std::uint64_t ms = elapsed_ms(started);
        if (!result) {
          const std::string& text = result.error().text();
          // The text is searched for anywhere, not just at the start, because the extract step
          // wraps a stop in its own message with the archive's path in front.
          if (text.find(kHydrateStoppedText) != std::string::npos) {
            // A quit during the hydrate: nothing to act on, the next start hydrates again.
            NUVRA_LOG_INFO(kLogTarget,
                           "[RuntimePayload] background startup hydrate stopped after "
                           "{}ms: the program is ending",
                           ms);
          } else if (text.starts_with("runtime_payload_startup_hydrate_worker_failed: ")) {
            // The prefix cut off here has to match the label given to run_blocking, so change the
            // two together. Only the cause remains in the log.
            NUVRA_LOG_WARN(kLogTarget,
                           "[RuntimePayload] background startup hydrate task panicked after {}ms: "
                           "{}",
                           ms,
                           text.substr(std::string_view("runtime_payload_startup_hydrate_"
                                                        "worker_failed: ")
                                           .size()));
          } else {
            NUVRA_LOG_WARN(kLogTarget,
                           "[RuntimePayload] background startup hydrate failed after {}ms: {}", ms,
                           text);
          }
        } else {
          NUVRA_LOG_INFO(kLogTarget,
                         "[RuntimePayload] background startup hydrate finished ready={} "
                         "needs_hydration={} elapsed_ms={}",
                         result->ready, result->needs_hydration, ms);
        }
        // The app handle is held for the whole hydrate and let go here, whatever the outcome.
        app.reset();
      });
}

}  // namespace nuvra::runtime_payload
