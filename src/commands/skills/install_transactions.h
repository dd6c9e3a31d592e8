// Install transactions of the skill store: the pending-install marker, the batch install that
// moves several new folders in and then writes the registry once, the plugin-skill output that
// replaces one folder and its entry, the recovery of both on every registry load, and the
// listing of installed skill folders that skips pending ones.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "commands/skills/skill_records.h"
#include "utils/error.h"

namespace nuvra::commands::skills {

inline constexpr std::string_view kPendingMarkerName = ".nuvra-install-pending";
inline constexpr std::string_view kPendingMarkerContent = "pending\n";
inline constexpr std::string_view kBatchStagingName = ".batch-install-staging";
inline constexpr std::string_view kPluginStagingName = ".plugin-output-staging";
inline constexpr std::string_view kTransactionFileName = "transaction.json";

// One skill of a batch: its id (also its folder name), the folder to copy and its entry
// (hasSkillMd and requiresPython are filled from the folder once it is in place).
struct BatchSkillInstall {
  std::string id;
  std::filesystem::path source;
  SkillEntry entry;
};

// "<Unix nanoseconds>-<pid>": the name of a transaction folder and its registry token.
std::string transaction_folder_name();

// Runs the batch under the registry lock; `registry` is the one the caller validated against
// (loaded under the same lock). Nothing of a failed batch stays installed once the next
// recovery ran; the caller runs one.
Status commit_batch_skill_install(const std::filesystem::path& skills_dir,
                                  const std::vector<BatchSkillInstall>& skills,
                                  const SkillsRegistry& registry);

// Finish or roll back every transaction left in the staging folders, deciding by registry
// membership alone.
Status recover_batch_skill_installs();
Status recover_plugin_skill_outputs();
// Whether either staging folder is there, that is whether the two recoveries have anything to
// look at.
bool skill_transactions_staged();

// The plugin-skill output protocol: `produced` becomes <skills>/<skill_id> and `new_entry`
// its registry entry, or nothing changes once recovery ran.
Status commit_plugin_skill_output(std::string_view skill_id, const std::filesystem::path& produced,
                                  const SkillEntry& new_entry);

// Skill folders directly under `root` or one level down in a cluster folder, hidden names and
// pending installs left out, sorted by their text.
Result<std::vector<std::filesystem::path>> list_installed_skill_dirs(
    const std::filesystem::path& root);

// Whether <folder>/SKILL.md exists (a file or a folder of that name).
bool has_skill_md(const std::filesystem::path& folder);
// Whether the last component is valid UTF-8, not empty and begins with ".".
bool is_hidden_entry_name(const std::filesystem::path& path);

}  // namespace nuvra::commands::skills
