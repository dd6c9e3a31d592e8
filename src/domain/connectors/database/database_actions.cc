// Schema, query, probe, tables view and connection test.
#include "domain/connectors/database/database_actions.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/connectors/database/database_errors.h"
#include "domain/connectors/database/database_values.h"
#include "domain/connectors/database/sqlserver_rows.h"
#include "domain/connectors/database/statement_check.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"
#include "utils/json_helpers.h"

namespace nuvra::domain::connectors::database {
namespace {

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

// Runs the read-only work on a connected database: describing tables, running one checked query,
// probing the account, listing tables for the settings view and testing the login. The work
// follows one path: open a session under a deadline, read the catalogue, narrow it to the tables
// in scope, act, then close the session before the answer is returned. Schema and query run their
// middle part in a lambda so that errors inside it still reach the close. The probe feeds both the
// tables view and the login test, which share one time limit guarded by a mutex.
constexpr std::size_t kDescribeLimit = 50;
// Bounds the plain list of tables, and also how many tables have their columns read when a search
// has to look at column names.
constexpr std::size_t kListLimit = 300;
// Columns past this number are still counted, so that the answer can say the list was cut.
constexpr std::size_t kColumnLimit = 200;
// Size in bytes that the described tables may take as JSON before tables are dropped from the end.
constexpr std::size_t kDescribedBytes = 32768;

// Guards probe_limit, which the connection test reads from a thread of its own.
std::mutex probe_limit_mutex;
std::chrono::milliseconds probe_limit{45000};

std::chrono::milliseconds current_probe_limit() {
  std::lock_guard guard(probe_limit_mutex);
  return probe_limit;
}

std::optional<std::string> table_note(const DatabaseConnectionSettings& s, const std::string& key) {
  auto it = s.notes.tables.find(key);
  if (it == s.notes.tables.end()) return std::nullopt;
  return it->second;
}

// One column as read from the catalogue. For Postgres and SQL Server the table key is built as
// schema.table; in the remaining branch it is what the row reader gives, from a query that selects
// the bare table name.
struct ColumnEntry {
  std::string table_key;
  std::string name;
  std::string type;
  std::optional<std::string> comment;
  bool nullable = true;
};

struct ConstraintEntry {
  std::string table_key;
  std::string text;
};

// SQL Server key rows: consecutive rows of one table and constraint form one constraint.
void sqlserver_constraints(const std::vector<TextRow>& rows, std::vector<ConstraintEntry>& out);

// Columns and keys of the chosen tables, one or two statements per engine.
Status read_columns_and_keys(DatabaseSession& session, const DatabaseConnectionSettings& s,
                             const std::vector<DatabaseTableEntry>& tables,
                             std::vector<ColumnEntry>& columns,
                             std::vector<ConstraintEntry>& constraints) {
  // Without this the last branch below would build IN (), which is not valid SQL.
  if (tables.empty()) return {};
  if (s.engine == DatabaseEngine::kPostgres) {
    // Postgres takes the wanted tables as two array literals, and unnest pairs the first schema
    // with the first name, the second with the second, and so on. Tables public.a and sales.b give
    // {"public","sales"} and {"a","b"}, so both lists must grow in step.
    std::string schemas = "{";
    std::string names = "{";
    for (std::size_t i = 0; i < tables.size(); ++i) {
      const auto quote = [](std::string_view text) {
        std::string out = "\"";
        for (char c : text) {
          // Quotes and backslashes have a meaning inside a quoted array element, so they are
          // escaped; a table named a"b becomes "a\"b". Without this such a name would break the
          // literal.
          if (c == '"' || c == '\\') out.push_back('\\');
          out.push_back(c);
        }
        return out + "\"";
      };
      if (i > 0) {
        schemas += ",";
        names += ",";
      }
      // A table without a schema sends an empty one to keep the pairing intact; it then matches no
      // namespace and yields no columns.
      schemas += quote(tables[i].schema.value_or(""));
      names += quote(tables[i].name);
    }
    schemas += "}";
    names += "}";
    NUVRA_TRY_LET(
        std::vector<TextRow> rows,
        session.query_texts(
            "SELECT n.nspname::text, c.relname::text, a.attname::text, "
            "format_type(a.atttypid, a.atttypmod), a.attnotnull, col_description(c.oid, "
            "a.attnum) FROM unnest($1::text[], $2::text[]) AS wanted(s, t) JOIN "
            "pg_namespace n ON n.nspname = wanted.s JOIN pg_class c ON c.relnamespace = "
            "n.oid AND c.relname = wanted.t JOIN pg_attribute a ON a.attrelid = c.oid AND "
            "a.attnum > 0 AND NOT a.attisdropped ORDER BY n.nspname, c.relname, a.attnum",
            {schemas, names}));
    for (TextRow& r : rows) {
      if (r.size() < 6 || !r[0] || !r[1] || !r[2]) continue;
      // The fifth field says not null, so it is turned round: t gives a column that is not
      // nullable, while f or a missing value gives a nullable one.
      columns.push_back(ColumnEntry{*r[0] + "." + *r[1], *r[2], r[3].value_or(""), r[5],
                                    r[4].value_or("f") != "t"});
    }
    NUVRA_TRY_LET(
        std::vector<TextRow> keys,
        session.query_texts(
            "SELECT n.nspname::text, c.relname::text, pg_get_constraintdef(k.oid) FROM "
            "unnest($1::text[], $2::text[]) AS wanted(s, t) JOIN pg_namespace n ON "
            "n.nspname = wanted.s JOIN pg_class c ON c.relnamespace = n.oid AND c.relname "
            "= wanted.t JOIN pg_constraint k ON k.conrelid = c.oid AND k.contype IN ('p', "
            "'f', 'u') ORDER BY n.nspname, c.relname, k.contype DESC, k.conname",
            {schemas, names}));
    for (TextRow& r : keys) {
      if (r.size() < 3 || !r[0] || !r[1] || !r[2]) continue;
      constraints.push_back(ConstraintEntry{*r[0] + "." + *r[1], *r[2]});
    }
    return {};
  }
  if (s.engine == DatabaseEngine::kSqlServer) {
    bj::array pairs;
    for (const DatabaseTableEntry& t : tables) {
      pairs.push_back(bj::object{{"s", t.schema.value_or("")}, {"t", t.name}});
    }
    // The wanted tables travel as one JSON parameter, for example [{"s":"dbo","t":"orders"}],
    // which OPENJSON turns back into rows. Both statements below use the same text, and the field
    // names s and t must match the paths in them.
    const std::string wanted = json::write(bj::value(std::move(pairs)));
    // max_length counts bytes, and nvarchar and nchar use two per character, so it is halved for
    // them: nvarchar(50) is stored as 100 and shown as 50. A value of -1 stands for max and is
    // tested before the halving.
    NUVRA_TRY_LET(
        std::vector<TextRow> rows,
        session.query_texts(
            "SELECT s.name, o.name, c.name, CASE WHEN ty.name IN ('varchar', 'char', 'varbinary', "
            "'binary') THEN ty.name + '(' + CASE WHEN c.max_length = -1 THEN 'max' ELSE "
            "CAST(c.max_length AS varchar(10)) END + ')' WHEN ty.name IN ('nvarchar', 'nchar') "
            "THEN "
            "ty.name + '(' + CASE WHEN c.max_length = -1 THEN 'max' ELSE CAST(c.max_length / 2 AS "
            "varchar(10)) END + ')' WHEN ty.name IN ('decimal', 'numeric') THEN ty.name + '(' + "
            "CAST(c.precision AS varchar(3)) + ',' + CAST(c.scale AS varchar(3)) + ')' ELSE "
            "ty.name "
            "END, CAST(c.is_nullable AS int), CAST(ep.value AS nvarchar(4000)) FROM OPENJSON(@P1) "
            "WITH (ws nvarchar(128) '$.s', wt nvarchar(128) '$.t') w JOIN sys.schemas s ON s.name "
            "= w.ws JOIN sys.objects o ON o.schema_id = s.schema_id AND o.name = w.wt JOIN "
            "sys.columns c ON c.object_id = o.object_id JOIN sys.types ty ON ty.user_type_id = "
            "c.user_type_id LEFT JOIN sys.extended_properties ep ON ep.class = 1 AND ep.major_id = "
            "c.object_id AND ep.minor_id = c.column_id AND ep.name = 'MS_Description' ORDER BY "
            "s.name, o.name, c.column_id",
            {wanted}));
    for (TextRow& r : rows) {
      if (r.size() < 6 || !r[0] || !r[1] || !r[2]) continue;
      // This flag has the opposite sense to the Postgres one: 0 means not nullable, and a missing
      // value counts as nullable.
      columns.push_back(
          ColumnEntry{*r[0] + "." + *r[1], *r[2], r[3].value_or(""), r[5], r[4] != "0"});
    }
    // Gives one row per key column. Joining the referenced side on the ordinal position lines up
    // the columns of a composite foreign key, and the ORDER BY keeps the rows of one constraint
    // together, which sqlserver_constraints relies on.
    NUVRA_TRY_LET(
        std::vector<TextRow> keys,
        session.query_texts(
            "SELECT tc.TABLE_SCHEMA, tc.TABLE_NAME, tc.CONSTRAINT_NAME, tc.CONSTRAINT_TYPE, "
            "kcu.COLUMN_NAME, rk.TABLE_SCHEMA, rk.TABLE_NAME, rk.COLUMN_NAME FROM OPENJSON(@P1) "
            "WITH (ws nvarchar(128) '$.s', wt nvarchar(128) '$.t') w JOIN "
            "INFORMATION_SCHEMA.TABLE_CONSTRAINTS tc ON tc.TABLE_SCHEMA = w.ws AND tc.TABLE_NAME = "
            "w.wt AND tc.CONSTRAINT_TYPE IN ('PRIMARY KEY', 'UNIQUE', 'FOREIGN KEY') JOIN "
            "INFORMATION_SCHEMA.KEY_COLUMN_USAGE kcu ON kcu.CONSTRAINT_SCHEMA = "
            "tc.CONSTRAINT_SCHEMA AND kcu.CONSTRAINT_NAME = tc.CONSTRAINT_NAME LEFT JOIN "
            "INFORMATION_SCHEMA.REFERENTIAL_CONSTRAINTS rc ON rc.CONSTRAINT_SCHEMA = "
            "tc.CONSTRAINT_SCHEMA AND rc.CONSTRAINT_NAME = tc.CONSTRAINT_NAME LEFT JOIN "
            "INFORMATION_SCHEMA.KEY_COLUMN_USAGE rk ON rk.CONSTRAINT_SCHEMA = "
            "rc.UNIQUE_CONSTRAINT_SCHEMA AND rk.CONSTRAINT_NAME = rc.UNIQUE_CONSTRAINT_NAME AND "
            "rk.ORDINAL_POSITION = kcu.ORDINAL_POSITION ORDER BY tc.TABLE_SCHEMA, tc.TABLE_NAME, "
            "tc.CONSTRAINT_TYPE DESC, tc.CONSTRAINT_NAME, kcu.ORDINAL_POSITION",
            {wanted}));
    sqlserver_constraints(keys, constraints);
    return {};
  }
  // One question mark per table, so three tables give "?, ?, ?". Only the marks enter the SQL
  // text; the names are bound as parameters, in both statements. The schema is the session's
  // current database, so bare names are enough.
  std::string marks;
  std::vector<std::string> names;
  for (const DatabaseTableEntry& t : tables) {
    if (!marks.empty()) marks += ", ";
    marks += "?";
    names.push_back(t.name);
  }
  NUVRA_TRY_LET(
      std::vector<TextRow> rows,
      session.query_texts(
          "SELECT TABLE_NAME, COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_COMMENT FROM "
          "information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME IN (" +
              marks + ") ORDER BY TABLE_NAME, ORDINAL_POSITION",
          names));
  for (const TextRow& r : rows) {
    if (auto c = read_mysql_column_row(r)) {
      columns.push_back(ColumnEntry{std::move(c->table), std::move(c->name), std::move(c->type),
                                    std::move(c->comment), c->nullable});
    }
  }
  NUVRA_TRY_LET(std::vector<TextRow> keys,
                session.query_texts(
                    "SELECT k.TABLE_NAME, k.CONSTRAINT_NAME, k.COLUMN_NAME, "
                    "k.REFERENCED_TABLE_NAME, k.REFERENCED_COLUMN_NAME FROM "
                    "information_schema.KEY_COLUMN_USAGE k WHERE k.TABLE_SCHEMA = DATABASE() AND "
                    "k.TABLE_NAME IN (" +
                        marks + ") ORDER BY k.TABLE_NAME, k.CONSTRAINT_NAME, k.ORDINAL_POSITION",
                    names));
  for (const TextRow& r : keys) {
    if (auto k = read_mysql_key_row(r)) {
      constraints.push_back(ConstraintEntry{std::move(k->table), std::move(k->definition)});
    }
  }
  return {};
}

// Prefers sql and reads query only when sql is absent; a value that is not a string gives empty
// text. Trailing semicolons are removed and the rest trimmed again, so "SELECT 1 ;;" becomes
// "SELECT 1". The statement check, the run and the hash in the summary then work on the same text.
std::string statement_text(const bj::value& input) {
  const bj::object* o = input.if_object();
  const bj::value* v = o ? o->if_contains("sql") : nullptr;
  if (v == nullptr && o != nullptr) v = o->if_contains("query");
  if (v == nullptr || !v->is_string()) return {};
  std::string_view text = trim(v->as_string());
  while (text.ends_with(';')) text.remove_suffix(1);
  return std::string(trim(text));
}

// Rows to return, from 1 to 1000. A missing, negative, fractional or textual limit gives 50, while
// whole numbers are clamped: 0 becomes 1 and 5000 becomes 1000.
std::size_t row_limit(const bj::value& input) {
  const bj::object* o = input.if_object();
  const bj::value* v = o ? o->if_contains("limit") : nullptr;
  std::uint64_t n = 50;
  if (v == nullptr) return 50;
  if (v->is_int64() && v->as_int64() >= 0) {
    n = static_cast<std::uint64_t>(v->as_int64());
  } else if (v->is_uint64()) {
    n = v->as_uint64();
  } else {
    return 50;
  }
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(n, 1, 1000));
}

Error timeout_error(std::string_view message) {
  return Error(database_error("database_timeout", message));
}

// Only the last group is compared with the incoming row, so rows of one constraint must be
// adjacent. Two rows for key PK_lines with columns order_id and line_no become "PRIMARY KEY
// (order_id, line_no)".
void sqlserver_constraints(const std::vector<TextRow>& rows, std::vector<ConstraintEntry>& out) {
  struct Group {
    std::string key, name, type;
    std::vector<std::string> columns, ref_columns;
    std::optional<std::string> ref_schema, ref_table;
  };
  std::vector<Group> groups;
  for (const TextRow& r : rows) {
    if (r.size() < 8 || !r[0] || !r[1] || !r[2] || !r[3] || !r[4]) continue;
    const std::string key = *r[0] + "." + *r[1];
    if (groups.empty() || groups.back().key != key || groups.back().name != *r[2]) {
      // The referenced schema and table are taken from the first row of the constraint; later rows
      // add columns only.
      groups.push_back(Group{key, *r[2], *r[3], {}, {}, r[5], r[6]});
    }
    groups.back().columns.push_back(*r[4]);
    // Primary and unique keys have no referenced column, so their list stays empty.
    if (r[7]) groups.back().ref_columns.push_back(*r[7]);
  }
  const auto join = [](const std::vector<std::string>& items) {
    std::string s;
    for (const std::string& i : items) s += (s.empty() ? "" : ", ") + i;
    return s;
  };
  for (const Group& g : groups) {
    // A foreign key whose target could not be read falls through to the plain form, which names
    // its own columns without a REFERENCES part.
    if (g.type == "FOREIGN KEY" && g.ref_table) {
      out.push_back(ConstraintEntry{
          g.key, fmt::format("FOREIGN KEY ({}) REFERENCES {}.{}({})", join(g.columns),
                             g.ref_schema.value_or(""), *g.ref_table, join(g.ref_columns))});
    } else {
      out.push_back(ConstraintEntry{g.key, fmt::format("{} ({})", g.type, join(g.columns))});
    }
  }
}

}  // namespace

