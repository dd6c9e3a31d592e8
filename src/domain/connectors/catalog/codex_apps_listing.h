// The operations of one Codex Apps connection, one per reviewed external app capability; the
// adapter (codex_apps_adapter.h) answers its listings with them.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "domain/connectors/catalog/connector_adapter.h"

namespace nuvra::domain::connectors::catalog {

// None for an instance of another connector; else one item per capability id on the resource
// "external_app" (an empty list for any other resource), or only the operation asked for.
std::optional<std::vector<ProviderOperationListing>> list_codex_app_operations(
    const records::ConnectionInstance& instance, const ProviderOperationListingRequest& request);

}  // namespace nuvra::domain::connectors::catalog
