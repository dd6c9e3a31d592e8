// Thin RAII wrapper over the SQLite C API: a connection with its own prepared-statement cache,
// statements with typed binds and columns, and transactions that roll back unless committed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace nuvra::storage {

enum class StepResult { kRow, kDone };

enum class ColumnType { kInteger, kFloat, kText, kBlob, kNull };

class Connection;

// A prepared statement. One that came from a connection's cache goes back to it when
// destroyed, so it must not outlive its connection. Errors carry SQLite's message.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  bool valid() const { return stmt_ != nullptr; }
  sqlite3_stmt* handle() const { return stmt_; }

  // Indexes start at 1, as in SQL ("?1"); names include their prefix (":id", "@id", "$id").
  Status bind_null(int index);
  Status bind_int64(int index, std::int64_t value);
  Status bind_double(int index, double value);
  Status bind_text(int index, std::string_view value);
  Status bind_blob(int index, std::span<const std::byte> value);

  Status bind_null(std::string_view name);
  Status bind_int64(std::string_view name, std::int64_t value);
  Status bind_double(std::string_view name, double value);
  Status bind_text(std::string_view name, std::string_view value);
  Status bind_blob(std::string_view name, std::span<const std::byte> value);

  Result<int> parameter_index(std::string_view name) const;

  Result<StepResult> step();
  // Steps until done, discarding any rows.
  Status run();
  // Ready to step again with the same bindings.
  Status reset();
  void clear_bindings();

  // The number of ?N, :name and @name parameters the statement takes.
  int parameter_count() const;
  int column_count() const;
  std::string column_name(int index) const;
  ColumnType column_type(int index) const;
  bool column_is_null(int index) const { return column_type(index) == ColumnType::kNull; }
  // Indexes start at 0. A NULL reads as 0, 0.0, "" or an empty blob.
  std::int64_t column_int64(int index) const;
  double column_double(int index) const;
  std::string column_text(int index) const;
  std::vector<std::byte> column_blob(int index) const;

 private:
  friend class Connection;
  struct Cache;
  Statement(sqlite3_stmt* stmt, std::shared_ptr<Cache> cache, std::string sql);
  Status check_bind(int rc);
  void release();

  sqlite3_stmt* stmt_ = nullptr;
  // Set for cached statements: where the handle returns to.
  std::shared_ptr<Cache> cache_;
  std::string sql_;
};

enum class TransactionMode { kDeferred, kImmediate, kExclusive };

class Transaction;

// An open database file. Closing happens in the destructor; moving keeps cached statements
// valid because the cache lives apart from the object.
class Connection {
 public:
  // Where a pooled connection goes when its owner is done with it, instead of being closed.
  class Home {
   public:
    virtual ~Home() = default;
    virtual void take_back(Connection&& connection) noexcept = 0;
  };

  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens (creating when missing) the file with no settings applied; the error is SQLite's
  // message. Stores open through open_opc_database, which adds the pragmas and migrations.
  static Result<Connection> open(const std::filesystem::path& path, bool read_only = false);

  bool is_open() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }
  const std::filesystem::path& path() const { return path_; }

  // Runs one or more statements; rows are discarded.
  Status exec(std::string_view sql);
  // Through the connection's cache: the same text gives back a handle that was prepared before.
  Result<Statement> prepare(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  std::string error_message() const;

  Result<Transaction> begin(TransactionMode mode = TransactionMode::kDeferred);

  // The destructor hands the connection to `home` instead of closing it.
  void set_home(std::shared_ptr<Home> home) { home_ = std::move(home); }
  // Closes without the checkpoint a process's last connection makes: that close would also
  // remove the WAL by its name, which may by now belong to a newer file at the same path.
  void close_without_checkpoint();
  // Forgets the handle without closing it, for a handle inherited across fork(): its close
  // would act on files and locks the parent still uses.
  void abandon();

 private:
  void close();
  sqlite3* db_ = nullptr;
  std::filesystem::path path_;
  std::shared_ptr<Statement::Cache> cache_;
  std::shared_ptr<Home> home_;
};

// BEGIN DEFERRED unless asked otherwise; rolled back by the destructor unless committed.
class Transaction {
 public:
  Transaction() = default;
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&& other) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  static Result<Transaction> begin(Connection& connection,
                                   TransactionMode mode = TransactionMode::kDeferred);
  static Result<Transaction> immediate(Connection& connection) {
    return begin(connection, TransactionMode::kImmediate);
  }

  bool active() const { return connection_ != nullptr; }
  Status commit();
  Status rollback();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_ = nullptr;
};

}  // namespace nuvra::storage
