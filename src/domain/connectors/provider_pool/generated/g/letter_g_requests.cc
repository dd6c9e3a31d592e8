// The runnable letter-g actions: one constant request specification per (provider, short
// action) pair. The two Google reports are asked for under the provider id "google" and answer
// with the dotted ids of their catalog records.
#include <array>

#include "domain/connectors/provider_pool/generated/g/letter_g.h"
#include "domain/connectors/provider_pool/generated/generated_provider.h"
#include "domain/connectors/provider_pool/generated/generated_request.h"
#include "domain/connectors/provider_pool/request_tables.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

// Answers three questions about a (provider, action) pair from one table: whether it is supported,
// which action id it has and what its request looks like. The public functions share one lookup,
// find, so they agree on which pairs exist. The table is built on first use; each row starts from
// generated_request and a small lambda then sets the fields in which that request differs. The
// arrays ahead of it hold the methods, headers, queries and paths, several of them shared between
// rows. Names in braces in a path are spelled exactly as in the required-input arrays.
constexpr Sv kGet[] = {"GET"};
constexpr Sv kPost[] = {"POST"};
constexpr NameValue kAcceptJson[] = {{"Accept", "application/json"}};
constexpr NameValue kGithubHeaders[] = {{"Accept", "application/vnd.github+json"},
                                        {"X-GitHub-Api-Version", "2022-11-28"}};

constexpr Sv kQuery[] = {"query"};
constexpr Sv kOwnerAndRepo[] = {"owner", "repo"};
constexpr Sv kPropertyId[] = {"propertyId"};
constexpr Sv kCustomerId[] = {"customerId"};
constexpr Sv kCompanyId[] = {"companyId"};

// GitHub's issue search covers issues and pull requests alike, so the "is:" qualifier is what
// separates the two actions that share kGithubSearchPath. With "crash" for {query}, q reads "crash
// is:issue". Ten results a page and the limit in two_pages bound a search to 20 results.
constexpr NameValue kGithubIssueQuery[] = {{"q", "{query} is:issue"}, {"per_page", "10"}};
constexpr NameValue kGithubPullQuery[] = {{"q", "{query} is:pr"}, {"per_page", "10"}};
constexpr NameValue kSearchQuery[] = {{"search", "{query}"}};
// Grafana's search returns folders as well as dashboards; the type "dash-db" keeps it to
// dashboards.
constexpr NameValue kGrafanaDashboardQuery[] = {
    {"query", "{query}"}, {"type", "dash-db"}, {"limit", "20"}};
constexpr NameValue kGreenhouseQuery[] = {{"q", "{query}"}};

// Both placeholders must stay in step with kOwnerAndRepo, which is what repo.read asks the caller
// for.
constexpr Sv kGithubRepoPath[] = {"/repos/{owner}/{repo}"};
constexpr Sv kGithubSearchPath[] = {"/search/issues"};
constexpr Sv kGitlabIssuePath[] = {"/api/v4/issues"};
constexpr Sv kGitlabProjectPath[] = {"/api/v4/projects"};
// Only the part in braces is replaced; ":runReport" is a literal piece of the path, as ":search"
// is in kAdsPath.
constexpr Sv kAnalyticsPath[] = {"/v1beta/properties/{propertyId}:runReport"};
constexpr Sv kAdsPath[] = {"/v19/customers/{customerId}/googleAds:search"};
constexpr Sv kGrafanaSearchPath[] = {"/api/search"};
constexpr Sv kGrafanaDatasourcePath[] = {"/api/datasources"};
constexpr Sv kGreenhousePath[] = {"/v1/candidates"};
constexpr Sv kGustoPath[] = {"/v1/companies/{companyId}/employees"};

// A typed empty optional, used for a base URL that is not fixed and for request_items arguments
// that a row leaves out.
constexpr std::optional<Sv> kNone = std::nullopt;
constexpr Sv kGithubApi = "https://api.github.com";
constexpr Sv kGitlabWeb = "https://gitlab.com";

// Up to two pages, numbered from 1 in "page".
constexpr void two_pages(ProviderRequestSpec& s) {
  s.pagination_kind = "page";
  s.page_param = "page";
  s.max_pages = 2;
}

// The two GitHub searches differ only in the query passed in. GitHub wraps the matches in an
// object, hence "items" as the place to read them from.
constexpr void github_search(ProviderRequestSpec& s, std::span<const NameValue> query) {
  s.required_input_fields = kQuery;
  s.default_query = query;
  s.static_headers = kGithubHeaders;
  request_items(s, "items", "title", "body", "html_url");
  two_pages(s);
}

// The title field is a parameter because the two GitLab results name it differently: "title" for
// issues, "name_with_namespace" for projects.
constexpr void gitlab_search(ProviderRequestSpec& s, Sv title) {
  s.required_input_fields = kQuery;
  s.default_query = kSearchQuery;
  s.static_headers = kAcceptJson;
  request_items(s, kNone, title, "description", "web_url");
  two_pages(s);
}

using Row = ProviderPoolRow;

