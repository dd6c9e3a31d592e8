// The message that tells the assistant how a job it delegated ended, in English or Chinese:
// who did it, whether it finished, and the answer fenced off as data.
#pragma once

#include <string>
#include <string_view>

namespace nuvra::domain::personal_agents {

struct DelegatedJobResult {
  std::string_view executor_name;
  std::string_view work_title;
  std::string_view status;  // "completed", "cancelled" or any other
  std::string_view answer;
  bool chinese = false;
  // The answer was handed back from outside the program rather than given in Chat.
  bool from_outside = false;
};

// The executor's name is its words joined by single spaces and cut to 40 characters
// ("Executor" when that leaves nothing), the title likewise cut to 60, the answer trimmed and
// cut to 3000; cuts count Unicode scalar values and add no mark.
std::string delegated_job_result_message(const DelegatedJobResult& job);

}  // namespace nuvra::domain::personal_agents
