// The last stage of a research run: the report composed from the dossier and published as a new
// live artifact, or as a revision of the one the brief names (its previous state kept as a
// version first), with the research and source notes written beside its manifest.
#pragma once

#include <expected>
#include <string>

#include <boost/json/value.hpp>

#include "domain/workflow_expressions/domain_packs.h"

namespace nuvra::domain::domain_pack_executors::research {

struct ResearchPublication {
  boost::json::value summary;   // merged into the run's output
  boost::json::value artifact;  // the run's produced artifact
};

struct ResearchExecutionError {
  std::string code;
  std::string message;
};

std::expected<ResearchPublication, ResearchExecutionError> compile_research_report(
    const workflow_expressions::DomainPackRequest& request, const boost::json::value& dossier,
    const boost::json::value& search_route);

}  // namespace nuvra::domain::domain_pack_executors::research
