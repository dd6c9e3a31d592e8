// Registry load, normalisation and saves, and the registry lock.
#include "commands/skills/skills_registry.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "commands/skills/install_transactions.h"
#include "commands/skills/skill_readers.h"
#include "storage/app_database.h"
#include "storage/atomic_file.h"
#include "storage/file_lock.h"
#include "storage/sqlite.h"
#include "storage_plane/roots.h"
#include "utils/hash.h"
#include "utils/time.h"

namespace nuvra::commands::skills {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRegistryLockName = "skills-registry.lock";

// The process side of the registry lock; the file lock keeps other processes out.
struct RegistryLockState {
  std::mutex mutex;
  std::condition_variable free;
  std::thread::id owner;
  int depth = 0;
  std::optional<storage::FileLock> file;
};

RegistryLockState& lock_state() {
  static RegistryLockState* state = new RegistryLockState();
  return *state;
}

// The company roles bound to a skill, looked up on one connection opened on first need; a
// database that cannot be opened or queried yields no roles for the rest of the pass.
class RoleBindingLookup {
 public:
  std::vector<std::string> roles_for(std::string_view skill_id) {
    std::vector<std::string> roles;
    if (failed_) return roles;
    if (!statement_) {
      auto db = storage::open_app_database();
      if (!db) {
        failed_ = true;
        return roles;
      }
      connection_.emplace(std::move(*db));
      auto prepared = connection_->prepare(
          "SELECT DISTINCT role_id FROM role_skill_bindings WHERE skill_id = ?1 AND "
          "archived_at IS NULL ORDER BY role_id ASC");
      if (!prepared) {
        failed_ = true;
        return roles;
      }
      statement_.emplace(std::move(*prepared));
    }
    if (!statement_->reset() || !statement_->bind_text(1, skill_id)) return roles;
    for (;;) {
      auto step = statement_->step();
      if (!step || *step != storage::StepResult::kRow) break;
      if (!statement_->column_is_null(0)) roles.push_back(statement_->column_text(0));
    }
    return roles;
  }

 private:
  bool failed_ = false;
  std::optional<storage::Connection> connection_;
  std::optional<storage::Statement> statement_;
};

std::string digest_hex_part(std::string_view digest) {
  std::string_view hex = digest;
  if (hex.substr(0, 7) == "sha256:") hex.remove_prefix(7);
  return std::string(hex.substr(0, 24));
}

}  // namespace

fs::path skills_component_dir() { return storage_plane::components_dir() / "skills"; }

std::string skills_registry_file() {
  return (skills_component_dir() / std::string(kRegistryFileName)).string();
}

Result<fs::path> ensure_skills_dir() {
  fs::path dir = skills_component_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("创建 skills 目录失败: {}", ec.message());
  return dir;
}

SkillsRegistryLock::~SkillsRegistryLock() {
  if (!held_) return;
  RegistryLockState& state = lock_state();
  std::lock_guard lock(state.mutex);
  if (--state.depth == 0) {
    state.file.reset();
    state.owner = {};
    state.free.notify_one();
  }
}

Result<SkillsRegistryLock> lock_skills_registry() {
  RegistryLockState& state = lock_state();
  std::unique_lock lock(state.mutex);
  const std::thread::id self = std::this_thread::get_id();
  if (state.depth > 0 && state.owner == self) {
    ++state.depth;
    SkillsRegistryLock guard;
    guard.held_ = true;
    return guard;
  }
  state.free.wait(lock, [&] { return state.depth == 0; });
  state.owner = self;
  state.depth = 1;
  lock.unlock();
  // Other threads of this process wait on the mutex side; only the owner touches the file.
  auto release = [&](const Error& error) {
    std::lock_guard again(state.mutex);
    state.depth = 0;
    state.owner = {};
    state.free.notify_one();
    return fail("锁定 skills 注册表失败: {}", error);
  };
  auto path = storage::lock_path_in_locks_dir(kRegistryLockName);
  if (!path) return release(path.error());
  auto file = storage::wait_lock_file(*path);
  if (!file) return release(file.error());
  lock.lock();
  state.file.emplace(std::move(*file));
  SkillsRegistryLock guard;
  guard.held_ = true;
  return guard;
}

