// Plugin-owned MCP server candidates in the registry.
#include "commands/mcp/plugin_candidates.h"

#include <algorithm>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "domain/connectors/mcp_oauth/mcp_oauth_descriptor.h"
#include "domain/mcp/mcp_registry.h"
#include "domain/mcp/runtime_registry.h"
#include "domain/plugins/imported_plugin_record.h"
#include "domain/plugins/installed_projections.h"
#include "domain/plugins/package_validation.h"
#include "domain/plugins/plugin_install.h"
#include "domain/plugins/plugin_lockfile_store.h"
#include "storage/read_only_guard.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::mcp {

namespace bj = boost::json;
namespace m = domain::mcp;
namespace oauth = domain::connectors::mcp_oauth;

namespace {

// Keeps the MCP registry entries that belong to plugins, tied to their owner by an id that starts
// with the plugin's prefix. Changes go through a callback that edits the registry and then says
// whether to save it. An import validates the plugin package, picks the servers awaiting review
// and upserts each as a disabled entry. Removal, by plugin or at startup for plugins no longer
// enabled, also prunes OAuth descriptors left without a matching server and then refreshes the
// gateway's projection.
constexpr std::string_view kPluginsLogTarget = "nuvra::plugins";

// The closing colon keeps plugins apart: "plugin:a:" does not match the entries of plugin "ab".
std::string owner_prefix(std::string_view plugin_id) {
  return "plugin:" + std::string(plugin_id) + ":";
}

// A reviewed descriptor stays only while a streamable-http server of its key serves its
// resource and the descriptor still passes the review's check.
void prune_oauth_descriptors(m::McpRegistry& registry) {
  for (auto it = registry.oauth_descriptors.begin(); it != registry.oauth_descriptors.end();) {
    // Descriptors are keyed by server id, so a removed server takes its descriptor along.
    const m::McpServer* server = m::find_mcp_server(registry, it->first);
    const bool kept = server != nullptr && server->transport == m::McpTransport::kStreamableHttp &&
                      server->url && oauth::urls_equal(*server->url, it->second.resource_url) &&
                      oauth::validate_mcp_oauth_descriptor(it->second).has_value();
    // erase() returns the next valid iterator; advancing the erased one would be undefined.
    it = kept ? std::next(it) : registry.oauth_descriptors.erase(it);
  }
}

}  // namespace

// An explicit kind wins. For an unknown or empty one, a URL without a command means streamable
// HTTP; both together, or neither, mean stdio.
m::McpTransport candidate_transport(const PluginMcpServerCandidate& c) {
  if (c.transport_kind == "sse") return m::McpTransport::kSse;
  if (c.transport_kind == "http" || c.transport_kind == "streamable-http") {
    return m::McpTransport::kStreamableHttp;
  }
  if (c.transport_kind == "stdio") return m::McpTransport::kStdio;
  return !c.command && c.url ? m::McpTransport::kStreamableHttp : m::McpTransport::kStdio;
}

Result<m::McpServer> upsert_plugin_mcp_candidate(const PluginMcpServerCandidate& c) {
  m::McpServerInput input;
  input.name = c.name;
  input.transport = candidate_transport(c);
  input.command = c.command;
  input.args = c.args;
  // Each key is stored with an empty value, which plugin_mcp_candidate_status() reports as still
  // needing configuration.
  for (const std::string& key : c.env_keys) input.env[key] = "";
  input.url = c.url;
  input.working_directory = c.cwd;
  input.enabled = false;
  input.description = c.description.value_or("Nuvra plugin MCP candidate from " + c.plugin_id +
                                             " (" + c.server_id + ")");
  // Checked before the registry is opened for change, so an invalid candidate alters nothing.
  NUVRA_TRY(m::validate_mcp_server_input(input));
  m::McpServer record;
  // Callers may give the full id; otherwise it is the owner's prefix plus the server id, and
  // removal by plugin depends on that prefix.
  record.id = c.registry_id.value_or(owner_prefix(c.plugin_id) + c.server_id);
  record.name = input.name;
  record.transport = input.transport;
  record.command = input.command;
  record.args = input.args;
  record.env = input.env;
  record.url = input.url;
  record.working_directory = input.working_directory;
  record.enabled = false;
  record.description = input.description;
  record.added_at = now_rfc3339();
  NUVRA_TRY(m::update_mcp_registry([&](m::McpRegistry& registry) -> Result<m::RegistryWrite> {
    for (m::McpServer& existing : registry.servers) {
      // A match by name is tried only on request and may take over an entry with another id, which
      // then gets this record's id.
      if (existing.id == record.id || (c.replace_by_name && existing.name == record.name)) {
        // Only the date of the first registration survives. The rest is overwritten, so
        // registering again turns an enabled entry off and clears its environment values and last
        // test result. `record` is captured by reference, so the caller gets the kept date too.
        record.added_at = existing.added_at;
        existing = record;
        return m::RegistryWrite::kSave;
      }
    }
    registry.servers.push_back(record);
    return m::RegistryWrite::kSave;
  }));
  return record;
}

