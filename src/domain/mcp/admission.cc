// The admission checks, the ranking, the risk table and the descriptor.
#include "domain/mcp/admission.h"

#include <algorithm>
#include <mutex>

#include <boost/json.hpp>

#include "domain/mcp/mcp_credentials.h"
#include "domain/mcp/mcp_registry.h"
#include "domain/mcp/server_test_run.h"
#include "utils/installed_hooks.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::mcp {

namespace bj = boost::json;

namespace {

// Turns the configured servers, and the tools recorded by each one's last test, into a ranked
// catalog plus entries saying why the rest were refused. admit_mcp_tools_in_registry drives it: it
// cleans the input, fetches the plugin state once, runs the server checks and then the tool
// checks, describes and scores what is left, and sorts and cuts at the end. A server or tool that
// a check refuses gets one entry, with the first reason found. The descriptor functions read the
// last test result without testing for it, so they depend on the untested check having run. The
// only shared state is the installed lockfile reader, which a mutex guards.
constexpr std::string_view kPluginPrefix = "plugin:";

// Local statics are built on first use, so a reader can be installed during static initialization
// of another source file.
std::mutex& reader_mutex() {
  static std::mutex m;
  return m;
}
// Hands out a reference to the shared reader; hold reader_mutex for as long as it is used.
PluginLockfileReader& installed_reader() {
  static PluginLockfileReader reader;
  return reader;
}

}  // namespace

void install_plugin_lockfile_reader(PluginLockfileReader reader) {
  // Taken before the move, because a moved-from std::function has no specified content. An empty
  // reader uninstalls the current one and is not noted as a hook.
  const bool installed = static_cast<bool>(reader);
  std::lock_guard lock(reader_mutex());
  installed_reader() = std::move(reader);
  if (installed) note_hook_installed("plugin_lockfile_reader");
}

Result<std::map<std::string, McpPluginRecord>> load_strict_plugin_lockfile_locked() {
  PluginLockfileReader reader;
  {
    // The reader is copied under the lock and called after its release, so a slow lockfile read
    // does not hold up an install, and a reader that installs another does not deadlock.
    std::lock_guard lock(reader_mutex());
    reader = installed_reader();
  }
  if (!reader) return fail("plugin_lockfile_unavailable: the plugin store is not installed");
  try {
    return reader();
  } catch (const std::exception& e) {
    // Turns a thrown std::exception into an ordinary failure. Exceptions of other types still pass
    // through to the caller.
    return fail("plugin_mcp_admission_worker_failed: {}", e.what());
  }
}

// No plugin-owned id and a failed read both give none. The two need no telling apart, since
// matches_plugin_owner_prefix lets other ids through before it looks at the state.
McpPluginState plugin_state_for_ids(const std::vector<std::string_view>& server_ids) {
  const bool any = std::any_of(server_ids.begin(), server_ids.end(), [](std::string_view id) {
    return id.size() >= kPluginPrefix.size() && id.starts_with(kPluginPrefix);
  });
  if (!any) return std::nullopt;
  auto records = load_strict_plugin_lockfile_locked();
  if (!records) return std::nullopt;
  return std::move(*records);
}

// For "plugin:notes:search" the rest is "notes:search": a record with plugin id "notes" must be
// registered and enabled, and must have an active capability "search". Ids without the prefix
// belong to no plugin and pass.
bool matches_plugin_owner_prefix(const McpPluginState& state, std::string_view server_id) {
  if (server_id.size() < kPluginPrefix.size() || !server_id.starts_with(kPluginPrefix)) return true;
  if (!state) return false;
  const std::string_view rest = server_id.substr(kPluginPrefix.size());
  for (const auto& [key, record] : *state) {
    const std::string& plugin = record.plugin_id;
    // The colon after the plugin id must be there, or plugin "note" would also claim
    // "plugin:notebook:search".
    if (!rest.starts_with(plugin) || rest.size() <= plugin.size() || rest[plugin.size()] != ':') {
      continue;
    }
    // Moves on instead of refusing, because plugin ids may overlap: "a:b:c" can be capability
    // "b:c" of plugin "a" or capability "c" of plugin "a:b".
    if (record.lifecycle_state != "registered-enabled") continue;
    const std::string_view capability = rest.substr(plugin.size() + 1);
    for (const McpPluginCapability& c : record.runtime_capabilities) {
      if (c.capability_id == capability && c.activation_state == "active") return true;
    }
  }
  return false;
}

