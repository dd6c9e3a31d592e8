// Registry load, normalisation and saves, and the registry lock.
#include "commands/skills/skills_registry.h"

#include <sys/stat.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "commands/skills/install_transactions.h"
#include "commands/skills/skill_readers.h"
#include "storage/app_database.h"
#include "storage/atomic_file.h"
#include "storage/file_lock.h"
#include "storage/sqlite.h"
#include "storage_plane/state_layout.h"
#include "utils/hash.h"
#include "utils/time.h"

namespace nuvra::commands::skills {

namespace fs = std::filesystem;

namespace {

// Keeps the skill registry consistent between memory and registry.json. A load takes the registry
// lock, settles interrupted installs, parses the text and brings the governance revisions up to
// date in memory; a save runs the same planning step and writes the result under the same lock.
// Planning compares a skill's content digest with its latest revision and leaves the registry
// untouched until the plan is applied. The lock state and the digest cache are shared by the whole
// process, each behind its own mutex. A load-change-save needs an outer guard held by the same
// thread, in which the inner ones nest.
constexpr std::string_view kRegistryLockName = "skills-registry.lock";

// The process side of the registry lock; the file lock keeps other processes out.
struct RegistryLockState {
  std::mutex mutex;
  std::condition_variable free;
  std::thread::id owner;
  // Guards held by the owner, nested ones included. It becomes 1 before the lock file is taken, so
  // a thread can own the state while file is still empty.
  int depth = 0;
  std::optional<storage::FileLock> file;
};

RegistryLockState& lock_state() {
  // Left undestroyed on purpose of lifetime: a guard released during process exit still finds its
  // mutex.
  static RegistryLockState* state = new RegistryLockState();
  return *state;
}

// The company roles bound to a skill. The live bindings are read in one query on first need
// and kept for the pass: a pass asks for every published skill, and the table has no index on
// the skill, so a query per skill scanned it once per skill. A database that cannot be opened
// or queried yields no roles for the rest of the pass.
class RoleBindingLookup {
 public:
  std::vector<std::string> roles_for(std::string_view skill_id) {
    if (!loaded_) {
      loaded_ = true;
      load();
    }
    auto it = by_skill_.find(skill_id);
    if (it == by_skill_.end()) return {};
    return it->second;
  }

 private:
  // Transparent, together with std::equal_to<>, so that find takes a string_view without building
  // a std::string.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  void load() {
    auto db = storage::open_app_database();
    if (!db) return;
    // Each skill's roles distinct and in role order, as the per-skill query gave them.
    auto st = db->prepare(
        "SELECT DISTINCT skill_id, role_id FROM role_skill_bindings WHERE archived_at IS NULL "
        "ORDER BY skill_id ASC, role_id ASC");
    if (!st) return;
    // Rows gather here and reach by_skill_ after the last one. A step that fails midway leaves the
    // map empty, since half a result would scope a publication to some of its roles and look
    // complete.
    std::unordered_map<std::string, std::vector<std::string>, Hash, std::equal_to<>> found;
    for (;;) {
      auto step = st->step();
      if (!step) return;
      if (*step != storage::StepResult::kRow) break;
      if (st->column_is_null(0) || st->column_is_null(1)) continue;
      found[st->column_text(0)].push_back(st->column_text(1));
    }
    by_skill_ = std::move(found);
  }

  bool loaded_ = false;
  std::unordered_map<std::string, std::vector<std::string>, Hash, std::equal_to<>> by_skill_;
};

// Digests of SKILL.md files by path, kept while the file's identity, size and times are
// unchanged. Every load and save normalises and so digests every skill; most files have not
// changed since the last time. A file whose change time is not clearly in the past when it is
// hashed is never kept: a write in the same clock tick would leave its times unchanged.
class DigestCache {
 public:
  struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    friend bool operator==(const Stamp& a, const Stamp& b) {
      return a.device == b.device && a.inode == b.inode && a.size == b.size &&
             a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
             a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
    }
  };

  std::optional<std::string> find(const std::string& path, const Stamp& stamp) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(path);
    if (it == entries_.end() || !(it->second.stamp == stamp)) return std::nullopt;
    return it->second.digest;
  }
  void keep(const std::string& path, const Stamp& stamp, const std::string& digest) {
    const timespec now = wall_now();
    // Compares whole seconds: a change stamped at second 100 is refused at 102, as 102 < 102
    // fails, and accepted from 103. A stamp in the future, as after the clock was set back, is
    // refused too.
    auto settled = [&](const timespec& t) { return t.tv_sec + kSettleSeconds < now.tv_sec; };
    if (!settled(stamp.changed) || !settled(stamp.modified)) return;
    std::lock_guard lock(mutex_);
    // At the limit the whole cache goes, with no choice of what to evict; the cost is hashing
    // those files again.
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_.insert_or_assign(path, Entry{stamp, digest});
  }

 private:
  static constexpr time_t kSettleSeconds = 2;
  static constexpr std::size_t kMaxEntries = 20000;
  struct Entry {
    Stamp stamp;
    std::string digest;
  };
  static timespec wall_now() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return t;
  }
  // Separate from the registry lock, because skill_content_digest does not require that lock.
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

