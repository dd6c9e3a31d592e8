// The chat store behind the model input journal of the model runtime.
#pragma once

namespace nuvra::wiring {

// Journaled model requests record their input and ledger entries in app.db from now on.
void install_chat_store_model_journal();

}  // namespace nuvra::wiring
