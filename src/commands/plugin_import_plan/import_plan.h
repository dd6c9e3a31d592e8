// Import plans: what can be taken over from one outside plugin, previewed and then applied
// item by item. A DeepSeek Harness profile, and a plugin of the Codex or Claude Code cache,
// bring skills and MCP servers: the plan is rebuilt at apply time and must still match the
// previewed digest; skills are installed as projected skills and published as confirmed. A
// profile's servers join the MCP registry disabled in one change under its lock; a plugin's
// servers are its MCP server capabilities, activated (and so registered for the supervisor)
// unless active already. A cached plugin's
// Markdown commands become skills and its Markdown agents role templates; other commands and
// agents are listed as ignored ("command_not_imported", "agent_not_imported"). A managed
// package's plan carries the tree digest of its files. A plan also lists what stays with the
// other host (apps, hooks), what the computer lacks for the items to run (gaps) and how
// complete the import would be; its digest covers only what the items are, not their import
// state, so importing one of them does not make the previewed plan stale.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>
#include "commands/plugin_import_plan/command_agent_projection.h"

#include "domain/mcp/mcp_records.h"
#include "domain/plugins/dsh_profile_scan.h"
#include "domain/plugins/nuvra_extension.h"
#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::plugin_import_plan {

enum class PluginImportSourceKind { kCodexCache, kClaudeCache, kDshProfile, kManagedPackage };
NUVRA_STRING_ENUM(PluginImportSourceKind, "PluginImportSourceKind",
                  value(PluginImportSourceKind::kCodexCache, "codex_cache"),
                  value(PluginImportSourceKind::kClaudeCache, "claude_cache"),
                  value(PluginImportSourceKind::kDshProfile, "dsh_profile"),
                  value(PluginImportSourceKind::kManagedPackage, "managed_package"))

struct PluginImportSource {
  PluginImportSourceKind kind = PluginImportSourceKind::kDshProfile;
  std::string plugin_key;
};
NUVRA_RECORD(PluginImportSource, "PluginImportSource", field("kind", &T::kind),
             field("pluginKey", &T::plugin_key))

struct PluginImportPlanPreviewInput {
  PluginImportSource source;
};
NUVRA_RECORD(PluginImportPlanPreviewInput, "PluginImportPlanPreviewInput",
             field("source", &T::source))

struct PluginImportPlanApplyInput {
  PluginImportSource source;
  std::string plan_digest;
  std::vector<std::string> skill_ids, mcp_server_ids, command_ids, agent_ids;
};
NUVRA_RECORD(PluginImportPlanApplyInput, "PluginImportPlanApplyInput", field("source", &T::source),
             field("planDigest", &T::plan_digest), field("skillIds", &T::skill_ids).defaulted(),
             field("mcpServerIds", &T::mcp_server_ids).defaulted(),
             field("commandIds", &T::command_ids).defaulted(),
             field("agentIds", &T::agent_ids).defaulted(), optional_tail())

struct PluginImportOutcome {
  std::string id;
  std::string status;
  std::optional<std::string> detail;
  friend bool operator==(const PluginImportOutcome&, const PluginImportOutcome&) = default;
};
NUVRA_RECORD(PluginImportOutcome, "PluginImportOutcome", field("id", &T::id),
             field("status", &T::status), field("detail", &T::detail))
PluginImportOutcome new_import_plan_entry(std::string_view id, std::string_view status,
                                          std::optional<std::string_view> detail = std::nullopt);

struct PluginImportApplyResult {
  std::string plugin_id;
  std::vector<PluginImportOutcome> skills, mcp_servers, commands, agents;
};
NUVRA_RECORD(PluginImportApplyResult, "PluginImportApplyResult", field("pluginId", &T::plugin_id),
             field("skills", &T::skills), field("mcpServers", &T::mcp_servers),
             field("commands", &T::commands), field("agents", &T::agents))

