// The runner's lease renewal and the projection event of runs the caller does not lease.
#include <gtest/gtest.h>

#include "domain/execution_ledger/claims.h"
#include "domain/execution_ledger/ledger_service.h"
#include "domain/execution_ledger/run_test_fixture.h"
#include "utils/time.h"

namespace nuvra::domain::execution_ledger {
namespace {

class RunnerWritesTest : public RunFixture {};

TEST_F(RunnerWritesTest, RenewalMovesOnlyTheWorkersOwnLiveLease) {
  // The clock is driven by hand from here on, so whether the lease is still live depends on
  // advance() and not on how long the test takes to run.
  ManualClock clock(now());
  ScopedClockForTesting scoped(clock);
  place("a", ExecutionRunState::kRunning, ExecutionRunKind::kWorkflow, "worker-1", 90);
  const std::string later = format_rfc3339(now() + std::chrono::seconds(180));

  // The same live lease and the same expiry are used twice with only the worker changed. A worker
  // that does not hold the lease gets a plain false, not an error.
  EXPECT_EQ(renew_execution_lease(db_, "run-a", "worker-2", later), Result<bool>(false));
  EXPECT_EQ(renew_execution_lease(db_, "run-a", "worker-1", later), Result<bool>(true));

  // An expiry equal to the current time is already refused, so the bound is strict.
  auto past = renew_execution_lease(db_, "run-a", "worker-1", format_rfc3339(now()));
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().text(), "execution lease expiry must be later than renewal time");
  auto bad = renew_execution_lease(db_, "run-a", "worker-1", "soon");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text().starts_with("invalid execution lease expiry: "));

  // Past the renewed expiry the lease has lapsed and is never revived.
  clock.advance(std::chrono::seconds(181));
  // The clock stands at 181 seconds and the renewed lease ran to 180. The expiry asked for lies 90
  // seconds ahead and is valid, so the lapse alone explains the false.
  EXPECT_EQ(renew_execution_lease(db_, "run-a", "worker-1",
                                  format_rfc3339(now() + std::chrono::seconds(90))),
            Result<bool>(false));
}

TEST_F(RunnerWritesTest, ProjectionEventsAreSealedOnlyForTerminalRuns) {
  place("a", ExecutionRunState::kReconcileRequired, ExecutionRunKind::kWorkflow);
  place("b", ExecutionRunState::kCompleted, ExecutionRunKind::kWorkflow);
  boost::json::value payload = boost::json::object{{"k", 1}};
  ASSERT_TRUE(append_execution_projection_event("run-a", "capability.progress", "p", payload));
  // The event carries the run's state as it was, since a projection event does not move the run.
  EXPECT_EQ(events("run-a").back(), "capability.progress/reconcile_required");

  auto sealed = append_execution_projection_event("run-b", "capability.progress", "p", payload);
  ASSERT_FALSE(sealed.has_value());
  EXPECT_EQ(sealed.error().text(), "terminal execution evidence is sealed: run-b (completed)");
  // An unknown run is reported as such, with a message distinct from the sealed one.
  auto missing = append_execution_projection_event("nope", "x", "p", payload);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "execution run not found: nope");
}

}  // namespace
}  // namespace nuvra::domain::execution_ledger
