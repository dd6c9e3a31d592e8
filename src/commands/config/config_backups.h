// Configuration backups and backup preferences: snapshots of the app-connections sidecar in
// timestamped folders under the configuration snapshot folder, their listing, restore (after a
// safety backup) and deletion, and the stored root of all backups.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/config/settings_values.h"
#include "domain/operations/audit_timeline.h"
#include "utils/error.h"
#include "utils/record.h"
#include "utils/time.h"

namespace nuvra::commands::config {

struct BackupPreferencesInput {
  std::optional<std::string> backup_root_dir;
  std::optional<std::string> strategy;
};
NUVRA_RECORD(BackupPreferencesInput, "BackupPreferencesInput",
             field("backupRootDir", &T::backup_root_dir), field("strategy", &T::strategy))

// The metadata of one backup ("meta.json"), the record the operations timeline reads too.
using ConfigBackupEntry = domain::operations::ConfigBackupEntry;

std::filesystem::path backup_preferences_path();  // <data>/backup-preferences.json
BackupPreferences load_backup_preferences();
Result<BackupPreferences> validate_backup_preferences(const BackupPreferencesInput& input);
std::filesystem::path config_snapshot_dir();
std::filesystem::path database_backup_dir();
Result<std::filesystem::path> ensure_config_snapshot_dir();

// "%Y%m%d%H%M%S%3f" of the UTC time: 17 digits.
std::string backup_id_for(Timestamp time);
Result<ConfigBackupEntry> make_config_backup(std::optional<std::string> note);
Result<std::vector<ConfigBackupEntry>> list_config_backup_entries();
Status check_backup_id(std::string_view id);
Result<std::optional<std::filesystem::path>> resolve_backup_dir(std::string_view id);
// The snapshot folder and whether it has the current form ("nuvra-config"; "openclaw" is the
// legacy one).
Result<std::pair<std::filesystem::path, bool>> find_config_snapshot_dir(
    const std::filesystem::path& backup);
Status copy_snapshot_file(const std::filesystem::path& source, const std::filesystem::path& target);
Status restore_config_snapshot(const std::filesystem::path& snapshot,
                               const std::filesystem::path& target, bool current_form);
// Bytes of the regular files below the folder; links are neither counted nor followed.
std::uint64_t backup_dir_size(const std::filesystem::path& folder);

// The commands' bodies; all but the readers pass the read-only guard first.
BackupPreferences get_backup_preferences();
Result<BackupPreferences> save_backup_preferences(const BackupPreferencesInput& input);
Result<ConfigBackupEntry> create_config_backup(std::optional<std::string> note);
Result<std::vector<ConfigBackupEntry>> list_config_backups();
Result<std::string> restore_config_backup(std::string_view backup_id);
Result<std::string> delete_config_backup(std::string_view backup_id);

}  // namespace nuvra::commands::config
