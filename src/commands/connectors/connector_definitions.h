// The connector catalog as the interface reads it: the definitions, filtered, and one by id;
// and the native plugin contributions registered from it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "domain/connectors/catalog/catalog_records.h"
#include "domain/plugins/native_contribution.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::connectors {

struct ConnectorDefinitionListQuery {
  std::optional<std::string> search;
  std::optional<std::string> category;
  std::optional<std::string> source_kind;
  std::optional<std::string> status;
};
NUVRA_RECORD(ConnectorDefinitionListQuery, "ConnectorDefinitionListQuery",
             field("search", &T::search), field("category", &T::category),
             field("sourceKind", &T::source_kind), field("status", &T::status))

// Category, source kind and status equal exactly when given; every term of the search (ASCII
// lower-cased, split on white space) found in the definition's texts. An unreadable auth
// registry reads as empty here.
Result<std::vector<domain::connectors::catalog::ConnectorDefinition>> list_connector_definitions(
    const ConnectorDefinitionListQuery& query);
Result<std::optional<domain::connectors::catalog::ConnectorDefinition>> get_connector_definition(
    const std::string& connector_id);

// The registered native plugin contributions: the built-in connectors' own records (one for
// each definition), then those of every enabled installed plugin, checked for conflicts and
// ordered by contribution id.
Result<std::vector<domain::plugins::NativeContributionRecord>> register_native_contributions();
// Those matching every filter the query carries, in their order.
Result<std::vector<domain::plugins::NativeContributionRecord>> list_plugin_native_contributions(
    const domain::plugins::PluginContributionQuery& query);

Status register_connector_definition_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::connectors
