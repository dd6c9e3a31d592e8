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

// One chat session ledger entry as the emission fills it.
struct SessionLedgerEntry {
  std::string session_id;
  std::string source_id;
  std::string event_type;
  std::string run_id;
  std::string runtime_backend;
  boost::json::value payload;
};

// Where the events are kept. The chat store sits above this library, so the program's wiring
// installs its functions; until then the run ledger answers "chat_runs 不存在: {runId}" and
// the session ledger refuses, and both are logged.
struct CanonicalLedgers {
  Status (*append_run_events)(std::string_view run_id,
                              const std::vector<boost::json::value>& events) = nullptr;
  Status (*append_session_entry)(const SessionLedgerEntry& entry) = nullptr;
};
void install_canonical_ledgers(CanonicalLedgers ledgers);

// The run ledger (`chat_run_events`): nothing for a blank run id or no events.
Status append_canonical_run_ledger(std::string_view run_id,
                                   const std::vector<CanonicalChatEvent>& events);
Status append_session_ledger_event(const SessionLedgerEntry& entry);

// The envelope of the interface event, keys in their fixed order.
std::string canonical_event_envelope_json(std::string_view source, std::string_view thread_id,
                                          std::string_view run_id, std::string_view lane,
                                          const std::vector<CanonicalChatEvent>& events);

void emit_canonical_chat_event(invoke::AppHandle& app, std::string_view source,
                               std::string_view thread_id, std::string_view run_id,
                               std::string_view lane,
                               const std::vector<CanonicalChatEvent>& events);

}  // namespace nuvra::runtime::canonical
