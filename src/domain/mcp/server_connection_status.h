// The connection state of an MCP server as its records carry it ("runtimeStatus").
#pragma once

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::mcp {

enum class McpServerConnectionStatus {
  kNotStarted,
  kStarting,
  kConnected,
  kAuthenticationRequired,
  kFailed,
  kCancelled,
  kDisabled,
};
NUVRA_STRING_ENUM(McpServerConnectionStatus, "McpServerConnectionStatus",
                  value(McpServerConnectionStatus::kNotStarted, "notStarted"),
                  value(McpServerConnectionStatus::kStarting, "starting"),
                  value(McpServerConnectionStatus::kConnected, "connected"),
                  value(McpServerConnectionStatus::kAuthenticationRequired,
                        "authenticationRequired"),
                  value(McpServerConnectionStatus::kFailed, "failed"),
                  value(McpServerConnectionStatus::kCancelled, "cancelled"),
                  value(McpServerConnectionStatus::kDisabled, "disabled"))

// A variant name, or an object of exactly that one key with a null value.
Result<McpServerConnectionStatus> read_mcp_server_connection_status(
    const boost::json::value& value);

}  // namespace nuvra::domain::mcp
