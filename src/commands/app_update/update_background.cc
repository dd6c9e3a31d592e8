/*
 * Runs update work nobody has asked for: a repeating round checks for an update and then hands a
 * download to the shared runtime, while a separate step shows a system notification about an
 * offer. The decisions are functions of a state and a time; the functions that act read the shared
 * coordinator state and pass it to them. The retry times share that state's lock, so a changed
 * candidate and its back-off stay in step. The download and the notification run outside the state
 * lock, each behind a try-lock of its own.
 */
#include "commands/app_update/update_background.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>

#include "commands/app_update/update_coordinator.h"
#include "commands/app_update/update_download.h"
#include "desktop_lifecycle/update_notice.h"
#include "utils/background_task.h"
#include "utils/blocking.h"
#include "utils/logging.h"

namespace nuvra::commands::app_update {
namespace fs = std::filesystem;
namespace dau = domain::app_update;

namespace {

constexpr std::string_view kCoordinatorTarget = "nuvra::commands::app_update::coordinator";
constexpr std::uint64_t kDayMs = 86'400'000;

std::uint64_t now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock set before the epoch counts as 0; the bare cast would turn it into a time far in the
  // future.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The test subtracts from the maximum instead of adding, so it cannot overflow itself.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// A time still ahead of the clock gives 0, as if it had just happened; unsigned subtraction would
// wrap to a huge age.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// Guarded with the state: taken only inside the state lock.
BackgroundPreparationState& preparation_cell() {
  static BackgroundPreparationState cell;
  return cell;
}

// Held across the submission of a notice, which the state lock is not.
std::mutex& notification_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

void remove_update_temp_files(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    // The bare name ".tmp" counts as a temporary file too.
    if (name.size() < 4 || !name.starts_with(".tmp")) continue;
    struct stat st {};
    // lstat looks at the entry itself, so a link is skipped even when it points to a plain file.
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) {
      continue;
    }
    std::error_code ignored;
    // A file that cannot be removed is passed over, and the rest still get their turn.
    fs::remove(it->path(), ignored);
  }
}

void sweep_update_folder() {
  dau::update_coordinator_state_cell().with_state([](const dau::AppSelfUpdateState&) {
    remove_update_temp_files(dau::update_receipt_path().parent_path());
    return 0;
  });
}

