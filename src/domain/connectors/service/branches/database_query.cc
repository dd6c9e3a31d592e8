// PostgreSQL through libpq, driven without blocking so the deadline holds for the connect and
// every statement.
#include "domain/connectors/service/branches/database_query.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include <boost/json.hpp>

#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::service::branches {

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMaxParams = 100;
constexpr std::int64_t kDefaultRowLimit = 50;
constexpr std::int64_t kMaxRowLimit = 1000;
// How long a cancelled statement may take to report back before the connection is dropped.
constexpr std::chrono::seconds kCancelGrace{5};

DatabaseFailure coded(std::string_view code, std::string_view message) {
  return DatabaseFailure{format_with_owned_detail(code, message), false};
}

DatabaseFailure timed_out() { return DatabaseFailure{"", true}; }

std::string first_line(const char* text) {
  std::string_view t = text != nullptr ? std::string_view(text) : std::string_view();
  t = trim(t.substr(0, t.find('\n')));
  return std::string(t);
}

struct ConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, ConnDeleter>;
struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;

// Waits until the socket is ready for `events`; false at the deadline.
bool wait_socket(PGconn* conn, short events, Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
  pollfd fd{PQsocket(conn), events, 0};
  const int ready = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
  return ready >= 0 && (ready > 0 || Clock::now() < deadline);
}

// A CA bundle libpq can read from a file, removed with the call.
struct CaFile {
  std::filesystem::path path;
  ~CaFile() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove(path, ec);
  }
};

std::expected<Conn, DatabaseFailure> connect(const DatabaseSettings& s, Deadline deadline,
                                             CaFile& ca) {
  if (s.engine != DatabaseEngine::kPostgres) {
    return std::unexpected(coded("database_engine_unsupported",
                                 "Only PostgreSQL databases can be queried here for now."));
  }
  const std::string port = std::to_string(s.port);
  std::string sslmode = "verify-full";
  std::string root_cert;
  if (s.tls == DatabaseTlsMode::kRequire) sslmode = "require";
  if (s.tls == DatabaseTlsMode::kDisable) sslmode = "disable";
  if (s.tls == DatabaseTlsMode::kVerify) {
    if (s.ca_certificate_pem) {
      std::error_code ec;
      ca.path = std::filesystem::temp_directory_path(ec) /
                ("nuvra-db-ca-" + sha256_hex_of_bytes(s.instance_id + *s.ca_certificate_pem) +
                 std::to_string(Clock::now().time_since_epoch().count()) + ".pem");
      std::ofstream(ca.path) << *s.ca_certificate_pem;
      root_cert = ca.path.string();
    } else if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle) {
      root_cert = bundle;
    } else {
      root_cert = "/etc/ssl/certs/ca-certificates.crt";
    }
  }
  std::vector<const char*> keys = {"host", "port", "dbname", "user", "sslmode", "application_name"};
  std::vector<const char*> values = {s.host.c_str(),     port.c_str(),    s.database.c_str(),
                                     s.username.c_str(), sslmode.c_str(), "Nuvra"};
  if (s.password) {
    keys.push_back("password");
    values.push_back(s.password->c_str());
  }
  if (!root_cert.empty()) {
    keys.push_back("sslrootcert");
    values.push_back(root_cert.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  Conn conn(PQconnectStartParams(keys.data(), values.data(), 0));
  if (!conn || PQstatus(conn.get()) == CONNECTION_BAD) {
    return std::unexpected(
        coded("database_unreachable", fmt::format("Could not connect to the database: {}",
                                                  first_line(PQerrorMessage(conn.get())))));
  }
  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  while (status != PGRES_POLLING_OK) {
    if (status == PGRES_POLLING_FAILED) {
      return std::unexpected(
          coded("database_unreachable", fmt::format("Could not connect to the database: {}",
                                                    first_line(PQerrorMessage(conn.get())))));
    }
    const short events = status == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    if (!wait_socket(conn.get(), events, deadline)) {
      if (Clock::now() >= deadline) return std::unexpected(timed_out());
      continue;
    }
    status = PQconnectPoll(conn.get());
  }
  if (PQsetnonblocking(conn.get(), 1) != 0) {
    return std::unexpected(coded("database_unreachable", "The database connection failed."));
  }
  return conn;
}

// Cancels the running statement on the server and waits a little for it to stop, so nothing
// keeps running there after the permit is given back.
void cancel_running(PGconn* conn) {
  if (PGcancel* cancel = PQgetCancel(conn)) {
    char error[256];
    PQcancel(cancel, error, sizeof error);
    PQfreeCancel(cancel);
  }
  const Deadline grace = Clock::now() + kCancelGrace;
  while (Clock::now() < grace) {
    if (!wait_socket(conn, POLLIN, grace)) continue;
    if (PQconsumeInput(conn) == 0) return;
    while (!PQisBusy(conn)) {
      PGresult* r = PQgetResult(conn);
      if (r == nullptr) return;
      PQclear(r);
    }
  }
}

// The last result of one sent command, or a time-out (the statement is cancelled then).
std::expected<PgResult, DatabaseFailure> await_result(PGconn* conn, Deadline deadline) {
  while (PQflush(conn) == 1) {
    if (!wait_socket(conn, POLLOUT, deadline) && Clock::now() >= deadline) {
      cancel_running(conn);
      return std::unexpected(timed_out());
    }
  }
  PgResult last;
  for (;;) {
    while (PQisBusy(conn)) {
      if (!wait_socket(conn, POLLIN, deadline)) {
        if (Clock::now() >= deadline) {
          cancel_running(conn);
          return std::unexpected(timed_out());
        }
        continue;
      }
      if (PQconsumeInput(conn) == 0) {
        return std::unexpected(coded("database_query_failed", first_line(PQerrorMessage(conn))));
      }
    }
    PGresult* r = PQgetResult(conn);
    if (r == nullptr) break;
    last.reset(r);
  }
  if (!last) return std::unexpected(coded("database_query_failed", "The database sent no result."));
  const ExecStatusType status = PQresultStatus(last.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    return std::unexpected(
        coded("database_query_failed", first_line(PQresultErrorMessage(last.get()))));
  }
  return last;
}

std::expected<PgResult, DatabaseFailure> run_command(PGconn* conn, const std::string& sql,
                                                     const std::vector<std::string>* params,
                                                     const std::vector<bool>* nulls,
                                                     Deadline deadline) {
  std::vector<const char*> values;
  if (params != nullptr) {
    for (std::size_t i = 0; i < params->size(); ++i) {
      values.push_back((*nulls)[i] ? nullptr : (*params)[i].c_str());
    }
  }
  const int sent = PQsendQueryParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                     values.empty() ? nullptr : values.data(), nullptr, nullptr, 0);
  if (sent == 0) {
    return std::unexpected(coded("database_query_failed", first_line(PQerrorMessage(conn))));
  }
  return await_result(conn, deadline);
}

