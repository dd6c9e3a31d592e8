// Tavily's provider-pool action: the connection's key becomes a one-off search configuration
// that allows Tavily alone, and the web search capability runs the search.
#include <boost/json/object.hpp>

#include "domain/connectors/provider_pool/custom_runtime_support.h"
#include "domain/connectors/web_search/web_search.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::provider_pool {

Result<ProviderPoolActionResult> run_tavily(const CustomRuntimeCall& call) {
  namespace bj = boost::json;
  if (is_blank(call.token)) return fail("connection_credential_invalid: Tavily API key is missing");
  const bj::value config =
      bj::object{{"appConnections", bj::object{{"tavily", bj::object{{"apiKey", call.token},
                                                                     {"baseUrl", call.base_url},
                                                                     {"enabled", true}}}}},
                 {"disableProviderFallback", true},
                 {"providerId", "tavily"}};
  NUVRA_TRY_LET(web_search::SearchOutcome found,
                web_search::normalize_search_outcome(*call.input, config));
  if (!found.metadata.is_object()) found.metadata = bj::object();
  bj::object& metadata = found.metadata.as_object();
  metadata["adapterId"] = "nuvra_provider_pool";
  metadata["actionId"] = call.spec->action_ref;
  metadata["executorMode"] = "custom_code:tavily_web_search_v1";
  metadata["rawConnectorPayloadIncluded"] = false;
  ProviderPoolActionResult result;
  result.action = call.request->action;
  result.request = *call.request;
  result.summary = std::move(found.summary);
  result.output = std::move(found.output);
  result.metadata = std::move(found.metadata);
  return result;
}

}  // namespace nuvra::domain::connectors::provider_pool
