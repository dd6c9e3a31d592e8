// The fixed values the settings commands share: identity defaults, workspace profiles, the
// backup folder layout, the runtime text-model variable names, and the agent's IDENTITY.md.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::config {

inline constexpr std::string_view kSettingsLogTarget = "nuvra::commands::config::settings_storage";

std::string_view default_assistant_name();     // "Nuvra"
std::string_view default_identity_master();    // "master"
std::string_view default_identity_timezone();  // "America/New_York"
std::string_view default_identity_city();      // "New York"
std::string_view default_identity_country();   // "United States"
std::string_view default_workspace_profile();  // "full"

// Exactly "full" or "focused" stays; anything else, other case included, is "full".
std::string normalize_workspace_profile(std::string_view profile);

inline constexpr std::string_view kIncrementalNote =
    "SQLite app.db uses safe full snapshots; incremental backup is not enabled in this build.";

// The effective backup preferences: a root folder and what lies below it.
struct BackupPreferences {
  std::string backup_root_dir;
  std::string config_snapshot_dir;
  std::string database_backup_dir;
  std::string strategy = "safe_full";
  bool incremental_supported = false;
  std::string incremental_note = std::string(kIncrementalNote);
};
NUVRA_RECORD(BackupPreferences, "BackupPreferences", field("backupRootDir", &T::backup_root_dir),
             field("configSnapshotDir", &T::config_snapshot_dir),
             field("databaseBackupDir", &T::database_backup_dir), field("strategy", &T::strategy),
             field("incrementalSupported", &T::incremental_supported),
             field("incrementalNote", &T::incremental_note))

// root, root/config, root/app-db, "safe_full", no incremental backups, and the note.
BackupPreferences backup_layout(const std::filesystem::path& root);

// One of the sixteen variables that steer the runtime text model (trimmed, upper-cased).
bool is_runtime_model_env_key(std::string_view key);

// <data>/state/identity/IDENTITY.md.
std::filesystem::path identity_markdown_path();
// The eleven lines of IDENTITY.md for the trimmed bot name.
std::string identity_markdown_text(std::string_view bot_name);
// Rewrites IDENTITY.md only when its text changes, through a temporary file and a rename.
// Errors: "创建目录失败({path}): {error}", "写入文件失败({path}): {error}".
Status write_identity_markdown(std::string_view bot_name);

}  // namespace nuvra::commands::config