bj::value cell_value(const PGresult* result, int row, int column) {
  if (PQgetisnull(result, row, column)) return nullptr;
  const std::string_view text(PQgetvalue(result, row, column),
                              static_cast<std::size_t>(PQgetlength(result, row, column)));
  switch (PQftype(result, column)) {
    case 16:  // bool
      return text == "t";
    case 20:  // int8
    case 21:  // int2
    case 23:  // int4
      if (auto n = json::parse(text); n && n->is_number()) return *n;
      return bj::value(bj::string(text));
    case 700:  // float4
    case 701:  // float8
      if (auto n = json::parse(text); n && n->is_number()) return n->to_number<double>();
      return bj::value(bj::string(text));  // NaN and the infinities
    case 114:                              // json
    case 3802:                             // jsonb
      if (auto v = json::parse(text)) return *v;
      return bj::value(bj::string(text));
    default:
      return bj::value(bj::string(utf8_lossy(text)));
  }
}

std::int64_t elapsed_ms(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::int64_t row_limit(const bj::value& input) {
  const bj::object* o = input.if_object();
  const bj::value* v = o ? o->if_contains("limit") : nullptr;
  if (v == nullptr) return kDefaultRowLimit;
  std::int64_t n = kDefaultRowLimit;
  if (v->is_int64())
    n = v->as_int64();
  else if (v->is_uint64())
    n = static_cast<std::int64_t>(std::min<std::uint64_t>(v->as_uint64(), 1u << 20));
  else
    return kDefaultRowLimit;
  if (n <= 0) n = 1;
  return std::min(n, kMaxRowLimit);
}

std::expected<std::pair<std::vector<std::string>, std::vector<bool>>, DatabaseFailure> read_params(
    const bj::value& input) {
  std::pair<std::vector<std::string>, std::vector<bool>> out;
  const bj::object* o = input.if_object();
  const bj::value* p = o ? o->if_contains("params") : nullptr;
  if (p == nullptr || p->is_null()) return out;
  if (!p->is_array()) {
    return std::unexpected(coded("database_params_invalid",
                                 "`params` should be a list of values, in placeholder order."));
  }
  if (p->as_array().size() > kMaxParams) {
    return std::unexpected(coded("database_params_invalid", "At most 100 parameters per query."));
  }
  for (const bj::value& v : p->as_array()) {
    if (v.is_null()) {
      out.first.emplace_back();
      out.second.push_back(true);
      continue;
    }
    out.first.push_back(v.is_string() ? std::string(v.as_string()) : json::write(v));
    out.second.push_back(false);
  }
  return out;
}

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '"' || static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

std::vector<std::string> statement_tables(std::string_view sql) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < sql.size()) {
    if (!word_char(sql[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < sql.size() && word_char(sql[j])) ++j;
    words.push_back(ascii_lowercase(sql.substr(i, j - i)));
    i = j;
  }
  std::set<std::string> tables;
  for (std::size_t k = 0; k + 1 < words.size(); ++k) {
    if (words[k] != "from" && words[k] != "join") continue;
    std::string name = words[k + 1];
    name.erase(std::remove(name.begin(), name.end(), '"'), name.end());
    if (!name.empty() && name != "select" && name != "lateral") tables.insert(name);
  }
  return {tables.begin(), tables.end()};
}

DatabaseOutcome run_database_query(const DatabaseSettings& settings, const bj::value& input,
                                   const std::optional<std::string>& session_id,
                                   const std::optional<std::string>&, Deadline deadline) {
  const Clock::time_point start = Clock::now();
  std::optional<std::string> sql;
  if (const bj::object* o = input.if_object()) {
    for (std::string_view key : {"sql", "query"}) {
      const bj::value* v = o->if_contains(key);
      if (v != nullptr && v->is_string() && !is_blank(v->as_string())) {
        sql = std::string(trim(v->as_string()));
        break;
      }
    }
  }
  if (!sql) return std::unexpected(coded("database_query_invalid", "`sql` is required."));
  auto params = read_params(input);
  if (!params) return std::unexpected(params.error());
  const bj::object* o = input.if_object();
  const bj::value* save_csv = o ? o->if_contains("saveCsv") : nullptr;
  if (save_csv != nullptr && save_csv->is_bool() && save_csv->as_bool()) {
    if (!session_id) {
      return std::unexpected(coded("database_csv_unavailable",
                                   "A CSV copy can only be saved from a chat. Call again without "
                                   "saveCsv."));
    }
    return std::unexpected(coded("database_csv_unavailable",
                                 "CSV copies are not available yet. Call again without saveCsv."));
  }
  const bj::value* rows_as = o ? o->if_contains("rowsAs") : nullptr;
  const bool as_objects = rows_as && rows_as->is_string() && rows_as->as_string() == "objects";
  const std::int64_t limit = row_limit(input);

  CaFile ca;
  auto conn = connect(settings, deadline, ca);
  if (!conn) return std::unexpected(conn.error());
  PGconn* c = conn->get();
  if (auto begun = run_command(c, "BEGIN READ ONLY", nullptr, nullptr, deadline); !begun) {
    return std::unexpected(begun.error());
  }
  auto result = run_command(c, *sql, &params->first, &params->second, deadline);
  if (!result) return std::unexpected(result.error());
  // Nothing is kept: the read-only transaction is rolled back whatever the statement did.
  (void)run_command(c, "ROLLBACK", nullptr, nullptr, deadline);

  const PGresult* r = result->get();
  const int columns = PQnfields(r);
  const int total = PQntuples(r);
  const int kept = static_cast<int>(std::min<std::int64_t>(total, limit));
  bj::array column_names;
  for (int k = 0; k < columns; ++k) column_names.emplace_back(utf8_lossy(PQfname(r, k)));
  bj::array rows;
  rows.reserve(static_cast<std::size_t>(kept));
  for (int row = 0; row < kept; ++row) {
    if (as_objects) {
      bj::object item;
      for (int k = 0; k < columns; ++k) item[column_names[k].as_string()] = cell_value(r, row, k);
      rows.emplace_back(std::move(item));
    } else {
      bj::array item;
      item.reserve(static_cast<std::size_t>(columns));
      for (int k = 0; k < columns; ++k) item.emplace_back(cell_value(r, row, k));
      rows.emplace_back(std::move(item));
    }
  }
  const bool more = total > kept;
  const std::int64_t duration = elapsed_ms(start);
  bj::object output{{"columns", std::move(column_names)},
                    {"rows", std::move(rows)},
                    {"rowCount", kept},
                    {"moreRows", more},
                    {"durationMs", duration}};
  if (more) output["hint"] = "More rows exist than were returned.";
  bj::array tables;
  for (std::string& t : statement_tables(*sql)) tables.emplace_back(std::move(t));
  bj::object detail{{"engine", database_engine_id(settings.engine)},
                    {"statementSha256", sha256_hex_of_bytes(*sql)},
                    {"tables", std::move(tables)},
                    {"rowCount", kept},
                    {"csvSaved", false},
                    {"durationMs", duration}};
  return DatabaseOutput{std::move(output), std::move(detail)};
}

DatabaseOutcome run_database_schema_read(const DatabaseSettings& settings, const bj::value& input,
                                         Deadline deadline) {
  const Clock::time_point start = Clock::now();
  std::set<std::string> wanted;
  std::optional<std::string> search;
  if (const bj::object* o = input.if_object()) {
    if (const bj::value* t = o->if_contains("tables"); t && t->is_array()) {
      for (const bj::value& name : t->as_array()) {
        if (name.is_string() && !is_blank(name.as_string())) {
          wanted.insert(ascii_lowercase(trim(name.as_string())));
        }
      }
    }
    if (const bj::value* s = o->if_contains("search");
        s && s->is_string() && !is_blank(s->as_string())) {
      search = ascii_lowercase(trim(s->as_string()));
    }
  }
  std::set<std::string> allowed;
  if (settings.allowed_tables) {
    for (const std::string& t : *settings.allowed_tables) allowed.insert(ascii_lowercase(t));
  }
  CaFile ca;
  auto conn = connect(settings, deadline, ca);
  if (!conn) return std::unexpected(conn.error());
  static const std::string kColumns =
      "SELECT c.table_schema, c.table_name, c.column_name, c.data_type, c.is_nullable "
      "FROM information_schema.columns c JOIN information_schema.tables t "
      "ON t.table_schema = c.table_schema AND t.table_name = c.table_name "
      "WHERE c.table_schema NOT IN ('pg_catalog', 'information_schema') "
      "AND c.table_schema NOT LIKE 'pg\\_toast%' "
      "ORDER BY c.table_schema, c.table_name, c.ordinal_position";
  auto result = run_command(conn->get(), kColumns, nullptr, nullptr, deadline);
  if (!result) return std::unexpected(result.error());
  const PGresult* r = result->get();
  bj::array tables;
  std::string current;
  for (int row = 0; row < PQntuples(r); ++row) {
    const std::string schema = PQgetvalue(r, row, 0);
    const std::string table = PQgetvalue(r, row, 1);
    const std::string qualified = schema + "." + table;
    const std::string lower = ascii_lowercase(qualified);
    const std::string bare = ascii_lowercase(table);
    const auto listed = [&](const std::set<std::string>& names) {
      return names.contains(lower) || names.contains(bare);
    };
    if (settings.allowed_tables && !listed(allowed)) continue;
    if (!wanted.empty() && !listed(wanted)) continue;
    if (search && lower.find(*search) == std::string::npos) continue;
    if (qualified != current) {
      tables.emplace_back(bj::object{
          {"name", qualified}, {"schema", schema}, {"table", table}, {"columns", bj::array()}});
      current = qualified;
    }
    tables.back().as_object()["columns"].as_array().emplace_back(
        bj::object{{"name", PQgetvalue(r, row, 2)},
                   {"type", PQgetvalue(r, row, 3)},
                   {"nullable", std::string_view(PQgetvalue(r, row, 4)) == "YES"}});
  }
  const std::size_t count = tables.size();
  const std::int64_t duration = elapsed_ms(start);
  bj::object output{{"tables", std::move(tables)}, {"tableCount", count}};
  bj::object detail{{"engine", database_engine_id(settings.engine)},
                    {"tableCount", count},
                    {"durationMs", duration}};
  return DatabaseOutput{std::move(output), std::move(detail)};
}

}  // namespace nuvra::domain::connectors::service::branches
