// A chat run the page drives itself, admitted in one blocking step: thread, optional
// placeholder, the run, its page, then the optional workspace binding and user message, whose
// failures come back as warnings.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/chat/run_workspace_binding.h"
#include "domain/chat_store/records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::chat {

struct ChatDirectRunAdmissionInput {
  domain::chat_store::UpsertChatThreadInput thread;
  std::optional<domain::chat_store::AppendChatMessageInput> assistant_placeholder;
  domain::chat_store::StartChatRunInput run;
  std::optional<ChatRunWorkspaceBindingInput> workspace_binding;
  std::optional<domain::chat_store::AppendChatMessageInput> user_message;
  bool strict = false;
};
NUVRA_RECORD(ChatDirectRunAdmissionInput, "ChatDirectRunAdmissionInput",
             field("thread", &T::thread), field("assistantPlaceholder", &T::assistant_placeholder),
             field("run", &T::run), field("workspaceBinding", &T::workspace_binding),
             field("userMessage", &T::user_message), field("strict", &T::strict).defaulted())

struct ChatDirectRunAdmissionResult {
  std::optional<domain::chat_store::ChatRunRecord> run;
  bool user_message_persisted = false;
  std::vector<std::string> warnings;
};
NUVRA_RECORD(ChatDirectRunAdmissionResult, "ChatDirectRunAdmissionResult", field("run", &T::run),
             field("userMessagePersisted", &T::user_message_persisted),
             field("warnings", &T::warnings))

// `page_label` is the calling page's window, when the call came from one.
Result<ChatDirectRunAdmissionResult> admit_direct_chat_run(
    const ChatDirectRunAdmissionInput& input, const std::optional<std::string>& page_label);

}  // namespace nuvra::commands::chat
