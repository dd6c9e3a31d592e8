// What failed and successful calls write to the route health store, what they never write,
// and how a parked route is skipped until one caller may probe it.
#include "runtime/nuvra_runtime/model_route_health_runtime.h"

#include <gtest/gtest.h>

#include "runtime/nuvra_runtime/error_taxonomy.h"
#include "runtime/nuvra_runtime/model_route_health.h"
#include "runtime/nuvra_runtime/model_route_health_test_tables.h"
#include "runtime/nuvra_runtime/output_lines.h"
#include "storage/app_database.h"
#include "storage/migrations.h"
#include "storage/sqlite.h"
#include "testing/test_environment.h"
#include "utils/time.h"

namespace nuvra::runtime::nuvra_runtime {
namespace {

// Runs the runtime functions against a real app.db holding one route, i1/r1. Those functions open
// the database themselves, while the tests look at the result through a separate connection, db_.
// Cooldowns live in two places, the stored row and a list in this process, and SetUp prepares
// both.
class RouteHealthRuntimeTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // The order matters: the migration list is emptied, the health migration is added, and then
    // app.db is opened, so that the open can see it.
    storage::reset_app_migrations_for_testing();
    ASSERT_TRUE(register_route_health_migrations());
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
    create_connection_route_tables(db_,
                                   "INSERT INTO app_connection_instances VALUES ('i1', "
                                   "'ai-providers');"
                                   "INSERT INTO app_connection_resources VALUES ('r1', 'i1', "
                                   "'ai-providers');");
    // The list outlives a single test, and the routes here share provider, model and base URL, so
    // a leftover entry would hold back the next test's route.
    clear_route_cooldowns();
  }
  void TearDown() override { storage::reset_app_migrations_for_testing(); }

  static TextModelRoute route(std::string fingerprint = "fp") {
    TextModelRoute r;
    r.provider_id = "p";
    r.model = "m";
    r.base_url = "https://example.invalid/v1";
    // The spaces are deliberate: row() looks for "i1", so it finds the record only if the identity
    // was trimmed before writing.
    r.connection_id = " i1 ";
    r.resource_id = "r1";
    r.route_fingerprint = std::move(fingerprint);
    // Copies of a route share this flag, but each call of route() makes a new one, so cancelling
    // one route leaves the others running.
    r.cancellation = std::make_shared<std::atomic<bool>>(false);
    return r;
  }
  std::optional<RouteHealthRecord> row() {
    auto r = read_route_health_for_fingerprint(db_, "i1", "r1", "fp");
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }
  std::int64_t cooldown_seconds() {
    const auto r = row();
    // No case expects -1, so a missing row or stamp shows up as a failed comparison.
    if (!r || !r->cooldown_until || !r->last_failure_at) return -1;
    auto until = parse_rfc3339(*r->cooldown_until);
    auto at = parse_rfc3339(*r->last_failure_at);
    // Compares the two stored stamps and not the current time, so a slow run does not change the
    // result.
    return std::chrono::duration_cast<std::chrono::seconds>(*until - *at).count();
  }
  storage::Connection db_;
};

std::string http_failure(std::uint16_t status, std::string_view body = "{}") {
  return format_provider_http_failure("text model", status, std::nullopt, body);
}

TEST_F(RouteHealthRuntimeTest, FailuresStoreStateKindAndCooldown) {
  struct Case {
    std::string text;
    RouteHealthState state;
    std::string kind;
    std::int64_t seconds;
  } cases[] = {
      {model_failure_text("stream_read", "timeout", "slow"), RouteHealthState::kCoolingDown,
       "timeout", 30},
      {http_failure(500), RouteHealthState::kCoolingDown, "server", 30},
      {http_failure(409, R"({"error":{"code":"conflict"}})"), RouteHealthState::kCoolingDown,
       "unknown", 300},
  };
  // The cases write to the same row in turn, so the failure count grows, yet the cooldowns stay at
  // 30, 30 and 300 s: the doubling applies to requires-action kinds alone.
  for (const auto& c : cases) {
    record_route_failure(route(), c.text);
    const auto r = row();
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->state, c.state) << c.text;
    EXPECT_EQ(r->error_kind.value_or(""), c.kind) << c.text;
    EXPECT_EQ(cooldown_seconds(), c.seconds) << c.text;
  }
  record_route_success(route());
  EXPECT_EQ(row()->state, RouteHealthState::kHealthy);
  EXPECT_EQ(row()->consecutive_failures, 0u);
}

