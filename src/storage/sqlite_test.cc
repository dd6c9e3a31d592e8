// Tests for the SQLite wrapper: binds and columns, errors, the statement cache, transactions.
#include "storage/sqlite.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>

#include "testing/test_environment.h"

namespace nuvra::storage {
namespace {

// Runs the SQLite wrapper against a real database file in a temporary folder. SetUp opens the
// connection and creates table t, whose column v has no declared type, so a stored value keeps the
// type it was bound with. The fixture tests prepare, bind, step and read through the shared db_,
// and several call count() to see which rows were really kept. Block scopes matter: leaving one
// destroys a statement or transaction, which gives the handle back to the cache or rolls back
// uncommitted work.
class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Connection::open(dir_.path() / "t.db");
    ASSERT_TRUE(opened) << opened.error().text();
    db_ = std::move(*opened);
    ASSERT_TRUE(db_.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v)"));
  }

  // An aggregate without GROUP BY yields one row even for an empty table, so kRow is expected for
  // a count of 0 too.
  std::int64_t count() {
    auto s = db_.prepare("SELECT count(*) FROM t");
    EXPECT_TRUE(s);
    EXPECT_EQ(*s->step(), StepResult::kRow);
    return s->column_int64(0);
  }

  // Declared before db_ so that it is destroyed after it: the connection closes its file while the
  // folder object still exists.
  testing::TempDir dir_;
  Connection db_;
};

// The length comes from the view, not from a terminator, so embedded zero bytes are copied too.
std::vector<std::byte> bytes(std::string_view s) {
  std::vector<std::byte> out(s.size());
  std::memcpy(out.data(), s.data(), s.size());
  return out;
}

TEST_F(SqliteTest, ValuesRoundTripByIndexAndByName) {
  struct Case {
    const char* name;
    std::function<Status(Statement&)> bind;
    ColumnType type;
    std::function<void(const Statement&)> check;
  };
  // The explicit length 6 covers a, NUL, b and one three-byte UTF-8 character. Built from the
  // literal alone, the string would end after the a.
  const std::string text_with_nul("a\0b\xe4\xb8\xad", 6);
  const std::vector<Case> cases = {
      {"null", [](Statement& s) { return s.bind_null(1); }, ColumnType::kNull,
       [](const Statement& s) { EXPECT_TRUE(s.column_is_null(0)); }},
      {"int64 max",
       [](Statement& s) { return s.bind_int64(1, std::numeric_limits<std::int64_t>::max()); },
       ColumnType::kInteger,
       [](const Statement& s) {
         EXPECT_EQ(s.column_int64(0), std::numeric_limits<std::int64_t>::max());
       }},
      {"int64 min by name",
       [](Statement& s) { return s.bind_int64(":v", std::numeric_limits<std::int64_t>::min()); },
       ColumnType::kInteger,
       [](const Statement& s) {
         EXPECT_EQ(s.column_int64(0), std::numeric_limits<std::int64_t>::min());
       }},
      {"double", [](Statement& s) { return s.bind_double(1, 0.1); }, ColumnType::kFloat,
       [](const Statement& s) { EXPECT_EQ(s.column_double(0), 0.1); }},
      {"text with NUL and UTF-8", [&](Statement& s) { return s.bind_text(":v", text_with_nul); },
       ColumnType::kText, [&](const Statement& s) { EXPECT_EQ(s.column_text(0), text_with_nul); }},
      {"empty text", [](Statement& s) { return s.bind_text(1, ""); }, ColumnType::kText,
       [](const Statement& s) { EXPECT_EQ(s.column_text(0), ""); }},
      {"blob", [](Statement& s) { return s.bind_blob(1, bytes(std::string("\0\xff", 2))); },
       ColumnType::kBlob,
       [](const Statement& s) { EXPECT_EQ(s.column_blob(0), bytes(std::string("\0\xff", 2))); }},
      // An empty blob must stay a blob, not turn into NULL.
      {"empty blob", [](Statement& s) { return s.bind_blob(":v", {}); }, ColumnType::kBlob,
       [](const Statement& s) { EXPECT_TRUE(s.column_blob(0).empty()); }},
  };
  // The cases share one table, so each starts by emptying it. The parameter is written :v but is
  // also number 1, which lets a case bind it either way.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_.exec("DELETE FROM t"));
    auto insert = db_.prepare("INSERT INTO t (v) VALUES (:v)");
    ASSERT_TRUE(insert) << insert.error().text();
    ASSERT_TRUE(c.bind(*insert));
    ASSERT_TRUE(insert->run());
    auto select = db_.prepare("SELECT v FROM t WHERE id = ?1");
    ASSERT_TRUE(select);
    // The insert names no id, so SQLite assigns one; the rowid of the last insert is the way to
    // find that row again.
    ASSERT_TRUE(select->bind_int64(1, db_.last_insert_rowid()));
    ASSERT_EQ(*select->step(), StepResult::kRow);
    // Read before the value, because in SQLite a getter that converts the value leaves the
    // reported type undefined.
    EXPECT_EQ(select->column_type(0), c.type);
    c.check(*select);
    // The id is the primary key, so a second row is impossible and the next step must report the
    // end.
    EXPECT_EQ(*select->step(), StepResult::kDone);
  }
}

