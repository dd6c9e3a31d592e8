// PostgreSQL sessions through libpq, driven without blocking so every step holds its limit.
#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <utility>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/connectors/database/database_errors.h"
#include "domain/connectors/database/database_session.h"
#include "domain/connectors/database/postgres_params.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::database {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// PQfinish closes the connection as well as freeing it, so a Conn going out of scope on an early
// return also ends the server session behind it.
struct ConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, ConnDeleter>;
// PQclear also frees the strings that PQgetvalue and PQresultErrorField point into, so whatever
// outlives the result has to be copied out first.
struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;

Error deadline_error() { return Error(std::string(kDeadlineReached)); }

// libpq error texts end in a newline and can run over several lines; only the first is kept.
// Without a newline find() gives npos and substr() takes the whole text. A null pointer gives an
// empty string.
std::string first_line(const char* text) {
  std::string_view t = text != nullptr ? std::string_view(text) : std::string_view();
  return std::string(trim(t.substr(0, t.find('\n'))));
}

// Errors raised by libpq itself, such as a lost connection, carry no SQLSTATE, so the mapping gets
// nullopt and the message alone. PQerrorMessage() describes the latest operation on the
// connection, so call this before another libpq call changes the text.
Error client_error(PGconn* conn) {
  return Error(
      map_postgres_error(PostgresClientError{std::nullopt, first_line(PQerrorMessage(conn))}));
}

// A refused sign-in reaches libpq as the server's message alone, without its SQLSTATE.
Error sign_in_error(PGconn* conn) {
  const std::string message = first_line(PQerrorMessage(conn));
  std::optional<std::string> state;
  // The state is recovered from the message's English wording: password authentication failed for
  // user "x" gives 28P01. Wording that matches none of the three tests goes to client_error(),
  // with the message but no state.
  if (message.find("authentication failed") != std::string::npos) {
    state = "28P01";
  } else if (message.find("no pg_hba.conf entry") != std::string::npos) {
    state = "28000";
  } else if (message.find("database \"") != std::string::npos &&
             message.find("does not exist") != std::string::npos) {
    // Both parts are needed: role "x" does not exist contains the second without the first and
    // must not be reported as a missing database.
    state = "3D000";
  }
  if (!state) return client_error(conn);
  return Error(map_postgres_error(PostgresClientError{state, message}));
}

Error result_error(const PGresult* r, PGconn* conn) {
  // A failed result without a SQLSTATE was made by libpq rather than sent by the server, so the
  // connection's own message is used instead.
  const char* state = r != nullptr ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  if (state == nullptr) return client_error(conn);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  return Error(map_postgres_error(PostgresClientError{std::string(state), primary ? primary : ""}));
}

// Waits until the socket is ready for `events`; false at the deadline.
bool wait_socket(PGconn* conn, short events, Deadline deadline) {
  // The cast drops the fraction, so with less than a millisecond left this already returns false.
  // Callers therefore check the clock themselves before they treat false as the deadline.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
  pollfd fd{PQsocket(conn), events, 0};
  // One wait lasts at most 1000 ms, so a deadline 4.5 s away is approached in slices. A slice that
  // ends with nothing ready but time left returns true, and the caller simply asks libpq again. An
  // interrupted poll() gives -1 and returns false.
  const int ready = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
  return ready >= 0 && (ready > 0 || Clock::now() < deadline);
}

// A trust bundle libpq reads from a file, removed when the connect is done.
struct BundleFile {
  fs::path path;
  ~BundleFile() {
    std::error_code ec;
    // An empty path means no file was written. The error_code overload keeps a failed removal from
    // throwing out of the destructor.
    if (!path.empty()) fs::remove(path, ec);
  }
};

