// MariaDB and MySQL sessions through MariaDB Connector/C. Its calls block, so a watchdog
// thread ends a statement at the session's deadline with KILL QUERY from a second connection:
// the blocked call then returns, and nothing keeps running on the server.
#include <mysql.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/connectors/database/database_errors.h"
#include "domain/connectors/database/database_session.h"
#include "domain/connectors/database/mysql_columns.h"
#include "domain/connectors/database/sqlserver_rows.h"
#include "utils/blocking.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::database {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Used both for a statement cut off by the watchdog and for calls made too late or after close, so
// callers see one and the same error.
Error deadline_error() { return Error(std::string(kDeadlineReached)); }

Error error_of(MYSQL* m) {
  // The flag passed on is true for 1 to 1999. Connector/C numbers its own failures from 2000, so a
  // syntax error (1064) gives true and a lost connection (2013) gives false.
  const unsigned int number = mysql_errno(m);
  return Error(
      map_mysql_error(MysqlClientError{number, mysql_error(m), number > 0 && number < 2000}));
}
// A failure while rows are read (the server's 1969 when max_statement_time ends a statement
// among them) is recorded on the connection, the statement's own number left at 0.
Error error_of(MYSQL_STMT* s, MYSQL* m) {
  const unsigned int number = mysql_stmt_errno(s);
  // The connection is consulted when the statement itself has no number; otherwise the statement's
  // own error wins.
  if (number == 0 && mysql_errno(m) != 0) return error_of(m);
  return Error(
      map_mysql_error(MysqlClientError{number, mysql_stmt_error(s), number > 0 && number < 2000}));
}

struct Options {
  std::string dial_host;
  unsigned int port = 3306;
  std::string bundle_path;
};

// The client options every connection of a session shares (the watchdog's too).
MYSQL* new_client(const DatabaseConnectionSettings& s, const Options& o, unsigned int connect_s,
                  unsigned int io_s) {
  // The handle is returned unconnected and belongs to the caller, who must close it whether or not
  // the connect succeeds. The options have to be set before that connect to take effect.
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return nullptr;
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_s);
  mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &io_s);
  mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &io_s);
  // Zero turns LOAD DATA LOCAL off, so a server cannot ask this client to send it a local file.
  unsigned int no_infile = 0;
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &no_infile);
  mysql_optionsv(m, MYSQL_OPT_CONNECT_ATTR_ADD, "program_name", "Nuvra");
  if (s.tls != DatabaseTlsMode::kDisable) {
    // With enforcement on, the connect fails when the server offers no TLS instead of going on in
    // plain text.
    my_bool on = 1;
    mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
    // Set in both directions rather than left to the library's default: 1 for kVerify, 0 for the
    // other TLS modes.
    my_bool verify = s.tls == DatabaseTlsMode::kVerify ? 1 : 0;
    mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
    if (s.tls == DatabaseTlsMode::kVerify && !o.bundle_path.empty()) {
      mysql_optionsv(m, MYSQL_OPT_SSL_CA, o.bundle_path.c_str());
    }
  }
  return m;
}

// The text must come from the same column as the field, since its type, character set and unsigned
// flag decide how the bytes are read. Null values are handled by the caller before this point.
DatabaseValue mysql_cell(const MYSQL_FIELD& field, std::string_view text) {
  return convert_mysql_value(text, static_cast<std::uint8_t>(field.type), field.charsetnr,
                             (field.flags & UNSIGNED_FLAG) != 0);
}

