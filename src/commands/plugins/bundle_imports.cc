// The bundle and projected skill imports of Codex and Claude Code plugins.
#include "commands/plugins/bundle_imports.h"

#include <boost/json.hpp>

#include "commands/skills/folder_install.h"
#include "domain/plugins/capability_content.h"
#include "domain/plugins/imported_plugin_record.h"
#include "domain/plugins/installed_projections.h"
#include "domain/plugins/package_validation.h"
#include "domain/plugins/plugin_install.h"
#include "domain/plugins/plugin_lockfile_store.h"
#include "invoke/handler_frame.h"
#include "utils/text.h"

namespace nuvra::commands::plugins {

namespace bj = boost::json;
namespace dp = domain::plugins;
namespace fs = std::filesystem;

namespace {

// Brings in a plugin that Codex or Claude Code has cached on disk, either whole as a plugin record
// or as one installed skill. The tool value picks a table of texts and a source loader; the steps
// after that are the same for both tools. Both imports trim their input, refuse blank ids, load
// and validate the plugin's folder, and then hand the result to the plugin or the skill install
// code. The registration at the end ties four command names to these two functions.
struct ToolTexts {
  dp::PluginImportOrigin origin;
  std::string_view key_required;
  std::string_view key_and_skill_required;
  std::string_view no_projection;
  std::string_view skill_not_found;
  std::string_view not_importable;
  std::string_view not_skill_md;
  std::string_view no_skill_folder;
  std::string_view source_prefix;
  std::string_view skill_source_kind;
};

const ToolTexts& texts(BundleTool tool) {
  // The values are matched to the members by position, and after the first all are string views,
  // so two swapped lines would still compile and show the wrong text. Being static, the tables
  // outlive the references handed out.
  static const ToolTexts codex{
      {"codex", "Codex", "codex-cache-projection", "codex-projection", "codex-bundle",
       "Imported from Codex bundle as Nuvra-owned capability records."},
      "Codex plugin key is required",
      "Codex plugin key and skill id are required",
      "Codex plugin projection was not available",
      "Codex projected skill was not found",
      "Codex projected skill is not importable as a Nuvra skill",
      "Codex projected skill path must point to SKILL.md",
      "Codex projected skill directory could not be resolved",
      "codex-plugin://",
      "codex_projection"};
  static const ToolTexts claude{
      {"claude", "Claude", "claude-cache-projection", "claude-projection", "claude-bundle",
       "Imported from Claude plugin bundle as Nuvra-owned capability records."},
      "Claude plugin key is required",
      "Claude plugin key and skill id are required",
      "Claude plugin projection was not available",
      "Claude projected skill was not found",
      "Claude projected skill is not importable as a Nuvra skill",
      "Claude projected skill path must point to SKILL.md",
      "Claude projected skill directory could not be resolved",
      "claude-plugin://",
      "claude_projection"};
  // Anything but kCodex falls to Claude, here and in locate, so a new tool needs a branch in both.
  return tool == BundleTool::kCodex ? codex : claude;
}

Result<dp::LoadedPluginSource> locate(BundleTool tool, std::string_view key) {
  return tool == BundleTool::kCodex ? dp::load_codex_plugin_source(key)
                                    : dp::load_claude_plugin_source(key);
}

// The skill import needs both halves: the report to find the skill, the folder to resolve its
// path.
struct ValidatedBundle {
  dp::LoadedPluginSource bundle;
  dp::PluginValidationReport report;
};

Result<ValidatedBundle> validated_bundle(BundleTool tool, std::string_view key) {
  NUVRA_TRY_LET(dp::LoadedPluginSource bundle, locate(tool, key));
  // Reads the folder from the bundle, so it has to run before the bundle is moved into the result.
  NUVRA_TRY_LET(dp::PluginValidationReport report,
                dp::validate_plugin_package(bundle.folder.string(), "local_directory"));
  return ValidatedBundle{std::move(bundle), std::move(report)};
}

std::string trimmed(std::string_view text) { return std::string(trim(text)); }

}  // namespace

Result<OrderedJson> import_plugin_bundle(BundleTool tool, const PluginImportBundleInput& input) {
  const ToolTexts& t = texts(tool);
  const std::string key = trimmed(input.plugin_key);
  // Checked before loading, so a blank key gets this text and not the loader's error.
  if (key.empty()) return fail(std::string(t.key_required));
  NUVRA_TRY_LET(ValidatedBundle found, validated_bundle(tool, key));
  NUVRA_TRY_LET(dp::PluginInstallResult imported,
                dp::import_validated_plugin(t.origin, key, std::string(t.source_prefix) + key,
                                            std::move(found.report)));
  return dp::plugin_install_result_json(imported);
}

// Finds the skill in the report's projection, resolves its folder and installs that. The refusals
// here come before the one install call, so a failed check installs nothing.
Result<skills::SkillEntry> import_projected_skill(BundleTool tool,
                                                  const PluginImportProjectedSkillInput& input) {
  const ToolTexts& t = texts(tool);
  const std::string key = trimmed(input.plugin_key);
  const std::string skill_id = trimmed(input.skill_id);
  if (key.empty() || skill_id.empty()) return fail(std::string(t.key_and_skill_required));
  NUVRA_TRY_LET(ValidatedBundle found, validated_bundle(tool, key));
  // A reference into found, whose report must therefore not be moved away while the projection is
  // in use.
  const std::optional<bj::value>& projection = found.report.compatibility_projection;
  if (!projection || !projection->is_object()) return fail(std::string(t.no_projection));
  const bj::object* skill = nullptr;
  // The first item that matches by id, name or relative path wins, even if a later one matches by
  // id. An absent member matches nothing.
  for (const bj::value& item : dp::list_member(projection->get_object(), "skills")) {
    if (!item.is_object()) continue;
    const bj::object& o = item.get_object();
    if (dp::text_member(o, "id") == skill_id || dp::text_member(o, "name") == skill_id ||
        dp::text_member(o, "relativePath") == skill_id) {
      skill = &o;
      break;
    }
  }
  if (skill == nullptr) return fail(std::string(t.skill_not_found));
  // Both must match exactly; an item that lacks either member is refused too.
  if (dp::text_member(*skill, "projectedTarget") != "nuvra_skill_instruction" ||
      dp::text_member(*skill, "state") != "projectable") {
    return fail(std::string(t.not_importable));
  }
  // The file as it lies inside the package: no absolute path, no parent step, no link out.
  NUVRA_TRY_LET(fs::path skill_md,
                dp::resolve_plugin_relative_path(
                    found.bundle.folder, dp::text_member(*skill, "relativePath").value_or("")));
  // The parent folder is what gets installed, so a path to some other file would pick the wrong
  // folder.
  if (skill_md.filename() != "SKILL.md") return fail(std::string(t.not_skill_md));
  const fs::path folder = skill_md.parent_path();
  if (folder.empty() || !is_valid_utf8(folder.string())) {
    return fail(std::string(t.no_skill_folder));
  }
  std::string target;
  // A blank target counts as none, so "   " leads to the generated id.
  if (input.target_skill_id && !is_blank(*input.target_skill_id)) {
    target = trimmed(*input.target_skill_id);
  } else {
    // Without a package object the slug is made with an empty name. With dialect "codex", name
    // "notes" and id "summarize" it is "codex-notes-summarize".
    const bj::value* package = projection->get_object().if_contains("package");
    const std::string name =
        package != nullptr ? dp::text_member_or_empty(*package, "name") : std::string();
    target =
        dp::plugin_skill_slug(t.origin.dialect, name, dp::text_member(*skill, "id").value_or(""));
  }
  // The source ends in the skill id as the caller gave it, trimmed, and not in the id of the item
  // found.
  return skills::import_skill_from_projection(
      folder, target, std::string(t.source_prefix) + key + "/" + skill_id, t.skill_source_kind);
}

namespace {

// The tool is a template parameter because it selects the argument record type as well as the
// value passed on, which lets the lambdas capture nothing.
template <BundleTool Tool>
Status register_tool_commands(invoke::CommandTable& table, std::string_view bundle_name,
                              std::string_view skill_name) {
  using invoke::json_arg;
  NUVRA_TRY(invoke::add_blocking_command(
      table, std::string(bundle_name), std::string(bundle_name),
      [](const PluginImportBundleArg<Tool>& input) {
        return import_plugin_bundle(Tool, {input.plugin_key});
      },
      json_arg<PluginImportBundleArg<Tool>>("input")));
  return invoke::add_blocking_command(
      table, std::string(skill_name), std::string(skill_name),
      [](const PluginImportProjectedSkillArg<Tool>& input) {
        // Filled by position: key, skill id, target. Swapping the first two would still compile.
        return import_projected_skill(Tool,
                                      {input.plugin_key, input.skill_id, input.target_skill_id});
      },
      json_arg<PluginImportProjectedSkillArg<Tool>>("input"));
}

}  // namespace

Status register_bundle_import_commands(invoke::CommandTable& table) {
  NUVRA_TRY(register_tool_commands<BundleTool::kCodex>(table, "plugin_import_codex_bundle",
                                                       "plugin_import_codex_projected_skill"));
  return register_tool_commands<BundleTool::kClaude>(table, "plugin_import_claude_bundle",
                                                     "plugin_import_claude_projected_skill");
}

}  // namespace nuvra::commands::plugins