// Converts one cell by its type's OID, using the numbers listed in kBuiltinTypeNames below. It
// expects the text format, which run_query() requests with the final 0 of its send. A cell that
// cannot be read as its type becomes DatabaseUnsupported with the type's name, so one odd value
// does not fail the query.
DatabaseValue decode_cell(const PGresult* r, int row, int column, const std::string& type_name) {
  if (PQgetisnull(r, row, column)) return {DatabaseNull{}};
  const std::string_view text(PQgetvalue(r, row, column),
                              static_cast<std::size_t>(PQgetlength(r, row, column)));
  const auto unsupported = [&] { return DatabaseValue{DatabaseUnsupported{type_name}}; };
  switch (PQftype(r, column)) {
    case 16:
      return {text == "t"};
    case 20:
    case 21:
    case 23: {
      std::int64_t n = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      // from_chars() stops at the first character it cannot use, so without the end check a text
      // like 12x would pass as 12.
      if (ec != std::errc() || end != text.data() + text.size()) return unsupported();
      return {n};
    }
    case 26: {
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (ec != std::errc() || end != text.data() + text.size()) return unsupported();
      return {n};
    }
    case 700:
    case 701: {
      if (text == "NaN") return {std::numeric_limits<double>::quiet_NaN()};
      if (text == "Infinity") return {std::numeric_limits<double>::infinity()};
      if (text == "-Infinity") return {-std::numeric_limits<double>::infinity()};
      double d = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
      if (ec != std::errc()) return unsupported();
      return {d};
    }
    case 114:
    case 3802: {
      auto v = json::parse(text);
      if (!v) return unsupported();
      return {DatabaseJson{std::move(*v)}};
    }
    case 17: {
      // bytea in hex output: "\x" then two digits a byte.
      if (!text.starts_with("\\x") || text.size() % 2 != 0) return unsupported();
      std::string bytes;
      // The prefix takes two characters and each byte two more: \x0aff has 6 characters, so 6 / 2
      // - 1 = 2 bytes. The even length checked above also keeps text[i + 1] inside the text.
      bytes.reserve(text.size() / 2 - 1);
      const auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      for (std::size_t i = 2; i < text.size(); i += 2) {
        const int hi = nibble(text[i]);
        const int lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return unsupported();
        bytes.push_back(static_cast<char>(hi * 16 + lo));
      }
      return {DatabaseBytes{std::move(bytes)}};
    }
    default:
      // Types without a case above, such as numeric, date and uuid, keep the server's text, so a
      // numeric loses no digits to a double.
      if (!is_valid_utf8(text)) return unsupported();
      return {std::string(text)};
  }
}

// Sorted by OID.
constexpr std::pair<std::uint32_t, std::string_view> kBuiltinTypeNames[] = {
    {16, "bool"},          {17, "bytea"},          {18, "char"},         {19, "name"},
    {20, "int8"},          {21, "int2"},           {23, "int4"},         {25, "text"},
    {26, "oid"},           {114, "json"},          {142, "xml"},         {199, "_json"},
    {650, "cidr"},         {700, "float4"},        {701, "float8"},      {705, "unknown"},
    {790, "money"},        {829, "macaddr"},       {869, "inet"},        {1000, "_bool"},
    {1001, "_bytea"},      {1005, "_int2"},        {1007, "_int4"},      {1009, "_text"},
    {1014, "_bpchar"},     {1015, "_varchar"},     {1016, "_int8"},      {1021, "_float4"},
    {1022, "_float8"},     {1042, "bpchar"},       {1043, "varchar"},    {1082, "date"},
    {1083, "time"},        {1114, "timestamp"},    {1115, "_timestamp"}, {1182, "_date"},
    {1184, "timestamptz"}, {1185, "_timestamptz"}, {1186, "interval"},   {1231, "_numeric"},
    {1266, "timetz"},      {1560, "bit"},          {1562, "varbit"},     {1700, "numeric"},
    {2950, "uuid"},        {2951, "_uuid"},        {3802, "jsonb"},      {3807, "_jsonb"},
};

// builtin_type_name() uses a binary search, which needs this order; an OID added in the wrong
// place stops the build instead of making lookups miss. Pairs compare by OID first.
static_assert(std::is_sorted(std::begin(kBuiltinTypeNames), std::end(kBuiltinTypeNames)));

std::optional<std::string_view> builtin_type_name(Oid oid) {
  const auto* end = std::end(kBuiltinTypeNames);
  // lower_bound() gives the first entry not below the OID, which need not be a match: 22 lands on
  // the entry for 23. The equality test turns that into nullopt.
  const auto* at = std::lower_bound(std::begin(kBuiltinTypeNames), end, oid,
                                    [](const auto& entry, Oid o) { return entry.first < o; });
  if (at == end || at->first != oid) return std::nullopt;
  return at->second;
}

