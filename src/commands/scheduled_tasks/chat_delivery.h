// Chat delivery of scheduled runs: one chat thread per task, one chat run and two messages per
// scheduled run, and a business link from the answer to the run. Every id comes from the task
// and the run, so a repeated delivery rewrites the same rows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/chat_store/records.h"
#include "domain/scheduled_tasks/task_records.h"
#include "utils/error.h"

namespace nuvra::commands::scheduled_tasks {

struct ScheduledChatSummary {
  std::string title;
  std::string text;
  std::optional<std::string> adapter_type;
};

// "这次循环运行没有可投递的安全摘要。" for a loop run without a safe summary,
// "这次运行没有可投递的结果内容。" for a run with nothing to show.
Result<ScheduledChatSummary> build_scheduled_chat_summary(
    const domain::scheduled_tasks::ScheduledTask& task,
    const domain::scheduled_tasks::ScheduledTaskRun& run);

// The first non-blank of resultText, assistantText, message, validationError, stdoutTail.
std::optional<std::string> scheduled_run_result_text(
    const domain::scheduled_tasks::ScheduledTaskRun& run);

boost::json::value scheduled_chat_message_metadata(
    std::string_view thread_id, std::string_view source, std::string_view message_id,
    const domain::scheduled_tasks::ScheduledTask& task,
    const domain::scheduled_tasks::ScheduledTaskRun& run);

// The body of `scheduled_task_deliver_run_to_chat`: the thread as the upsert returned it.
Result<domain::chat_store::ChatThreadRecord> deliver_scheduled_run_to_chat(std::string_view run_id);

}  // namespace nuvra::commands::scheduled_tasks
