// Reading MCP registry entries, which outside publishers write with camelCase or snake_case
// keys: a text among alternative keys, a transport name, a registry package as a local launch
// command (npx, uvx or docker), and the origin of an http or https URL.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/mcp/mcp_records.h"

namespace nuvra::domain::shared_helpers {

// The records are the MCP registry's own.
using McpTransportKind = domain::mcp::McpTransport;
using McpRegistryEnvVar = domain::mcp::McpRegistryEnvVar;
using McpRegistryInstallOption = domain::mcp::McpRegistryInstallOption;

// Host names of the container registries whose images are launched with docker.
inline constexpr std::string_view kGitHubContainerRegistryHost = "ghcr.io";
inline constexpr std::string_view kDockerHubHost = "docker.io";

// The first key holding a JSON string decides: its trimmed text, or nothing when blank.
std::optional<std::string> json_object_first_str_of_keys(
    const boost::json::value& value, std::initializer_list<std::string_view> keys);
std::optional<McpTransportKind> parse_mcp_transport_kind(std::string_view text);
std::optional<McpRegistryInstallOption> registry_package_install_option(
    const boost::json::value& package);
// scheme://host[:port] of an http or https URL (the default port left out).
std::optional<std::string> http_url_origin(const std::optional<std::string>& text);

}  // namespace nuvra::domain::shared_helpers
