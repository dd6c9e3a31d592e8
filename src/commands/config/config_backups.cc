// Configuration backups and backup preferences.
#include "commands/config/config_backups.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "commands/config/config_files.h"
#include "commands/config/config_paths.h"
#include "commands/config/settings_storage.h"
#include "storage/atomic_file.h"
#include "storage/manager_audit_log.h"
#include "storage/read_only_guard.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/state_layout.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::commands::config {

namespace fs = std::filesystem;

namespace {

// Copies the app-connections sidecar from the runtime state folder into timestamped folders, and
// puts it back on request. The folders' place comes from load_backup_preferences, which is read
// again on each lookup, so a saved root takes effect at the next call. The command bodies that
// change something pass the read-only guard, do their work through the helpers here and write an
// audit line once it has succeeded. Restore chains most helpers: check the id, find the folder,
// find the snapshot, take a safety backup, then replace the live file.
constexpr std::uint32_t kBackupPreferencesVersion = 1;
constexpr std::string_view kSidecarName = "app-connections.json";
// Together with the bare id this allows 1000 folder names for one millisecond: the id itself, then
// "-1" to "-999".
constexpr int kMaxSuffix = 999;

BackupPreferences default_backup_preferences() { return backup_layout(backups_root()); }

// Looks at the entry itself, so a link to a regular file is not regular here. A missing path or a
// failed lookup also gives false.
bool is_regular_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

// Unlike the check above, this one follows links: a link to a folder counts as a folder. Errors
// read as "not there".
bool folder_exists(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace

fs::path backup_preferences_path() { return storage_plane::data_dir() / "backup-preferences.json"; }

Result<BackupPreferences> validate_backup_preferences(const BackupPreferencesInput& input) {
  // An absent strategy counts as "safe_full", the one accepted value.
  if (input.strategy.value_or("safe_full") != "safe_full") {
    return fail("当前版本暂不支持可靠的增量备份，请继续使用安全全量快照。");
  }
  fs::path root = backups_root();
  // A missing or blank root keeps the default; otherwise outer blanks are cut, so "  /srv/b  "
  // becomes "/srv/b".
  if (input.backup_root_dir && !is_blank(*input.backup_root_dir)) {
    root = fs::path(std::string(trim(*input.backup_root_dir)));
  }
  // A relative root would point to another place whenever the process runs with another working
  // directory.
  if (!root.is_absolute()) return fail("备份目录必须是绝对路径");
  return backup_layout(root);
}

// Reports no error to the caller: an unreadable file, a missing one, an unknown record and a
// refused value all lead to the default layout.
BackupPreferences load_backup_preferences() {
  const fs::path path = backup_preferences_path();
  Result<std::optional<std::string>> text = storage::read_file_if_exists(path);
  if (!text) {
    NUVRA_LOG_WARN(kSettingsLogTarget, "[备份偏好] 读取失败，使用默认目录: {}", text.error());
    return default_backup_preferences();
  }
  if (!*text) return default_backup_preferences();
  // The whole record must read; only its root and strategy are trusted, the rest is rebuilt.
  std::optional<BackupPreferences> stored = read_versioned_storage<BackupPreferences>(
      **text, "backup preferences", kBackupPreferencesVersion);
  if (!stored) return default_backup_preferences();
  // Stored values pass the same validation as new input, so a hand-edited file cannot bring in a
  // relative root. A refused strategy drops the stored root too, because the whole record falls
  // back.
  Result<BackupPreferences> valid =
      validate_backup_preferences({stored->backup_root_dir, stored->strategy});
  return valid ? *valid : default_backup_preferences();
}

fs::path config_snapshot_dir() { return load_backup_preferences().config_snapshot_dir; }
fs::path database_backup_dir() { return load_backup_preferences().database_backup_dir; }

Result<fs::path> ensure_config_snapshot_dir() {
  const fs::path dir = config_snapshot_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("创建备份目录失败: {}", ec.message());
  return dir;
}

// Fixed-width fields make text order equal to time order for four-digit years. For example
// 2025-01-02T03:04:05.678901 is floored to .678 and gives "20250102030405678".
std::string backup_id_for(Timestamp time) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(time);
  const auto day = floor<days>(ms);
  const year_month_day ymd(day);
  // The difference to the start of the day is the time since midnight, which hh_mm_ss splits into
  // hours, minutes, seconds and milliseconds.
  const hh_mm_ss<milliseconds> hms(ms - day);
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}{:03}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

namespace {

// The checks and folder of copy_snapshot_file; false when there is nothing to copy.
Result<bool> prepare_snapshot_copy(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  // The status is that of the entry itself, so a dangling link counts as present and is refused by
  // the next check instead of passing as "nothing to copy".
  if (!fs::exists(fs::symlink_status(source, ec))) return false;
  if (!is_regular_no_follow(source)) return fail("配置快照源不是文件: {}", source.string());
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail("创建配置快照目录失败: {}", ec.message());
  return true;
}

// Restores replace the live sidecar through a temporary file and a rename, so a reader (or a
// crash) never meets half a sidecar.
Status replace_with_snapshot_file(const fs::path& source, const fs::path& target) {
  NUVRA_TRY_LET(bool present, prepare_snapshot_copy(source, target));
  if (!present) return ok();
  Result<std::optional<std::string>> bytes = storage::read_file_if_exists(source);
  // The source was present a moment ago; if it has vanished since, the read succeeds with an empty
  // optional, which has no error text of its own, so a fixed one is used.
  if (!bytes || !*bytes) {
    return fail("复制配置快照文件失败: {}",
                bytes ? std::string("No such file or directory") : bytes.error().text());
  }
  if (Status copied = storage::write_file_atomic(target, **bytes); !copied) {
    return fail("复制配置快照文件失败: {}", copied.error());
  }
  return ok();
}

}  // namespace

// An absent source is a success that leaves the target untouched. The copy writes straight into
// the target; make_config_backup uses it on a folder it has just created, while restores take the
// atomic variant above.
Status copy_snapshot_file(const fs::path& source, const fs::path& target) {
  NUVRA_TRY_LET(bool present, prepare_snapshot_copy(source, target));
  if (!present) return ok();
  std::error_code ec;
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail("复制配置快照文件失败: {}", ec.message());
  return ok();
}

// Entries whose status or size cannot be read are left out rather than failing the whole count,
// and a folder that cannot be opened counts as 0.
std::uint64_t backup_dir_size(const fs::path& folder) {
  std::uint64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return 0;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      ec.clear();
      continue;
    }
    const fs::file_status status = it->symlink_status(ec);
    if (ec) {
      ec.clear();
      continue;
    }
    // Links stand for other paths: neither counted nor entered (the iterator does not follow
    // directory links by default).
    if (status.type() != fs::file_type::regular) continue;
    const std::uintmax_t size = it->file_size(ec);
    if (ec) {
      ec.clear();
      continue;
    }
    // The sum sticks at the maximum instead of wrapping: with 10 bytes of room left, a file of 20
    // sets the total to the maximum.
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - total;
    total = size > room ? std::numeric_limits<std::uint64_t>::max() : total + size;
  }
  return total;
}

