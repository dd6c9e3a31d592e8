// The common "mcpServers" configuration in and out of the registry: the import adds every server
// whose name is free, the export writes the registry's servers in the same shape.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "domain/mcp/mcp_records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::mcp {

struct McpImportResult {
  std::vector<domain::mcp::McpServer> imported;
  std::vector<std::string> skipped_duplicates;
};
NUVRA_RECORD(McpImportResult, "McpImportResult", field("imported", &T::imported),
             field("skippedDuplicates", &T::skipped_duplicates))

// One read-change-write under the registry's lock, so an import beside another change of the
// registry loses neither.
Result<McpImportResult> mcp_import_config(std::string_view json_text);
// {"mcpServers": {...}}, keys in ascending byte order.
Result<boost::json::value> mcp_export_config();

}  // namespace nuvra::commands::mcp
