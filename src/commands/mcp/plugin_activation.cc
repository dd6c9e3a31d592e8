// The MCP server a plugin's runtime capability activation registers for the supervisor.
#include "commands/mcp/plugin_activation.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "commands/mcp/plugin_candidates.h"
#include "domain/execution/plugin_data_folder.h"
#include "domain/plugins/mcp_runtime_folders.h"
#include "utils/text.h"

namespace nuvra::commands::mcp {
namespace {

// Turns a plugin's activation record into a disabled server entry in the MCP registry; activations
// of other kinds return before anything is resolved or written. Missing or mistyped details read
// as absent and fall back to defaults. For a stdio server the folders, command and arguments are
// resolved before the registry is touched, so a failure there registers nothing. Two registry
// writes follow in a fixed order: the entry, then its environment, which can only be applied to an
// entry that exists.
std::vector<std::string> texts_of(const boost::json::object& o, std::string_view key) {
  std::vector<std::string> out;
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_array()) return out;
  for (const boost::json::value& item : v->get_array()) {
    if (item.is_string()) out.emplace_back(item.get_string());
  }
  return out;
}

std::optional<std::string> optional_text_of(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// A detail text trimmed; none when missing or blank.
std::optional<std::string> trimmed_text_of(const boost::json::object& o, std::string_view key) {
  auto text = optional_text_of(o, key);
  if (!text || is_blank(*text)) return std::nullopt;
  return std::string(trim(*text));
}

}  // namespace

Status register_activated_plugin_mcp_server(const boost::json::object& record,
                                            const boost::json::object&,
                                            const boost::json::object& activation) {
  namespace dp = domain::plugins;
  // A missing kind compares unequal as well, so it also ends here.
  if (optional_text_of(activation, "activationKind") != "nuvra_mcp_supervisor") return ok();
  const std::string plugin_id = optional_text_of(record, "pluginId").value_or("");
  const std::string capability_id = optional_text_of(activation, "capabilityId").value_or("");
  const boost::json::value* detail_value = activation.if_contains("detailJson");
  const boost::json::object empty;
  // `empty` is a named object so that both branches are lvalues and `detail` can refer to either
  // without a copy.
  const boost::json::object& detail =
      detail_value != nullptr && detail_value->is_object() ? detail_value->get_object() : empty;
  PluginMcpServerCandidate candidate;
  candidate.plugin_id = plugin_id;
  candidate.server_id = optional_text_of(detail, "serverId").value_or(capability_id);
  candidate.name = candidate.server_id;
  candidate.transport_kind = optional_text_of(detail, "transportKind").value_or("");
  candidate.args = texts_of(detail, "args");
  // Only the names of the secrets are read; they are registered with empty values for the user to
  // fill in.
  if (const boost::json::value* secrets = detail.if_contains("secrets");
      secrets != nullptr && secrets->is_object()) {
    candidate.env_keys = texts_of(secrets->get_object(), "envKeys");
  }
  candidate.command = trimmed_text_of(detail, "command");
  candidate.url = trimmed_text_of(detail, "url");
  std::optional<dp::PluginMcpDirs> dirs;
  if (candidate.transport_kind == "stdio") {
    NUVRA_TRY_LET(std::filesystem::path root, dp::resolve_plugin_package_root(record));
    NUVRA_TRY_LET(std::filesystem::path folder,
                  dp::resolve_plugin_mcp_working_directory(root, trimmed_text_of(detail, "cwd")));
    // The command and the argument placeholders below are both resolved against these folders, so
    // this has to come first.
    NUVRA_TRY_ASSIGN(
        dirs, dp::prepare_plugin_mcp_dirs(root, domain::execution::plugin_data_folder(plugin_id)));
    if (candidate.command) {
      NUVRA_TRY_ASSIGN(candidate.command,
                       dp::resolve_plugin_mcp_command(*dirs, *candidate.command));
    }
    for (std::string& arg : candidate.args) arg = dp::expand_plugin_path_placeholders(arg, *dirs);
    candidate.cwd = folder.string();
  }
  // Built from the capability id even when the detail names another server id: plugin "p",
  // capability "c" and server "s" give "plugin:p:c".
  candidate.registry_id = "plugin:" + plugin_id + ":" + capability_id;
  candidate.description = "MCP server of plugin " + plugin_id + " (" + capability_id +
                          "), activated for the Nuvra MCP supervisor.";
  NUVRA_TRY(upsert_plugin_mcp_candidate(candidate));
  // The upsert writes the whole entry, environment included, so the folder variables must be added
  // after it. `dirs` is set for stdio servers only.
  if (dirs) {
    NUVRA_TRY(apply_plugin_mcp_candidate_env(*candidate.registry_id, dp::plugin_mcp_env(*dirs)));
  }
  return ok();
}

}  // namespace nuvra::commands::mcp
