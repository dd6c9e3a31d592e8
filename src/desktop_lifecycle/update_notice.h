// The system notification about an update: shown unless the main window is in front, in the
// application's language, for an installed copy once its package is ready and for a portable
// copy as soon as a version is known; a click opens the settings' About page.
#pragma once

#include <string_view>

#include "invoke/app_handle.h"
#include "utils/error.h"

namespace nuvra::desktop_lifecycle {

inline constexpr std::string_view kUpdateNoticeRoute = "nuvra://workspace/settings?tab=about";

struct UpdateNoticeText {
  std::string title;
  std::string body;
};
UpdateNoticeText update_notice_text(std::string_view version, bool chinese, bool portable);

// Blocking. True when shown, false when the main window is visible and focused (nothing shown);
// a refused notification is its error text.
Result<bool> submit_update_notice(invoke::AppHandle& app, std::string_view version);

}  // namespace nuvra::desktop_lifecycle
