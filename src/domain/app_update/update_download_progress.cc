// Update download progress.
#include "domain/app_update/update_download_progress.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "domain/app_update/update_records.h"
#include "invoke/app_handle.h"
#include "utils/logging.h"

namespace nuvra::domain::app_update {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kReportEveryMs = 200;

struct StateCell {
  std::mutex lock;
  AppSelfUpdateState state;
};
StateCell& cell() {
  static StateCell* c = new StateCell();
  return *c;
}

}  // namespace

std::optional<AppUpdateDownloadProgress> throttle_update_download_progress(
    UpdateDownloadThrottle& throttle, std::uint64_t downloaded,
    std::optional<std::uint64_t> total, std::uint64_t now_ms) {
  if (downloaded < throttle.last_downloaded) {
    // The download started over: report at once.
    throttle.last_downloaded = downloaded;
    throttle.since_report = 0;
  } else {
    const std::uint64_t growth = downloaded - throttle.last_downloaded;
    throttle.since_report =
        growth > kMax - throttle.since_report ? kMax : throttle.since_report + growth;
    throttle.last_downloaded = downloaded;
    const std::uint64_t elapsed =
        now_ms < throttle.last_report_ms ? 0 : now_ms - throttle.last_report_ms;
    if (throttle.reported && elapsed < kReportEveryMs) return std::nullopt;
  }
  throttle.reported = true;
  throttle.last_report_ms = now_ms;
  AppUpdateDownloadProgress progress;
  progress.downloaded_bytes = downloaded;
  progress.total_bytes = total;
  progress.chunk_bytes = throttle.since_report;
  throttle.since_report = 0;
  if (total && *total != 0) {
    progress.percent = std::min(100.0, static_cast<double>(downloaded) /
                                           static_cast<double>(*total) * 100.0);
  }
  return progress;
}

AppSelfUpdateState app_self_update_state() {
  std::lock_guard guard(cell().lock);
  return cell().state;
}

void set_app_self_update_state(AppSelfUpdateState state) {
  std::lock_guard guard(cell().lock);
  cell().state = std::move(state);
}

void publish_app_update_progress(invoke::AppHandle* app, std::string_view candidate_key,
                                 std::string_view version,
                                 const AppUpdateDownloadProgress& progress) {
  std::lock_guard guard(cell().lock);
  AppSelfUpdateState& state = cell().state;
  if (!state.candidate_key || *state.candidate_key != candidate_key) return;
  state.download.total_bytes = progress.total_bytes;
  state.download.percent = progress.percent;
  state.download.downloaded_bytes = progress.downloaded_bytes;
  if (state.revision != kMax) ++state.revision;
  if (app == nullptr) return;
  (void)app->emit("app-self-update-state", to_json_text(state));
  AppSelfUpdateProgressEvent event;
  event.phase = "progress";
  event.version = std::string(version);
  event.downloaded_bytes = progress.downloaded_bytes;
  event.total_bytes = progress.total_bytes;
  event.chunk_bytes = progress.chunk_bytes;
  event.percent = progress.percent;
  if (Status sent = app->emit("app-self-update-event", to_json_text(event)); !sent) {
    NUVRA_LOG_WARN("nuvra::commands::app_update",
                   "Failed to emit app self-update progress event: {}", sent.error());
  }
}

void report_update_download_start(AppUpdateDownloadTracker& tracker,
                                  std::optional<std::uint64_t> total) {
  const auto elapsed = std::chrono::steady_clock::now() - tracker.started;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  const std::uint64_t now_ms = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  if (auto progress = throttle_update_download_progress(tracker.throttle, 0, total, now_ms)) {
    publish_app_update_progress(tracker.app.get(), tracker.candidate_key, tracker.version,
                                *progress);
  }
}

}  // namespace nuvra::domain::app_update
