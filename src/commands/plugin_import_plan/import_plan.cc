// The DSH profile reader, plan, selection check and apply, and the import plan commands.
#include "commands/plugin_import_plan/import_plan.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <system_error>
#include <tuple>

#include <boost/json.hpp>

#include "commands/plugins/bundle_imports.h"
#include "commands/skills/folder_install.h"
#include "commands/skills/skill_governance.h"
#include "commands/skills/skill_readers.h"
#include "commands/skills/skills_registry.h"
#include "domain/mcp/mcp_registry.h"
#include "domain/plugins/dsh_profile_home.h"
#include "domain/plugins/installed_projections.h"
#include "domain/plugins/managed_packages.h"
#include "domain/plugins/package_validation.h"
#include "domain/plugins/plugin_install.h"
#include "domain/plugins/plugin_lockfile_store.h"
#include "invoke/handler_frame.h"
#include "storage/read_only_guard.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::plugin_import_plan {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace mcp = domain::mcp;

namespace {

constexpr std::string_view kDshDescription = "DeepSeek Harness";
constexpr std::string_view kInvalidPackage = "plugin_import_plan_invalid_package";

bool is_folder_name(std::string_view key) {
  if (key.empty() || key.size() > 128 || key == "." || key == "..") return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

std::optional<std::string> read_text(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::optional<std::string> text_member(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

std::string dsh_source_ref(std::string_view plugin_key, std::string_view skill_id) {
  return "dsh-profile://" + std::string(plugin_key) + "/" + std::string(skill_id);
}

}  // namespace

PluginImportOutcome new_import_plan_entry(std::string_view id, std::string_view status,
                                          std::optional<std::string_view> detail) {
  PluginImportOutcome outcome{std::string(id), std::string(status), std::nullopt};
  if (detail) outcome.detail = std::string(*detail);
  return outcome;
}

Result<DshProfilePackage> resolve_dsh_profile_package(std::string_view plugin_key) {
  const auto home = domain::plugins::dsh_home_dir();
  if (!home || !is_folder_name(plugin_key)) return fail(std::string(kInvalidPackage));
  const fs::path profile = *home / "profiles" / std::string(plugin_key);
  std::error_code ec;
  if (!fs::is_directory(profile, ec)) return fail(std::string(kInvalidPackage));
  DshProfilePackage package;
  package.plugin_key = std::string(plugin_key);
  std::vector<fs::path> folders;
  for (fs::directory_iterator it(profile / "skills", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) folders.push_back(it->path());
  }
  std::sort(folders.begin(), folders.end());
  for (const fs::path& folder : folders) {
    const std::string id = folder.filename().string();
    auto text = read_text(folder / "SKILL.md");
    auto front = text ? domain::plugins::parse_dsh_skill_frontmatter(*text) : std::nullopt;
    if (!front) {
      package.unprojectable_skills.push_back(id);
      continue;
    }
    package.skills.push_back({id, folder, front->first, front->second});
  }
  if (auto text = read_text(profile / "mcp.json")) {
    auto parsed = json::parse(*text);
    if (!parsed || !parsed->is_object()) return fail(std::string(kInvalidPackage));
    const bj::value* servers = parsed->as_object().if_contains("mcpServers");
    if (servers != nullptr && !servers->is_object()) return fail(std::string(kInvalidPackage));
    if (servers != nullptr) {
      for (const auto& [name, spec] : servers->as_object()) {
        if (!spec.is_object()) return fail(std::string(kInvalidPackage));
        const bj::object& o = spec.as_object();
        DshMcpLaunch launch;
        launch.name = std::string(name);
        launch.command = text_member(o, "command");
        launch.url = text_member(o, "url");
        launch.working_directory = text_member(o, "cwd");
        launch.http = launch.url.has_value() && !launch.command.has_value();
        if (const bj::value* args = o.if_contains("args"); args && args->is_array()) {
          for (const bj::value& a : args->as_array()) {
            if (a.is_string()) launch.args.emplace_back(a.get_string());
          }
        }
        if (const bj::value* env = o.if_contains("env"); env && env->is_object()) {
          for (const auto& entry : env->as_object()) launch.env_names.emplace_back(entry.key());
        }
        package.mcp_servers.push_back(std::move(launch));
      }
      std::sort(package.mcp_servers.begin(), package.mcp_servers.end(),
                [](const DshMcpLaunch& a, const DshMcpLaunch& b) { return a.name < b.name; });
    }
  }
  return package;
}

std::string mcp_server_launch_summary(const DshMcpLaunch& launch) {
  std::string line;
  if (launch.url) {
    line = *launch.url;
  } else {
    std::vector<std::string> words;
    if (launch.command) words.push_back(*launch.command);
    words.insert(words.end(), launch.args.begin(), launch.args.end());
    for (const std::string& w : words) line += (line.empty() ? "" : " ") + w;
  }
  if (launch.working_directory) line += " (cwd: " + *launch.working_directory + ")";
  return line;
}

std::optional<DshProfileCandidate> dsh_profile_candidate(
    const std::vector<InstalledSkillRef>& installed, const mcp::McpRegistry& registry,
    std::string_view profile) {
  auto package = resolve_dsh_profile_package(profile);
  if (!package || (package->skills.empty() && package->mcp_servers.empty())) return std::nullopt;
  // The same skills and servers the import plan lists, judged without reading the skill files.
  bool listed = !package->mcp_servers.empty();
  bool imported = true;
  for (const DshSkillSource& skill : package->skills) {
    const std::string target = skills::normalize_skill_id(skill.id);
    if (target.empty()) continue;
    listed = true;
    const std::string ref = dsh_source_ref(package->plugin_key, skill.id);
    imported = imported &&
               std::any_of(installed.begin(), installed.end(), [&](const InstalledSkillRef& entry) {
                 return entry.id == target && entry.source_ref == ref;
               });
  }
  for (const DshMcpLaunch& launch : package->mcp_servers) {
    imported = imported && std::any_of(registry.servers.begin(), registry.servers.end(),
                                       [&](const mcp::McpServer& server) {
                                         return server.name == launch.name &&
                                                server.description == kDshDescription;
                                       });
  }
  imported = imported && listed;
  return DshProfileCandidate{std::string(profile), imported};
}

std::vector<DshProfileCandidate> list_profile_import_candidates(
    const std::vector<InstalledSkillRef>& installed, const mcp::McpRegistry& registry) {
  const auto home = domain::plugins::dsh_home_dir();
  if (!home) return {};
  std::vector<DshProfileCandidate> candidates;
  for (const std::string& name : domain::plugins::list_harness_profiles(*home)) {
    if (auto candidate = dsh_profile_candidate(installed, registry, name)) {
      candidates.push_back(std::move(*candidate));
    }
  }
  return candidates;
}

DshImportPlan build_dsh_import_plan(const DshProfilePackage& package,
                                    const std::vector<InstalledSkillRef>& installed,
                                    const mcp::McpRegistry& registry) {
  DshImportPlan plan;
  plan.source = {PluginImportSourceKind::kDshProfile, package.plugin_key};
  plan.source_ref = "dsh-profile://" + package.plugin_key;
  plan.server_description = std::string(kDshDescription);
  for (const DshSkillSource& skill : package.skills) {
    DshPlanSkill item;
    item.id = skill.id;
    item.target_skill_id = skills::normalize_skill_id(skill.id);
    item.name = skill.name;
    item.description = skill.description;
    item.digest = "sha256:" + sha256_hex_of_bytes(read_text(skill.folder / "SKILL.md").value_or(""));
    const std::string ref = dsh_source_ref(package.plugin_key, skill.id);
    item.folder = skill.folder;
    item.source_ref = ref;
    item.source_kind = "dsh_projection";
    for (const InstalledSkillRef& entry : installed) {
      if (entry.id == item.target_skill_id && entry.source_ref != ref) item.conflict = true;
    }
    // A skill whose id normalises to nothing has no place to go.
    if (item.target_skill_id.empty()) {
      plan.ignored.push_back({"skill", skill.id, "skill_not_projectable"});
      continue;
    }
    plan.skills.push_back(std::move(item));
  }
  for (const std::string& id : package.unprojectable_skills) {
    plan.ignored.push_back({"skill", id, "skill_not_projectable"});
  }
  for (const DshMcpLaunch& launch : package.mcp_servers) {
    DshPlanMcpServer item{launch.name, false, false, launch, mcp_server_launch_summary(launch)};
    for (const mcp::McpServer& server : registry.servers) {
      if (server.name != launch.name) continue;
      (server.description == kDshDescription ? item.already_registered : item.conflict) = true;
    }
    plan.mcp_servers.push_back(std::move(item));
  }
  // The digest covers everything the apply acts on, so a changed profile or store shows.
  DshImportPlan unsigned_plan = plan;
  plan.plan_digest = "sha256:" + sha256_hex_of_bytes(to_json_text(unsigned_plan));
  return plan;
}

Status validate_dsh_import_selection(const PluginImportPlanApplyInput& input,
                                     const DshImportPlan& plan) {
  if (input.plan_digest != plan.plan_digest) return fail("plugin_import_plan_changed");
  // A DSH profile has no commands or agents: selecting them counts as selecting nothing known.
  const bool dsh = plan.source.kind == PluginImportSourceKind::kDshProfile;
  if (input.skill_ids.empty() && input.mcp_server_ids.empty() &&
      (dsh || (input.command_ids.empty() && input.agent_ids.empty()))) {
    return fail("plugin_import_plan_nothing_selected");
  }
  for (const std::string& id : input.command_ids) {
    if (std::none_of(plan.commands.begin(), plan.commands.end(),
                     [&](const PluginImportCommandItem& c) { return c.id == id; })) {
      return fail("plugin_import_plan_unknown_selection");
    }
  }
  for (const std::string& id : input.agent_ids) {
    if (std::none_of(plan.agents.begin(), plan.agents.end(),
                     [&](const PluginImportAgentItem& a) { return a.id == id; })) {
      return fail("plugin_import_plan_unknown_selection");
    }
  }
  for (const std::string& id : input.skill_ids) {
    if (std::none_of(plan.skills.begin(), plan.skills.end(),
                     [&](const DshPlanSkill& s) { return s.id == id; })) {
      return fail("plugin_import_plan_unknown_selection");
    }
  }
  for (const std::string& id : input.mcp_server_ids) {
    if (std::none_of(plan.mcp_servers.begin(), plan.mcp_servers.end(),
                     [&](const DshPlanMcpServer& s) { return s.id == id; })) {
      return fail("plugin_import_plan_unknown_selection");
    }
  }
  return ok();
}

mcp::McpServerInput dsh_mcp_server_input(const DshMcpLaunch& launch) {
  mcp::McpServerInput input;
  input.name = launch.name;
  input.command = launch.command;
  input.args = launch.args;
  for (const std::string& name : launch.env_names) input.env.emplace(name, "");
  input.url = launch.url;
  input.working_directory = launch.working_directory;
  input.transport = launch.http ? mcp::McpTransport::kStreamableHttp : mcp::McpTransport::kStdio;
  input.description = std::string(kDshDescription);
  input.enabled = false;
  return input;
}

namespace {

std::optional<std::string> json_text(const bj::value& v, std::string_view key) {
  const bj::object* o = v.if_object();
  return o ? text_member(*o, key) : std::nullopt;
}

const bj::array* json_list(const bj::value& v, std::string_view key) {
  const bj::object* o = v.if_object();
  const bj::value* m = o ? o->if_contains(key) : nullptr;
  return m ? m->if_array() : nullptr;
}

}  // namespace

namespace {

// Where a plan's package lies and under which names its items are imported.
struct PackagePlanSource {
  const fs::path* folder;
  std::string source_ref, server_description, skill_source_kind, label;
};

Result<DshImportPlan> build_package_import_plan(const PluginImportSource& source,
                                                const PackagePlanSource& names,
                                                const bj::value& projection,
                                                const std::vector<InstalledSkillRef>& installed,
                                                const mcp::McpRegistry& registry,
                                                std::optional<std::string> content_digest = {});

}  // namespace

Result<DshImportPlan> build_cached_plugin_import_plan(const PluginImportSource& source,
                                                      const std::vector<InstalledSkillRef>& installed,
                                                      const mcp::McpRegistry& registry) {
  namespace dp = domain::plugins;
  const bool codex = source.kind == PluginImportSourceKind::kCodexCache;
  std::optional<fs::path> folder;
  if (codex) {
    const auto at = source.plugin_key.find('@');
    const std::string name = source.plugin_key.substr(0, at);
    const std::string market = at == std::string::npos ? "" : source.plugin_key.substr(at + 1);
    if (!is_folder_name(name) || (!market.empty() && !is_folder_name(market))) {
      return fail(std::string(kInvalidPackage));
    }
    fs::path root = dp::resolve_codex_home() / "plugins" / "cache";
    if (!market.empty()) root /= market;
    folder = dp::select_codex_plugin_cache_dir(root / name);
  } else {
    auto entry = dp::read_claude_plugin_registry(source.plugin_key);
    if (entry) folder = entry->folder;
  }
  if (!folder) return fail(std::string(kInvalidPackage));
  auto report = dp::validate_plugin_package(folder->string(), "local_directory");
  if (!report || !report->compatibility_projection) return fail(std::string(kInvalidPackage));
  const bj::value& projection = *report->compatibility_projection;
  const std::string dialect = json_text(projection, "sourceDialect").value_or("");
  if (dialect != (codex ? "codex_plugin" : "claude_code_plugin")) return fail(std::string(kInvalidPackage));
  const PackagePlanSource names{
      &*folder, (codex ? "codex-plugin://" : "claude-plugin://") + source.plugin_key,
      (codex ? "Codex plugin " : "Claude Code plugin ") + source.plugin_key,
      codex ? "codex_projection" : "claude_projection", codex ? "codex" : "claude"};
  return build_package_import_plan(source, names, projection, installed, registry);
}

Result<DshImportPlan> build_managed_package_import_plan(
    const PluginImportSource& source, const std::vector<InstalledSkillRef>& installed,
    const mcp::McpRegistry& registry) {
  namespace dp = domain::plugins;
  PluginImportSource trimmed{source.kind, std::string(trim(source.plugin_key))};
  NUVRA_TRY_LET(fs::path folder, dp::managed_package_content_dir(trimmed.plugin_key));
  NUVRA_TRY_LET(std::string ecosystem, dp::managed_package_ecosystem(trimmed.plugin_key));
  auto report = dp::validate_plugin_package(folder.string(), "local_directory");
  if (!report || report->status == "invalid" || !report->compatibility_projection) {
    return fail(std::string(kInvalidPackage));
  }
  const std::string reference = dp::managed_package_url(ecosystem, trimmed.plugin_key);
  const PackagePlanSource names{&folder, reference, "Managed plugin package " + reference,
                                "managed_projection", ecosystem};
  NUVRA_TRY_LET(std::string content, dp::digest_managed_package_tree(folder));
  NUVRA_TRY_LET(DshImportPlan plan, build_package_import_plan(trimmed, names,
                                                              *report->compatibility_projection,
                                                              installed, registry, content));
  return plan;
}

namespace {

Result<DshImportPlan> build_package_import_plan(const PluginImportSource& source,
                                                const PackagePlanSource& names,
                                                const bj::value& projection,
                                                const std::vector<InstalledSkillRef>& installed,
                                                const mcp::McpRegistry& registry,
                                                std::optional<std::string> content_digest) {
  const fs::path* folder = names.folder;
  DshImportPlan plan;
  plan.source = source;
  plan.source_ref = names.source_ref;
  plan.server_description = names.server_description;
  const std::string kind = names.skill_source_kind;
  if (const bj::array* skills = json_list(projection, "skills")) {
    for (const bj::value& skill : *skills) {
      const auto id = json_text(skill, "id");
      const auto path = json_text(skill, "relativePath");
      if (!id || !path || !path->ends_with("SKILL.md")) continue;
      // The folder is taken from the package alone, never from above it.
      const fs::path relative(*path);
      if (relative.is_absolute() ||
          std::any_of(relative.begin(), relative.end(), [](const fs::path& p) { return p == ".."; })) {
        continue;
      }
      DshPlanSkill item;
      item.id = *id;
      item.target_skill_id = skills::normalize_skill_id(*id);
      item.name = json_text(skill, "name").value_or(*id);
      item.description = json_text(skill, "description").value_or("");
      item.digest = json_text(skill, "digest").value_or("");
      item.folder = (*folder / *path).parent_path();
      item.source_ref = plan.source_ref + "/skills/" + *id;
      item.source_kind = kind;
      if (item.target_skill_id.empty()) {
        plan.ignored.push_back({"skill", *id, "skill_not_projectable"});
        continue;
      }
      for (const InstalledSkillRef& entry : installed) {
        if (entry.id == item.target_skill_id && entry.source_ref != item.source_ref) item.conflict = true;
      }
      plan.skills.push_back(std::move(item));
    }
  }
  if (const bj::array* servers = json_list(projection, "mcpServers")) {
    for (const bj::value& server : *servers) {
      const auto id = json_text(server, "serverId");
      if (!id) continue;
      DshMcpLaunch launch;
      launch.name = *id;
      launch.command = json_text(server, "command");
      launch.url = json_text(server, "url");
      launch.http = json_text(server, "transportKind") == std::optional<std::string>("http");
      if (const auto cwd = json_text(server, "cwd"); cwd && *cwd != ".") {
        launch.working_directory = (*folder / *cwd).string();
      }
      if (const bj::array* args = json_list(server, "args")) {
        for (const bj::value& a : *args) {
          if (a.is_string()) launch.args.emplace_back(a.get_string());
        }
      }
      if (const bj::array* env = json_list(server, "envKeys")) {
        for (const bj::value& k : *env) {
          if (k.is_string()) launch.env_names.emplace_back(k.get_string());
        }
      }
      std::string summary = mcp_server_launch_summary(launch);
      DshPlanMcpServer item{*id, false, false, std::move(launch), std::move(summary)};
      for (const mcp::McpServer& existing : registry.servers) {
        if (existing.name != *id) continue;
        (existing.description == plan.server_description ? item.already_registered : item.conflict) = true;
      }
      plan.mcp_servers.push_back(std::move(item));
    }
  }
  // Markdown commands become skills, Markdown agents role templates; the rest is ignored.
  plan.label = names.label;
  std::vector<InstalledSkillSource> installed_sources;
  for (const InstalledSkillRef& entry : installed) installed_sources.push_back({entry.id, entry.source_ref});
  std::vector<std::string> skill_targets;
  for (const DshPlanSkill& skill : plan.skills) skill_targets.push_back(skill.target_skill_id);
  std::vector<IgnoredProjection> ignored_commands, ignored_agents;
  const std::string prefix = plan.source_ref + "/";
  plan.commands = plan_command_projections(projection, *folder, plan.label, prefix,
                                           installed_sources, skill_targets, ignored_commands);
  NUVRA_TRY_ASSIGN(plan.agents, plan_agent_projections(projection, *folder, prefix, ignored_agents));
  for (const IgnoredProjection& c : ignored_commands) {
    plan.ignored.push_back({"command", c.id, "command_not_imported"});
  }
  for (const IgnoredProjection& a : ignored_agents) {
    plan.ignored.push_back({"agent", a.id, "agent_not_imported"});
  }
  plan.content_digest = std::move(content_digest);
  DshImportPlan unsigned_plan = plan;
  plan.plan_digest = "sha256:" + sha256_hex_of_bytes(to_json_text(unsigned_plan) + "\n" +
                                                     json::write(projection));
  return plan;
}

Result<std::vector<InstalledSkillRef>> installed_skill_refs() {
  NUVRA_TRY_LET(skills::SkillsRegistry registry, skills::load_skills_registry());
  std::vector<InstalledSkillRef> out;
  for (const skills::SkillEntry& entry : registry.skills) out.push_back({entry.id, entry.source_url});
  return out;
}

Result<DshImportPlan> rebuild_plan(const PluginImportSource& source) {
  NUVRA_TRY_LET(std::vector<InstalledSkillRef> installed, installed_skill_refs());
  NUVRA_TRY_LET(mcp::McpRegistry registry, mcp::load_mcp_registry());
  if (source.kind == PluginImportSourceKind::kManagedPackage) {
    return build_managed_package_import_plan(source, installed, registry);
  }
  if (source.kind != PluginImportSourceKind::kDshProfile) {
    return build_cached_plugin_import_plan(source, installed, registry);
  }
  NUVRA_TRY_LET(DshProfilePackage package, resolve_dsh_profile_package(source.plugin_key));
  return build_dsh_import_plan(package, installed, registry);
}

// The managed package's plugin recorded from its promoted files.
Result<bj::object> import_managed_plugin(std::string_view install_id) {
  namespace dp = domain::plugins;
  NUVRA_TRY_LET(fs::path folder, dp::managed_package_content_dir(install_id));
  NUVRA_TRY_LET(std::string ecosystem, dp::managed_package_ecosystem(install_id));
  const std::string reference = dp::managed_package_url(ecosystem, install_id);
  auto report = dp::validate_plugin_package(folder.string(), "local_directory");
  if (!report || report->status == "invalid") return fail(std::string(kInvalidPackage));
  const dp::PluginImportOrigin origin{
      ecosystem,
      ecosystem == "claude"  ? "Claude"
      : ecosystem == "codex" ? "Codex"
                             : "Agent Plugins",
      "nuvra-managed-package",
      "managed-projection",
      "managed-bundle",
      "Installed by Nuvra from a link and confirmed in the Hub import plan."};
  NUVRA_TRY_LET(dp::PluginInstallResult imported,
                dp::import_validated_plugin(origin, install_id, reference, std::move(*report)));
  return std::move(imported.record);
}

// The source's plugin recorded (a cached bundle through its bundle import), approved for this
// plan and enabled; a record that cannot end enabled is "plugin_import_plan_not_enabled".
Result<bj::object> ensure_imported_plugin_enabled(const PluginImportSource& source,
                                                  std::string_view plan_digest) {
  namespace dp = domain::plugins;
  bj::object record;
  if (source.kind == PluginImportSourceKind::kManagedPackage) {
    NUVRA_TRY_ASSIGN(record, import_managed_plugin(trim(source.plugin_key)));
  } else if (source.kind == PluginImportSourceKind::kCodexCache ||
             source.kind == PluginImportSourceKind::kClaudeCache) {
    const auto tool = source.kind == PluginImportSourceKind::kCodexCache
                          ? commands::plugins::BundleTool::kCodex
                          : commands::plugins::BundleTool::kClaude;
    NUVRA_TRY_LET(bj::value imported,
                  commands::plugins::import_plugin_bundle(tool, {source.plugin_key}));
    const bj::value* stored = imported.is_object() ? imported.get_object().if_contains("record")
                                                   : nullptr;
    if (stored == nullptr || !stored->is_object()) return fail(std::string(kInvalidPackage));
    record = stored->get_object();
  } else {
    return fail(std::string(kInvalidPackage));
  }
  const std::string plugin_id(dp::text_member(record, "pluginId").value_or(""));
  const bj::value* review = record.if_contains("review");
  const bool approved = review != nullptr && review->is_object() &&
                        dp::text_member(review->get_object(), "status") == "approved";
  if (!approved) {
    const auto manifest = dp::text_member(record, "manifestDigest");
    const auto package = dp::text_member(record, "packageDigest");
    std::optional<dp::PluginExpectedDigests> expected;
    if (manifest && package) expected = dp::PluginExpectedDigests{std::string(*manifest),
                                                                  std::string(*package)};
    NUVRA_TRY_ASSIGN(record, dp::apply_plugin_review_decision(
                                 {plugin_id, true, std::string("user"),
                                  "Confirmed in Hub import plan " + std::string(plan_digest)},
                                 expected, false));
  }
  const std::string_view state = dp::text_member(record, "lifecycleState").value_or("");
  if (state == "installed-disabled" || state == "disabled") {
    return dp::enable_installed_plugin(plugin_id);
  }
  if (state != "registered-enabled") return fail("plugin_import_plan_not_enabled");
  return record;
}

PluginImportOutcome apply_dsh_skill(const std::string& id, const DshImportPlan& plan) {
  auto item = std::find_if(plan.skills.begin(), plan.skills.end(),
                           [&](const DshPlanSkill& s) { return s.id == id; });
  if (item == plan.skills.end()) return new_import_plan_entry(id, "failed");
  if (item->conflict) return new_import_plan_entry(id, "skipped_conflict");
  auto installed = skills::import_skill_from_projection(item->folder, item->target_skill_id,
                                                        item->source_ref, item->source_kind);
  if (!installed) return new_import_plan_entry(id, "failed", installed.error().text());
  if (Status published = skills::publish_confirmed_skill_import(item->target_skill_id, plan.plan_digest);
      !published) {
    return new_import_plan_entry(id, "failed", published.error().text());
  }
  return new_import_plan_entry(id, "imported");
}

}  // namespace

Result<DshImportPlan> preview_plugin_import_plan(const PluginImportSource& source) {
  return rebuild_plan(source);
}

Result<PluginImportApplyResult> apply_plugin_import_plan(const PluginImportPlanApplyInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("plugins.import_plan_apply"));
  // Every check runs before the first write.
  NUVRA_TRY_LET(DshImportPlan plan, rebuild_plan(input.source));
  NUVRA_TRY(validate_dsh_import_selection(input, plan));

  PluginImportApplyResult result;
  result.plugin_id = plan.source_ref;
  if (input.source.kind == PluginImportSourceKind::kManagedPackage) {
    namespace dp = domain::plugins;
    const std::string id(trim(input.source.plugin_key));
    NUVRA_TRY_LET(dp::ManagedPackageInstall promoted, dp::promote_staged_managed_package(id));
    NUVRA_TRY(dp::managed_package_content_dir(id));
    auto record = ensure_imported_plugin_enabled(input.source, plan.plan_digest);
    if (!record) {
      dp::rollback_managed_package_install(std::move(promoted));
      return fail(record.error());
    }
    dp::commit_managed_package_install(std::move(promoted));
    result.plugin_id = std::string(dp::text_member(*record, "pluginId").value_or(""));
    // The items come from the promoted version now: the staged copy is gone.
    NUVRA_TRY_ASSIGN(plan, rebuild_plan(input.source));
  } else if (input.source.kind != PluginImportSourceKind::kDshProfile) {
    NUVRA_TRY_LET(bj::object record, ensure_imported_plugin_enabled(input.source, plan.plan_digest));
    result.plugin_id = std::string(domain::plugins::text_member(record, "pluginId").value_or(""));
  }
  for (const std::string& id : input.skill_ids) result.skills.push_back(apply_dsh_skill(id, plan));
  const std::string prefix = plan.source_ref + "/";
  for (const std::string& id : input.command_ids) {
    auto item = std::find_if(plan.commands.begin(), plan.commands.end(),
                             [&](const PluginImportCommandItem& c) { return c.id == id; });
    if (item == plan.commands.end()) {
      result.commands.push_back(new_import_plan_entry(id, "failed"));
    } else if (item->conflict) {
      result.commands.push_back(new_import_plan_entry(id, "skipped_conflict"));
    } else if (Status done = import_command_projection(*item, prefix, plan.label); !done) {
      result.commands.push_back(new_import_plan_entry(id, "failed", done.error().text()));
    } else if (Status published =
                   skills::publish_confirmed_skill_import(item->target_skill_id, plan.plan_digest);
               !published) {
      result.commands.push_back(new_import_plan_entry(id, "failed", published.error().text()));
    } else {
      result.commands.push_back(new_import_plan_entry(id, "imported"));
    }
  }
  for (const std::string& id : input.agent_ids) {
    auto item = std::find_if(plan.agents.begin(), plan.agents.end(),
                             [&](const PluginImportAgentItem& a) { return a.id == id; });
    if (item == plan.agents.end()) {
      result.agents.push_back(new_import_plan_entry(id, "failed"));
    } else if (item->conflict) {
      result.agents.push_back(new_import_plan_entry(id, "skipped_conflict"));
    } else if (Status done = import_agent_projection(*item, prefix); !done) {
      result.agents.push_back(new_import_plan_entry(id, "failed", done.error().text()));
    } else {
      result.agents.push_back(new_import_plan_entry(id, "imported"));
    }
  }

  // One registry change under its lock for every new server, decided on the registry as the
  // lock finds it; a name asked twice is added once and the second ask fails as a duplicate.
  std::vector<PluginImportOutcome> outcomes(input.mcp_server_ids.size());
  std::vector<bool> new_server(input.mcp_server_ids.size(), false);
  auto change = [&](mcp::McpRegistry& registry) -> Result<mcp::RegistryWrite> {
    NUVRA_TRY(storage::guard_read_only_write("mcp.add_server"));
    bool added = false;
    std::set<std::string> added_now;
    for (std::size_t i = 0; i < input.mcp_server_ids.size(); ++i) {
      const std::string& id = input.mcp_server_ids[i];
      auto item = std::find_if(plan.mcp_servers.begin(), plan.mcp_servers.end(),
                               [&](const DshPlanMcpServer& s) { return s.id == id; });
      if (item == plan.mcp_servers.end()) {
        outcomes[i] = new_import_plan_entry(id, "failed");
        continue;
      }
      if (added_now.contains(id)) {
        outcomes[i] = new_import_plan_entry(id, "failed", "Name '" + id + "' already exists");
        continue;
      }
      auto existing = std::find_if(registry.servers.begin(), registry.servers.end(),
                                   [&](const mcp::McpServer& s) { return s.name == id; });
      if (existing != registry.servers.end()) {
        outcomes[i] = new_import_plan_entry(
            id, existing->description == plan.server_description ? "registered" : "skipped_conflict");
        continue;
      }
      mcp::McpServerInput server_input = dsh_mcp_server_input(item->launch);
      server_input.description = plan.server_description;
      if (Status valid = mcp::validate_mcp_server_input(server_input); !valid) {
        outcomes[i] = new_import_plan_entry(id, "failed", valid.error().text());
        continue;
      }
      mcp::McpServer server;
      server.id = mcp::new_mcp_server_id();
      server.name = server_input.name;
      server.transport = server_input.transport;
      server.command = server_input.command;
      server.args = server_input.args;
      server.env = server_input.env;
      server.url = server_input.url;
      server.working_directory = server_input.working_directory;
      server.enabled = false;
      server.description = server_input.description.value_or("");
      server.added_at = now_rfc3339();
      registry.servers.push_back(std::move(server));
      added_now.insert(id);
      added = true;
      new_server[i] = true;
      outcomes[i] = new_import_plan_entry(id, "registered");
    }
    return added ? mcp::RegistryWrite::kSave : mcp::RegistryWrite::kKeep;
  };
  if (!input.mcp_server_ids.empty()) {
    auto written = mcp::update_mcp_registry(change);
    if (!written) {
      // Nothing of the change was stored: every server it would have added failed with it.
      for (std::size_t i = 0; i < outcomes.size(); ++i) {
        if (new_server[i]) outcomes[i] = new_import_plan_entry(outcomes[i].id, "failed", written.error().text());
      }
    }
  }
  result.mcp_servers = std::move(outcomes);
  return result;
}

Status register_plugin_import_plan_commands(invoke::CommandTable& table) {
  using invoke::json_arg;
  NUVRA_TRY(invoke::add_blocking_command(
      table, "plugin_import_plan_preview", "plugin_import_plan_preview",
      [](PluginImportPlanPreviewInput input) { return preview_plugin_import_plan(input.source); },
      json_arg<PluginImportPlanPreviewInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "plugin_dsh_profile_candidates", "plugin_dsh_profile_candidates",
      []() -> Result<std::vector<DshProfileCandidate>> {
        NUVRA_TRY_LET(std::vector<InstalledSkillRef> installed, installed_skill_refs());
        NUVRA_TRY_LET(mcp::McpRegistry registry, mcp::load_mcp_registry());
        return list_profile_import_candidates(installed, registry);
      }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "plugin_import_plan_apply", "plugin_import_plan_apply",
      [](PluginImportPlanApplyInput input) { return apply_plugin_import_plan(input); },
      json_arg<PluginImportPlanApplyInput>("input")));
  return ok();
}

invoke::CommandFamily plugin_import_plan_command_family() {
  return invoke::CommandFamily{.name = "plugin_import_plan",
                               .register_commands = register_plugin_import_plan_commands};
}

}  // namespace nuvra::commands::plugin_import_plan
