// The SQLite wrapper: connections, the per-connection statement cache, statements and
// transactions.
#include "storage/sqlite.h"

#include <sqlite3.h>

#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "storage/data_root_guard.h"
#include "storage/settings_watch.h"

namespace nuvra::storage {

namespace {

// Pooled connections keep their cache across uses, so every store's statements fit.
constexpr std::size_t kStatementCacheCapacity = 64;

std::string db_message(sqlite3* db) {
  return db == nullptr ? std::string("out of memory") : std::string(sqlite3_errmsg(db));
}

bool only_blank(const char* text) {
  for (; *text != '\0'; ++text) {
    if (*text != ' ' && *text != '\t' && *text != '\n' && *text != '\r' && *text != ';') {
      return false;
    }
  }
  return true;
}

// What the authorizer saw compiled on one handle: whether something that may change the
// connection's settings was, and which statements were such (a kept one runs again
// uncompiled).
struct SettingsWatch {
  bool touched = true;
  std::unordered_set<sqlite3_stmt*> touching;
};

// The watch of each open handle, for settings_watch.h.
struct Watches {
  std::mutex mutex;
  std::unordered_map<sqlite3*, std::unique_ptr<SettingsWatch>> by_handle;

  SettingsWatch* add(sqlite3* db) {
    std::lock_guard lock(mutex);
    auto& watch = by_handle[db];
    watch = std::make_unique<SettingsWatch>();
    return watch.get();
  }
  void remove(sqlite3* db) {
    std::unique_ptr<SettingsWatch> gone;
    std::lock_guard lock(mutex);
    auto it = by_handle.find(db);
    if (it == by_handle.end()) return;
    gone = std::move(it->second);
    by_handle.erase(it);
  }
  SettingsWatch* find(sqlite3* db) {
    std::lock_guard lock(mutex);
    auto it = by_handle.find(db);
    return it == by_handle.end() ? nullptr : it->second.get();
  }
};

// Never destroyed: connections may close while the process exits.
Watches& watches() {
  static Watches* const all = new Watches();
  return *all;
}

}  // namespace

bool settings_may_have_changed(const Connection& connection) {
  const SettingsWatch* watch =
      connection.handle() == nullptr ? nullptr : watches().find(connection.handle());
  return watch == nullptr || watch->touched;
}

void forget_settings_changes(const Connection& connection) {
  if (connection.handle() == nullptr) return;
  if (SettingsWatch* watch = watches().find(connection.handle())) watch->touched = false;
}

// Statements not in use, most recently returned first. Kept apart from the Connection so that
// moving the connection leaves statements pointing at the right place.
struct Statement::Cache {
  sqlite3* db = nullptr;
  std::list<std::pair<std::string, sqlite3_stmt*>> entries;
  std::unordered_map<std::string_view, decltype(entries)::iterator> index;
  SettingsWatch* watch = nullptr;  // owned by watches(), as long as the handle is open

  sqlite3_stmt* take(std::string_view sql) {
    auto it = index.find(sql);
    if (it == index.end()) return nullptr;
    sqlite3_stmt* stmt = it->second->second;
    auto entry = it->second;
    index.erase(it);
    entries.erase(entry);
    if (watch != nullptr && watch->touching.contains(stmt)) watch->touched = true;
    return stmt;
  }

  void finalize(sqlite3_stmt* stmt) {
    if (watch != nullptr) watch->touching.erase(stmt);
    sqlite3_finalize(stmt);
  }

