// Finished workflow runs as items of the phone link's feed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "utils/record.h"

namespace nuvra::domain::shared_helpers {

// A workflow run as the run store keeps it, with its workflow's name.
struct FeedWorkflowRun {
  std::string id;
  std::string status;
  std::string workflow_name;
  std::optional<std::string> title;
  std::optional<std::string> summary;
  std::vector<std::string> links;
  friend bool operator==(const FeedWorkflowRun&, const FeedWorkflowRun&) = default;
};

struct FeedItem {
  std::string id;
  std::string delivery_state;
  std::string item_kind;
  std::string collection;
  std::string status;
  std::string workflow_name;
  std::string title;
  std::optional<std::string> summary;
  std::vector<std::string> links;
  friend bool operator==(const FeedItem&, const FeedItem&) = default;
};
NUVRA_RECORD(FeedItem, "FeedItem", field("id", &T::id), field("deliveryState", &T::delivery_state),
             field("itemKind", &T::item_kind), field("collection", &T::collection),
             field("status", &T::status), field("workflowName", &T::workflow_name),
             field("title", &T::title), field("summary", &T::summary), field("links", &T::links))

// The "completed" runs in order, each as the delivered item "run:<id>" of the "runs" collection;
// a run without a title takes its workflow's name.
std::vector<FeedItem> completed_runs_as_feed_items(const std::vector<FeedWorkflowRun>& runs);

}  // namespace nuvra::domain::shared_helpers
