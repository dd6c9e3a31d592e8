// Connection settings, the per-path connection pools, first-open migrations per path,
// integrity check and backup of app.db.
#include "storage/app_database.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "storage/data_root_guard.h"
#include "storage/migrations.h"
#include "storage/settings_watch.h"
#include "storage_plane/roots.h"
#include "utils/time.h"

namespace nuvra::storage {

namespace {

// Migration state of one path in this process.
struct PathState {
  std::mutex mutex;
  std::atomic<std::uint64_t> migrated_generation{0};
};

std::string path_key(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return (ec ? path : absolute).lexically_normal().string();
}

std::shared_ptr<PathState> path_state(const std::filesystem::path& path) {
  static std::mutex* mutex = new std::mutex();
  static auto* states = new std::map<std::string, std::shared_ptr<PathState>>();
  std::string key = path_key(path);
  std::lock_guard lock(*mutex);
  auto& state = (*states)[key];
  if (!state) state = std::make_shared<PathState>();
  return state;
}

Status create_parent(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) return ok();
  NUVRA_TRY(check_data_root(path));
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
      NUVRA_TRY_LET(auto pragma, connection.prepare("PRAGMA journal_mode = WAL"));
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

// Idle connections kept per path; more than this are closed when handed back. Enough for the
// threads that work on one database at once (32 connection actions, say): each connection
// opened past the idle ones parses the whole schema again before its first statement.
constexpr std::size_t kMaxIdleConnections = 32;

struct FileIdentity {
  bool present = false;
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

FileIdentity identity_of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, st.st_dev, st.st_ino};
}

// The database file and its shared-memory index: when either was removed or replaced (a test
// deleting its data folder, a damaged cache set aside), idle connections belong to old files.
struct PathIdentity {
  FileIdentity db;
  FileIdentity shm;
  friend bool operator==(const PathIdentity&, const PathIdentity&) = default;
};

PathIdentity identity_of_path(const std::filesystem::path& path) {
  std::string db = path.string();
  return {identity_of(db), identity_of(db + "-shm")};
}

struct Pool;

// Hands connections back to the pool of the generation and process they were opened in.
class PoolHome final : public Connection::Home {
 public:
  PoolHome(std::shared_ptr<Pool> pool, std::uint64_t generation, pid_t pid)
      : pool_(std::move(pool)), generation_(generation), pid_(pid) {}
  void take_back(Connection&& connection) noexcept override;

 private:
  std::shared_ptr<Pool> pool_;
  std::uint64_t generation_;
  pid_t pid_;
};

struct Pool : std::enable_shared_from_this<Pool> {
  std::mutex mutex;
  pid_t pid = 0;
  std::uint64_t generation = 0;
  bool known = false;  // identity is of the files the idle connections have open
  PathIdentity identity;
  std::vector<Connection> idle;
  std::shared_ptr<PoolHome> home;

