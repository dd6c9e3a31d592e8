// Batch and plugin-skill install transactions and their recovery.
//
// transaction.json is written through a temporary file and a rename, so a transaction folder
// either holds a complete record or none. A folder without one is dropped by recovery: the
// record is written before anything is moved into the skills folder, so nothing needs undoing.
#include "commands/skills/install_transactions.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/skills/skill_files.h"
#include "commands/skills/skill_readers.h"
#include "commands/skills/skills_registry.h"
#include "platform/process.h"
#include "storage/atomic_file.h"
#include "utils/text.h"

namespace nuvra::commands::skills {

namespace fs = std::filesystem;

namespace {

// Copies new skill folders into a staging folder inside the skills folder, marks them pending,
// renames them into place and then saves the registry. That save is the point of commitment:
// recovery compares the transaction's record with the registry and either clears the markers or
// undoes the moves. The batch path only adds folders, while the plugin path may replace one and
// keeps the old folder in staging until the end. Commits call recovery while they hold the
// registry lock, so the lock must let its holder take it again. Recovery must run before the
// registry is relied on after an interrupted install.
std::string path_text(const fs::path& path) { return utf8_lossy(path.string()); }

// Written into the staged copy before it is renamed, so the folder is already marked the moment it
// appears among the skills. The listing then skips it, and recovery knows it may delete it.
Status write_marker(const fs::path& folder) {
  return write_small_file(folder / std::string(kPendingMarkerName), kPendingMarkerContent);
}

Status write_batch_record(const fs::path& folder, const SkillBatchInstallTransaction& record) {
  return storage::write_file_atomic(folder / std::string(kTransactionFileName),
                                    to_json_text(record));
}

// Removes the staging root when it holds nothing at all.
Status remove_empty_root(const fs::path& root, std::string_view list_error,
                         std::string_view remove_error) {
  std::error_code ec;
  // A missing root counts as success, so callers need not know whether an earlier run already
  // removed it.
  if (!path_entry_exists(root)) return ok();
  fs::directory_iterator it(root, ec);
  if (ec) return fail("{}{}", list_error, ec.message());
  // Another transaction or a stray file keeps the root in place; that is not an error.
  if (it != fs::directory_iterator()) return ok();
  fs::remove(root, ec);
  if (ec) return fail("{}{}", remove_error, ec.message());
  return ok();
}

// The entries of a staging root, or the listing error with `list_error` before it.
Result<std::vector<fs::directory_entry>> list_entries(const fs::path& root,
                                                      std::string_view list_error,
                                                      std::string_view entry_error) {
  // The whole listing is gathered before it is returned, so callers can delete entries without
  // disturbing a running iterator.
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return fail("{}{}", list_error, ec.message());
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail("{}{}", entry_error, ec.message());
    out.push_back(*it);
  }
  // A failed increment can turn the iterator into the end iterator, which leaves the loop before
  // the check inside it runs. Without this check a partial listing would pass as complete.
  if (ec) return fail("{}{}", entry_error, ec.message());
  return out;
}

}  // namespace

std::string transaction_folder_name() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A clock set before 1970 gives 0 instead of a leading minus sign. The process id separates two
  // processes that read the same time, as in "1700000000000000000-4242".
  return std::to_string(nanos < 0 ? 0 : nanos) + "-" +
         std::to_string(platform::current_process_id());
}

bool has_skill_md(const fs::path& folder) {
  std::error_code ec;
  // Follows links, so a SKILL.md that links to an existing file counts and a dangling one does
  // not. A failed lookup also gives false and does not throw.
  return fs::exists(fs::status(folder / std::string(kSkillMdFileName), ec));
}

bool is_hidden_entry_name(const fs::path& path) {
  const std::string name = path.filename().string();
  return !name.empty() && is_valid_utf8(name) && name.front() == '.';
}