TEST_F(RouteHealthRuntimeTest, RequiresActionBacksOffPerStoredFailure) {
  const std::string billing = http_failure(402);
  ASSERT_EQ(model_failure_kind(billing), "billing");
  // Call n finds n - 1 stored failures. The sixth finds 5, and 60 s doubled five times is 1,920 s,
  // which is cut to 1,800 s.
  const std::int64_t expected[] = {60, 120, 240, 480, 960, 1800, 1800};
  for (std::int64_t seconds : expected) {
    record_route_failure(route(), billing);
    EXPECT_EQ(row()->state, RouteHealthState::kRequiresAction);
    EXPECT_EQ(cooldown_seconds(), seconds);
  }
  EXPECT_EQ(row()->http_status, 402);
  EXPECT_TRUE(route_requires_action(route()));
  // Parked and still cooling down: skipped, and listed as needing action.
  EXPECT_TRUE(route_in_cooldown(route()));
  const auto skipped = skipped_route_attempt(route());
  EXPECT_EQ(skipped.status, "skipped_admission");
  EXPECT_EQ(skipped.admission_reason, "requires_action");
  // Once the cooldown is over exactly one caller may probe.
  ASSERT_TRUE(
      db_.exec("UPDATE app_connection_route_health SET cooldown_until = "
               "'2020-01-01T00:00:00+00:00'"));
  // The first question claims the due probe and pushes the cooldown ahead, so the same question
  // asked again is answered with true.
  EXPECT_FALSE(route_in_cooldown(route()));
  EXPECT_TRUE(route_in_cooldown(route()));
}

TEST_F(RouteHealthRuntimeTest, FailuresThatAreNotTheRoutesWriteNothing) {
  TextModelRoute cancelled = route();
  cancelled.cancellation->store(true);
  TextModelRoute blank = route(" ");
  // The two 500s would be stored for an ordinary route, so it is the set flag and the blank
  // fingerprint that keep them out. The 409 differs from the stored "conflict" case by its error
  // code.
  const std::pair<TextModelRoute, std::string> cases[] = {
      {route(), http_failure(409, R"({"error":{"code":"credit_settlement_pending"}})")},
      {route(), model_failure_text("response_validation", "output_truncated", "cut")},
      {route(), std::string("x: ") + std::string(kModelRequestCancelled)},
      {route(), "Forward streaming text model event failed: broken pipe"},
      {cancelled, http_failure(500)},
      {blank, http_failure(500)},
  };
  for (const auto& [r, text] : cases) record_route_failure(r, text);
  EXPECT_FALSE(row());
  EXPECT_FALSE(route_health_identity(blank));
  EXPECT_EQ(route_health_identity(route())->instance_id, "i1");
  // A route without an identity is only ever held by this process's list.
  EXPECT_FALSE(route_in_cooldown(blank));
}

TEST_F(RouteHealthRuntimeTest, RateLimitCoolsTheRouteInThisProcess) {
  const std::string limited = http_failure(429);
  // The two calls write to different places: the first to the stored row, the second to this
  // process's list.
  record_route_failure(route(), limited);
  start_route_cooldown(route(), limited);
  EXPECT_EQ(row()->state, RouteHealthState::kCoolingDown);
  // The stored state is cooling_down, which the probe gate does not hold back, so this answer
  // comes from the list.
  EXPECT_TRUE(route_in_cooldown(route()));
  // The list is keyed by provider, model and base URL: another connection of the same model
  // at the same base is the same route to the provider.
  TextModelRoute twin = route("other");
  // There is no health row for i9 either, so the store has nothing to say about this route.
  twin.connection_id = "i9";
  EXPECT_TRUE(route_in_cooldown(twin));
  TextModelRoute other_base = route();
  // Connection, resource and fingerprint still match the stored row, which shows that a
  // cooling_down row alone does not block.
  other_base.base_url = "https://elsewhere.invalid/v1";
  EXPECT_FALSE(route_in_cooldown(other_base));
}

}  // namespace
}  // namespace nuvra::runtime::nuvra_runtime
