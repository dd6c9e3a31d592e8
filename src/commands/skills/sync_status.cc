// Skills sync status.
#include "commands/skills/sync_status.h"

#include <set>
#include <system_error>

#include "commands/skills/skills_registry.h"
#include "storage/atomic_file.h"
#include "storage_plane/state_layout.h"
#include "utils/time.h"

namespace nuvra::commands::skills {

namespace fs = std::filesystem;

// Counts ids in a set, so a duplicate id counts once. Disabled entries and those without a
// SKILL.md are skipped before the disk is touched.
SkillsSyncStatus compute_skills_sync_status(const SkillsRegistry& registry) {
  std::set<std::string> enabled;
  for (const SkillEntry& entry : registry.skills) {
    if (!entry.enabled || !entry.has_skill_md) continue;
    std::error_code ec;
    // The error_code form does not throw on a path that cannot be examined; such an entry is just
    // not counted.
    if (fs::exists(fs::status(entry.path, ec))) enabled.insert(entry.id);
  }
  SkillsSyncStatus status;
  status.last_synced_at = now_rfc3339();
  status.enabled_skills = static_cast<std::uint32_t>(enabled.size());
  return status;
}

Status write_skills_sync_status(const SkillsSyncStatus& status) {
  // The folder has to exist before the file can be written into it.
  NUVRA_TRY(ensure_skills_dir());
  Status written = storage::write_file_atomic(storage_plane::skills_sync_status_file(),
                                              to_json_text(status, json::Style::kPretty));
  if (!written) return fail("写入同步状态失败: {}", written.error());
  return ok();
}

SkillsSyncStatus update_skills_sync_status(const SkillsRegistry& registry) {
  SkillsSyncStatus status = compute_skills_sync_status(registry);
  (void)write_skills_sync_status(status);
  // The caller gets the fresh counts even when they could not be stored.
  return status;
}

SkillsSyncStatus read_skills_sync_status() {
  const fs::path path = storage_plane::skills_sync_status_file();
  SkillsSyncStatus empty;
  std::error_code ec;
  // No file yet is a normal state: the default status is returned without last_error.
  if (!fs::exists(fs::status(path, ec))) return empty;
  auto text = storage::read_file_if_exists(path);
  // The second test covers a file that disappears between the check above and the read.
  if (!text || !*text) {
    empty.last_error = "读取同步状态失败";
    return empty;
  }
  auto status = from_json_text<SkillsSyncStatus>(**text);
  if (!status) {
    empty.last_error = "解析同步状态失败";
    return empty;
  }
  return *status;
}

}  // namespace nuvra::commands::skills
