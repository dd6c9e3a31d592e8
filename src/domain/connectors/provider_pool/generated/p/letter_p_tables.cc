// The runnable letter-p actions (PagerDuty's two offset-paged lists, Pinterest's two through its
// browsing runtime, Pipedrive's search, PostHog's insights) and the letter's listing.
#include <array>

#include "domain/connectors/provider_pool/generated/generated_listing.h"
#include "domain/connectors/provider_pool/generated/generated_request.h"
#include "domain/connectors/provider_pool/generated/p/letter_p.h"
#include "domain/connectors/provider_pool/request_tables.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

// A one-element list, since the request is given its allowed methods as a list; the tests read the
// same GET back both as the method and as the sole proxy method.
constexpr Sv kGet[] = {"GET"};
constexpr NameValue kAcceptJson[] = {{"Accept", "application/json"}};
constexpr NameValue kPagerdutyAccept[] = {{"Accept", "application/vnd.pagerduty+json;version=2"}};
constexpr NameValue kLimit20[] = {{"limit", "20"}};
constexpr NameValue kPageSize20[] = {{"page_size", "20"}};
// "{query}" is a placeholder spelled exactly like the entry in kQuery, so renaming one means
// renaming the other. The three item types travel as one comma-separated value, not as three
// pairs.
constexpr NameValue kPipedriveQuery[] = {{"term", "{query}"},
                                         {"item_types", "person,organization,deal"}};
constexpr Sv kQuery[] = {"query"};
constexpr Sv kBoardId[] = {"boardId"};
constexpr Sv kProjectId[] = {"projectId"};
constexpr Sv kIncidentsPath[] = {"/incidents"};
constexpr Sv kServicesPath[] = {"/services"};
constexpr Sv kBoardsPath[] = {"/v5/boards"};
// {boardId} must keep the spelling used in kBoardId, the input list set on the same row.
constexpr Sv kPinsPath[] = {"/v5/boards/{boardId}/pins"};
constexpr Sv kPipedrivePath[] = {"/api/v1/itemSearch"};
constexpr Sv kPosthogPath[] = {"/api/projects/{projectId}/insights/"};
// Typed as an optional so it can stand in for a summary or link path that a provider does not
// have.
constexpr std::optional<Sv> kNone = std::nullopt;

// PagerDuty's lists: "Token token=" keys, its vendor media type, two pages of 20 by offset.
constexpr void pagerduty_pages(ProviderRequestSpec& s, Sv list, Sv title, Sv summary) {
  // This limit and page_size below state the same page length of 20. Change them together, or the
  // offset arithmetic and the size the server is asked for no longer agree.
  s.default_query = kLimit20;
  s.static_headers = kPagerdutyAccept;
  // Replaces the "Bearer " prefix that the Pinterest rows keep; the header name stays
  // Authorization.
  token_request(s, "Authorization", "Token token=");
  request_items(s, list, title, summary, "html_url");
  s.pagination_kind = "offset";
  s.offset_param = "offset";
  s.page_size = 20;
  s.max_pages = 2;
}

// Pinterest's browsing runtime: one attempt, no retry wait, a larger body.
constexpr void pinterest_browse(ProviderRequestSpec& s, Sv title) {
  s.default_query = kPageSize20;
  // Summary and link stay unset, so an item from this runtime is described by its title path
  // alone.
  request_items(s, "items", title, kNone, kNone);
  s.executor = "custom_code";
  s.transient_executor = "pinterest_transient_browser_v1";
  // With max_attempts at 1 there is no second try to wait for, so the backoff is zero.
  s.retry_backoff_ms = 0;
  s.response_byte_limit = 262144;
  s.max_attempts = 1;
}

using Row = ProviderPoolRow;

