// The sync state store: policy defaults, clamps and transitions, results, the strict row
// reader, the checkpoint decoding and tenant, and concurrent writers of one instance.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <atomic>
#include <thread>

#include <boost/json.hpp>

#include "domain/connectors/store/store_test_support.h"
#include "domain/connectors/store/sync_states.h"
#include "utils/time.h"

namespace nuvra::domain::connectors::store {
namespace {

namespace bj = boost::json;

// Tests that drive the sync state store against a database and check both the returned structs and
// the raw columns. Policy writes, running marks, results and reads go through the fixture's
// connection, while raw SQL plants values the store's own calls would not write, such as broken
// JSON or an out-of-range interval. A row has to be created by a policy write before it can be
// marked or given a result, so tests begin with an instance and an upsert. The content checkpoint
// tests follow the same pattern on a second table, keyed by connector and instance. The
// concurrency test adds threads and a second process on the same row.
class SyncStatesTest : public StoreTest {
 protected:
  // The id argument is padded and the input carries a different one, so each call also shows that
  // the row is keyed by the trimmed argument and not by the input's own id. After a failure it
  // returns a default state, which lets the calling test go on to its remaining checks without
  // reading the value of an error.
  ConnectionSyncState upsert(bool enabled, std::optional<std::uint32_t> interval = std::nullopt,
                             std::optional<std::string> mode = std::nullopt) {
    UpsertConnectionSyncPolicyInput input{"ignored", enabled, interval, mode};
    auto out = upsert_connection_sync_policy(db_, " app:a ", "c", input);
    EXPECT_TRUE(out) << out.error().text();
    return out ? *out : ConnectionSyncState{};
  }
  // Error comes before cursor here, the reverse of the order in ConnectionSyncResultInput, so
  // positional arguments must not be copied from one to the other. The Result is handed back
  // unchecked because some callers expect a failure.
  Result<ConnectionSyncState> result(std::string status, std::optional<std::string> error = {},
                                     std::optional<std::string> cursor = {}) {
    return record_connection_sync_result(
        db_, ConnectionSyncResultInput{"app:a", std::move(status), std::move(cursor),
                                       std::move(error), bj::object{{"n", 1}}});
  }
};

TEST_F(SyncStatesTest, FirstEnableCreatesAnIdleRowDueAtOnce) {
  instance("app:a");
  const ConnectionSyncState s = upsert(true);
  EXPECT_EQ(s.instance_id, "app:a");
  EXPECT_EQ(s.status, "idle");
  EXPECT_EQ(s.interval_seconds, 1200u);
  EXPECT_EQ(s.sync_mode, "polling");
  EXPECT_EQ(s.summary_json, bj::value(bj::object()));
  // The schedule and the update time come from one timestamp, and a next time equal to now already
  // counts as due, so the first run needs no further wait.
  EXPECT_EQ(s.next_sync_at, s.updated_at);
  EXPECT_EQ(s.created_at, s.updated_at);
  EXPECT_FALSE(s.cursor);
}

TEST_F(SyncStatesTest, IntervalsModesAndTransitions) {
  instance("app:a");
  struct Case {
    std::optional<std::uint32_t> interval;
    std::optional<std::string> mode;
    std::uint32_t want_interval;
    std::string want_mode;
  };
  // Cases run in order on one row, each starting from what the last one left. 30 is raised to 60
  // and a blank mode becomes polling; 61 is above the floor and the padded mode is trimmed; the
  // third case passes nothing and keeps 61 and manual. In the last, 0 counts as a given interval
  // and is raised to 60 instead of keeping 61, and an unknown mode gives polling instead of the
  // stored manual.
  const std::vector<Case> cases = {
      {30, "", 60, "polling"},
      {61, " manual ", 61, "manual"},
      {std::nullopt, std::nullopt, 61, "manual"},  // both kept
      {0, "hourly", 60, "polling"},
  };
  for (const Case& c : cases) {
    const ConnectionSyncState s = upsert(true, c.interval, c.mode);
    EXPECT_EQ(s.interval_seconds, c.want_interval);
    EXPECT_EQ(s.sync_mode, c.want_mode);
  }
  // Fills the cursor, failure time and error, so that the disabling below has something to
  // preserve.
  ASSERT_TRUE(mark_connection_sync_running(db_, "app:a"));
  ASSERT_TRUE(result("failed", "boom", "cur-1"));
  // Disabling changes the status and drops the schedule but keeps the run history and cursor, so a
  // later enable can continue from cur-1.
  const ConnectionSyncState off = upsert(false);
  EXPECT_EQ(off.status, "disabled");
  EXPECT_FALSE(off.next_sync_at);
  EXPECT_EQ(off.cursor, "cur-1");
  EXPECT_TRUE(off.last_failure_at);
  EXPECT_EQ(off.last_error, "boom");
  // The row has no next time after being disabled, so enabling schedules it for now, just as on
  // first creation.
  const ConnectionSyncState on = upsert(true);
  EXPECT_EQ(on.status, "idle");
  EXPECT_EQ(on.next_sync_at, on.updated_at);

  // Enabling while the last run failed keeps "failed".
  ASSERT_TRUE(result("failed", "again"));
  EXPECT_EQ(upsert(true).status, "failed");
}

TEST_F(SyncStatesTest, ResultsByStatus) {
  instance("app:a");
  upsert(true, 600);
  auto partial = result("partial", "half done", "c1");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->status, "failed");
  EXPECT_EQ(partial->last_error, "half done");
  EXPECT_TRUE(partial->last_failure_at);
  EXPECT_EQ(partial->cursor, "c1");
  // This test does not fix the clock, so the expected next time is worked out from the row's own
  // update time: the end of the run plus the 600 second interval.
  const Timestamp end = *parse_rfc3339(partial->updated_at);
  EXPECT_EQ(*parse_rfc3339(*partial->next_sync_at), end + std::chrono::seconds(600));

