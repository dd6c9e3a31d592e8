// The statement and scope checks over tables of cases per engine.
#include "domain/connectors/database/statement_check.h"

#include <gtest/gtest.h>

namespace nuvra::domain::connectors::database {
namespace {

// Runs the statement and scope checks over tables of queries and names, without a database server.
// The statement tests turn a result into one string through outcome, so a row can state either the
// tables found or the exact refusal. The messages are written out in full here, with the error
// code in front, so a change of wording in the checks fails these tests. The scope tests call
// find_table_outside_scope and is_system_schema directly, with names already split into parts.
constexpr const char* kOnlyRead =
    "[database_statement_rejected] Only a single read query is allowed (SELECT, WITH \xE2\x80\xA6 "
    "SELECT, VALUES or EXPLAIN). This connection is read-only.";
constexpr const char* kOne =
    "[database_statement_rejected] Send exactly one statement per call; this connection runs one "
    "read query at a time.";
constexpr const char* kAnalyze =
    "[database_statement_rejected] EXPLAIN ANALYZE runs the statement; use EXPLAIN without "
    "ANALYZE.";
constexpr const char* kExplain =
    "[database_statement_rejected] EXPLAIN is only allowed for a query.";
constexpr const char* kLock =
    "[database_statement_rejected] Locking reads (FOR UPDATE, FOR SHARE) are not allowed.";
constexpr const char* kInto =
    "[database_statement_rejected] SELECT \xE2\x80\xA6 INTO creates or writes a table; it is not "
    "allowed.";

// Folds both results into one comparable string: the error text, or "ok:" and the names parted by
// spaces. A query without tables, such as SELECT 1, gives a bare "ok:", which no error text here
// equals.
std::string outcome(DatabaseEngine engine, std::string_view sql) {
  auto names = check_read_only_statement(engine, sql);
  if (!names) return names.error().text();
  std::string out;
  for (const RelationName& n : *names) out += (out.empty() ? "" : " ") + join_relation_name(n);
  return "ok:" + out;
}

// One row: run `sql` for `engine` and compare outcome's string with `expected`.
struct Case {
  DatabaseEngine engine;
  std::string sql;
  std::string expected;
};

// Covers accepted reads and the refusals of both paths. Many PostgreSQL rows have a MySQL or T-SQL
// counterpart, because the parse tree and the tokens are checked by separate code that has to
// reach the same messages.
TEST(StatementCheckTest, ReadsPassAndEverythingElseIsRefused) {
  const auto pg = DatabaseEngine::kPostgres;
  const auto my = DatabaseEngine::kMysql;
  const auto ms = DatabaseEngine::kSqlServer;
  // Expected names are in byte order, not query order, so capitals come first: Other.u q s.t. Some
  // rows fix which refusal wins. SELECT 1 DENY INSERT ends as kOnlyRead, but SELECT 1 DENY SELECT
  // as kOne, because a second SELECT is looked for before the listed words. Rows with keywords
  // inside strings, such as 'DELETE; FROM x', must pass.
  const Case cases[] = {
      {pg, "  SELECT 1  ", "ok:"},
      {pg, "SELECT 1; SELECT 2", kOne},
      {pg, ";", kOne},
      {pg, "   ", "[database_statement_rejected] The query is empty."},
      {pg, "EXPLAIN SELECT * FROM t", "ok:t"},
      {pg, "EXPLAIN ANALYZE SELECT 1", kAnalyze},
      {pg, "EXPLAIN (costs off, Analyze) SELECT 1", kAnalyze},
      {pg, "EXPLAIN DELETE FROM t", kExplain},
      {pg, "INSERT INTO t VALUES (1)", kOnlyRead},
      {pg, "UPDATE t SET a = 1", kOnlyRead},
      {pg, "DELETE FROM t", kOnlyRead},
      {pg, "CREATE TABLE x (a int)", kOnlyRead},
      {pg, "DROP TABLE t", kOnlyRead},
      {pg, "SET search_path = x", kOnlyRead},
      {pg, "SHOW search_path", kOnlyRead},
      {pg, "CALL p()", kOnlyRead},
      {pg, "WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", kOnlyRead},
      {pg, "WITH x AS (SELECT 1) SELECT * FROM x", "ok:"},
      {pg, "WITH x AS (SELECT 1) SELECT * FROM X", "ok:"},
      {pg, "WITH x AS (SELECT 1) SELECT * FROM x JOIN t ON true", "ok:t"},
      {pg, "SELECT * FROM t FOR UPDATE", kLock},
      {pg, "SELECT * FROM (SELECT * FROM t FOR SHARE) s", kLock},
      {pg, "SELECT * INTO t2 FROM t", kInto},
      {pg, "VALUES (1), (2)", "ok:"},
      {pg, "SELECT a FROM s.t UNION SELECT b FROM \"Other\".U WHERE b IN (SELECT c FROM q)",
       "ok:Other.u q s.t"},
      {pg, "SELECT * FROM erp.public.orders, orders", "ok:erp.public.orders orders"},
      {pg, "SELEC 1",
       "[database_statement_rejected] The query could not be read: syntax error at or near "
       "\"SELEC\""},
      {my, "SELECT * FROM `Orders` o JOIN db.items i ON 1", "ok:Orders db.items"},
      {my, "SELECT REPLACE(name, 'a', 'b'), LEFT(x, 2) FROM t", "ok:t"},
      {my, "SELECT 'DELETE; FROM x' FROM t # drop table t", "ok:t"},
      {my, "SELECT 1; DROP TABLE t", kOne},
      {my, "REPLACE INTO t VALUES (1)", kOnlyRead},
      {my, "SELECT * FROM t LOCK IN SHARE MODE", kLock},
      {my, "SELECT * FROM t FOR UPDATE", kLock},
      {my, "SELECT a INTO OUTFILE '/tmp/x' FROM t", kInto},
      {my, "SELECT * FROM a, b AS x, c WHERE 1", "ok:a b c"},
      {my, "WITH x AS (SELECT 1) SELECT * FROM x, t", "ok:t"},
      {my, "EXPLAIN SELECT * FROM t", "ok:t"},
      {my, "EXPLAIN ANALYZE SELECT * FROM t", kAnalyze},
      {my, "EXPLAIN UPDATE t SET a = 1", kExplain},
      {my, "SELECT 'unterminated",
       "[database_statement_rejected] The query could not be read: unterminated string"},
      {my, "SET @a = 1", kOnlyRead},
      {ms, "SELECT TOP 5 * FROM [dbo].[Orders] WITH (NOLOCK)", "ok:dbo.Orders"},
      {ms, "SELECT * FROM dbo.t WITH (UPDLOCK)", kLock},
      {ms, "SELECT * INTO #tmp FROM t", kInto},
      {ms, "EXEC sp_who", kOnlyRead},
      {ms, "SELECT * FROM erp..orders", "ok:erp.orders"},
      // T-SQL runs statements written one after another without a semicolon.
      {ms, "SELECT 1 SELECT 2", kOne},
      {ms, "SELECT (1) SELECT name FROM sys.sql_logins", kOne},
      {ms, "SELECT a FROM t DELETE FROM t", kOnlyRead},
      {ms, "SELECT 1 DENY INSERT ON t TO public", kOnlyRead},
      {ms, "SELECT 1 DENY SELECT ON t TO public", kOne},
      {ms, "SELECT 1 DBCC FREEPROCCACHE", kOnlyRead},
      {ms, "SELECT 1 WHILE(1 = 1) RAISERROR('x', 0, 1)", kOnlyRead},
      {ms, "SELECT 1 IF 1 = 1 PRINT 'x'", kOnlyRead},
      {ms, "SELECT 1 SAVE TRAN x", kOnlyRead},
      {ms, "SELECT 1 WAITFOR DELAY '00:01'", kOnlyRead},
      {ms, "SELECT * FROM OPENROWSET('SQLNCLI', 'x', 'SELECT 1')", kOnlyRead},
      {ms, "SELECT * FROM OPENROWSET(BULK 'C:\\secret.txt', SINGLE_CLOB) AS f", kOnlyRead},
      {ms, "SELECT * FROM OPENQUERY(linked, 'DELETE FROM t')", kOnlyRead},
      {ms, "SELECT * FROM OPENDATASOURCE('SQLNCLI', 'Data Source=x').db.dbo.t", kOnlyRead},
      {ms, "SELECT 1 /* /* nested */ DELETE FROM t */", kOnlyRead},
      {ms, "SELECT [name] FROM [dbo].[t]] x] WHERE a = 'it''s'", "ok:dbo.t] x"},
      {ms, "SELECT a FROM t UNION ALL SELECT a FROM u EXCEPT SELECT a FROM v", "ok:t u v"},
      {ms, "SELECT a FROM t WHERE a IN (SELECT b FROM u) AND EXISTS (SELECT 1 FROM v)", "ok:t u v"},
      {ms, "WITH c AS (SELECT a FROM t), d AS (SELECT a FROM c) SELECT * FROM d", "ok:t"},
      {ms, "WITH c AS (SELECT a FROM t) SELECT * FROM c SELECT 2", kOne},
      {ms, "(SELECT a FROM t) UNION (SELECT a FROM u)", "ok:t u"},
      {ms,
       "SELECT IIF(a > 1, 'x', 'y'), RIGHT(b, 2) FROM t ORDER BY 1 OFFSET 0 ROWS FETCH NEXT 5 "
       "ROWS ONLY",
       "ok:t"},
      {ms, "SELECT a FROM t FOR JSON PATH", "ok:t"},
      {ms, "SELECT 'SELECT 1 DELETE' AS [select] FROM t", "ok:t"},
  };
  // The query is printed on failure, since the rows have no names of their own.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.engine, c.sql), c.expected) << c.sql;
}

// Checks that a blocked function is found whatever its case, schema or place in the query, and
// that a longer name which only begins like a blocked one passes.
TEST(StatementCheckTest, ServerFunctionsAreRefusedByTheirWholeName) {
  const auto pg = DatabaseEngine::kPostgres;
  const auto my = DatabaseEngine::kMysql;
  const auto ms = DatabaseEngine::kSqlServer;
  // Takes the name in lower case and without a schema, because the refusal writes it that way even
  // for PG_READ_FILE or pg_catalog.pg_read_file.
  auto refused = [](std::string name) {
    return "[database_statement_rejected] " + name +
           "() is not allowed: it reads server files, reaches other servers or changes session "
           "settings.";
  };
  // In upper(lo_export(1, '/x')) the outer name is allowed and the inner call, which has its own
  // name list in the tree, is refused. With dblink and lo_import in one query the first is
  // reported. The text 'pg_read_file(1)' is a string and not a call, so it passes.
  const Case cases[] = {
      {pg, "SELECT PG_READ_FILE('/etc/passwd')", refused("pg_read_file")},
      {pg, "SELECT pg_catalog.pg_read_file('x')", refused("pg_read_file")},
      {pg, "SELECT pg_read_file_safe('x')", "ok:"},
      {pg, "SELECT a FROM t WHERE b = set_config('role', 'x', false)", refused("set_config")},
      {pg, "SELECT dblink('h', 'q'), pg_sleep(1), lo_import('/x')", refused("dblink")},
      {pg, "SELECT upper(lo_export(1, '/x'))", refused("lo_export")},
      {pg, "SELECT * FROM dblink('h', 'select 1') AS x(a int)", refused("dblink")},
      {pg, "SELECT \"Pg_Advisory_Lock\"(1)", refused("pg_advisory_lock")},
      {pg, "SELECT 'pg_read_file(1)' AS t", "ok:"},
      {my, "SELECT LOAD_FILE('/etc/passwd')", refused("load_file")},
      {my, "SELECT sys.get_lock('a', 1)", refused("get_lock")},
      {my, "SELECT get_lock_count(1)", "ok:"},
      {ms, "SELECT * FROM sys.fn_get_audit_file('x', default, default)",
       refused("fn_get_audit_file")},
      {ms, "SELECT a FROM t", "ok:t"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.engine, c.sql), c.expected) << c.sql;
}

TEST(StatementCheckTest, TheLengthLimitIsInclusive) {
  // Six letters, 65529 spaces and one digit make 65536 bytes. The spaces stand inside the query
  // because trimming would remove them at either end and the text would fall below the limit.
  const std::string at_limit = "SELECT" + std::string(65536 - 7, ' ') + "1";
  ASSERT_EQ(at_limit.size(), 65536u);
  EXPECT_EQ(outcome(DatabaseEngine::kPostgres, at_limit), "ok:");
  // One more byte gives 65537, the smallest refused size. The added digit keeps the query valid
  // SQL, so only its length can be the cause.
  EXPECT_EQ(outcome(DatabaseEngine::kPostgres, at_limit + "1"),
            "[database_statement_rejected] The query is longer than 64 KB.");
}

TEST(StatementCheckTest, ScopePerEngine) {
  // `name` is one relation already split into parts; `passes` tells whether it must be found
  // within `allowed`.
  struct ScopeCase {
    DatabaseEngine engine;
    RelationName name;
    std::vector<std::string> allowed;
    bool passes;
  };
  const auto pg = DatabaseEngine::kPostgres;
  const auto ms = DatabaseEngine::kSqlServer;
  const auto my = DatabaseEngine::kMysql;
  // An entry with a schema, shared by most rows: it also matches a bare orders, but not
  // sales.orders.
  const std::vector<std::string> orders = {"public.orders"};
  // The same shape can end differently per engine. Two parts are schema and table for PostgreSQL
  // and SQL Server, but database and table for MySQL, so {"ERP", "orders"} passes there. The
  // pg_catalog and information_schema rows list the bare table and must still fail.
  const ScopeCase cases[] = {
      {pg, {"orders"}, orders, true},
      {pg, {"public", "orders"}, orders, true},
      {pg, {"Orders"}, orders, false},  // a quoted name keeps its case
      {pg, {"sales", "orders"}, orders, false},
      {pg, {"pg_catalog", "pg_class"}, {"pg_class"}, false},
      {pg, {"information_schema", "tables"}, {"tables"}, false},
      {pg, {"erp", "public", "orders"}, orders, true},
      {pg, {"other", "public", "orders"}, orders, false},
      {pg, {"a", "b", "c", "d"}, orders, false},
      {pg, {"orders"}, {}, false},
      {ms, {"PUBLIC", "ORDERS"}, orders, true},
      {ms, {"ERP", "public", "orders"}, orders, true},
      {my, {"ORDERS"}, {"orders"}, true},
      {my, {"ERP", "orders"}, {"orders"}, true},
      {my, {"db", "orders"}, {"orders"}, false},
      {my, {"a", "b", "orders"}, {"orders"}, false},
  };
  for (const ScopeCase& c : cases) {
    // The database name is "erp". That lets erp.public.orders through and stops
    // other.public.orders; SQL Server and MySQL also accept it as ERP.
    const std::string outside = find_table_outside_scope(c.engine, {c.name}, c.allowed, "erp");
    EXPECT_EQ(outside.empty(), c.passes) << join_relation_name(c.name);
    // A refused name must come back whole, joined with dots, and not merely as some text that is
    // not empty.
    if (!c.passes) {
      EXPECT_EQ(outside, join_relation_name(c.name));
    }
  }
  // With no relations there is nothing to refuse, even though nothing is allowed; a query such as
  // SELECT 1 yields such a list.
  EXPECT_TRUE(find_table_outside_scope(pg, {}, {}, "erp").empty());
}

TEST(StatementCheckTest, SystemSchemas) {
  for (const char* s :
       {"information_schema", "PG_CATALOG", "pg_toast", "mysql", "performance_schema", "sys"}) {
    // PG_CATALOG shows that case is ignored, and pg_toast is caught by the pg_ prefix alone.
    EXPECT_TRUE(is_system_schema(s)) << s;
  }
  // The near misses: pgx lacks the underscore of the prefix, and an empty schema name is not a
  // system schema.
  for (const char* s : {"", "public", "sales", "pgx"}) EXPECT_FALSE(is_system_schema(s)) << s;
}

}  // namespace
}  // namespace nuvra::domain::connectors::database
