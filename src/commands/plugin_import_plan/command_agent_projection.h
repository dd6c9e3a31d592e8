// A cached plugin's Markdown commands taken over as skills whose SKILL.md tells the model how
// to act as the command, and its Markdown agents as role templates: the plan items with their
// generated texts, and the import of one item.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::plugin_import_plan {

struct PluginImportCommandItem {
  std::string id;
  std::optional<std::string> description;
  std::string digest;
  std::string target_skill_id;
  bool runs_shell = false;
  bool conflict = false;
  bool already_imported = false;
  // Not shown: the file and the SKILL.md made from it.
  std::string relative_path;
  std::string skill_md;
};
NUVRA_RECORD(PluginImportCommandItem, "PluginImportCommandItem", field("id", &T::id),
             field("description", &T::description), field("digest", &T::digest),
             field("targetSkillId", &T::target_skill_id), field("runsShell", &T::runs_shell),
             field("conflict", &T::conflict), field("alreadyImported", &T::already_imported))

struct PluginImportAgentItem {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string digest;
  std::string role_slug;
  bool conflict = false;
  bool already_imported = false;
  // Not shown: the role text.
  std::string role_text;
};
NUVRA_RECORD(PluginImportAgentItem, "PluginImportAgentItem", field("id", &T::id),
             field("name", &T::name), field("description", &T::description),
             field("digest", &T::digest), field("roleSlug", &T::role_slug),
             field("conflict", &T::conflict), field("alreadyImported", &T::already_imported))

// The text functions the generated texts are made with.
struct FrontMatterSplit {
  std::optional<std::string> front_matter;
  std::string body;
};
FrontMatterSplit split_front_matter(std::string_view text);
std::optional<std::string> command_front_matter_value(std::string_view front_matter,
                                                      std::string_view key);
std::optional<std::string> first_body_line(std::string_view body);
std::string normalized_description(std::string_view text);
std::string yaml_quoted(std::string_view text);
std::string agent_description_summary(std::string_view text);
// A regular file (no link) of at most 262,144 bytes of UTF-8 below `root`; none otherwise.
std::optional<std::string> read_package_text_file(const std::filesystem::path& root,
                                                  std::string_view relative_path);

struct InstalledSkillSource {
  std::string id;
  std::optional<std::string> source_ref;
};
struct IgnoredProjection {
  std::string id;
};

// The command items in the projection's order; commands that cannot be taken over go to
// `ignored`. `prefix` is the plan's source reference and "/", `label` the ecosystem.
std::vector<PluginImportCommandItem> plan_command_projections(
    const boost::json::value& projection, const std::filesystem::path& root, std::string_view label,
    std::string_view prefix, const std::vector<InstalledSkillSource>& installed,
    const std::vector<std::string>& plan_skill_targets, std::vector<IgnoredProjection>& ignored);
// The agent items; the role template store's error ends the planning.
Result<std::vector<PluginImportAgentItem>> plan_agent_projections(
    const boost::json::value& projection, const std::filesystem::path& root,
    std::string_view prefix, std::vector<IgnoredProjection>& ignored);

std::string command_source_ref(std::string_view prefix, std::string_view id);
std::string agent_source_ref(std::string_view prefix, std::string_view id);

// The SKILL.md written in a fresh temporary folder, with the package files its links name
// brought beside it, and installed from there as a projected skill of "<label>_projection";
// the folder is removed in every case.
Status import_command_projection(const PluginImportCommandItem& item, std::string_view prefix,
                                 std::string_view label, const std::filesystem::path& package_root);
Status import_agent_projection(const PluginImportAgentItem& item, std::string_view prefix);

}  // namespace nuvra::commands::plugin_import_plan
