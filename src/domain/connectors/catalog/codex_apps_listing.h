// The Codex Apps connector's place in the adapter registry: its id and the operations of one
// of its connections, one per reviewed external app capability.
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

// Projects nothing yet: the reviewed catalog's projection is not part of this program.
std::unique_ptr<ConnectorAdapter> make_codex_apps_adapter();

}  // namespace nuvra::domain::connectors::catalog