// One skill of a DSH profile: its folder (which holds SKILL.md), or for a single-file skill the
// Markdown file, with what the front matter says and the digest of its files.
struct DshSkillSource {
  std::string id;
  std::filesystem::path folder;
  std::string name, description;
  std::filesystem::path skill_md;
  std::string digest;
  bool folder_skill = true;
};
// One MCP server of a DSH profile, as its MCP client entry launches it.
struct DshMcpLaunch {
  std::string name;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::vector<std::string> env_names;
  std::optional<std::string> url;
  std::optional<std::string> working_directory;
  bool http = false;
};
NUVRA_RECORD(DshMcpLaunch, "DshMcpLaunch", field("name", &T::name), field("command", &T::command),
             field("args", &T::args), field("envNames", &T::env_names), field("url", &T::url),
             field("workingDirectory", &T::working_directory), field("http", &T::http))

// The launch line shown for a server: its URL when it is reached over the network, else the
// command and its arguments, each followed by " (cwd: <folder>)" when it names one.
std::string mcp_server_launch_summary(const DshMcpLaunch& launch);

// The profile "<DSH home>/profiles/<key>" as the harness profile scan reads it: its skills and
// accepted servers, what it sets aside (kind, name, reason) and what this computer must set up.
struct DshProfilePackage {
  std::string plugin_key;
  std::vector<DshSkillSource> skills;
  std::vector<DshMcpLaunch> mcp_servers;
  std::vector<domain::plugins::HarnessSkipped> skipped;
  std::vector<domain::plugins::HarnessHostSetting> host_settings;
};
// "plugin_import_plan_invalid_package" without a home, else the scan's answer.
Result<DshProfilePackage> resolve_dsh_profile_package(std::string_view plugin_key);

// One skill the plan would import: its projection's id, name, description and digest, and the
// skill store id it would get.
struct PluginImportPlanSkill {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string digest;
  bool has_scripts = false;
  std::string target_skill_id;
  bool conflict = false;
  bool already_imported = false;
  std::vector<std::string> requires_mcp;
  // Not shown: where the skill is installed from (a single-file skill's Markdown file), its
  // SKILL.md's path inside a plugin package (empty for a profile's skill), under which
  // reference and kind.
  std::filesystem::path folder;
  std::filesystem::path relative_path;
  bool single_file = false;
  std::string source_ref;
  std::string source_kind;
};
NUVRA_RECORD(PluginImportPlanSkill, "PluginImportPlanSkill", field("id", &T::id),
             field("name", &T::name), field("description", &T::description),
             field("digest", &T::digest), field("hasScripts", &T::has_scripts),
             field("targetSkillId", &T::target_skill_id), field("conflict", &T::conflict),
             field("alreadyImported", &T::already_imported), field("requiresMcp", &T::requires_mcp))
struct PluginImportPlanMcpServer {
  std::string id;
  std::string transport;  // "stdio" or "http"
  std::string launch;
  std::vector<std::string> required_env_keys;
  bool already_registered = false;
  // Not shown: how the apply registers it.
  DshMcpLaunch spec;
};
NUVRA_RECORD(PluginImportPlanMcpServer, "PluginImportPlanMcpServer", field("id", &T::id),
             field("transport", &T::transport), field("launch", &T::launch),
             field("requiredEnvKeys", &T::required_env_keys),
             field("alreadyRegistered", &T::already_registered))
struct PluginImportPlanHostBoundItem {
  std::string kind, label, executor;
  friend bool operator==(const PluginImportPlanHostBoundItem&,
                         const PluginImportPlanHostBoundItem&) = default;
};
NUVRA_RECORD(PluginImportPlanHostBoundItem, "PluginImportPlanHostBoundItem",
             field("kind", &T::kind), field("label", &T::label), field("executor", &T::executor))
struct PluginImportIgnoredItem {
  std::string kind, id, reason_code;
  friend bool operator==(const PluginImportIgnoredItem&, const PluginImportIgnoredItem&) = default;
};
NUVRA_RECORD(PluginImportIgnoredItem, "PluginImportIgnoredItem", field("kind", &T::kind),
             field("id", &T::id), field("reasonCode", &T::reason_code))