// Does not check the read-only guard itself; both callers in this file, create and restore, do so
// before calling.
Result<ConfigBackupEntry> make_config_backup(std::optional<std::string> note) {
  // The id is taken once, so retries for a used name vary only the suffix, as in
  // "20250102030405678-1".
  const std::string base = backup_id_for(now());
  NUVRA_TRY_LET(fs::path root, ensure_config_snapshot_dir());
  std::string id;
  fs::path folder;
  for (int suffix = 0; suffix <= kMaxSuffix && id.empty(); ++suffix) {
    const std::string candidate = suffix == 0 ? base : fmt::format("{}-{}", base, suffix);
    const fs::path path = root / candidate;
    // mkdir refuses an existing name, so two backups of one millisecond get distinct folders.
    if (::mkdir(path.c_str(), 0755) == 0) {
      id = candidate;
      folder = path;
    } else if (errno != EEXIST) {
      // Only a used name is worth another try; causes such as missing permission would fail for
      // the other suffixes too.
      return fail("创建备份目录失败: {}",
                  std::error_code(errno, std::generic_category()).message());
    }
  }
  if (id.empty()) return fail("创建备份目录失败: 时间戳重名次数过多");

  const fs::path source = runtime_state_dir();
  std::error_code ec;
  // Without a runtime folder the backup is still made, but holds only its metadata.
  if (fs::exists(source, ec)) {
    if (!fs::is_directory(source, ec)) {
      return fail("Source path is not a directory: {}", source.string());
    }
    // This folder is made even when the sidecar is absent. Its presence marks the current form,
    // and restore_config_snapshot reads "folder without sidecar" as an order to remove the live
    // one.
    fs::create_directories(folder / "nuvra-config", ec);
    if (ec) return fail("创建配置备份目录失败: {}", ec.message());
    NUVRA_TRY(copy_snapshot_file(source / kSidecarName, folder / "nuvra-config" / kSidecarName));
  }

  ConfigBackupEntry entry;
  entry.id = id;
  entry.created_at = format_rfc3339(now());
  // Only an absent note gets the default; an empty one is kept as given.
  entry.note = note ? std::move(*note) : std::string("manual-backup");
  entry.backup_path = folder.string();
  // Measured before meta.json is written, so the recorded size covers the snapshot alone.
  entry.size_bytes = backup_dir_size(folder);
  // The folder is new and only this call writes into it: no reader can meet the file half
  // written except one listing it this moment, which takes it for a legacy entry.
  if (Status written = write_file_creating_parents(folder / "meta.json",
                                                   to_json_text(entry, json::Style::kPretty));
      !written) {
    return fail("写入备份元数据失败: {}", written.error());
  }
  return entry;
}

