// The letter-k listing: Knock's and Kickbox's account status, Klaviyo's campaigns.
#include "domain/connectors/provider_pool/generated/generated_listing.h"
#include "domain/connectors/provider_pool/generated/k/letter_k.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

// The three entries share this scope list, and the letter's test expects it back as {"read"} for
// each provider.
constexpr Sv kRead[] = {"read"};

// The columns are provider id, default resource kind, short action, label, scopes and credential
// type. Each id has a single row, so the order here is free to differ from the registration order
// Kickbox, Klaviyo, Knock.
constexpr GeneratedListingEntry kEntries[] = {
    {"knock", "communication_account", "account.read", "Read Knock account status", kRead,
     "api_key"},
    {"kickbox", "communication_account", "account.read", "Read Kickbox account status", kRead,
     "api_key"},
    {"klaviyo", "campaign", "campaign.list", "Read Klaviyo campaign", kRead, "api_key"},
};

}  // namespace

// An id without a row gives an empty optional rather than an empty vector: "jira" does, and so
// does "Knock" with a capital.
std::optional<std::vector<ProviderOperationListing>> provider_pool_listing_k(
    Sv provider_id, const ProviderOperationListingRequest& request) {
  return generated_listing(kEntries, provider_id, request);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
