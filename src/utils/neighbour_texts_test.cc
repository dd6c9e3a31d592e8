// The shared fixed texts: capability run event types by status and the two storage step errors.
#include "utils/neighbour_texts.h"

#include <utility>

#include <gtest/gtest.h>

namespace nuvra {
namespace {

// Checks the fixed texts through both outcomes of each helper, with the expected strings spelled
// out so that a changed text fails here. "paused" and "Queued" cover the fallback for unknown and
// differently cased statuses.
TEST(NeighbourTexts, CapabilityRunEventTypes) {
  const std::pair<const char*, const char*> by_status[] = {
      {"queued", "run.queued"},  {"running", "run.started"},     {"succeeded", "run.succeeded"},
      {"failed", "run.failed"},  {"cancelled", "run.cancelled"}, {"paused", "run.updated"},
      {"Queued", "run.updated"},
  };
  for (const auto& [status, type] : by_status) {
    EXPECT_EQ(capability_run_event_type(std::nullopt, status), type) << status;
  }
  EXPECT_EQ(capability_run_event_type(std::string("run.custom"), "queued"), "run.custom");
}

TEST(NeighbourTexts, StorageStepErrors) {
  // The guard's text differs from the expected one, which proves it is replaced and not forwarded.
  EXPECT_EQ(read_only_repair_refusal(fail("当前处于只读模式，已阻止写操作: x")).error().text(),
            "project_manifest_repair_read_only");
  EXPECT_TRUE(read_only_repair_refusal(ok()));
  EXPECT_EQ(require_saved_founder_case<int>(std::nullopt).error().text(),
            "saved founder application case was not readable");
  // A present value comes back unchanged.
  EXPECT_EQ(*require_saved_founder_case<int>(7), 7);
}

}  // namespace
}  // namespace nuvra
