// What the update coordinator knows about a pending self-update: the last check's result, the
// notice shown for it and the progress of its download, and the receipt that keeps it across
// restarts ("state/runtime/app-update/notice.json").
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::app_update {

// The result of one update check.
struct AppSelfUpdateInfo {
  bool configured = false;
  bool update_available = false;
  std::string current_version;
  std::optional<std::string> latest_version;
  std::optional<std::string> download_url;
  std::optional<std::string> release_notes;
  // Absent leaves the key out; an empty map is still written as {}.
  std::optional<std::map<std::string, std::string>> release_notes_localized;
  std::optional<std::string> release_date;
  std::optional<std::string> error;
  std::optional<std::string> update_source;
  bool portable_mode = false;
  bool install_supported = false;
  std::optional<std::string> action_hint;
  friend bool operator==(const AppSelfUpdateInfo&, const AppSelfUpdateInfo&) = default;
};
NUVRA_RECORD(
    AppSelfUpdateInfo, "AppSelfUpdateInfo", field("configured", &T::configured),
    field("updateAvailable", &T::update_available), field("currentVersion", &T::current_version),
    field("latestVersion", &T::latest_version), field("downloadUrl", &T::download_url),
    field("releaseNotes", &T::release_notes),
    field("releaseNotesLocalized", &T::release_notes_localized).omit_if_none(),
    field("releaseDate", &T::release_date), field("error", &T::error),
    field("updateSource", &T::update_source), field("portableMode", &T::portable_mode),
    field("installSupported", &T::install_supported), field("actionHint", &T::action_hint))

// The release announcement of the offered release, as the release document gives it.
struct AppSelfUpdateAnnouncement {
  std::string id;
  std::string version;
  std::string title_zh;
  std::string title_en;
  std::string body_zh;
  std::string body_en;
  std::string published_at;
  friend bool operator==(const AppSelfUpdateAnnouncement&,
                         const AppSelfUpdateAnnouncement&) = default;
};
NUVRA_RECORD(AppSelfUpdateAnnouncement, "AppSelfUpdateAnnouncement", field("id", &T::id),
             field("version", &T::version), field("titleZh", &T::title_zh),
             field("titleEn", &T::title_en), field("bodyZh", &T::body_zh),
             field("bodyEn", &T::body_en), field("publishedAt", &T::published_at))

// The byte-length limits an announcement must keep to be shown at all: id 1 to 200, titles
// 1,000, bodies 12,000, publication date 100; the version is not limited.
bool announcement_within_limits(const AppSelfUpdateAnnouncement& announcement);

// When the user was told about `version`, and when to remind them again (Unix milliseconds).
struct AppSelfUpdateNotice {
  std::optional<std::string> version;
  std::optional<std::uint64_t> first_detected_at;
  std::optional<std::uint64_t> presented_at;
  std::optional<std::uint64_t> remind_after;
  std::optional<std::uint64_t> system_notification_requested_at;
  friend bool operator==(const AppSelfUpdateNotice&, const AppSelfUpdateNotice&) = default;
};
NUVRA_RECORD(AppSelfUpdateNotice, "AppSelfUpdateNotice", field("version", &T::version),
             field("firstDetectedAt", &T::first_detected_at),
             field("presentedAt", &T::presented_at), field("remindAfter", &T::remind_after),
             field("systemNotificationRequestedAt", &T::system_notification_requested_at))

enum class AppSelfUpdatePhase { kIdle, kDownloading, kDownloaded, kApplying, kFailed };
NUVRA_STRING_ENUM(AppSelfUpdatePhase, "AppSelfUpdatePhase",
                  value(AppSelfUpdatePhase::kIdle, "idle"),
                  value(AppSelfUpdatePhase::kDownloading, "downloading"),
                  value(AppSelfUpdatePhase::kDownloaded, "downloaded"),
                  value(AppSelfUpdatePhase::kApplying, "applying"),
                  value(AppSelfUpdatePhase::kFailed, "failed"))

struct AppSelfUpdateDownload {
  AppSelfUpdatePhase phase = AppSelfUpdatePhase::kIdle;
  std::optional<std::string> version;
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  std::optional<double> percent;
  std::optional<std::string> error;
  friend bool operator==(const AppSelfUpdateDownload&, const AppSelfUpdateDownload&) = default;
};
NUVRA_RECORD(AppSelfUpdateDownload, "AppSelfUpdateDownload", field("phase", &T::phase),
             field("version", &T::version), field("downloadedBytes", &T::downloaded_bytes),
             field("totalBytes", &T::total_bytes), field("percent", &T::percent),
             field("error", &T::error))

struct AppSelfUpdateState {
  std::uint32_t schema_version = 1;
  std::uint64_t revision = 0;
  std::optional<AppSelfUpdateInfo> info;
  std::optional<std::string> candidate_key;
  std::optional<AppSelfUpdateAnnouncement> announcement;
  bool checking = false;
  std::optional<std::uint64_t> last_checked_at;
  std::optional<std::string> check_error;
  AppSelfUpdateNotice notice;
  AppSelfUpdateDownload download;
  friend bool operator==(const AppSelfUpdateState&, const AppSelfUpdateState&) = default;
};
NUVRA_RECORD(AppSelfUpdateState, "AppSelfUpdateState", field("schemaVersion", &T::schema_version),
             field("revision", &T::revision), field("info", &T::info),
             field("candidateKey", &T::candidate_key), field("announcement", &T::announcement),
             field("checking", &T::checking), field("lastCheckedAt", &T::last_checked_at),
             field("checkError", &T::check_error), field("notice", &T::notice),
             field("download", &T::download))

// The receipt document: {"schemaVersion": 1, "state": ...}.
struct AppSelfUpdateReceipt {
  std::uint32_t schema_version = 1;
  AppSelfUpdateState state;
};
NUVRA_RECORD(AppSelfUpdateReceipt, "Receipt", field("schemaVersion", &T::schema_version),
             field("state", &T::state))

inline constexpr std::uintmax_t kMaxUpdateReceiptBytes = 262144;

// <data>/state/runtime/app-update/notice.json.
std::filesystem::path update_receipt_path();

// The stored state, as far as it still offers a version newer than `running_version`: the
// change counter, the check flag, the check error and the download are reset, the info takes
// the running version, and a notice recorded for another version is dropped. Anything else
// (no file, a folder or link, over 256 KiB, unreadable, malformed, another schema, nothing
// newer on offer) gives the default state. Never fails, never logs, writes nothing.
AppSelfUpdateState read_update_receipt(const std::filesystem::path& receipt_path,
                                       std::string_view running_version);

// The update coordinator's process-wide state. The first use reads the receipt (once, other
// threads waiting for it) with this build's version; later uses share the state under a lock.
class UpdateCoordinatorState {
 public:
  explicit UpdateCoordinatorState(AppSelfUpdateState initial) : state_(std::move(initial)) {}
  template <class F>
  auto with_state(F&& fn) {
    std::lock_guard lock(mutex_);
    return fn(state_);
  }

 private:
  std::mutex mutex_;
  AppSelfUpdateState state_;
};
UpdateCoordinatorState& update_coordinator_state_cell();

// The receipt text to store for `state`: compact, with "checking" false and the download reset,
// since progress is never stored; refused over 256 KiB ("Update receipt exceeds size limit").
Result<std::string> update_receipt_text(const AppSelfUpdateState& state);

// A failed move of the receipt's temporary file into place: the I/O error and the temporary
// file, still open when `descriptor` is not -1.
struct ReceiptPersistFailure {
  std::error_code error;
  std::filesystem::path temporary;
  int descriptor = -1;
};
// The persisted file unchanged; on failure the error's own text, after the temporary file is
// closed and deleted.
Result<std::filesystem::path> receipt_persist_error_text(
    std::expected<std::filesystem::path, ReceiptPersistFailure> moved);

}  // namespace nuvra::domain::app_update