// The readable relations of the user's schemas, in catalogue order, after the columns picked
// from them. The privilege checks run on the user's relations only (OFFSET 0 keeps the planner
// from moving them into the scan, where they would look up every catalogue table).
constexpr std::string_view kCatalogueRelations =
    "FROM (SELECT n.oid AS nsp, n.nspname, c.oid, c.relname, c.relkind FROM pg_class c JOIN "
    "pg_namespace n ON n.oid = c.relnamespace WHERE c.relkind IN ('r', 'p', 'v', 'm', 'f') AND "
    "n.nspname <> 'information_schema' AND n.nspname NOT LIKE 'pg\\_%' OFFSET 0) t WHERE "
    "has_schema_privilege(t.nsp, 'USAGE') AND has_table_privilege(t.oid, 'SELECT') ORDER BY 1, 2 "
    "LIMIT 5001";

// An entry with the schema and name of the first two columns.
DatabaseTableEntry keyed_entry(const PGresult* r, int row) {
  // Relies on the select list starting with the schema and the relation name, as in both list
  // queries. The ORDER BY 1, 2 in kCatalogueRelations depends on the same positions.
  DatabaseTableEntry e;
  e.schema = PQgetvalue(r, row, 0);
  e.name = PQgetvalue(r, row, 1);
  e.key = qualified_name(std::array{*e.schema, e.name});
  return e;
}

// Holds one connection with at most one statement running on it. Statements go through exec() or
// run_query(); both see that the pending begin goes out first and wait through wait_result() under
// the session's deadline. A statement that overruns is stopped by cancel_running(), which may drop
// the connection, so conn_ can become empty in the middle of a call.
class PostgresSession final : public DatabaseSession {
 public:
  PostgresSession(Conn conn, Deadline deadline) : conn_(std::move(conn)), deadline_(deadline) {}
  ~PostgresSession() override { close(); }

  // Waits until a result can be taken without blocking; at the deadline the statement is
  // cancelled.
  Status wait_result(Deadline deadline) {
    PGconn* c = conn_.get();
    // PQisBusy() only looks at data already read, so the loop has to alternate between waiting on
    // the socket and PQconsumeInput(). Once it returns 0, PQgetResult() does not block.
    while (PQisBusy(c)) {
      if (!wait_socket(c, POLLIN, deadline)) {
        if (Clock::now() >= deadline) {
          // This may free the connection, so c must not be used afterwards; the error is returned
          // at once.
          cancel_running();
          return std::unexpected(deadline_error());
        }
        continue;
      }
      if (PQconsumeInput(c) == 0) return std::unexpected(client_error(c));
    }
    return {};
  }

