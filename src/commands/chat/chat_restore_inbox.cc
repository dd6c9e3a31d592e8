// Closing the Inbox approval tasks of a confirmed tool effect.
#include "commands/chat/chat_restore_inbox.h"

#include <mutex>

#include "domain/company/company_service.h"
#include "domain/inbox/inbox_store.h"
#include "utils/logging.h"

namespace nuvra::commands::chat {
namespace {

constexpr std::string_view kLogTarget = "nuvra::commands::chat::tool_effect_confirmation";
constexpr std::size_t kListedTasks = 500;

// The mutex guards the installed pointer but the accessor below does not take it, so each use of
// that pointer has to hold this lock. As function-local statics, both are created on first use.
std::mutex& inbox_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<ChatRestoreInbox>& installed_inbox() {
  static std::shared_ptr<ChatRestoreInbox> inbox;
  return inbox;
}

// The Inbox store of app.db, acting as the local tenant's user.
class StoreChatRestoreInbox final : public ChatRestoreInbox {
 public:
  // Also remembers the tenant's owner as the acting user for later updates. Listing therefore has
  // to come before marking on the same object; otherwise the update would carry an empty user.
  Result<std::vector<InboxTaskView>> list_inbox_tasks(std::size_t limit) override {
    NUVRA_TRY_LET(auto tenant, domain::company::resolve_local_tenant_context());
    acting_user_ = tenant.owner_user_id;
    domain::inbox::InboxTaskListQuery query;
    query.limit = static_cast<std::uint32_t>(limit);
    NUVRA_TRY_LET(auto tasks, domain::inbox::list_inbox_tasks(query));
    std::vector<InboxTaskView> out;
    out.reserve(tasks.size());
    for (auto& t : tasks) {
      out.push_back({.id = std::move(t.id),
                     .source = std::move(t.source),
                     .status = std::move(t.status),
                     .source_session_key = std::move(t.source_session_key),
                     .source_message_id = std::move(t.source_message_id)});
    }
    return out;
  }
  Status mark_inbox_task_done(std::string_view task_id) override {
    domain::inbox::InboxTaskUpdate change;
    change.task_id = std::string(task_id);
    change.acting_user = acting_user_;
    change.status = "done";
    NUVRA_TRY(domain::inbox::update_inbox_task(change));
    return ok();
  }

 private:
  std::string acting_user_;
};

// Works on one list taken at the start, so closing a task does not shift the ones still to be
// visited. The first failed update ends the loop and leaves the rest pending.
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

// The tool call id is what callers pass as the message id. A task that lacks either key never
// matches, not even against an empty argument, because presence is tested before the values are
// compared.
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
    // The pointer is copied under the lock and used after it is released. Slow store work then
    // does not hold up an install, and the copy keeps this Inbox alive if another replaces it
    // meanwhile.
    std::lock_guard lock(inbox_mutex());
    inbox = installed_inbox();
  }
  // A store of its own for each call keeps the remembered acting user from being shared between
  // threads.
  StoreChatRestoreInbox store;
  ChatRestoreInbox& used = inbox ? *inbox : store;
  if (Status s = close_tasks(used, session_id, tool_call_id); !s) {
    log::log(log::Level::kWarn, kLogTarget,
             "[Chat] Inbox clean-up after a confirmed tool effect failed: {}", s.error().text());
    return s;
  }
  return ok();
}

}  // namespace nuvra::commands::chat
