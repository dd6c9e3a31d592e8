// The audit row an assistant's change of the paired phone's calendar or reminders leaves,
// scoped to the chat session in which it happened.
#pragma once

#include <optional>
#include <string_view>

namespace nuvra::domain::shared_helpers {

// "phone.tool.changed" with the method and the outcome; the session and run ids cut to 200
// characters. Failures are logged, never passed on.
void record_phone_tool_audit(std::string_view method, std::string_view outcome,
                             std::string_view session_id, std::optional<std::string_view> run_id);

}  // namespace nuvra::domain::shared_helpers
