// The six runnable letter-w actions and the listing of all fifteen providers.
#include <array>

#include "domain/connectors/provider_pool/generated/generated_listing.h"
#include "domain/connectors/provider_pool/generated/generated_request.h"
#include "domain/connectors/provider_pool/generated/w/letter_w.h"
#include "domain/connectors/provider_pool/request_tables.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

constexpr Sv kGet[] = {"GET"};
constexpr NameValue kAcceptJson[] = {{"Accept", "application/json"}};
constexpr Sv kQuery[] = {"query"};
// The placeholder in braces carries the same name as the required input field in kQuery. The two
// must be renamed together, or the worker search would demand one input and refer to another.
constexpr NameValue kSearchQ[] = {{"q", "{query}"}};
constexpr NameValue kLimit20[] = {{"limit", "20"}};
// _fields tells WordPress which members to return for a post. The paths title.rendered, status and
// link in the wordpress row read from that reduced object, so taking title, status or link out of
// this list would leave a path with nothing to find.
constexpr NameValue kWordpressQuery[] = {
    {"per_page", "20"}, {"context", "view"}, {"_fields", "id,slug,status,link,title"}};
constexpr Sv kWrikePath[] = {"/api/v4/folders"};
constexpr Sv kWebflowPath[] = {"/v2/sites"};
constexpr Sv kWorkdayPath[] = {"/workers"};
constexpr Sv kWakatimePath[] = {"/api/v1/users/current/projects"};
constexpr Sv kWorkablePath[] = {"/spi/v3/jobs"};
constexpr Sv kWordpressPath[] = {"/wp-json/wp/v2/posts"};
// Typed as an optional so that it can stand for an absent base URL as well as an absent path
// inside an item.
constexpr std::optional<Sv> kNone = std::nullopt;

using Row = ProviderPoolRow;

// Sorted by provider id (byte order).
const std::array<Row, 6>& rows() {
  // Built once, on the first call, so the order in which translation units initialise does not
  // matter. Each row states its id in full, and that id has to equal provider, dot, action: wrike
  // and folder.list give wrike.folder.list.
  static const std::array<Row, 6> table = {{
      {"wakatime", "project.list",
       with_request(generated_request("wakatime.project.list", "https://api.wakatime.com",
                                      kWakatimePath, kGet),
                    [](ProviderRequestSpec& s) {
                      s.static_headers = kAcceptJson;
                      // After the spec come the list pointer, title path, summary path and url
                      // path, in that order. Here the items sit under data, last_heartbeat_at
                      // serves as the summary and there is no url.
                      request_items(s, "data", "name", "last_heartbeat_at", kNone);
                    })},
      {"webflow", "site.list",
       with_request(
           generated_request("webflow.site.list", "https://api.webflow.com", kWebflowPath, kGet),
           [](ProviderRequestSpec& s) {
             s.static_headers = kAcceptJson;
             // This row alone passes no list pointer. The 0 in the url path is a segment between
             // customDomains and url.
             request_items(s, kNone, "displayName", "shortName", "customDomains.0.url");
           })},
      // Basic of the site's user and application password, to the connection's own site only.
      {"wordpress", "post.list",
       with_request(generated_request("wordpress.post.list", kNone, kWordpressPath, kGet),
                    [](ProviderRequestSpec& s) {
                      s.default_query = kWordpressQuery;
                      s.header_scheme = "basic";
                      // The trailing space separates the scheme from the encoded credentials in
                      // the Authorization header, so it must stay.
                      s.header_prefix = "Basic ";
                      // These two names have to match the keys of the WordPress credential fields
                      // in the catalog manifest, username and applicationPassword.
                      s.basic_username_field = "username";
                      s.basic_password_field = "applicationPassword";
                      request_items(s, "$", "title.rendered", "status", "link");
                    })},
      {"workable", "job.list",
       with_request(
           generated_request("workable.job.list", "https://www.workable.com", kWorkablePath, kGet),
           [](ProviderRequestSpec& s) {
             s.default_query = kLimit20;
             request_items(s, "jobs", "title", "state", "shortlink");
           })},
      {"workday", "worker.search",
       with_request(generated_request("workday.worker.search", kNone, kWorkdayPath, kGet),
                    [](ProviderRequestSpec& s) {
                      // Without a base URL in the row, the spec requires one from the connection,
                      // and the path /workers is all that is fixed here.
                      s.required_input_fields = kQuery;
                      s.default_query = kSearchQ;
                      s.static_headers = kAcceptJson;
                      request_items(s, "data", "name", "descriptor", "id");
                    })},
      {"wrike", "folder.list",
       with_request(
           generated_request("wrike.folder.list", "https://www.wrike.com", kWrikePath, kGet),
           [](ProviderRequestSpec& s) {
             s.static_headers = kAcceptJson;
             request_items(s, "data", "title", "scope", kNone);
           })},
  }};
  return table;
}

