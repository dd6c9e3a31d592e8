// The runnable letter-v action: Vercel's project list. The pair is keyed by "vercel", whose one
// connection is the built-in Vercel adapter's "app:vercel"; the pool adds no second one.
#include <array>

#include "domain/connectors/provider_pool/generated/generated_request.h"
#include "domain/connectors/provider_pool/generated/v/letter_v.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

constexpr Sv kGet[] = {"GET"};
constexpr NameValue kAcceptJson[] = {{"Accept", "application/json"}};
constexpr NameValue kLimit20[] = {{"limit", "20"}};
constexpr Sv kVercelPath[] = {"/v10/projects"};

const std::array<ProviderPoolRow, 1>& rows() {
  static const std::array<ProviderPoolRow, 1> table = {{
      {"vercel", "project.list",
       with_request(
           generated_request("vercel.project.list", "https://api.vercel.com", kVercelPath, kGet),
           [](ProviderRequestSpec& s) {
             s.default_query = kLimit20;
             s.static_headers = kAcceptJson;
             token_request(s, "Authorization", "Bearer ");
             request_items(s, std::nullopt, "name", "framework", std::nullopt);
           })},
  }};
  return table;
}

}  // namespace

bool provider_pool_supports_v(Sv provider_id, Sv action) {
  return row_supports(rows(), provider_id, action);
}

std::optional<Sv> provider_pool_action_id_v(Sv provider_id, Sv action) {
  return row_action_id(rows(), provider_id, action);
}

std::optional<ProviderRequestSpec> provider_pool_request_spec_v(Sv provider_id, Sv action) {
  return row_request_spec(rows(), provider_id, action);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
