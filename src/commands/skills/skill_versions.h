// Version snapshots of skill folders under <skills>/.versions/<id>/<versionId>: "files" holds
// the copy and "meta.json" its SkillVersion. Snapshots are only ever added.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/skills/skill_records.h"
#include "utils/error.h"
#include "utils/time.h"

namespace nuvra::commands::skills {

inline constexpr std::string_view kVersionsFolderName = ".versions";

// Created with its parents: ensure_skills_dir's error or "创建技能版本目录失败: {}".
Result<std::filesystem::path> skill_versions_dir(std::string_view skill_id);

// UTC "%Y%m%d%H%M%S%3f" (17 digits).
std::string format_version_id(Timestamp time);

// None when the entry's folder is missing or not a folder. Two snapshots of one skill never
// share an id: the second waits for the next millisecond.
Result<std::optional<SkillVersion>> snapshot_skill_version(const SkillEntry& entry,
                                                           std::string_view note);

// Newest first by createdAt; folders without a usable meta.json as "legacy-backup" records.
Result<std::vector<SkillVersion>> list_skill_version_records(std::string_view skill_id);

// The bodies of list_skill_versions and rollback_skill_version.
Result<std::vector<SkillVersion>> list_skill_versions(std::string_view skill_id);
Result<SkillEntry> rollback_skill_version(std::string_view skill_id, std::string_view version_id);

}  // namespace nuvra::commands::skills