  // No cursor is passed, which means keep the stored one, not clear it. Success clears the error
  // text but leaves the time of the last failure as history.
  auto done = result(" succeeded ");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, "succeeded");
  EXPECT_FALSE(done->last_error);
  EXPECT_EQ(done->last_failure_at, partial->last_failure_at);
  EXPECT_EQ(done->cursor, "c1");
  EXPECT_EQ(done->summary_json, bj::value(bj::object{{"n", 1}}));
  EXPECT_EQ(done->interval_seconds, 600u);

  // Neither a result nor a running mark may create a row for an unknown instance; the count of 1
  // below shows that app:a is still alone in the table.
  EXPECT_EQ(record_connection_sync_result(
                db_, ConnectionSyncResultInput{"app:none", "succeeded", {}, {}, bj::object()})
                .error()
                .text(),
            "连接同步状态不存在: app:none");
  EXPECT_EQ(mark_connection_sync_running(db_, "app:none").error().text(),
            "连接同步状态不存在: app:none");
  EXPECT_EQ(text("SELECT COUNT(*) FROM app_connection_sync_states"), "1");
}

// Both ways of writing a result, the read-change-write and the single statement given the
// running mark's row, leave the same row: every column as the outcome and the stored row say.
TEST_F(SyncStatesTest, ResultWritesMatchWithAndWithoutTheMarkedRow) {
  instance("app:a");
  // With the clock held still, times written by the store can be compared as exact strings. The
  // clock is declared before the scope that installs it, so it is destroyed after that scope ends.
  ManualClock clock(*parse_rfc3339("2026-03-01T10:00:00.250+00:00"));
  ScopedClockForTesting use(clock);
  constexpr std::string_view kAt = "2026-03-01T10:00:00.250+00:00";
  // How the fixture's text helper shows an SQL NULL, which keeps it distinct from an empty string.
  constexpr std::string_view kNull = "<null>";
  struct Case {
    std::string name;
    std::string word;
    std::optional<std::string> error;
    std::optional<std::string> cursor;
    std::string prepare;  // SQL run on the row before it is marked
    // Expected raw column texts after the write. S0 and F0 stand for times left as seeded, and kAt
    // for times the write moved.
    std::string status, want_cursor, success, failure, last_error, next;
  };
  // Ten minutes after the fixed clock, matching the 600 second interval the row is given.
  const std::string later = "2026-03-01T10:10:00.250+00:00";
  // The error text is stored only when the outcome ends up as failed, so "ignored" and "x" vanish
  // while "half" stays. The last cases plant odd stored values: enabled 2 still counts as on,
  // interval 0 is read as 1 and gives 10:00:01.250, and 99999999999 does not fit 32 bits, so it is
  // read as UINT32_MAX seconds.
  const std::vector<Case> cases = {
      {"success keeps the cursor", "succeeded", "ignored", {}, "", "succeeded", "old-cur",
       std::string(kAt), "F0", std::string(kNull), later},
      {"failure with a new cursor", "failed", "boom", "c1", "", "failed", "c1", "S0",
       std::string(kAt), "boom", later},
      {"skip clears the error", " skipped ", "x", {}, "", "skipped", "old-cur", "S0", "F0",
       std::string(kNull), later},
      {"unknown word fails", "partial", "half", {}, "", "failed", "old-cur", "S0",
       std::string(kAt), "half", later},
      {"failure without text", "failed", {}, {}, "", "failed", "old-cur", "S0", std::string(kAt),
       std::string(kNull), later},
      {"disabled row has no next time", "succeeded", {}, {}, "UPDATE app_connection_sync_states "
       "SET enabled = 0", "succeeded", "old-cur", std::string(kAt), "F0", std::string(kNull),
       std::string(kNull)},
      {"enabled as 2", "skipped", {}, {}, "UPDATE app_connection_sync_states SET enabled = 2",
       "skipped", "old-cur", "S0", "F0", std::string(kNull), later},
      {"interval read as 1", "succeeded", {}, {},
       "UPDATE app_connection_sync_states SET interval_seconds = 0", "succeeded", "old-cur",
       std::string(kAt), "F0", std::string(kNull), "2026-03-01T10:00:01.250+00:00"},
      {"huge interval read as the largest", "succeeded", {}, {},
       "UPDATE app_connection_sync_states SET interval_seconds = 99999999999", "succeeded",
       "old-cur", std::string(kAt), "F0", std::string(kNull),
       format_rfc3339(clock.now() + std::chrono::seconds(UINT32_MAX))},
  };
  // Reads the raw column without a WHERE clause, which is enough because the table holds a single
  // row in this test.
  auto column = [&](std::string_view name) {
    return text(fmt::format("SELECT {} FROM app_connection_sync_states", name));
  };
  for (const Case& c : cases) {
    for (const bool with_marked_row : {false, true}) {
      SCOPED_TRACE(c.name + (with_marked_row ? " (marked row)" : " (read again)"));
      // Starts from a new row each time, so a planted interval or enabled value from one case
      // cannot reach the next.
      exec("DELETE FROM app_connection_sync_states");
      upsert(true, 600);
      // The seeds are deliberately not times. A kept value and a rewritten one can then be told
      // apart even though the clock does not move.
      exec(
          "UPDATE app_connection_sync_states SET cursor = 'old-cur', last_success_at = 'S0', "
          "last_failure_at = 'F0', last_error = 'E0'");
      // Runs before the mark, so the marked row handed to the single-statement write already
      // reflects the planted values.
      if (!c.prepare.empty()) exec(c.prepare);
      auto marked = mark_connection_sync_running(db_, "app:a");
      ASSERT_TRUE(marked) << marked.error().text();
      const ConnectionSyncResultInput input{"app:a", c.word, c.cursor, c.error,
                                            bj::object{{"n", 1}}};
      auto written = with_marked_row ? record_connection_sync_result(db_, input, *marked)
                                     : record_connection_sync_result(db_, input);
      ASSERT_TRUE(written) << written.error().text();
      EXPECT_EQ(column("status"), c.status);
      EXPECT_EQ(column("cursor"), c.want_cursor);
      EXPECT_EQ(column("last_success_at"), c.success);
      EXPECT_EQ(column("last_failure_at"), c.failure);
      EXPECT_EQ(column("last_error"), c.last_error);
      EXPECT_EQ(column("next_sync_at"), c.next);
      EXPECT_EQ(column("summary_json"), R"({"n":1})");
      EXPECT_EQ(column("updated_at"), kAt);
      EXPECT_EQ(column("last_sync_at"), kAt);
      // The returned state must equal what a fresh read decodes, so callers may use the answer
      // without reading the row again.
      auto read = get_connection_sync_state(db_, "app:a");
      ASSERT_TRUE(read && *read);
      EXPECT_EQ(**read, *written);
    }
  }
}