  void give_back(std::string sql, sqlite3_stmt* stmt) {
    if (db == nullptr || index.contains(sql)) {
      finalize(stmt);
      return;
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    entries.emplace_front(std::move(sql), stmt);
    index.emplace(entries.front().first, entries.begin());
    if (entries.size() > kStatementCacheCapacity) {
      index.erase(entries.back().first);
      finalize(entries.back().second);
      entries.pop_back();
    }
  }

  void close();
  void close_entries() {
    index.clear();
    for (auto& [sql, stmt] : entries) sqlite3_finalize(stmt);
    entries.clear();
    db = nullptr;
  }
};

void Statement::Cache::close() {
  close_entries();
  if (db != nullptr) watches().remove(db);
  watch = nullptr;
}

// --- Statement ---

Statement::Statement(sqlite3_stmt* stmt, std::shared_ptr<Cache> cache, std::string sql)
    : stmt_(stmt), cache_(std::move(cache)), sql_(std::move(sql)) {}

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      cache_(std::move(other.cache_)),
      sql_(std::move(other.sql_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_ = std::move(other.cache_);
    sql_ = std::move(other.sql_);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (stmt_ == nullptr) return;
  if (cache_) {
    cache_->give_back(std::move(sql_), stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  cache_.reset();
}

Status Statement::check_bind(int rc) {
  if (rc == SQLITE_OK) return ok();
  if (rc == SQLITE_RANGE) return fail("bind parameter index out of range");
  return fail(db_message(sqlite3_db_handle(stmt_)));
}

Status Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

Status Statement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::bind_double(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}

Status Statement::bind_text(int index, std::string_view value) {
  return check_bind(
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind_blob(int index, std::span<const std::byte> value) {
  // A null data pointer would bind NULL rather than an empty blob.
  static const std::byte kEmpty{};
  const void* data = value.empty() ? &kEmpty : value.data();
  return check_bind(sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT));
}

Result<int> Statement::parameter_index(std::string_view name) const {
  std::string owned(name);
  int index = sqlite3_bind_parameter_index(stmt_, owned.c_str());
  if (index == 0) return fail("no such bind parameter: {}", name);
  return index;
}

Status Statement::bind_null(std::string_view name) {
  int index = 0;
  NUVRA_TRY_ASSIGN(index, parameter_index(name));
  return bind_null(index);
}

Status Statement::bind_int64(std::string_view name, std::int64_t value) {
  int index = 0;
  NUVRA_TRY_ASSIGN(index, parameter_index(name));
  return bind_int64(index, value);
}

Status Statement::bind_double(std::string_view name, double value) {
  int index = 0;
  NUVRA_TRY_ASSIGN(index, parameter_index(name));
  return bind_double(index, value);
}

Status Statement::bind_text(std::string_view name, std::string_view value) {
  int index = 0;
  NUVRA_TRY_ASSIGN(index, parameter_index(name));
  return bind_text(index, value);
}

Status Statement::bind_blob(std::string_view name, std::span<const std::byte> value) {
  int index = 0;
  NUVRA_TRY_ASSIGN(index, parameter_index(name));
  return bind_blob(index, value);
}

Result<StepResult> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return StepResult::kRow;
  if (rc == SQLITE_DONE) return StepResult::kDone;
  std::string message = db_message(sqlite3_db_handle(stmt_));
  // Leaves the statement steppable again after a busy or constraint failure.
  sqlite3_reset(stmt_);
  return fail(std::move(message));
}

Status Statement::run() {
  for (;;) {
    StepResult r = StepResult::kDone;
    NUVRA_TRY_ASSIGN(r, step());
    if (r == StepResult::kDone) return ok();
  }
}

Status Statement::reset() {
  if (sqlite3_reset(stmt_) != SQLITE_OK) {
    // The error of the last step is reported again by reset; the statement is usable anyway.
    return fail(db_message(sqlite3_db_handle(stmt_)));
  }
  return ok();
}

void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name == nullptr ? std::string() : std::string(name);
}

ColumnType Statement::column_type(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER:
      return ColumnType::kInteger;
    case SQLITE_FLOAT:
      return ColumnType::kFloat;
    case SQLITE_TEXT:
      return ColumnType::kText;
    case SQLITE_BLOB:
      return ColumnType::kBlob;
    default:
      return ColumnType::kNull;
  }
}

std::int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }

double Statement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

std::string Statement::column_text(int index) const {
  const auto* text = sqlite3_column_text(stmt_, index);
  int size = sqlite3_column_bytes(stmt_, index);
  if (text == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::vector<std::byte> Statement::column_blob(int index) const {
  const auto* data = static_cast<const std::byte*>(sqlite3_column_blob(stmt_, index));
  int size = sqlite3_column_bytes(stmt_, index);
  if (data == nullptr) return {};
  return std::vector<std::byte>(data, data + size);
}

// --- Connection ---

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      path_(std::move(other.path_)),
      cache_(std::move(other.cache_)),
      home_(std::move(other.home_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    path_ = std::move(other.path_);
    cache_ = std::move(other.cache_);
    home_ = std::move(other.home_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close_without_checkpoint() {
  home_.reset();
  if (db_ != nullptr) sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  close();
}

void Connection::abandon() {
  home_.reset();
  // The cached statements are left unfinalized with the handle they belong to.
  if (cache_) {
    if (cache_->db != nullptr) watches().remove(cache_->db);
    cache_->watch = nullptr;
    cache_->index.clear();
    cache_->entries.clear();
    cache_->db = nullptr;
  }
  cache_.reset();
  db_ = nullptr;
}

void Connection::close() {
  if (home_) {
    std::shared_ptr<Home> home = std::move(home_);
    if (db_ != nullptr) home->take_back(std::move(*this));
  }
  if (cache_) cache_->close();
  cache_.reset();
  // close_v2 waits for statements still checked out to be finalized instead of failing.
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Result<Connection> Connection::open(const std::filesystem::path& path, bool read_only) {
  // Before SQLite's first use in the process: without the memory statistics nobody reads,
  // every allocation of every connection no longer takes one process-wide mutex, which
  // threads working on connections of their own met at every statement. (Refused, and
  // harmless, when SQLite was started before.)
  static const bool configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  (void)configured;
  sqlite3* db = nullptr;
  // Below a kept data root a database that is not there is never made again.
  const bool create = !read_only && !below_kept_data_root(path);
  int flags = SQLITE_OPEN_FULLMUTEX | (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) |
              (create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db_message(db);
    sqlite3_close_v2(db);
    return fail(std::move(message));
  }
  Connection connection;
  connection.db_ = db;
  connection.path_ = path;
  connection.cache_ = std::make_shared<Statement::Cache>();
  connection.cache_->db = db;
  // Only watches: a PRAGMA may set a setting, and temporary objects or an attached database
  // would be seen by the connection's next user.
  const auto watch_settings = [](void* watch, int action, const char*, const char*, const char*,
                                 const char*) -> int {
    switch (action) {
      case SQLITE_PRAGMA:
      case SQLITE_ATTACH:
      case SQLITE_CREATE_TEMP_INDEX:
      case SQLITE_CREATE_TEMP_TABLE:
      case SQLITE_CREATE_TEMP_TRIGGER:
      case SQLITE_CREATE_TEMP_VIEW:
      case SQLITE_CREATE_VTABLE:
        static_cast<SettingsWatch*>(watch)->touched = true;
        break;
      default:
        break;
    }
    return SQLITE_OK;
  };
  connection.cache_->watch = watches().add(db);
  sqlite3_set_authorizer(db, watch_settings, connection.cache_->watch);
  return connection;
}

Status Connection::exec(std::string_view sql) {
  std::string owned(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, owned.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return ok();
  std::string text = message != nullptr ? std::string(message) : db_message(db_);
  sqlite3_free(message);
  return fail(std::move(text));
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (sqlite3_stmt* cached = cache_->take(sql)) {
    return Statement(cached, cache_, std::string(sql));
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  SettingsWatch* watch = cache_->watch;
  const bool touched_before = watch != nullptr && watch->touched;
  if (watch != nullptr) watch->touched = false;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
  const bool touches = watch != nullptr && watch->touched;
  if (watch != nullptr) watch->touched = touched_before || touches;
  if (rc != SQLITE_OK) return fail(db_message(db_));
  if (stmt == nullptr) return fail("empty SQL statement");
  if (touches) watch->touching.insert(stmt);
  // Only the first statement would run; refusing keeps the rest from being silently dropped.
  std::string rest(tail, sql.data() + sql.size());
  if (!only_blank(rest.c_str())) {
    cache_->finalize(stmt);
    return fail("more than one SQL statement given to prepare; use exec for batches");
  }
  return Statement(stmt, cache_, std::string(sql));
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

bool Connection::in_transaction() const {
  return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

std::string Connection::error_message() const { return db_message(db_); }

Result<Transaction> Connection::begin(TransactionMode mode) {
  return Transaction::begin(*this, mode);
}

// --- Transaction ---

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    if (connection_ != nullptr) (void)rollback();
    connection_ = std::exchange(other.connection_, nullptr);
  }
  return *this;
}

Transaction::~Transaction() {
  if (connection_ != nullptr) (void)rollback();
}

Result<Transaction> Transaction::begin(Connection& connection, TransactionMode mode) {
  std::string_view sql = mode == TransactionMode::kImmediate   ? "BEGIN IMMEDIATE"
                         : mode == TransactionMode::kExclusive ? "BEGIN EXCLUSIVE"
                                                               : "BEGIN DEFERRED";
  NUVRA_TRY(connection.exec(sql));
  return Transaction(connection);
}

Status Transaction::commit() {
  if (connection_ == nullptr) return fail("transaction is no longer active");
  Status status = connection_->exec("COMMIT");
  if (!status) {
    // A failed COMMIT (busy) leaves the transaction open; end it so the connection is usable.
    if (!sqlite3_get_autocommit(connection_->handle())) (void)connection_->exec("ROLLBACK");
    connection_ = nullptr;
    return status;
  }
  connection_ = nullptr;
  return ok();
}

Status Transaction::rollback() {
  if (connection_ == nullptr) return ok();
  Connection* connection = std::exchange(connection_, nullptr);
  // SQLite may already have rolled back on its own (for example after SQLITE_FULL).
  if (sqlite3_get_autocommit(connection->handle())) return ok();
  return connection->exec("ROLLBACK");
}

}  // namespace nuvra::storage
