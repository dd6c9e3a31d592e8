// The gateway's MCP runtime registry and the legacy configuration clean-up.
#include "domain/mcp/runtime_registry.h"

#include <algorithm>
#include <map>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "domain/mcp/mcp_registry.h"
#include "storage/atomic_file.h"
#include "storage/read_only_guard.h"
#include "tool_launch/openclaw.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::mcp {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

// Derives the runtime registry file from the configured servers and, separately, removes the old
// mcpServers key from the gateway configuration. Building is kept apart from saving, so the
// generate command can report what was skipped while the refresh uses only the servers that
// passed. The two commands that write check the read-only guard before they load anything; the
// refresh and clean-up functions do not check it themselves, so that is left to their callers. The
// status command only reads the file back.
bool blank(const std::optional<std::string>& text) { return !text || is_blank(*text); }

}  // namespace

// Returns the usable servers and, for each enabled one left out, a single skip entry with the
// first reason that applied. Nothing is written here.
std::pair<McpRuntimeRegistry, std::vector<McpRuntimeRegistrySkip>> build_mcp_runtime_registry(
    const McpRegistry& registry) {
  // Pointers into the caller's registry, so sorting moves no server data. They hold only while
  // that registry is unchanged.
  std::vector<const McpServer*> enabled;
  // Counted among the enabled servers only: a disabled twin makes no duplicate.
  std::map<std::string, int> ids, names;
  for (const McpServer& s : registry.servers) {
    if (!s.enabled) continue;
    enabled.push_back(&s);
    ++ids[s.id];
    ++names[s.name];
  }
  // Orders by lowercased name, then exact name, then id, so the output does not depend on registry
  // order. "beta", "alpha", "Alpha" come out as "Alpha", "alpha", "beta".
  std::stable_sort(enabled.begin(), enabled.end(), [](const McpServer* a, const McpServer* b) {
    const std::string la = lowercase_unicode(a->name), lb = lowercase_unicode(b->name);
    if (la != lb) return la < lb;
    if (a->name != b->name) return a->name < b->name;
    return a->id < b->id;
  });
  McpRuntimeRegistry runtime;
  std::vector<McpRuntimeRegistrySkip> skipped;
  for (const McpServer* s : enabled) {
    const auto skip = [&](const char* code, const char* reason) {
      skipped.push_back({s->id, s->name, code, reason});
    };
    const bool remote =
        s->transport == McpTransport::kSse || s->transport == McpTransport::kStreamableHttp;
    // Each server sharing an id is skipped, not just the later ones: two enabled servers with one
    // id give two skips and no entry. Names are compared exactly, so "Alpha" and "alpha" are not
    // duplicates although they sort together.
    if (ids[s->id] > 1) {
      skip("duplicate_id", "Duplicate server ID found; runtime file was not written");
    } else if (names[s->name] > 1) {
      skip("duplicate_name", "Duplicate server name found; runtime file was not written");
    } else if (remote && blank(s->url)) {
      skip("missing_url", "Remote MCP config is missing a valid url; runtime file was not written");
    } else if (!remote && blank(s->command)) {
      skip("missing_command",
           "stdio config is missing a valid command; runtime file was not written");
    } else {
      // Both the command and the url are carried over as stored, though only the one its transport
      // needs was checked.
      runtime.servers.push_back(
          {s->id, s->name, s->transport, s->command, s->args, s->env, s->url});
    }
  }
  // Set on each build, so two files can differ in this field alone.
  runtime.generated_at = now_rfc3339();
  return {std::move(runtime), std::move(skipped)};
}

// Replaces the file with the given registry; nothing from the previous file is merged in. The
// folder is ensured first because the write needs it.
Result<fs::path> save_mcp_runtime_registry(const McpRuntimeRegistry& runtime) {
  const fs::path path = tool_launch::openclaw_mcp_registry_file();
  if (Status folder = storage::ensure_private_data_folder(path.parent_path()); !folder) {
    return fail("Failed to create OpenClaw MCP directory: {}", folder.error());
  }
  const std::string text = to_json_text(runtime, json::Style::kPretty);
  // The servers' environment often holds their API keys.
  if (Status written = storage::write_secret_file_atomic(path, text); !written) {
    return fail("Failed to write runtime registry: {}", written.error());
  }
  return path;
}

