// The records of MCP servers: the registry document `servers.json` with its servers, their last
// test results and tools and the reviewed OAuth descriptors; the input of an add or update; the
// runtime registry written for the agent gateway; the cached MCP market listing; and the
// listings of outside MCP registries with their install options.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/record.h"

namespace nuvra::domain::mcp {

enum class McpTransport { kStdio, kSse, kStreamableHttp };
NUVRA_STRING_ENUM(McpTransport, "McpTransport", value(McpTransport::kStdio, "stdio"),
                  value(McpTransport::kSse, "sse"),
                  value(McpTransport::kStreamableHttp, "streamable-http"))
// "stdio", "sse" or "streamable-http".
std::string_view transport_name(McpTransport transport);

// One tool a test found.
struct McpToolInfo {
  std::string name;
  std::optional<std::string> description;
  boost::json::value input_schema;  // as the server sent it; null when absent
  std::optional<bool> read_only_hint;
  std::optional<bool> destructive_hint;
  std::optional<bool> idempotent_hint;
  std::optional<bool> open_world_hint;
  std::string schema_completeness = "missing";
  std::optional<std::string> last_validated_at;
  friend bool operator==(const McpToolInfo&, const McpToolInfo&) = default;
};
NUVRA_RECORD(McpToolInfo, "McpToolInfo", field("name", &T::name),
             field("description", &T::description),
             field("inputSchema", &T::input_schema).defaulted(),
             field("readOnlyHint", &T::read_only_hint),
             field("destructiveHint", &T::destructive_hint),
             field("idempotentHint", &T::idempotent_hint),
             field("openWorldHint", &T::open_world_hint),
             field("schemaCompleteness", &T::schema_completeness).defaulted(),
             field("lastValidatedAt", &T::last_validated_at))

// The outcome of one server test. "credential" names the kind of credential sent and is left
// out when none was.
struct McpTestResult {
  bool success = false;
  std::optional<std::string> server_name;
  std::optional<std::string> server_version;
  std::optional<std::string> protocol_version;
  std::optional<std::string> instructions;
  bool instructions_truncated = false;
  std::vector<McpToolInfo> tools;
  std::uint64_t resources_count = 0;
  std::uint64_t prompts_count = 0;
  std::optional<std::string> error_code;
  std::optional<std::string> error;
  std::string tested_at;
  std::optional<std::uint64_t> latency_ms;
  std::optional<std::string> credential;
  friend bool operator==(const McpTestResult&, const McpTestResult&) = default;
};
NUVRA_RECORD(McpTestResult, "McpTestResult", field("success", &T::success),
             field("serverName", &T::server_name), field("serverVersion", &T::server_version),
             field("protocolVersion", &T::protocol_version),
             field("instructions", &T::instructions),
             field("instructionsTruncated", &T::instructions_truncated).defaulted(),
             field("tools", &T::tools).defaulted(),
             field("resourcesCount", &T::resources_count).defaulted(),
             field("promptsCount", &T::prompts_count).defaulted(),
             field("errorCode", &T::error_code), field("error", &T::error),
             field("testedAt", &T::tested_at), field("latencyMs", &T::latency_ms),
             field("credential", &T::credential).defaulted().omit_if_none())

// One configured server. It holds no credential: tokens live in the connection auth registry
// under "mcp-token.<id>" (static) and "mcp.<id>" (OAuth).
struct McpServer {
  std::string id;
  std::string name;
  McpTransport transport = McpTransport::kStdio;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> url;
  std::optional<std::string> working_directory;
  bool enabled = true;
  std::string description;
  std::string added_at;
  std::optional<std::string> last_tested_at;
  std::optional<McpTestResult> last_test_result;
  friend bool operator==(const McpServer&, const McpServer&) = default;
};
NUVRA_RECORD(McpServer, "McpServer", field("id", &T::id), field("name", &T::name),
             field("transport", &T::transport).defaulted(), field("command", &T::command),
             field("args", &T::args).defaulted(), field("env", &T::env).defaulted(),
             field("url", &T::url), field("workingDirectory", &T::working_directory),
             field("enabled", &T::enabled).defaulted(),
             field("description", &T::description).defaulted(), field("addedAt", &T::added_at),
             field("lastTestedAt", &T::last_tested_at),
             field("lastTestResult", &T::last_test_result))

// The reviewed OAuth metadata of one remote server, kept under its id.
struct McpOAuthReviewedDescriptor {
  std::uint32_t schema_version = 1;
  std::string resource_url;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::optional<std::string> registration_endpoint;
  std::optional<std::string> revocation_endpoint;
  std::vector<std::string> scopes_supported;
  std::vector<std::string> code_challenge_methods_supported;
  std::string metadata_digest;
  std::optional<std::string> client_id;
  friend bool operator==(const McpOAuthReviewedDescriptor&,
                         const McpOAuthReviewedDescriptor&) = default;
};
NUVRA_RECORD(
    McpOAuthReviewedDescriptor, "McpOAuthReviewedDescriptor",
    field("schemaVersion", &T::schema_version), field("resourceUrl", &T::resource_url),
    field("authorizationEndpoint", &T::authorization_endpoint),
    field("tokenEndpoint", &T::token_endpoint),
    field("registrationEndpoint", &T::registration_endpoint),
    field("revocationEndpoint", &T::revocation_endpoint),
    field("scopesSupported", &T::scopes_supported).defaulted(),
    field("codeChallengeMethodsSupported", &T::code_challenge_methods_supported).defaulted(),
    field("metadataDigest", &T::metadata_digest), field("clientId", &T::client_id))

// The registry document, servers in the order they were added.
struct McpRegistry {
  std::uint32_t version = 1;
  std::vector<McpServer> servers;
  std::map<std::string, McpOAuthReviewedDescriptor> oauth_descriptors;
  friend bool operator==(const McpRegistry&, const McpRegistry&) = default;
};
NUVRA_RECORD(McpRegistry, "McpRegistry", field("version", &T::version),
             field("servers", &T::servers),
             field("oauthDescriptors", &T::oauth_descriptors).defaulted())

// The read-only view other subsystems take of the registry document: a fixed subset of its
// keys, every one optional, all others skipped, so fuller documents stay readable. Never written.
struct McpToolProjection {
  std::string name;
  std::optional<std::string> description;
  friend bool operator==(const McpToolProjection&, const McpToolProjection&) = default;
};
NUVRA_RECORD(McpToolProjection, "McpToolProjection", field("name", &T::name),
             field("description", &T::description))

struct McpTestResultProjection {
  std::vector<McpToolProjection> tools;
  std::uint32_t resources_count = 0;
  std::uint32_t prompts_count = 0;
  std::optional<bool> success;
  friend bool operator==(const McpTestResultProjection&, const McpTestResultProjection&) = default;
};
NUVRA_RECORD(McpTestResultProjection, "McpTestResultProjection",
             field("tools", &T::tools).defaulted(),
             field("resourcesCount", &T::resources_count).defaulted(),
             field("promptsCount", &T::prompts_count).defaulted(), field("success", &T::success))

struct McpServerProjection {
  std::string id;
  std::string name;
  std::string description;
  std::optional<std::string> url;
  bool enabled = false;
  std::optional<std::string> last_tested_at;
  std::optional<McpTestResultProjection> last_test_result;
  friend bool operator==(const McpServerProjection&, const McpServerProjection&) = default;
};
NUVRA_RECORD(McpServerProjection, "McpServerProjection", field("id", &T::id).defaulted(),
             field("name", &T::name).defaulted(),
             field("description", &T::description).defaulted(), field("url", &T::url),
             field("enabled", &T::enabled).defaulted(),
             field("lastTestedAt", &T::last_tested_at),
             field("lastTestResult", &T::last_test_result))

struct McpRegistryProjection {
  std::vector<McpServerProjection> servers;
  std::map<std::string, McpOAuthReviewedDescriptor> oauth_descriptors;
  friend bool operator==(const McpRegistryProjection&, const McpRegistryProjection&) = default;
};
NUVRA_RECORD(McpRegistryProjection, "McpRegistryProjection",
             field("servers", &T::servers).defaulted(),
             field("oauthDescriptors", &T::oauth_descriptors).defaulted())

// The whole text of the registry document: one JSON value, only whitespace after it.
inline Result<McpRegistryProjection> parse_mcp_registry_projection(std::string_view text) {
  return from_json_text<McpRegistryProjection>(text);
}

// A server as the interface sends it to add or update.
struct McpServerInput {
  std::string name;
  McpTransport transport = McpTransport::kStdio;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> url;
  std::optional<std::string> working_directory;
  bool enabled = true;
  std::string description;
};
NUVRA_RECORD(McpServerInput, "McpServerInput", field("name", &T::name),
             field("transport", &T::transport).defaulted(), field("command", &T::command),
             field("args", &T::args).defaulted(), field("env", &T::env).defaulted(),
             field("url", &T::url),
             field("workingDirectory", &T::working_directory).defaulted(),
             field("enabled", &T::enabled).defaulted(),
             field("description", &T::description).defaulted())

// One enabled server as the agent gateway's runtime registry gives it.
struct McpRuntimeServer {
  std::string id;
  std::string name;
  McpTransport transport = McpTransport::kStdio;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> url;
  friend bool operator==(const McpRuntimeServer&, const McpRuntimeServer&) = default;
};
NUVRA_RECORD(McpRuntimeServer, "McpRuntimeServer", field("id", &T::id), field("name", &T::name),
             field("transport", &T::transport), field("command", &T::command),
             field("args", &T::args).defaulted(), field("env", &T::env).defaulted(),
             field("url", &T::url))

struct McpRuntimeRegistry {
  std::string kind = "openclaw-mcp-runtime-registry";
  std::uint32_t version = 1;
  std::string generator = "tessaroly";
  std::string generated_at;
  std::vector<McpRuntimeServer> servers;
  friend bool operator==(const McpRuntimeRegistry&, const McpRuntimeRegistry&) = default;
};
NUVRA_RECORD(McpRuntimeRegistry, "McpRuntimeRegistry", field("kind", &T::kind),
             field("version", &T::version), field("generator", &T::generator),
             field("generatedAt", &T::generated_at), field("servers", &T::servers))

// One listing of the MCP market.
struct McpMarketServer {
  std::string id;
  std::string name;
  std::string description;
  std::vector<std::string> tags;
  std::optional<std::string> logo_url;
  std::optional<std::string> modelscope_url;
  std::uint32_t view_count = 0;
  std::optional<std::string> category;
  std::optional<bool> is_hosted;
  std::optional<bool> is_verified;
  bool detail_available = true;
  bool installable = true;
  friend bool operator==(const McpMarketServer&, const McpMarketServer&) = default;
};
NUVRA_RECORD(McpMarketServer, "McpMarketServer", field("id", &T::id), field("name", &T::name),
             field("description", &T::description), field("tags", &T::tags).defaulted(),
             field("logoUrl", &T::logo_url), field("modelscopeUrl", &T::modelscope_url),
             field("viewCount", &T::view_count).defaulted(), field("category", &T::category),
             field("isHosted", &T::is_hosted), field("isVerified", &T::is_verified),
             field("detailAvailable", &T::detail_available).defaulted(),
             field("installable", &T::installable).defaulted())

// The market listing as the cache store keeps it (compact).
struct McpMarketCache {
  std::string fetched_at;
  std::vector<McpMarketServer> servers;
  friend bool operator==(const McpMarketCache&, const McpMarketCache&) = default;
};
NUVRA_RECORD(McpMarketCache, "McpMarketCache", field("fetchedAt", &T::fetched_at),
             field("servers", &T::servers))

// An environment variable an install option of an outside registry asks for.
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

// One way to install a registry entry: a remote URL or a local package command.
struct McpRegistryInstallOption {
  std::string kind;
  McpTransport transport = McpTransport::kStdio;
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
             field("command", &T::command), field("args", &T::args).defaulted(),
             field("env", &T::env).defaulted(), field("requiresHeader", &T::requires_header),
             field("launcher", &T::launcher))

// One entry of an outside registry's listing.
struct McpRegistryServer {
  std::string id;
  std::string source;
  std::string display_name;
  std::string description;
  std::optional<std::string> repository_url;
  std::optional<std::string> avatar_url;
  std::optional<std::uint64_t> stars;
  std::vector<std::string> topics;
  std::vector<McpRegistryInstallOption> install_options;
  bool needs_lookup = false;
  friend bool operator==(const McpRegistryServer&, const McpRegistryServer&) = default;
};
NUVRA_RECORD(McpRegistryServer, "McpRegistryServer", field("id", &T::id),
             field("source", &T::source), field("displayName", &T::display_name),
             field("description", &T::description), field("repositoryUrl", &T::repository_url),
             field("avatarUrl", &T::avatar_url), field("stars", &T::stars),
             field("topics", &T::topics).defaulted(), field("installOptions", &T::install_options),
             field("needsLookup", &T::needs_lookup).defaulted())

// A complete registry listing kept in the cache store.
struct McpRegistryCache {
  std::string fetched_at;
  bool complete = false;
  std::optional<std::uint32_t> total;
  std::vector<McpRegistryServer> servers;
  friend bool operator==(const McpRegistryCache&, const McpRegistryCache&) = default;
};
NUVRA_RECORD(McpRegistryCache, "McpRegistryCache", field("fetchedAt", &T::fetched_at),
             field("complete", &T::complete), field("total", &T::total),
             field("servers", &T::servers))

// What the market commands answer.
struct McpMarketFetchResult {
  std::vector<McpMarketServer> servers;
  std::uint32_t total = 0;
  std::uint32_t page = 1;
  std::uint32_t page_size = 0;
  bool from_cache = false;
  std::optional<std::string> notice;
  std::optional<std::string> notice_key;
};
NUVRA_RECORD(McpMarketFetchResult, "McpMarketFetchResult", field("servers", &T::servers),
             field("total", &T::total), field("page", &T::page),
             field("pageSize", &T::page_size), field("fromCache", &T::from_cache),
             field("notice", &T::notice), field("noticeKey", &T::notice_key))

struct McpMarketServerDetail {
  std::string id;
  std::string name;
  std::string description;
  std::vector<std::string> tags;
  std::optional<std::string> logo_url;
  std::optional<std::string> modelscope_url;
  std::uint32_t view_count = 0;
  std::optional<std::string> category;
  std::optional<bool> is_hosted;
  std::optional<bool> is_verified;
  std::optional<std::string> author;
  std::optional<std::string> source_url;
  std::optional<std::string> readme;
  std::optional<std::uint32_t> github_stars;
  // Install configurations in the market's own form, as received.
  std::vector<boost::json::value> server_config;
  boost::json::value env_schema;  // null when absent
};
NUVRA_RECORD(McpMarketServerDetail, "McpMarketServerDetail", field("id", &T::id),
             field("name", &T::name), field("description", &T::description),
             field("tags", &T::tags), field("logoUrl", &T::logo_url),
             field("modelscopeUrl", &T::modelscope_url), field("viewCount", &T::view_count),
             field("category", &T::category), field("isHosted", &T::is_hosted),
             field("isVerified", &T::is_verified), field("author", &T::author),
             field("sourceUrl", &T::source_url), field("readme", &T::readme),
             field("githubStars", &T::github_stars), field("serverConfig", &T::server_config),
             field("envSchema", &T::env_schema))

struct McpMarketConnectivityItem {
  std::string source;
  std::string url;
  bool success = false;
  std::optional<std::uint16_t> status_code;
  std::uint64_t latency_ms = 0;
  std::string message;
};
NUVRA_RECORD(McpMarketConnectivityItem, "McpMarketConnectivityItem",
             field("source", &T::source), field("url", &T::url), field("success", &T::success),
             field("statusCode", &T::status_code), field("latencyMs", &T::latency_ms),
             field("message", &T::message))

struct McpMarketConnectivityReport {
  std::string ran_at;
  std::vector<McpMarketConnectivityItem> items;
};
NUVRA_RECORD(McpMarketConnectivityReport, "McpMarketConnectivityReport",
             field("ranAt", &T::ran_at), field("items", &T::items))

}  // namespace nuvra::domain::mcp