// Holds for the whole process until set again. A probe already under way keeps the deadline it
// worked out at its start.
void set_database_probe_limit_for_testing(std::chrono::milliseconds limit) {
  std::lock_guard guard(probe_limit_mutex);
  probe_limit = limit;
}

Result<DatabaseActionOutput> run_database_schema_action(const DatabaseConnectionSettings& s,
                                                        const bj::value& input, Deadline deadline) {
  const std::vector<std::string> requested = json_string_list(input, "/tables");
  // A blank search counts as no search. The text is lowercased once here, and the texts it is
  // compared with are lowercased at each comparison.
  std::optional<std::string> search;
  if (const bj::object* o = input.if_object()) {
    if (const bj::value* v = o->if_contains("search");
        v && v->is_string() && !is_blank(v->as_string())) {
      search = lowercase_unicode(trim(v->as_string()));
    }
  }
  NUVRA_TRY_LET(std::unique_ptr<DatabaseSession> session, open_database_session(s, deadline));
  // The NUVRA_TRY macros and the failures inside return from this lambda, not from the action, so
  // the session is closed after errors too.
  auto described = [&]() -> Result<DatabaseActionOutput> {
    NUVRA_TRY_LET(std::vector<DatabaseTableEntry> catalogue, session->list_tables());
    const TablesInScope scope = select_tables_in_scope(s, catalogue);
    if (scope.tables.empty()) {
      return fail(database_error("database_no_tables_in_scope", describe_empty_scope(s)));
    }
    // Candidates are drawn from the tables in scope, so a requested name outside the scope is
    // dropped without an error and cannot widen what is shown.
    std::vector<DatabaseTableEntry> candidates;
    if (requested.empty()) {
      candidates = scope.tables;
    } else {
      for (const DatabaseTableEntry& t : scope.tables) {
        for (const std::string& name : requested) {
          // Either the full key or the bare name matches, ignoring ASCII case; a bare name can
          // thus pick tables of several schemas. The break keeps a table requested under both
          // forms from being added twice.
          if (ascii_lowercase(name) == ascii_lowercase(t.key) ||
              ascii_lowercase(name) == ascii_lowercase(t.name)) {
            candidates.push_back(t);
            break;
          }
        }
      }
    }
    bool column_search = false;
    if (search) {
      std::vector<DatabaseTableEntry> kept;
      for (const DatabaseTableEntry& t : candidates) {
        const auto has = [&](const std::optional<std::string>& text) {
          return text && lowercase_unicode(*text).find(*search) != std::string::npos;
        };
        if (has(t.key) || has(t.comment) || has(table_note(s, t.key))) kept.push_back(t);
      }
      if (!kept.empty()) {
        candidates = std::move(kept);
      } else {
        // No key, comment or note matched, so the candidates stay as they were and the search
        // moves on to column names and comments, which are not loaded yet.
        column_search = true;
      }
    }
    // Counted before the list is cut below, because the hint has to know how many tables there
    // really were.
    const std::size_t n = candidates.size();
    const bool narrowed = !requested.empty() || search.has_value();
    const bool more = n > kDescribeLimit;
    // Without tables or a search, 120 tables in scope are listed by name and comment without
    // columns, while 40 are described in full. A search that matches 60 tables by name describes
    // the first 50 and sets the hint.
    const bool list_only = !narrowed && n > kDescribeLimit;
    // A column search may read up to 300 tables, because which of them match is known only after
    // their columns are loaded.
    const std::size_t cap = column_search         ? kListLimit
                            : narrowed            ? kDescribeLimit
                            : n <= kDescribeLimit ? kDescribeLimit
                                                  : kListLimit;
    if (candidates.size() > cap) candidates.resize(cap);
    bj::array tables;
    std::optional<std::string> hint;
    if (list_only) {
      for (const DatabaseTableEntry& t : candidates) {
        tables.push_back(bj::object{{"table", t.key},
                                    {"kind", t.kind},
                                    {"comment", text_or_null(t.comment)},
                                    {"note", text_or_null(table_note(s, t.key))}});
      }
      hint =
          "Too many tables to describe at once: call again with `tables` (up to 50 names) or "
          "`search` to see their columns.";
    } else {
      std::vector<ColumnEntry> columns;
      std::vector<ConstraintEntry> constraints;
      NUVRA_TRY(read_columns_and_keys(*session, s, candidates, columns, constraints));
      for (const DatabaseTableEntry& t : candidates) {
        // Needed for the column search, where up to 300 candidates are looked through but no more
        // than 50 are described.
        if (tables.size() == kDescribeLimit) break;
        // Rows carry either the schema.table key or the bare table name, depending on the engine,
        // so both are accepted.
        const auto mine = [&](const std::string& key) { return key == t.key || key == t.name; };
        if (column_search) {
          bool hit = false;
          for (const ColumnEntry& c : columns) {
            if (!mine(c.table_key)) continue;
            hit = hit || lowercase_unicode(c.name).find(*search) != std::string::npos ||
                  (c.comment && lowercase_unicode(*c.comment).find(*search) != std::string::npos);
          }
          if (!hit) continue;
        }
        bj::array cols;
        std::size_t count = 0;
        for (const ColumnEntry& c : columns) {
          if (!mine(c.table_key)) continue;
          // Counting goes on past the limit: a table with 201 columns sends 200 and reports
          // columnsTruncated as true.
          if (++count > kColumnLimit) continue;
          cols.push_back(bj::object{{"name", c.name},
                                    {"type", c.type},
                                    {"nullable", c.nullable},
                                    {"comment", text_or_null(c.comment)}});
        }
        bj::array keys;
        for (const ConstraintEntry& k : constraints) {
          if (mine(k.table_key)) keys.emplace_back(k.text);
        }
        tables.push_back(bj::object{{"table", t.key},
                                    {"kind", t.kind},
                                    {"comment", text_or_null(t.comment)},
                                    {"note", text_or_null(table_note(s, t.key))},
                                    {"columns", std::move(cols)},
                                    {"columnsTruncated", count > kColumnLimit},
                                    {"constraints", std::move(keys)}});
      }
      // Measures the whole array again after each removal and takes tables from the end. The last
      // remaining table is kept even when it alone is over the size, so a described table is not
      // lost entirely.
      while (tables.size() > 1 && json::write(bj::value(tables)).size() > kDescribedBytes) {
        tables.pop_back();
      }
      // With 30 candidates cut to 12 by size, 12 is less than 30 and the hint is set. A column
      // search is exempt from this comparison, because tables without a hit are left out on
      // purpose; it gets the hint when there were over 50 candidates.
      if (more || (!column_search && tables.size() < std::min(n, kDescribeLimit))) {
        hint = "Not every table is shown: call again with `tables` or `search` to narrow it down.";
      }
    }
    // Taken now because the array is moved into the output before the summary needs its size.
    const std::size_t returned = tables.size();
    bj::object output{
        {"connection", s.name},
        {"engine", database_engine_display_name(s.engine)},
        {"database", s.database},
        {"note", s.notes.connection.empty() ? bj::value(nullptr) : bj::value(s.notes.connection)},
        {"tablesInScope", scope.tables.size()},
        {"placeholders", catalog::database_placeholder_hint(s.engine)},
        {"tables", std::move(tables)}};
    if (hint) output["hint"] = *hint;
    bj::object summary{{"engine", database_engine_id(s.engine)},
                       {"tablesInScope", scope.tables.size()},
                       {"tablesReturned", returned}};
    return DatabaseActionOutput{std::move(output), std::move(summary)};
  }();
  close_database_session(*session);
  return described;
}

