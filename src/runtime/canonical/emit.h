// Canonical event emission: the run ledger, the chat session ledger and the interface, in
// that order, with every failure logged and none passed to the caller.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/canonical/canonical_event.h"
#include "utils/error.h"

namespace nuvra::invoke {
class AppHandle;
}

namespace nuvra::runtime::canonical {

inline constexpr std::string_view kCanonicalEventName = "nuvra-canonical-chat-event";
inline constexpr std::string_view kEmitLogTarget = "nuvra::runtime::canonical::emit";

// Run ledger rows of `chat_run_events`. No chat store exists yet, so every run is unknown:
// "chat_runs 不存在: {runId}".
Status append_canonical_run_ledger(std::string_view run_id,
                                   const std::vector<CanonicalChatEvent>& events);

// One chat session ledger entry; refused until the chat store exists.
Status append_session_ledger_event(std::string_view session_id, std::string_view source_id,
                                   std::string_view event_type, std::string_view run_id,
                                   std::string_view runtime_backend,
                                   const boost::json::value& payload);

// The envelope of the interface event, keys in their fixed order.
std::string canonical_event_envelope_json(std::string_view source, std::string_view thread_id,
                                          std::string_view run_id, std::string_view lane,
                                          const std::vector<CanonicalChatEvent>& events);

void emit_canonical_chat_event(invoke::AppHandle& app, std::string_view source,
                               std::string_view thread_id, std::string_view run_id,
                               std::string_view lane,
                               const std::vector<CanonicalChatEvent>& events);

}  // namespace nuvra::runtime::canonical
