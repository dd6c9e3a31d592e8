// The letter-h listing: every catalogued action as a permission scope mapping, in catalog action
// order.
#include <array>

#include "domain/connectors/provider_pool/generated/generated_listing.h"
#include "domain/connectors/provider_pool/generated/generated_provider.h"
#include "domain/connectors/provider_pool/generated/h/letter_h.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

// These arrays sit at namespace scope so that they last as long as the program; both account reads
// share this one.
constexpr Sv kRead[] = {"read"};
constexpr Sv kContactsRead[] = {"crm.objects.contacts.read"};

// HubSpot's search stands before its read, as in kHubspotActions and unlike the request table,
// which is sorted by bytes. Callers see this order, so a new action goes at its catalog position,
// and the array size grows with it.
constexpr std::array<GeneratedListingEntry, 4> kEntries = {{
    {"heyy", "communication_account", "account.read", "Read Heyy account status", kRead, "api_key"},
    {"hubspot", "crm_object", "crm.record.search", "Search CRM records", kContactsRead, "api_key"},
    {"hubspot", "crm_object", "crm.record.read", "Read CRM record", kContactsRead, "api_key"},
    {"hunter", "communication_account", "account.read", "Read Hunter account status", kRead,
     "api_key"},
}};

}  // namespace

// Covers more than the runnable pairs: heyy and hunter are listed here although
// provider_pool_supports_h answers false for them.
std::optional<std::vector<ProviderOperationListing>> provider_pool_listing_h(
    Sv provider_id, const ProviderOperationListingRequest& request) {
  return generated_listing(kEntries, provider_id, request);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