  // The last result of the sent command, or its first failure; in pipeline mode, of all the
  // commands up to the sync point (those after a failure do not run). At the deadline the
  // statement is cancelled.
  Result<PgResult> await(Deadline deadline, bool pipeline = false) {
    PGconn* c = conn_.get();
    // In nonblocking mode part of a long statement can stay in libpq's buffer. PQflush() returns 1
    // while bytes remain, and the server cannot answer a command it has not fully received.
    while (PQflush(c) == 1) {
      if (!wait_socket(c, POLLOUT, deadline) && Clock::now() >= deadline) {
        cancel_running();
        return std::unexpected(deadline_error());
      }
    }
    PgResult last;
    std::optional<Error> failure;
    // The connection takes a new command only after PQgetResult() has returned null, so a failure
    // is noted and the loop goes on reading. Each success replaces the one before: for the begin
    // text followed by a SELECT, the SELECT's result is what remains.
    for (;;) {
      NUVRA_TRY(wait_result(deadline));
      PgResult r(PQgetResult(c));
      if (!r) {
        if (pipeline) continue;  // between two commands
        break;
      }
      const ExecStatusType s = PQresultStatus(r.get());
      if (s == PGRES_PIPELINE_SYNC) break;
      if (s == PGRES_PIPELINE_ABORTED) continue;
      if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) {
        if (!failure) failure = result_error(r.get(), c);
        continue;
      }
      last = std::move(r);
    }
    if (failure) return std::unexpected(*failure);
    if (!last) return std::unexpected(client_error(c));
    return last;
  }

  // The read-only transaction is begun with the session's first statement: sent in one
  // message with it when that can be a simple query, on its own before it otherwise. A failed
  // begin stops the server before the statement after it.
  void begin_with_first_statement(std::string begin) { begin_ = std::move(begin); }

  Status start() {
    if (begin_.empty()) return {};
    // Emptied before sending, not after: from here on a transaction may exist on the server, and
    // close() takes an empty begin_ as the sign to send ROLLBACK. It also makes later calls return
    // at the top.
    const std::string begin = std::exchange(begin_, {});
    if (PQsendQuery(conn_.get(), begin.c_str()) == 0)
      return std::unexpected(client_error(conn_.get()));
    NUVRA_TRY(await(deadline_));
    return {};
  }

  Result<PgResult> exec(std::string_view sql, const std::vector<std::string>& params = {}) {
    std::vector<const char*> values;
    for (const std::string& p : params) values.push_back(p.c_str());
    std::string text;
    // A simple query may hold several statements, so without parameters the begin and the SQL
    // share one round trip. PQsendQueryParams() accepts a single statement, so with parameters
    // start() has to run the begin separately.
    if (!begin_.empty() && params.empty()) {
      text = std::exchange(begin_, {}) + "; ";
    } else {
      NUVRA_TRY(start());
    }
    text += sql;
    // The null types leave each parameter's type to the server, and the null lengths and formats
    // mean text strings. The final 0 asks for text results, which the callers read as strings.
    const int sent = params.empty() ? PQsendQuery(conn_.get(), text.c_str())
                                    : PQsendQueryParams(conn_.get(), text.c_str(),
                                                        static_cast<int>(values.size()), nullptr,
                                                        values.data(), nullptr, nullptr, 0);
    if (sent == 0) return std::unexpected(client_error(conn_.get()));
    return await(deadline_);
  }

  Result<std::vector<DatabaseTableEntry>> list_tables() override {
    // The comment is read as obj_description reads it, without planning that function.
    NUVRA_TRY_LET(
        PgResult r,
        exec(fmt::format("SELECT t.nspname::text, t.relname::text, t.relkind::text, (SELECT "
                         "d.description FROM pg_description d WHERE d.objoid = t.oid AND "
                         "d.classoid = 'pg_catalog.pg_class'::regclass AND d.objsubid = 0) {}",
                         kCatalogueRelations)));
    std::vector<DatabaseTableEntry> out;
    for (int row = 0; row < PQntuples(r.get()); ++row) {
      DatabaseTableEntry e = keyed_entry(r.get(), row);
      const std::string kind = PQgetvalue(r.get(), row, 2);
      // Ordinary (r) and partitioned (p) tables both fall through to "table"; kCatalogueRelations
      // lets no kinds through beyond these five.
      e.kind = kind == "m"   ? "materialized view"
               : kind == "v" ? "view"
               : kind == "f" ? "foreign table"
                             : "table";
      // PQgetvalue() returns an empty string for NULL too, so only PQgetisnull() can tell that a
      // relation has no comment.
      if (!PQgetisnull(r.get(), row, 3)) e.comment = PQgetvalue(r.get(), row, 3);
      out.push_back(std::move(e));
    }
    return out;
  }

  Result<std::vector<DatabaseTableEntry>> list_table_keys() override {
    // Without the comments a fresh session plans and runs this in about three quarters of the
    // time: pg_description is not opened at all.
    NUVRA_TRY_LET(PgResult r, exec(fmt::format("SELECT t.nspname::text, t.relname::text {}",
                                               kCatalogueRelations)));
    std::vector<DatabaseTableEntry> out;
    out.reserve(static_cast<std::size_t>(PQntuples(r.get())));
    for (int row = 0; row < PQntuples(r.get()); ++row) out.push_back(keyed_entry(r.get(), row));
    return out;
  }

  Result<std::vector<TextRow>> query_texts(std::string_view sql,
                                           const std::vector<std::string>& params) override {
    NUVRA_TRY_LET(PgResult r, exec(sql, params));
    std::vector<TextRow> rows;
    for (int row = 0; row < PQntuples(r.get()); ++row) {
      TextRow cells;
      for (int k = 0; k < PQnfields(r.get()); ++k) {
        // NULL becomes an empty optional and stays distinct from an empty string;
        // account_can_write() tests for it.
        if (PQgetisnull(r.get(), row, k)) {
          cells.emplace_back();
        } else {
          cells.emplace_back(PQgetvalue(r.get(), row, k));
        }
      }
      rows.push_back(std::move(cells));
    }
    return rows;
  }

  Status run_query(std::string_view sql, const bj::array& params,
                   DatabaseRowCollector& rows) override {
    // The begin is a simple query of several statements, which a pipeline does not accept, so it
    // has to be finished before pipeline mode is entered.
    NUVRA_TRY(start());
    PGconn* c = conn_.get();
    const std::string text(sql);
    // Parsed and described in one round trip.
    if (PQenterPipelineMode(c) == 0 ||
        PQsendPrepare(c, "nuvra_query", text.c_str(), 0, nullptr) == 0 ||
        PQsendDescribePrepared(c, "nuvra_query") == 0 || PQpipelineSync(c) == 0) {
      return std::unexpected(client_error(c));
    }
    // Two commands are queued and await() keeps the last success, so this is the describe result,
    // carrying both the placeholder types and the columns. If the prepare fails, its error comes
    // back instead.
    Result<PgResult> parsed = await(deadline_, true);
    // Back to one command at a time, after a refusal too, so that the session still rolls back.
    const bool left = conn_ && PQexitPipelineMode(c) != 0;
    if (!parsed) return std::unexpected(parsed.error());
    if (!left) return std::unexpected(client_error(c));
    const PgResult described = std::move(*parsed);
    // Checked before the encoding loop, which pairs params[i] with param_types[i]. A query using
    // $1 and $2 with one value stops here, at 2 against 1.
    const int declared = PQnparams(described.get());
    if (declared != static_cast<int>(params.size())) {
      return fail(database_error(
          "database_params_invalid",
          fmt::format(
              "The query has {} parameter(s) ($1, $2, \xE2\x80\xA6) but {} value(s) were given.",
              declared, params.size())));
    }
    const int columns = PQnfields(described.get());
    // This and parameter_types() may query pg_type through exec(), so both must run while the
    // connection is idle: after the pipeline has ended and before the prepared query is sent. The
    // described result owns its memory and stays readable meanwhile.
    NUVRA_TRY_LET(auto names, type_names(described.get()));
    std::vector<DatabaseColumn> cols;
    std::vector<std::string> column_types;
    for (int k = 0; k < columns; ++k) {
      const std::string type = names[PQftype(described.get(), k)];
      cols.push_back(DatabaseColumn{utf8_lossy(PQfname(described.get(), k)), type});
      column_types.push_back(type);
    }
    // Set before any row, so a query that returns none still reports its columns.
    rows.set_columns(std::move(cols));
    // Each value in the binary form of the type the server gave its placeholder; one that does
    // not fit stops the query before it is sent.
    NUVRA_TRY_LET(auto param_types, parameter_types(described.get()));
    std::vector<std::optional<std::string>> encoded;
    encoded.reserve(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      auto bytes = encode_postgres_param(params[i], param_types[i]);
      if (!bytes) return fail(database_error("database_params_invalid", bytes.error().text()));
      encoded.push_back(std::move(*bytes));
    }
    // These pointers lead into the strings of encoded, so they are taken only once it is complete:
    // moving a short string moves its bytes too. It must stay unchanged until the send.
    std::vector<const char*> values;
    std::vector<int> lengths;
    // Format 1 is binary, for which the lengths are required: an int4 of 7 is 00000007, and its
    // zero bytes cannot mark an end.
    const std::vector<int> formats(params.size(), 1);
    for (const auto& bytes : encoded) {
      // A null pointer means SQL NULL. An empty string has a non-null pointer and length 0, so it
      // arrives as an empty value.
      values.push_back(bytes ? bytes->data() : nullptr);
      lengths.push_back(bytes ? static_cast<int>(bytes->size()) : 0);
    }
    if (PQsendQueryPrepared(c, "nuvra_query", declared, values.empty() ? nullptr : values.data(),
                            lengths.empty() ? nullptr : lengths.data(),
                            formats.empty() ? nullptr : formats.data(), 0) == 0) {
      return std::unexpected(client_error(c));
    }
    // Has to follow the send directly, before the first PQgetResult(). Rows then arrive one result
    // each instead of being gathered into one large result, which is what lets the loop stop
    // early.
    PQsetSingleRowMode(c);
    bool stopped = false;
    std::optional<Error> failure;
    // One row's cells, kept from row to row so that a row costs no vector of its own.
    std::vector<DatabaseValue> cells;
    cells.reserve(static_cast<std::size_t>(columns));
    // Each row comes as a PGRES_SINGLE_TUPLE whose row index is 0; a PGRES_TUPLES_OK without rows
    // closes the set and null ends the command. An error midway is held until then, and the rows
    // already pushed are not taken back.
    for (;;) {
      NUVRA_TRY(wait_result(deadline_));
      PgResult r(PQgetResult(c));
      if (!r) break;
      const ExecStatusType s = PQresultStatus(r.get());
      if (s == PGRES_SINGLE_TUPLE) {
        if (stopped) continue;
        cells.clear();
        for (int k = 0; k < columns; ++k)
          cells.push_back(decode_cell(r.get(), 0, k, column_types[k]));
        rows.push_row(cells);
        if (!rows.wants_more()) {
          // Enough rows: stop the server from sending the rest.
          stopped = true;
          // Stopping early counts as success: the results still to come, including the server's
          // report of the cancellation, are read and discarded in there.
          cancel_running();
          return {};
        }
      } else if (s != PGRES_TUPLES_OK && s != PGRES_COMMAND_OK && !failure) {
        failure = result_error(r.get(), c);
      }
    }
    if (failure) return std::unexpected(*failure);
    return {};
  }

  // Judges by superuser status and by write grants on the user's tables, not by the session's own
  // transaction, which is read-only in any case.
  bool account_can_write() override {
    auto rows = query_texts(
        "SELECT (SELECT rolsuper FROM pg_roles WHERE rolname = current_user) OR EXISTS (SELECT 1 "
        "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.relkind IN ('r', "
        "'p') AND n.nspname <> 'information_schema' AND n.nspname NOT LIKE 'pg\\_%' AND "
        "(has_table_privilege(c.oid, 'INSERT') OR has_table_privilege(c.oid, 'UPDATE') OR "
        "has_table_privilege(c.oid, 'DELETE') OR has_table_privilege(c.oid, 'TRUNCATE')))",
        {});
    // Doubt counts as writable: a failed query, a missing row or a NULL all answer true. Otherwise
    // the boolean arrives as the text t or f.
    if (!rows || rows->empty() || rows->front().empty() || !rows->front()[0]) return true;
    return *rows->front()[0] != "f";
  }

  std::optional<std::string> server_version() override {
    auto rows = query_texts("SELECT current_setting('server_version')", {});
    if (!rows || rows->empty() || rows->front().empty()) return std::nullopt;
    return rows->front()[0];
  }

  void close() override {
    // Empty after an earlier close() or after cancel_running() dropped the connection, so calling
    // this again, as the destructor does, has no effect.
    if (!conn_) return;
    // Closing gets its own limit because the session's deadline may already have passed; the
    // ROLLBACK waits for the shorter of this and five seconds. Its outcome is ignored, since the
    // server abandons an open transaction when the connection ends.
    const Deadline limit = Clock::now() + database_step_limits().close;
    // A transaction never begun has nothing to roll back.
    if (begin_.empty() && PQstatus(conn_.get()) == CONNECTION_OK &&
        PQsendQuery(conn_.get(), "ROLLBACK") != 0) {
      (void)await(std::min(limit, Clock::now() + std::chrono::seconds(5)));
    }
    conn_.reset();
  }

 private:
  // Asks the server to stop the running statement and waits a little for it to report back,
  // so nothing keeps running there after the session's caller has moved on.
  void cancel_running() {
    PGconn* c = conn_.get();
    // PQcancel() sends the request over a separate connection, and its success only means that the
    // request went out. The statement may still finish normally, so the loop below reads to the
    // end in both cases.
    if (PGcancel* cancel = PQgetCancel(c)) {
      char error[256];
      PQcancel(cancel, error, sizeof error);
      PQfreeCancel(cancel);
    }
    const Deadline grace = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < grace) {
      if (!wait_socket(c, POLLIN, grace)) continue;
      if (PQconsumeInput(c) == 0) return;
      // Reading up to the null result leaves the connection idle, so that close() can still send
      // its ROLLBACK. The rows or the error read here are thrown away.
      while (!PQisBusy(c)) {
        PGresult* r = PQgetResult(c);
        if (r == nullptr) return;
        PQclear(r);
      }
    }
    // It did not answer: drop the connection, which ends the statement with it.
    conn_.reset();
  }

  // The names of the result columns' types: built-in ones as they are known, the others (an
  // extension's, the database's own) from the server's type catalogue.
  // The placeholders' types by name, with the enums of the database marked.
  Result<std::vector<PostgresParamType>> parameter_types(const PGresult* described) {
    const int count = PQnparams(described);
    std::vector<PostgresParamType> types(static_cast<std::size_t>(count));
    // Built-in OIDs are named from the table, and the others are gathered into an array literal
    // such as {16400,16401}, so that one catalogue query covers them all. A name left empty marks
    // a type for the second pass below.
    std::string oids = "{";
    bool unknown = false;
    for (int k = 0; k < count; ++k) {
      if (std::optional<std::string_view> known = builtin_type_name(PQparamtype(described, k))) {
        types[k].name = std::string(*known);
        continue;
      }
      if (unknown) oids += ",";
      oids += std::to_string(PQparamtype(described, k));
      unknown = true;
    }
    oids += "}";
    if (!unknown) return types;
    NUVRA_TRY_LET(PgResult r, exec("SELECT oid::int8, typname::text, typtype::text FROM pg_type "
                                   "WHERE oid = ANY($1::oid[])",
                                   {oids}));
    std::map<Oid, PostgresParamType> found;
    for (int row = 0; row < PQntuples(r.get()); ++row) {
      // A typtype of e marks an enum, which encode_postgres_param() cannot tell from the name
      // alone.
      found[static_cast<Oid>(std::stoll(PQgetvalue(r.get(), row, 0)))] =
          PostgresParamType{PQgetvalue(r.get(), row, 1), PQgetvalue(r.get(), row, 2)[0] == 'e'};
    }
    for (int k = 0; k < count; ++k) {
      if (!types[k].name.empty()) continue;
      auto it = found.find(PQparamtype(described, k));
      // An OID the catalogue did not return takes its own digits as its name, so a refusal can
      // still say which type it was.
      types[k] = it != found.end() ? it->second
                                   : PostgresParamType{std::to_string(PQparamtype(described, k))};
    }
    return types;
  }

  // Works like parameter_types() but is keyed by OID, so columns that share a type need one
  // lookup. It runs a statement only when a type is not built in.
  Result<std::map<Oid, std::string>> type_names(const PGresult* described) {
    std::map<Oid, std::string> names;
    std::string oids = "{";
    bool unknown = false;
    for (int k = 0; k < PQnfields(described); ++k) {
      const Oid oid = PQftype(described, k);
      if (names.contains(oid)) continue;
      if (std::optional<std::string_view> known = builtin_type_name(oid)) {
        names[oid] = std::string(*known);
        continue;
      }
      if (unknown) oids += ",";
      oids += std::to_string(oid);
      // The empty entry marks the OID as gathered, so another column of the same type adds nothing
      // to the list. The catalogue's answer overwrites it; without one the name stays empty.
      names[oid] = "";
      unknown = true;
    }
    oids += "}";
    if (!unknown) return names;
    NUVRA_TRY_LET(
        PgResult r,
        exec("SELECT oid::int8, typname::text FROM pg_type WHERE oid = ANY($1::oid[])", {oids}));
    for (int row = 0; row < PQntuples(r.get()); ++row) {
      names[static_cast<Oid>(std::stoll(PQgetvalue(r.get(), row, 0)))] =
          PQgetvalue(r.get(), row, 1);
    }
    return names;
  }

  Conn conn_;
  // Fixed when the session is opened and shared by its statements, so time spent on one is gone
  // for the next.
  Deadline deadline_;
  std::string begin_;
};

}  // namespace

