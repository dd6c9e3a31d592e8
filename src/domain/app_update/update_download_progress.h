// Progress of an update download: the throttle that lets at most one report through every
// 200 ms (a download that starts over reports at once), the process-wide self-update state the
// reports go into, and the first report made when the server's answer has been accepted.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "domain/app_update/self_update_state.h"

namespace nuvra::invoke {
class AppHandle;
}

namespace nuvra::domain::app_update {

struct AppUpdateDownloadProgress {
  std::optional<std::uint64_t> total_bytes;
  std::optional<double> percent;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t chunk_bytes = 0;  // counted since the previous report
  friend bool operator==(const AppUpdateDownloadProgress&,
                         const AppUpdateDownloadProgress&) = default;
};

struct UpdateDownloadThrottle {
  bool reported = false;
  std::uint64_t last_report_ms = 0;  // since the tracker's start
  std::uint64_t last_downloaded = 0;
  std::uint64_t since_report = 0;
};

std::optional<AppUpdateDownloadProgress> throttle_update_download_progress(
    UpdateDownloadThrottle& throttle, std::uint64_t downloaded,
    std::optional<std::uint64_t> total, std::uint64_t now_ms);

struct AppUpdateDownloadTracker {
  UpdateDownloadThrottle throttle;
  std::shared_ptr<invoke::AppHandle> app;
  std::string candidate_key;
  std::string version;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// The process-wide self-update state, under its lock.
AppSelfUpdateState app_self_update_state();
void set_app_self_update_state(AppSelfUpdateState state);

// Only while the state's candidate key is `candidate_key`: the download's sizes and percent
// set, the revision raised, "app-self-update-state" and "app-self-update-event" emitted.
void publish_app_update_progress(invoke::AppHandle* app, std::string_view candidate_key,
                                 std::string_view version,
                                 const AppUpdateDownloadProgress& progress);

// Nothing received yet of `total`: the report through the tracker's throttle.
void report_update_download_start(AppUpdateDownloadTracker& tracker,
                                  std::optional<std::uint64_t> total);

}  // namespace nuvra::domain::app_update