// Drops the statement and keeps only success or the error, so that failures of prepare fit the
// same Status() signature as failures of exec, bind and run.
Status as_status(const Result<Statement>& r) {
  if (r) return ok();
  return fail(r.error());
}

TEST_F(SqliteTest, ErrorsCarrySqliteMessage) {
  struct Case {
    const char* name;
    std::function<Status()> run;
    const char* contains;
  };
  const std::vector<Case> cases = {
      {"syntax", [&] { return as_status(db_.prepare("SELEC 1")); }, "syntax error"},
      {"missing table", [&] { return as_status(db_.prepare("SELECT * FROM nope")); },
       "no such table: nope"},
      {"exec", [&] { return db_.exec("INSERT INTO nope VALUES (1)"); }, "no such table: nope"},
      {"constraint",
       [&] {
         // Sets up the conflict. The second insert repeats id 1 with another v, so the id alone
         // breaks the constraint, and the failure comes from run() rather than from prepare.
         EXPECT_TRUE(db_.exec("INSERT INTO t (id, v) VALUES (1, 1)"));
         auto s = db_.prepare("INSERT INTO t (id, v) VALUES (1, 2)");
         return s->run();
       },
       "UNIQUE constraint failed: t.id"},
      {"unknown parameter name",
       [&] {
         // The name is passed with its colon, as written in the SQL, and the error repeats it in
         // that form.
         auto s = db_.prepare("SELECT :a");
         return s->bind_int64(":b", 1);
       },
       "no such bind parameter: :b"},
      {"index out of range",
       [&] {
         // ?1 declares a single parameter, so index 2 lies just past the end.
         auto s = db_.prepare("SELECT ?1");
         return s->bind_int64(2, 1);
       },
       "out of range"},
      // Only the first statement would run; the rest must not vanish silently.
      {"two statements", [&] { return as_status(db_.prepare("SELECT 1; SELECT 2")); },
       "more than one SQL statement"},
      {"empty", [&] { return as_status(db_.prepare("  ")); }, "empty SQL statement"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = c.run();
    ASSERT_FALSE(s);
    // Only a part of the message is compared, which leaves the wrapper free to add context around
    // SQLite's words.
    EXPECT_NE(s.error().text().find(c.contains), std::string::npos) << s.error().text();
  }
}

// Counterpart of the "two statements" error case: a semicolon followed by nothing or by blanks
// does not start a second statement.
TEST_F(SqliteTest, TrailingSemicolonIsOneStatement) {
  EXPECT_TRUE(db_.prepare("SELECT 1;"));
  EXPECT_TRUE(db_.prepare("SELECT 1 ;\n "));
}

TEST_F(SqliteTest, CachedStatementComesBackResetAndUnbound) {
  sqlite3_stmt* first = nullptr;
  {
    auto s = db_.prepare("SELECT ?1");
    ASSERT_TRUE(s);
    // Kept only to compare addresses later; the statement still owns the handle.
    first = s->handle();
    ASSERT_TRUE(s->bind_int64(1, 7));
    ASSERT_EQ(*s->step(), StepResult::kRow);  // left mid-result on purpose
  }
  auto again = db_.prepare("SELECT ?1");
  ASSERT_TRUE(again);
  // Without this check the test could pass on a newly compiled statement, which has no bindings to
  // leak.
  EXPECT_EQ(again->handle(), first);
  // SQLite reads an unbound parameter as NULL, so a row holding 7 here would mean the old binding
  // survived.
  ASSERT_EQ(*again->step(), StepResult::kRow);
  EXPECT_TRUE(again->column_is_null(0)) << "bindings of the previous use leaked";
}

TEST_F(SqliteTest, SameSqlTwiceAtOnceGivesIndependentStatements) {
  ASSERT_TRUE(db_.exec("INSERT INTO t (v) VALUES (1), (2), (3)"));
  auto outer = db_.prepare("SELECT v FROM t ORDER BY v");
  // The first handle is still in use, so the cache must not hand it out again. With a shared
  // handle, the steps of inner would also advance outer.
  auto inner = db_.prepare("SELECT v FROM t ORDER BY v");
  ASSERT_TRUE(outer && inner);
  EXPECT_NE(outer->handle(), inner->handle());
  ASSERT_EQ(*outer->step(), StepResult::kRow);
  ASSERT_EQ(*inner->step(), StepResult::kRow);
  ASSERT_EQ(*inner->step(), StepResult::kRow);
  // One step leaves outer on value 1, two steps leave inner on value 2.
  EXPECT_EQ(outer->column_int64(0), 1);
  EXPECT_EQ(inner->column_int64(0), 2);
}

// Each of the 100 texts is prepared once per round and released before the next. Later rounds
// therefore meet texts that were cached or dropped in the meantime, and the value i shows that a
// handle is never paired with the wrong SQL.
TEST_F(SqliteTest, ManyDistinctStatementsStayCorrectPastCacheCapacity) {
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 100; ++i) {
      auto s = db_.prepare("SELECT " + std::to_string(i));
      ASSERT_TRUE(s);
      ASSERT_EQ(*s->step(), StepResult::kRow);
      EXPECT_EQ(s->column_int64(0), i);
    }
  }
}

