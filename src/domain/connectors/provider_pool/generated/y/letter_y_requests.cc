// The runnable letter-y action: the YouTube video search, keyed by the Google connection that
// owns it ("google"), not by "youtube", which has no connection of its own.
#include <array>

#include "domain/connectors/provider_pool/generated/generated_request.h"
#include "domain/connectors/provider_pool/generated/y/letter_y.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

constexpr Sv kGet[] = {"GET"};
constexpr NameValue kAcceptJson[] = {{"Accept", "application/json"}};
// Names the input that the search cannot do without, since kSearchQuery builds its q parameter
// from it.
constexpr Sv kQuery[] = {"query"};
// The braces mark a placeholder for the input named in kQuery, so the two names must change
// together.
constexpr NameValue kSearchQuery[] = {{"q", "{query}"}};
constexpr Sv kSearchPath[] = {"/youtube/v3/search"};

// Built once on first use and shared by the three lookups below.
const std::array<ProviderPoolRow, 1>& rows() {
  static const std::array<ProviderPoolRow, 1> table = {{
      {"google", "youtube.video.search",
       with_request(generated_request("youtube.youtube.video.search", "https://www.googleapis.com",
                                      kSearchPath, kGet),
                    [](ProviderRequestSpec& s) {
                      s.required_input_fields = kQuery;
                      s.default_query = kSearchQuery;
                      s.static_headers = kAcceptJson;
                      token_request(s, "Authorization", "Bearer ");
                      // Title and description sit inside each item's snippet object, hence the
                      // dotted paths. The last argument is the URL path, and nullopt leaves it
                      // unset.
                      request_items(s, "items", "snippet.title", "snippet.description",
                                    std::nullopt);
                    })},
  }};
  return table;
}

}  // namespace

bool provider_pool_supports_y(Sv provider_id, Sv action) {
  return row_supports(rows(), provider_id, action);
}

std::optional<Sv> provider_pool_action_id_y(Sv provider_id, Sv action) {
  return row_action_id(rows(), provider_id, action);
}

std::optional<ProviderRequestSpec> provider_pool_request_spec_y(Sv provider_id, Sv action) {
  return row_request_spec(rows(), provider_id, action);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