// The table is built on the first call and kept until the program ends, so the returned reference
// stays valid for callers.
const std::array<Row, 6>& rows() {
  // The size is written out by hand. A seventh row fails to compile until the 6 is raised, but a
  // removed row would leave an empty one at the end unless the count is lowered too.
  static const std::array<Row, 6> table = {{
      {"pagerduty", "incident.list",
       with_request(
           generated_request("pagerduty.incident.list", "https://api.pagerduty.com", kIncidentsPath,
                             kGet),
           [](ProviderRequestSpec& s) { pagerduty_pages(s, "incidents", "title", "status"); })},
      {"pagerduty", "service.list",
       with_request(
           generated_request("pagerduty.service.list", "https://api.pagerduty.com", kServicesPath,
                             kGet),
           [](ProviderRequestSpec& s) { pagerduty_pages(s, "services", "name", "description"); })},
      {"pinterest", "boards.list",
       with_request(generated_request("pinterest.boards.list", "https://api.pinterest.com",
                                      kBoardsPath, kGet),
                    [](ProviderRequestSpec& s) { pinterest_browse(s, "name"); })},
      {"pinterest", "board.pins.list",
       with_request(generated_request("pinterest.board.pins.list", "https://api.pinterest.com",
                                      kPinsPath, kGet),
                    [](ProviderRequestSpec& s) {
                      // Only the pins path has a placeholder, so this input is set here and not in
                      // pinterest_browse, which boards.list shares.
                      s.required_input_fields = kBoardId;
                      pinterest_browse(s, "title");
                    })},
      {"pipedrive", "crm.record.search",
       with_request(generated_request("pipedrive.crm.record.search", "https://api.pipedrive.com",
                                      kPipedrivePath, kGet),
                    [](ProviderRequestSpec& s) {
                      // The search text is required because default_query puts it into "term".
                      s.required_input_fields = kQuery;
                      s.default_query = kPipedriveQuery;
                      // Paths are dotted: results lie under "data", and each hit wraps its record
                      // in "item". The last slot, a link for PagerDuty, takes the record's id
                      // here.
                      request_items(s, "data.items", "item.name", "item.type", "item.id");
                    })},
      {"posthog", "insight.list",
       with_request(
           generated_request("posthog.insight.list", "https://us.posthog.com", kPosthogPath, kGet),
           [](ProviderRequestSpec& s) {
             // Fills {projectId} in the path, without which no insights address can be formed.
             s.required_input_fields = kProjectId;
             s.static_headers = kAcceptJson;
             request_items(s, "results", "name", "description", "short_id");
           })},
  }};
  return table;
}

constexpr Sv kRead[] = {"read"};
constexpr Sv kBoardsRead[] = {"boards:read"};
// Listing a board's pins asks for both scopes, while listing boards needs only the first.
constexpr Sv kBoardsAndPinsRead[] = {"boards:read", "pins:read"};
constexpr Sv kBase[] = {"base"};

// Kept apart from rows(): a listing is made from these entries without consulting the request
// table. An action added to one must be added to the other under the same provider and action
// strings, or it is listed but cannot run, or runs but is not listed.
constexpr GeneratedListingEntry kEntries[] = {
    {"pagerduty", "incident", "incident.list", "List PagerDuty incidents", kRead, "api_key"},
    {"pagerduty", "incident", "service.list", "List PagerDuty services", kRead, "api_key"},
    {"pinterest", "board", "boards.list", "Browse Pinterest boards", kBoardsRead, "oauth2"},
    {"pinterest", "board", "board.pins.list", "Browse Pins on a Pinterest board",
     kBoardsAndPinsRead, "oauth2"},
    {"pipedrive", "crm_object", "crm.record.search", "Search Pipedrive records", kBase, "oauth2"},
    {"posthog", "insight", "insight.list", "Read PostHog insight", kRead, "api_key"},
};

}  // namespace

bool provider_pool_supports_p(Sv provider_id, Sv action) {
  // All three lookups search the same table, so a pair that is supported also has an id and a
  // request.
  return row_supports(rows(), provider_id, action);
}

std::optional<Sv> provider_pool_action_id_p(Sv provider_id, Sv action) {
  return row_action_id(rows(), provider_id, action);
}

std::optional<ProviderRequestSpec> provider_pool_request_spec_p(Sv provider_id, Sv action) {
  return row_request_spec(rows(), provider_id, action);
}

std::optional<std::vector<ProviderOperationListing>> provider_pool_listing_p(
    Sv provider_id, const ProviderOperationListingRequest& request) {
  return generated_listing(kEntries, provider_id, request);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
