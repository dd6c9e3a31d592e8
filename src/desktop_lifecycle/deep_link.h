// Every "nuvra://" link ends here: launch URLs, URLs received while running and the arguments
// of a second launch. A link becomes a wake, an event, or a hand-off to the code that owns
// install, notice and assistant-panel links; refused links are logged once.
#pragma once

#include <memory>
#include <string_view>

#include "invoke/app_handle.h"

namespace nuvra::desktop_lifecycle {

enum class DeepLinkOutcome { kHandled, kCallback, kIgnored };

inline constexpr std::string_view kDeviceAuthCallbackEvent = "device-auth-callback";

// Never blocks: wakes and hand-offs are queued.
DeepLinkOutcome handle_deep_link(std::shared_ptr<invoke::AppHandle> app, std::string_view url);

}  // namespace nuvra::desktop_lifecycle
