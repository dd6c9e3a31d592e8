/*
 * Checks for a new release, records the result in one shared update state and registers the update
 * commands. A check holds the flight lock throughout, does its network calls without the state
 * lock, then changes the state, the candidate key and the prepared release in one step and writes
 * the receipt before it counts as finished. Events carry a copy of the state and go out after the
 * state lock is released. Locks nest in one order: flight lock, state lock, prepared_mutex.
 * Download, install and apply share one operation flag, so a second request is rejected instead of
 * queued.
 */
#include "commands/app_update/update_coordinator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include "commands/app_update/product_notices.h"
#include "commands/app_update/update_background.h"
#include "commands/app_update/update_download.h"
#include "commands/app_update/update_install.h"
#include "invoke/app_handle.h"
#include "invoke/args.h"
#include "invoke/handler_frame.h"
#include "utils/blocking.h"
#include "utils/json_reader.h"
#include "utils/logging.h"
#include "utils/product_version.h"
#include "utils/record.h"

namespace nuvra::commands::app_update {
namespace fs = std::filesystem;
namespace dau = domain::app_update;

namespace {

constexpr std::string_view kCoordinatorTarget = "nuvra::commands::app_update::coordinator";
constexpr std::uint64_t kDayMs = 86400000;

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Tests the room left before adding, so the sum itself can't wrap. With b = 5 and a two below the
// maximum, max - 5 is less than a, and the maximum comes back instead of 2.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// The check flight: one check at a time; the generation tells a waiter another check finished.
struct CheckFlight {
  std::mutex lock;
  std::atomic<std::uint64_t> generation{0};
};
CheckFlight& check_flight() {
  static CheckFlight flight;
  return flight;
}

// Guards prepared_cell and package_cell. A holder must not ask for the state lock: the check takes
// this mutex while it already has that one, and the reverse order could deadlock.
std::mutex& prepared_mutex() {
  static std::mutex m;
  return m;
}
// Hands out a bare reference, so hold prepared_mutex for as long as it is used; the same goes for
// package_cell.
std::optional<PendingUpdate>& prepared_cell() {
  static std::optional<PendingUpdate> cell;
  return cell;
}
std::optional<ReleaseIdentity>& package_cell() {
  static std::optional<ReleaseIdentity> cell;
  return cell;
}

void emit_state(invoke::AppHandle& app, const AppSelfUpdateState& state) {
  (void)app.emit("app-self-update-state", to_json_text(state));
}

// One state change: revision + 1, the copy sent whole.
template <class F>
AppSelfUpdateState change_state(invoke::AppHandle& app, F&& change) {
  AppSelfUpdateState copy = dau::update_coordinator_state_cell().with_state([&](auto& state) {
    change(state);
    state.revision = saturating_add(state.revision, 1);
    return state;
  });
  // Sent after the state lock is released, so a listener may read the state. Two threads can
  // therefore send in the opposite order to their changes; the higher revision is the newer state.
  emit_state(app, copy);
  return copy;
}

void apply_update_check_info(AppSelfUpdateState& state, const AppSelfUpdateInfo& info,
                             std::uint64_t now) {
  state.checking = false;
  state.last_checked_at = now;
  // A failed check records only its time and error; the info and notice from before stay.
  if (info.error) {
    state.check_error = info.error;
    return;
  }
  state.check_error.reset();
  if (info.update_available) {
    // The same version again keeps its notice, so the first detection time and a chosen reminder
    // delay survive repeated checks. A new version starts with an empty one.
    if (state.notice.version != info.latest_version) {
      state.notice = dau::AppSelfUpdateNotice{};
      state.notice.version = info.latest_version;
      state.notice.first_detected_at = now;
    }
  } else {
    state.notice = dau::AppSelfUpdateNotice{};
  }
  state.info = info;
}

std::string random_suffix() {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 rng(std::random_device{}());
  std::string out;
  for (int i = 0; i < 6; ++i) out.push_back(kAlphabet[rng() % kAlphabet.size()]);
  return out;
}

// Replaces the receipt in one step: the text goes to a new temporary file in the same folder, is
// flushed to disk and is then renamed over the old receipt. A failure on the way leaves the
// previous receipt as it was.
Status write_update_receipt_file(const fs::path& path, const AppSelfUpdateState& state) {
  const fs::path folder = path.parent_path();
  if (folder.empty()) return fail("Missing update receipt directory");
  std::error_code ec;
  // Something already there must be a real folder: a file or a link in its place is refused
  // before anything is created or written.
  auto status = fs::symlink_status(folder, ec);
  if (fs::exists(status) && !fs::is_directory(status)) {
    return fail("Invalid update receipt directory");
  }
  fs::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  // Looked at again after creation, because create_directories accepts a link to a folder, while
  // symlink_status sees the link itself.
  status = fs::symlink_status(folder, ec);
  if (ec) return fail(ec.message());
  if (!fs::is_directory(status)) return fail("Invalid update receipt directory");
  NUVRA_TRY_LET(std::string text, dau::update_receipt_text(state));
  for (int attempt = 0; attempt < 16; ++attempt) {
    const fs::path temporary = folder / (".tmp" + random_suffix());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // O_EXCL refuses a name that already exists, even a link. Another suffix is then tried, up to
    // 16 names in all; any other error ends the write.
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return fail(std::strerror(errno));
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0) break;
      done += static_cast<std::size_t>(wrote);
    }
    // Kept at once, since later calls may overwrite errno. The fsync below runs only if all bytes
    // were written, so the reported reason is the write's error for a short file and the flush's
    // error otherwise.
    const int saved = errno;
    if (done != text.size() || ::fsync(fd) != 0) {
      const std::string why = std::strerror(done != text.size() ? saved : errno);
      ::close(fd);
      fs::remove(temporary, ec);
      return fail(why);
    }
    ::close(fd);
    // The flush comes first so that a crash after the rename doesn't leave the receipt's name on
    // half-written contents. The rename stays within one folder, and readers see either the old
    // receipt or the new one whole.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
      const std::string why = std::strerror(errno);
      fs::remove(temporary, ec);
      return fail(why);
    }
    return {};
  }
  return fail("could not create a temporary receipt file");
}

}  // namespace