// For a "${CLAUDE_PLUGIN_ROOT}/" or "${PLUGIN_ROOT}/" path: the text after the prefix when that
// entry under the root cannot be inspected (links followed); none otherwise.
std::optional<std::string> missing_plugin_root_file(const std::filesystem::path& plugin_root,
                                                    std::string_view text);
// What must be fixed on this computer for an imported item to run: "host_setting",
// "runtime_missing", "package_file_missing" or "dependencies_not_installed".
struct PluginImportPlanGap {
  std::string kind, item, detail;
  friend bool operator==(const PluginImportPlanGap&, const PluginImportPlanGap&) = default;
};
NUVRA_RECORD(PluginImportPlanGap, "PluginImportPlanGap", field("kind", &T::kind),
             field("item", &T::item), field("detail", &T::detail))
struct PluginImportPlan {
  std::string plan_digest;
  PluginImportSource source;
  std::string dialect;
  std::string name;
  std::optional<std::string> display_name;
  std::optional<std::string> version;
  std::vector<PluginImportPlanSkill> skills;
  std::vector<PluginImportPlanMcpServer> mcp_servers;
  std::vector<PluginImportPlanHostBoundItem> host_bound;
  std::vector<PluginImportIgnoredItem> ignored;
  std::string completeness;
  std::vector<PluginImportPlanGap> gaps;
  // A managed package's tree digest: the apply imports exactly the files that were previewed.
  std::optional<std::string> content_digest;
  // The package's own ".nuvra-plugin/nuvra.json", written in its own key order.
  std::optional<domain::plugins::NuvraExtension> nuvra;
  std::vector<PluginImportCommandItem> commands;
  std::vector<PluginImportAgentItem> agents;
  // Not shown: the plugin package's folder (empty for a profile), the source reference the
  // result names, the ecosystem label of the skills made from commands, and the description
  // that marks the servers this source registers.
  std::filesystem::path package_root;
  std::string source_ref;
  std::string label;
  std::string server_description;
};
NUVRA_RECORD(PluginImportPlan, "PluginImportPlan", field("planDigest", &T::plan_digest),
             field("source", &T::source), field("dialect", &T::dialect), field("name", &T::name),
             field("displayName", &T::display_name), field("version", &T::version),
             field("skills", &T::skills), field("mcpServers", &T::mcp_servers),
             field("hostBound", &T::host_bound), field("ignored", &T::ignored),
             field("completeness", &T::completeness), field("gaps", &T::gaps),
             field("contentDigest", &T::content_digest), field("nuvra", &T::nuvra),
             field("commands", &T::commands), field("agents", &T::agents))

// "complete", "partial" or "host_only" from what the plan lists.
std::string plan_completeness(bool has_items, std::size_t mcp_servers, std::size_t host_bound,
                              std::size_t ignored, std::size_t gaps);
// One entry per hook ("hook", its event) or per app ("app", its app key) of a plugin, in their
// order, each with the given source text; items of another shape get an empty name.
std::vector<PluginImportPlanHostBoundItem> plugin_import_entries(std::string_view kind,
                                                                 const boost::json::array& items,
                                                                 std::string_view source);
// The app dependencies, then the hooks, of a compatibility projection.
std::vector<PluginImportPlanHostBoundItem> collect_host_bound_items(
    const boost::json::value& projection, std::string_view executor);
// Host settings, missing runtimes and package files, and dependencies not installed, of every
// MCP server of the projection whatever its transport. `on_path` answers whether a bare
// command is found on the search path.
std::vector<PluginImportPlanGap> collect_mcp_dependency_gaps(
    const boost::json::value& projection, const std::filesystem::path& root,
    const std::function<bool(std::string_view)>& on_path);
// The ids, in the order given, that the skill text names as "mcp__<id>", "<id> mcp",
// "<id>-mcp" or "<id>_mcp" in any case.
std::vector<std::string> skill_required_mcp_servers(std::string_view text,
                                                    const std::vector<std::string>& ids);