TEST_F(SqliteTest, StatementsSurviveMovingTheConnection) {
  auto s = db_.prepare("SELECT 5");
  ASSERT_TRUE(s);
  // The statement was prepared before the move and is stepped after it, so it must not depend on
  // the address of the old Connection object.
  Connection moved = std::move(db_);
  ASSERT_EQ(*s->step(), StepResult::kRow);
  EXPECT_EQ(s->column_int64(0), 5);
  *s = Statement();  // returns the handle to the moved connection's cache
  auto again = moved.prepare("SELECT 5");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->step(), StepResult::kRow);
}

TEST_F(SqliteTest, ResetRunsAgainWithSameBindings) {
  auto s = db_.prepare("INSERT INTO t (v) VALUES (?1)");
  ASSERT_TRUE(s->bind_text(1, "x"));
  ASSERT_TRUE(s->run());
  // Rewinds the finished insert so it can run again without a new bind, unlike a trip through the
  // cache, which also clears the bindings.
  ASSERT_TRUE(s->reset());
  ASSERT_TRUE(s->run());
  EXPECT_EQ(count(), 2);
  // Counts the rows of the latest insert only, not the sum of both runs. The SELECT inside count()
  // does not alter the number.
  EXPECT_EQ(db_.changes(), 1);
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  {
    auto tx = Transaction::begin(db_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db_.exec("INSERT INTO t (v) VALUES (1)"));
  }
  // The transaction left its block without a commit, so its destructor has already undone the
  // insert.
  EXPECT_EQ(count(), 0);
  {
    auto tx = Transaction::immediate(db_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db_.exec("INSERT INTO t (v) VALUES (1)"));
    ASSERT_TRUE(tx->commit());
    EXPECT_FALSE(tx->active());
  }
  EXPECT_EQ(count(), 1);
  {
    auto tx = db_.begin(TransactionMode::kExclusive);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db_.exec("INSERT INTO t (v) VALUES (2)"));
    ASSERT_TRUE(tx->rollback());
    // The Transaction object outlives its rollback here; by then there is nothing to commit, and a
    // success would hide the lost row.
    EXPECT_FALSE(tx->commit()) << "commit after rollback must not report success";
  }
  EXPECT_EQ(count(), 1);
}

TEST_F(SqliteTest, PlainTransactionIsDeferredAndTakesNoWriteLock) {
  // A second connection to the same file is needed, since locks are held between connections and
  // not within one.
  auto other = Connection::open(dir_.path() / "t.db");
  ASSERT_TRUE(other);
  auto tx = Transaction::begin(db_);
  ASSERT_TRUE(tx);
  // A deferred transaction holds no lock yet, so another writer still gets in at once.
  EXPECT_TRUE(other->exec("BEGIN IMMEDIATE; INSERT INTO t (v) VALUES (1); COMMIT;"));
  // Runs on db_, where tx is still open; SQLite does not allow a BEGIN inside a transaction.
  auto immediate = Transaction::immediate(db_);
  EXPECT_FALSE(immediate) << "nested BEGIN must fail";
}

TEST_F(SqliteTest, MovedTransactionRollsBackOnce) {
  // Starts out without a transaction and takes over the one begun in the block.
  Transaction outer;
  {
    auto tx = Transaction::begin(db_);
    ASSERT_TRUE(tx);
    outer = std::move(*tx);
  }
  ASSERT_TRUE(outer.active());
  // The moved-from tx is already destroyed at this point. Had it rolled back, this insert would
  // commit by itself and the commit below would have no transaction to end.
  ASSERT_TRUE(db_.exec("INSERT INTO t (v) VALUES (1)"));
  ASSERT_TRUE(outer.commit());
  EXPECT_EQ(count(), 1);
}

TEST(SqliteOpenTest, MissingFolderGivesSqliteMessageAndReadOnlyRefusesWrites) {
  testing::TempDir dir;
  // SQLite creates a missing database file but not the folders above it.
  auto missing = Connection::open(dir.path() / "no" / "such" / "x.db");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "unable to open database file");

  // The temporary connection closes at the end of this statement, leaving an existing file with a
  // table for the read-only open.
  ASSERT_TRUE(Connection::open(dir.path() / "x.db")->exec("CREATE TABLE a (b)"));
  auto ro = Connection::open(dir.path() / "x.db", /*read_only=*/true);
  ASSERT_TRUE(ro);
  EXPECT_EQ(ro->path(), dir.path() / "x.db");
  Status write = ro->exec("INSERT INTO a VALUES (1)");
  ASSERT_FALSE(write);
  EXPECT_NE(write.error().text().find("readonly"), std::string::npos) << write.error().text();
}

}  // namespace
}  // namespace nuvra::storage