constexpr Sv kRead[] = {"read"};
constexpr Sv kSitesRead[] = {"sites:read"};
constexpr Sv kWorkersRead[] = {"workers:read"};

// Unlike the rows above, this covers providers that cannot be run as well: nine of the fifteen,
// such as workiom, are listed with an action that has no row. The order is not sorted. The last
// column is the kind of credential and not the header scheme, so wordpress says api_key although
// its request uses Basic.
constexpr GeneratedListingEntry kEntries[] = {
    {"wrike", "project_folder", "folder.list", "List Wrike folders", kRead, "api_key"},
    {"webflow", "site", "site.list", "Read Webflow site", kSitesRead, "oauth2"},
    {"workday", "worker", "worker.search", "Read Workday worker", kWorkersRead, "oauth2"},
    {"workiom", "business_app", "app.list", "List Workiom applications", kRead, "api_key"},
    {"waboxapp", "communication_account", "account.read", "Read waboxapp account status", kRead,
     "api_key"},
    {"wakatime", "code_project", "project.list", "List WakaTime projects", kRead, "oauth2"},
    {"webvizio", "project", "project.list", "List Webvizio projects", kRead, "api_key"},
    {"whatsapp", "communication_account", "account.read", "Read WhatsApp account status", kRead,
     "api_key"},
    {"workable", "job", "job.list", "List Workable jobs", kRead, "api_key"},
    {"workpath", "objective", "objective.list", "List Workpath objectives", kRead, "api_key"},
    {"worksnaps", "time_project", "project.list", "List Worksnaps projects", kRead, "api_key"},
    {"wordpress", "post", "post.list", "List WordPress posts", kRead, "api_key"},
    {"wecom_bot", "communication_account", "account.read", "Read WeCom Bot account status", kRead,
     "api_key"},
    {"woodpecker", "communication_account", "account.read", "Read Woodpecker.co account status",
     kRead, "api_key"},
    {"webinarjam", "communication_account", "account.read", "Read WebinarJam account status", kRead,
     "api_key"},
};

}  // namespace

// Answers from the rows alone, so a provider that is merely listed, such as waboxapp with
// account.read, gives false.
bool provider_pool_supports_w(Sv provider_id, Sv action) {
  return row_supports(rows(), provider_id, action);
}

std::optional<Sv> provider_pool_action_id_w(Sv provider_id, Sv action) {
  return row_action_id(rows(), provider_id, action);
}

// Gives an empty optional for the same pairs that provider_pool_supports_w rejects, so callers
// must test the result before using it.
std::optional<ProviderRequestSpec> provider_pool_request_spec_w(Sv provider_id, Sv action) {
  return row_request_spec(rows(), provider_id, action);
}

std::optional<std::vector<ProviderOperationListing>> provider_pool_listing_w(
    Sv provider_id, const ProviderOperationListingRequest& request) {
  // Searches the listing entries and not the rows, which is why an action can be listed here while
  // the three lookups above refuse it.
  return generated_listing(kEntries, provider_id, request);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
