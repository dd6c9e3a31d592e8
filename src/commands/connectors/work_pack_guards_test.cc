// The active-run guard over stored run rows (an older waiting run still blocks) and the work
// pack JSON helpers.
#include "commands/connectors/work_pack_guards.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "commands/connectors/connection_test_support.h"
#include "storage/app_database.h"

namespace nuvra::commands::connectors {
namespace {

namespace bj = boost::json;

class WorkPackGuardTest : public ConnectionsTest {
 protected:
  void runs(std::vector<std::tuple<std::string, std::string, std::string>> rows) {
    auto db = storage::open_app_database();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(
        "CREATE TABLE IF NOT EXISTS work_pack_instance_runs (id TEXT PRIMARY KEY, instance_id "
        "TEXT, workflow_run_id TEXT, status TEXT, updated_at TEXT)"));
    for (const auto& [id, status, at] : rows) {
      ASSERT_TRUE(db->exec("INSERT INTO work_pack_instance_runs VALUES ('" + id +
                           "', 'wp-1', 'w', '" + status + "', '" + at + "')"));
    }
  }
};

TEST_F(WorkPackGuardTest, AnOlderWaitingRunStillBlocks) {
  // Before the work pack store exists there are no runs.
  EXPECT_TRUE(ensure_no_active_work_pack_run("wp-1", "editing the definition"));
  runs({{"r-new", "succeeded", "2026-02-02"}, {"r-old", "waiting_retry", "2026-01-01"}});
  auto active = find_active_work_pack_run("wp-1");
  ASSERT_TRUE(active && *active);
  EXPECT_EQ((*active)->id, "r-old");
  EXPECT_EQ(ensure_no_active_work_pack_run("wp-1", "archiving it").error().text(),
            "Work Pack already has an active run; finish or cancel it before archiving it.");
  EXPECT_TRUE(ensure_no_active_work_pack_run("wp-2", "archiving it"));
}

TEST_F(WorkPackGuardTest, FinishedStatusesDoNotBlock) {
  runs({{"a", "succeeded", "1"}, {"b", "failed", "2"}, {"c", "cancelled", "3"}});
  EXPECT_TRUE(ensure_no_active_work_pack_run("wp-1", "archiving it"));
}

TEST(WorkPackJson, SnapshotAndDigestCarry) {
  EXPECT_FALSE(work_pack_snapshot_object(bj::object{{"workPackSnapshot", "text"}}));
  EXPECT_FALSE(work_pack_snapshot_object(bj::object{{"workPackSnapshot", bj::array{}}}));
  EXPECT_EQ(*work_pack_snapshot_object(bj::object{{"workPackSnapshot", bj::object{{"a", 1}}}}),
            (bj::object{{"a", 1}}));
  EXPECT_EQ(
      carry_assigned_work_pack_digest(bj::array{1}, bj::object{{"assignedWorkPackDigest", "d"}}),
      (bj::object{{"assignedWorkPackDigest", "d"}}));
  EXPECT_EQ(carry_assigned_work_pack_digest(bj::array{1}, bj::object{}), bj::object{});
  EXPECT_EQ(carry_assigned_work_pack_digest(bj::object{{"k", 1}, {"assignedWorkPackDigest", "old"}},
                                            bj::object{{"assignedWorkPackDigest", nullptr}}),
            (bj::object{{"k", 1}, {"assignedWorkPackDigest", nullptr}}));
  EXPECT_EQ(carry_assigned_work_pack_digest(bj::object{{"assignedWorkPackDigest", "x"}}, "prev"),
            bj::object{});
}

}  // namespace
}  // namespace nuvra::commands::connectors
