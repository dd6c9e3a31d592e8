// The letter-j listing: JumpCloud's user list, Jira's search and project read.
#include "domain/connectors/provider_pool/generated/generated_listing.h"
#include "domain/connectors/provider_pool/generated/j/letter_j.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

constexpr Sv kRead[] = {"read"};
constexpr Sv kJiraWork[] = {"read:jira-work"};

constexpr GeneratedListingEntry kEntries[] = {
    {"jumpcloud", "identity_user", "user.list", "List JumpCloud users", kRead, "api_key"},
    {"jira", "site", "issue.search", "Search Jira issues", kJiraWork, "api_key"},
    {"jira", "site", "project.read", "Read Jira projects", kJiraWork, "api_key"},
};

}  // namespace

std::optional<std::vector<ProviderOperationListing>> provider_pool_listing_j(
    Sv provider_id, const ProviderOperationListingRequest& request) {
  return generated_listing(kEntries, provider_id, request);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
