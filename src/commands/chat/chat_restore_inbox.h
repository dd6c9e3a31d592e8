// The Inbox side of a confirmed tool effect: the "chat_restore" approval tasks that waited on
// the same session and tool call are done once the user has answered in the chat.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace nuvra::commands::chat {

// The fields of an Inbox task the clean-up reads.
struct InboxTaskView {
  std::string id;
  std::string source;
  std::string status;
  std::optional<std::string> source_session_key;
  std::optional<std::string> source_message_id;
};

// The Inbox store as the clean-up needs it, for the local tenant.
class ChatRestoreInbox {
 public:
  virtual ~ChatRestoreInbox() = default;
  // The most recently updated tasks that are not archived.
  virtual Result<std::vector<InboxTaskView>> list_inbox_tasks(std::size_t limit) = 0;
  // Sets the task's status to "done", every other field unchanged.
  virtual Status mark_inbox_task_done(std::string_view task_id) = 0;
};

// Tests install their own Inbox; without one the Inbox store of app.db is used.
void install_chat_restore_inbox(std::shared_ptr<ChatRestoreInbox> inbox);

bool is_pending_chat_restore_task(const InboxTaskView& task, std::string_view session_key,
                                  std::string_view message_id);

// Done for every pending "chat_restore" task of the session and tool call among the 500 most
// recent. A failure is logged and returned; tasks closed before it stay done.
Status close_confirmed_chat_restore_tasks(std::string_view session_id,
                                          std::string_view tool_call_id);

}  // namespace nuvra::commands::chat