// Splits on everything that is not a letter or digit, after lowercasing: "Read a file-list" gives
// "read", "file" and "list". Repeated words are kept, and each copy scores again.
std::vector<std::string> tokenize_mcp_turn_query(const std::optional<std::string>& query) {
  std::vector<std::string> tokens;
  if (!query) return tokens;
  const std::string lowered = lowercase_unicode(*query);
  std::string piece;
  auto flush = [&] {
    const std::string_view trimmed = trim(piece);
    // The length is in bytes, so a lone "a" is dropped while a single letter that takes two or
    // more bytes in UTF-8 is kept.
    if (trimmed.size() >= 2) tokens.emplace_back(trimmed);
    piece.clear();
  };
  std::size_t i = 0;
  while (i < lowered.size()) {
    const std::size_t start = i;
    // Moves i past the character, so the bytes from start up to i are that one character and can
    // be copied whole.
    const char32_t c = next_utf8_scalar(lowered, i);
    if (is_unicode_alphanumeric(c)) {
      piece.append(lowered, start, i - start);
    } else {
      flush();
    }
  }
  // Without this last flush a word that ends the query would be lost.
  flush();
  return tokens;
}

// A pinned server gives a flat 100, even when both its id and its name are pinned, and each
// matching token adds 10, so a pinned tool with two matches scores 120. The pins must already be
// lowercase, as the caller makes them, because only the server's side is lowered here.
std::uint32_t score_mcp_tool_for_turn(const McpServer& server, const McpToolInfo& tool,
                                      const std::vector<std::string>& tokens,
                                      const std::vector<std::string>& pinned) {
  std::uint32_t score = 0;
  const std::string id = lowercase_unicode(server.id);
  const std::string name = lowercase_unicode(server.name);
  if (std::find(pinned.begin(), pinned.end(), id) != pinned.end() ||
      std::find(pinned.begin(), pinned.end(), name) != pinned.end()) {
    score = 100;
  }
  // Without tokens the score is 1, or 101 when pinned, so a turn with no query never scores a tool
  // at zero.
  if (tokens.empty()) return score + 1;
  const std::string text =
      lowercase_unicode(server.name + " " + tool.name + " " + tool.description.value_or(""));
  for (const std::string& token : tokens) {
    // Matches inside words too: the token "read" also hits "thread".
    if (text.find(token) != std::string::npos) score += 10;
  }
  return score;
}

// "My Server!" becomes "my_server_" and then "my_server". Each character outside the allowed ASCII
// set turns into one underscore, however many bytes it has. Dots are replaced as well, so the dots
// in a descriptor id only separate its parts. Different texts can end in the same slug.
std::string slugify_mcp_id_part(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t c = next_utf8_scalar(text, i);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('_');
    }
  }
  const std::size_t first = out.find_first_not_of('_');
  // Nothing but underscores, or an empty text, would leave an empty id part.
  if (first == std::string::npos) return "unknown";
  const std::size_t last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

namespace {

// Built once and copied into every descriptor: all tools announce the same result shape, whatever
// the server itself declares.
const bj::value& output_schema() {
  static const bj::value schema =
      bj::object{{"type", "object"},
                 {"properties", bj::object{{"summary", bj::object{{"type", "string"}}},
                                           {"result", bj::object{{"type", "object"}}},
                                           {"truncated", bj::object{{"type", "boolean"}}}}}};
  return schema;
}

// An absent hint is neither true nor false, so a tool that says nothing satisfies neither test.
bool is_true(const std::optional<bool>& hint) { return hint && *hint; }
bool is_false(const std::optional<bool>& hint) { return hint && !*hint; }

// The date part of an RFC 3339 text: its first ten bytes when a character starts after them.
std::string date_part(const std::string& text) {
  // A byte of the form 10xxxxxx continues a character, and cutting before it would split that
  // character. Such a text, or one of ten bytes or fewer, is returned whole.
  if (text.size() > 10 && (static_cast<unsigned char>(text[10]) & 0xC0) != 0x80) {
    return text.substr(0, 10);
  }
  return text;
}

}  // namespace