// A row whose schedule changed, or that went, after the running mark read it is written as it
// now stands.
TEST_F(SyncStatesTest, AResultAfterThePolicyChangedFollowsTheStoredRow) {
  instance("app:a");
  ManualClock clock(*parse_rfc3339("2026-03-01T10:00:00+00:00"));
  ScopedClockForTesting use(clock);
  const ConnectionSyncResultInput input{"app:a", "succeeded", {}, {}, bj::object()};
  upsert(true, 600);
  auto marked = mark_connection_sync_running(db_, "app:a");
  ASSERT_TRUE(marked);
  // The marked row still says 600 seconds while the table now says 900. The result has to use the
  // stored interval, giving 10:15 and not 10:10.
  upsert(true, 900);
  auto longer = record_connection_sync_result(db_, input, *marked);
  ASSERT_TRUE(longer) << longer.error().text();
  EXPECT_EQ(longer->next_sync_at, "2026-03-01T10:15:00+00:00");
  EXPECT_EQ(longer->interval_seconds, 900u);

  // Marks again so the known row carries the current 900 second interval, leaving the switch to
  // disabled as the only later change. Trusting the old row would schedule a run for a disabled
  // connection.
  marked = mark_connection_sync_running(db_, "app:a");
  ASSERT_TRUE(marked);
  upsert(false);
  auto off = record_connection_sync_result(db_, input, *marked);
  ASSERT_TRUE(off) << off.error().text();
  EXPECT_FALSE(off->next_sync_at);
  EXPECT_FALSE(off->enabled);

  // The known row alone must not bring back a deleted state: the write reports the missing row and
  // the table stays empty.
  exec("DELETE FROM app_connection_sync_states");
  auto gone = record_connection_sync_result(db_, input, *marked);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "连接同步状态不存在: app:a");
  EXPECT_EQ(text("SELECT COUNT(*) FROM app_connection_sync_states"), "0");
}