Status commit_batch_skill_install(const fs::path& skills_dir,
                                  const std::vector<BatchSkillInstall>& skills,
                                  const SkillsRegistry& registry) {
  // Held until the function returns, on every error path too, so no other holder can change the
  // registry between the caller's check and the save.
  NUVRA_TRY_LET(SkillsRegistryLock lock, lock_skills_registry());
  const std::string name = transaction_folder_name();
  // Staging lies below the skills folder because a rename cannot cross file systems.
  const fs::path folder = skills_dir / std::string(kBatchStagingName) / name;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("创建技能安装暂存目录失败: {}", ec.message());

  SkillBatchInstallTransaction record;
  record.schema_version = 1;
  // The ids are recorded before anything is copied, since recovery finds the moved folders only
  // through this list.
  for (const BatchSkillInstall& skill : skills) record.skill_ids.push_back(skill.id);
  record.registry_path = skills_registry_file();
  record.phase = "prepared";
  if (Status w = write_batch_record(folder, record); !w) {
    return fail("写入技能安装事务失败: {}", w.error());
  }
  // Everything is copied before the first move, so a failed copy leaves nothing among the skills.
  // The staged folders stay until recovery drops them.
  for (const BatchSkillInstall& skill : skills) {
    NUVRA_TRY(copy_skill_dir(skill.source, folder / skill.id));
  }
  SkillsRegistry next = registry;
  for (const BatchSkillInstall& skill : skills) {
    if (Status m = write_marker(folder / skill.id); !m) {
      return fail("标记技能安装事务失败: {}", m.error());
    }
    const fs::path target = skills_dir / skill.id;
    // Renaming onto a folder that already has content fails, so an installed skill is not
    // overwritten.
    fs::rename(folder / skill.id, target, ec);
    // Folders moved earlier in this loop carry the marker and are rolled back; a folder that was
    // already at the target has none and is left alone. The result of recovery is dropped so that
    // the rename error, still in ec, is the one reported.
    if (ec) {
      (void)recover_batch_skill_installs();
      return fail("提交技能安装目录失败: {}", ec.message());
    }
    SkillEntry entry = skill.entry;
    // Both flags are read from the folder in its final place, whatever the caller's entry said.
    entry.has_skill_md = has_skill_md(target);
    entry.requires_python = skill_requires_python(target);
    next.skills.push_back(std::move(entry));
  }
  // The phase only records progress: recovery does not read it and goes by the registry.
  record.phase = "directories_moved";
  if (Status w = write_batch_record(folder, record); !w) {
    return fail("更新技能安装事务失败: {}", w.error());
  }
  // Once this save succeeds, every id is registered and an interrupted run is completed by
  // recovery; before it, the same run is rolled back. The name is passed on so that recovery can
  // find the save's temporary file.
  if (Status saved = save_skills_registry_atomic(next, name); !saved) {
    (void)recover_batch_skill_installs();
    return saved;
  }
  record.phase = "registry_committed";
  if (Status w = write_batch_record(folder, record); !w) {
    return fail("更新技能安装事务失败: {}", w.error());
  }
  // The markers go before the transaction folder does. If the record vanished first, recovery
  // could no longer find them and the listing would hide these skills for good.
  for (const BatchSkillInstall& skill : skills) {
    fs::remove(skills_dir / skill.id / std::string(kPendingMarkerName), ec);
    if (ec) return fail("完成技能安装事务失败: {}", ec.message());
  }
  fs::remove_all(folder, ec);
  if (ec) return fail("清理技能安装暂存目录失败: {}", ec.message());
  return remove_empty_root(skills_dir / std::string(kBatchStagingName),
                           "读取技能安装暂存目录失败: ", "清理技能安装暂存根失败: ");
}

bool skill_transactions_staged() {
  const fs::path dir = skills_component_dir();
  // Only tests for presence, so a root that holds nothing but a stray file also gives true.
  return path_entry_exists(dir / std::string(kBatchStagingName)) ||
         path_entry_exists(dir / std::string(kPluginStagingName));
}

// Can be stopped and run again: each folder's record is removed only after its ids are dealt with,
// and ids whose marker is already gone are skipped. The first error ends the run and leaves that
// transaction, and those not yet reached, for the next one.
Status recover_batch_skill_installs() {
  NUVRA_TRY_LET(SkillsRegistryLock lock, lock_skills_registry());
  NUVRA_TRY_LET(fs::path skills_dir, ensure_skills_dir());
  const fs::path root = skills_dir / std::string(kBatchStagingName);
  if (!path_entry_exists(root)) return ok();
  NUVRA_TRY_LET(SkillsRegistry registry, read_skills_registry());
  std::set<std::string> ids;
  for (const SkillEntry& entry : registry.skills) ids.insert(entry.id);
  NUVRA_TRY_LET(auto entries,
                list_entries(root, "读取技能安装暂存目录失败: ", "读取技能安装事务失败: "));
  for (const fs::directory_entry& entry : entries) {
    std::error_code ec;
    const fs::file_status status = entry.symlink_status(ec);
    if (ec) return fail("读取技能安装事务失败: {}", ec.message());
    // Links are not followed. Files and links are passed over and stay, which also keeps the
    // staging root.
    if (!fs::is_directory(status)) continue;
    const fs::path folder = entry.path();
    const fs::path record_path = folder / std::string(kTransactionFileName);
    auto text = storage::read_file_if_exists(record_path);
    if (!text) return fail("读取技能安装事务标记失败: {}", text.error());
    if (*text) {
      auto record = from_json_text<SkillBatchInstallTransaction>(**text);
      if (!record) return fail("解析技能安装事务标记失败: {}", record.error());
      if (record->schema_version != 1) return fail("不支持的技能安装事务版本");
      // The record belongs to a registry at another path. Judging it by this one could delete
      // folders which that registry lists, so it is refused and left in place.
      if (record->registry_path != skills_registry_file()) {
        return fail("技能安装事务注册表路径不匹配");
      }
      // All or nothing: with "one" and "two" registered but "three" missing, all three are rolled
      // back. An empty id list counts as committed and touches nothing.
      const bool committed = std::all_of(record->skill_ids.begin(), record->skill_ids.end(),
                                         [&](const std::string& id) { return ids.contains(id); });
      for (const std::string& id : record->skill_ids) {
        const fs::path target = skills_dir / id;
        // Without the marker the folder was either completed earlier or never moved in by this
        // transaction, so it must not be deleted.
        if (!path_entry_exists(target / std::string(kPendingMarkerName))) continue;
        if (committed) {
          fs::remove(target / std::string(kPendingMarkerName), ec);
          if (ec) return fail("完成技能安装事务失败: {}", ec.message());
        } else {
          fs::remove_all(target, ec);
          if (ec) return fail("回滚技能安装目录失败: {}", ec.message());
        }
      }
    }
    fs::remove_all(folder, ec);
    if (ec) return fail("清理技能安装暂存目录失败: {}", ec.message());
    // A save killed between its write and its rename leaves this transaction's temporary file.
    fs::remove(skills_dir / (".skills-registry-" + folder.filename().string() + ".tmp"), ec);
  }
  return remove_empty_root(root, "读取技能安装暂存目录失败: ", "清理技能安装暂存根失败: ");
}

