// Reading a desktop application window through the work bar's driver: finding the one window
// that was asked for, observing it into an app state, staging a screenshot of it, and the app
// state command that records the observation in the active session.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "commands/computer_use/work_bar_driver.h"
#include "domain/computer_use/app_state.h"
#include "domain/workflow_capabilities/computer_use.h"
#include "utils/error.h"

namespace nuvra::invoke {
class AppHandle;
}

namespace nuvra::commands::computer_use {

struct WindowObservationRequest {
  std::optional<std::string> app_name;
  std::optional<std::string> target_id;  // "windows:pid:<n>"
  std::optional<std::string> window_title;
  std::optional<std::string> session_id;
  std::optional<std::int32_t> process_id;
};

bool work_bar_window_matches(const boost::json::value& window,
                             const std::optional<std::string>& app_name,
                             std::optional<std::int64_t> pid,
                             const std::optional<std::string>& title);
std::optional<domain::computer_use::AppStateElementResult> work_bar_element_to_app_state_element(
    const boost::json::value& element);
DriverResult<domain::computer_use::AppStateResult> observe_window_via_work_bar(
    const WindowObservationRequest& request);

struct ScreenshotCaptureRequest {
  std::optional<std::string> session_id;
  std::optional<std::string> title_hint;
  std::optional<std::int32_t> target_pid;
};
DriverResult<std::filesystem::path> capture_window_screenshot_via_work_bar(
    const ScreenshotCaptureRequest& request);
// The captured PNG bytes, also written to `destination`; the work bar's own file is removed.
Result<std::string> stage_screenshot_evidence_bytes(const std::filesystem::path& destination,
                                                    const ScreenshotCaptureRequest& request);

Result<boost::json::object> computer_use_observe_app_state(
    invoke::AppHandle& app, const domain::workflow_capabilities::ComputerUseRequestEnvelope& request);
// The app state command: the work bar started (or found running) first, so that a read right
// after start-up or after the work bar ended does not fail on its channel; a work bar that
// cannot be started answers a failed "windows_work_bar_unavailable" result.
Result<boost::json::object> observe_app_state_with_work_bar(
    invoke::AppHandle& app, const domain::workflow_capabilities::ComputerUseRequestEnvelope& request);

inline constexpr std::size_t kMaxOcrImageBytes = 2500000;
// The text recognition object of a capture: skipped for large images, else the recognition
// service's answer (this platform has none).
boost::json::object screenshot_ocr_object(std::size_t png_bytes);

Result<boost::json::object> computer_use_observe_window_for_visual_fallback(
    invoke::AppHandle& app, const domain::workflow_capabilities::ComputerUseRequestEnvelope& request);

}  // namespace nuvra::commands::computer_use