TEST_F(SyncStatesTest, StrictRowsAndDefaults) {
  instance("app:a");
  upsert(true);
  // An interval below 1 in the table is read as 1, while the floor of 60 applies to policy writes.
  exec("UPDATE app_connection_sync_states SET interval_seconds = 0");
  auto read = get_connection_sync_state(db_, "app:a");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->interval_seconds, 1u);

  exec("UPDATE app_connection_sync_states SET summary_json = '{broken'");
  auto broken = get_connection_sync_state(db_, "app:a");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("读取连接同步状态失败: ")) << broken.error().text();
  EXPECT_FALSE(list_connection_sync_states(db_));
  // Both writers read the row before changing it, so an unreadable summary stops them too. The
  // stored text is checked afterwards to show that neither call replaced it.
  EXPECT_FALSE(result("succeeded"));
  EXPECT_FALSE(upsert_connection_sync_policy(db_, "app:a", "c", {"app:a", true, {}, {}}));
  EXPECT_EQ(text("SELECT summary_json FROM app_connection_sync_states"), "{broken");

  // Built without touching the database; the reason in its summary distinguishes it from a stored
  // row that was disabled, whose summary starts as an empty object.
  const ConnectionSyncState d = default_connection_sync_state("app:x", "c");
  EXPECT_EQ(d.status, "disabled");
  EXPECT_FALSE(d.enabled);
  EXPECT_EQ(d.summary_json, bj::value(bj::object{{"reason", "not_opted_in"}}));

  // Deleting the instance deletes its state.
  exec("UPDATE app_connection_sync_states SET summary_json = '{}'");
  exec("DELETE FROM app_connection_instances WHERE id = 'app:a'");
  EXPECT_EQ(text("SELECT COUNT(*) FROM app_connection_sync_states"), "0");
}

