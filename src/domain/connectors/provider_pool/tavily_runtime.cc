// Tavily's provider-pool action: the connection's key becomes a one-off search configuration,
// and the web search capability runs the search on Tavily alone (no fallback).
#include <boost/json/object.hpp>

#include "domain/connectors/provider_pool/custom_runtime_support.h"
#include "domain/connectors/web_search/web_search.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::provider_pool {

// Checks the key, runs the search with a configuration made for this call, and relabels the
// outcome as a provider-pool result.
Result<ProviderPoolActionResult> run_tavily(const CustomRuntimeCall& call) {
  namespace bj = boost::json;
  if (is_blank(call.token)) return fail("connection_credential_invalid: Tavily API key is missing");
  const bj::value config =
      bj::object{{"appConnections", bj::object{{"tavily", bj::object{{"apiKey", call.token},
                                                                     {"baseUrl", call.base_url},
                                                                     {"enabled", true}}}}}};
  bj::value input = *call.input;
  // Works on a copy, so the caller's input keeps its own value. An existing flag is overwritten,
  // and input that is not an object is passed on without it.
  if (bj::object* o = input.if_object()) o->insert_or_assign("disableProviderFallback", true);
  const web_search::SearchCapabilityRequest request{
      "web.search", "tavily", call.request->grant_scope_kind, call.request->grant_scope_id};
  NUVRA_TRY_LET(web_search::SearchOutcome found,
                web_search::run_search_capability(request, input, config));
  // as_object() throws on any other kind of value, so metadata that is not an object is replaced
  // by an empty one first.
  if (!found.metadata.is_object()) found.metadata = bj::object();
  bj::object& metadata = found.metadata.as_object();
  // These keys overwrite any of the same name from the search. They must be written before
  // found.metadata is moved into the result.
  metadata["adapterId"] = "nuvra_provider_pool";
  metadata["actionId"] = call.spec->action_ref;
  metadata["executorMode"] = "custom_code:tavily_web_search_v1";
  metadata["rawConnectorPayloadIncluded"] = false;
  ProviderPoolActionResult result;
  result.status = std::move(found.status);
  result.action = call.request->action;
  result.request = *call.request;
  result.summary = std::move(found.summary);
  result.output = std::move(found.output);
  result.metadata = std::move(found.metadata);
  return result;
}

}  // namespace nuvra::domain::connectors::provider_pool