class MysqlSession final : public DatabaseSession {
 public:
  // Takes over the connected handle and the bundle file named in the options; both are released by
  // the destructor.
  MysqlSession(MYSQL* m, DatabaseConnectionSettings settings, Options options, Deadline deadline)
      : m_(m), settings_(std::move(settings)), options_(std::move(options)), deadline_(deadline) {
    // Started in the body, not in the initializer list: watchdog_ is declared before mutex_, wake_
    // and the flags, so a thread started there could use them before they exist.
    watchdog_ = std::thread([this] { watch(); });
  }
  ~MysqlSession() override {
    // The order matters. The rollback runs while the watchdog still lives, the thread is joined
    // before the mutex and condition variable it uses are destroyed, and the bundle goes last
    // because the watchdog's own connection may need it for TLS.
    close();
    {
      std::lock_guard guard(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
    std::error_code ec;
    if (!options_.bundle_path.empty()) fs::remove(options_.bundle_path, ec);
  }

  // Sends one statement without parameters and drops its result. Unlike execute it does not look
  // at the clock first, so close can still send its ROLLBACK after the deadline.
  Status plain(std::string_view sql) {
    if (m_ == nullptr) return std::unexpected(deadline_error());
    Running running(*this);
    if (mysql_real_query(m_, sql.data(), sql.size()) != 0)
      return std::unexpected(failure(error_of(m_)));
    // A result set has to be taken off the connection before the next command can be sent.
    // Statements such as SET have none and give a null pointer here.
    if (MYSQL_RES* r = mysql_store_result(m_)) mysql_free_result(r);
    return {};
  }

  Result<std::vector<DatabaseTableEntry>> list_tables() override {
    // DATABASE() is the schema chosen when the connection was made, so the listing covers that one
    // alone. The name order makes the cut at 5001 rows repeatable.
    NUVRA_TRY_LET(std::vector<TextRow> rows,
                  query_texts("SELECT TABLE_NAME, TABLE_TYPE, TABLE_COMMENT FROM "
                              "information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() ORDER BY "
                              "TABLE_NAME LIMIT 5001",
                              {}));
    return read_table_rows(rows, read_mysql_table_row);
  }

  Result<std::vector<TextRow>> query_texts(std::string_view sql,
                                           const std::vector<std::string>& params) override {
    std::vector<TextRow> rows;
    bj::array values;
    // Wrapping the parameters as JSON strings makes execute bind them all as strings, so "42" is
    // sent as text and not as an integer.
    for (const std::string& p : params) values.emplace_back(p);
    NUVRA_TRY(execute(sql, values, [&](const std::vector<MYSQL_FIELD>&, TextRow row) {
      rows.push_back(std::move(row));
      // Returning true keeps the fetch loop going to the end, so the whole result is held in
      // memory; the query has to bound its own size.
      return true;
    }));
    return rows;
  }

  Status run_query(std::string_view sql, const bj::array& params,
                   DatabaseRowCollector& rows) override {
    // The columns are set before the first row comes.
    return execute(
        sql, params,
        [&](const std::vector<MYSQL_FIELD>& fields, TextRow row) {
          std::vector<DatabaseValue> cells;
          cells.reserve(row.size());
          for (std::size_t i = 0; i < row.size(); ++i) {
            // A missing text is SQL NULL and stays distinct from an empty string, which goes
            // through conversion.
            cells.push_back(row[i] ? mysql_cell(fields[i], *row[i])
                                   : DatabaseValue{DatabaseNull{}});
          }
          rows.push_row(cells);
          // A false here ends the fetch loop in execute early, which still counts as success; the
          // rows left over are discarded with the statement.
          return rows.wants_more();
        },
        [&](const std::vector<MYSQL_FIELD>& fields) {
          std::vector<MysqlColumn> described;
          described.reserve(fields.size());
          for (const MYSQL_FIELD& f : fields) {
            described.push_back(
                {utf8_lossy(f.name ? f.name : ""), static_cast<std::uint8_t>(f.type)});
          }
          std::vector<std::pair<std::string, std::string>> labelled;
          describe_mysql_columns(described, labelled);
          std::vector<DatabaseColumn> columns;
          columns.reserve(labelled.size());
          for (auto& [name, type] : labelled) {
            columns.push_back(DatabaseColumn{std::move(name), std::move(type)});
          }
          rows.set_columns(std::move(columns));
        });
  }

  // Judges by the words of SHOW GRANTS, not by trying a write.
  bool account_can_write() override {
    auto rows = query_texts("SHOW GRANTS", {});
    // An account whose grants cannot be read is reported as able to write, the cautious answer.
    if (!rows) return true;
    for (const TextRow& row : *rows) {
      if (row.empty() || !row[0]) continue;
      std::string line = *row[0];
      // Raises ASCII letters by hand, so the result does not depend on the locale and the bytes of
      // non-ASCII names stay as they are.
      for (char& c : line) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      // Cuts the line before the object name: "GRANT SELECT ON `UPDATES`.*" leaves "GRANT SELECT",
      // so a database called updates is not taken for the UPDATE privilege.
      const std::string head = line.substr(0, line.find(" ON "));
      for (std::string_view word : {"ALL PRIVILEGES", "INSERT", "UPDATE", "DELETE", "CREATE",
                                    "DROP", "ALTER", "FILE", "SUPER"}) {
        if (head.find(word) != std::string::npos) return true;
      }
    }
    return false;
  }

  std::optional<std::string> server_version() override {
    if (m_ == nullptr) return std::nullopt;
    // The number packs three parts as major * 10000 + minor * 100 + patch: 101108 gives "10.11.8".
    const unsigned long v = mysql_get_server_version(m_);
    return fmt::format("{}.{}.{}", v / 10000, (v / 100) % 100, v % 100);
  }

  // May be called more than once: the handle is cleared, so the destructor's call after an
  // explicit one does nothing. Later statements then fail with the deadline error and
  // server_version gives nothing.
  void close() override {
    if (m_ == nullptr) return;
    (void)plain("ROLLBACK");
    mysql_close(m_);
    m_ = nullptr;
  }

 private:
  // Marks a statement as running for the watchdog.
  struct Running {
    explicit Running(MysqlSession& s) : s_(s) { s_.running_ = true; }
    ~Running() { s_.running_ = false; }
    MysqlSession& s_;
  };

  Error failure(Error e) {
    // A killed statement comes back with the server's own "interrupted" error; this replaces it
    // with the reason the caller should see.
    if (timed_out_) return deadline_error();
    return e;
  }

  void watch() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      // A wake-up before the deadline only leads round the loop again. At the deadline a kill is
      // sent if a statement is running; if the session is idle nothing is sent, and execute turns
      // later queries away by the clock.
      if (wake_.wait_until(lock, deadline_) == std::cv_status::timeout && !stopping_) {
        if (running_ && m_ != nullptr) {
          // Set before the kill goes out, so that the blocked call already finds it when it
          // returns with an error.
          timed_out_ = true;
          const unsigned long id = mysql_thread_id(m_);
          // The kill may take seconds to connect. With the mutex released, the destructor can set
          // stopping_ meanwhile; the wait below tests that flag first, so the signal is not lost.
          lock.unlock();
          kill_query(id);
          lock.lock();
        }
        // One kill is enough; a statement that survives it meets the read time-out.
        wake_.wait(lock, [this] { return stopping_; });
      }
    }
  }