TEST_F(SyncStatesTest, TheEnabledListingReadsOnlyEnabledRows) {
  instance("app:a");
  instance("app:b");
  upsert(true);
  ASSERT_TRUE(upsert_connection_sync_policy(db_, "app:b", "c", {"app:b", false, {}, {}}));
  auto listed = list_enabled_connection_sync_states(db_);
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).instance_id, "app:a");
  // The filtered listing and the single read must decode a row to the same state.
  EXPECT_EQ(listed->at(0), **get_connection_sync_state(db_, "app:a"));

  // A disabled row is not read, so only an enabled one that cannot be read fails the listing.
  exec("UPDATE app_connection_sync_states SET summary_json = '{broken' WHERE instance_id = 'app:b'");
  EXPECT_TRUE(list_enabled_connection_sync_states(db_));
  EXPECT_FALSE(list_connection_sync_states(db_));
  exec("UPDATE app_connection_sync_states SET summary_json = '{broken' WHERE instance_id = 'app:a'");
  auto broken = list_enabled_connection_sync_states(db_);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("读取连接同步状态失败: ")) << broken.error().text();
}

// Tables created before the summary became NOT NULL may hold rows with a NULL one.
TEST_F(SyncStatesTest, ANullSummaryOfAnOlderTableReadsAsEmpty) {
  // Selects literals, because the current table would refuse a NULL summary. The decoder reads by
  // position, so the values must stay in its 15-column order: the five NULLs after idle are the
  // three run times, the next time and the last error, and the one after them is the summary.
  auto st = db_.prepare(
      "SELECT 'app:a', 'c', 1, 'polling', 60, NULL, 'idle', NULL, NULL, NULL, NULL, NULL, "
      "NULL, 't0', 't1'");
  ASSERT_TRUE(st);
  // This decoder reads the current row and does not advance the statement, so the caller has to
  // step first.
  ASSERT_TRUE(st->step());
  auto read = decode_connection_sync_state(*st);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->summary_json, bj::value(bj::object()));
  EXPECT_EQ(read->updated_at, "t1");
}

TEST_F(SyncStatesTest, CheckpointRowsAndTheirTenant) {
  instance("app:a");
  // The insert may be ignored if a conflicting tenant is already there, so the id is looked up by
  // slug and read back below instead of being assumed.
  exec(
      "INSERT OR IGNORE INTO tenants (id, slug, name, mode, created_at, updated_at) VALUES "
      "('tenant-1', 'local-default', 'Local', 'local', 't', 't')");
  exec(
      "UPDATE app_connection_instances SET tenant_id = (SELECT id FROM tenants WHERE slug = "
      "'local-default')");
  const std::string tenant = text("SELECT tenant_id FROM app_connection_instances");
  ASSERT_NE(tenant, "<null>");
  auto found = query_content_sync_tenant(db_, "app:a", "c");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, tenant);
  // An instance that exists under a different connector gives no tenant, not an error.
  EXPECT_EQ(*query_content_sync_tenant(db_, "app:a", "other"), std::nullopt);

  // Written by SQL because the store's own write refuses a key without a tenant, and the second
  // row needs a NULL one.
  exec(
      "INSERT INTO app_connection_content_sync_checkpoints (sync_key, connector_id, tenant_id, "
      "sync_mode, checkpoint_json, summary_json, status, created_at, updated_at) VALUES "
      "('c:app:a', 'c', '" +
      tenant +
      "', 'gmail', '{\"h\":5}', '{}', 'idle', 't1', 't2'), ('c:app:b', 'c', NULL, 'gmail', "
      "'{}', '{}', 'idle', 't', 't')");
  constexpr std::string_view kQuery =
      "SELECT sync_key, connector_id, tenant_id, sync_mode, checkpoint_json, summary_json, status, "
      "last_sync_at, last_success_at, last_failure_at, last_error, created_at, updated_at FROM "
      "app_connection_content_sync_checkpoints WHERE sync_key = ?1";
  auto s = db_.prepare(kQuery);
  ASSERT_TRUE(s);
  // Unlike the state decoder, this one takes a statement that is neither bound nor stepped, and is
  // given the key to look up. A newly prepared statement is used for the second key.
  auto row = decode_content_sync_checkpoint(*s, "c:app:a");
  ASSERT_TRUE(row) << row.error().text();
  EXPECT_EQ(row->checkpoint, bj::value(bj::object{{"h", 5}}));
  EXPECT_EQ(row->updated_at, "t2");
  auto s2 = db_.prepare(kQuery);
  ASSERT_TRUE(s2);
  EXPECT_FALSE(decode_content_sync_checkpoint(*s2, "c:app:b"));
}

