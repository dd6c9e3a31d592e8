// Tests for opening app.db: the settings, first-open migrations across threads and processes,
// many concurrent writers, damaged files, the integrity check and the backup copy.
#include "storage/app_database.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "storage/atomic_file.h"
#include "storage/data_root_guard.h"
#include "storage/file_lock.h"
#include "storage/migrations.h"
#include "storage_plane/roots.h"
#include "testing/test_environment.h"

namespace nuvra::storage {
namespace {

// Registered migrations are process-wide, so they are cleared at both ends of a test: before, to
// start with none left from an earlier test, and after, to leave none behind. A test that needs
// steps registers its own before the open that should apply them.
class AppDatabaseTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    reset_app_migrations_for_testing();
  }
  void TearDown() override { reset_app_migrations_for_testing(); }

  // Only a path: the "db" folder is not made here, so a test's first open has to create it. Opens
  // of this one path within a test share its idle connections and its record of finished
  // migrations.
  std::filesystem::path db_path() const { return temp_path() / "db" / "app.db"; }
};

// Returns the first column of the first row, and records a test failure when the statement gives
// no row. It uses EXPECT with an explicit return because ASSERT macros only work in functions
// returning void. A failed prepare yields an empty string.
std::string scalar_text(Connection& c, std::string_view sql) {
  auto s = c.prepare(sql);
  EXPECT_TRUE(s) << s.error().text();
  if (!s) return {};
  auto r = s->step();
  EXPECT_TRUE(r && *r == StepResult::kRow) << sql;
  return s->column_text(0);
}

// std::stoll throws on text that is not a number, including the empty string left by a failed
// prepare, so such a failure does not pass for a count of 0.
std::int64_t scalar_int(Connection& c, std::string_view sql) {
  return std::stoll(scalar_text(c, sql));
}

TEST_F(AppDatabaseTest, EveryConnectionGetsTheSettings) {
  auto db = open_opc_database(db_path());
  ASSERT_TRUE(db) << db.error().text();
  const std::vector<std::pair<std::string_view, std::string>> expected = {
      {"PRAGMA journal_mode", "wal"},        {"PRAGMA synchronous", "1"},  // NORMAL
      {"PRAGMA wal_autocheckpoint", "1000"}, {"PRAGMA journal_size_limit", "67108864"},
      {"PRAGMA foreign_keys", "1"},          {"PRAGMA busy_timeout", "10000"},
  };
  // Checked on a second connection too: settings are per connection, not per file.
  auto second = open_opc_database(db_path());
  ASSERT_TRUE(second);
  // Both connections are still held here, so the second open could not be answered with the first
  // one from the idle list. The differing handles checked below confirm that two connections were
  // examined, not one twice.
  for (Connection* c : {&*db, &*second}) {
    for (const auto& [pragma, value] : expected) {
      EXPECT_EQ(scalar_text(*c, pragma), value) << pragma;
    }
  }
  EXPECT_NE(db->handle(), second->handle());
  EXPECT_EQ(db->path(), db_path());
}

TEST_F(AppDatabaseTest, ForeignKeysAreEnforced) {
  auto db = open_opc_database(db_path());
  ASSERT_TRUE(db);
  // SQLite leaves foreign keys unenforced unless a connection turns them on. Table p stays empty,
  // so inserting 42 into c is refused only because the open enabled enforcement.
  ASSERT_TRUE(
      db->exec("CREATE TABLE p (id INTEGER PRIMARY KEY);"
               "CREATE TABLE c (p INTEGER REFERENCES p(id));"));
  Status orphan = db->exec("INSERT INTO c VALUES (42)");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().text(), "FOREIGN KEY constraint failed");
}