McpRuntimeToolDescriptor build_mcp_runtime_tool_descriptor(const McpServer& server,
                                                           const McpToolInfo& tool) {
  // The server must have a last test result; the dereference does not check it.
  const McpTestResult& test = *server.last_test_result;
  McpRuntimeToolDescriptor d;
  d.id = "mcp." + slugify_mcp_id_part(server.id) + "." + slugify_mcp_id_part(tool.name);
  d.title = server.name + " / " + tool.name;
  d.description = tool.description;
  d.search_hint = "MCP " + server.name + " " + tool.name + " " + tool.description.value_or("");
  d.usage_guidance =
      "Use through Nuvra Runtime only. Do not expose raw MCP payloads, env values, or secrets.";
  const bj::object* schema = tool.input_schema.if_object();
  // A schema that is empty or not an object is replaced by one that takes an object and names no
  // properties.
  d.input_schema = schema && !schema->empty()
                       ? tool.input_schema
                       : bj::value(bj::object{{"type", "object"}, {"properties", bj::object()}});
  d.output_schema = output_schema();
  d.read_only_hint = tool.read_only_hint;
  d.destructive_hint = tool.destructive_hint;
  d.concurrency_safe = server.transport == McpTransport::kStreamableHttp;
  // The order of these branches sets the risk, and any sign of writing wins over every other hint.
  // A tool that is not read-only counts as destructive unless it says outright that it is not.
  if (is_true(tool.destructive_hint) || is_false(tool.read_only_hint)) {
    d.permission_category = "mcp_write_or_mutate";
    d.permission_risk = "write_or_mutate";
    d.read_only = false;
    d.destructive = !is_false(tool.destructive_hint);
  } else if (!(is_true(tool.read_only_hint) && is_false(tool.destructive_hint) &&
               tool.schema_completeness == "complete")) {
    d.permission_category = "mcp_tool_call";
    d.permission_risk = "unknown";
    d.read_only = false;
    // A local read needs both a stdio server and a tool that denies reaching the open world. An
    // absent hint or an HTTP server falls to the network branch.
    d.destructive = true;
  } else if (is_false(tool.open_world_hint) && server.transport == McpTransport::kStdio) {
    d.permission_category = "mcp_resource_read";
    d.permission_risk = "read";
    d.read_only = true;
    d.destructive = false;
  } else {
    d.permission_category = "mcp_external_network";
    d.permission_risk = "external_network_read";
    d.read_only = true;
    d.destructive = false;
  }
  d.quality_level = tool.schema_completeness == "complete" ? "validated" : "minimal";
  d.schema_completeness = tool.schema_completeness;
  d.last_validated_at = tool.last_validated_at.value_or(test.tested_at);
  d.last_health_check_at = test.tested_at;
  d.server_id = server.id;
  d.server_name = server.name;
  if (auto summary = summarize_mcp_instructions(test.instructions)) {
    d.server_instructions = std::move(summary->first);
    // True when either step cut the text: the test that recorded the instructions or the summary
    // made here.
    d.server_instructions_truncated = test.instructions_truncated || summary->second;
  } else {
    d.server_instructions_truncated = test.instructions_truncated;
  }
  if (test.instructions && !trim(*test.instructions).empty()) {
    d.instructions_evidence_ref = "mcp-instructions:" + server.id + ":" + test.tested_at;
  }
  d.tool_name = tool.name;
  d.transport = std::string(transport_name(server.transport));
  d.source_label = server.name + " MCP";
  return d;
}

// The tool name is left empty because the entry speaks for the whole server; a refusal of a single
// tool fills it in afterwards.
McpFilteredTool build_mcp_filtered_server_entry(const McpServer& server, std::string_view code,
                                                std::string_view message) {
  return McpFilteredTool{server.id,         server.name,
                         std::nullopt,      std::string(transport_name(server.transport)),
                         std::string(code), std::string(message)};
}

// Changes only the health, the diagnostics and the message. The descriptor stays marked as
// executable, so the tool can still be called. The last test result must be present.
void mark_mcp_tool_degraded_by_last_test(McpRuntimeToolDescriptor& descriptor,
                                         const McpServer& server) {
  const McpTestResult& test = *server.last_test_result;
  descriptor.health_status = "degraded";
  descriptor.recoverable_diagnostics.push_back("mcp_last_test_failed");
  descriptor.readiness_message =
      "The server's last connection test failed (" + test.error_code.value_or("error") + ") on " +
      date_part(test.tested_at) + "; calls may fail until it works again.";
}