// Sorted by provider id, then by short action (byte order).
const std::array<Row, 11>& rows() {
  // A local static is built once, on the first call, and C++ makes that safe when several threads
  // arrive together. A new row must go in its sorted place ("google" comes before "grafana_cloud"
  // because 'o' < 'r'), and the 11 must be raised both here and in the return type.
  static const std::array<Row, 11> table = {{
      {"github", "issue.search",
       with_request(generated_request("github.issue.search", kGithubApi, kGithubSearchPath, kGet),
                    [](ProviderRequestSpec& s) { github_search(s, kGithubIssueQuery); })},
      {"github", "pull_request.search",
       with_request(
           generated_request("github.pull_request.search", kGithubApi, kGithubSearchPath, kGet),
           [](ProviderRequestSpec& s) { github_search(s, kGithubPullQuery); })},
      {"github", "repo.read",
       with_request(generated_request("github.repo.read", kGithubApi, kGithubRepoPath, kGet),
                    [](ProviderRequestSpec& s) {
                      // This reads one repository, so neither a query nor two_pages is set, unlike
                      // in the GitHub searches.
                      s.required_input_fields = kOwnerAndRepo;
                      s.static_headers = kGithubHeaders;
                      request_items(s, kNone, "full_name", "description", "html_url");
                    })},
      {"gitlab", "issue.search",
       with_request(generated_request("gitlab.issue.search", kGitlabWeb, kGitlabIssuePath, kGet),
                    [](ProviderRequestSpec& s) { gitlab_search(s, "title"); })},
      {"gitlab", "project.search",
       with_request(
           generated_request("gitlab.project.search", kGitlabWeb, kGitlabProjectPath, kGet),
           [](ProviderRequestSpec& s) { gitlab_search(s, "name_with_namespace"); })},
      {"google", "ads.campaign.report",
       with_request(generated_request("google_ads.ads.campaign.report",
                                      "https://googleads.googleapis.com", kAdsPath, kPost),
                    [](ProviderRequestSpec& s) {
                      s.required_input_fields = kCustomerId;
                      s.static_headers = kAcceptJson;
                      // The title and body are dotted names here, reaching into nested objects of
                      // a result row. The last argument, a link or an id in most other rows, is
                      // left empty.
                      request_items(s, kNone, "campaign.name", "metrics.clicks", kNone);
                    })},
      {"google", "analytics.report.read",
       with_request(
           generated_request("google_analytics.analytics.report.read",
                             "https://analyticsdata.googleapis.com", kAnalyticsPath, kPost),
           [](ProviderRequestSpec& s) {
             s.required_input_fields = kPropertyId;
             s.static_headers = kAcceptJson;
             request_items(s, kNone, "name", "description", kNone);
           })},
      {"grafana_cloud", "dashboard.search",
       with_request(
           generated_request("grafana_cloud.dashboard.search", kNone, kGrafanaSearchPath, kGet),
           [](ProviderRequestSpec& s) {
             // The row has no base URL because each Grafana Cloud stack has its own address, so no
             // constant could serve them all.
             s.required_input_fields = kQuery;
             s.default_query = kGrafanaDashboardQuery;
             s.static_headers = kAcceptJson;
             request_items(s, "$", "title", "type", "url");
           })},
      {"grafana_cloud", "datasource.list",
       with_request(
           generated_request("grafana_cloud.datasource.list", kNone, kGrafanaDatasourcePath, kGet),
           [](ProviderRequestSpec& s) {
             // A plain list: it sets no required input and no query, and differs from
             // dashboard.search in its path too.
             s.static_headers = kAcceptJson;
             request_items(s, "$", "name", "type", "url");
           })},
      {"greenhouse", "candidate.search",
       with_request(generated_request("greenhouse.candidate.search",
                                      "https://harvest.greenhouse.io", kGreenhousePath, kGet),
                    [](ProviderRequestSpec& s) {
                      s.default_query = kGreenhouseQuery;
                      // The stored credential goes after "Basic " as it is: the user stores
                      // Harvest's encoded pair.
                      s.header_prefix = "Basic ";
                      s.static_headers = kAcceptJson;
                      request_items(s, kNone, "first_name", "last_name", "id");
                    })},
      {"gusto", "employee.list",
       with_request(
           generated_request("gusto.employee.list", "https://api.gusto-demo.com", kGustoPath, kGet),
           [](ProviderRequestSpec& s) {
             // The company id is part of kGustoPath, so the path cannot be completed without it.
             s.required_input_fields = kCompanyId;
             s.static_headers = kAcceptJson;
             request_items(s, kNone, "first_name", "last_name", "uuid");
           })},
  }};
  // The table lives until the program ends, so a reference to it, or a pointer to one of its rows,
  // stays valid after the call.
  return table;
}

// Runnable ids are 5 to 13 bytes; outside that nothing can match.
const Row* find(Sv provider, Sv action) {
  // The bounds are the lengths of "gusto" (5) and "grafana_cloud" (13). A row with a shorter or
  // longer provider id would never be found until they are widened.
  if (provider.size() < 5 || provider.size() > 13) return nullptr;
  return find_provider_pool_row(rows(), provider, action);
}

}  // namespace

// The answer comes from the same lookup as the two functions below, so a supported pair is one for
// which they are handed a row.
bool provider_pool_supports_g(Sv provider_id, Sv action) {
  return find(provider_id, action) != nullptr;
}

// The lookup result is passed on even when it is null, so the helper has to deal with a pair that
// has no row.
std::optional<Sv> provider_pool_action_id_g(Sv provider_id, Sv action) {
  return provider_pool_row_action_id(find(provider_id, action));
}

std::optional<ProviderRequestSpec> provider_pool_request_spec_g(Sv provider_id, Sv action) {
  return provider_pool_row_spec(find(provider_id, action));
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
