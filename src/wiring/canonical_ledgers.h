// The chat store behind the canonical event emission of the runtime.
#pragma once

namespace nuvra::wiring {

// Run ledger rows and chat session ledger entries go to app.db from now on.
void install_chat_store_canonical_ledgers();

}  // namespace nuvra::wiring