// The checkpoint of a key moves only with a succeeded pass that carries one, its mode is fixed,
// its times follow the status, and its instance's tenant is checked on every read and write.
TEST_F(SyncStatesTest, ContentSyncCheckpointWritesFollowTheirStatus) {
  instance("app:a");
  exec(
      "INSERT OR IGNORE INTO tenants (id, slug, name, mode, created_at, updated_at) VALUES "
      "('tenant-1', 'local-default', 'Local', 'local', 't', 't'), ('tenant-2', 'other', "
      "'Other', 'local', 't', 't')");
  exec("UPDATE app_connection_instances SET tenant_id = 'tenant-1'");
  // The summary records the status word as passed, before trimming or mapping, so a later check
  // can show which pass wrote it.
  auto write = [](std::string status, std::optional<bj::value> checkpoint,
                  std::optional<std::string> error = std::nullopt,
                  std::string mode = "gmail_thread_history", std::string key = "c:app:a") {
    return upsert_content_sync_checkpoint(ContentSyncCheckpointWrite{
        key, "c", mode, status, error, bj::object{{"pass", status}}, checkpoint});
  };
  // Covers an empty instance, a blank one, a key that begins with another connector, and an
  // instance that does not exist. All fail before anything is written, as the count below
  // confirms.
  for (const char* key : {"c:", "c: ", "other:app:a", "c:missing"}) {
    EXPECT_EQ(write("succeeded", bj::object{}, std::nullopt, "m", key).error().text(),
              "connection_content_sync_scope_unresolved")
        << key;
  }
  EXPECT_EQ(text("SELECT COUNT(*) FROM app_connection_content_sync_checkpoints"), "0");

  auto first = write("failed", bj::object{{"h", 1}}, "quota");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->checkpoint, bj::object{}) << "a failed first pass stores the empty checkpoint";
  EXPECT_EQ(first->tenant_id, "tenant-1");
  EXPECT_EQ(first->last_error, "quota");
  ASSERT_TRUE(first->last_failure_at);
  EXPECT_EQ(first->last_success_at, std::nullopt);
  EXPECT_TRUE(first->created_at.ends_with("+00:00")) << first->created_at;

  // The first pass that may move the checkpoint, from the empty object to h = 2. It clears the
  // error but keeps the creation and failure times of the row.
  auto ok = write("succeeded", bj::object{{"h", 2}});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->checkpoint, (bj::object{{"h", 2}}));
  EXPECT_EQ(ok->last_failure_at, first->last_failure_at) << "kept";
  EXPECT_EQ(ok->last_error, std::nullopt);
  EXPECT_EQ(ok->created_at, first->created_at);
  ASSERT_TRUE(ok->last_success_at);

  // The two flags say which of the seeded times the pass must replace. A skipped pass replaces
  // neither.
  struct Case {
    const char* status;
    std::optional<bj::value> checkpoint;
    std::string stored_status;
    bool success_moves, failure_moves;
  } cases[] = {
      {"succeeded", std::nullopt, "succeeded", true, false},
      {" skipped ", bj::object{{"h", 9}}, "skipped", false, false},
      {"partial", bj::object{{"h", 9}}, "failed", false, true},
  };
  for (const Case& c : cases) {
    // The key is padded to show that loading trims it.
    auto before = load_content_sync_checkpoint(" c:app:a ");
    ASSERT_TRUE(before && *before);
    // Reset in every round, since the previous case may have replaced one of the two markers.
    exec("UPDATE app_connection_content_sync_checkpoints SET last_success_at = 'old-s', "
         "last_failure_at = 'old-f'");
    // Every case passes the error "why", but it is kept only where the stored status is failed.
    // The checkpoint h = 9 offered by the skipped and partial passes must not replace h = 2.
    auto after = write(c.status, c.checkpoint, "why");
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_EQ(after->status, c.stored_status) << c.status;
    EXPECT_EQ(after->checkpoint, (bj::object{{"h", 2}})) << c.status << ": the checkpoint stays";
    EXPECT_EQ(after->last_success_at != "old-s", c.success_moves) << c.status;
    EXPECT_EQ(after->last_failure_at != "old-f", c.failure_moves) << c.status;
    EXPECT_EQ(after->last_error, c.failure_moves ? std::optional<std::string>("why")
                                                 : std::nullopt)
        << c.status;
    EXPECT_EQ(after->summary, (bj::object{{"pass", c.status}})) << c.status;
  }

  // Time and status are joined so one comparison covers both. The last case left the status
  // failed, so a succeeded write that slipped through would show up here.
  const std::string row = text("SELECT updated_at || status FROM app_connection_content_sync_checkpoints");
  // The stored mode wins and the write is refused, so a checkpoint from one kind of sync cannot
  // overwrite that of another.
  EXPECT_EQ(write("succeeded", bj::object{}, std::nullopt, "calendar").error().text(),
            "内容同步模式冲突，拒绝写入 checkpoint: gmail_thread_history != calendar");
  EXPECT_EQ(text("SELECT updated_at || status FROM app_connection_content_sync_checkpoints"), row);

  // The instance moved to another tenant: the row is no longer this scope's.
  exec("UPDATE app_connection_instances SET tenant_id = 'tenant-2'");
  EXPECT_EQ(load_content_sync_checkpoint("c:app:a").error().text(),
            "connection_content_sync_scope_mismatch");
  // A key without a row reads as none even though its instance does not exist; the
  // unresolved-scope error belongs to writes.
  EXPECT_EQ(load_content_sync_checkpoint("c:app:none").value(), std::nullopt);
}

