// The per-connection description of a provider authorised through a managed service (Notion,
// Vercel, MCP servers), which every callback, refresh and disconnect builds and checks first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace nuvra::domain::connectors::managed_oauth {

struct ManagedOAuthProviderContract {
  std::string provider_id;
  std::string instance_id;
  std::string connector_id;
  std::string label;
  std::string redirect_uri;
  std::int64_t lifetime_seconds = 300;
  bool refresh_unsupported = false;
  bool revocation_unsupported = false;
};

inline constexpr std::string_view kContractIncomplete =
    "Managed authorization provider contract is incomplete.";

ManagedOAuthProviderContract notion_managed_oauth_contract(std::string redirect_uri,
                                                           std::string instance_id);
ManagedOAuthProviderContract vercel_managed_oauth_contract(std::string redirect_uri,
                                                           std::string instance_id);
// From any record with `redirect_uri` and `instance_id` members, copied.
template <class Input>
ManagedOAuthProviderContract notion_managed_oauth_contract_for(const Input& input) {
  return notion_managed_oauth_contract(input.redirect_uri, input.instance_id);
}
template <class Input>
ManagedOAuthProviderContract vercel_managed_oauth_contract_for(const Input& input) {
  return vercel_managed_oauth_contract(input.redirect_uri, input.instance_id);
}

// Every text non-blank and a positive lifetime, else kContractIncomplete.
Status validate_managed_oauth_provider_contract(const ManagedOAuthProviderContract& contract);

}  // namespace nuvra::domain::connectors::managed_oauth