AppSelfUpdateState update_state_snapshot() {
  return dau::update_coordinator_state_cell().with_state([](auto& s) { return s; });
}

std::optional<PendingUpdate> prepared_release() {
  std::lock_guard lock(prepared_mutex());
  return prepared_cell();
}

std::optional<ReleaseIdentity> prepared_package() {
  std::lock_guard lock(prepared_mutex());
  return package_cell();
}

void set_prepared_package(std::optional<ReleaseIdentity> identity) {
  std::lock_guard lock(prepared_mutex());
  package_cell() = std::move(identity);
}

// Marks the download failed whatever the current candidate is. It always returns an error, so a
// caller can leave through NUVRA_TRY.
Status fail_update_download_with(invoke::AppHandle& app, std::string text) {
  change_state(app, [&](AppSelfUpdateState& s) {
    s.download.phase = dau::AppSelfUpdatePhase::kFailed;
    s.download.error = text;
  });
  return fail(std::move(text));
}

AppSelfUpdateState mark_update_notification_requested(invoke::AppHandle& app,
                                                      const std::optional<std::string>& version,
                                                      const std::optional<std::string>& key) {
  return change_state(app, [&](AppSelfUpdateState& s) {
    // Compared under the state lock, since the offer may have changed after the caller read these
    // values; a stamp for the old release must not land on the new notice.
    if (s.notice.version == version && s.candidate_key == key) {
      s.notice.system_notification_requested_at = now_ms();
    }
  });
}

Status persist_update_receipt() {
  // Written under the state lock, as the reminder's acknowledgement is: two writers can never
  // land an older state over a newer one, and the sweep of interrupted writes, which takes the
  // same lock, never removes a temporary file a write still needs.
  Status written =
      dau::update_coordinator_state_cell().with_state([](const AppSelfUpdateState& state) {
        return write_update_receipt_file(dau::update_receipt_path(), state);
      });
  if (!written) {
    NUVRA_LOG_WARN(kCoordinatorTarget, "[AppUpdate] could not persist reminder receipt: {}",
                   written.error().text());
  }
  return written;
}

