// The built-in connectors as one plugin of the native contributions: one contribution record
// per provider catalog record.
#pragma once

#include "domain/connectors/catalog/catalog_records.h"
#include "domain/plugins/native_contribution.h"

namespace nuvra::domain::connectors::catalog {

inline constexpr std::string_view kBuiltinConnectorsPluginId = "nuvra.builtin.connectors";

// "ready", "needs_connection", "unknown", or the status itself.
std::string builtin_connector_readiness(std::string_view status);
plugins::NativeContributionRecord builtin_connector_contribution(const ConnectorDefinition& record);

}  // namespace nuvra::domain::connectors::catalog