// Every writer's change survives: each read-change-write holds the write lock.
TEST_F(SyncStatesTest, ConcurrentWritersLoseNothing) {
  instance("app:a");
  upsert(true, 60);
  constexpr int kThreads = 8;
  constexpr int kRounds = 15;
  // A second process writes the same row meanwhile: this program again, running only the
  // writer below on the same data directory.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string filter = "--gtest_filter=SyncStatesWriterProcess.*";
  // posix_spawn takes non-const argument pointers, hence the casts. The strings are named locals
  // so that their buffers are still valid at the call.
  char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
  // The child receives the environment as it is at the spawn. The variable is removed straight
  // afterwards, or the writer test would also run its loop in this process instead of being
  // skipped.
  env_.set("NUVRA_SYNC_STATES_WRITER", std::to_string(kRounds));
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, environ), 0);
  env_.unset("NUVRA_SYNC_STATES_WRITER");
  // Threads count their failures and the main thread checks the total after joining them.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread opens its own connection, so the writers compete for the database lock and do
      // not share one handle.
      auto c = storage::open_app_database();
      if (!c) {
        ++failures;
        return;
      }
      for (int i = 0; i < kRounds; ++i) {
        // Even threads write the policy, with intervals 60, 62, 64 and 66; odd threads write
        // results with cursors such as t1-0. The two kinds change different columns of one row, so
        // a stale read written back would undo the other's work.
        const bool ok =
            t % 2 == 0
                ? upsert_connection_sync_policy(
                      *c, "app:a", "c", {"app:a", true, 60u + static_cast<std::uint32_t>(t), {}})
                      .has_value()
                : record_connection_sync_result(
                      *c,
                      ConnectionSyncResultInput{"app:a",
                                                "succeeded",
                                                "t" + std::to_string(t) + "-" + std::to_string(i),
                                                {},
                                                bj::object{{"t", t}, {"i", i}}})
                      .has_value();
        if (!ok) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  int status = 0;
  // Waiting also collects the child's exit code, which is zero only if its test run had no
  // failure.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(failures.load(), 0);
  // The order of the writers is not fixed, so no exact cursor or interval can be expected. What
  // must hold is that the policy is still enabled, some result's cursor is present and the summary
  // is intact JSON.
  auto final_state = get_connection_sync_state(db_, "app:a");
  ASSERT_TRUE(final_state && *final_state) << (final_state ? "" : final_state.error().text());
  EXPECT_TRUE((*final_state)->enabled);
  EXPECT_TRUE((*final_state)->cursor);
  EXPECT_TRUE((*final_state)->summary_json->is_object());
}

