// The manager audit entries of pausing or resuming a user's personal assistants.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace nuvra::domain::shared_helpers {

// One assistant role's outcome; "failed" carries the error.
struct AssistantPauseOutcome {
  std::string role_id;
  std::string title;
  std::string status;
  std::optional<std::string> error;
};

// "<role id>:<status>" per outcome, in order, both inserted as they are.
std::vector<std::string> format_assistant_pause_entries(
    std::span<const AssistantPauseOutcome> outcomes);

}  // namespace nuvra::domain::shared_helpers