TEST_F(AppDatabaseTest, AppDatabaseLivesInTheStateFolderUnderEveryName) {
  // Makes sure the folder is absent beforehand, so finding app.db below it at the end shows that
  // the open created both.
  ASSERT_FALSE(std::filesystem::exists(storage_plane::state_dir()));
  for (auto open : {open_app_database}) {
    auto db = open();
    ASSERT_TRUE(db) << db.error().text();
    EXPECT_EQ(db->path(), data_dir() / "state" / "app.db");
    EXPECT_EQ(scalar_text(*db, "PRAGMA journal_mode"), "wal");
    // The migration table exists, so every name gives a migrated schema.
    EXPECT_EQ(
        scalar_int(*db, "SELECT count(*) FROM sqlite_master WHERE name = 'schema_migrations'"), 1);
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(data_dir() / "state" / "app.db"));
}

// A reused connection must not carry what its last user left behind.
TEST_F(AppDatabaseTest, ReusedConnectionsStartLikeFreshOnes) {
  sqlite3* first = nullptr;
  {
    auto db = open_opc_database(db_path());
    ASSERT_TRUE(db) << db.error().text();
    // Kept only to compare addresses later; it is not used to reach the database after its owner
    // is gone.
    first = db->handle();
    ASSERT_TRUE(db->exec("CREATE TABLE kept (v INTEGER)"));
    ASSERT_TRUE(
        db->exec("PRAGMA foreign_keys = OFF; PRAGMA synchronous = FULL; BEGIN IMMEDIATE; "
                 "INSERT INTO kept VALUES (1)"));
  }
  auto again = open_opc_database(db_path());
  ASSERT_TRUE(again) << again.error().text();
  // Without this the checks below would prove nothing, since a newly opened connection would pass
  // them as well.
  EXPECT_EQ(again->handle(), first) << "the idle connection was not reused";
  EXPECT_EQ(scalar_int(*again, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(scalar_int(*again, "PRAGMA synchronous"), 1);
  EXPECT_EQ(scalar_int(*again, "SELECT count(*) FROM kept"), 0) << "open transaction leaked";
  // SQLite refuses BEGIN inside a transaction, so this succeeds only if the previous user's BEGIN
  // IMMEDIATE was really ended.
  auto tx = Transaction::immediate(*again);
  EXPECT_TRUE(tx) << "the next user could not begin: " << tx.error().text();
}

// The settings are read back only after a use that may have changed them: a setting changed
// again by a statement the connection kept from an earlier use is restored, and a plain use
// after that leaves the restored settings as they are.
TEST_F(AppDatabaseTest, SettingsChangedByAKeptStatementAreRestored) {
  const std::string cases[] = {
      "PRAGMA synchronous = FULL",
      "PRAGMA journal_size_limit = 1024",
  };
  for (const std::string& sql : cases) {
    SCOPED_TRACE(sql);
    sqlite3* used = nullptr;
    for (int use = 0; use < 2; ++use) {
      auto db = open_opc_database(db_path());
      ASSERT_TRUE(db) << db.error().text();
      if (use == 0) used = db->handle();
      ASSERT_EQ(db->handle(), used) << "the idle connection was not reused";
      auto st = db->prepare(sql);
      ASSERT_TRUE(st) << st.error().text();
      ASSERT_TRUE(st->run());
    }
    // A use that ran nothing but ordinary statements in between.
    {
      auto db = open_opc_database(db_path());
      ASSERT_TRUE(db) << db.error().text();
      ASSERT_EQ(db->handle(), used);
      ASSERT_TRUE(db->exec("CREATE TABLE IF NOT EXISTS plain (v INTEGER)"));
    }
    auto next = open_opc_database(db_path());
    ASSERT_TRUE(next) << next.error().text();
    ASSERT_EQ(next->handle(), used);
    // Both settings are read in both cases, so restoring one must not disturb the other: 1 is
    // NORMAL, where the first case had set FULL, and the limit must be 67108864 again, not 1024.
    EXPECT_EQ(scalar_int(*next, "PRAGMA synchronous"), 1);
    EXPECT_EQ(scalar_int(*next, "PRAGMA journal_size_limit"), kJournalSizeLimitBytes);
  }
}

TEST_F(AppDatabaseTest, ConnectionsWithTemporaryOrAttachedDatabasesAreNotReused) {
  const std::string cases[] = {
      "CREATE TEMP TABLE scratch (v INTEGER)",
      "ATTACH DATABASE ':memory:' AS side",
  };
  // Temporary tables and attached databases belong to the connection, not to the file, so they
  // would show up for the next user if the connection were handed out again.
  for (const std::string& sql : cases) {
    SCOPED_TRACE(sql);
    sqlite3* used = nullptr;
    {
      auto db = open_opc_database(db_path());
      ASSERT_TRUE(db) << db.error().text();
      used = db->handle();
      ASSERT_TRUE(db->exec(sql));
    }
    auto next = open_opc_database(db_path());
    ASSERT_TRUE(next) << next.error().text();
    // The list holds one entry per open database, so 1 means "main" alone, with neither "side" nor
    // a temporary database. Contents are checked instead of the handle because a new connection
    // may be allocated at the address of the closed one.
    EXPECT_EQ(scalar_int(*next, "SELECT count(*) FROM pragma_database_list"), 1);
    EXPECT_EQ(scalar_int(*next, "SELECT count(*) FROM temp.sqlite_master"), 0);
    (void)used;
  }
}

TEST_F(AppDatabaseTest, ReplacedDatabaseFileIsNotServedByOldConnections) {
  {
    auto db = open_opc_database(db_path());
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE(db->exec("CREATE TABLE old_file (v INTEGER)"));
  }
  // The connection above is idle now; the folder goes away under it and comes back empty.
  std::filesystem::remove_all(db_path().parent_path());
  // On POSIX systems a removed file stays usable through descriptors already open. An idle
  // connection handed out by path alone would therefore still show old_file, although the file at
  // that path is gone.
  auto fresh = open_opc_database(db_path());
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_EQ(scalar_int(*fresh, "SELECT count(*) FROM sqlite_master WHERE name = 'old_file'"), 0);
  ASSERT_TRUE(fresh->exec("CREATE TABLE new_file (v INTEGER); INSERT INTO new_file VALUES (7)"));
  // Dropping the connection first makes it idle, so the next call can close it. Any older
  // connection still held closes there too, after the row was written. That is the moment when a
  // close could delete a -wal file by name, and with it the 7 read back below.
  fresh = Connection();
  close_idle_connections();
  // Nothing closed later may have removed the new file's journal with its rows.
  auto reopened = open_opc_database(db_path());
  ASSERT_TRUE(reopened) << reopened.error().text();
  EXPECT_EQ(scalar_int(*reopened, "SELECT v FROM new_file"), 7);
}

TEST_F(AppDatabaseTest, ChildProcessNeverUsesTheParentsConnections) {
  sqlite3* parent_handle = nullptr;
  {
    auto db = open_opc_database(db_path());
    ASSERT_TRUE(db) << db.error().text();
    parent_handle = db->handle();
    ASSERT_TRUE(db->exec("CREATE TABLE forked (v INTEGER)"));
  }
  // The connection is idle at this point, so the child inherits a copy of the idle list. SQLite
  // connections must not be carried across fork().
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto db = open_opc_database(db_path());
    // The address comparison is meaningful because the parent's connection is not closed in the
    // child: its memory stays allocated, so a new connection cannot land at the same address.
    bool ok = db && db->handle() != parent_handle && db->exec("INSERT INTO forked VALUES (1)");
    // _exit runs no destructors, so the connection is given up by hand. _exit is used so that the
    // child does not run the parent's exit handlers or go on with the remaining tests.
    db = Connection();
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto db = open_opc_database(db_path());
  ASSERT_TRUE(db) << db.error().text();
  // The child's open and exit must leave the parent's idle connection usable. It is handed out
  // again and sees the one row that the child committed.
  EXPECT_EQ(db->handle(), parent_handle);
  EXPECT_EQ(scalar_int(*db, "SELECT count(*) FROM forked"), 1);
}

TEST_F(AppDatabaseTest, DamagedFileGivesClearErrorNotCrash) {
  struct Case {
    const char* name;
    std::size_t size;
  };
  // SQLite takes an empty file for a new database, so each case has content. The sizes cover
  // exactly one 4096-byte page, many pages with a partial one at the end (300000 is 73 pages and
  // 992 bytes), and fewer bytes than the 100-byte header.
  const std::vector<Case> cases = {{"one page of garbage", 4096},
                                   {"a large garbage file", 300000},
                                   {"shorter than a header", 50}};
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 random(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::path path = temp_path() / (std::string("bad-") + std::to_string(c.size));
    {
      std::ofstream out(path, std::ios::binary);
      for (std::size_t i = 0; i < c.size; ++i) out.put(static_cast<char>(random() % 256));
    }
    auto db = open_opc_database(path);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().text(), "初始化 SQLite pragma 失败: file is not a database");
  }
}

TEST_F(AppDatabaseTest, UnusableFolderGivesErrorNamingIt) {
  // A regular file stands where the database's parent folder would have to be, so creating that
  // folder cannot succeed, whatever rights the user running the test has.
  std::filesystem::path blocker = temp_path() / "file";
  std::ofstream(blocker) << "x";
  auto db = open_opc_database(blocker / "app.db");
  ASSERT_FALSE(db);
  EXPECT_NE(db.error().text().find("create database folder"), std::string::npos)
      << db.error().text();
}

std::atomic<int> g_counted_runs{0};
// Counts before doing the work, so a run that fails is counted too. A second run on the same
// database would also fail by itself, because the table would already exist.
Status counted_step(Connection& c) {
  g_counted_runs.fetch_add(1);
  // Slow enough that the other threads arrive while it runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return c.exec("CREATE TABLE counted (x)");
}

// A kept root removed under a live process: neither a database nor a lock file below it makes
// it again, those elsewhere still are made, and a folder put back in its place is another one.
TEST_F(AppDatabaseTest, AKeptRootIsNotMadeAgainOnceRemoved) {
  const std::filesystem::path root = temp_path() / "kept";
  std::filesystem::create_directories(root / "state");
  // The root is registered with a trailing slash, while the error text expected below has none, so
  // both spellings must lead to the same root.
  never_recreate_data_root(root.string() + "/");
  // Below a kept root a database is opened, never created.
  auto missing = open_opc_database(root / "state" / "app.db");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(std::filesystem::exists(root / "state" / "app.db"));
  {
    auto made = Connection::open(temp_path() / "seed.db");
    ASSERT_TRUE(made) << made.error().text();
  }
  // The seed database is made outside the root and copied in, because an open below the root would
  // not create the file. The open that follows shows that an existing file there is still
  // accepted.
  std::filesystem::copy_file(temp_path() / "seed.db", root / "state" / "app.db");
  {
    auto db = open_opc_database(root / "state" / "app.db");
    ASSERT_TRUE(db) << db.error().text();
  }
  // With no idle connection left for the path, the opens after the removal cannot be satisfied by
  // reuse.
  close_idle_connections();
  std::filesystem::remove_all(root);
  const std::string gone = "data_directory_missing: " + root.string() + " is gone";
  struct Case {
    std::filesystem::path path;
    bool made;
  };
  // "kept-elsewhere" and "keptx" begin with the same letters as the root but are not inside it. A
  // plain text prefix comparison would wrongly refuse them; the match has to respect whole path
  // components.
  const Case cases[] = {
      {root / "state" / "app.db", false},
      {root / "cache" / "cache.db", false},
      {temp_path() / "kept-elsewhere" / "other.db", true},
      {temp_path() / "keptx" / "other.db", true},
  };
  for (const Case& c : cases) {
    auto db = open_configured_database(c.path);
    EXPECT_EQ(db.has_value(), c.made) << c.path;
    if (!c.made && !db) {
      EXPECT_EQ(db.error().text(), gone);
    }
    auto lock = try_lock_file(c.path.parent_path() / "x.lock");
    EXPECT_EQ(lock.has_value(), c.made) << c.path;
    if (!c.made && !lock) {
      EXPECT_EQ(lock.error().text(), gone);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(root));
  // The path exists again but is a new folder, so the refusal has to outlast the removal. The
  // final check shows that the refused open left nothing inside.
  std::filesystem::create_directories(root / "state");
  auto again = open_opc_database(root / "state" / "app.db");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), gone);
  EXPECT_TRUE(std::filesystem::is_empty(root / "state"));
}

