// Tool descriptors for connection operations the user granted: the label, description, input
// and output schemas, and whether the operation writes and needs approval. Database
// connections get their strict schemas and engine-specific texts, Notion connections the
// workspace tools' schemas, foreign hosts their reviewed contracts; other operations the
// generic descriptor.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/connection_actions/foreign_host_catalog.h"
#include "domain/connectors/catalog/catalog_records.h"
#include "domain/connectors/records/connection_records.h"
#include "utils/error.h"

namespace nuvra::domain::connectors::catalog {

struct GrantedOperationTool {
  std::string label;
  std::string access;    // "read" or "write"
  std::string approval;  // "none" or "required"
  std::optional<std::string> description;
  // A foreign host's tool: the host's own tool id from the reviewed contract.
  std::optional<std::string> reviewed_tool_id;
  boost::json::value input_schema;
  boost::json::value output_schema;
  const ConnectorActionDescriptor* action = nullptr;
};

using connection_actions::ForeignHostCapabilityContractV1;

// The reviewed contract whose capability is the operation, else the refusal that no reviewed
// contract is there.
Result<ForeignHostCapabilityContractV1> require_foreign_host_contract(
    const std::vector<ForeignHostCapabilityContractV1>& contracts, std::string_view operation);

// (name, {"type": ["string", "number", "boolean", "object", "array"]}).
std::pair<std::string, boost::json::value> permissive_property_schema(std::string_view name);
// An object schema with one permissive property per name (byte order, each once), the names
// required in their order, further properties allowed.
boost::json::value input_schema_from_field_names(const std::vector<std::string>& names);
// {summary, items, contextRefs}, further properties allowed.
boost::json::value default_connection_output_schema();

// ".send", ".create", ".write", ".update", ".delete", ".publish", ".upload", ".install" or
// ".execute" anywhere in the ASCII-lowered name.
bool is_write_operation_name(std::string_view name);

// An action the system can run (its executable kind), named `name` when one is given.
bool is_executable_capability_named(std::optional<std::string_view> name,
                                    const ConnectorActionDescriptor& action);
// The short action names the system can run, sorted, each once; only `name` when given.
std::vector<std::string> executable_action_names(
    const std::vector<ConnectorActionDescriptor>& actions,
    std::optional<std::string_view> name = std::nullopt);

Result<GrantedOperationTool> granted_operation_tool_descriptor(
    const ConnectorDefinition& record, const records::ConnectionInstance& connection,
    std::string_view operation);

}  // namespace nuvra::domain::connectors::catalog