Result<DatabaseActionOutput> run_database_query_action(const DatabaseConnectionSettings& s,
                                                       const bj::value& input,
                                                       const DatabaseChatContext& chat,
                                                       Deadline deadline) {
  const std::string sql = statement_text(input);
  // Runs before a session is opened, so a refused statement never reaches the server. The
  // relations it finds are used again for the scope check and the summary.
  NUVRA_TRY_LET(std::vector<RelationName> relations, check_read_only_statement(s.engine, sql));
  bj::array params;
  const bj::object* o = input.if_object();
  if (const bj::value* p = o ? o->if_contains("params") : nullptr; p && !p->is_null()) {
    if (!p->is_array()) {
      return fail(database_error("database_params_invalid",
                                 "`params` should be a list of values, in placeholder order."));
    }
    // Exactly 100 parameters are accepted. An absent or null params value leaves the list empty.
    if (p->as_array().size() > 100) {
      return fail(database_error("database_params_invalid", "At most 100 parameters per query."));
    }
    params = p->as_array();
  }
  const std::size_t limit = row_limit(input);
  const bj::value* save = o ? o->if_contains("saveCsv") : nullptr;
  const bool want_csv = save && save->is_bool() && save->as_bool();
  // "rowsAs" is the key the query reads; the tool schema offers "rows" for the same choice.
  const bj::value* rows_as = o ? o->if_contains("rowsAs") : nullptr;
  if (rows_as == nullptr && o != nullptr) rows_as = o->if_contains("rows");
  // Any other value, or none, gives rows as arrays in column order.
  const bool as_objects = rows_as && rows_as->is_string() && rows_as->as_string() == "objects";
  // The copy is filed under a chat thread and a run, so both ids must be present and not blank;
  // this is refused before any database work.
  if (want_csv &&
      (!chat.thread_id || is_blank(*chat.thread_id) || !chat.run_id || is_blank(*chat.run_id))) {
    return fail(database_error("database_csv_unavailable",
                               "A CSV copy can only be saved from a chat. Call again without "
                               "saveCsv."));
  }
  // The measured time covers opening the session, the catalogue and scope check, the query and the
  // close, not the query alone.
  const auto started = Clock::now();
  // The copy's file is made ready while the session opens and the query runs.
  std::optional<CsvCopySave> copy;
  // Without an analysis folder no copy is started and the query still runs; the request then fails
  // further down, where the copy is looked for.
  if (want_csv && chat.analysis_folder) {
    copy.emplace(
        [&chat] { return chat.analysis_folder(trim(*chat.thread_id), trim(*chat.run_id)); },
        *chat.run_id);
  }
  NUVRA_TRY_LET(std::unique_ptr<DatabaseSession> session, open_database_session(s, deadline));
  // Takes both the row limit and the wish for a CSV, since the copy may hold more rows than the
  // answer does.
  DatabaseRowCollector rows(limit, want_csv);
  Status ran = [&]() -> Status {
    NUVRA_TRY_LET(std::vector<DatabaseTableEntry> catalogue, session->list_table_keys());
    const TablesInScope scope = select_tables_in_scope(s, catalogue);
    if (scope.tables.empty()) {
      return fail(database_error("database_no_tables_in_scope", describe_empty_scope(s)));
    }
    // When the scope covers the whole catalogue there is nothing to compare. Otherwise the
    // relations found in the statement must be among the allowed keys before the query runs; an
    // empty answer from the lookup means none lies outside.
    if (!scope.whole_catalogue) {
      std::vector<std::string> keys;
      for (const DatabaseTableEntry& t : scope.tables) keys.push_back(t.key);
      const std::string outside = find_table_outside_scope(s.engine, relations, keys, s.database);
      if (!outside.empty()) {
        return fail(database_error(
            "database_table_not_allowed",
            outside + " is not one of the tables the user allowed for this connection. Use "
                      "database.schema to see which tables are in scope, or ask the user to add it "
                      "in App Connections."));
      }
    }
    return session->run_query(sql, params, rows);
  }();
  // Written and flushed while the session closes and the answer is made.
  if (ran && copy) copy->write(rows.take_csv());
  // Closed before the error is looked at, so a refused or failed query releases its session too.
  close_database_session(*session);
  const auto duration =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  if (!ran) return std::unexpected(ran.error());
  bj::array columns;
  for (const DatabaseColumn& c : rows.columns()) {
    columns.push_back(bj::object{{"name", c.name}, {"type", c.type_name}});
  }
  bj::array out_rows;
  out_rows.reserve(rows.kept_rows().size());
  std::vector<std::string> names;
  for (const DatabaseColumn& c : rows.columns()) names.push_back(c.name);
  // The cells are moved out of the collector, so its kept rows must not be read after this loop.
  for (auto& row : rows.kept_rows()) {
    if (as_objects) {
      out_rows.push_back(row_object(names, std::move(row)));
    } else {
      bj::array cells;
      cells.reserve(row.size());
      for (bj::value& cell : row) cells.push_back(std::move(cell));
      out_rows.push_back(std::move(cells));
    }
  }
  const std::size_t kept = out_rows.size();
  // With a limit of 50 and more than 50 rows seen, 50 are returned and this is true; with exactly
  // 50 seen it is false.
  const bool more = rows.rows_seen() > kept;
  bj::object output{{"columns", std::move(columns)},
                    {"rows", std::move(out_rows)},
                    {"rowCount", kept},
                    {"moreRows", more},
                    {"durationMs", duration}};
  bool saved = false;
  if (want_csv) {
    const std::size_t written = rows.csv_rows();
    const bool truncated = rows.csv_stopped();
    if (!copy) {
      return fail(database_error(
          "database_csv_unavailable",
          "A CSV copy can only be saved in a chat; the rows above are what this call returned."));
    }
    // A failure to finish the file fails the whole action, even though the rows are ready. The csv
    // field is therefore present only when there is a path to give.
    NUVRA_TRY_LET(std::filesystem::path path, copy->keep(sql));
    output["csv"] = bj::object{
        {"path", utf8_lossy(path.string())}, {"rows", written}, {"truncated", truncated}};
    output["hint"] = truncated ? "The CSV copy stopped at 100,000 rows or 50 MB; filter or "
                                 "aggregate in SQL for the rest."
                               : "The full result is in the CSV file: pass its path to "
                                 "run_analysis as an input to analyse it.";
    saved = true;
  } else if (more) {
    output["hint"] =
        "More rows exist than were returned. Aggregate in SQL, raise `limit` (up to 1000), or set "
        "saveCsv to true for the full result as a CSV file for run_analysis.";
  }
  bj::array tables;
  for (const RelationName& r : relations) tables.emplace_back(join_relation_name(r));
  // Carries a hash in place of the SQL text, together with table names and counts, and no values
  // from the rows.
  bj::object summary{{"engine", database_engine_id(s.engine)},
                     {"statementSha256", sha256_hex(sql)},
                     {"tables", std::move(tables)},
                     {"rowCount", kept},
                     {"csvSaved", saved},
                     {"durationMs", duration}};
  return DatabaseActionOutput{std::move(output), std::move(summary)};
}