DigestCache& digest_cache() {
  static DigestCache* cache = new DigestCache();
  return *cache;
}

std::optional<DigestCache::Stamp> stamp_of(const std::string& path) {
  struct ::stat info {};
  // stat follows symbolic links, so the stamp is the target's. Without a stamp the digest bypasses
  // the cache.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return DigestCache::Stamp{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

// Shortens a digest for a revision reference: "sha256:" followed by 64 digits gives the first 24
// digits. The prefix may be absent, and a shorter text comes back whole.
std::string digest_hex_part(std::string_view digest) {
  std::string_view hex = digest;
  if (hex.substr(0, 7) == "sha256:") hex.remove_prefix(7);
  return std::string(hex.substr(0, 24));
}

}  // namespace

fs::path skills_component_dir() { return storage_plane::skills_component_dir(); }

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

// A default or moved-from guard holds nothing and returns at once. The file lock is dropped before
// a waiter is woken, so the next owner in this process does not find it still taken by this one.
SkillsRegistryLock::~SkillsRegistryLock() {
  if (!held_) return;
  RegistryLockState& state = lock_state();
  std::lock_guard lock(state.mutex);
  if (--state.depth == 0) {
    state.file.reset();
    state.owner = {};
    // Waking one thread is enough: it takes the lock, and its own release wakes the next.
    state.free.notify_one();
  }
}

