// The connector definition commands: read-only, so they run in read-only mode too.
#include "commands/connectors/connector_definitions.h"

#include <algorithm>

#include "commands/connectors/projection_reads.h"
#include "invoke/handler_frame.h"
#include "utils/text.h"

namespace nuvra::commands::connectors {
namespace {

namespace catalog = domain::connectors::catalog;

std::string folded(const std::optional<std::string>& text) {
  return text ? ascii_lowercase(trim(*text)) : std::string();
}

std::string search_text(const catalog::ConnectorDefinition& d) {
  std::string out;
  auto add = [&](std::string_view part) {
    out += ascii_lowercase(part);
    out += ' ';
  };
  for (std::string_view part : {std::string_view(d.id), std::string_view(d.display_name),
                                std::string_view(d.summary), std::string_view(d.category),
                                std::string_view(d.source_kind), std::string_view(d.status)}) {
    add(part);
  }
  for (const auto& c : d.capabilities) {
    add(c.id);
    add(c.capability_id);
    add(c.title);
  }
  for (const auto& tag : d.tags) add(tag);
  return out;
}

bool matches(const catalog::ConnectorDefinition& d, const ConnectorDefinitionListQuery& q) {
  const std::string category = folded(q.category);
  const std::string source = folded(q.source_kind);
  const std::string status = folded(q.status);
  if (!category.empty() && ascii_lowercase(d.category) != category) return false;
  if (!source.empty() && ascii_lowercase(d.source_kind) != source) return false;
  if (!status.empty() && ascii_lowercase(d.status) != status) return false;
  const std::string search = folded(q.search);
  if (search.empty()) return true;
  const std::string text = search_text(d);
  std::size_t pos = 0;
  while (pos < search.size()) {
    const std::size_t end = std::min(search.find(' ', pos), search.size());
    const std::string word = search.substr(pos, end - pos);
    if (!word.empty() && text.find(word) == std::string::npos) return false;
    pos = end + 1;
  }
  return true;
}

}  // namespace

Result<std::vector<catalog::ConnectorDefinition>> list_connector_definitions(
    const ConnectorDefinitionListQuery& query) {
  NUVRA_TRY_LET(auto definitions, load_connector_definitions());
  std::erase_if(definitions,
                [&](const catalog::ConnectorDefinition& d) { return !matches(d, query); });
  return definitions;
}

Result<std::optional<catalog::ConnectorDefinition>> get_connector_definition(
    const std::string& connector_id) {
  NUVRA_TRY_LET(auto definitions, load_connector_definitions());
  for (catalog::ConnectorDefinition& d : definitions) {
    if (d.id == connector_id) return std::optional<catalog::ConnectorDefinition>(std::move(d));
  }
  return std::optional<catalog::ConnectorDefinition>();
}

Status register_connector_definition_commands(invoke::CommandTable& table) {
  using invoke::add_blocking_command;
  using invoke::json_arg;
  NUVRA_TRY(add_blocking_command(
      table, "connector_list_definitions", "connector_list_definitions",
      [](std::optional<ConnectorDefinitionListQuery> query) {
        return list_connector_definitions(query.value_or(ConnectorDefinitionListQuery{}));
      },
      json_arg<std::optional<ConnectorDefinitionListQuery>>("query")));
  NUVRA_TRY(add_blocking_command(table, "connector_get_definition", "connector_get_definition",
                                 get_connector_definition, json_arg<std::string>("connectorId")));
  return ok();
}

}  // namespace nuvra::commands::connectors