Result<DatabaseProbeResult> probe_database_account(const DatabaseConnectionSettings& s,
                                                   Deadline deadline) {
  NUVRA_TRY_LET(std::unique_ptr<DatabaseSession> session, open_database_session(s, deadline));
  DatabaseProbeResult probe;
  auto tables = session->list_tables();
  // Handled by hand and not with the macro, because the session has to be closed before the error
  // is passed on.
  if (!tables) {
    close_database_session(*session);
    return std::unexpected(tables.error());
  }
  probe.tables = std::move(*tables);
  // For SQL Server the account is not asked and false is reported, so false there is not the
  // outcome of a check.
  probe.account_can_write =
      s.engine == DatabaseEngine::kSqlServer ? false : session->account_can_write();
  probe.server_version = session->server_version();
  probe.engine = s.engine;
  // The session's own facts are copied while it is open; the probe result is all that callers get
  // to see.
  probe.network_class = session->network_class;
  probe.jump_host_fingerprint = session->jump_host_fingerprint;
  close_database_session(*session);
  return probe;
}

Result<std::string> connection_database_tables(std::string_view instance_id) {
  const std::string_view id = trim(instance_id);
  // Ids without the database prefix are refused before settings are loaded or a connection is
  // tried.
  if (id.size() < catalog::kDatabasePrefix.size() || !id.starts_with(catalog::kDatabasePrefix)) {
    return fail(database_error("database_config_invalid", "Not a database connection."));
  }
  NUVRA_TRY_LET(DatabaseConnectionSettings s, load_database_connection_settings(id));
  auto probe = probe_database_account(s, Clock::now() + current_probe_limit());
  if (!probe) {
    // A deadline that ran out is given one fixed text, whichever step of the probe it struck;
    // other errors pass unchanged.
    if (is_deadline_error(probe.error())) return std::unexpected(timeout_error(kNoAnswer));
    return std::unexpected(probe.error());
  }
  const TablesInScope scope = select_tables_in_scope(s, probe->tables);
  // The view lists tables outside the scope as well and marks them, so the keys in scope are put
  // in a set for a quick test per table.
  std::set<std::string> in_scope;
  for (const DatabaseTableEntry& t : scope.tables) in_scope.insert(t.key);
  bj::array tables;
  // At most 2000 tables are listed. The same bound decides tablesTruncated below, so the two must
  // change together: 2300 tables give 2000 entries and true.
  for (std::size_t i = 0; i < probe->tables.size() && i < 2000; ++i) {
    const DatabaseTableEntry& t = probe->tables[i];
    tables.push_back(bj::object{{"key", t.key},
                                {"kind", t.kind},
                                {"comment", text_or_null(t.comment)},
                                {"inScope", in_scope.contains(t.key)},
                                {"note", text_or_null(table_note(s, t.key))}});
  }
  // Fixed field order, as the view is declared.
  std::string text = "{";
  text += "\"instanceId\":" + json::write(bj::value(std::string(id)));
  text += ",\"engine\":" + json::write(bj::value(database_engine_id(s.engine)));
  // Says whether the user chose tables, not how many are in scope; without a choice the mode is
  // default.
  text += std::string(",\"scopeMode\":\"") + (s.table_scope ? "listed" : "default") + "\"";
  text += ",\"defaultLimit\":200";
  text += ",\"tables\":[";
  for (std::size_t i = 0; i < tables.size(); ++i) {
    const bj::object& t = tables[i].as_object();
    if (i > 0) text += ",";
    text += "{\"key\":" + json::write(t.at("key")) + ",\"kind\":" + json::write(t.at("kind")) +
            ",\"comment\":" + json::write(t.at("comment")) +
            ",\"inScope\":" + json::write(t.at("inScope")) +
            ",\"note\":" + json::write(t.at("note")) + "}";
  }
  text += "]";
  text += std::string(",\"tablesTruncated\":") + (probe->tables.size() > 2000 ? "true" : "false");
  text += ",\"connectionNote\":" + json::write(bj::value(s.notes.connection));
  text += std::string(",\"accountCanWrite\":") + (probe->account_can_write ? "true" : "false");
  text += "}";
  return text;
}