// The other process of the test above; does nothing unless that test started it.
TEST(SyncStatesWriterProcess, WritesResults) {
  // The variable carries the number of rounds, and its absence marks an ordinary run of the test
  // program.
  const char* rounds = std::getenv("NUVRA_SYNC_STATES_WRITER");
  if (rounds == nullptr) GTEST_SKIP() << "started only by ConcurrentWritersLoseNothing";
  auto c = storage::open_app_database();
  ASSERT_TRUE(c) << c.error().text();
  for (int i = 0; i < std::atoi(rounds); ++i) {
    // Skipped passes store their cursor too, so these writes compete with the threads for the same
    // column. A failed write ends the loop and makes the process exit with an error, which the
    // parent sees.
    auto written = record_connection_sync_result(
        *c, ConnectionSyncResultInput{
                "app:a", "skipped", "proc-" + std::to_string(i), {}, bj::object{{"proc", i}}});
    ASSERT_TRUE(written) << written.error().text();
  }
}

TEST(ConnectionSyncDue, TheTestsRunInOrder) {
  struct Case {
    bool enabled;
    std::string status;
    std::optional<std::string> next;
    bool due;
  };
  const std::string now = "2026-03-01T10:00:00Z";
  // Being disabled or running decides first, so a running row with an unreadable time is not due
  // while a failed one is. Times are compared as instants, not as text: 11:00 at +01:00 equals
  // 10:00Z and is due, one microsecond past now is not, and 09:59:59.999 is. A space or a
  // lower-case t is accepted as separator.
  const Case cases[] = {
      {false, "idle", std::nullopt, false},
      {true, "running", std::nullopt, false},
      {true, "running", "not a time", false},
      {true, "idle", std::nullopt, true},
      {true, "failed", "not a time", true},
      {true, "idle", "2026-03-01 11:00:00+01:00", true},
      {true, "idle", "2026-03-01t10:00:00.000001Z", false},
      {true, "idle", "2026-03-01T09:59:59.999Z", true},
  };
  for (const Case& c : cases) {
    // Starts from the default state and sets just the three fields that decide whether a row is
    // due.
    ConnectionSyncState state = default_connection_sync_state("i", "c");
    state.enabled = c.enabled;
    state.status = c.status;
    state.next_sync_at = c.next;
    EXPECT_EQ(connection_sync_state_is_due(state, now), c.due)
        << c.status << " " << c.next.value_or("(none)");
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::store
