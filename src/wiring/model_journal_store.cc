// Each call opens its own app.db connection, so every journal write is its own transaction.
#include "wiring/model_journal_store.h"

#include <boost/json/value.hpp>

#include "domain/chat_store/controlled_model_input.h"
#include "domain/chat_store/run_lifecycle.h"
#include "domain/chat_store/stream_ledger.h"
#include "runtime/nuvra_runtime/model_journal.h"
#include "storage/app_database.h"

namespace nuvra::wiring {

namespace {

namespace rt = runtime::nuvra_runtime;

// Gives the model runtime's journal its storage in the chat store through three functions: find a
// run, record an input, append a ledger entry. The runtime gets them from the install function at
// the end, which has to run before journaled requests can reach app.db this way. A failure to open
// the database or in the store goes back to the runtime as an error.
Result<std::optional<rt::JournalChatRun>> find_chat_run(std::string_view run_id) {
  NUVRA_TRY_LET(auto connection, storage::open_app_database());
  NUVRA_TRY_LET(auto run, domain::chat_store::query_chat_runs_for_recovery(connection, run_id));
  // An unknown run is a success without a value, which keeps it apart from a failed lookup.
  if (!run) return std::optional<rt::JournalChatRun>();
  return std::optional<rt::JournalChatRun>(rt::JournalChatRun{run->thread_id, run->source});
}

Result<boost::json::value> record_input(std::string_view thread_id, std::string_view run_id,
                                        const boost::json::value& body) {
  NUVRA_TRY_LET(auto connection, storage::open_app_database());
  return domain::chat_store::record_controlled_model_input(connection, thread_id, run_id, body);
}

Status append_entry(const rt::JournalLedgerEntry& entry) {
  NUVRA_TRY_LET(auto connection, storage::open_app_database());
  domain::chat_store::AppendChatV2LedgerEventInput input;
  input.session_id = entry.session_id;
  input.turn_id = entry.turn_id;
  input.run_id = entry.run_id;
  input.source_id = entry.source_id;
  input.runtime_backend = "nuvra_runtime";
  input.event_type = entry.event_type;
  input.payload_json = entry.payload;
  input.status = "active";
  NUVRA_TRY(domain::chat_store::append_chat_v2_ledger_event(connection, input));
  return ok();
}

}  // namespace

void install_chat_store_model_journal() {
  // The functions are matched to the store's members by position, so their order matters.
  rt::install_model_journal_store({find_chat_run, record_input, append_entry});
}

}  // namespace nuvra::wiring
