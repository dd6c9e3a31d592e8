// The AI provider adapter: the model providers of the configuration as the "ai-providers"
// connector, one instance "ai-provider:<provider>" per configured provider and one resource
// per configured model, with actions that follow what the configured models can do.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/connectors/catalog/connector_adapter.h"

namespace nuvra::domain::connectors::catalog {

// The text items of the model's "input", ASCII lower-cased, in order.
std::vector<std::string> model_input_modalities(const boost::json::value& model);

// Some model of some provider supports visual review.
bool any_model_supports_visual_review(const boost::json::value* providers);

ConnectorCatalogContribution ai_provider_catalog(const ProjectionContext& context);

// The "availability" text of a managed route's state. A state that cannot be used now never
// reads "available": one held back by its entitlement reads "route_unavailable".
boost::json::value managed_route_availability_text(
    runtime::nuvra_runtime::RouteCandidateStatus state);

std::unique_ptr<ConnectorAdapter> make_ai_provider_adapter();

}  // namespace nuvra::domain::connectors::catalog