  // KILL QUERY ends the statement but keeps the session's connection, so the rollback can still be
  // sent. The second connection uses the same account, which may kill its own threads without
  // further privileges. Failure is silent here.
  void kill_query(unsigned long id) {
    MYSQL* k = new_client(settings_, options_, 5, 5);
    if (k == nullptr) return;
    if (mysql_real_connect(k, options_.dial_host.c_str(), settings_.username.c_str(),
                           settings_.password.c_str(), nullptr, options_.port, nullptr,
                           0) != nullptr) {
      const std::string sql = fmt::format("KILL QUERY {}", id);
      (void)mysql_real_query(k, sql.data(), sql.size());
    }
    mysql_close(k);
  }

  // Runs one prepared statement: binds the parameters, reports the columns once, then hands over
  // the rows one at a time until on_row returns false or the data ends. A failure in the middle is
  // returned after the earlier rows have already been passed on.
  template <typename OnRow, typename OnColumns = std::nullptr_t>
  Status execute(std::string_view sql, const bj::array& params, OnRow on_row,
                 OnColumns on_columns = nullptr) {
    if (m_ == nullptr) return std::unexpected(deadline_error());
    // Catches statements begun too late, for which the watchdog, having acted at most once, would
    // not step in.
    if (timed_out_ || Clock::now() >= deadline_) return std::unexpected(deadline_error());
    // Declared before the closer, so it is destroyed after it: freeing and closing the statement
    // may also talk to the server and still count as running.
    Running running(*this);
    MYSQL_STMT* stmt = mysql_stmt_init(m_);
    if (stmt == nullptr) return std::unexpected(failure(error_of(m_)));
    struct Closer {
      MYSQL_STMT* s;
      ~Closer() {
        mysql_stmt_free_result(s);
        mysql_stmt_close(s);
      }
    } closer{stmt};
    if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
      return std::unexpected(failure(error_of(stmt, m_)));
    }
    const unsigned long declared = mysql_stmt_param_count(stmt);
    // Must hold before binding, because the library reads as many entries from the bind array as
    // the statement declares; a shorter array would be read past its end.
    if (declared != params.size()) {
      return fail(database_error(
          "database_params_invalid",
          fmt::format("The query has {} parameter(s) (?) but {} value(s) were given.", declared,
                      params.size())));
    }
    std::vector<MYSQL_BIND> binds(params.size());
    // The binds hold pointers into these vectors, so they are sized once up front and must live,
    // without growing, until the statement has been executed.
    std::vector<std::string> texts(params.size());
    std::vector<std::int64_t> ints(params.size());
    std::vector<std::uint64_t> uints(params.size());
    std::vector<double> doubles(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof b);
      const bj::value& v = params[i];
      if (v.is_null()) {
        b.buffer_type = MYSQL_TYPE_NULL;
      } else if (v.is_bool()) {
        ints[i] = v.as_bool() ? 1 : 0;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
      } else if (v.is_int64()) {
        ints[i] = v.as_int64();
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
      } else if (v.is_uint64()) {
        uints[i] = v.as_uint64();
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        // Without this flag the same eight bytes would be sent as signed, and a value above
        // 9223372036854775807 would arrive negative.
        b.is_unsigned = 1;
        b.buffer = &uints[i];
      } else if (v.is_double()) {
        doubles[i] = v.as_double();
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &doubles[i];
      } else {
        // Arrays and objects are sent as their JSON text; a string goes as its plain characters,
        // without quotes.
        texts[i] = v.is_string() ? std::string(v.as_string()) : json::write(v);
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = texts[i].data();
        b.buffer_length = texts[i].size();
      }
    }
    if (!binds.empty() && mysql_stmt_bind_param(stmt, binds.data()) != 0) {
      return std::unexpected(failure(error_of(stmt, m_)));
    }
    if (mysql_stmt_execute(stmt) != 0) return std::unexpected(failure(error_of(stmt, m_)));
    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
    // A statement that gives no result set ends here successfully, without a call to on_columns.
    if (meta == nullptr) return {};
    const unsigned int count = mysql_num_fields(meta);
    // Copies the field structures but not the names they point to, so meta has to stay allocated
    // until the last callback has run.
    std::vector<MYSQL_FIELD> fields(mysql_fetch_fields(meta), mysql_fetch_fields(meta) + count);
    // Comes before the first fetch, so the columns are known even when the result has no rows.
    if constexpr (!std::is_same_v<OnColumns, std::nullptr_t>) on_columns(fields);
    std::vector<MYSQL_BIND> out(count);
    // Every column is asked for as a string, which makes the client deliver numbers and dates in
    // the text form convert_mysql_value parses. The 4096 bytes are a first guess, not a limit.
    std::vector<std::string> buffers(count, std::string(4096, '\0'));
    std::vector<unsigned long> lengths(count);
    std::vector<my_bool> nulls(count);
    for (unsigned int k = 0; k < count; ++k) {
      std::memset(&out[k], 0, sizeof out[k]);
      out[k].buffer_type = MYSQL_TYPE_STRING;
      out[k].buffer = buffers[k].data();
      out[k].buffer_length = buffers[k].size();
      out[k].length = &lengths[k];
      out[k].is_null = &nulls[k];
    }
    if (count > 0 && mysql_stmt_bind_result(stmt, out.data()) != 0) {
      mysql_free_result(meta);
      return std::unexpected(failure(error_of(stmt, m_)));
    }
    std::optional<Error> error;
    for (;;) {
      const int rc = mysql_stmt_fetch(stmt);
      if (rc == MYSQL_NO_DATA) break;
      // A truncated row has a code of its own, neither 1 nor MYSQL_NO_DATA, and goes on below,
      // where the lengths show which columns were cut.
      if (rc == 1) {
        error = failure(error_of(stmt, m_));
        break;
      }
      TextRow row(count);
      for (unsigned int k = 0; k < count; ++k) {
        if (nulls[k]) continue;
        // lengths[k] is the full size of the value, even when it was cut. 4096 bytes still fit the
        // buffer; 5000 do not and are fetched again below.
        if (lengths[k] <= buffers[k].size()) {
          row[k] = std::string(buffers[k].data(), lengths[k]);
          continue;
        }
        // Reads this one column again from offset 0 into a string of the reported size; the row
        // stays current, so the other columns are not affected.
        std::string whole(lengths[k], '\0');
        MYSQL_BIND one{};
        one.buffer_type = MYSQL_TYPE_STRING;
        one.buffer = whole.data();
        one.buffer_length = whole.size();
        unsigned long length = 0;
        one.length = &length;
        if (mysql_stmt_fetch_column(stmt, &one, k, 0) == 0) {
          whole.resize(std::min<unsigned long>(length, whole.size()));
          row[k] = std::move(whole);
        }
      }
      if (!on_row(fields, std::move(row))) break;
    }
    mysql_free_result(meta);
    if (error) return std::unexpected(*error);
    return {};
  }

  // Used by the calling thread and read by the watchdog for the thread id; null once closed.
  MYSQL* m_;
  DatabaseConnectionSettings settings_;
  Options options_;
  Deadline deadline_;
  std::thread watchdog_;
  std::mutex mutex_;
  std::condition_variable wake_;
  // Guarded by mutex_, unlike the two atomics below, which the statement code uses without taking
  // the lock.
  bool stopping_ = false;
  std::atomic<bool> running_ = false;
  std::atomic<bool> timed_out_ = false;
};

}  // namespace