namespace {

// One registry write for every server the predicate names; the gateway's projection is
// refreshed once when any went.
template <typename Owned>
Result<std::uint32_t> remove_registry_servers(Owned owned) {
  std::uint32_t removed = 0;
  m::McpRegistry saved;
  NUVRA_TRY(m::update_mcp_registry([&](m::McpRegistry& registry) -> Result<m::RegistryWrite> {
    // The predicate counts while it erases, which works because erase_if applies it exactly once
    // per server.
    std::erase_if(registry.servers, [&](const m::McpServer& s) {
      const bool gone = owned(s);
      removed += gone ? 1 : 0;
      return gone;
    });
    // With no match the registry is left as it is, with no save and no refresh.
    if (removed == 0) return m::RegistryWrite::kKeep;
    // Must follow the erase, since a descriptor is judged by the servers still listed.
    prune_oauth_descriptors(registry);
    // Copied out because `registry` belongs to the update, while the refresh runs after it has
    // succeeded.
    saved = registry;
    return m::RegistryWrite::kSave;
  }));
  if (removed > 0) m::refresh_openclaw_mcp_projection(saved);
  return removed;
}

}  // namespace

// With a server id only the exact entry goes, without one everything under the plugin's prefix.
// The id meant is the last part of the registry id, which an import makes from a slug and not from
// the raw name.
Result<std::uint32_t> remove_plugin_mcp_candidates(std::string_view plugin_id,
                                                   const std::optional<std::string>& server_id) {
  const std::string prefix = owner_prefix(plugin_id);
  return remove_registry_servers([&](const m::McpServer& s) {
    return server_id ? s.id == prefix + *server_id : s.id.starts_with(prefix);
  });
}

Result<std::uint32_t> remove_orphaned_plugin_mcp_candidates() {
  NUVRA_TRY(storage::guard_read_only_write("plugin.mcp_orphans.cleanup"));
  NUVRA_TRY_LET(std::vector<bj::object> records, domain::plugins::load_plugin_lockfile_records());
  std::vector<std::string> prefixes;
  for (const bj::object& record : records) {
    // Any other state, or none, marks the plugin's candidates as orphaned. Only plugins with a
    // lockfile record are looked at, so entries of an unrecorded plugin stay.
    if (domain::plugins::text_member(record, "lifecycleState") == "registered-enabled") continue;
    const auto plugin_id = domain::plugins::text_member(record, "pluginId");
    // Without an id the prefix would reach every plugin's candidates.
    if (!plugin_id || plugin_id->empty()) continue;
    prefixes.push_back(owner_prefix(*plugin_id));
  }
  // Returns before the registry is read when no plugin is concerned.
  if (prefixes.empty()) return 0u;
  // One registry read and write for all of them, not one per plugin at every start.
  return remove_registry_servers([&](const m::McpServer& s) {
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](const std::string& prefix) { return s.id.starts_with(prefix); });
  });
}

// A failure is only logged, so the cleanup cannot stop the startup; a run that removes nothing
// logs nothing.
void run_startup_orphaned_plugin_mcp_route_cleanup() {
  auto removed = remove_orphaned_plugin_mcp_candidates();
  if (!removed) {
    NUVRA_LOG_WARN(kPluginsLogTarget, "[Plugins] orphaned MCP route cleanup failed: {}",
                   removed.error().text());
  } else if (*removed != 0) {
    NUVRA_LOG_INFO(kPluginsLogTarget, "[Plugins] removed {} orphaned MCP route candidate(s)",
                   *removed);
  }
}

Result<bj::value> plugin_mcp_candidate_status(std::string_view plugin_id,
                                              std::string_view server_id) {
  NUVRA_TRY_LET(m::McpRegistry registry, m::load_mcp_registry());
  const std::string id = owner_prefix(plugin_id) + std::string(server_id);
  // Points into the local `registry`, which has to stay alive until the answer is built.
  const m::McpServer* s = m::find_mcp_server(registry, id);
  if (s == nullptr) return fail("MCP plugin candidate not registered: {}", id);
  bool needs_config = false;
  // One empty value is enough to need configuration; a server without environment keys needs none.
  for (const auto& [key, value] : s->env) needs_config |= value.empty();
  // "registryId" is the full id, while "serverId" is filled from the entry's name. Test fields are
  // null until a test has been recorded.
  bj::object out{
      {"enabled", s->enabled},
      {"lastTestSuccess",
       s->last_test_result ? bj::value(s->last_test_result->success) : bj::value(nullptr)},
      {"lastTestedAt", s->last_tested_at ? bj::value(*s->last_tested_at) : bj::value(nullptr)},
      {"needsConfig", needs_config},
      {"operations", bj::array{"start", "test", "health"}},
      {"registryId", s->id},
      {"serverId", s->name},
      {"status", "registered"},
      {"transport", m::transport_name(s->transport)},
  };
  return bj::value(std::move(out));
}

