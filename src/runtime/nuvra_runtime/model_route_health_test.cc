// The route health store on a real app.db: failure and success upserts, the release of parked
// routes, the probe claim and its back-off, and eight threads racing for one probe.
#include "runtime/nuvra_runtime/model_route_health.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/nuvra_runtime/model_route_health_test_tables.h"
#include "storage/app_database.h"
#include "storage/migrations.h"
#include "storage/sqlite.h"
#include "testing/test_environment.h"

namespace nuvra::runtime::nuvra_runtime {
namespace {

using namespace std::chrono_literals;

// Exercises the store functions directly on a real app.db, passing db_ to them and checking both
// the returned records and the raw columns. The parent rows cover two connectors: i1 with r1 and
// r2 under ai-providers, and i2 with r3 under other. Tests use r3 when a route has to belong
// elsewhere. Health rows are written by the tests themselves.
class RouteHealthTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // Emptying the migration list, registering and then opening must stay in this order, so that
    // the opened database gets the health table.
    storage::reset_app_migrations_for_testing();
    ASSERT_TRUE(register_route_health_migrations());
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
    // The connection store owns these tables; its rows are what routes belong to.
    create_connection_route_tables(
        db_,
        "INSERT INTO app_connection_instances VALUES ('i1', 'ai-providers'), ('i2', 'other');"
        "INSERT INTO app_connection_resources VALUES ('r1', 'i1', 'ai-providers'),"
        " ('r2', 'i1', 'ai-providers'), ('r3', 'i2', 'other');");
  }
  void TearDown() override { storage::reset_app_migrations_for_testing(); }

  // A fatal assertion in a helper leaves the helper and not the test, so the test body carries on
  // after a failed statement.
  void exec(std::string_view sql) {
    Status s = db_.exec(sql);
    ASSERT_TRUE(s) << s.error().text();
  }
  // Returns the first column of the first row, with SQL NULL as the text "NULL". The query has to
  // yield a row, hence the use of count(*) for an empty table.
  std::string text(std::string_view sql) {
    auto s = db_.prepare(sql);
    EXPECT_TRUE(s);
    auto r = s->step();
    EXPECT_TRUE(r && *r == storage::StepResult::kRow);
    return s->column_is_null(0) ? "NULL" : s->column_text(0);
  }
  // A parked route i1/r1 with neither observed_at nor cooldown_until. Without a cooldown its probe
  // is due at once, which the probe tests rely on.
  RouteFailureObservation failure(std::string fingerprint = "A") {
    RouteFailureObservation o;
    o.instance_id = "i1";
    o.resource_id = "r1";
    o.connector_id = "ai-providers";
    o.state = RouteHealthState::kRequiresAction;
    o.error_kind = "auth";
    o.route_fingerprint = std::move(fingerprint);
    return o;
  }

  storage::Connection db_;
};

TEST_F(RouteHealthTest, FailuresCountUnderOneFingerprintAndNormaliseKindsAndStages) {
  struct Case {
    std::string kind, stage, fingerprint;
    std::string stored_kind, stored_stage;
    std::uint32_t count;
  };
  // The order of the cases matters. The first two share fingerprint A and count 1, then 2; the
  // third changes to B and starts again at 1. An unlisted kind such as "quota" becomes "unknown",
  // while an unlisted stage such as "decode" is dropped.
  for (const Case& c : std::vector<Case>{
           {"  network ", "tool_protocol", "A", "network", "tool_protocol", 1},
           {"quota", "decode", "A", "unknown", "NULL", 2},
           {"rate_or_quota", " stream ", "B", "rate_or_quota", "stream", 1},
       }) {
    RouteFailureObservation o = failure(c.fingerprint);
    o.error_kind = c.kind;
    o.failure_stage = c.stage;
    o.http_status = 401;
    // The padding must go while the text itself, milliseconds included, is kept, as
    // last_failure_at shows below.
    o.observed_at = "  2025-03-04T05:06:07.250+00:00  ";
    auto record = record_route_health_failure(db_, o);
    ASSERT_TRUE(record) << record.error().text();
    EXPECT_EQ(record->error_kind, c.stored_kind);
    EXPECT_EQ(record->failure_stage.value_or("NULL"), c.stored_stage);
    EXPECT_EQ(record->consecutive_failures, c.count);
    EXPECT_EQ(record->route_fingerprint, c.fingerprint);
    EXPECT_EQ(record->last_failure_at, "2025-03-04T05:06:07.250+00:00");
    EXPECT_EQ(record->http_status, 401);
  }
}