Result<SkillsRegistryLock> lock_skills_registry() {
  RegistryLockState& state = lock_state();
  std::unique_lock lock(state.mutex);
  const std::thread::id self = std::this_thread::get_id();
  // Nested use returns without waiting. In upsert_registry_skill depth is 1, rises to 2 and falls
  // back during the load, does so again during the save, and the file lock goes when it reaches 0.
  if (state.depth > 0 && state.owner == self) {
    ++state.depth;
    // The guard has to leave by move. That clears held_ in the local one, whose destructor would
    // otherwise lock state.mutex while this function still holds it.
    SkillsRegistryLock guard;
    guard.held_ = true;
    return guard;
  }
  state.free.wait(lock, [&] { return state.depth == 0; });
  // Claimed before the wait for the file, with the mutex then let go. Threads arriving meanwhile
  // see depth 1 and sleep on the condition.
  state.owner = self;
  state.depth = 1;
  lock.unlock();
  // Other threads of this process wait on the mutex side; only the owner touches the file.
  auto release = [&](const Error& error) {
    // Locks the mutex again, so release may run only while lock is unlocked, as at both failures
    // below. Undoing the claim lets a waiter make its own attempt.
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

// Gives the first match. The pointer refers into registry.skills and is invalid once that vector
// reallocates or the registry goes away.
SkillEntry* find_entry(SkillsRegistry& registry, std::string_view id) {
  for (SkillEntry& entry : registry.skills) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

std::string skill_content_digest(const SkillEntry& entry) {
  const std::string path = (fs::path(entry.path) / kSkillMdFileName).string();
  const std::optional<DigestCache::Stamp> before = stamp_of(path);
  if (before) {
    if (auto cached = digest_cache().find(path, *before)) return *cached;
  }
  auto bytes = storage::read_file_if_exists(path);
  if (bytes && *bytes) {
    std::string digest = "sha256:" + sha256_hex_of_bytes(**bytes);
    // Kept only when the file did not change while it was read.
    if (before && stamp_of(path) == before) digest_cache().keep(path, *before, digest);
    return digest;
  }
  // Without the file's bytes a new updated_at gives a new digest. The NULs keep the fields apart:
  // id "ab" with name "c" differs from id "a" with name "bc".
  std::string fallback = entry.id;
  fallback.push_back('\0');
  fallback += entry.name;
  fallback.push_back('\0');
  fallback += entry.updated_at;
  return "sha256:" + sha256_hex_of_bytes(fallback);
}

namespace {

// What a normalisation changes, worked out without touching the registry: the role given to
// unscoped legacy publications (by index), and the revisions to append, in order.
struct GovernanceChanges {
  // Indexes refer to the registry that was planned on, so a plan fits that registry or an
  // unchanged copy.
  std::vector<std::pair<std::size_t, std::string>> roles;
  std::vector<SkillGovernanceRevision> appended;
  bool empty() const { return roles.empty() && appended.empty(); }
};

// Works in two steps: existing unscoped legacy publications are spread over their bound roles,
// then skills whose digest differs from their latest revision get a new one. Both steps share
// is_new, so a reference planned by the first is not repeated by the second.
GovernanceChanges plan_governance_changes(const SkillsRegistry& registry, bool legacy) {
  GovernanceChanges changes;
  RoleBindingLookup roles;
  // A reference is appended at most once: content that returns to an earlier state would
  // otherwise repeat that state's revision reference.
  std::unordered_set<std::string_view> refs;
  // The views point into the registry's own strings, which stay put because planning changes
  // nothing there.
  refs.reserve(registry.governance_revisions.size() * 2);
  for (const SkillGovernanceRevision& revision : registry.governance_revisions) {
    refs.insert(revision.revision_ref);
  }
  std::unordered_set<std::string> added;
  auto is_new = [&](const std::string& ref) {
    // Asking also records the reference, so a candidate may be tested once; a second test would
    // reject it.
    return !refs.contains(ref) && added.insert(ref).second;
  };

  std::vector<SkillGovernanceRevision> copies;
  const auto& revisions = registry.governance_revisions;
  for (std::size_t index = 0; index < revisions.size(); ++index) {
    const SkillGovernanceRevision& revision = revisions[index];
    if (revision.status != SkillRevisionStatus::kLegacyLocalPublished || revision.project_id ||
        revision.company_role_id) {
      continue;
    }
    const std::vector<std::string> bound = roles.roles_for(revision.skill_id);
    // Without a binding the publication stays unscoped and is looked at again by the next
    // normalisation.
    if (bound.empty()) continue;
    // Bound to roles a, b and c, the existing revision takes a and keeps its reference; copies for
    // b and c are planned with a ":role:" suffix.
    changes.roles.emplace_back(index, bound.front());
    for (std::size_t i = 1; i < bound.size(); ++i) {
      SkillGovernanceRevision copy = revision;
      copy.company_role_id = bound[i];
      copy.revision_ref = revision.revision_ref + ":role:" + skill_slug(bound[i]);
      if (is_new(copy.revision_ref)) changes.appended.push_back(std::move(copy));
    }
  }

  // The content digest of each skill's latest revision, kept current as revisions are added.
  std::unordered_map<std::string_view, std::string_view> latest_digest;
  latest_digest.reserve(registry.skills.size() * 2);
  // Later elements overwrite earlier ones: position in the history, not recorded_at, decides which
  // revision is latest.
  for (const SkillGovernanceRevision& revision : revisions) {
    latest_digest.insert_or_assign(revision.skill_id, revision.content_digest);
  }
  // Planned revisions will follow the existing ones, so they take precedence below. The strings
  // are owned because changes.appended may move its elements as it grows.
  std::unordered_map<std::string, std::string> latest_added;
  for (const SkillGovernanceRevision& copy : changes.appended) {
    latest_added.insert_or_assign(copy.skill_id, copy.content_digest);
  }
  for (const SkillEntry& entry : registry.skills) {
    const std::string digest = skill_content_digest(entry);
    if (auto added_latest = latest_added.find(entry.id); added_latest != latest_added.end()) {
      if (added_latest->second == digest) continue;
    } else if (auto latest = latest_digest.find(entry.id);
               latest != latest_digest.end() && latest->second == digest) {
      continue;
    }
    // Changed content starts as a draft. The builtin test comes first, so a builtin skill counts
    // as reviewed even in a legacy document; a disabled legacy skill stays a draft.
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
    // One empty scope stands for an unscoped revision; without it the loop below would record
    // nothing.
    if (scopes.empty()) scopes.emplace_back();
    // For slug "pdf" this is "skill_revision:pdf:" and 24 digest digits. Equal content gives an
    // equal reference, which is what is_new relies on.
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
      if (is_new(revision.revision_ref)) {
        latest_added.insert_or_assign(entry.id, digest);
        changes.appended.push_back(std::move(revision));
      }
    }
  }
  return changes;
}

// Appending at the end shifts no index. The schema is set even when the plan is empty.
void apply_governance_changes(SkillsRegistry& registry, GovernanceChanges&& changes) {
  registry.governance_schema_version = 1;
  for (auto& [index, role] : changes.roles) {
    registry.governance_revisions[index].company_role_id = std::move(role);
  }
  for (SkillGovernanceRevision& revision : changes.appended) {
    registry.governance_revisions.push_back(std::move(revision));
  }
}

}  // namespace

void normalize_skill_governance(SkillsRegistry& registry, bool legacy) {
  apply_governance_changes(registry, plan_governance_changes(registry, legacy));
}

// The registry as a save writes it: normalised, copied only when normalising changes it.
std::string normalized_registry_text(const SkillsRegistry& registry) {
  // Legacy treatment belongs to parsing, so content changed since the load is recorded here as a
  // draft, or as reviewed for a builtin skill. The caller's registry does not receive these
  // revisions.
  GovernanceChanges changes = plan_governance_changes(registry, false);
  if (changes.empty() && registry.governance_schema_version == 1) {
    return serialize_skills_registry(registry);
  }
  SkillsRegistry copy = registry;
  apply_governance_changes(copy, std::move(changes));
  return serialize_skills_registry(copy);
}

namespace {

Result<SkillsRegistry> parse_skills_registry(std::string_view text) {
  auto registry = from_json_text<SkillsRegistry>(text);
  if (!registry) return fail("解析 skills 注册表失败: {}", registry.error());
  // Normalising sets schema 1 in memory while the file keeps 0, so loads repeat the legacy
  // treatment until a save.
  normalize_skill_governance(*registry, registry->governance_schema_version == 0);
  return registry;
}

}  // namespace

Result<SkillsRegistry> read_skills_registry() {
  const fs::path path = skills_component_dir() / std::string(kRegistryFileName);
  std::error_code ec;
  if (!fs::exists(fs::status(path, ec))) return default_skills_registry();
  auto text = storage::read_file_if_exists(path);
  if (!text) return fail("读取 skills 注册表失败: {}", text.error());
  // Covers a file that vanishes between the check and the read.
  if (!*text) return default_skills_registry();
  return parse_skills_registry(**text);
}

Result<SkillsRegistry> load_skills_registry(const std::string* read_text) {
  // This guard ends with the call. A caller that will save its change must hold an outer one, or
  // another writer's save in between is lost.
  NUVRA_TRY_LET(SkillsRegistryLock lock, lock_skills_registry());
  // Asked before the recoveries, which settle what is staged. If something was, the caller's bytes
  // may be stale and the file is read again.
  const bool staged = skill_transactions_staged();
  NUVRA_TRY(recover_plugin_skill_outputs());
  NUVRA_TRY(recover_batch_skill_installs());
  if (read_text != nullptr && !staged) return parse_skills_registry(*read_text);
  return read_skills_registry();
}

std::string serialize_skills_registry(const SkillsRegistry& registry) {
  return to_json_text(registry, json::Style::kPretty);
}

Status save_skills_registry(const SkillsRegistry& registry) {
  NUVRA_TRY_LET(SkillsRegistryLock lock, lock_skills_registry());
  NUVRA_TRY_LET(fs::path dir, ensure_skills_dir());
  Status written = storage::write_file_atomic(dir / std::string(kRegistryFileName),
                                              normalized_registry_text(registry));
  if (!written) return fail("写入 skills 注册表失败: {}", written.error());
  return ok();
}

Status save_skills_registry_atomic(const SkillsRegistry& registry, std::string_view token) {
  NUVRA_TRY_LET(SkillsRegistryLock lock, lock_skills_registry());
  NUVRA_TRY_LET(fs::path dir, ensure_skills_dir());
  // In the target's own folder, so the rename stays within one file system and replaces
  // registry.json in one step.
  const fs::path temporary = dir / (".skills-registry-" + std::string(token) + ".tmp");
  if (Status w = storage::write_file_synced(temporary, normalized_registry_text(registry)); !w) {
    return fail("写入 skills 注册表临时文件失败: {}", w.error());
  }
  std::error_code ec;
  fs::rename(temporary, dir / std::string(kRegistryFileName), ec);
  if (ec) {
    // A separate code keeps the rename's error for the message.
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return fail("提交 skills 注册表失败: {}", ec.message());
  }
  return ok();
}

Result<RegistrySkill> load_registry_skill(std::string_view skill_id) {
  // find_entry compares exactly, so the entry's stored id must equal this slug to be found.
  const std::string id = skill_slug(skill_id);
  if (id.empty()) return fail("技能 ID 无效");
  NUVRA_TRY_LET(SkillsRegistry registry, load_skills_registry());
  const SkillEntry* entry = find_entry(registry, id);
  if (!entry) return fail("技能不存在");
  // Copied before registry, into which the pointer refers, is moved away.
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
  // Looked up afresh because push_back may have moved the entries. Normalising for the save
  // touches revisions, not entries, so this matches what was written.
  const SkillEntry* stored = find_entry(registry, entry.id);
  if (!stored) return fail("更新技能注册表失败");
  return *stored;
}

}  // namespace nuvra::commands::skills