// A removal in progress takes the kept file before the folder: from then on nothing more is
// made below the folder (no database companion, lock file or atomic write), though the folder is
// still there.
TEST_F(AppDatabaseTest, NothingIsMadeInAKeptRootOnceItsKeptFileIsGone) {
  const std::filesystem::path root = temp_path() / "kept";
  const std::filesystem::path app_db = root / "state" / "app.db";
  std::filesystem::create_directories(app_db.parent_path());
  {
    auto made = Connection::open(app_db);
    ASSERT_TRUE(made) << made.error().text();
  }
  // The second argument names the file whose loss counts as the loss of the whole root, even while
  // the folder itself still exists.
  never_recreate_data_root(root, app_db);
  {
    auto db = open_configured_database(app_db);
    ASSERT_TRUE(db) << db.error().text();
    // Taking this lock while app.db exists shows that the later refusal of the same path comes
    // from the missing kept file and not from the path.
    auto lock = try_lock_file(root / "state" / "a.lock");
    ASSERT_TRUE(lock) << lock.error().text();
  }
  // Closing the last connection removes the -wal and -shm files. Together with the two removals
  // below this empties the folder, which the is_empty check at the end depends on.
  close_idle_connections();
  std::filesystem::remove(root / "state" / "a.lock");
  std::filesystem::remove(app_db);
  const std::string gone = "data_directory_missing: " + root.string() + " is gone";
  auto db = open_configured_database(app_db);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().text(), gone);
  auto lock = try_lock_file(root / "state" / "a.lock");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().text(), gone);
  auto other = open_configured_database(root / "cache" / "cache.db");
  EXPECT_FALSE(other);
  Status written = write_file_atomic(root / "state" / "settings.json", "{}");
  ASSERT_FALSE(written);
  // Searches for the text instead of comparing the whole, so the atomic write may add its own
  // words around the reason.
  EXPECT_NE(written.error().text().find(gone), std::string::npos) << written.error().text();
  EXPECT_TRUE(std::filesystem::is_empty(root / "state"));
  EXPECT_FALSE(std::filesystem::exists(root / "cache"));
}

