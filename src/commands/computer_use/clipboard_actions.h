// Preparing text or an image file on the clipboard for the confirmed target, and the context
// observation (which app and window are in front).
#pragma once

#include <boost/json/object.hpp>

#include "domain/workflow_capabilities/computer_use.h"
#include "utils/error.h"

namespace nuvra::invoke {
class AppHandle;
}

namespace nuvra::commands::computer_use {

inline constexpr std::size_t kMaxClipboardTextBytes = 65536;
inline constexpr std::uintmax_t kMaxClipboardImageBytes = 33554432;

Result<boost::json::object> computer_use_write_clipboard_text(
    invoke::AppHandle& app, const domain::workflow_capabilities::ComputerUseRequestEnvelope& request);
Result<boost::json::object> computer_use_write_clipboard_image(
    invoke::AppHandle& app, const domain::workflow_capabilities::ComputerUseRequestEnvelope& request);

Result<boost::json::object> computer_use_observe_context(
    const domain::workflow_capabilities::ComputerUseRequestEnvelope& request);

}  // namespace nuvra::commands::computer_use
