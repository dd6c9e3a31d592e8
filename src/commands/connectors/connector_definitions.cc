// The connector definition commands: read-only, so they run in read-only mode too.
#include "commands/connectors/connector_definitions.h"

#include <algorithm>

#include "commands/connectors/projection_reads.h"
#include "domain/connectors/catalog/builtin_contribution.h"
#include "invoke/handler_frame.h"
#include "utils/text.h"

namespace nuvra::commands::connectors {
namespace {

namespace catalog = domain::connectors::catalog;

std::string search_text(const catalog::ConnectorDefinition& d) {
  std::vector<std::string_view> parts = {d.id,       d.display_name, d.summary,
                                         d.category, d.source_kind,  d.status};
  for (const auto& c : d.capabilities) {
    parts.push_back(c.capability_id);
    parts.push_back(c.title);
  }
  for (const auto& tag : d.tags) parts.push_back(tag);
  std::string out;
  for (std::string_view part : parts) {
    if (!out.empty()) out += ' ';
    out += ascii_lowercase(part);
  }
  return out;
}

bool matches(const catalog::ConnectorDefinition& d, const ConnectorDefinitionListQuery& q) {
  if (q.category && d.category != *q.category) return false;
  if (q.source_kind && d.source_kind != *q.source_kind) return false;
  if (q.status && d.status != *q.status) return false;
  if (!q.search) return true;
  const std::string search = ascii_lowercase(trim(*q.search));
  const std::string text = search_text(d);
  std::size_t pos = 0;
  while (pos < search.size()) {
    std::size_t end = search.find_first_of(" \t\r\n", pos);
    if (end == std::string::npos) end = search.size();
    const std::string term = search.substr(pos, end - pos);
    if (!term.empty() && text.find(term) == std::string::npos) return false;
    pos = end + 1;
  }
  return true;
}

}  // namespace

Result<std::vector<catalog::ConnectorDefinition>> list_connector_definitions(
    const ConnectorDefinitionListQuery& query) {
  NUVRA_TRY_LET(auto definitions, load_connector_definitions(false));
  std::erase_if(definitions,
                [&](const catalog::ConnectorDefinition& d) { return !matches(d, query); });
  return definitions;
}

Result<std::optional<catalog::ConnectorDefinition>> get_connector_definition(
    const std::string& connector_id) {
  NUVRA_TRY_LET(auto definitions, load_connector_definitions(false));
  for (catalog::ConnectorDefinition& d : definitions) {
    if (d.id == connector_id) return std::optional<catalog::ConnectorDefinition>(std::move(d));
  }
  return std::optional<catalog::ConnectorDefinition>();
}

Result<std::vector<domain::plugins::NativeContributionRecord>> register_native_contributions() {
  NUVRA_TRY_LET(auto definitions, load_connector_definitions(false));
  std::vector<domain::plugins::NativeContributionRecord> builtin;
  builtin.reserve(definitions.size());
  for (const catalog::ConnectorDefinition& d : definitions) {
    builtin.push_back(catalog::builtin_connector_contribution(d));
  }
  std::vector<domain::plugins::ContributionPackage> packages;
  packages.push_back(domain::plugins::builtin_connectors_package(std::move(builtin)));
  NUVRA_TRY_LET(auto installed, domain::plugins::list_native_contribution_projections());
  for (auto& package : installed) packages.push_back(std::move(package));
  return domain::plugins::register_contribution_packages(packages);
}

Result<std::vector<domain::plugins::NativeContributionRecord>> list_plugin_native_contributions(
    const domain::plugins::PluginContributionQuery& query) {
  NUVRA_TRY_LET(auto contributions, register_native_contributions());
  std::erase_if(contributions, [&](const domain::plugins::NativeContributionRecord& r) {
    return !domain::plugins::plugin_contribution_matches_query(r, query);
  });
  return contributions;
}

Status register_connector_definition_commands(invoke::CommandTable& table) {
  using invoke::add_blocking_command;
  using invoke::json_arg;
  // The handlers added through `bare` answer a missing argument with the sentence alone.
  invoke::CommandTable bare = table.bare_lookup_failures();
  NUVRA_TRY(add_blocking_command(
      bare, "connector_list_definitions", "connector_list_definitions",
      [](std::optional<ConnectorDefinitionListQuery> query) {
        return list_connector_definitions(query.value_or(ConnectorDefinitionListQuery{}));
      },
      json_arg<std::optional<ConnectorDefinitionListQuery>>("query")));
  NUVRA_TRY(add_blocking_command(bare, "connector_get_definition", "connector_get_definition",
                                 get_connector_definition, json_arg<std::string>("connectorId")));
  NUVRA_TRY(add_blocking_command(
      table, "connector_list_plugin_contributions", "connector_list_plugin_contributions",
      [](std::optional<domain::plugins::PluginContributionQueryInput> query) {
        return list_plugin_native_contributions(
            domain::plugins::contribution_query_from_input(query));
      },
      json_arg<std::optional<domain::plugins::PluginContributionQueryInput>>("query")));
  return ok();
}

}  // namespace nuvra::commands::connectors