TEST_F(AppDatabaseTest, ConcurrentFirstOpensMigrateExactlyOnce) {
  g_counted_runs = 0;
  const Migration steps[] = {{10, "0001_counted", "", counted_step}};
  ASSERT_TRUE(register_app_migrations(steps));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  std::atomic<int> saw_table{0};
  std::mutex error_mutex;
  std::string first_error;
  // The step sleeps for 50 ms, so threads that start together arrive while it is running. Each
  // must wait and then find the table: 8 sightings from 1 run.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto db = open_opc_database(db_path());
      if (!db) {
        failures.fetch_add(1);
        std::lock_guard lock(error_mutex);
        first_error = db.error().text();
        return;
      }
      // No open may return before the schema is there.
      if (scalar_int(*db, "SELECT count(*) FROM sqlite_master WHERE name = 'counted'") == 1) {
        saw_table.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0) << first_error;
  EXPECT_EQ(g_counted_runs.load(), 1);
  EXPECT_EQ(saw_table.load(), 8);
}

// SQLite's own open(2) replaced: the first read-write open of `g_racing_path` that fails for
// the missing folder lets "another thread" make the folder and the file before it returns, so
// SQLite's read-only retry finds them.
std::filesystem::path g_racing_path;
bool g_raced = false;
// SQLite first opens read-write; with the folder missing that gives ENOENT, and the folder and
// file appear before this returns. SQLite then retries read-only and succeeds, which would leave a
// connection that cannot write unless the caller notices. g_raced limits this to one time, so
// later opens behave normally.
int open_racing_the_folder(const char* path, int flags, int mode) {
  int fd = ::open(path, flags, mode);
  if (fd < 0 && errno == ENOENT && !g_raced && (flags & O_RDWR) != 0 && path == g_racing_path) {
    g_raced = true;
    std::filesystem::create_directories(g_racing_path.parent_path());
    ::close(::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    // The calls above may have changed errno, and SQLite must still see the failure of the
    // original open.
    errno = ENOENT;
  }
  return fd;
}

TEST_F(AppDatabaseTest, AFirstOpenRacingTheFoldersCreationCanWrite) {
  g_racing_path = temp_path() / "not-yet" / "app.db";
  g_raced = false;
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  // This replaces the call for every SQLite connection in the process, not just the one under
  // test. It is put back right after the open and before the assertions, so a failing one cannot
  // leave the replacement in place.
  ASSERT_EQ(vfs->xSetSystemCall(vfs, "open",
                                reinterpret_cast<sqlite3_syscall_ptr>(&open_racing_the_folder)),
            SQLITE_OK);
  auto db = open_configured_database(g_racing_path);
  vfs->xSetSystemCall(vfs, "open", nullptr);
  // True only if SQLite tried the file before the folder was made; otherwise the race did not take
  // place and the checks below would say nothing about it.
  ASSERT_TRUE(g_raced);
  ASSERT_TRUE(db) << db.error().text();
  // 0 means writable, 1 read-only and -1 that no such database is attached.
  EXPECT_EQ(sqlite3_db_readonly(db->handle(), "main"), 0);
  EXPECT_TRUE(db->exec("CREATE TABLE t (x)"));
  EXPECT_EQ(scalar_text(*db, "PRAGMA journal_mode"), "wal");
}

TEST_F(AppDatabaseTest, StepsRegisteredAfterTheFirstOpenApplyOnTheNextOpen) {
  // Opening with no steps registered marks the path as migrated for this process. Registering a
  // step afterwards has to undo that mark, or the next open would skip it.
  ASSERT_TRUE(open_opc_database(db_path()));
  const Migration late[] = {{10, "0001_late", "CREATE TABLE late (x)", nullptr}};
  ASSERT_TRUE(register_app_migrations(late));
  auto db = open_opc_database(db_path());
  ASSERT_TRUE(db);
  EXPECT_EQ(scalar_int(*db, "SELECT count(*) FROM sqlite_master WHERE name = 'late'"), 1);
}

TEST_F(AppDatabaseTest, FailedMigrationFailsTheOpenAndIsRetriedNextTime) {
  const Migration broken[] = {{10, "0001_broken", "CREATE TABLE x (; ", nullptr}};
  ASSERT_TRUE(register_app_migrations(broken));
  auto first = open_opc_database(db_path());
  ASSERT_FALSE(first);
  // rfind with position 0 can match only at the very start, so this tests the prefix and leaves
  // SQLite's own message after it open.
  EXPECT_EQ(first.error().text().rfind("app.db migration 0001_broken failed: ", 0), 0)
      << first.error().text();
  auto second = open_opc_database(db_path());
  ASSERT_FALSE(second) << "a failed migration must not be remembered as done";

  // The broken step is dropped and another registered under the same order number, 10. Its success
  // on the same path shows that the failed attempts left neither a table x nor a record that
  // blocks the retry.
  reset_app_migrations_for_testing();
  const Migration fixed[] = {{10, "0001_fixed", "CREATE TABLE x (y)", nullptr}};
  ASSERT_TRUE(register_app_migrations(fixed));
  EXPECT_TRUE(open_opc_database(db_path()));
}

TEST_F(AppDatabaseTest, ProcessesOpeningTogetherApplyEachStepOnce) {
  // Re-applying either step would fail (table exists) or add a second row.
  const Migration steps[] = {
      {10, "0001_once", "CREATE TABLE once (x); INSERT INTO once VALUES (1);", nullptr},
      {20, "0002_twice", "INSERT INTO once VALUES (2);", nullptr},
  };
  ASSERT_TRUE(register_app_migrations(steps));
  // The folder is made before forking, so the processes compete over the migrations alone and not
  // over creating the folder.
  ASSERT_TRUE(std::filesystem::create_directories(db_path().parent_path()));
  constexpr int kChildren = 6;
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto db = open_opc_database(db_path());
      _exit(db ? 0 : 1);
    }
    children.push_back(pid);
  }
  // The parent opens too while its children may still be running, which makes seven processes
  // competing for the same two steps.
  auto mine = open_opc_database(db_path());
  ASSERT_TRUE(mine) << mine.error().text();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // "1,2" shows that each step ran once and that order 10 came before 20; a repeated second step
  // would give "1,2,2".
  EXPECT_EQ(scalar_text(*mine, "SELECT group_concat(x) FROM once"), "1,2");
  EXPECT_EQ(scalar_int(*mine, "SELECT count(*) FROM schema_migrations"), 2);
}

