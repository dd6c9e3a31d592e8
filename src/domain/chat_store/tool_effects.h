// Tool effect receipts: the outcome of a tool call's outside effect, learnt late, confirmed by
// the user or re-checked by a connector, recorded once per tool call and source both in the
// run's execution ledger and as the run's "tool.completed" journal event.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "domain/chat_store/run_events.h"
#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::chat_store {

struct AppendChatToolEffectReceiptInput {
  std::string run_id;
  std::string turn_id;
  std::string tool_call_id;
  std::string tool_id;
  std::string status;
  std::string source;
  std::string summary;
  std::optional<std::string> occurred_at;
};
NUVRA_RECORD(AppendChatToolEffectReceiptInput, "AppendChatToolEffectReceiptInput",
             field("runId", &T::run_id), field("turnId", &T::turn_id),
             field("toolCallId", &T::tool_call_id), field("toolId", &T::tool_id),
             field("status", &T::status), field("source", &T::source),
             field("summary", &T::summary), field("occurredAt", &T::occurred_at))

struct ConfirmChatToolEffectInput {
  std::string session_id;
  std::string tool_call_id;
  std::string status;
};
NUVRA_RECORD(ConfirmChatToolEffectInput, "ConfirmChatToolEffectInput",
             field("sessionId", &T::session_id), field("toolCallId", &T::tool_call_id),
             field("status", &T::status))

// One BEGIN IMMEDIATE; a repeat of the same run, tool call and source returns the first event
// and leaves nothing of its own.
Result<ChatRunEventRecord> record_chat_tool_effect_receipt(
    storage::Connection& c, const AppendChatToolEffectReceiptInput& input);
// The same on its own connection to app.db; the open's error unchanged.
Result<ChatRunEventRecord> commit_chat_tool_effect_receipt(
    const AppendChatToolEffectReceiptInput& input);

// The newest in-progress run of the thread that waits on the tool call takes the user's word
// as a "manual_confirmation" receipt.
Result<ChatRunEventRecord> confirm_pending_chat_tool_effect(
    storage::Connection& c, const ConfirmChatToolEffectInput& input);

Result<std::optional<ChatRunEventRecord>> find_tool_effect_receipt_event(
    storage::Connection& c, std::string_view run_id, std::string_view tool_call_id,
    std::string_view source);

}  // namespace nuvra::domain::chat_store