// Connects within the limits, then sets the session up as read-only before handing it out. On
// failure the handle and the bundle file are released here, by the abandoned connect, or by the
// session's destructor, depending on how far it got.
Result<std::unique_ptr<DatabaseSession>> open_mysql_session(const DatabaseConnectionSettings& s,
                                                            const DatabaseTarget& target,
                                                            Deadline deadline) {
  Options options;
  // The target must hold at least one address; front() on an empty list is undefined.
  options.port = target.addresses.front().port;
  // Verified TLS checks the certificate against the configured name, so the client dials the
  // name; otherwise it dials the checked address itself.
  options.dial_host =
      s.tls == DatabaseTlsMode::kVerify && target.network_class != DatabaseNetworkClass::kSsh
          ? s.host
          : target.addresses.front().text;
  if (s.tls == DatabaseTlsMode::kVerify) {
    std::random_device random;
    std::error_code ec;
    // The process id and a random number keep sessions opened at the same time from sharing a
    // file.
    options.bundle_path = (fs::temp_directory_path(ec) /
                           fmt::format("nuvra-db-roots-{}-{:08x}.pem", ::getpid(), random()))
                              .string();
    std::ofstream(options.bundle_path, std::ios::binary) << trust_bundle_pem(s);
  }
  const auto limits = database_step_limits();
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now());
  // The client's own connect timer runs a second past the limit, so that the limit below
  // decides: timers that ran out together named a silent server unreachable or slow at random.
  const unsigned int connect_s = static_cast<unsigned int>(
      std::max<long long>(
          1, std::chrono::duration_cast<std::chrono::seconds>(limits.connect).count()) +
      1);
  // With 30 seconds left this gives 45, so the watchdog acts first and the read time-out is the
  // fallback; the result is at least 5 even if the deadline is long past.
  const unsigned int io_s = static_cast<unsigned int>(std::max<long long>(5, left.count() + 15));
  MYSQL* m = new_client(s, options, connect_s, io_s);
  if (m == nullptr)
    return fail(database_error("database_unreachable", "The connection to the database failed."));
  // The client's own time-outs do not bound a server that accepts and never greets: the
  // connect runs as blocking work of the shared runtime, and one that outlives the limit is
  // abandoned (it closes its client when it ends, bounded by the client's own connect timer;
  // the program's stop awaits it).
  struct Pending {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    bool abandoned = false;
    bool connected = false;
    std::optional<Error> error;
  };
  // Shared with the connect work, which can outlive this function when abandoned; the state is
  // freed by whichever side lets go last.
  auto pending = std::make_shared<Pending>();
  (void)run_blocking(
      "database_mysql_connect",
      [m, options, user = s.username, password = s.password, db = s.database] {
        // The strings are captured by value for the same reason: the settings passed by reference
        // may be gone by the time a late connect runs.
        return mysql_real_connect(m, options.dial_host.c_str(), user.c_str(), password.c_str(),
                                  db.c_str(), options.port, nullptr, 0) != nullptr;
      },
      [pending, m](Result<bool> connected) {
        std::lock_guard lock(pending->mutex);
        // Checked under the same mutex that sets it, so exactly one side closes the handle: this
        // one if the waiter has given up, the waiter otherwise.
        if (pending->abandoned) {
          mysql_close(m);
          return;
        }
        pending->connected = connected && *connected;
        // Not run at all: the program is stopping.
        if (!connected) {
          pending->error = Error(
              database_error("database_unreachable", "The connection to the database failed."));
        } else if (!*connected) {
          // Read here while the handle still exists, since the message is stored in it and the
          // waiter closes it.
          pending->error = error_of(m);
        }
        pending->done = true;
        pending->done_cv.notify_all();
      });
  const auto remove_bundle = [&] {
    std::error_code ec;
    if (!options.bundle_path.empty()) fs::remove(options.bundle_path, ec);
  };
  {
    std::unique_lock lock(pending->mutex);
    // The nearer limit wins. With 3 seconds to the deadline and 10 allowed for connecting, the
    // wait ends after 3 and the deadline error is returned; the other way round it is
    // database_timeout.
    const auto limit = std::min(deadline, Clock::now() + limits.connect);
    if (!pending->done_cv.wait_until(lock, limit, [&] { return pending->done; })) {
      pending->abandoned = true;
      remove_bundle();
      if (Clock::now() >= deadline) return std::unexpected(deadline_error());
      return fail(database_error("database_timeout", kNoAnswer));
    }
    if (!pending->connected) {
      mysql_close(m);
      remove_bundle();
      return std::unexpected(*pending->error);
    }
  }
  // From here the session owns the handle and the bundle, so the returns below need no cleanup of
  // their own.
  auto session = std::make_unique<MysqlSession>(m, s, options, deadline);
  const bool maria = s.engine == DatabaseEngine::kMariadb;
  // Both set 30 seconds: MySQL counts this in milliseconds, MariaDB in seconds.
  const std::string_view mysql_limit = "SET SESSION max_execution_time = 30000";
  const std::string_view maria_limit = "SET SESSION max_statement_time = 30";
  // If the server rejects the variable of the configured engine, the other one's is tried, which
  // helps when the setting names the wrong engine. The session goes on even if neither is
  // accepted, as the watchdog still keeps the deadline.
  if (!session->plain(maria ? maria_limit : mysql_limit)) {
    (void)session->plain(maria ? mysql_limit : maria_limit);
  }
  (void)session->plain("SET SESSION innodb_lock_wait_timeout = 5");
  // Servers differ in which of the two names they know, so one failure is expected. Unlike the
  // limits above, this is required: without it no session is returned.
  if (!session->plain("SET SESSION transaction_read_only = ON") &&
      !session->plain("SET SESSION tx_read_only = ON")) {
    return fail(database_error("database_read_only_unavailable",
                               "The database would not put this session in read-only mode, so "
                               "Nuvra did not run the query."));
  }
  // The queries of the session run inside this transaction, which close ends with ROLLBACK.
  NUVRA_TRY(session->plain("START TRANSACTION READ ONLY"));
  return std::unique_ptr<DatabaseSession>(std::move(session));
}

}  // namespace nuvra::domain::connectors::database
