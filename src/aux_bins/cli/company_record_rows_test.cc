// Deliverable rows: the limit keeps stored order, references lose their label, absent values
// are null and never left out.
#include "aux_bins/cli/company_record_rows.h"

#include <gtest/gtest.h>

#include "utils/json_writer.h"

namespace nuvra::aux_bins::cli {
namespace {

TEST(DeliverableRows, LimitOrderReferencesAndNulls) {
  std::vector<domain::company::Deliverable> items(150);
  for (std::size_t i = 0; i < items.size(); ++i) {
    items[i].id = "d" + std::to_string(i);
    items[i].kind = "report";
    items[i].title = "T";
    items[i].updated_at = "2026-01-01T00:00:00Z";
  }
  items[1].source_refs = {{"workflow_run", "run-1", std::string("a private label")}};
  items[1].source_path = "/tmp/a.docx";
  const auto rows = deliverable_rows(items, 100);
  ASSERT_EQ(rows.size(), 100u);
  EXPECT_EQ(rows[99].at("id"), "d99");
  EXPECT_EQ(json::write(rows[0]),
            R"({"id":"d0","kind":"report","projectId":null,"roleId":null,"schemaVersion":1,)"
            R"("sourcePath":null,"sourceRefs":[],"status":"active","title":"T",)"
            R"("updatedAt":"2026-01-01T00:00:00Z"})");
  EXPECT_EQ(json::write(rows[1].at("sourceRefs")),
            R"([{"sourceId":"run-1","sourceKind":"workflow_run"}])");
  EXPECT_EQ(rows[1].at("sourcePath"), "/tmp/a.docx");
}

TEST(WorkPackRows, InstancesAndRunsInStoredOrderWithoutErrorText) {
  std::vector<domain::scheduled_tasks::WorkPackInstanceRow> instances(2);
  instances[0].id = "wpi-1";
  instances[0].title = "Weekly";
  instances[0].status = "assigned";
  instances[0].project_id = "p1";
  instances[0].updated_at = "2026-01-02T00:00:00Z";
  instances[1].id = "wpi-0";
  const auto rows = work_pack_rows(instances);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(json::write(rows[0]),
            R"({"id":"wpi-1","projectId":"p1","roleId":null,"schemaVersion":1,)"
            R"("status":"assigned","title":"Weekly","updatedAt":"2026-01-02T00:00:00Z",)"
            R"("workflowId":null})");
  EXPECT_EQ(rows[1].at("id"), "wpi-0");

  std::vector<domain::scheduled_tasks::WorkPackInstanceRunRow> runs(2);
  runs[0].id = "r1";
  runs[0].instance_id = "wpi-1";
  runs[0].workflow_run_id = "run_1";
  runs[0].status = "failed";
  runs[0].error_summary = "token sk-live-123 refused";
  runs[1].id = "r2";
  runs[1].deliverable_id = "d1";
  const auto run_rows = work_pack_run_rows(runs);
  ASSERT_EQ(run_rows.size(), 2u);
  EXPECT_EQ(json::write(run_rows[0]),
            R"({"deliverableId":null,"errorPresent":true,"id":"r1","instanceId":"wpi-1",)"
            R"("schemaVersion":1,"status":"failed","updatedAt":"","workflowRunId":"run_1"})");
  EXPECT_EQ(run_rows[1].at("errorPresent"), false);
  EXPECT_EQ(run_rows[1].at("deliverableId"), "d1");
}

}  // namespace
}  // namespace nuvra::aux_bins::cli
