// JSON records of neighbouring features read beside the chat store: the retry advice of a
// plugin action's execution evidence and one ground of a memory reading. Unknown members are
// ignored; a missing required member or one of the wrong type is refused by name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "domain/context_memory/memory_inputs.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::chat_store {

struct PluginActionRetryPolicy {
  bool retryable = false;
  std::uint32_t max_attempts = 0;
  std::optional<std::uint64_t> retry_after_ms;
  std::string reason;
  std::string next_action;
};
NUVRA_RECORD(PluginActionRetryPolicy, "PluginActionRetryPolicy", field("retryable", &T::retryable),
             field("maxAttempts", &T::max_attempts), field("retryAfterMs", &T::retry_after_ms),
             field("reason", &T::reason), field("nextAction", &T::next_action))

// One ground of a memory reading is the context memory's own record.
using ::nuvra::domain::context_memory::ReadingGround;

inline Result<PluginActionRetryPolicy> read_plugin_action_retry_policy(
    const boost::json::value& value) {
  return from_json_value<PluginActionRetryPolicy>(value);
}
inline Result<ReadingGround> read_reading_ground(const boost::json::value& value) {
  return from_json_value<ReadingGround>(value);
}

}  // namespace nuvra::domain::chat_store
