// The active-run guard over stored run rows (an older waiting run still blocks) and the work
// pack JSON helpers.
#include "commands/connectors/work_pack_guards.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "commands/connectors/connection_test_support.h"
#include "domain/company/company_service.h"
#include "domain/company/work_pack_test_rows.h"
#include "storage/app_database.h"
#include "storage/app_db_test_fixture.h"

namespace nuvra::commands::connectors {
namespace {

namespace bj = boost::json;

// The guard tests store run rows in the application database and ask the guard about them by
// instance id. runs() opens the database, creates the instance "wp-1" if there is none, and
// inserts the given rows, so a test calls it before the checks that need them. The JSON helpers
// are tested on literals without the fixture.
class WorkPackGuardTest : public ConnectionsTest {
 protected:
  // Runs of the instance "wp-1": id, stored status, the ledger's state, updated_at.
  void runs(std::vector<std::tuple<std::string, std::string, std::string, std::string>> rows) {
    auto db = storage::open_app_database();
    // A failed ASSERT leaves only this helper, so the calling test still runs on to its own
    // checks.
    ASSERT_TRUE(db);
    // The instance is inserted only into an empty table, which lets a test call runs() more than
    // once.
    if (storage::first_column_text(*db, "SELECT id FROM work_pack_instances") == "<no row>") {
      auto tenant = domain::company::resolve_local_tenant_context();
      ASSERT_TRUE(tenant) << tenant.error().text();
      domain::company::testing::TestWorkPackInstance instance;
      instance.id = "wp-1";
      instance.tenant_id = tenant->tenant_id;
      ASSERT_TRUE(domain::company::testing::insert_test_work_pack_instance(*db, instance));
    }
    for (const auto& [id, status, ledger, at] : rows) {
      auto made =
          domain::company::testing::insert_linked_work_pack_run(*db, {.id = id,
                                                                      .instance_id = "wp-1",
                                                                      .status = status,
                                                                      .ledger_state = ledger,
                                                                      .updated_at = at});
      ASSERT_TRUE(made) << made.error().text();
    }
  }
};

TEST_F(WorkPackGuardTest, AnOlderWaitingRunStillBlocks) {
  // Without runs nothing blocks.
  EXPECT_TRUE(ensure_no_active_work_pack_run("wp-1", "editing the definition"));
  // The newest run is finished, so a guard that looked at the first row alone would let the
  // operation through.
  runs({{"r-new", "succeeded", "completed", "2026-02-02"},
        {"r-old", "waiting_retry", "waiting_retry", "2026-01-01"}});
  auto active = find_active_work_pack_run("wp-1");
  ASSERT_TRUE(active && *active);
  EXPECT_EQ((*active)->id, "r-old");
  EXPECT_EQ(ensure_no_active_work_pack_run("wp-1", "archiving it").error().text(),
            "Work Pack already has an active run; finish or cancel it before archiving it.");
  // The waiting run belongs to "wp-1", so another instance stays free.
  EXPECT_TRUE(ensure_no_active_work_pack_run("wp-2", "archiving it"));
}

TEST_F(WorkPackGuardTest, FinishedStatusesDoNotBlock) {
  // These three statuses are outside the active list; the run status and the ledger state are
  // separate values, as "succeeded" beside "completed" shows.
  runs({{"a", "succeeded", "completed", "1"},
        {"b", "failed", "failed", "2"},
        {"c", "cancelled", "cancelled", "3"}});
  EXPECT_TRUE(ensure_no_active_work_pack_run("wp-1", "archiving it"));
}

TEST(WorkPackJson, SnapshotAndDigestCarry) {
  EXPECT_FALSE(work_pack_snapshot_object(bj::object{{"workPackSnapshot", "text"}}));
  EXPECT_FALSE(work_pack_snapshot_object(bj::object{{"workPackSnapshot", bj::array{}}}));
  EXPECT_EQ(*work_pack_snapshot_object(bj::object{{"workPackSnapshot", bj::object{{"a", 1}}}}),
            (bj::object{{"a", 1}}));
  // The array is dropped for an empty object before the digest is added.
  EXPECT_EQ(
      carry_assigned_work_pack_digest(bj::array{1}, bj::object{{"assignedWorkPackDigest", "d"}}),
      (bj::object{{"assignedWorkPackDigest", "d"}}));
  EXPECT_EQ(carry_assigned_work_pack_digest(bj::array{1}, bj::object{}), bj::object{});
  // The null digest replaces "old" because the key is present in the previous value; "k" is left
  // alone.
  EXPECT_EQ(carry_assigned_work_pack_digest(bj::object{{"k", 1}, {"assignedWorkPackDigest", "old"}},
                                            bj::object{{"assignedWorkPackDigest", nullptr}}),
            (bj::object{{"k", 1}, {"assignedWorkPackDigest", nullptr}}));
  // A previous value that is not an object has no digest to carry, so the "x" in next is removed.
  EXPECT_EQ(carry_assigned_work_pack_digest(bj::object{{"assignedWorkPackDigest", "x"}}, "prev"),
            bj::object{});
}

}  // namespace
}  // namespace nuvra::commands::connectors
