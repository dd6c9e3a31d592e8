// The letter-i listing: Intercom's two actions as permission scope mappings.
#include <array>

#include "domain/connectors/provider_pool/generated/generated_listing.h"
#include "domain/connectors/provider_pool/generated/generated_provider.h"
#include "domain/connectors/provider_pool/generated/i/letter_i.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

constexpr Sv kContactsRead[] = {"contacts.read"};
constexpr Sv kConversationsRead[] = {"conversations.read"};

constexpr std::array<GeneratedListingEntry, 2> kEntries = {{
    {"intercom", "conversation", "contact.search", "Search Intercom contacts", kContactsRead,
     "api_key"},
    {"intercom", "conversation", "conversation.list", "List Intercom conversations",
     kConversationsRead, "api_key"},
}};

}  // namespace

std::optional<std::vector<ProviderOperationListing>> provider_pool_listing_i(
    Sv provider_id, const ProviderOperationListingRequest& request) {
  return generated_listing(kEntries, provider_id, request);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
