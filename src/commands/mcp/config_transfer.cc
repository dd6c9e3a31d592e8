// "mcpServers" import and export.
#include "commands/mcp/config_transfer.h"

#include <algorithm>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "domain/mcp/mcp_registry.h"
#include "storage/read_only_guard.h"
#include "utils/json_reader.h"
#include "utils/logging.h"
#include "utils/time.h"

namespace nuvra::commands::mcp {

namespace bj = boost::json;
namespace m = domain::mcp;

namespace {

// An import turns "mcpServers" JSON into registry entries: the text is parsed and its names sorted
// first, then one registry update tests each name and appends the new servers. The helpers read
// leniently, treating a value of the wrong type as absent, while a free name whose config is not
// an object fails the whole import. An export goes the other way through sorted maps. It leaves
// out ids, descriptions, working directories and the enabled flag, so a round trip does not
// restore them.
std::optional<std::string> text_at(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

// Only two transport names are recognised; otherwise the presence of "command", then of "url",
// decides. So {"transport":"stdio","url":"x"} gives SSE, and {"command":5} gives stdio although no
// command text is read.
m::McpTransport transport_of(const bj::object& config) {
  const std::optional<std::string> named = text_at(config, "transport");
  if (named == "streamable-http") return m::McpTransport::kStreamableHttp;
  if (named == "sse") return m::McpTransport::kSse;
  if (config.contains("command")) return m::McpTransport::kStdio;
  if (config.contains("url")) return m::McpTransport::kSse;
  return m::McpTransport::kStdio;
}

m::McpServer server_from(std::string name, const bj::object& config, const std::string& added_at) {
  m::McpServer server;
  server.id = m::new_mcp_server_id();
  server.name = std::move(name);
  server.transport = transport_of(config);
  server.command = text_at(config, "command");
  if (const bj::value* args = config.if_contains("args"); args && args->is_array()) {
    for (const bj::value& a : args->as_array()) {
      // Items that are not text are dropped: ["-y",3,"pkg"] becomes ["-y","pkg"].
      if (a.is_string()) server.args.emplace_back(a.as_string());
    }
  }
  if (const bj::value* env = config.if_contains("env"); env && env->is_object()) {
    for (const auto& [key, value] : env->as_object()) {
      if (value.is_string()) server.env[std::string(key)] = std::string(value.as_string());
    }
  }
  server.url = text_at(config, "url");
  server.working_directory = text_at(config, "cwd");
  server.enabled = true;
  server.added_at = added_at;
  return server;
}

}  // namespace

Result<McpImportResult> mcp_import_config(std::string_view json_text) {
  // Runs before the parse, so in read-only mode even malformed text gets the read-only error.
  NUVRA_TRY(storage::guard_read_only_write("mcp.import_config"));
  auto parsed = json::parse(json_text);
  if (!parsed) return fail("JSON parse failed: {}", parsed.error());
  if (!parsed->is_object()) {
    return fail("Invalid JSON format: expected { \"mcpServers\": {...} } or { \"name\": {...} }");
  }
  const bj::object* servers = &parsed->as_object();
  // When the wrapper key is present, its sibling keys are ignored. Without it, each top-level key
  // is taken as a server name.
  if (const bj::value* wrapped = servers->if_contains("mcpServers")) {
    if (!wrapped->is_object()) return fail("Invalid mcpServers field format");
    servers = &wrapped->as_object();
  }
  // Sorting makes the order of the added servers, and which error is reported first, independent
  // of the text's order. The views point into `parsed`, which must outlive them.
  std::vector<std::string_view> names;
  for (const auto& [name, config] : *servers) names.emplace_back(name);
  std::sort(names.begin(), names.end());

  McpImportResult result;
  NUVRA_TRY(m::update_mcp_registry([&](m::McpRegistry& registry) -> Result<m::RegistryWrite> {
    // Starts clean on each run of the callback, so a repeated run would not list names twice.
    result = {};
    const std::string added_at = now_rfc3339();
    // New servers are gathered apart from the registry, so an invalid config later in the list
    // returns before any of them is inserted.
    std::vector<m::McpServer> added;
    for (std::string_view name : names) {
      const bool taken = std::any_of(registry.servers.begin(), registry.servers.end(),
                                     [&](const m::McpServer& s) { return s.name == name; });
      // Tested before the config's shape, so a taken name with an invalid config is skipped and
      // not refused.
      if (taken) {
        NUVRA_LOG_WARN(m::kMcpLogTarget, "[MCP] Skipped existing server during import: {}", name);
        result.skipped_duplicates.emplace_back(name);
        continue;
      }
      const bj::value& config = servers->at(name);
      if (!config.is_object()) return fail("Server '{}' config is invalid", name);
      added.push_back(server_from(std::string(name), config.as_object(), added_at));
      NUVRA_LOG_INFO(m::kMcpLogTarget, "[MCP] Imported server: {}", name);
    }
    // The registry receives copies first, because the move on the next line empties `added`.
    registry.servers.insert(registry.servers.end(), added.begin(), added.end());
    result.imported = std::move(added);
    return m::RegistryWrite::kSave;
  }));
  return result;
}

Result<bj::value> mcp_export_config() {
  NUVRA_TRY_LET(m::McpRegistry registry, m::load_mcp_registry());
  // std::map keeps names and keys in ascending byte order.
  std::map<std::string, std::map<std::string, bj::value>> entries;
  for (const m::McpServer& server : registry.servers) {
    std::map<std::string, bj::value> entry;
    // A stdio entry carries no "transport", since the import falls back to stdio. The other kinds
    // must name theirs: a streamable HTTP server with only a "url" would read back as SSE.
    if (server.transport == m::McpTransport::kStdio) {
      if (server.command) entry["command"] = bj::string(*server.command);
      bj::array args;
      for (const std::string& a : server.args) args.emplace_back(a);
      entry["args"] = std::move(args);
    } else {
      entry["transport"] = bj::string(m::transport_name(server.transport));
      if (server.url) entry["url"] = bj::string(*server.url);
    }
    if (!server.env.empty()) {
      bj::object env;
      for (const auto& [key, value] : server.env) env[key] = value;
      entry["env"] = std::move(env);
    }
    // Keyed by name, so if two servers shared one, the later would replace the earlier.
    entries[server.name] = std::move(entry);
  }
  bj::object out_servers;
  // Boost.JSON objects keep insertion order, so filling them from the sorted maps carries that
  // order into the output.
  for (auto& [name, entry] : entries) {
    bj::object o;
    for (auto& [key, value] : entry) o[key] = std::move(value);
    out_servers[name] = std::move(o);
  }
  return bj::value(bj::object{{"mcpServers", std::move(out_servers)}});
}

}  // namespace nuvra::commands::mcp
