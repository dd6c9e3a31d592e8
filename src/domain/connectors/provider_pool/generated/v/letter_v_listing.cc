// The letter-v listing: one entry a provider, the catalog-only ones included.
#include "domain/connectors/provider_pool/generated/generated_listing.h"
#include "domain/connectors/provider_pool/generated/v/letter_v.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

// One array serves all five rows, so a word added here would show up in the listing of each
// provider.
constexpr Sv kRead[] = {"read"};

// Action ids, labels and kinds repeat literals from the provider rows; nothing here ties the two
// together, so edit both.
constexpr GeneratedListingEntry kEntries[] = {
    {"vercel", "project", "project.list", "List Vercel projects", kRead, "api_key"},
    {"vitally", "customer_account", "account.list", "List Vitally accounts", kRead, "api_key"},
    {"veriphone", "communication_account", "account.read", "Read Veriphone account status", kRead,
     "api_key"},
    {"vestaboard", "communication_account", "account.read", "Read Vestaboard account status", kRead,
     "api_key"},
    {"verified_email", "communication_account", "account.read", "Read VerifiedEmail account status",
     kRead, "api_key"},
};

}  // namespace

std::optional<std::vector<ProviderOperationListing>> provider_pool_listing_v(
    Sv provider_id, const ProviderOperationListingRequest& request) {
  // For "vercel" with no kind requested, the entry's resource is "project"; with the kind "team"
  // the same entry comes back with "team" instead.
  return generated_listing(kEntries, provider_id, request);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