SkillsRegistry default_skills_registry() {
  SkillsRegistry registry;
  registry.version = 1;
  registry.governance_schema_version = 1;
  return registry;
}

const SkillEntry* find_entry(const SkillsRegistry& registry, std::string_view id) {
  for (const SkillEntry& entry : registry.skills) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

SkillEntry* find_entry(SkillsRegistry& registry, std::string_view id) {
  for (SkillEntry& entry : registry.skills) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

std::string skill_content_digest(const SkillEntry& entry) {
  auto bytes = storage::read_file_if_exists(fs::path(entry.path) / kSkillMdFileName);
  if (bytes && *bytes) return "sha256:" + sha256_hex_of_bytes(**bytes);
  std::string fallback = entry.id;
  fallback.push_back('\0');
  fallback += entry.name;
  fallback.push_back('\0');
  fallback += entry.updated_at;
  return "sha256:" + sha256_hex_of_bytes(fallback);
}

void normalize_skill_governance(SkillsRegistry& registry, bool legacy) {
  registry.governance_schema_version = 1;
  RoleBindingLookup roles;
  // A reference is appended at most once: content that returns to an earlier state would
  // otherwise repeat that state's revision reference.
  std::set<std::string> refs;
  for (const SkillGovernanceRevision& revision : registry.governance_revisions) {
    refs.insert(revision.revision_ref);
  }
  std::vector<SkillGovernanceRevision> appended;
  auto append = [&](SkillGovernanceRevision revision) {
    if (refs.insert(revision.revision_ref).second) appended.push_back(std::move(revision));
  };

  for (SkillGovernanceRevision& revision : registry.governance_revisions) {
    if (revision.status != SkillRevisionStatus::kLegacyLocalPublished || revision.project_id ||
        revision.company_role_id) {
      continue;
    }
    const std::vector<std::string> bound = roles.roles_for(revision.skill_id);
    if (bound.empty()) continue;
    revision.company_role_id = bound.front();
    for (std::size_t i = 1; i < bound.size(); ++i) {
      SkillGovernanceRevision copy = revision;
      copy.company_role_id = bound[i];
      copy.revision_ref = revision.revision_ref + ":role:" + skill_slug(bound[i]);
      append(std::move(copy));
    }
  }
  for (SkillGovernanceRevision& copy : appended) {
    registry.governance_revisions.push_back(std::move(copy));
  }
  appended.clear();

  for (const SkillEntry& entry : registry.skills) {
    const std::string digest = skill_content_digest(entry);
    const SkillGovernanceRevision* latest = nullptr;
    for (auto it = registry.governance_revisions.rbegin();
         it != registry.governance_revisions.rend(); ++it) {
      if (it->skill_id == entry.id) {
        latest = &*it;
        break;
      }
    }
    if (latest && latest->content_digest == digest) continue;
    SkillRevisionStatus status = SkillRevisionStatus::kDraft;
    if (entry.source == "builtin") {
      status = SkillRevisionStatus::kBuiltInReviewed;
    } else if (legacy && entry.enabled) {
      status = SkillRevisionStatus::kLegacyLocalPublished;
    }
    std::vector<std::optional<std::string>> scopes;
    if (status == SkillRevisionStatus::kLegacyLocalPublished) {
      for (std::string& role : roles.roles_for(entry.id)) scopes.emplace_back(std::move(role));
    }
    if (scopes.empty()) scopes.emplace_back();
    const std::string base =
        "skill_revision:" + skill_slug(entry.id) + ":" + digest_hex_part(digest);
    for (const std::optional<std::string>& role : scopes) {
      SkillGovernanceRevision revision;
      revision.skill_id = entry.id;
      revision.logical_name = skill_slug(entry.name);
      revision.revision_ref = role ? base + ":role:" + skill_slug(*role) : base;
      revision.content_digest = digest;
      if (status != SkillRevisionStatus::kDraft) revision.reviewed_content_digest = digest;
      revision.status = status;
      revision.company_role_id = role;
      revision.recorded_at = now_rfc3339();
      if (refs.insert(revision.revision_ref).second) {
        registry.governance_revisions.push_back(std::move(revision));
      }
    }
  }
}

Result<SkillsRegistry> read_skills_registry() {
  const fs::path path = skills_component_dir() / std::string(kRegistryFileName);
  std::error_code ec;
  if (!fs::exists(fs::status(path, ec))) return default_skills_registry();
  auto text = storage::read_file_if_exists(path);
  if (!text) return fail("读取 skills 注册表失败: {}", text.error());
  if (!*text) return default_skills_registry();
  auto registry = from_json_text<SkillsRegistry>(**text);
  if (!registry) return fail("解析 skills 注册表失败: {}", registry.error());
  normalize_skill_governance(*registry, registry->governance_schema_version == 0);
  return registry;
}

Result<SkillsRegistry> load_skills_registry() {
  NUVRA_TRY_LET(SkillsRegistryLock lock, lock_skills_registry());
  NUVRA_TRY(recover_plugin_skill_outputs());
  NUVRA_TRY(recover_batch_skill_installs());
  return read_skills_registry();
}

std::string serialize_skills_registry(const SkillsRegistry& registry) {
  return to_json_text(registry, json::Style::kPretty);
}

Status save_skills_registry(const SkillsRegistry& registry) {
  NUVRA_TRY_LET(SkillsRegistryLock lock, lock_skills_registry());
  NUVRA_TRY_LET(fs::path dir, ensure_skills_dir());
  SkillsRegistry copy = registry;
  normalize_skill_governance(copy, false);
  Status written =
      storage::write_file_atomic(dir / std::string(kRegistryFileName), serialize_skills_registry(copy));
  if (!written) return fail("写入 skills 注册表失败: {}", written.error());
  return ok();
}

Status save_skills_registry_atomic(const SkillsRegistry& registry, std::string_view token) {
  NUVRA_TRY_LET(SkillsRegistryLock lock, lock_skills_registry());
  NUVRA_TRY_LET(fs::path dir, ensure_skills_dir());
  SkillsRegistry copy = registry;
  normalize_skill_governance(copy, false);
  const fs::path temporary = dir / (".skills-registry-" + std::string(token) + ".tmp");
  if (Status w = storage::write_file_synced(temporary, serialize_skills_registry(copy)); !w) {
    return fail("写入 skills 注册表临时文件失败: {}", w.error());
  }
  std::error_code ec;
  fs::rename(temporary, dir / std::string(kRegistryFileName), ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return fail("提交 skills 注册表失败: {}", ec.message());
  }
  return ok();
}

Result<RegistrySkill> load_registry_skill(std::string_view skill_id) {
  const std::string id = skill_slug(skill_id);
  if (id.empty()) return fail("技能 ID 无效");
  NUVRA_TRY_LET(SkillsRegistry registry, load_skills_registry());
  const SkillEntry* entry = find_entry(registry, id);
  if (!entry) return fail("技能不存在");
  SkillEntry copy = *entry;
  return RegistrySkill{std::move(registry), std::move(copy)};
}

Result<SkillEntry> upsert_registry_skill(const SkillEntry& entry) {
  NUVRA_TRY_LET(SkillsRegistryLock lock, lock_skills_registry());
  NUVRA_TRY_LET(SkillsRegistry registry, load_skills_registry());
  if (SkillEntry* existing = find_entry(registry, entry.id)) {
    *existing = entry;
  } else {
    registry.skills.push_back(entry);
  }
  NUVRA_TRY(save_skills_registry(registry));
  const SkillEntry* stored = find_entry(registry, entry.id);
  if (!stored) return fail("更新技能注册表失败");
  return *stored;
}

}  // namespace nuvra::commands::skills