  // With the mutex held: starts a new generation; the idle connections are returned to close.
  std::vector<Connection> renew(pid_t self) {
    std::vector<Connection> old = std::move(idle);
    idle.clear();
    ++generation;
    pid = self;
    known = false;
    home = std::make_shared<PoolHome>(shared_from_this(), generation, self);
    return old;
  }
};

struct Pools {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Pool>> by_path;
};

// Never destroyed: threads may still hand connections back while the process exits.
Pools& pools() {
  static Pools* pools = new Pools();
  return *pools;
}

std::shared_ptr<Pool> pool_for(const std::filesystem::path& path) {
  std::string key = path_key(path);
  Pools& all = pools();
  std::lock_guard lock(all.mutex);
  auto& pool = all.by_path[key];
  if (!pool) pool = std::make_shared<Pool>();
  return pool;
}

// The settings a caller may have changed, read in one step (with the count of temporary
// objects) so that only what differs is set again: setting foreign_keys or query_only expires
// every prepared statement of the connection, and a reused connection is worth its cache.
constexpr std::string_view kSettingsQuery =
    "SELECT (SELECT count(*) FROM temp.sqlite_master), synchronous, journal_size_limit, "
    "query_only, journal_mode FROM pragma_synchronous, pragma_journal_size_limit, "
    "pragma_query_only, pragma_journal_mode";

// Returns the connection to the state of a fresh one, or false when it cannot be trusted.
bool reset_for_reuse(Connection& connection) {
  sqlite3* db = connection.handle();
  for (sqlite3_stmt* stmt = sqlite3_next_stmt(db, nullptr); stmt != nullptr;
       stmt = sqlite3_next_stmt(db, stmt)) {
    if (sqlite3_stmt_busy(stmt)) sqlite3_reset(stmt);
  }
  if (!sqlite3_get_autocommit(db)) {
    (void)connection.exec("ROLLBACK");
    if (!sqlite3_get_autocommit(db)) return false;
  }
  // Attached databases would be seen by the next user.
  if (sqlite3_db_name(db, 2) != nullptr) return false;
  // The settings are read back only after a use that ran something able to change them: the
  // read costs more than most uses' own statements.
  const bool touched = settings_may_have_changed(connection);
  std::int64_t temp_objects = 0;
  std::int64_t synchronous = 1;
  std::int64_t size_limit = kJournalSizeLimitBytes;
  std::int64_t query_only = 0;
  if (touched) {
    Result<Statement> settings = connection.prepare(kSettingsQuery);
    if (!settings) return false;
    Result<StepResult> row = settings->step();
    if (!row || *row != StepResult::kRow || settings->column_text(4) != "wal") return false;
    temp_objects = settings->column_int64(0);
    synchronous = settings->column_int64(1);
    size_limit = settings->column_int64(2);
    query_only = settings->column_int64(3);
  }
  if (temp_objects != 0) return false;
  if (sqlite3_busy_timeout(db, kBusyTimeoutMs) != SQLITE_OK) return false;
  sqlite3_wal_autocheckpoint(db, kWalAutocheckpointPages);
  int foreign_keys = 0;
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, -1, &foreign_keys) != SQLITE_OK) {
    return false;
  }
  if (foreign_keys != 1 &&
      sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, 1, nullptr) != SQLITE_OK) {
    return false;
  }
  // synchronous NORMAL is 1.
  if (synchronous != 1 && !connection.exec("PRAGMA synchronous = NORMAL")) return false;
  if (size_limit != kJournalSizeLimitBytes &&
      !connection.exec("PRAGMA journal_size_limit = 67108864")) {
    return false;
  }
  if (query_only != 0 && !connection.exec("PRAGMA query_only = OFF")) return false;
  forget_settings_changes(connection);
  return true;
}

void PoolHome::take_back(Connection&& connection) noexcept {
  Connection kept(std::move(connection));
  if (::getpid() != pid_) {
    kept.abandon();
    return;
  }
  if (!reset_for_reuse(kept)) return;  // closed as an ordinary connection
  {
    std::unique_lock lock(pool_->mutex);
    if (pool_->generation == generation_) {
      if (!pool_->known) {
        // The first connection handed back records the files; an open WAL connection keeps
        // both in place, so they are the ones its handles refer to. Later replacements are
        // found by the next open, which then drops every idle connection.
        lock.unlock();
        const PathIdentity now = identity_of_path(kept.path());
        lock.lock();
        if (pool_->generation == generation_ && !pool_->known && now.db.present &&
            now.shm.present) {
          pool_->identity = now;
          pool_->known = true;
        }
      }
      if (pool_->generation != generation_ || !pool_->known) {
        // Its files were replaced while it was in use.
      } else if (pool_->idle.size() < kMaxIdleConnections) {
        pool_->idle.push_back(std::move(kept));
        return;
      } else {
        // Others are idle, so this is not the last connection and its close is cheap.
        return;
      }
    }
  }
  kept.close_without_checkpoint();
}

