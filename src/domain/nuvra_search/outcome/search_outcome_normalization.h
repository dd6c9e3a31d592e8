// The entry of the web.search capability: one search run between a read and a write of the
// search corpus, shaped into a connection action result.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/connectors/records/connection_records.h"
#include "domain/connectors/service/action_types.h"
#include "domain/connectors/service/builtin_routes.h"
#include "domain/connectors/web_search/web_search.h"
#include "domain/nuvra_search/research_dossier.h"
#include "utils/error.h"

namespace nuvra::domain::nuvra_search {

// The request's capability id, connector (the connection provider id) and grant scope are the
// run's; the result carries the request unchanged, status "ready" or "blocked".
Result<connectors::service::ConnectorActionResult> normalize_search_outcome(
    connectors::records::ResolvedConnectionRoute request, const boost::json::value& action_input,
    const boost::json::value& provider_context);

// Makes this the web.search capability of the connectors (their `run_search_capability`).
void install_nuvra_search_capability();

// The search plan of a request as the connectors' planner sees it: the providers in the plan's
// order of preference. A planned request never counts as naming its provider itself.
connectors::service::WebSearchPlanView plan_connection_web_search(
    const connectors::web_search::WebSearchRequest& request);
// Makes that the connectors' web search planner (their `plan_web_search`).
void install_nuvra_search_planner();

// The text model of the AI dossier; none installed: no dossier is written by a model.
void install_search_dossier_model(DossierModel model);

// "<label> returned <n> hit(s) for <query>." with "hit" for one.
std::string search_summary_text(std::string_view label, std::size_t provider_hits,
                                std::string_view query);

}  // namespace nuvra::domain::nuvra_search
