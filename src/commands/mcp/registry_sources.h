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
#include "utils/record.h"

namespace nuvra::commands::mcp {

struct McpRegistryEnvVar {
  std::string name;
  std::optional<std::string> description;
  bool is_secret = false;
  bool is_required = false;
  friend bool operator==(const McpRegistryEnvVar&, const McpRegistryEnvVar&) = default;
};
NUVRA_RECORD(McpRegistryEnvVar, "McpRegistryEnvVar", field("name", &T::name),
             field("description", &T::description), field("isSecret", &T::is_secret),
             field("isRequired", &T::is_required))

struct McpRegistryInstallOption {
  std::string kind;  // "remote" or "package"
  domain::mcp::McpTransport transport = domain::mcp::McpTransport::kStdio;
  std::optional<std::string> url;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::vector<McpRegistryEnvVar> env;
  bool requires_header = false;
  std::optional<std::string> launcher;
  friend bool operator==(const McpRegistryInstallOption&,
                         const McpRegistryInstallOption&) = default;
};
NUVRA_RECORD(McpRegistryInstallOption, "McpRegistryInstallOption", field("kind", &T::kind),
             field("transport", &T::transport), field("url", &T::url),
             field("command", &T::command), field("args", &T::args), field("env", &T::env),
             field("requiresHeader", &T::requires_header), field("launcher", &T::launcher))

struct McpRegistryServer {
  std::string id;
  std::string source;  // "github" or "official"
  std::string display_name;
  std::string description;
  std::optional<std::string> repository_url;
  std::optional<std::string> avatar_url;
  std::optional<std::uint64_t> stars;
  std::vector<std::string> topics;
  std::vector<McpRegistryInstallOption> install_options;
  bool needs_lookup = false;
};
NUVRA_RECORD(McpRegistryServer, "McpRegistryServer", field("id", &T::id),
             field("source", &T::source), field("displayName", &T::display_name),
             field("description", &T::description), field("repositoryUrl", &T::repository_url),
             field("avatarUrl", &T::avatar_url), field("stars", &T::stars),
             field("topics", &T::topics), field("installOptions", &T::install_options),
             field("needsLookup", &T::needs_lookup))

// The part after the last "/", without trailing "-mcp-server" and "-mcp" and leading "mcp-".
std::string registry_display_name(std::string_view name);
// Usable remotes first, then usable packages, an option equal to the one before it dropped.
std::vector<McpRegistryInstallOption> registry_install_options(const boost::json::value& server);
// None for an entry without a server name.
std::optional<McpRegistryServer> parse_github_registry_entry(const boost::json::value& entry);
std::optional<McpRegistryServer> parse_official_registry_entry(const boost::json::value& entry);

struct McpRegistryCache {
  std::string fetched_at;
  bool complete = false;
  std::optional<std::uint32_t> total;
  std::vector<McpRegistryServer> servers;
};
NUVRA_RECORD(McpRegistryCache, "McpRegistryCache", field("fetchedAt", &T::fetched_at),
             field("complete", &T::complete), field("total", &T::total),
             field("servers", &T::servers))

inline constexpr std::string_view kMcpRegistryCacheNamespace = "catalogs.mcp_registry_github";
inline constexpr std::string_view kMcpRegistryCacheKey = "mcp-registry-github-v1";

// GitHub's MCP registry ("NUVRA_ENDPOINT_GITHUB_MCP_REGISTRY" in place of the published one).
std::string github_mcp_registry_base();
// Stores the listing under its cache key; failures are only logged.
void write_registry_cache(const McpRegistryCache& cache);
std::optional<McpRegistryCache> read_registry_cache();

struct GithubRegistryRefreshInput {
  std::vector<McpRegistryServer> servers;  // the first page
  std::optional<std::string> cursor;      // of the next page
  std::optional<std::uint32_t> total;
};
// The rest of the listing, page after page (at most 20 pages with the first), cached whole
// when paging ends; a failed page discards what was gathered. Clears the running flag.
void refresh_github_registry(GithubRegistryRefreshInput input);
// Starts the refresh as a background task unless one is running; false when one was.
bool start_github_registry_refresh(GithubRegistryRefreshInput input);

}  // namespace nuvra::commands::mcp
