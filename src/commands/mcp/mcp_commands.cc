// Registration of the MCP commands through the handler frame. Bodies that wait on servers,
// files or the credential store run on the blocking pool under the command's name.
#include "commands/mcp/mcp_commands.h"

#include <optional>
#include <string>

#include "commands/mcp/config_transfer.h"
#include "commands/mcp/mcp_market.h"
#include "commands/mcp/plugin_candidates.h"
#include "commands/mcp/registry_sources.h"
#include "commands/mcp/server_trust.h"
#include "domain/connectors/mcp_oauth/mcp_oauth_review.h"
#include "domain/mcp/admission.h"
#include "domain/mcp/mcp_credentials.h"
#include "domain/mcp/mcp_registry.h"
#include "domain/mcp/runtime_calls.h"
#include "domain/mcp/runtime_registry.h"
#include "domain/mcp/server_commands.h"
#include "domain/mcp/server_test_run.h"
#include "domain/mcp/workflow_projection.h"
#include "invoke/handler_frame.h"

namespace nuvra::commands::mcp {

namespace m = domain::mcp;
using invoke::json_arg;

// Fills the command table, first with the market commands and then with one entry per command
// below. An entry gives the command's name, the name its work runs under, the callable, and one
// argument description per parameter, in the same order. The lambdas are thin adapters: they
// forward to the command or domain functions, fill in a default, or turn a bare success into a
// text answer. The first registration that fails ends the function with its error, leaving later
// commands unregistered. The command family at the end hands this function to whoever assembles
// the table.
Status register_mcp_commands(invoke::CommandTable& table) {
  NUVRA_TRY(register_mcp_market_commands(table));
  // The argument descriptions match the lambda's parameters by position. `search` and `cursor`
  // share a type, so swapping their descriptions would still compile and would exchange the two
  // values.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "mcp_registry_fetch", "mcp_registry_fetch",
      [](const std::string& source, const std::optional<std::string>& search,
         const std::optional<std::string>& cursor, const std::optional<bool>& force) {
        // A call without `force` counts as false.
        return mcp_registry_fetch(source, search, cursor, force.value_or(false));
      },
      json_arg<std::string>("source"), json_arg<std::optional<std::string>>("search"),
      json_arg<std::optional<std::string>>("cursor"), json_arg<std::optional<bool>>("force")));
  // The key here is `id`, unlike the `serverId` used by the commands that act on a registered
  // server.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "mcp_registry_resolve", "mcp_registry_resolve",
      [](const std::string& id) { return mcp_registry_resolve(id); }, json_arg<std::string>("id")));
  NUVRA_TRY(invoke::add_blocking_command(table, "mcp_list_servers", "mcp_list_servers",
                                         [] { return m::list_mcp_servers(); }));
  // A call without `server` is answered with an argument error that names the key, before this
  // lambda runs.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "mcp_add_server", "mcp_add_server",
      [](const m::McpServerInput& server) { return m::add_mcp_server(server); },
      json_arg<m::McpServerInput>("server")));
  // `jsonStr` is text that itself contains JSON. It is parsed inside the import, so malformed
  // content gets the import's own error and not an argument error.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "mcp_import_config", "mcp_import_config",
      [](const std::string& text) { return mcp_import_config(text); },
      json_arg<std::string>("jsonStr")));
  // The answer is a JSON value, while the import takes text, so a caller must serialize an export
  // before sending it back in.
  NUVRA_TRY(invoke::add_blocking_command(table, "mcp_export_config", "mcp_export_config",
                                         [] { return mcp_export_config(); }));
  NUVRA_TRY(invoke::add_blocking_command(table, "mcp_generate_runtime_registry",
                                         "mcp_generate_runtime_registry",
                                         [] { return m::mcp_generate_runtime_registry(); }));
  NUVRA_TRY(invoke::add_blocking_command(table, "mcp_get_runtime_registry_status",
                                         "mcp_get_runtime_registry_status",
                                         [] { return m::mcp_get_runtime_registry_status(); }));
  NUVRA_TRY(invoke::add_blocking_command(table, "mcp_sync_to_openclaw", "mcp_sync_to_openclaw",
                                         [] { return m::mcp_sync_to_openclaw(); }));
  // Grant and revoke decode the same record, so a change to its fields alters what both commands
  // accept.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "mcp_server_trust_grant", "mcp_server_trust_grant",
      [](const McpServerTrustInput& input) { return mcp_server_trust_grant(input); },
      json_arg<McpServerTrustInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "mcp_server_trust_revoke", "mcp_server_trust_revoke",
      [](const McpServerTrustInput& input) { return mcp_server_trust_revoke(input); },
      json_arg<McpServerTrustInput>("input")));
  // Takes a bare server id, not the record used by the single revoke above.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "mcp_server_trust_revoke_all", "mcp_server_trust_revoke_all",
      [](const std::string& id) { return mcp_server_trust_revoke_all(id); },
      json_arg<std::string>("serverId")));
  // Listing goes by session, while the count and the full revoke go by server. The lambdas call
  // each of these `id`, so the argument key is what tells them apart.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "mcp_server_trust_list", "mcp_server_trust_list",
      [](const std::string& id) { return mcp_server_trust_list(id); },
      json_arg<std::string>("sessionId")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "mcp_server_trust_count", "mcp_server_trust_count",
      [](const std::string& id) { return mcp_server_trust_count(id); },
      json_arg<std::string>("serverId")));
  // Uses the same input record as adding, with the same decoding defaults. An update that leaves
  // out `enabled` arrives as true, and one without a description arrives with empty text, so the
  // update function cannot tell these from values that were sent.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "mcp_update_server", "mcp_update_server",
      [](const std::string& id, const m::McpServerInput& server) {
        return m::update_mcp_server(id, server);
      },
      json_arg<std::string>("serverId"), json_arg<m::McpServerInput>("server")));
  // Removal yields no value of its own, so success is answered with the text "ok". The explicit
  // return type is needed because the error path and the text return different types.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "mcp_remove_server", "mcp_remove_server",
      [](const std::string& id) -> Result<std::string> {
        NUVRA_TRY(m::remove_mcp_server(id));
        return std::string("ok");
      },
      json_arg<std::string>("serverId")));
  // `enabled` is a plain bool and not an optional, so no default is supplied here as it is for
  // `force`. Success is again answered with "ok".
  NUVRA_TRY(invoke::add_blocking_command(
      table, "mcp_set_server_enabled", "mcp_set_server_enabled",
      [](const std::string& id, bool enabled) -> Result<std::string> {
        NUVRA_TRY(m::set_mcp_server_enabled(id, enabled));
        return std::string("ok");
      },
      json_arg<std::string>("serverId"), json_arg<bool>("enabled")));
  NUVRA_TRY(invoke::add_blocking_command(table, "mcp_server_access", "mcp_server_access",
                                         [] { return m::mcp_server_access(); }));
  // The token is optional and is passed on as it came; what an absent token means is decided by
  // the function called.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "mcp_set_static_token", "mcp_set_static_token",
      [](const std::string& id, const std::optional<std::string>& token) {
        return m::set_mcp_static_token(id, token);
      },
      json_arg<std::string>("serverId"), json_arg<std::optional<std::string>>("token")));
  // Takes only the server id and returns the result of the configured check.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "mcp_static_token_status", "mcp_static_token_status",
      [](const std::string& id) { return m::mcp_static_token_configured(id); },
      json_arg<std::string>("serverId")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "mcp_test_server", "mcp_test_server",
      [](const std::string& id) { return m::mcp_test_server(id); },
      json_arg<std::string>("serverId")));
  // The one entry here whose two names differ: callers use the first, and the work runs under the
  // second. Despite the ending of the command's name, the body does call the admission function.
  // The whole input is optional, so it may be empty when it reaches that function, unlike in the
  // two runtime commands below.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "mcp_runtime_tool_catalog_disabled", "plugin_mcp_admission",
      [](const std::optional<m::McpRuntimeToolCatalogInput>& input) {
        return m::admit_mcp_tools_for_turn(input);
      },
      json_arg<std::optional<m::McpRuntimeToolCatalogInput>>("input")));
  // `input` is required, and leaving it out gives an argument error. A blank server id or tool
  // name still decodes and is refused inside the command.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "mcp_runtime_tool_call", "mcp_runtime_tool_call",
      [](const m::McpRuntimeToolCallInput& input) {
        return m::mcp_runtime_tool_call_command(input);
      },
      json_arg<m::McpRuntimeToolCallInput>("input")));
  // Follows the same pattern as the tool call: a missing `input` fails as an argument, a blank
  // server id fails in the command.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "mcp_runtime_resource_read", "mcp_runtime_resource_read",
      [](const m::McpRuntimeResourceReadInput& input) {
        return m::mcp_runtime_resource_read_command(input);
      },
      json_arg<m::McpRuntimeResourceReadInput>("input")));
  // The name ends in "_disabled", yet the entry calls the projection function like any other.
  NUVRA_TRY(invoke::add_blocking_command(table, "mcp_workflow_capability_projection_list_disabled",
                                         "mcp_workflow_capability_projection_list_disabled",
                                         [] { return m::mcp_workflow_capability_projection(); }));
  // The function lives in the connectors domain, outside the namespace that `m` stands for, so it
  // is written out in full.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "mcp_review_oauth_descriptor", "mcp_review_oauth_descriptor",
      [](const std::string& id) {
        return domain::connectors::mcp_oauth::mcp_review_oauth_descriptor(id);
      },
      json_arg<std::string>("serverId")));
  // The function is passed directly, without a lambda, so its own parameter list must match the
  // argument description. Adding a parameter there means adding a description here.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "plugin_import_claude_mcp_candidate", "plugin_import_claude_mcp_candidate",
      import_claude_mcp_candidates, json_arg<PluginImportClaudeMcpCandidateInput>("input")));
  return ok();
}

// Only stores the address of the registering function under the family name; no command is added
// until that function is called with a table.
invoke::CommandFamily mcp_command_family() {
  return invoke::CommandFamily{"mcp", &register_mcp_commands, {}};
}

}  // namespace nuvra::commands::mcp