McpRuntimeToolCatalog admit_mcp_tools_in_registry(
    const McpRegistry& registry, const std::optional<McpRuntimeToolCatalogInput>& input) {
  const McpRuntimeToolCatalogInput in = input.value_or(McpRuntimeToolCatalogInput{});
  std::uint64_t limit = in.max_tools.value_or(kDefaultTurnToolLimit);
  // An absent limit gives 12, a request for 0 is raised to 1 and one for 100 is lowered to 40.
  limit = std::clamp<std::uint64_t>(limit, 1, kMaxTurnToolLimit);
  const std::vector<std::string> tokens = tokenize_mcp_turn_query(in.query);
  std::vector<std::string> pinned;
  for (const std::string& entry : in.pinned_server_ids) {
    std::string value = lowercase_unicode(trim(entry));
    // A blank pin is dropped, since it would otherwise match a server with an empty name.
    if (value.empty() || std::find(pinned.begin(), pinned.end(), value) != pinned.end()) continue;
    pinned.push_back(std::move(value));
  }
  std::vector<std::string_view> ids;
  for (const McpServer& server : registry.servers) ids.push_back(server.id);
  // Fetched once, so all servers are judged against the same lockfile state and at most one read
  // is made.
  const McpPluginState plugins = plugin_state_for_ids(ids);

  struct Kept {
    McpRuntimeToolDescriptor descriptor;
    std::uint32_t score;
  };
  std::vector<Kept> kept;
  McpRuntimeToolCatalog catalog;
  for (const McpServer& server : registry.servers) {
    auto refuse = [&](std::string_view code, std::string_view message) {
      catalog.filtered.push_back(build_mcp_filtered_server_entry(server, code, message));
    };
    if (!server.enabled) {
      refuse("disabled", "MCP server is disabled.");
      continue;
    }
    if (!matches_plugin_owner_prefix(plugins, server.id)) {
      refuse("plugin_not_admitted",
             "The plugin that owns this MCP server is not enabled and active.");
      continue;
    }
    if (!server.last_test_result) {
      refuse("untested", "MCP server has not passed a Nuvra runtime test.");
      continue;
    }
    const McpTestResult& test = *server.last_test_result;
    // A failed test that still listed tools is let through, and its tools are marked as degraded
    // further down.
    if (!test.success && test.tools.empty()) {
      refuse("test_failed", "MCP server failed its last Nuvra runtime test.");
      continue;
    }
    if (mcp_credential_missing(registry, server)) {
      refuse("credential_missing",
             "The signed-in account has not saved this server's API key or OAuth connection.");
      continue;
    }
    if (server.transport == McpTransport::kSse) {
      refuse("unsupported_runtime_transport",
             "SSE MCP servers are visible but not executable in Nuvra Runtime.");
      continue;
    }
    for (const McpToolInfo& tool : test.tools) {
      auto refuse_tool = [&](std::string_view code, std::string_view message) {
        McpFilteredTool entry = build_mcp_filtered_server_entry(server, code, message);
        entry.tool_name = tool.name;
        catalog.filtered.push_back(std::move(entry));
      };
      if (tool.schema_completeness == "missing") {
        refuse_tool("schema_missing", "MCP tool is missing an input schema.");
        continue;
      }
      const std::uint32_t score = score_mcp_tool_for_turn(server, tool, tokens, pinned);
      // Only a query can bring the score to zero. A pinned server's tools have at least 100 and
      // stay even when no word matches.
      if (score == 0 && !tokens.empty()) {
        refuse_tool("not_semantic_match",
                    "MCP tool did not match this turn's query or pinned context.");
        continue;
      }
      McpRuntimeToolDescriptor descriptor = build_mcp_runtime_tool_descriptor(server, tool);
      if (!test.success) mark_mcp_tool_degraded_by_last_test(descriptor, server);
      kept.push_back(Kept{std::move(descriptor), score});
    }
  }
  // Equal scores are ordered by id, which keeps the catalog the same from turn to turn. Tools with
  // the same id as well keep their registry order.
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.descriptor.id < b.descriptor.id;
  });
  // The tools cut off share one entry that gives their number: 15 kept with a limit of 12 leaves
  // 12 tools and reports 3 deferred.
  if (kept.size() > limit) {
    const std::size_t deferred = kept.size() - limit;
    kept.resize(limit);
    catalog.filtered.push_back(McpFilteredTool{
        "*", "MCP Runtime Catalog", std::nullopt, "mixed", "catalog_limit",
        std::to_string(deferred) + " MCP tools were deferred by the per-turn catalog limit."});
  }
  for (Kept& k : kept) catalog.tools.push_back(std::move(k.descriptor));
  catalog.generated_at = now_rfc3339();
  catalog.server_count = registry.servers.size();
  // Both counts are taken after the cut. The filtered count is a count of entries, so all deferred
  // tools together add 1.
  catalog.projected_tool_count = catalog.tools.size();
  catalog.filtered_tool_count = catalog.filtered.size();
  return catalog;
}

// A lockfile that cannot be read is no error here; it shows up as refused plugin servers in the
// catalog.
Result<McpRuntimeToolCatalog> admit_mcp_tools_for_turn(
    const std::optional<McpRuntimeToolCatalogInput>& input) {
  NUVRA_TRY_LET(McpRegistry registry, load_mcp_registry());
  return admit_mcp_tools_in_registry(registry, input);
}

}  // namespace nuvra::domain::mcp
