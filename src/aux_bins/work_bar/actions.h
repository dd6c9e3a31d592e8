// The driver's operations, one per request kind; each takes the request's arguments and
// answers with one receipt.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "aux_bins/work_bar/driver.h"
#include "aux_bins/work_bar/targets.h"
#include "platform/desktop_windows/desktop_windows.h"

namespace nuvra::work_bar {

DriverReceipt run_window_list(const boost::json::value& arguments);
DriverReceipt run_window_bind(const boost::json::value& arguments);
DriverReceipt run_window_observe(const boost::json::value& arguments);
DriverReceipt run_window_activate(const boost::json::value& arguments);

DriverReceipt run_text_input(const boost::json::value& arguments);
DriverReceipt run_hotkey_send(const boost::json::value& arguments);

DriverReceipt run_hit_test(const boost::json::value& arguments);
DriverReceipt run_coordinate_click(const boost::json::value& arguments);
DriverReceipt run_coordinate_drag(const boost::json::value& arguments);

DriverReceipt run_element_action(std::string_view kind, const boost::json::value& arguments);
DriverReceipt handle_element_scroll_request(const boost::json::value& arguments);

DriverReceipt capture_target_window_screenshot(const boost::json::value& arguments);
std::filesystem::path screenshot_file_path(const TargetWindow& target);
// The folders of a screenshot's `path` (from screenshot_file_path), "Nuvra" and the
// screenshot folder, made so that only this user can open them: created 0700, a wider one of
// ours narrowed, a link or another user's folder refused. Error: the cause.
Status ensure_private_screenshot_folder(const std::filesystem::path& path);
// The PNG at `path`, readable by this user alone (0600), written under a temporary name of its
// own and renamed. Error: the cause.
Status save_private_screenshot(const std::filesystem::path& path, std::string_view png);

using DriverStatus = std::expected<void, DriverFailure>;
DriverStatus send_driver_inputs(const std::vector<platform::InputRecord>& inputs);
std::expected<std::uint16_t, DriverFailure> parse_hotkey_modifier(std::string_view name);

}  // namespace nuvra::work_bar