Result<Connection> open_new_configured(const std::filesystem::path& path) {
  // The folder almost always exists; look for it only when the open fails. SQLite retries a
  // failed read-write open read-only, so a missing folder that another thread made (with the
  // file) in between shows as a read-only connection: that one is opened again too.
  Result<Connection> connection = Connection::open(path);
  if (!connection || sqlite3_db_readonly(connection->handle(), "main") == 1) {
    // Another thread may have created the folder since our attempt, so always open again.
    if (path.parent_path().empty()) return connection;
    NUVRA_TRY(create_parent(path));
    connection = Connection::open(path);
    if (!connection) return connection;
  }
  NUVRA_TRY(apply_connection_settings(*connection));
  return connection;
}

void close_all(std::vector<Connection>& stale, bool inherited) {
  for (Connection& c : stale) {
    if (inherited) {
      c.abandon();
    } else {
      c.close_without_checkpoint();
    }
  }
  stale.clear();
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
  // Looked for before every use: SQLite makes a missing -wal or -shm beside a file being removed.
  NUVRA_TRY(check_data_root(path));
  std::shared_ptr<Pool> pool = pool_for(path);
  const pid_t self = ::getpid();
  PathIdentity now = identity_of_path(path);
  Connection connection;
  std::shared_ptr<PoolHome> home;
  std::vector<Connection> stale;
  bool inherited = false;
  {
    std::lock_guard lock(pool->mutex);
    if (pool->pid != self) {
      // Connections made before a fork() belong to the parent.
      inherited = pool->pid != 0;
      stale = pool->renew(self);
    } else if (!pool->idle.empty() && (!pool->known || pool->identity != now)) {
      stale = pool->renew(self);
    } else if (!pool->idle.empty()) {
      connection = std::move(pool->idle.back());
      pool->idle.pop_back();
    }
    home = pool->home;
  }
  close_all(stale, inherited);
  if (!connection.is_open()) {
    NUVRA_TRY_ASSIGN(connection, open_new_configured(path));
  }
  connection.set_home(std::move(home));
  return connection;
}

void close_idle_connections() {
  std::vector<std::shared_ptr<Pool>> all;
  {
    Pools& p = pools();
    std::lock_guard lock(p.mutex);
    for (auto& [key, pool] : p.by_path) all.push_back(pool);
  }
  const pid_t self = ::getpid();
  for (auto& pool : all) {
    std::vector<Connection> idle;
    bool inherited = false;
    {
      std::lock_guard lock(pool->mutex);
      if (pool->pid == 0) continue;
      inherited = pool->pid != self;
      idle = pool->renew(self);
    }
    // Only our own are closed normally, which checkpoints the WAL of a last connection.
    for (Connection& c : idle) {
      if (inherited) c.abandon();
    }
  }
}

Result<Connection> open_opc_database(const std::filesystem::path& path) {
  NUVRA_TRY_LET(auto connection, open_configured_database(path));
  NUVRA_TRY(migrate_once(connection, path));
  return connection;
}

Result<Connection> open_app_database() { return open_opc_database(storage_plane::app_db_path()); }

Result<std::string> integrity_check(Connection& connection, IntegrityCheckMode mode) {
  NUVRA_TRY_LET(auto check,
                connection.prepare(mode == IntegrityCheckMode::kQuick ? "PRAGMA quick_check"
                                                                      : "PRAGMA integrity_check"));
  std::string text;
  for (;;) {
    NUVRA_TRY_LET(StepResult r, check.step());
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
    NUVRA_TRY_LET(auto vacuum, source.prepare("VACUUM main INTO ?1"));
    NUVRA_TRY(vacuum.bind_text(1, destination.string()));
    if (Status s = vacuum.run(); !s) return fail("SQLite backup failed: {}", s.error().text());
  }

  AppDatabaseBackup backup;
  {
    NUVRA_TRY_LET(auto copy, Connection::open(destination, /*read_only=*/true));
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
  NUVRA_TRY_LET(auto connection, open_app_database());
  return backup_database(connection, destination);
}

}  // namespace nuvra::storage
