// How browser captures are used: pictures and notes saved, those put to use within a week of
// their save, the earliest save, and whether capture is paired and permitted. Only reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::browser_capture {

struct BrowserCaptureUsageStats {
  std::int64_t window_days = 7;
  bool paired = false;
  bool permission_confirmed = false;
  std::optional<std::string> first_saved_at;
  std::uint32_t images_saved = 0;
  std::uint32_t images_reused = 0;
  std::uint32_t notes_saved = 0;
  std::uint32_t notes_reused = 0;
};
NUVRA_RECORD(BrowserCaptureUsageStats, "BrowserCaptureUsageStats",
             field("windowDays", &T::window_days), field("paired", &T::paired),
             field("permissionConfirmed", &T::permission_confirmed),
             field("firstSavedAt", &T::first_saved_at),
             field("imagesSaved", &T::images_saved), field("imagesReused", &T::images_reused),
             field("notesSaved", &T::notes_saved), field("notesReused", &T::notes_reused))

// True when both texts are RFC 3339 times and `end` lies 0 to 7 days (both ends included)
// after `start`.
bool within_reuse_window(std::string_view start, std::string_view end);

// Counts over every project; `paired` comes from the caller so the reads stay testable.
Result<BrowserCaptureUsageStats> compute_browser_capture_usage_stats(storage::Connection& db,
                                                                     bool paired);
// The same over a fresh connection, with the extension's current pairing.
Result<BrowserCaptureUsageStats> compute_browser_capture_usage_stats();

}  // namespace nuvra::domain::browser_capture