TEST_F(AppDatabaseTest, EightWritersCommitEveryRowWithoutLockFailures) {
  {
    auto db = open_opc_database(db_path());
    ASSERT_TRUE(db);
    // The UNIQUE constraint turns a row written twice into an error for its writer, so a duplicate
    // cannot make up for a lost row in the final count.
    ASSERT_TRUE(db->exec("CREATE TABLE rows (writer INTEGER, n INTEGER, UNIQUE (writer, n))"));
  }
  constexpr int kWriters = 8;
  constexpr int kRows = 1000;
  // One slot per writer: each thread touches only its own, and the main thread reads them after
  // the joins, so no lock is needed.
  std::vector<std::string> errors(kWriters);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop variable changes while the threads run; the rest is
    // shared by reference and outlives them through the joins.
    threads.emplace_back([&, w] {
      // Half the writers open a fresh connection for every transaction, the worst case.
      const bool per_transaction = w % 2 == 0;
      Connection kept;
      for (int n = 0; n < kRows && errors[w].empty(); ++n) {
        // Even-numbered writers open in each round. Odd-numbered ones open only in round 0, when
        // kept is still closed, and use that connection for all 1000 rows.
        if (per_transaction || !kept.is_open()) {
          auto db = open_opc_database(db_path());
          if (!db) {
            errors[w] = db.error().text();
            return;
          }
          kept = std::move(*db);
        }
        auto write = [&]() -> Status {
          Transaction tx;
          // An immediate transaction takes the write lock at BEGIN, where the busy timeout lets a
          // writer wait its turn. One that starts as a reader and upgrades later can be refused at
          // once.
          NUVRA_TRY_ASSIGN(tx, Transaction::immediate(kept));
          Statement insert;
          NUVRA_TRY_ASSIGN(insert, kept.prepare("INSERT INTO rows (writer, n) VALUES (?1, ?2)"));
          NUVRA_TRY(insert.bind_int64(1, w));
          NUVRA_TRY(insert.bind_int64(2, n));
          NUVRA_TRY(insert.run());
          // The statement is given up before the commit. On an early return the order is the same:
          // insert is declared after tx, so it is destroyed first.
          insert = Statement();
          return tx.commit();
        };
        if (Status s = write(); !s) errors[w] = s.error().text();
        if (per_transaction) kept = Connection();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(errors[w], "") << "writer " << w;
  auto db = open_opc_database(db_path());
  ASSERT_TRUE(db);
  EXPECT_EQ(scalar_int(*db, "SELECT count(*) FROM rows"), kWriters * kRows);
  EXPECT_EQ(scalar_int(*db, "SELECT count(DISTINCT writer) FROM rows"), kWriters);
}

TEST_F(AppDatabaseTest, IntegrityCheckReportsSoundAndDamagedFiles) {
  {
    auto db = open_opc_database(db_path());
    ASSERT_TRUE(db);
    // Each value is 40 random bytes written as 80 hex digits. With 2000 rows, table and index each
    // fill dozens of pages, so the damage done below falls well inside the file.
    ASSERT_TRUE(
        db->exec("CREATE TABLE t (v TEXT); CREATE INDEX t_v ON t (v);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                 "WHERE i < 2000) INSERT INTO t SELECT hex(randomblob(40)) FROM n;"));
    for (auto mode : {IntegrityCheckMode::kQuick, IntegrityCheckMode::kFull}) {
      auto check = integrity_check(*db, mode);
      ASSERT_TRUE(check) << check.error().text();
      EXPECT_EQ(*check, "ok");
    }
    // Moves the pages from the WAL into the main file; otherwise the bytes overwritten below might
    // not be the ones a reader gets.
    ASSERT_TRUE(db->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  {
    // Scribble over the middle of the file, past the schema page.
    std::fstream f(db_path(), std::ios::in | std::ios::out | std::ios::binary);
    // With 4096-byte pages this is byte 20580, 100 bytes into the sixth page. The 3000 bytes
    // written end at 23580, before the next page starts at 24576, so one page is damaged.
    f.seekp(4096 * 5 + 100);
    for (int i = 0; i < 3000; ++i) f.put(static_cast<char>(0x5a));
  }
  // Opened directly so that no settings or migrations run on the damaged file first, where their
  // failure could hide the result of the check.
  auto db = Connection::open(db_path());
  ASSERT_TRUE(db);
  auto check = integrity_check(*db, IntegrityCheckMode::kFull);
  // Both outcomes are accepted: the check may list the problems it found, or the damage may stop
  // it from running, in which case SQLite reports a malformed disk image.
  if (check) {
    EXPECT_NE(*check, "ok");
  } else {
    EXPECT_NE(check.error().text().find("malformed"), std::string::npos) << check.error().text();
  }
}

TEST_F(AppDatabaseTest, BackupCopiesCommittedRowsAndRefusesAnExistingFile) {
  {
    auto db = open_app_database();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE t (v); INSERT INTO t VALUES ('kept');"));
  }
  // Neither "backups" nor "nested" exists yet, so the backup has to create more than one level of
  // folders.
  std::filesystem::path target = temp_path() / "backups" / "nested" / "app-copy.db";
  auto backup = backup_app_database(target);
  ASSERT_TRUE(backup) << backup.error().text();
  EXPECT_EQ(backup->schema_version, 1u);
  EXPECT_EQ(backup->method, "wal_checkpoint+vacuum_into");
  EXPECT_EQ(backup->integrity_check, "ok");
  EXPECT_EQ(backup->database_path, (data_dir() / "state" / "app.db").string());
  EXPECT_EQ(backup->backup_path, target.string());
  EXPECT_EQ(backup->size_bytes, std::filesystem::file_size(target));
  EXPECT_FALSE(backup->generated_at.empty());

  // Opened read-only so that looking at the copy cannot alter it.
  auto copy = Connection::open(target, /*read_only=*/true);
  ASSERT_TRUE(copy);
  EXPECT_EQ(scalar_text(*copy, "SELECT v FROM t"), "kept");

  // The first backup now occupies the path, so an identical second call must be refused and not
  // overwrite it.
  auto again = backup_app_database(target);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "SQLite backup destination already exists: " + target.string());
}

}  // namespace
}  // namespace nuvra::storage
