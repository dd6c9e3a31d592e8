// The skills sync status, <skills>/sync-status.json: when the installed skills were last
// recounted and how many enabled skills have their folder in place. Refreshed after every
// registry change; reading it never fails.
#pragma once

#include "commands/skills/skill_records.h"
#include "utils/error.h"

namespace nuvra::commands::skills {

SkillsSyncStatus compute_skills_sync_status(const SkillsRegistry& registry);
// "序列化同步状态失败: {}", "写入同步状态失败: {}".
Status write_skills_sync_status(const SkillsSyncStatus& status);
// Compute and write; a write error is dropped.
SkillsSyncStatus update_skills_sync_status(const SkillsRegistry& registry);
// Zero counts with lastError "读取同步状态失败" or "解析同步状态失败" when the file is unusable.
SkillsSyncStatus read_skills_sync_status();

}  // namespace nuvra::commands::skills