Status commit_plugin_skill_output(std::string_view skill_id, const fs::path& produced,
                                  const SkillEntry& new_entry) {
  NUVRA_TRY_LET(SkillsRegistryLock lock, lock_skills_registry());
  NUVRA_TRY_LET(fs::path skills_dir, ensure_skills_dir());
  // The prefix keeps this token, and with it the name of the registry's temporary file, distinct
  // from that of a batch.
  const std::string name = "plugin-" + transaction_folder_name();
  const fs::path folder = skills_dir / std::string(kPluginStagingName) / name;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("创建插件技能事务失败: {}", ec.message());
  // No record exists yet and nothing has been moved, so a failed copy is undone by deleting the
  // staging folder alone.
  if (Status copied = copy_skill_dir(produced, folder / "next"); !copied) {
    remove_tree_quietly(folder);
    return copied;
  }
  if (Status m = write_marker(folder / "next"); !m) {
    return fail("标记插件技能事务失败: {}", m.error());
  }
  // Holds the whole entry and not just the id: when a skill is replaced, its id is in the registry
  // before and after, so only the content can tell whether the save took place.
  PluginSkillInstallTransaction record{1, std::string(skill_id), new_entry};
  if (Status w = storage::write_file_atomic(folder / std::string(kTransactionFileName),
                                            to_json_text(record, json::Style::kPretty));
      !w) {
    return fail("写入插件技能事务失败: {}", w.error());
  }
  const fs::path target = skills_dir / std::string(skill_id);
  // The old folder has to move out first, as a rename does not replace a folder with content. A
  // stop between the two renames leaves no skill at the target, and recovery then moves "previous"
  // back.
  if (path_entry_exists(target)) {
    fs::rename(target, folder / "previous", ec);
    if (ec) return fail("暂存现有插件技能失败: {}", ec.message());
  }
  fs::rename(folder / "next", target, ec);
  if (ec) {
    if (path_entry_exists(folder / "previous")) {
      std::error_code back;
      fs::rename(folder / "previous", target, back);
    }
    remove_tree_quietly(folder);
    return fail("提交插件技能目录失败: {}", ec.message());
  }
  NUVRA_TRY_LET(SkillsRegistry registry, read_skills_registry());
  // An existing entry is overwritten where it stands, so the order of the registry does not
  // change.
  if (SkillEntry* existing = find_entry(registry, skill_id)) {
    *existing = new_entry;
  } else {
    registry.skills.push_back(new_entry);
  }
  if (Status saved = save_skills_registry_atomic(registry, name); !saved) {
    (void)recover_plugin_skill_outputs();
    return saved;
  }
  // Recovery does the finishing work: it finds the saved entry equal to the record, clears the
  // marker and deletes the staging folder with the old content. It looks at every plugin
  // transaction, so an older one that it refuses makes this call return an error too.
  return recover_plugin_skill_outputs();
}