// Best effort: a failed save is logged and the caller is not told.
void refresh_openclaw_mcp_projection(const McpRegistry& registry) {
  std::error_code ec;
  // Only refreshes a file that is already there; creating it is left to the generate command. With
  // the error code overload, a failed check does not throw and counts as absent.
  if (!fs::exists(tool_launch::openclaw_mcp_registry_file(), ec)) return;
  if (auto saved = save_mcp_runtime_registry(build_mcp_runtime_registry(registry).first); !saved) {
    NUVRA_LOG_WARN("nuvra::commands::mcp::plugin_candidate_env",
                   "Failed to update OpenClaw MCP projection: {}", saved.error());
  }
}

Result<McpSyncToOpenClawResult> strip_legacy_openclaw_mcp_servers(const McpRegistry& registry) {
  const fs::path path = tool_launch::gateway_token_file();
  bj::object config;
  auto text = storage::read_file_if_exists(path);
  if (!text) return fail("Failed to read config file: {}", text.error());
  // An absent file leaves config empty and is not an error; the write below then creates it as an
  // empty object.
  if (*text) {
    auto parsed = json::parse(**text);
    if (!parsed) return fail("Failed to parse config file: {}", parsed.error());
    // Returning here, before the write, leaves a file of another shape untouched.
    if (!parsed->is_object()) return fail("Invalid config file format");
    config = std::move(parsed->as_object());
  }
  McpSyncToOpenClawResult out;
  // For the report only; it has no bearing on what is removed.
  out.enabled_count =
      static_cast<std::uint64_t>(std::count_if(registry.servers.begin(), registry.servers.end(),
                                               [](const McpServer& s) { return s.enabled; }));
  // erase returns how many keys it removed, 0 or 1, which picks the status. Only the top-level key
  // is touched, and the file is rewritten in either case.
  out.status = config.erase("mcpServers") > 0 ? "cleaned_legacy" : "checked_registry";
  const std::string bytes = json::write(bj::value(std::move(config)), json::Style::kPretty);
  // The configuration carries the gateway token.
  if (Status written = storage::write_secret_file_atomic(path, bytes); !written) {
    return fail("Failed to write config file: {}", written.error());
  }
  return out;
}

// Skipped servers do not fail the command: the others are written and the skips are returned with
// their reasons.
Result<McpRuntimeRegistryResult> mcp_generate_runtime_registry() {
  NUVRA_TRY(storage::guard_read_only_write("mcp.generate_runtime_registry"));
  NUVRA_TRY_LET(McpRegistry registry, load_mcp_registry());
  auto [runtime, skipped] = build_mcp_runtime_registry(registry);
  NUVRA_TRY_LET(fs::path path, save_mcp_runtime_registry(runtime));
  NUVRA_LOG_INFO(kMcpLogTarget, "[MCP] Generated runtime registry: {} (servers={}, skipped={})",
                 path.string(), runtime.servers.size(), skipped.size());
  McpRuntimeRegistryResult out;
  out.path = path.string();
  out.generated_count = runtime.servers.size();
  // Read before the next line moves the list away.
  out.skipped_count = skipped.size();
  out.skipped = std::move(skipped);
  return out;
}

Result<McpRuntimeRegistryStatus> mcp_get_runtime_registry_status() {
  McpRuntimeRegistryStatus out;
  const fs::path path = tool_launch::openclaw_mcp_registry_file();
  out.path = path.string();
  auto text = storage::read_file_if_exists(path);
  if (!text) return fail("Failed to read MCP runtime file: {}", text.error());
  // An absent file is a valid status, returned with just the path filled in; one that cannot be
  // read or parsed is an error.
  if (!*text) return out;
  auto runtime = from_json_text<McpRuntimeRegistry>(**text);
  if (!runtime) return fail("Failed to parse MCP runtime file: {}", runtime.error());
  out.exists = true;
  out.kind = runtime->kind;
  out.version = runtime->version;
  out.generated_at = runtime->generated_at;
  out.generated_count = runtime->servers.size();
  return out;
}

// Cleans the gateway configuration only. It does not generate the runtime registry file.
Result<McpSyncToOpenClawResult> mcp_sync_to_openclaw() {
  NUVRA_TRY(storage::guard_read_only_write("mcp.sync_to_openclaw"));
  NUVRA_TRY_LET(McpRegistry registry, load_mcp_registry());
  NUVRA_TRY_LET(McpSyncToOpenClawResult out, strip_legacy_openclaw_mcp_servers(registry));
  NUVRA_LOG_INFO(kMcpLogTarget,
                 "[MCP] Checked {} servers and removed legacy mcpServers from openclaw.json",
                 out.enabled_count);
  return out;
}

}  // namespace nuvra::domain::mcp
