// Each append opens its own app.db connection, so every ledger write is its own transaction.
#include "wiring/canonical_ledgers.h"

#include <boost/json/value.hpp>

#include "domain/chat_store/run_events.h"
#include "domain/chat_store/stream_ledger.h"
#include "runtime/canonical/emit.h"
#include "storage/app_database.h"

namespace nuvra::wiring {

namespace {

// Supplies the two writers behind the runtime's canonical ledgers: one appends a batch of events
// for a run, the other a single session entry. Both open app.db first and hand back the first
// failing status, so when the open fails no append is tried.
Status append_run_events(std::string_view run_id, const std::vector<boost::json::value>& events) {
  NUVRA_TRY_LET(auto connection, storage::open_app_database());
  NUVRA_TRY(domain::chat_store::append_canonical_chat_events(connection, run_id, events, {}));
  return ok();
}

Status append_session_entry(const runtime::canonical::SessionLedgerEntry& entry) {
  NUVRA_TRY_LET(auto connection, storage::open_app_database());
  domain::chat_store::AppendChatV2LedgerEventInput input;
  input.session_id = entry.session_id;
  input.source_id = entry.source_id;
  input.event_type = entry.event_type;
  input.run_id = entry.run_id;
  input.runtime_backend = entry.runtime_backend;
  input.payload_json = entry.payload;
  NUVRA_TRY(domain::chat_store::append_chat_v2_ledger_event(connection, input));
  return ok();
}

}  // namespace

void install_chat_store_canonical_ledgers() {
  // The writers are given by position, the one for runs first and the one for session entries
  // second.
  runtime::canonical::install_canonical_ledgers({append_run_events, append_session_entry});
}

}  // namespace nuvra::wiring
