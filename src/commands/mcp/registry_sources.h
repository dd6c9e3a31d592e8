// Entries of the public MCP registries (GitHub's and the official one, both "/v0/servers"
// listings) as listing records with the install options a user can pick: remotes over HTTP(S)
// and packages run through npx, uvx or docker. Nothing here installs or starts anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "domain/mcp/mcp_records.h"

namespace nuvra::commands::mcp {

// The listing records are the MCP registry's own.
using domain::mcp::McpRegistryCache;
using domain::mcp::McpRegistryEnvVar;
using domain::mcp::McpRegistryInstallOption;
using domain::mcp::McpRegistryServer;

// The part after the last "/", without trailing "-mcp-server" and "-mcp" and leading "mcp-".
std::string registry_display_name(std::string_view name);
// Usable remotes first, then usable packages, an option equal to the one before it dropped.
std::vector<McpRegistryInstallOption> registry_install_options(const boost::json::value& server);
// None for an entry without a server name.
std::optional<McpRegistryServer> parse_github_registry_entry(const boost::json::value& entry);
std::optional<McpRegistryServer> parse_official_registry_entry(const boost::json::value& entry);

inline constexpr std::string_view kMcpRegistryCacheNamespace = "catalogs.mcp_registry_github";
inline constexpr std::string_view kMcpRegistryCacheKey = "mcp-registry-github-v1";

// GitHub's MCP registry ("NUVRA_ENDPOINT_GITHUB_MCP_REGISTRY" in place of the published one).
std::string github_mcp_registry_base();
// Stores the listing under its cache key; failures are only logged.
void write_registry_cache(const McpRegistryCache& cache);
std::optional<McpRegistryCache> read_registry_cache();

struct GithubRegistryRefreshInput {
  std::vector<McpRegistryServer> servers;  // the first page
  std::optional<std::string> cursor;       // of the next page
  std::optional<std::uint32_t> total;
};
// The rest of the listing, page after page (at most 20 pages with the first), cached whole
// when paging ends; a failed page discards what was gathered. Clears the running flag.
void refresh_github_registry(GithubRegistryRefreshInput input);
// Starts the refresh as a background task unless one is running; false when one was.
bool start_github_registry_refresh(GithubRegistryRefreshInput input);

}  // namespace nuvra::commands::mcp
