// Version snapshots and rollback.
#include "commands/skills/skill_versions.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "commands/skills/install_transactions.h"
#include "commands/skills/skill_files.h"
#include "commands/skills/skill_readers.h"
#include "commands/skills/skills_registry.h"
#include "commands/skills/sync_status.h"
#include "storage/atomic_file.h"
#include "storage/read_only_guard.h"
#include "utils/time.h"

namespace nuvra::commands::skills {

namespace fs = std::filesystem;

// Copies a skill's folder into a new time-named folder, writes a metadata file beside the copy,
// lists the copies made so far, and puts a chosen one back as the live skill. Versions are found
// by reading the directory itself, so rollback looks through the same records that a listing
// returns. A rollback holds the registry lock while it picks the version, snapshots the present
// state, swaps the folder and then updates the registry entry, in that order. Asking for the
// versions directory creates it, so even a listing can touch the disk.
Result<fs::path> skill_versions_dir(std::string_view skill_id) {
  NUVRA_TRY_LET(fs::path skills_dir, ensure_skills_dir());
  fs::path dir = skills_dir / std::string(kVersionsFolderName) / std::string(skill_id);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("创建技能版本目录失败: {}", ec.message());
  return dir;
}

// Each part is zero-padded to a fixed width, so for four-digit years the text order of ids is also
// their time order. For example, 2024-03-01 09:05:07.042 becomes "20240301090507042".
std::string format_version_id(Timestamp time) {
  using namespace std::chrono;
  const auto day = floor<days>(time);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> tod{floor<milliseconds>(time - day)};
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}{:03}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     tod.hours().count(), tod.minutes().count(), tod.seconds().count(),
                     tod.subseconds().count());
}

Result<std::optional<SkillVersion>> snapshot_skill_version(const SkillEntry& entry,
                                                           std::string_view note) {
  std::error_code ec;
  // This test comes before skill_versions_dir, which would create the directory, so a missing
  // skill folder leaves nothing behind. A failed status call also ends here as "no snapshot", not
  // as an error.
  if (!fs::is_directory(fs::status(entry.path, ec))) return std::optional<SkillVersion>();
  NUVRA_TRY_LET(fs::path versions, skill_versions_dir(entry.id));
  std::string version_id;
  fs::path folder;
  for (;;) {
    version_id = format_version_id(now());
    folder = versions / version_id;
    // create_directory returns false without an error when the folder already exists, so creating
    // the folder is what claims the id. A second snapshot in the same millisecond gets the same
    // id, sleeps and formats a fresh time; a real error leaves the loop on the next line.
    if (fs::create_directory(folder, ec)) break;
    if (ec) return fail("创建版本目录失败: {}", ec.message());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const fs::path files = folder / "files";
  NUVRA_TRY(copy_dir_recursive(entry.path, files));
  SkillVersion version{version_id, now_rfc3339(), std::string(note), files.string()};
  // Written after the copy, so a meta.json from this function stands for a copy that finished.
  if (Status w = storage::write_file_atomic(folder / "meta.json",
                                            to_json_text(version, json::Style::kPretty));
      !w) {
    return fail("写入版本元数据失败: {}", w.error());
  }
  return std::optional<SkillVersion>(std::move(version));
}

Result<std::vector<SkillVersion>> list_skill_version_records(std::string_view skill_id) {
  const std::string id = skill_slug(skill_id);
  std::vector<SkillVersion> out;
  // An id with no usable characters gives an empty list here; list_skill_versions is the one that
  // turns it into an error.
  if (id.empty()) return out;
  NUVRA_TRY_LET(fs::path dir, skill_versions_dir(id));
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail("读取技能版本目录失败: {}", ec.message());
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail("读取技能版本目录项失败: {}", ec.message());
    if (!it->is_directory(ec)) continue;
    const fs::path folder = it->path();
    std::optional<SkillVersion> record;
    // Metadata that is missing, unreadable or unparsable does not fail the listing; the folder
    // falls through to the legacy record below.
    if (auto text = storage::read_file_if_exists(folder / "meta.json"); text && *text) {
      if (auto parsed = from_json_text<SkillVersion>(**text)) record = std::move(*parsed);
    }
    if (!record) {
      const std::string name = folder.filename().string();
      // The folder name doubles as id and creation time, which lets a folder without metadata
      // still be chosen for a rollback.
      record = SkillVersion{name, name, "legacy-backup", (folder / "files").string()};
    }
    out.push_back(std::move(*record));
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops before its own
  // check runs and the error has to be picked up here.
  if (ec) return fail("读取技能版本目录项失败: {}", ec.message());
  // Times are compared as text, and records with equal times keep the order the directory gave
  // them.
  std::stable_sort(out.begin(), out.end(), [](const SkillVersion& a, const SkillVersion& b) {
    return a.created_at > b.created_at;
  });
  return out;
}

Result<std::vector<SkillVersion>> list_skill_versions(std::string_view skill_id) {
  if (skill_slug(skill_id).empty()) return fail("技能 ID 无效");
  return list_skill_version_records(skill_id);
}

Result<SkillEntry> rollback_skill_version(std::string_view skill_id, std::string_view version_id) {
  // Checked before the lock and before any lookup, so read-only mode answers first whatever ids
  // are passed.
  NUVRA_TRY(storage::guard_read_only_write("skills.rollback_version"));
  // The lock object lives until the function returns, so the lookup, the folder swap and the entry
  // update all happen under one hold.
  NUVRA_TRY_LET(SkillsRegistryLock lock, lock_skills_registry());
  NUVRA_TRY_LET(RegistrySkill found, load_registry_skill(skill_id));
  NUVRA_TRY_LET(std::vector<SkillVersion> versions, list_skill_version_records(found.entry.id));
  auto version = std::find_if(versions.begin(), versions.end(),
                              [&](const SkillVersion& v) { return v.version_id == version_id; });
  // The requested id is compared with the listed records and never joined to a path, so an unknown
  // id ends here with nothing changed.
  if (version == versions.end()) return fail("未找到指定版本");
  std::error_code ec;
  const fs::path backup = version->backup_path;
  // The path comes from the record, and its folder may be gone while meta.json remains. Testing it
  // before the pre-rollback snapshot means a refused rollback adds no version.
  if (!fs::is_directory(fs::status(backup, ec))) return fail("版本备份目录不存在");
  (void)snapshot_skill_version(found.entry, fmt::format("pre-rollback-{}", version_id));
  // The restore is copied beside the skill first, so a failed copy leaves the skill as it was.
  NUVRA_TRY(replace_folder_with_copy(found.entry.path, [&](const fs::path& staging) {
    return copy_dir_recursive(backup, staging);
  }));
  SkillEntry updated = found.entry;
  updated.updated_at = now_rfc3339();
  // Read from disk after the swap, because the restored copy may differ from the replaced folder
  // in whether it has a SKILL.md.
  updated.has_skill_md = has_skill_md(updated.path);
  NUVRA_TRY_LET(SkillEntry stored, upsert_registry_skill(updated));
  // Loaded again after the upsert, so the sync status is worked out from the registry that holds
  // the restored entry.
  NUVRA_TRY_LET(SkillsRegistry registry, load_skills_registry());
  update_skills_sync_status(registry);
  return stored;
}

}  // namespace nuvra::commands::skills