namespace {

// Steps of one check under the flight lock; the caller runs the notification step after.
void run_check_in_flight(invoke::AppHandle& app, AppSelfUpdateCheckReason reason) {
  CheckFlight& flight = check_flight();
  // Read before waiting for the lock. If it is 7 here and 8 once the lock is held, another check
  // ended in between; if it is still 7, this caller goes on itself.
  const std::uint64_t seen = flight.generation.load();
  std::unique_lock lock(flight.lock);
  // Another check ended while this one waited: its state is the answer.
  if (flight.generation.load() != seen) return;
  const AppSelfUpdateState snapshot = update_state_snapshot();
  const bool applying = snapshot.download.phase == dau::AppSelfUpdatePhase::kApplying;
  // Only foreground checks are held back: with the last check 50000 ms ago, 50000 < 60000 and the
  // present state is kept. A manual check goes ahead, and so does one with no earlier check on
  // record.
  const bool throttled = reason == AppSelfUpdateCheckReason::kForeground &&
                         snapshot.last_checked_at && now_ms() - *snapshot.last_checked_at < 60000;
  if (applying || throttled) {
    // A skipped check counts as finished too, so callers already waiting return with the present
    // state.
    flight.generation.fetch_add(1);
    return;
  }
  change_state(app, [](AppSelfUpdateState& s) { s.checking = true; });
  auto outcome = check_app_update(kProductVersion, snapshot.info);
  if (!outcome) {
    const std::string text = outcome.error().text();
    change_state(app, [&](AppSelfUpdateState& s) {
      s.checking = false;
      s.last_checked_at = now_ms();
      s.check_error = text;
    });
  } else if (outcome->info.error) {
    change_state(
        app, [&](AppSelfUpdateState& s) { apply_update_check_info(s, outcome->info, now_ms()); });
  } else {
    std::optional<ReleaseIdentity> identity;
    if (outcome->pending) identity = release_identity(*outcome->pending);
    const std::optional<std::string> key = dau::state_candidate_key(identity, outcome->info);
    std::optional<dau::AppSelfUpdateAnnouncement> announcement;
    // The announcement is optional. If the fetch, the parse or the validation gives nothing, it
    // stays empty and the check still succeeds. This work is done here, before the state lock is
    // taken.
    if (identity) {
      if (std::optional<std::string> text = fetch_release_document()) {
        if (Result<boost::json::value> document = json::parse(*text)) {
          announcement = validate_release_announcement(*document, *identity, update_hosts(), *text);
        }
      }
    }
    change_state(app, [&](AppSelfUpdateState& s) {
      // Tested again because applying may have begun during the network calls. The result is then
      // dropped, so the release being applied keeps its key and package.
      if (s.download.phase == dau::AppSelfUpdatePhase::kApplying) {
        s.checking = false;
        return;
      }
      std::lock_guard prepared(prepared_mutex());
      if (!key || key != s.candidate_key) {
        // Another release: what was prepared for the old one no longer counts.
        s.download = dau::AppSelfUpdateDownload{};
        s.notice = dau::AppSelfUpdateNotice{};
        package_cell().reset();
        reset_background_backoff_locked();
        std::error_code ignored;
        fs::remove(dau::update_receipt_path().parent_path() / "package.cache", ignored);
      }
      apply_update_check_info(s, outcome->info, now_ms());
      s.candidate_key = key;
      s.announcement = announcement;
      // Set in the same state change as the key, so a download that read an older release notices
      // it when it compares keys.
      prepared_cell() = outcome->pending;
    });
  }
  (void)persist_update_receipt();
  // Raised while the flight lock is still held. If it were raised after unlocking, a waiter could
  // get the lock first, see the old number and repeat the check.
  flight.generation.fetch_add(1);
}

}  // namespace

AppSelfUpdateState run_app_update_check(invoke::AppHandle& app, AppSelfUpdateCheckReason reason) {
  run_check_in_flight(app, reason);
  // Runs outside the flight lock, and also for a caller that only waited. The snapshot below is
  // fresh and may hold changes made after the check.
  run_update_notification_step(app);
  return update_state_snapshot();
}

Result<AppSelfUpdateState> acknowledge_update_notice(invoke::AppHandle& app,
                                                     const std::string& version,
                                                     AppSelfUpdateNoticeAction action) {
  auto changed = dau::update_coordinator_state_cell().with_state(
      [&](AppSelfUpdateState& live) -> Result<AppSelfUpdateState> {
        // Works on a copy: the receipt is written first, and the live state is replaced only if
        // that succeeded. After a failed write the notice and revision are unchanged and no event
        // is sent.
        AppSelfUpdateState copy = live;
        if (!copy.notice.version || *copy.notice.version != version) {
          return fail("The update reminder has changed. Refresh it and try again.");
        }
        const std::uint64_t now = now_ms();
        if (action == AppSelfUpdateNoticeAction::kPresented) {
          copy.notice.presented_at = now;
          copy.notice.remind_after.reset();
        } else {
          // The reminder returns one day on: 1000000 becomes 87400000.
          copy.notice.remind_after = saturating_add(now, kDayMs);
        }
        copy.revision = saturating_add(copy.revision, 1);
        NUVRA_TRY(write_update_receipt_file(dau::update_receipt_path(), copy));
        live = copy;
        return copy;
      });
  if (changed) emit_state(app, *changed);
  return changed;
}

