// The current user's memory scope and store handle, which every context memory command of the
// desktop opens first.
#pragma once

#include "domain/context_memory/memory_records.h"
#include "domain/context_memory/user_scope.h"
#include "utils/error.h"

namespace nuvra::commands::context_memory {

namespace cm = domain::context_memory;

// From the cloud account settings and, when no verified account is signed in, the local
// workspace identity (created on first use).
Result<cm::UserMemoryScope> current_user_memory_scope();

struct AccountMemoryStore {
  cm::ContextMemoryStore store;
  bool local = false;
};
// records.json opened for the current scope (a local user's legacy records adopted).
Result<AccountMemoryStore> context_memory_for_account();

}  // namespace nuvra::commands::context_memory
