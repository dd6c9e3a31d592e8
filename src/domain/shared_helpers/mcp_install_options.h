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

#include "utils/record.h"

namespace nuvra::domain::shared_helpers {

enum class McpTransportKind { kStdio, kSse, kStreamableHttp };
NUVRA_STRING_ENUM(McpTransportKind, "McpTransportKind", value(McpTransportKind::kStdio, "stdio"),
                  value(McpTransportKind::kSse, "sse"),
                  value(McpTransportKind::kStreamableHttp, "streamable-http"))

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
  std::string kind;
  McpTransportKind transport = McpTransportKind::kStdio;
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
