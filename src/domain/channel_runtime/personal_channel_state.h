// What the channel daemons read of the personal assistant's channel links, and the polling
// cursor of a channel, on the caller's application database connection. Every database
// failure is "personal_agent_channel_unavailable".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace nuvra::storage {
class Connection;
}

namespace nuvra::domain::channel_runtime {

// An active link of the channel, or a pending one whose pairing has not expired.
Result<bool> channel_has_active_link(storage::Connection& c, std::string_view channel);
Result<std::optional<std::string>> read_personal_agent_channel_cursor(storage::Connection& c,
                                                                      std::string_view channel);
Status write_personal_agent_channel_cursor(storage::Connection& c, std::string_view channel,
                                           std::string_view cursor);

}  // namespace nuvra::domain::channel_runtime
