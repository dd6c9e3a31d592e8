// The letter-g listing: every catalogued action as a permission scope mapping, in catalog action
// order. The two Google reports run on the Google connection and have none here.
#include <array>

#include "domain/connectors/provider_pool/generated/g/letter_g.h"
#include "domain/connectors/provider_pool/generated/generated_listing.h"
#include "domain/connectors/provider_pool/generated/generated_provider.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

// The scope lists are named arrays with static storage because the constant entries below refer to
// them instead of holding their own copy.
constexpr Sv kRead[] = {"read"};
constexpr Sv kRepoRead[] = {"repo:read"};
// The same scope text as GitLab's OAuth scopes in the provider rows; a listing that names a scope
// the authorization never requests would not match the granted token.
constexpr Sv kReadApi[] = {"read_api"};
constexpr Sv kDatasourcesRead[] = {"datasources:read"};
constexpr Sv kDashboardsRead[] = {"dashboards:read"};
constexpr Sv kEmployeesRead[] = {"employees:read"};

// Each entry gives provider, resource kind, action, label, scopes and auth type. The kind and
// label repeat the provider rows, so change both places together. The size is written out: a
// thirteenth entry does not compile until 12 is raised, while removing one without lowering it
// leaves a blank entry at the end.
constexpr std::array<GeneratedListingEntry, 12> kEntries = {{
    {"github", "repository", "repo.read", "Read repository", kRepoRead, "api_key"},
    {"github", "repository", "issue.search", "Search issues", kRepoRead, "api_key"},
    {"github", "repository", "pull_request.search", "Search pull requests", kRepoRead, "api_key"},
    {"gitlab", "project", "project.search", "Search GitLab projects", kReadApi, "oauth2"},
    {"gitlab", "project", "issue.search", "Search GitLab issues", kReadApi, "oauth2"},
    {"gleap", "communication_account", "account.read", "Read Gleap account status", kRead,
     "api_key"},
    {"godial", "communication_account", "account.read", "Read GoDial account status", kRead,
     "api_key"},
    {"gorgias", "communication_account", "account.read", "Read Gorgias account status", kRead,
     "api_key"},
    {"grafana_cloud", "datasource", "datasource.list", "List Grafana Cloud data sources",
     kDatasourcesRead, "api_key"},
    {"grafana_cloud", "datasource", "dashboard.search", "Search Grafana Cloud dashboards",
     kDashboardsRead, "api_key"},
    {"greenhouse", "candidate", "candidate.search", "Read Greenhouse candidate", kRead, "api_key"},
    {"gusto", "employee", "employee.list", "Read Gusto employee", kEmployeesRead, "oauth2"},
}};

}  // namespace

// Holds no logic of its own: the shared helper selects from kEntries by provider id and request.
std::optional<std::vector<ProviderOperationListing>> provider_pool_listing_g(
    Sv provider_id, const ProviderOperationListingRequest& request) {
  return generated_listing(kEntries, provider_id, request);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
