// Finished workflow runs as feed items.
#include "domain/shared_helpers/feed_items.h"

namespace nuvra::domain::shared_helpers {

// Makes one delivered feed item of each run whose status is exactly "completed", keeping the input
// order. The match is case-sensitive, so "Completed" is passed over.
std::vector<FeedItem> completed_runs_as_feed_items(const std::vector<FeedWorkflowRun>& runs) {
  std::vector<FeedItem> items;
  for (const FeedWorkflowRun& run : runs) {
    if (run.status != "completed") continue;
    // Only an absent title falls back to the workflow's name; a title that is present but empty
    // stays empty.
    items.push_back(FeedItem{.id = "run:" + run.id,
                             .delivery_state = "delivered",
                             .item_kind = "workflow_run",
                             .collection = "runs",
                             .status = run.status,
                             .workflow_name = run.workflow_name,
                             .title = run.title.value_or(run.workflow_name),
                             .summary = run.summary,
                             .links = run.links});
  }
  return items;
}

}  // namespace nuvra::domain::shared_helpers
