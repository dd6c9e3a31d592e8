// What the Codex Apps connector contributes to the catalog while its App Server is switched off
// or its reviewed catalog cannot be projected: the connector and its one connection, with a
// status word and a message and nothing to act on.
#pragma once

#include <string_view>

#include "domain/connectors/catalog/catalog_records.h"

namespace nuvra::domain::connectors::catalog {

inline constexpr std::string_view kCodexAppsConnectorId = "codex-apps";
inline constexpr std::string_view kCodexAppServerInstanceId =
    "foreign-host:codex-app-server:default";

ConnectorCatalogContribution codex_apps_placeholder_catalog(std::string_view status,
                                                            std::string_view message);

}  // namespace nuvra::domain::connectors::catalog
