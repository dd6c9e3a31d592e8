// Opening app.db (and any database file with the same settings): the connection pragmas, the
// connections reused within the process, the first-open migrations per path and process, the
// integrity check and the backup copy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::storage {

inline constexpr int kBusyTimeoutMs = 10000;
inline constexpr int kWalAutocheckpointPages = 1000;
inline constexpr std::int64_t kJournalSizeLimitBytes = 67108864;

// The settings every connection gets: busy timeout 10 s, WAL, synchronous NORMAL,
// wal_autocheckpoint 1000, journal_size_limit 64 MiB, foreign keys on. Errors:
// "设置 SQLite wal_autocheckpoint 失败: ", "设置 SQLite journal_size_limit 失败: " or
// "初始化 SQLite pragma 失败: " followed by the database error.
Status apply_connection_settings(Connection& connection);

// A connection of the caller's own with the settings above and nothing else (no migrations);
// for database files other than app.db. Creates the parent folder when missing.
//
// Connections are reused within the process: when its owner drops it, a connection goes back
// to an idle list for its path (rolled back if a transaction was left open, its statements
// reset, the settings above restored; one with attached or temporary databases, or no longer
// in WAL mode, is closed instead). Closing a process's last connection to a WAL database
// checkpoints it and removes the WAL, so per-call closes would do that every time. Idle
// connections are not handed out in a child after fork() (nor closed there), nor after the
// file or its -shm index at the path was removed or replaced.
Result<Connection> open_configured_database(const std::filesystem::path& path);

// Closes every idle connection of the process (in-use ones are closed when dropped): the last
// one of a database checkpoints it. For tests and orderly shutdown.
void close_idle_connections();

// open_configured_database's connection; on the first open of the path in the process (and again
// after more migrations were registered) applies the missing migrations, then
// "PRAGMA optimize". Threads opening the same path at once wait for that one run. The error is
// the open's, a pragma's or a migration's text.
Result<Connection> open_opc_database(const std::filesystem::path& path);

// open_opc_database(storage_plane::app_db_path()). Other names for it elsewhere:
// open_app_database_connection, open_app_db_connection.
Result<Connection> open_app_database();

enum class IntegrityCheckMode { kQuick, kFull };

// "PRAGMA quick_check" or "PRAGMA integrity_check"; the result rows joined with "\n" ("ok" for
// a sound file). An error only when the check itself cannot run.
Result<std::string> integrity_check(Connection& connection,
                                    IntegrityCheckMode mode = IntegrityCheckMode::kFull);

struct AppDatabaseBackup {
  std::uint32_t schema_version = 1;
  std::string generated_at;  // now_rfc3339()
  std::string database_path;
  std::string backup_path;
  std::uint64_t size_bytes = 0;
  std::string method;           // "wal_checkpoint+vacuum_into"
  std::string integrity_check;  // the copy's "PRAGMA integrity_check" text
};

// Copies the open database to `destination`: creates its folder, refuses an existing file
// ("SQLite backup destination already exists: <path>"), runs "PRAGMA wal_checkpoint(TRUNCATE)",
// "PRAGMA optimize;" and "VACUUM main INTO ?1", then checks the copy.
Result<AppDatabaseBackup> backup_database(Connection& source,
                                          const std::filesystem::path& destination);
// backup_database over open_app_database().
Result<AppDatabaseBackup> backup_app_database(const std::filesystem::path& destination);

}  // namespace nuvra::storage