std::uint64_t background_retry_delay_ms(std::uint32_t failures) {
  // Failures 0 and 1 both shift by 0. Four failures shift by 3 and give 2,400,000 ms, which is 40
  // min; eight shift by 7 and give 38,400,000, cut to 21,600,000. Stopping at 16 keeps the shift
  // below the 64 bits of the type for a count of any size.
  const std::uint32_t shift = std::min<std::uint32_t>(failures > 0 ? failures - 1 : 0, 16);
  const std::uint64_t delay = std::uint64_t{300'000} << shift;
  return std::min<std::uint64_t>(delay, 21'600'000);
}

bool is_background_preparation_due(const dau::AppSelfUpdateState& state,
                                   std::uint64_t next_attempt_ms, std::uint64_t now) {
  if (state.check_error || !state.info) return false;
  const dau::AppSelfUpdateInfo& info = *state.info;
  if (!info.configured || !info.update_available || !info.install_supported || info.portable_mode) {
    return false;
  }
  if (!state.candidate_key) return false;
  const auto phase = state.download.phase;
  // A failed download may be tried again; a package that is downloading, ready or being applied is
  // left alone.
  if (phase != dau::AppSelfUpdatePhase::kIdle && phase != dau::AppSelfUpdatePhase::kFailed) {
    return false;
  }
  return now >= next_attempt_ms;
}

bool is_update_notification_due(const dau::AppSelfUpdateState& state, std::uint64_t now) {
  if (!state.notice.version || !state.info || !state.info->update_available) return false;
  const dau::AppSelfUpdateInfo& info = *state.info;
  // A portable copy installs nothing itself, so its offer is enough. An installed copy must hold
  // the very version now offered, not an earlier download.
  if (!info.portable_mode) {
    if (!info.install_supported || state.download.phase != dau::AppSelfUpdatePhase::kDownloaded ||
        state.download.version != info.latest_version) {
      return false;
    }
  }
  if (state.notice.remind_after && now < *state.notice.remind_after) return false;
  if (!state.notice.system_notification_requested_at) return true;
  return since(now, *state.notice.system_notification_requested_at) >= kDayMs;
}

void prepare_update_in_background(invoke::AppHandle& app) {
  if (!try_lock_update_operation()) return;
  // Gives the operation lock back on every way out, once the result is recorded.
  struct Unlock {
    ~Unlock() { unlock_update_operation(); }
  } unlock;
  // Decided and scheduled under the state lock, so a check cannot slip in between.
  const std::optional<std::optional<std::string>> started =
      dau::update_coordinator_state_cell().with_state(
          [](const dau::AppSelfUpdateState& s) -> std::optional<std::optional<std::string>> {
            BackgroundPreparationState& p = preparation_cell();
            const std::uint64_t now = now_ms();
            if (!is_background_preparation_due(s, p.next_attempt_ms, now)) return std::nullopt;
            // Set before the download starts and counted from its start; a failure below sets it
            // again from its end.
            p.next_attempt_ms = saturating_add(now, background_retry_delay_ms(p.failures));
            // The outer optional says whether a download is due, the inner one carries the
            // candidate's key.
            return s.candidate_key;
          });
  if (!started) return;
  auto outcome = download_app_update(app, false);
  dau::update_coordinator_state_cell().with_state([&](const dau::AppSelfUpdateState& s) {
    // A check that changed the candidate meanwhile has reset the counters already.
    if (s.candidate_key != *started) return 0;
    BackgroundPreparationState& p = preparation_cell();
    if (outcome) {
      p.failures = 0;
      return 0;
    }
    // Stops at the maximum, since wrapping to 0 would drop the back-off. The first failure makes
    // the count 1 and waits 5 min, the second makes it 2 and waits 10 min.
    if (p.failures < std::numeric_limits<std::uint32_t>::max()) ++p.failures;
    p.next_attempt_ms = saturating_add(now_ms(), background_retry_delay_ms(p.failures));
    return 0;
  });
  if (!outcome) {
    NUVRA_LOG_WARN(kCoordinatorTarget,
                   "[AppUpdate] background preparation failed; will retry later: {}",
                   outcome.error().text());
  }
}

void spawn_background_update_preparation(std::shared_ptr<invoke::AppHandle> app) {
  if (!app) return;
  // Blocking work of the shared runtime, not a thread of its own: once the program's stop has
  // begun none starts, and the stop awaits the one under way, whose transfer ends on the stop.
  (void)run_blocking(
      "app_update_background_preparation",
      [app = std::move(app)] { prepare_update_in_background(*app); }, [](Result<void>) {});
}

void run_update_notification_step(invoke::AppHandle& app) {
  std::unique_lock lock(notification_lock(), std::try_to_lock);
  if (!lock.owns_lock()) return;
  // Decided on a copy, so the state lock is free while the notice is submitted.
  const dau::AppSelfUpdateState snapshot = update_state_snapshot();
  if (!is_update_notification_due(snapshot, now_ms())) return;
  const std::optional<std::string> version = snapshot.notice.version;
  const std::optional<std::string> key = snapshot.candidate_key;
  auto shown = desktop_lifecycle::submit_update_notice(app, version.value_or(""));
  if (!shown) {
    NUVRA_LOG_WARN(kCoordinatorTarget, "[AppUpdate] notification submission failed: {}",
                   shown.error().text());
    return;
  }
  // A notice that was not shown is not recorded, so a later step may try again.
  if (!*shown) return;
  mark_update_notification_requested(app, version, key);
  (void)persist_update_receipt();
}

void start_app_update_coordinator(std::shared_ptr<invoke::AppHandle> app) {
  static std::atomic<bool> started{false};
  // A null app returns before the exchange and leaves the one start unused.
  if (!app || started.exchange(true)) return;
  // A task of the shared runtime, not a thread of its own: the program's stop ends it before
  // the process's statics go away.
  auto swept = std::make_shared<std::atomic<bool>>(false);
  // The sweep flag sits behind a shared pointer, so copies of the task's function share it and the
  // folder is swept in the first round only.
  BackgroundTask task{"app-update-coordinator", std::chrono::milliseconds(kUpdateCheckIntervalMs),
                      [app = std::move(app), swept] {
                        if (!swept->exchange(true)) sweep_update_folder();
                        (void)run_app_update_check(*app, AppSelfUpdateCheckReason::kManual);
                        // Comes after the check so that it sees the candidate just found. The
                        // check's result is dropped, because a failed one leaves an error in the
                        // state that makes the preparation not due.
                        spawn_background_update_preparation(app);
                        // The round reports success even when its check failed.
                        return ok();
                      }};
  task.first_delay = std::chrono::nanoseconds::zero();
  (void)start_background_task_once(runtime::Runtime::shared(), std::move(task));
}

// Takes no lock itself, unlike the reset for tests below.
void reset_background_backoff_locked() { preparation_cell() = {}; }

BackgroundPreparationState background_preparation_state() {
  return dau::update_coordinator_state_cell().with_state(
      [](const dau::AppSelfUpdateState&) { return preparation_cell(); });
}

void reset_background_preparation_for_testing() {
  dau::update_coordinator_state_cell().with_state([](const dau::AppSelfUpdateState&) {
    preparation_cell() = {};
    return 0;
  });
}

}  // namespace nuvra::commands::app_update
