// The letter-u listing: an entry for each provider's account read, although neither can run.
#include "domain/connectors/provider_pool/generated/generated_listing.h"
#include "domain/connectors/provider_pool/generated/u/letter_u.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

constexpr Sv kRead[] = {"read"};

constexpr GeneratedListingEntry kEntries[] = {
    {"unione", "communication_account", "account.read", "Read UniOne account status", kRead,
     "api_key"},
    {"unipile", "communication_account", "account.read", "Read Unipile account status", kRead,
     "api_key"},
};

}  // namespace

std::optional<std::vector<ProviderOperationListing>> provider_pool_listing_u(
    Sv provider_id, const ProviderOperationListingRequest& request) {
  return generated_listing(kEntries, provider_id, request);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