PluginImportPlanGap runtime_missing_finding(std::string_view item, std::string_view command);
// Whether the folder holds a script within four levels; more than 500 entries count as yes.
bool skill_dir_has_scripts(const std::filesystem::path& folder, int depth, int& counter);
// "sha256:" and the hash of the plan's identity (source, dialect, name, version, the items'
// ids, digests and targets, host-bound and ignored entries, content digest, native manifest):
// an item that only changed its import state keeps the digest.
Result<std::string> plugin_import_plan_digest(const PluginImportPlan& plan);

// The plan over the installed skills (id and source reference) and the registry's servers. A
// skill conflicts when its target id is installed from anywhere else; a server is already
// registered when the registry holds its name described "DeepSeek Harness" (a name registered
// otherwise is skipped as a conflict by the apply).
struct InstalledSkillRef {
  std::string id;
  std::optional<std::string> source_ref;
};
Result<PluginImportPlan> build_dsh_import_plan(const DshProfilePackage& package,
                                               const std::vector<InstalledSkillRef>& installed,
                                               const domain::mcp::McpRegistry& registry);
// One profile the user may import; imported when its plan lists something and every skill is
// installed from this profile and every server is already registered by it.
struct DshProfileCandidate {
  std::string profile;
  bool imported = false;
  friend bool operator==(const DshProfileCandidate&, const DshProfileCandidate&) = default;
};
NUVRA_RECORD(DshProfileCandidate, "DshProfileCandidate", field("profile", &T::profile),
             field("imported", &T::imported))
// None when the profile does not load, holds neither skills nor servers, or has no plan.
std::optional<DshProfileCandidate> dsh_profile_candidate(
    const std::vector<InstalledSkillRef>& installed, const domain::mcp::McpRegistry& registry,
    std::string_view profile);
// The candidates of every profile in name order; none without a DSH home.
std::vector<DshProfileCandidate> list_profile_import_candidates(
    const std::vector<InstalledSkillRef>& installed, const domain::mcp::McpRegistry& registry);

// "plugin_import_plan_changed", "plugin_import_plan_nothing_selected",
// "plugin_import_plan_unknown_selection", in that order.
Status validate_dsh_import_selection(const PluginImportPlanApplyInput& input,
                                     const PluginImportPlan& plan);
// Disabled, described "DeepSeek Harness", every required variable an empty value.
domain::mcp::McpServerInput dsh_mcp_server_input(const DshMcpLaunch& launch);

// The plan of a plugin in the Codex ("name@marketplace") or Claude Code cache, from the
// compatibility projection of its cached package. Its servers are described "Codex plugin
// <key>" or "Claude Code plugin <key>". A plugin the host's registry (config.toml,
// installed_plugins.json) does not hold, or whose cache holds no plugin metadata, fails with
// the loader's text; "plugin_import_plan_invalid_package" when its cached package does not read
// as one of that product.
// A server is already registered when the plugin's installed record (the one whose source is
// this plugin's reference) holds its MCP capability active; the MCP registry is not read.
Result<PluginImportPlan> build_cached_plugin_import_plan(
    const PluginImportSource& source, const std::vector<InstalledSkillRef>& installed);

// The plan of a managed package (staged, else installed) by its install id, with its tree
// digest; "plugin_package_unavailable" for an id the store does not hold. Its servers are
// described "Managed plugin package <nuvra-package:// reference>".
Result<PluginImportPlan> build_managed_package_import_plan(
    const PluginImportSource& source, const std::vector<InstalledSkillRef>& installed);

// The preview and the apply as the commands run them. The apply of a Codex, Claude Code or
// managed source first records its plugin (the bundle import), approves it for this plan and
// enables it; a managed package is promoted before that and committed, or rolled back when it
// fails, and its items are imported from the promoted version.
Result<PluginImportPlan> preview_plugin_import_plan(const PluginImportSource& source);
Result<PluginImportApplyResult> apply_plugin_import_plan(const PluginImportPlanApplyInput& input);

Status register_plugin_import_plan_commands(invoke::CommandTable& table);
// The family "plugin_import_plan"; no managed state.
invoke::CommandFamily plugin_import_plan_command_family();

}  // namespace nuvra::commands::plugin_import_plan
