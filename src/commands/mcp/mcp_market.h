// The ModelScope MCP market: the listing (live, else the cached listing, else eight well-known
// servers; the cached and built-in rows are read-only), a server's detail, installing a server
// into the registry, and the connectivity probe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "domain/mcp/mcp_records.h"
#include "utils/error.h"

namespace nuvra::invoke {
class CommandTable;
}

namespace nuvra::commands::mcp {

using domain::mcp::McpMarketCache;
using domain::mcp::McpMarketConnectivityReport;
using domain::mcp::McpMarketFetchResult;
using domain::mcp::McpMarketServer;
using domain::mcp::McpMarketServerDetail;

inline constexpr std::string_view kMcpMarketCacheNamespace = "catalogs.mcp_market";
inline constexpr std::string_view kMcpMarketCacheKey = "mcp-market-v1";

// "<origin>/openapi/v1/mcp/servers"; the origin takes NUVRA_ENDPOINT_MODELSCOPE over the
// published one.
std::string mcp_market_endpoint();

// The eight listings shown when neither the market nor the cache answers.
std::vector<McpMarketServer> builtin_market_catalog();
// One element of the market's list; none when it is not an object or its "id" is not text.
std::optional<McpMarketServer> parse_market_listing(const boost::json::value& element);
// The payload of a listing or detail answer: "Data", else "data", else the root.
const boost::json::value& market_payload(const boost::json::value& root);

std::optional<McpMarketCache> read_market_cache();
Status write_market_cache(const std::vector<McpMarketServer>& servers);

struct McpMarketFetchInput {
  std::optional<std::string> search;
  std::optional<std::string> category;
  std::optional<std::uint32_t> page;
  std::optional<std::uint32_t> page_size;
  std::optional<bool> force;
};
Result<McpMarketFetchResult> mcp_fetch_market(const McpMarketFetchInput& input);
Result<McpMarketServerDetail> mcp_get_market_server_detail(std::string_view server_id);
Result<domain::mcp::McpServer> mcp_install_from_market(
    std::string_view server_id, std::optional<std::uint64_t> config_index,
    const std::map<std::string, std::string>& env_overrides);
Result<McpMarketConnectivityReport> mcp_test_market_connectivity();

// The new registry record from one install configuration of the detail; `taken` are the names
// registered servers bear already.
Result<domain::mcp::McpServer> build_server_from_market_config(
    const McpMarketServerDetail& detail, std::uint64_t config_index,
    const std::map<std::string, std::string>& env_overrides, const std::vector<std::string>& taken);

Status register_mcp_market_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::mcp