Status recover_plugin_skill_outputs() {
  NUVRA_TRY_LET(SkillsRegistryLock lock, lock_skills_registry());
  NUVRA_TRY_LET(fs::path skills_dir, ensure_skills_dir());
  const fs::path root = skills_dir / std::string(kPluginStagingName);
  if (!path_entry_exists(root)) return ok();
  NUVRA_TRY_LET(SkillsRegistry registry, read_skills_registry());
  NUVRA_TRY_LET(auto entries,
                list_entries(root, "读取插件技能事务目录失败: ", "读取插件技能事务失败: "));
  for (const fs::directory_entry& entry : entries) {
    std::error_code ec;
    const fs::file_status status = entry.symlink_status(ec);
    if (ec) return fail("读取插件技能事务失败: {}", ec.message());
    if (!fs::is_directory(status)) continue;
    const fs::path folder = entry.path();
    auto text = storage::read_file_if_exists(folder / std::string(kTransactionFileName));
    if (!text) return fail("读取插件技能事务标记失败: {}", text.error());
    if (*text) {
      auto record = from_json_text<PluginSkillInstallTransaction>(**text);
      if (!record) return fail("解析插件技能事务标记失败: {}", record.error());
      if (record->schema_version != 1) return fail("不支持的插件技能事务版本");
      const fs::path target = skills_dir / record->skill_id;
      const fs::path previous = folder / "previous";
      const fs::path marker = target / std::string(kPendingMarkerName);
      const SkillEntry* stored = find_entry(registry, record->skill_id);
      // Compares the full JSON of both entries; a difference in the update time alone means that
      // this transaction was not saved.
      const bool committed = stored && to_json_value(*stored) == to_json_value(record->new_entry);
      if (committed) {
        if (path_entry_exists(marker)) {
          fs::remove(marker, ec);
          if (ec) return fail("清理插件技能提交标记失败: {}", ec.message());
        }
      } else if (path_entry_exists(previous)) {
        // With "previous" present, whatever is at the target is the new copy, or nothing if the
        // run stopped between the two renames.
        if (path_entry_exists(target)) {
          fs::remove_all(target, ec);
          if (ec) return fail("回滚插件技能目录失败: {}", ec.message());
        }
        fs::rename(previous, target, ec);
        if (ec) return fail("恢复插件技能目录失败: {}", ec.message());
      } else if (path_entry_exists(marker)) {
        // There was no old folder to restore, and the marker shows that the target came from an
        // unfinished install. With neither "previous" nor a marker, nothing had been moved and the
        // target is left as it is.
        fs::remove_all(target, ec);
        if (ec) return fail("回滚插件技能目录失败: {}", ec.message());
      }
    }
    // Must come after the restore, because this also deletes "previous".
    fs::remove_all(folder, ec);
    if (ec) return fail("清理插件技能事务失败: {}", ec.message());
    fs::remove(skills_dir / (".skills-registry-" + folder.filename().string() + ".tmp"), ec);
  }
  return remove_empty_root(root, "读取插件技能事务根失败: ", "清理插件技能事务根失败: ");
}

// A folder with its own SKILL.md is taken as a skill and not searched further; one without is
// treated as a cluster and searched one level down. An unreadable cluster fails the whole listing.
Result<std::vector<fs::path>> list_installed_skill_dirs(const fs::path& root) {
  std::vector<fs::path> kept;
  auto usable = [](const fs::directory_entry& entry) {
    // A real folder, not a link to one. The type the listing read spares an lstat per entry;
    // where the file system gives none, both calls look at the entry itself.
    std::error_code ec;
    // Asked before is_directory, which follows links and would accept a link to a folder.
    if (entry.is_symlink(ec) || ec) return false;
    if (!entry.is_directory(ec) || ec) return false;
    if (is_hidden_entry_name(entry.path())) return false;
    return !path_entry_exists(entry.path() / std::string(kPendingMarkerName));
  };
  NUVRA_TRY_LET(auto entries,
                list_entries(root, "读取 skills 目录失败: ", "读取 skills 目录项失败: "));
  for (const fs::directory_entry& entry : entries) {
    if (!usable(entry)) continue;
    if (has_skill_md(entry.path())) {
      kept.push_back(entry.path());
      continue;
    }
    NUVRA_TRY_LET(
        auto members,
        list_entries(entry.path(), "读取 skill 集群目录失败: ", "读取 skill 集群目录项失败: "));
    for (const fs::directory_entry& member : members) {
      if (usable(member) && has_skill_md(member.path())) kept.push_back(member.path());
    }
  }
  // Each path's text made once, not at every comparison.
  std::vector<std::pair<std::string, fs::path>> keyed;
  keyed.reserve(kept.size());
  // The cast moves nothing by itself: the path is moved inside emplace_back, after path_text has
  // returned, so the order of the arguments does not matter.
  for (fs::path& path : kept) keyed.emplace_back(path_text(path), std::move(path));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < keyed.size(); ++i) kept[i] = std::move(keyed[i].second);
  return kept;
}

}  // namespace nuvra::commands::skills
