// Background notices of chat runs: an ended run and a step waiting for the user's confirmation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop_lifecycle/background_notice.h"
#include "invoke/app_handle.h"

namespace nuvra::commands::chat {

enum class ChatNoticeKind { Completed, Failed, Approval };

std::string_view chat_notice_kind_name(ChatNoticeKind kind);
// "complete"/"completed" -> Completed; "error"/"failed"/"blocked"/"interrupted" -> Failed;
// anything else (a cancelled run, say) raises no notice.
std::optional<ChatNoticeKind> chat_notice_kind_for_state(std::string_view state);

// Title and body in the application language; a thread that cannot be read or has a blank
// title is called "Nuvra".
desktop_lifecycle::NoticeContent chat_notice_content(ChatNoticeKind kind,
                                                     std::string_view chat_session_id, bool zh);

// Returns at once; the delivery (which may wait for the companion) runs on the blocking pool.
// Call only after the change the notice reports is committed.
void post_chat_notice(invoke::AppHandle& app, ChatNoticeKind kind,
                      std::string_view chat_session_id);

}  // namespace nuvra::commands::chat
