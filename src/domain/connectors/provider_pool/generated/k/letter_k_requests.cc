// The one runnable letter-k action: Klaviyo's campaign list. Kickbox and Knock are listed only.
#include <array>

#include "domain/connectors/provider_pool/generated/generated_request.h"
#include "domain/connectors/provider_pool/generated/k/letter_k.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

constexpr Sv kGet[] = {"GET"};
constexpr NameValue kAcceptJson[] = {{"Accept", "application/json"}};
// The path has no placeholder, which is why the row below names no required input fields.
constexpr Sv kKlaviyoPath[] = {"/api/campaigns"};

const std::array<ProviderPoolRow, 1>& rows() {
  // A function-local static is built once, on the first call, and C++ makes that first call
  // thread-safe. The array size has to grow with each added row, or the extra row does not
  // compile.
  static const std::array<ProviderPoolRow, 1> table = {{
      {"klaviyo", "campaign.list",
       with_request(
           generated_request("klaviyo.campaign.list", "https://a.klaviyo.com", kKlaviyoPath, kGet),
           [](ProviderRequestSpec& s) {
             s.static_headers = kAcceptJson;
             // Sixteen characters: the key follows the blank directly.
             token_request(s, "Authorization", "Klaviyo-API-Key ");
             // The first path finds the list in the response; the other three are read within each
             // item as title, summary and URL.
             request_items(s, "data", "attributes.name", "attributes.status", "links.self");
           })},
  }};
  return table;
}

}  // namespace

bool provider_pool_supports_k(Sv provider_id, Sv action) {
  return row_supports(rows(), provider_id, action);
}

// The short action is turned into the full id, so "klaviyo" with "campaign.list" gives
// "klaviyo.campaign.list".
std::optional<Sv> provider_pool_action_id_k(Sv provider_id, Sv action) {
  return row_action_id(rows(), provider_id, action);
}

std::optional<ProviderRequestSpec> provider_pool_request_spec_k(Sv provider_id, Sv action) {
  return row_request_spec(rows(), provider_id, action);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
