// Deliverable rows: the limit keeps stored order, references lose their label, absent values
// are null and never left out.
#include "aux_bins/cli/company_record_rows.h"

#include <gtest/gtest.h>

#include "utils/json_writer.h"

namespace nuvra::aux_bins::cli {
namespace {

TEST(DeliverableRows, LimitOrderReferencesAndNulls) {
  // 150 items against a limit of 100, so the cut falls inside the list; ids run from d0 to d149.
  std::vector<domain::company::Deliverable> items(150);
  for (std::size_t i = 0; i < items.size(); ++i) {
    items[i].id = "d" + std::to_string(i);
    items[i].kind = "report";
    items[i].title = "T";
    items[i].updated_at = "2026-01-01T00:00:00Z";
  }
  // Only the second item has a reference and a path, which leaves the first to show the null and
  // empty forms.
  items[1].source_refs = {{"workflow_run", "run-1", std::string("a private label")}};
  items[1].source_path = "/tmp/a.docx";
  const auto rows = deliverable_rows(items, 100);
  ASSERT_EQ(rows.size(), 100u);
  EXPECT_EQ(rows[99].at("id"), "d99");
  // The keys are expected in alphabetical order, not in the order the row is built. The status was
  // never set above, so "active" is the deliverable's own default.
  EXPECT_EQ(json::write(rows[0]),
            R"({"id":"d0","kind":"report","projectId":null,"roleId":null,"schemaVersion":1,)"
            R"("sourcePath":null,"sourceRefs":[],"status":"active","title":"T",)"
            R"("updatedAt":"2026-01-01T00:00:00Z"})");
  EXPECT_EQ(json::write(rows[1].at("sourceRefs")),
            R"([{"sourceId":"run-1","sourceKind":"workflow_run"}])");
  EXPECT_EQ(rows[1].at("sourcePath"), "/tmp/a.docx");
}

}  // namespace
}  // namespace nuvra::aux_bins::cli
