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
#include "utils/error.h"
#include "utils/record.h"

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

// The official MCP registry ("NUVRA_ENDPOINT_OFFICIAL_MCP_REGISTRY" in place of the published
// one).
std::string official_mcp_registry_base();

// One listing of a registry as the interface pages through it.
struct McpRegistryListing {
  std::string source;
  std::vector<McpRegistryServer> servers;
  std::optional<std::string> next_cursor;
  std::optional<std::uint32_t> total;
  bool partial = false;
  bool from_cache = false;
  std::optional<std::string> notice_key;
};
NUVRA_RECORD(McpRegistryListing, "McpRegistryListing", field("source", &T::source),
             field("servers", &T::servers), field("nextCursor", &T::next_cursor),
             field("total", &T::total), field("partial", &T::partial),
             field("fromCache", &T::from_cache), field("noticeKey", &T::notice_key))

// The GitHub listing narrowed by the search (trimmed, lower case, in ids, names, descriptions
// and topics), most stars first (none counts as 0, ties keep their order), at most 120.
McpRegistryListing build_github_listing(std::vector<McpRegistryServer> servers,
                                        const std::optional<std::string>& search,
                                        std::optional<std::uint32_t> total, bool partial,
                                        bool from_cache, std::optional<std::string> notice_key);
// Complete and fetched less than a day ago (a time in the future counts as fresh).
bool is_github_cache_fresh(const McpRegistryCache& cache);

// The official registry one page per call, searched on its side; GitHub's whole listing from
// the cache while fresh, else its first page with a background refresh, the cached listing
// (with the offline notice) when the registry cannot be read.
Result<McpRegistryListing> mcp_registry_fetch(const std::string& source,
                                              const std::optional<std::string>& search,
                                              const std::optional<std::string>& cursor,
                                              bool force);
// The install options of the latest version of one official registry server.
Result<std::vector<McpRegistryInstallOption>> mcp_registry_resolve(std::string_view id);

}  // namespace nuvra::commands::mcp