Status register_app_update_commands(invoke::CommandTable& table) {
  NUVRA_TRY(table.add(
      "get_app_self_update_state", invoke::CommandMode::kSync, [](invoke::Invocation&& invocation) {
        invoke::answer(invocation.resolver, Result<AppSelfUpdateState>(update_state_snapshot()));
      }));
  NUVRA_TRY(table.add(
      "check_app_self_update", invoke::CommandMode::kAsync, [](invoke::Invocation&& invocation) {
        auto reason = invoke::arg<std::optional<AppSelfUpdateCheckReason>>(invocation, "reason");
        if (!reason) {
          invocation.resolver.reject(reason.error().text());
          return;
        }
        invoke::AppHandle* app = &invocation.app;
        const AppSelfUpdateCheckReason r = reason->value_or(AppSelfUpdateCheckReason::kManual);
        run_blocking(
            "check_app_self_update",
            [app, r]() -> Result<AppSelfUpdateInfo> {
              const AppSelfUpdateState state = run_app_update_check(*app, r);
              spawn_background_update_preparation(app->weak_from_this().lock());
              return state.info
                         ? *state.info
                         : restricted_update_info(kProductVersion, self_update_restriction());
            },
            [resolver = std::move(invocation.resolver)](Result<AppSelfUpdateInfo> info) mutable {
              invoke::answer(resolver, std::move(info));
            });
      }));
  NUVRA_TRY(table.add(
      "download_app_self_update", invoke::CommandMode::kAsync, [](invoke::Invocation&& invocation) {
        // Taken before the work is queued, so a second request is rejected at once. The worker
        // gives it back through the destructor below on each way out, exceptions included.
        if (!try_lock_update_operation()) {
          invocation.resolver.reject("An update operation is already running.");
          return;
        }
        invoke::AppHandle* app = &invocation.app;
        run_blocking(
            "download_app_self_update",
            [app]() -> Result<AppSelfUpdateState> {
              struct Unlock {
                ~Unlock() { unlock_update_operation(); }
              } unlock;
              return download_app_update(*app, true);
            },
            [resolver = std::move(invocation.resolver)](Result<AppSelfUpdateState> s) mutable {
              invoke::answer(resolver, std::move(s));
            });
      }));
  // Wraps a body in the same operation flag the download uses. The name and body are captured by
  // value because the handler is kept after this function returns; table is needed only during
  // registration.
  const auto locked_command = [&table](std::string name, auto body) {
    return table.add(name, invoke::CommandMode::kAsync,
                     [name, body](invoke::Invocation&& invocation) {
                       if (!try_lock_update_operation()) {
                         invocation.resolver.reject("An update operation is already running.");
                         return;
                       }
                       invoke::AppHandle* app = &invocation.app;
                       run_blocking(
                           name,
                           [app, body]() {
                             struct Unlock {
                               ~Unlock() { unlock_update_operation(); }
                             } unlock;
                             return body(*app);
                           },
                           [resolver = std::move(invocation.resolver)](auto result) mutable {
                             invoke::answer(resolver, std::move(result));
                           });
                     });
  };
  NUVRA_TRY(locked_command("install_app_self_update",
                           [](invoke::AppHandle& app) { return install_app_update(app); }));
  NUVRA_TRY(locked_command("apply_app_self_update",
                           [](invoke::AppHandle& app) { return apply_app_update(app); }));
  // Inline on the delivering thread, under the update-state lock up to the event.
  NUVRA_TRY(table.add(
      "ack_app_self_update_notice", invoke::CommandMode::kSync,
      [](invoke::Invocation&& invocation) {
        auto version = invoke::arg<std::string>(invocation, "version");
        auto action = invoke::arg<AppSelfUpdateNoticeAction>(invocation, "action");
        if (!version || !action) {
          invocation.resolver.reject(!version ? version.error().text() : action.error().text());
          return;
        }
        invoke::answer(invocation.resolver,
                       acknowledge_update_notice(invocation.app, *version, *action));
      }));
  NUVRA_TRY(register_product_notice_commands(table));
  return {};
}

invoke::CommandFamily app_update_command_family() {
  return invoke::CommandFamily{.name = "app_update",
                               .register_commands = register_app_update_commands};
}

}  // namespace nuvra::commands::app_update
