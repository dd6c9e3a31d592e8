// The runnable letter-n actions (New Relic's issue search, Novu's subscribers) and the listing
// of all three providers.
#include <array>

#include "domain/connectors/provider_pool/generated/generated_listing.h"
#include "domain/connectors/provider_pool/generated/generated_request.h"
#include "domain/connectors/provider_pool/generated/n/letter_n.h"
#include "domain/connectors/provider_pool/request_tables.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

// These constants have static storage, so the request table below may refer to them for as long as
// the program runs. An array local to one of the row lambdas would not offer that.
constexpr Sv kGet[] = {"GET"};
constexpr Sv kPost[] = {"POST"};
constexpr NameValue kAcceptJson[] = {{"Accept", "application/json"}};
constexpr Sv kQuery[] = {"query"};
// The placeholder {query} names the same input field that kQuery makes required. Rename one and
// the other has to follow.
constexpr NameValue kSearchQ[] = {{"q", "{query}"}};
constexpr Sv kNewRelicPath[] = {"/graphql"};
constexpr Sv kNovuPath[] = {"/v1/subscribers"};
// An absent value, which is not the same as an empty string. New Relic passes it for the list
// pointer and Novu for the url path.
constexpr std::optional<Sv> kNone = std::nullopt;

using Row = ProviderPoolRow;

// The table is built on the first call and shared by the three lookups below, so they agree on
// which pairs exist. NeverBounce has no row: its pair misses here although kEntries lists it.
const std::array<Row, 2>& rows() {
  static const std::array<Row, 2> table = {{
      {"new_relic", "issue.search",
       with_request(generated_request("new_relic.issue.search", "https://api.newrelic.com",
                                      kNewRelicPath, kPost),
                    [](ProviderRequestSpec& s) {
                      // The lambda adjusts a spec that generated_request has already filled. What
                      // it leaves alone keeps the shared value, here a limit of 65536 bytes and 2
                      // attempts.
                      s.required_input_fields = kQuery;
                      s.default_query = kSearchQ;
                      s.static_headers = kAcceptJson;
                      // The bare key, no prefix.
                      token_request(s, "API-Key", "");
                      request_items(s, kNone, "title", "description", "permalink");
                    })},
      {"novu", "subscriber.list",
       with_request(
           generated_request("novu.subscriber.list", "https://api.novu.co", kNovuPath, kGet),
           [](ProviderRequestSpec& s) {
             s.static_headers = kAcceptJson;
             // The trailing space is part of the prefix, and the test compares it byte for byte.
             token_request(s, "Authorization", "ApiKey ");
             request_items(s, "data.data", "subscriberId", "id", kNone);
             // Replaces the shared 65536 with half of it; the next line lowers the attempts from 2
             // to 1.
             s.response_byte_limit = 32768;
             s.max_attempts = 1;
           })},
  }};
  return table;
}

constexpr Sv kRead[] = {"read"};

constexpr GeneratedListingEntry kEntries[] = {
    {"neverbounce", "communication_account", "account.read", "Read NeverBounce account status",
     kRead, "api_key"},
    {"new_relic", "issue", "issue.search", "Read New Relic issue", kRead, "api_key"},
    {"novu", "notification_subscriber", "subscriber.list", "List Novu subscribers", kRead,
     "api_key"},
};

}  // namespace

bool provider_pool_supports_n(Sv provider_id, Sv action) {
  return row_supports(rows(), provider_id, action);
}

std::optional<Sv> provider_pool_action_id_n(Sv provider_id, Sv action) {
  return row_action_id(rows(), provider_id, action);
}

std::optional<ProviderRequestSpec> provider_pool_request_spec_n(Sv provider_id, Sv action) {
  return row_request_spec(rows(), provider_id, action);
}

std::optional<std::vector<ProviderOperationListing>> provider_pool_listing_n(
    Sv provider_id, const ProviderOperationListingRequest& request) {
  return generated_listing(kEntries, provider_id, request);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
