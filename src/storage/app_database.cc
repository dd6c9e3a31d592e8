// Connection settings, first-open migrations per path, integrity check and backup of app.db.
#include "storage/app_database.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "storage/migrations.h"
#include "storage_plane/roots.h"
#include "utils/time.h"

namespace nuvra::storage {

namespace {

// Migration state of one path in this process.
struct PathState {
  std::mutex mutex;
  std::atomic<std::uint64_t> migrated_generation{0};
};

std::shared_ptr<PathState> path_state(const std::filesystem::path& path) {
  static std::mutex* mutex = new std::mutex();
  static auto* states = new std::map<std::string, std::shared_ptr<PathState>>();
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  std::string key = (ec ? path : absolute).lexically_normal().string();
  std::lock_guard lock(*mutex);
  auto& state = (*states)[key];
  if (!state) state = std::make_shared<PathState>();
  return state;
}

Status create_parent(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) return ok();
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return fail("create database folder {} failed: {}", parent.string(), ec.message());
  return ok();
}

Status migrate_once(Connection& connection, const std::filesystem::path& path) {
  std::shared_ptr<PathState> state = path_state(path);
  std::uint64_t generation = app_migrations_generation();
  if (state->migrated_generation.load(std::memory_order_acquire) == generation) return ok();
  std::lock_guard lock(state->mutex);
  generation = app_migrations_generation();
  if (state->migrated_generation.load(std::memory_order_acquire) == generation) return ok();
  NUVRA_TRY(apply_app_db_migrations(connection));
  // Planner statistics are advice; a failure here must not refuse the connection.
  (void)connection.exec("PRAGMA optimize");
  state->migrated_generation.store(generation, std::memory_order_release);
  return ok();
}

// Switching a fresh file to WAL needs its exclusive lock, and SQLite answers a busy switch at
// once (sometimes only by returning the old mode) instead of calling the busy handler, so
// concurrent first opens retry here within the same 10 s budget.
Status switch_to_wal(Connection& connection) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    std::string failure;
    bool retry = false;
    {
      Statement pragma;
      NUVRA_TRY_ASSIGN(pragma, connection.prepare("PRAGMA journal_mode = WAL"));
      Result<StepResult> step = pragma.step();
      if (!step) {
        int code = sqlite3_errcode(connection.handle()) & 0xff;
        retry = code == SQLITE_BUSY || code == SQLITE_LOCKED;
        failure = std::move(step).error().text();
      } else if (*step == StepResult::kRow) {
        std::string mode = pragma.column_text(0);
        if (mode == "wal") return ok();
        retry = true;
        failure = fmt::format("journal_mode stayed {}", mode);
      } else {
        failure = "journal_mode returned no row";
      }
    }
    if (!retry || std::chrono::steady_clock::now() >= deadline) return fail(std::move(failure));
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace

Status apply_connection_settings(Connection& connection) {
  if (sqlite3_busy_timeout(connection.handle(), kBusyTimeoutMs) != SQLITE_OK) {
    return fail("初始化 SQLite pragma 失败: {}", connection.error_message());
  }
  if (Status s = switch_to_wal(connection); !s) {
    return fail("初始化 SQLite pragma 失败: {}", s.error().text());
  }
  if (Status s = connection.exec("PRAGMA synchronous = NORMAL;"); !s) {
    return fail("初始化 SQLite pragma 失败: {}", s.error().text());
  }
  if (Status s = connection.exec("PRAGMA wal_autocheckpoint = 1000;"); !s) {
    return fail("设置 SQLite wal_autocheckpoint 失败: {}", s.error().text());
  }
  if (Status s = connection.exec("PRAGMA journal_size_limit = 67108864;"); !s) {
    return fail("设置 SQLite journal_size_limit 失败: {}", s.error().text());
  }
  if (Status s = connection.exec("PRAGMA foreign_keys = ON;"); !s) {
    return fail("初始化 SQLite pragma 失败: {}", s.error().text());
  }
  return ok();
}

Result<Connection> open_configured_database(const std::filesystem::path& path) {
  // The folder almost always exists; look for it only when the open fails.
  Result<Connection> connection = Connection::open(path);
  if (!connection) {
    // Another thread may have created the folder since our attempt, so always open again.
    if (path.parent_path().empty()) return connection;
    NUVRA_TRY(create_parent(path));
    connection = Connection::open(path);
    if (!connection) return connection;
  }
  NUVRA_TRY(apply_connection_settings(*connection));
  return connection;
}

Result<Connection> open_opc_database(const std::filesystem::path& path) {
  Connection connection;
  NUVRA_TRY_ASSIGN(connection, open_configured_database(path));
  NUVRA_TRY(migrate_once(connection, path));
  return connection;
}

Result<Connection> open_app_database() { return open_opc_database(storage_plane::app_db_path()); }

Result<Connection> open_app_database_connection() { return open_app_database(); }

Result<Connection> open_app_db_connection() { return open_app_database(); }

Result<std::string> integrity_check(Connection& connection, IntegrityCheckMode mode) {
  Statement check;
  NUVRA_TRY_ASSIGN(
      check, connection.prepare(mode == IntegrityCheckMode::kQuick ? "PRAGMA quick_check"
                                                                   : "PRAGMA integrity_check"));
  std::string text;
  for (;;) {
    StepResult r = StepResult::kDone;
    NUVRA_TRY_ASSIGN(r, check.step());
    if (r == StepResult::kDone) break;
    if (!text.empty()) text += '\n';
    text += check.column_text(0);
  }
  return text;
}

Result<AppDatabaseBackup> backup_database(Connection& source,
                                          const std::filesystem::path& destination) {
  std::error_code ec;
  if (std::filesystem::path parent = destination.parent_path(); !parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail("create SQLite backup folder failed: {}", ec.message());
  }
  if (std::filesystem::exists(std::filesystem::symlink_status(destination, ec))) {
    return fail("SQLite backup destination already exists: {}", destination.string());
  }
  if (Status s = source.exec("PRAGMA wal_checkpoint(TRUNCATE)"); !s) {
    return fail("SQLite backup failed: {}", s.error().text());
  }
  (void)source.exec("PRAGMA optimize;");
  {
    Statement vacuum;
    NUVRA_TRY_ASSIGN(vacuum, source.prepare("VACUUM main INTO ?1"));
    NUVRA_TRY(vacuum.bind_text(1, destination.string()));
    if (Status s = vacuum.run(); !s) return fail("SQLite backup failed: {}", s.error().text());
  }

  AppDatabaseBackup backup;
  {
    Connection copy;
    NUVRA_TRY_ASSIGN(copy, Connection::open(destination, /*read_only=*/true));
    NUVRA_TRY_ASSIGN(backup.integrity_check, integrity_check(copy, IntegrityCheckMode::kFull));
  }
  backup.generated_at = now_rfc3339();
  backup.database_path = source.path().string();
  backup.backup_path = destination.string();
  backup.size_bytes = std::filesystem::file_size(destination, ec);
  if (ec) return fail("SQLite backup failed: {}", ec.message());
  backup.method = "wal_checkpoint+vacuum_into";
  return backup;
}

Result<AppDatabaseBackup> backup_app_database(const std::filesystem::path& destination) {
  Connection connection;
  NUVRA_TRY_ASSIGN(connection, open_app_database());
  return backup_database(connection, destination);
}

}  // namespace nuvra::storage
