// Closing the Inbox approval tasks of a confirmed tool effect.
#include "commands/chat/chat_restore_inbox.h"

#include <mutex>

#include "utils/logging.h"

namespace nuvra::commands::chat {
namespace {

constexpr std::string_view kLogTarget = "nuvra::commands::chat::tool_effect_confirmation";
constexpr std::size_t kListedTasks = 500;

std::mutex& inbox_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<ChatRestoreInbox>& installed_inbox() {
  static std::shared_ptr<ChatRestoreInbox> inbox;
  return inbox;
}

Status close_tasks(ChatRestoreInbox& inbox, std::string_view session_id,
                   std::string_view tool_call_id) {
  NUVRA_TRY_LET(auto tasks, inbox.list_inbox_tasks(kListedTasks));
  for (const InboxTaskView& task : tasks) {
    if (!is_pending_chat_restore_task(task, session_id, tool_call_id)) continue;
    NUVRA_TRY(inbox.mark_inbox_task_done(task.id));
  }
  return ok();
}

}  // namespace

void install_chat_restore_inbox(std::shared_ptr<ChatRestoreInbox> inbox) {
  std::lock_guard lock(inbox_mutex());
  installed_inbox() = std::move(inbox);
}

bool is_pending_chat_restore_task(const InboxTaskView& task, std::string_view session_key,
                                  std::string_view message_id) {
  return task.source == "chat_restore" && task.status == "waiting_approval" &&
         task.source_session_key && *task.source_session_key == session_key &&
         task.source_message_id && *task.source_message_id == message_id;
}

Status close_confirmed_chat_restore_tasks(std::string_view session_id,
                                          std::string_view tool_call_id) {
  std::shared_ptr<ChatRestoreInbox> inbox;
  {
    std::lock_guard lock(inbox_mutex());
    inbox = installed_inbox();
  }
  if (!inbox) return ok();
  if (Status s = close_tasks(*inbox, session_id, tool_call_id); !s) {
    log::log(log::Level::kWarn, kLogTarget,
             "[Chat] Inbox clean-up after a confirmed tool effect failed: {}", s.error().text());
    return s;
  }
  return ok();
}

}  // namespace nuvra::commands::chat
