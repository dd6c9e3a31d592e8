// A chat run is owned by exactly one execution run: the check of that link, its scope and its
// lifecycle, the projected run read built on it, the run's lease, and the admission of
// canonical events into runs that the desktop's native query engine holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/chat_store/records.h"
#include "domain/execution_ledger/ledger_model.h"
#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::chat_store {

// The chat state a ledger state reads as ("claimed" and the other live states: "in_progress").
std::string_view chat_state_of(execution_ledger::ExecutionRunState state);

// True when the owner is exact and consistent, false when no chat run has the id.
Result<bool> verify_chat_run_execution_owner(storage::Connection& c, std::string_view run_id);
// Every run of the thread, in insertion order, before work that rebuilds its history.
Status preflight_thread_execution_owners(storage::Connection& c, std::string_view thread_id);
// The run with state, times and error taken from its exact execution owner.
Result<std::optional<ChatRunRecord>> read_chat_run(storage::Connection& c, std::string_view run_id);

struct ChatRunLease {
  std::string worker_instance_id;
  std::optional<std::int64_t> pid;
  std::string expires_at;
};
Result<std::optional<ChatRunLease>> read_chat_run_lease(storage::Connection& c,
                                                        std::string_view run_id);

// Equal ids; for the two model events also the semantic-compact form of the run's turn id.
bool matches_headless_turn_id(std::string_view event_type, std::string_view payload_turn_id,
                              std::string_view run_turn_id);

struct HeadlessCanonicalEvent {
  std::string_view session_id;
  std::string_view source;
  std::string_view type;
  std::optional<std::string_view> turn_id;
  std::optional<std::string_view> run_id;
  const boost::json::value* payload = nullptr;
};

inline constexpr std::size_t kHeadlessPayloadLimit = 0x10000;

// Runs without an active native owner pass; for one with, only the two provider model events
// of the head-less supervisor that holds the run's live lease. Inside the caller's transaction.
Status admit_headless_canonical_event(storage::Connection& c, const HeadlessCanonicalEvent& event);

}  // namespace nuvra::domain::chat_store
