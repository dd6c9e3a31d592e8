// Skill listings.
#include "commands/skills/skill_listing.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "commands/skills/builtin_sync.h"
#include "commands/skills/reconciliation.h"
#include "commands/skills/skill_readers.h"
#include "commands/skills/skills_registry.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "storage/sqlite.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::commands::skills {

namespace {

// Active role bindings per skill id; whatever fails leaves the counts gathered so far.
std::map<std::string, std::uint32_t> role_usage_counts() {
  std::map<std::string, std::uint32_t> counts;
  auto db = storage::open_app_database();
  if (!db) return counts;
  auto s = db->prepare(
      "SELECT skill_id, COUNT(*) FROM role_skill_bindings WHERE archived_at IS NULL GROUP BY "
      "skill_id");
  if (!s) return counts;
  for (;;) {
    auto step = s->step();
    if (!step || *step != storage::StepResult::kRow) break;
    const std::int64_t n = s->column_int64(1);
    // The clamp keeps a negative value from wrapping to a huge unsigned count.
    counts[s->column_text(0)] = n < 0 ? 0 : static_cast<std::uint32_t>(n);
  }
  return counts;
}

}  // namespace

// The work runs once per process, and concurrent callers wait until the first is done. A return in
// read-only mode or after a failure also uses up the flag, so later calls do nothing.
void sync_builtin_skills_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (storage::system_mode_is_read_only()) return;
    auto synced = sync_builtin_skills_from_resources();
    if (!synced) {
      NUVRA_LOG_WARN(kSkillsLogTarget, "[Skills] 同步 Nuvra 内置 skills 失败: {}", synced.error());
      return;
    }
    // The listing reads the registry, not the folders: copies made here are entered into it
    // now, or the first listings would not show them until a refresh.
    if (*synced > 0) {
      if (auto reconciled = reconcile_skills_registry(); !reconciled) {
        NUVRA_LOG_WARN(kSkillsLogTarget, "[Skills] 同步 Nuvra 内置 skills 失败: {}",
                       reconciled.error());
      }
    }
  });
}

Result<std::vector<SkillEntry>> list_skills() {
  NUVRA_TRY_LET(SkillsRegistry registry, load_skills_registry());
  const std::map<std::string, std::uint32_t> counts = role_usage_counts();
  // The fields filled in below live only in the returned entries; the registry is not saved. A
  // registry that cannot be loaded is an error, while unreadable role counts merely show as 0 or
  // stay partial.
  std::vector<SkillEntry> out = std::move(registry.skills);
  for (SkillEntry& entry : out) {
    // The folder is read only where the registry has no description, which spares the other skills
    // a file read per listing.
    if (is_blank(entry.description)) {
      entry.description = read_skill_name_and_description(entry.path, "").second;
    }
    if (is_blank(entry.adapter)) entry.adapter = "nuvra";
    entry.read_only = false;
    auto found = counts.find(entry.id);
    entry.used_by_role_count = found == counts.end() ? 0 : found->second;
  }
  return out;
}

Result<std::vector<SkillEntry>> list_all_skills() {
  NUVRA_TRY_LET(std::vector<SkillEntry> out, list_skills());
  std::vector<std::pair<std::string, SkillEntry>> keyed;
  keyed.reserve(out.size());
  // The lowercased name is built as an argument before emplace_back moves the entry; std::move
  // alone moves nothing.
  for (SkillEntry& entry : out) keyed.emplace_back(lowercase_unicode(entry.name), std::move(entry));
  // Stored keys mean each name is lowercased once, not at every comparison. By bytes Beta would
  // precede alpha, as B is 66 and a is 97; the keys put alpha first. Equal keys fall back to the
  // id.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second.id < b.second.id;
  });
  out.clear();
  for (auto& [key, entry] : keyed) out.push_back(std::move(entry));
  return out;
}

}  // namespace nuvra::commands::skills