TEST_F(RouteHealthTest, RefusalsWriteNothing) {
  RouteFailureObservation healthy = failure();
  // kHealthy is no failure state, so the observation is turned down although its route exists.
  healthy.state = RouteHealthState::kHealthy;
  auto refused = record_route_health_failure(db_, healthy);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "失败观察必须进入 cooling_down 或 requires_action");
  RouteFailureObservation foreign = failure();
  // i1 and r3 both exist, but r3 belongs to i2; it is the pairing that is refused.
  foreign.resource_id = "r3";
  refused = record_route_health_failure(db_, foreign);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "连接模型路由不属于指定实例或连接器");
  EXPECT_EQ(text("SELECT count(*) FROM app_connection_route_health"), "0");
}

TEST_F(RouteHealthTest, SuccessResetsTheRouteButKeepsItsCreationTime) {
  // Fills the optional fields first, so that finding them empty after the success proves they were
  // cleared and not just never set.
  RouteFailureObservation o = failure();
  o.observed_at = "2025-01-01T00:00:00+00:00";
  o.cooldown_until = "2099-01-01T00:00:00+00:00";
  o.failure_stage = "connect";
  o.http_status = 500;
  ASSERT_TRUE(record_route_health_failure(db_, o));
  auto ok = record_route_health_success(db_, "i1", "r1", "ai-providers", "A");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->state, RouteHealthState::kHealthy);
  EXPECT_EQ(ok->consecutive_failures, 0u);
  EXPECT_FALSE(ok->error_kind || ok->failure_stage || ok->http_status || ok->last_failure_at ||
               ok->cooldown_until);
  // The first failure's observed_at became the creation time, and the later success leaves it
  // alone.
  EXPECT_EQ(ok->created_at, "2025-01-01T00:00:00+00:00");
  EXPECT_TRUE(ok->last_success_at->ends_with("+00:00"));
}

TEST_F(RouteHealthTest, ReleaseTouchesOnlyParkedRoutesOfTheConnector) {
  // r1 is parked without a cooldown; the release still counts it and writes `now` into the column.
  ASSERT_TRUE(record_route_health_failure(db_, failure()));
  RouteFailureObservation cooling = failure();
  cooling.resource_id = "r2";
  cooling.state = RouteHealthState::kCoolingDown;
  // A date far ahead makes an unwanted change visible: a cooling_down row must keep its cooldown
  // even though its connector matches.
  cooling.cooldown_until = "2099-01-01T00:00:00+00:00";
  ASSERT_TRUE(record_route_health_failure(db_, cooling));
  // The extra 250 ms checks that the stored text keeps milliseconds.
  const Timestamp now = Timestamp(std::chrono::sys_days(std::chrono::year(2025) / 3 / 4)) + 250ms;
  auto released = release_route_health_backoff(db_, "ai-providers", now);
  ASSERT_TRUE(released);
  EXPECT_EQ(*released, 1);
  EXPECT_EQ(text("SELECT cooldown_until FROM app_connection_route_health WHERE resource_id='r1'"),
            "2025-03-04T00:00:00.250+00:00");
  EXPECT_EQ(text("SELECT cooldown_until FROM app_connection_route_health WHERE resource_id='r2'"),
            "2099-01-01T00:00:00+00:00");
  // No health row exists for this connector, and that is a count of 0, not an error.
  EXPECT_EQ(*release_route_health_backoff(db_, "other", now), 0);
}

