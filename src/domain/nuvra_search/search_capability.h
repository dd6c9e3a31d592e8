// One run of the web search capability: the plan, the provider route with fallback, the
// research variants, the page reads and every evidence record built from them. Writes nothing;
// the caller reads and writes the corpus around it.
#pragma once

#include <string_view>

#include <boost/json/value.hpp>

#include "domain/nuvra_search/research_dossier.h"
#include "domain/nuvra_search/search_outcome.h"
#include "utils/error.h"

namespace nuvra::domain::nuvra_search {

// `dossier_model` writes the AI dossier when the input asks for one; empty: no model is asked.
Result<SearchRunOutcome> execute_search_capability(std::string_view capability_id,
                                                   const boost::json::value& action_input,
                                                   std::string_view connection_provider_id,
                                                   const boost::json::value& provider_context,
                                                   const CorpusContext& corpus_context,
                                                   const DossierModel& dossier_model = {});

}  // namespace nuvra::domain::nuvra_search
