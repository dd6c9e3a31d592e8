// The Notion and Vercel contracts and the completeness check.
#include "domain/connectors/managed_oauth/provider_contract.h"

#include <utility>

#include "utils/text.h"

namespace nuvra::domain::connectors::managed_oauth {

// Builds ready-made contracts for two providers and checks a contract from any source for
// completeness. The builders set fixed ids, label, lifetime and flags and take only the redirect
// address and instance id from the caller. They check nothing themselves, so a blank argument
// surfaces only when the result goes through the validation.
ManagedOAuthProviderContract notion_managed_oauth_contract(std::string redirect_uri,
                                                           std::string instance_id) {
  return ManagedOAuthProviderContract{
      "notion", std::move(instance_id), "notion", "Notion", std::move(redirect_uri), 300, true,
      true};
}

ManagedOAuthProviderContract vercel_managed_oauth_contract(std::string redirect_uri,
                                                           std::string instance_id) {
  return ManagedOAuthProviderContract{
      "vercel", std::move(instance_id), "vercel", "Vercel", std::move(redirect_uri), 300, false,
      true};
}

Status validate_managed_oauth_provider_contract(const ManagedOAuthProviderContract& c) {
  for (const std::string* text :
       {&c.provider_id, &c.instance_id, &c.connector_id, &c.label, &c.redirect_uri}) {
    if (trim(*text).empty()) return fail(kContractIncomplete);
  }
  // Zero is refused along with negative values; no upper limit is applied.
  if (c.lifetime_seconds <= 0) return fail(kContractIncomplete);
  return ok();
}

}  // namespace nuvra::domain::connectors::managed_oauth