TEST_F(RouteHealthTest, ListingIsNewestFirstAndFiltersByTrimmedTexts) {
  RouteFailureObservation older = failure();
  ASSERT_TRUE(record_route_health_failure(db_, older));
  RouteFailureObservation newer = failure();
  newer.resource_id = "r2";
  newer.state = RouteHealthState::kCoolingDown;
  ASSERT_TRUE(record_route_health_failure(db_, newer));
  RouteFailureObservation other = failure();
  other.instance_id = "i2";
  other.resource_id = "r3";
  other.connector_id = "other";
  ASSERT_TRUE(record_route_health_failure(db_, other));
  // r3 sorts after r1 as text but lies before it in time: updated_at is ordered as a date-time.
  exec(
      "UPDATE app_connection_route_health SET updated_at = CASE resource_id "
      "WHEN 'r1' THEN '2025-01-01T00:00:00+00:00' WHEN 'r2' THEN '2025-02-01T00:00:00+00:00' "
      "ELSE '2025-01-01T08:00:00+09:00' END");
  struct Case {
    RouteHealthListFilter filter;
    std::vector<std::string> resources;
  };
  // r3's stamp, 08:00 at +09:00, is 23:00 UTC on the day before, an hour earlier than r1's
  // midnight, so r3 comes last. An empty filter lists all three rows, several filters must hold
  // together, and no match gives an empty list without an error.
  const std::vector<Case> cases = {
      {{}, {"r2", "r1", "r3"}},
      {{.instance_id = " i1 "}, {"r2", "r1"}},
      {{.resource_id = "r1"}, {"r1"}},
      {{.connector_id = "other"}, {"r3"}},
      {{.state = RouteHealthState::kCoolingDown}, {"r2"}},
      {{.instance_id = "i1", .state = RouteHealthState::kHealthy}, {}},
  };
  for (const Case& c : cases) {
    auto rows = list_route_health_rows(db_, c.filter);
    ASSERT_TRUE(rows) << rows.error().text();
    std::vector<std::string> resources;
    for (const RouteHealthRecord& row : *rows) resources.push_back(row.resource_id);
    EXPECT_EQ(resources, c.resources);
  }
}

TEST_F(RouteHealthTest, StoredValuesOutOfRangeReadAbsentAndWrongTypesFailTheList) {
  ASSERT_TRUE(record_route_health_failure(db_, failure()));
  RouteFailureObservation second = failure();
  second.resource_id = "r2";
  ASSERT_TRUE(record_route_health_failure(db_, second));
  // 70000 exceeds the 65535 of a 16-bit status, and 5000000000 exceeds the 4294967295 of the
  // 32-bit counter. They read as absent and as 0, neither wrapped nor clamped.
  exec("UPDATE app_connection_route_health SET http_status = 70000, consecutive_failures = 5000000000");
  auto rows = list_route_health_rows(db_, {});
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_FALSE((*rows)[0].http_status);
  EXPECT_EQ((*rows)[0].consecutive_failures, 0u);

  // One unreadable row fails the whole listing: no partial list.
  exec("UPDATE app_connection_route_health SET consecutive_failures = 'many' WHERE resource_id = 'r2'");
  auto broken = list_route_health_rows(db_, {});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("读取连接模型路由健康列表失败: ")) << broken.error().text();
  // The count is made valid again, so the blob in the text column error_kind is the one thing left
  // that can fail the listing.
  exec("UPDATE app_connection_route_health SET consecutive_failures = 1, error_kind = x'00' WHERE resource_id = 'r2'");
  EXPECT_FALSE(list_route_health_rows(db_, {}));
}