Result<std::vector<ConfigBackupEntry>> list_config_backup_entries() {
  NUVRA_TRY_LET(fs::path root, ensure_config_snapshot_dir());
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return fail("读取备份目录失败: {}", ec.message());
  std::vector<ConfigBackupEntry> entries;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail("读取备份目录项失败: {}", ec.message());
    // Stray files beside the backup folders are passed over.
    if (!it->is_directory(ec)) continue;
    const fs::path folder = it->path();
    Result<std::optional<std::string>> meta = storage::read_file_if_exists(folder / "meta.json");
    if (meta && *meta) {
      if (Result<ConfigBackupEntry> stored = from_json_text<ConfigBackupEntry>(**meta)) {
        entries.push_back(std::move(*stored));
        continue;
      }
    }
    const std::string name = folder.filename().string();
    // Reached when meta.json is missing, unreadable or not a full record. The folder name serves
    // as both id and time, and the size here includes whatever meta.json is there.
    entries.push_back({name, name, "legacy-backup", folder.string(), backup_dir_size(folder)});
  }
  // A failed step turns a directory iterator into the end iterator, so the loop stops before its
  // own check. Without this one a partial list would pass for a complete one.
  if (ec) return fail("读取备份目录项失败: {}", ec.message());
  std::sort(entries.begin(), entries.end(),
            [](const ConfigBackupEntry& a, const ConfigBackupEntry& b) {
              // Newest first by comparing the times as text; entries with equal text come in no
              // fixed order.
              return a.created_at > b.created_at;
            });
  return entries;
}

// The id becomes one path component under the snapshot folder. Separators could lead elsewhere,
// "." would name the snapshot folder itself and ".." its parent, which delete would then remove. A
// name such as "a..b" passes.
Status check_backup_id(std::string_view id) {
  const bool dots_only = std::all_of(id.begin(), id.end(), [](char c) { return c == '.'; });
  if (id.empty() || dots_only || id.find_first_of("/\\:") != std::string_view::npos) {
    return fail("备份 ID 无效");
  }
  return ok();
}

// Three outcomes: an error for a bad id or folder trouble, an empty optional when no such backup
// exists, or its path. The configured folder wins over the legacy one under the data directory.
Result<std::optional<fs::path>> resolve_backup_dir(std::string_view id) {
  NUVRA_TRY(check_backup_id(id));
  NUVRA_TRY_LET(fs::path root, ensure_config_snapshot_dir());
  const fs::path current = root / std::string(id);
  if (folder_exists(current)) return current;
  const fs::path legacy = storage_plane::backups_config_dir() / std::string(id);
  if (legacy != current && folder_exists(legacy)) return legacy;
  return std::optional<fs::path>();
}

// The current form wins when a backup holds both folders. Restore needs the flag to decide what a
// missing sidecar means.
Result<std::pair<fs::path, bool>> find_config_snapshot_dir(const fs::path& backup) {
  if (folder_exists(backup / "nuvra-config")) return std::pair(backup / "nuvra-config", true);
  if (folder_exists(backup / "openclaw")) return std::pair(backup / "openclaw", false);
  return fail("备份中缺少 Nuvra 配置快照目录");
}

Status restore_config_snapshot(const fs::path& snapshot, const fs::path& target,
                               bool current_form) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return fail("创建配置恢复目录失败: {}", ec.message());
  const fs::path saved = snapshot / kSidecarName;
  const fs::path live = target / kSidecarName;
  // A saved link counts as present here and then fails in the copy step; read as absent, it would
  // lead to the live file being removed.
  if (fs::exists(fs::symlink_status(saved, ec))) return replace_with_snapshot_file(saved, live);
  // A backup taken without the sidecar restores the state without one; a legacy snapshot
  // never held it, so the live file stays.
  if (current_form && is_regular_no_follow(live)) {
    fs::remove(live, ec);
    if (ec) return fail("移除旧配置文件失败: {}", ec.message());
  }
  return ok();
}

