/*
 * Checks how capability runs are listed by filter, limit and execution state, and how a broken
 * ledger link affects the result. The fixture's make() creates runs through the normal calls, and
 * ids() reduces a listing to run ids. The second test damages a stored row directly in SQL, which
 * first requires dropping the triggers that guard the link.
 */
#include <gtest/gtest.h>

#include "domain/workflow_capabilities/capability_runs.h"
#include "domain/workflow_capabilities/capability_test_fixture.h"
#include "storage/sqlite.h"

namespace nuvra::domain::workflow_capabilities {
namespace {

class CapabilityRunListing : public testing::CapabilityFixture {
 protected:
  // The run starts as running and is moved on only when another status is asked for, so its ledger
  // run changes with it.
  std::string make(std::string capability, std::string status) {
    const std::string id = running_capability_run(capability);
    if (status != "running") {
      EXPECT_TRUE(transition_capability_run(db_, {.run_id = id, .status = status}));
    }
    return id;
  }
  std::vector<std::string> ids(const CapabilityRunListQuery& query) {
    auto runs = list_capability_runs_with_ledger_link(db_, query);
    EXPECT_TRUE(runs) << runs.error().text();
    std::vector<std::string> out;
    if (runs)
      for (const auto& r : *runs) out.push_back(r.id);
    return out;
  }
};

TEST_F(CapabilityRunListing, FiltersByExecutionStateAndClampsTheLimit) {
  const auto done = make("image.generate", "succeeded");
  make("image.generate", "running");
  make("video.generate", "succeeded");
  EXPECT_EQ(ids({.capability_id = "image.generate", .status = "succeeded"}),
            std::vector<std::string>{done});
  // The padded capability id is trimmed, and a limit of 0 is raised to 1, so one of the two image
  // runs comes back.
  EXPECT_EQ(ids({.capability_id = " image.generate ", .limit = 0}).size(), 1u);
  // A limit of 500 is lowered to 200, which still covers all three runs.
  EXPECT_EQ(ids({.limit = 500}).size(), 3u);
  auto bad = list_capability_runs_with_ledger_link(db_, {.status = "done"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "不支持的能力运行状态: done");
}

TEST_F(CapabilityRunListing, OneBadlyLinkedRunInTheFiltersFailsTheWholeListing) {
  make("image.generate", "succeeded");
  const auto broken = make("image.generate", "running");
  // A row an older version left without its link (the guards of today refuse to make one).
  for (const char* trigger : {"insert", "update", "required", "clear"})
    ASSERT_TRUE(
        db_.exec(std::string("DROP TRIGGER execution_link_guard_capability_runs_") + trigger));
  // The clear trigger would abort this update, which is why the guards were dropped first.
  ASSERT_TRUE(
      db_.exec("UPDATE capability_runs SET execution_run_id = NULL WHERE id = '" + broken + "'"));
  // Neither the status filter nor the limit would return the broken run; it still fails.
  auto listed = list_capability_runs_with_ledger_link(
      db_, {.capability_id = "image.generate", .status = "succeeded", .limit = 1});
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text(), "能力 execution ledger link 不匹配: " + broken);
  // Outside the filters it does not count.
  EXPECT_TRUE(list_capability_runs_with_ledger_link(db_, {.capability_id = "video.generate"}));
}

}  // namespace
}  // namespace nuvra::domain::workflow_capabilities