TEST_F(RouteHealthTest, ProbeClaimGatesParkedRoutesWithABackOff) {
  const Timestamp now = Timestamp(std::chrono::sys_days(std::chrono::year(2025) / 1 / 1));
  // A route that has no health row is not gated.
  EXPECT_EQ(*claim_route_health_probe(db_, "i1", "r1", "A", now, now), ProbeClaim::kNotGated);
  ASSERT_TRUE(record_route_health_failure(db_, failure()));
  // A count of 0 makes the claim's back-off 60 s, which gives the 00:01:00 checked below; the NULL
  // cooldown makes the probe due.
  exec("UPDATE app_connection_route_health SET consecutive_failures = 0, cooldown_until = NULL");
  // The row carries fingerprint A, so a route configured as B is not held back by it and leaves
  // the probe unclaimed.
  EXPECT_EQ(*claim_route_health_probe(db_, "i1", "r1", "B", now, now), ProbeClaim::kNotGated);
  EXPECT_EQ(*claim_route_health_probe(db_, "i1", "r1", "A", now, now), ProbeClaim::kClaimed);
  EXPECT_EQ(text("SELECT cooldown_until FROM app_connection_route_health"),
            "2025-01-01T00:01:00+00:00");
  // The claim above moved the cooldown to one minute after this same `now`, so the second caller
  // is blocked.
  EXPECT_EQ(*claim_route_health_probe(db_, "i1", "r1", "A", now, now), ProbeClaim::kBlocked);
  // A cooldown that does not parse counts as over.
  exec("UPDATE app_connection_route_health SET cooldown_until = 'soon'");
  EXPECT_EQ(*claim_route_health_probe(db_, "i1", "r1", "A", now, now), ProbeClaim::kClaimed);
  exec("UPDATE app_connection_route_health SET state = 'cooling_down'");
  // The last claim left a cooldown in the future, yet the row no longer gates: the state is
  // tested, not just the time.
  EXPECT_EQ(*claim_route_health_probe(db_, "i1", "r1", "A", now, now), ProbeClaim::kNotGated);
}

TEST_F(RouteHealthTest, BackOffDoublesUpToHalfAnHour) {
  // Four doublings of 60 s give 960 s and a fifth would give 1,920 s, so the limit applies from 5
  // on. The counts 16 and 4294967295 check that a huge count still gives the limit and does not
  // overflow.
  const std::vector<std::pair<std::uint32_t, std::int64_t>> table = {
      {0, 60}, {1, 120}, {2, 240}, {3, 480}, {4, 960}, {5, 1800}, {16, 1800}, {4294967295u, 1800}};
  for (auto [failures, seconds] : table) {
    EXPECT_EQ(route_probe_backoff(failures).count(), seconds) << failures;
  }
}

TEST_F(RouteHealthTest, EightCallersRaceForOneDueProbeAndExactlyOneWins) {
  // The row is parked without a cooldown, so the probe is due for all eight threads.
  ASSERT_TRUE(record_route_health_failure(db_, failure()));
  const Timestamp now = nuvra::now();
  std::atomic<int> claimed = 0, blocked = 0, errors = 0;
  std::atomic<bool> go = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // Each thread opens a connection of its own, so the claim has to be exclusive in the
      // database and not just within one connection.
      auto db = storage::open_app_database();
      if (!db) {
        ++errors;
        return;
      }
      while (!go) std::this_thread::yield();
      // The threads share one `now`. The winner's new cooldown lies after it, so a thread that
      // arrives late is blocked and cannot win a second time.
      auto claim = claim_route_health_probe(*db, "i1", "r1", "A", now, now);
      if (!claim) {
        ++errors;
      } else if (*claim == ProbeClaim::kClaimed) {
        ++claimed;
      } else if (*claim == ProbeClaim::kBlocked) {
        ++blocked;
      }
    });
  }
  // Released after the threads are created, so that their claims overlap as much as possible; a
  // thread still opening its database simply joins in later.
  go = true;
  // The threads use locals of this test by reference, so they must finish before the counters are
  // read and the test returns.
  for (auto& t : threads) t.join();
  // Waiting for another thread's write must not surface as an error. With 1 claimed and 7 blocked,
  // the eight callers are accounted for and none was told kNotGated.
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(claimed.load(), 1);
  EXPECT_EQ(blocked.load(), 7);
}

}  // namespace
}  // namespace nuvra::runtime::nuvra_runtime