BackupPreferences get_backup_preferences() { return load_backup_preferences(); }

Result<BackupPreferences> save_backup_preferences(const BackupPreferencesInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("config.backup_preferences.save"));
  NUVRA_TRY_LET(BackupPreferences valid, validate_backup_preferences(input));
  struct Folder {
    fs::path path;
    std::string_view error;
  };
  // The data folder is needed for the preferences file itself; the root comes before its
  // subfolders so that a failure names the folder that caused it.
  for (const Folder& f : {Folder{storage_plane::data_dir(), "创建 Nuvra 数据目录失败: {}"},
                          Folder{valid.backup_root_dir, "创建备份根目录失败: {}"},
                          Folder{valid.config_snapshot_dir, "创建配置快照目录失败: {}"},
                          Folder{valid.database_backup_dir, "创建数据库备份目录失败: {}"}}) {
    std::error_code ec;
    fs::create_directories(f.path, ec);
    // The message is picked at run time, so fmt needs the runtime marker in place of its
    // compile-time format check.
    if (ec) return fail(fmt::format(fmt::runtime(f.error), ec.message()));
  }
  // Written last, so a root whose folders could not be created does not become the stored one.
  if (Status written = write_file_replacing_atomically(
          backup_preferences_path(), write_versioned_storage(valid, kBackupPreferencesVersion));
      !written) {
    return fail("保存备份偏好失败: {}", written.error());
  }
  storage::append_manager_audit_line(
      "config.backup_preferences.save",
      "root=" + valid.backup_root_dir + ",strategy=" + valid.strategy);
  return valid;
}

Result<ConfigBackupEntry> create_config_backup(std::optional<std::string> note) {
  NUVRA_TRY(storage::guard_read_only_write("config.backup.create"));
  NUVRA_LOG_INFO(kSettingsLogTarget, "[配置备份] 创建配置备份...");
  NUVRA_TRY_LET(ConfigBackupEntry entry, make_config_backup(std::move(note)));
  storage::append_manager_audit_line("config.backup.create", "id=" + entry.id);
  NUVRA_LOG_INFO(kSettingsLogTarget, "[配置备份] ✓ 备份创建成功: {}", entry.id);
  return entry;
}

Result<std::vector<ConfigBackupEntry>> list_config_backups() {
  return list_config_backup_entries();
}

Result<std::string> restore_config_backup(std::string_view raw_id) {
  NUVRA_TRY(storage::guard_read_only_write("config.backup.restore"));
  const std::string id(trim(raw_id));
  NUVRA_TRY(check_backup_id(id));
  NUVRA_TRY_LET(std::optional<fs::path> backup, resolve_backup_dir(id));
  if (!backup) return fail("备份不存在");
  NUVRA_TRY_LET(auto snapshot, find_config_snapshot_dir(*backup));
  // Comes after the lookups, so a wrong id leaves no extra backup behind, and before the restore,
  // so a failure here leaves the live sidecar as it was.
  NUVRA_TRY_LET(ConfigBackupEntry safety, make_config_backup("auto-before-restore-" + id));
  NUVRA_TRY(restore_config_snapshot(snapshot.first, runtime_state_dir(), snapshot.second));
  storage::append_manager_audit_line("config.backup.restore",
                                     "backup_id=" + id + ", snapshot_id=" + safety.id);
  return "配置已恢复（备份: " + id + "），恢复前快照: " + safety.id;
}

// Looks only in the configured snapshot folder, so legacy backups that restore can find are not
// reached. Deleting an id that does not exist succeeds and is audited as well.
Result<std::string> delete_config_backup(std::string_view raw_id) {
  NUVRA_TRY(storage::guard_read_only_write("config.backup.delete"));
  const std::string id(trim(raw_id));
  NUVRA_TRY(check_backup_id(id));
  NUVRA_TRY_LET(fs::path root, ensure_config_snapshot_dir());
  const fs::path folder = root / id;
  std::error_code ec;
  // Checks the entry itself, so a dangling link is found too; remove_all then deletes the link and
  // not what it points to.
  if (fs::exists(fs::symlink_status(folder, ec))) {
    fs::remove_all(folder, ec);
    if (ec) return fail("删除备份失败: {}", ec.message());
  }
  storage::append_manager_audit_line("config.backup.delete", "id=" + id);
  return std::string("备份已删除");
}

}  // namespace nuvra::commands::config
