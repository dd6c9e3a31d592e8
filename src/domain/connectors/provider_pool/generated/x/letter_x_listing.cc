// The letter-x listing: Xero's invoice list with both of its OAuth scopes.
#include "domain/connectors/provider_pool/generated/generated_listing.h"
#include "domain/connectors/provider_pool/generated/x/letter_x.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

constexpr Sv kXeroScopes[] = {"offline_access", "accounting.transactions.read"};

constexpr GeneratedListingEntry kEntries[] = {
    {"xero", "invoice", "invoice.list", "Read Xero invoice", kXeroScopes, "oauth2"},
};

}  // namespace

std::optional<std::vector<ProviderOperationListing>> provider_pool_listing_x(
    Sv provider_id, const ProviderOperationListingRequest& request) {
  return generated_listing(kEntries, provider_id, request);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
