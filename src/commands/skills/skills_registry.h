// The skills registry file, <data>/components/skills/registry.json: the load that first settles
// interrupted installs, the plain and the transactional save (both normalise the governance
// history), the content digest of a skill and the single-entry load and upsert. One lock, held
// by this process's thread and by a lock file, spans every load-change-save of any program.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "commands/skills/skill_records.h"
#include "utils/error.h"

namespace nuvra::commands::skills {

inline constexpr std::string_view kSkillsLogTarget = "nuvra::commands::skills";
inline constexpr std::string_view kRegistryFileName = "registry.json";

// <data>/components/skills; nothing is created.
std::filesystem::path skills_component_dir();
// The registry path as text, as the batch transaction stores and compares it.
std::string skills_registry_file();
// The skills folder, created with its parents: "创建 skills 目录失败: {}".
Result<std::filesystem::path> ensure_skills_dir();

// The registry lock: a thread that holds it may take it again (nested operations); other
// threads of the process and other processes wait. Released when the last guard goes.
class SkillsRegistryLock {
 public:
  SkillsRegistryLock() = default;
  SkillsRegistryLock(SkillsRegistryLock&& other) noexcept : held_(other.held_) {
    other.held_ = false;
  }
  SkillsRegistryLock& operator=(SkillsRegistryLock&&) = delete;
  SkillsRegistryLock(const SkillsRegistryLock&) = delete;
  ~SkillsRegistryLock();

 private:
  friend Result<SkillsRegistryLock> lock_skills_registry();
  bool held_ = false;
};

// Waits for the lock ("锁定 skills 注册表失败: {}" when the lock file cannot be used).
Result<SkillsRegistryLock> lock_skills_registry();

// Version 1, no skills, governance schema 1, no revisions.
SkillsRegistry default_skills_registry();

// Recovers interrupted plugin-skill outputs, then batch installs, then reads. A caller that has
// just read registry.json gives its bytes: they are parsed instead of read again unless a
// recovery had something to do.
Result<SkillsRegistry> load_skills_registry(const std::string* read_text = nullptr);
// The file alone: default when missing, "读取 skills 注册表失败: {}", "解析 skills 注册表失败: {}";
// normalised in memory (legacy when the document has governance schema 0); writes nothing.
Result<SkillsRegistry> read_skills_registry();
// Normalises a copy and replaces registry.json through a temporary file:
// "写入 skills 注册表失败: {}".
Status save_skills_registry(const SkillsRegistry& registry);
// Writes ".skills-registry-{token}.tmp" and renames it over registry.json:
// "写入 skills 注册表临时文件失败: {}", "提交 skills 注册表失败: {}".
Status save_skills_registry_atomic(const SkillsRegistry& registry, std::string_view token);

// The registry as registry.json holds it (pretty, two spaces, no final line feed).
std::string serialize_skills_registry(const SkillsRegistry& registry);

// Schema 1, legacy publications split over the roles bound to their skill, and a revision for
// every entry whose SKILL.md is not covered by its latest revision.
void normalize_skill_governance(SkillsRegistry& registry, bool legacy);

// "sha256:" + hex of SKILL.md's bytes; over id NUL name NUL updatedAt when it cannot be read.
std::string skill_content_digest(const SkillEntry& entry);

struct RegistrySkill {
  SkillsRegistry registry;
  SkillEntry entry;
};
// "技能 ID 无效", "技能不存在" or the load error.
Result<RegistrySkill> load_registry_skill(std::string_view skill_id);
// Replaces the entry with the same id in place or appends it; "更新技能注册表失败".
Result<SkillEntry> upsert_registry_skill(const SkillEntry& entry);

// The entry with exactly this id, or null.
const SkillEntry* find_entry(const SkillsRegistry& registry, std::string_view id);
SkillEntry* find_entry(SkillsRegistry& registry, std::string_view id);

}  // namespace nuvra::commands::skills