Status apply_plugin_mcp_candidate_env(std::string_view registry_id,
                                      const std::map<std::string, std::string>& values) {
  NUVRA_TRY(m::update_mcp_registry([&](m::McpRegistry& registry) -> Result<m::RegistryWrite> {
    for (m::McpServer& s : registry.servers) {
      if (s.id != registry_id) continue;
      // Overlays the given values: keys of the same name are overwritten, others stay, including
      // the empty ones from the upsert.
      for (const auto& [key, value] : values) s.env[key] = value;
      return m::RegistryWrite::kSave;
    }
    // An unknown id is an error and not an insert, so the candidate must be upserted first.
    return fail("MCP plugin candidate not registered: {}", registry_id);
  }));
  return ok();
}

namespace {

std::vector<std::string> texts_of(const bj::value& item, std::string_view key) {
  std::vector<std::string> out;
  const bj::value* list = item.is_object() ? item.get_object().if_contains(key) : nullptr;
  if (list == nullptr || !list->is_array()) return out;
  for (const bj::value& v : list->get_array()) {
    if (v.is_string()) out.emplace_back(v.get_string());
  }
  return out;
}

std::optional<std::string> text_of(const bj::value& item, std::string_view key) {
  const bj::value* v = item.is_object() ? item.get_object().if_contains(key) : nullptr;
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

}  // namespace

Result<PluginImportClaudeMcpCandidateResult> import_claude_mcp_candidates(
    const PluginImportClaudeMcpCandidateInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("plugins.import_claude_mcp_candidate"));
  const std::string key(trim(input.plugin_key));
  if (key.empty()) return fail("Claude plugin key is required");
  std::optional<std::string> asked;
  // A blank server id counts as none given, and then every eligible server is imported.
  if (input.server_id && !trim(*input.server_id).empty()) {
    asked = std::string(trim(*input.server_id));
  }
  NUVRA_TRY_LET(domain::plugins::LoadedPluginSource entry,
                domain::plugins::load_claude_plugin_source(key));
  NUVRA_TRY_LET(domain::plugins::PluginValidationReport report,
                domain::plugins::validate_plugin_package(entry.folder.string(), "local_directory"));
  if (!report.compatibility_projection) return fail("Claude plugin projection was not available");
  const bj::value& projection = *report.compatibility_projection;
  // A missing dialect is refused like a foreign one, because an absent text never equals the
  // expected name.
  if (text_of(projection, "sourceDialect") != "claude_code_plugin") {
    return fail("Selected package is not a Claude Code plugin projection");
  }
  // The "claude." part becomes part of the owner prefix, so these entries read
  // "plugin:claude.<slug>:<server slug>".
  const std::string plugin_id = "claude." + domain::plugins::plugin_slug(entry.key);
  PluginImportClaudeMcpCandidateResult result;
  result.plugin_key = entry.key;
  const bj::value* servers =
      projection.is_object() ? projection.get_object().if_contains("mcpServers") : nullptr;
  // Mixing the stored array with a fresh empty one makes the conditional yield a temporary copy,
  // which the range-for keeps alive for the whole loop.
  for (const bj::value& item :
       servers != nullptr && servers->is_array() ? servers->get_array() : bj::array()) {
    const std::string server_id = text_of(item, "serverId").value_or("");
    // A server must be the one asked for, if any was, be projected as a Nuvra candidate and still
    // await review. Asking for one server therefore lists all the others as skipped.
    const bool wanted = (!asked || server_id == *asked) &&
                        text_of(item, "projectedTarget") == "nuvra_mcp_server_candidate" &&
                        text_of(item, "state") == "needs_review";
    if (!wanted) {
      result.skipped.push_back(server_id);
      continue;
    }
    PluginMcpServerCandidate candidate;
    candidate.plugin_id = plugin_id;
    candidate.server_id = server_id;
    candidate.name = server_id;
    candidate.transport_kind = text_of(item, "transportKind").value_or("");
    candidate.args = texts_of(item, "args");
    candidate.env_keys = texts_of(item, "envKeys");
    candidate.command = text_of(item, "command");
    candidate.url = text_of(item, "url");
    // The id uses the slug of the server id, while the name keeps the original spelling.
    candidate.registry_id = "plugin:" + plugin_id + ":" + domain::plugins::plugin_slug(server_id);
    candidate.description = "Claude MCP candidate from " + entry.key + " (" + server_id +
                            "). Imported for Nuvra MCP review; disabled until explicitly enabled.";
    // Each server is a registry write of its own, so an error here ends the import with the
    // earlier ones already registered.
    NUVRA_TRY_LET(m::McpServer registered, upsert_plugin_mcp_candidate(candidate));
    result.imported.push_back(std::move(registered));
  }
  // Only a request for a particular server fails when nothing was imported; a general import with
  // no eligible server succeeds and lists what it skipped.
  if (asked && result.imported.empty()) {
    return fail("Claude MCP candidate was not found or is not review-importable");
  }
  result.notes = {
      "Imported Claude MCP candidates are written to Nuvra MCP review flow as disabled servers.",
      "Claude hooks, commands, and runtime lifecycle scripts are not executed by this import."};
  return result;
}

}  // namespace nuvra::commands::mcp
