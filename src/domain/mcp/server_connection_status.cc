/*
 * Hands the JSON value to the record reader, which checks name and shape.
 */
#include "domain/mcp/server_connection_status.h"

namespace nuvra::domain::mcp {

Result<McpServerConnectionStatus> read_mcp_server_connection_status(
    const boost::json::value& value) {
  return from_json_value<McpServerConnectionStatus>(value);
}

}  // namespace nuvra::domain::mcp
