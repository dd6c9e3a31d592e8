// The planner statistics refresh on a freshly migrated app.db, twice in a row.
#include "domain/execution_ledger/planner_statistics.h"

#include <gtest/gtest.h>

#include "storage/app_database.h"
#include "testing/test_environment.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::execution_ledger {
namespace {

// Registers the migrations before opening the database, then refreshes twice on one connection to
// show that a repeat succeeds. The limit is read back on that same connection, since the setting
// belongs to the connection and is not kept in the file.
class PlannerStatisticsTest : public nuvra::testing::TestEnvironment {};

TEST_F(PlannerStatisticsTest, RefreshesTwiceAndKeepsTheLimit) {
  ASSERT_TRUE(wiring::register_all_app_migrations());
  auto c = storage::open_app_database();
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE(refresh_query_planner_statistics(*c));
  ASSERT_TRUE(refresh_query_planner_statistics(*c));
  auto limit = c->prepare("PRAGMA analysis_limit");
  ASSERT_TRUE(limit);
  ASSERT_TRUE(limit->step());
  EXPECT_EQ(limit->column_int64(0), 400);
}

}  // namespace
}  // namespace nuvra::domain::execution_ledger