// The span views a static table, so it stays valid for the life of the program, with the OIDs
// ascending.
std::span<const std::pair<std::uint32_t, std::string_view>> postgres_builtin_type_names() {
  return kBuiltinTypeNames;
}

// Tries the target's addresses in order and returns a session for the first one that signs in.
// Each connect is driven by polling, so the limits hold. No statement is sent here: the begin is
// only stored for the session's first one.
Result<std::unique_ptr<DatabaseSession>> open_postgres_session(const DatabaseConnectionSettings& s,
                                                               const DatabaseTarget& target,
                                                               Deadline deadline) {
  const DatabaseStepLimits limits = database_step_limits();
  // Declared outside the loop, so that the file serves each address tried and is removed on every
  // return path.
  BundleFile bundle;
  // verify-full checks both the certificate chain and the host name. As the starting value it also
  // covers a mode that neither test below names.
  std::string sslmode = "verify-full";
  if (s.tls == DatabaseTlsMode::kRequire) sslmode = "require";
  if (s.tls == DatabaseTlsMode::kDisable) sslmode = "disable";
  if (s.tls == DatabaseTlsMode::kVerify) {
    std::random_device random;
    std::error_code ec;
    bundle.path = fs::temp_directory_path(ec) /
                  fmt::format("nuvra-db-roots-{}-{:08x}.pem", ::getpid(), random());
    // The unnamed stream closes at the end of this statement, so its contents are flushed before
    // libpq opens the file.
    std::ofstream(bundle.path, std::ios::binary) << trust_bundle_pem(s);
  }
  std::optional<Error> last_error;
  for (const DatabaseAddress& address : target.addresses) {
    const std::string port = std::to_string(address.port);
    // The two arrays are matched by position and each ends with a null, so an entry added to one
    // needs its partner in the other. libpq dials hostaddr without a name lookup, while host
    // remains the name the certificate is checked against.
    std::vector<const char*> keys = {"host",           "hostaddr", "port",    "dbname",
                                     "user",           "password", "sslmode", "application_name",
                                     "connect_timeout"};
    std::vector<const char*> values = {s.host.c_str(),
                                       address.text.c_str(),
                                       port.c_str(),
                                       s.database.c_str(),
                                       s.username.c_str(),
                                       s.password.c_str(),
                                       sslmode.c_str(),
                                       "Nuvra",
                                       "10"};
    if (!bundle.path.empty()) {
      keys.push_back("sslrootcert");
      values.push_back(bundle.path.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    // The final 0 keeps dbname a plain name; with 1, a value that looks like a connection string
    // would be expanded and could override other settings. This call only starts the connect.
    Conn conn(PQconnectStartParams(keys.data(), values.data(), 0));
    if (!conn || PQstatus(conn.get()) == CONNECTION_BAD) {
      last_error = Error(database_error(
          "database_unreachable",
          "Could not reach the database. Check the server, port and network (VPN)."));
      continue;
    }
    // The TCP connect and the sign-in each have their own limit.
    Deadline step = std::min(deadline, Clock::now() + limits.connect);
    bool tcp = true;
    // libpq asks callers to begin as if PQconnectPoll() had just returned WRITING, so the first
    // wait is for a writable socket.
    PostgresPollingStatusType status = PGRES_POLLING_WRITING;
    std::optional<Error> failed;
    while (status != PGRES_POLLING_OK) {
      if (status == PGRES_POLLING_FAILED) {
        // A failure while tcp is still true means the address was never reached. Later ones come
        // from the handshake or the server, whose message sign_in_error() maps.
        failed = tcp ? Error(database_error("database_unreachable",
                                            "Could not reach the database. Check the server, port "
                                            "and network (VPN)."))
                     : sign_in_error(conn.get());
        break;
      }
      // A state past CONNECTION_STARTED means the socket is connected. The sign-in limit starts
      // here, and only once, since tcp then stays false.
      if (tcp && PQstatus(conn.get()) != CONNECTION_STARTED) {
        tcp = false;
        step = std::min(deadline, Clock::now() + limits.sign_in);
      }
      const short events = status == PGRES_POLLING_READING ? POLLIN : POLLOUT;
      if (!wait_socket(conn.get(), events, step)) {
        // With time left, a false return only repeats the wait. Otherwise the caller's deadline
        // ends the whole attempt, while a used-up step is a failure of this address alone.
        if (Clock::now() >= step) {
          if (Clock::now() >= deadline) return std::unexpected(deadline_error());
          failed = Error(database_error(
              "database_timeout", tcp ? kNoAnswer : "The database did not finish signing in."));
          break;
        }
        continue;
      }
      status = PQconnectPoll(conn.get());
    }
    if (failed) {
      last_error = *failed;
      // A refusal by the server itself is final; only an unreachable address tries the next.
      if (!tcp) break;
      continue;
    }
    // await() and wait_result() depend on this: on a blocking connection a large send could hold
    // the thread past the deadline.
    if (PQsetnonblocking(conn.get(), 1) != 0) return std::unexpected(client_error(conn.get()));
    auto session = std::make_unique<PostgresSession>(std::move(conn), deadline);
    // SET LOCAL lasts until the transaction ends, so the server enforces these timeouts itself,
    // independently of the deadline kept on this side.
    session->begin_with_first_statement(
        "BEGIN READ ONLY; SET LOCAL statement_timeout = '30s'; SET LOCAL lock_timeout = '5s'; SET "
        "LOCAL idle_in_transaction_session_timeout = '60s'");
    session->network_class = target.network_class;
    return std::unique_ptr<DatabaseSession>(std::move(session));
  }
  // Each address that fails leaves its error here, so the caller sees that of the last one tried.
  // It is empty only when the target has no addresses.
  if (last_error) return std::unexpected(*last_error);
  return fail(database_error("database_unreachable",
                             "Could not reach the database. Check the server, port and network "
                             "(VPN)."));
}

}  // namespace nuvra::domain::connectors::database