namespace {

// Puts together the one shape of result that both success and failure use. The given details are
// laid over the fixed fields, so a detail with the same name replaces the fixed value.
records::ConnectionTestResult test_result(std::string_view instance_id, bool ready,
                                          std::string message, bj::object details) {
  bj::object detail{{"adapterId", "database"},
                    {"connectorId", "database"},
                    {"instanceId", instance_id},
                    {"testKind", "database_login"},
                    {"changed", false}};
  for (auto& item : details) detail[item.key()] = std::move(item.value());
  records::ConnectionTestResult result;
  result.success = ready;
  result.message = std::move(message);
  result.checked_at = now_rfc3339();
  result.detail_json = std::move(detail);
  return result;
}

// Each path gives a result, with failures told in its message: settings that do not load, a
// deadline that ran out, or another probe error. The engine is added to the details as soon as the
// settings are known.
std::optional<records::ConnectionTestResult> run_database_login_test(std::string_view instance_id) {
  auto s = load_database_connection_settings(instance_id);
  if (!s) return test_result(instance_id, false, s.error().text(), {});
  auto probe = probe_database_account(*s, Clock::now() + current_probe_limit());
  const bj::object engine{{"engine", database_engine_id(s->engine)}};
  if (!probe) {
    if (is_deadline_error(probe.error())) {
      return test_result(instance_id, false, database_error("database_timeout", kNoAnswer), engine);
    }
    return test_result(instance_id, false, probe.error().text(), engine);
  }
  const TablesInScope scope = select_tables_in_scope(*s, probe->tables);
  // The number of visible tables in the message stops at 5000, while tableCount in the details
  // gives the full count: 6200 tables read as 5000 here and 6200 there.
  std::string message = fmt::format(
      "Signed in to {} {} ({}:{}), {} table(s) visible, {} in scope for assistants. Nothing was "
      "changed.",
      database_engine_display_name(s->engine), probe->server_version.value_or(""), s->host, s->port,
      std::min<std::size_t>(probe->tables.size(), 5000), scope.tables.size());
  // Being able to write does not fail the test; it only adds a sentence to the message.
  if (probe->account_can_write) {
    message +=
        " This account can change data; Nuvra still only reads, but a read-only account is safer.";
  }
  bj::object details{{"engine", database_engine_id(s->engine)},
                     {"engineName", database_engine_display_name(s->engine)},
                     {"version", probe->server_version.value_or("")},
                     {"host", s->host},
                     {"reach", database_network_class_id(probe->network_class)},
                     {"tls", database_tls_mode_id(s->tls)},
                     {"port", s->port},
                     {"tableCount", probe->tables.size()},
                     {"tablesInScope", scope.tables.size()},
                     {"accountCanWrite", probe->account_can_write},
                     {"sshHostKey", text_or_null(probe->jump_host_fingerprint)}};
  return test_result(instance_id, true, std::move(message), std::move(details));
}

}  // namespace

records::ConnectionTestResult run_database_connection_test(std::string_view instance_id) {
  // The worker uses this copy of the id, and so does the fallback answer after it.
  const std::string id(instance_id);
  std::optional<records::ConnectionTestResult> result;
  // A thread of its own, so a stuck test holds none of the shared workers.
  std::thread worker([&] {
    // An exception that left the thread function would end the process, so it is turned into an
    // empty result.
    try {
      result = run_database_login_test(id);
    } catch (...) {
      result.reset();
    }
  });
  // The caller waits here until the test ends. The result is written by the worker and read only
  // after the join, so it needs no lock.
  worker.join();
  if (result) return std::move(*result);
  return test_result(id, false,
                     database_error("database_unreachable", "The connection test stopped."), {});
}

}  // namespace nuvra::domain::connectors::database
