// Feed items of finished workflow runs.
#include "domain/shared_helpers/feed_items.h"

#include <gtest/gtest.h>

namespace nuvra::domain::shared_helpers {
namespace {

// Runs four workflow runs through the conversion and checks which survive, in what order, and how
// one item looks as JSON. The "Completed" run shows that the status match is case-sensitive.
TEST(FeedItems, OnlyCompletedRunsInTheirOrderWithTheWorkflowNameForAMissingTitle) {
  const std::vector<FeedWorkflowRun> runs = {
      {"r1", "completed", "Daily brief", "Monday brief", "3 items", {"nuvra://run/r1"}},
      {"r2", "running", "Daily brief", "Tuesday", std::nullopt, {}},
      {"r3", "Completed", "Daily brief", std::nullopt, std::nullopt, {}},
      {"r4", "completed", "Weekly digest", std::nullopt, std::nullopt, {}},
  };
  const std::vector<FeedItem> items = completed_runs_as_feed_items(runs);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], (FeedItem{"run:r1",
                                "delivered",
                                "workflow_run",
                                "runs",
                                "completed",
                                "Daily brief",
                                "Monday brief",
                                "3 items",
                                {"nuvra://run/r1"}}));
  // The fourth run comes second because the running one and the "Completed" one were dropped.
  EXPECT_EQ(items[1].id, "run:r4");
  EXPECT_EQ(items[1].title, "Weekly digest");
  EXPECT_FALSE(items[1].summary);
  // The JSON text pins the member names and their order: an absent summary is written as null and
  // empty links as [], so neither member is left out.
  EXPECT_EQ(to_json_text(items[1]),
            R"({"id":"run:r4","deliveryState":"delivered","itemKind":"workflow_run",)"
            R"("collection":"runs","status":"completed","workflowName":"Weekly digest",)"
            R"("title":"Weekly digest","summary":null,"links":[]})");
  EXPECT_TRUE(completed_runs_as_feed_items({}).empty());
}

}  // namespace
}  // namespace nuvra::domain::shared_helpers
