// The letter-l listing: all five providers, Landbot and Laravel Cloud although none of their
// actions runs.
#include "domain/connectors/provider_pool/generated/generated_listing.h"
#include "domain/connectors/provider_pool/generated/l/letter_l.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

constexpr Sv kRead[] = {"read"};
// These are the same two scopes as in LinkedIn's OAuth block in the provider rows, kept as a
// separate literal. Changing the scopes asked for at sign-in means changing both lists.
constexpr Sv kLinkedinScopes[] = {"openid", "profile"};

// Linear is the one provider with two rows, and their order, issue.search before project.read, is
// the order of its catalog actions. Where rows belong to different providers, their order does not
// matter, since a lookup concerns a single id. LinkedIn alone uses "oauth2" and its own scopes;
// the other rows use an API key and "read".
constexpr GeneratedListingEntry kEntries[] = {
    {"linear", "workspace", "issue.search", "Search Linear issues", kRead, "api_key"},
    {"linear", "workspace", "project.read", "Read Linear projects", kRead, "api_key"},
    {"landbot", "communication_account", "account.read", "Read Landbot account status", kRead,
     "api_key"},
    {"linkedin", "member_profile", "profile.read", "Read LinkedIn profile", kLinkedinScopes,
     "oauth2"},
    {"laravel_cloud", "cloud_project", "project.list", "List Laravel Cloud projects", kRead,
     "api_key"},
    {"launch_darkly", "flag", "flag.list", "Read LaunchDarkly flag", kRead, "api_key"},
};

}  // namespace

std::optional<std::vector<ProviderOperationListing>> provider_pool_listing_l(
    Sv provider_id, const ProviderOperationListingRequest& request) {
  return generated_listing(kEntries, provider_id, request);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
