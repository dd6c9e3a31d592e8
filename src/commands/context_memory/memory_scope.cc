// The current user's memory scope.
#include "commands/context_memory/memory_scope.h"

#include "commands/cloud_account/cloud_account.h"
#include "domain/company/local_tenant.h"
#include "domain/context_memory/memory_store.h"
#include "storage/app_database.h"

namespace nuvra::commands::context_memory {

// Finds out whose memory is in use and opens the store for that user. The cloud account settings
// are read on each call, so a change of account takes effect with the next command. The local
// identity is passed as a function, so the database is opened only if user_memory_scope_of calls
// it. context_memory_for_account builds on this scope.
Result<cm::UserMemoryScope> current_user_memory_scope() {
  const auto account = cloud_account::load_cloud_account_config();
  return cm::user_memory_scope_of(
      account.verified, account.account_id, account.user_id, []() -> Result<std::string> {
        NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
        NUVRA_TRY_LET(auto local, domain::company::ensure_local_tenant(c));
        return local.owner_user_id;
      });
}

// The local flag goes both into opening the store and into the answer, where the retrieval
// projection needs it again. An error in finding the scope is returned before the records file is
// opened.
Result<AccountMemoryStore> context_memory_for_account() {
  NUVRA_TRY_LET(cm::UserMemoryScope scope, current_user_memory_scope());
  NUVRA_TRY_LET(cm::ContextMemoryStore store,
                cm::open_scoped_context_memory_store(cm::context_memory_records_path(), scope.scope,
                                                     scope.local));
  return AccountMemoryStore{std::move(store), scope.local};
}

}  // namespace nuvra::commands::context_memory
