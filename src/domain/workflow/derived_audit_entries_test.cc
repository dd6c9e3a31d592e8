// Template imports and workflow releases as operations entries.
#include "domain/workflow/derived_audit_entries.h"

#include <gtest/gtest.h>

#include "utils/record.h"

namespace nuvra::domain::workflow {
namespace {

// Checks the two mappings by building records by hand and comparing the events they give. The
// import cases cover the three levels and the fallbacks for a missing message or completion time,
// and the release case covers the field texts and the effect of health issues.
TEST(DerivedAuditEntries, TemplateImports) {
  TemplateImportSummary partial{"imp-1", "Sales pack", "partial",   std::nullopt, 3,
                                1,       "t0",         std::nullopt};
  // Comparing the whole JSON text also pins the key order, the key spelling and the null payload.
  // The middle piece uses the x delimiter because its text contains a parenthesis followed by a
  // quote, which would end a plain raw string.
  EXPECT_EQ(
      to_json_text(template_import_audit_event(partial)),
      R"({"id":"template-import:imp-1","source":"template","level":"warning",)"
      R"x("action":"template_import_partial","summary":"Template import Sales pack (partial)",)x"
      R"("detail":"success=3 failed=1","payloadJson":null,"occurredAt":"t0",)"
      R"("relatedResourceId":"imp-1"})");
  // With a message and a completion time present, the counts 0 and 2 stay out of the detail and
  // "t1" wins over "t0".
  TemplateImportSummary failed{"imp-2", "X", "failed", "bad manifest", 0, 2, "t0", "t1"};
  const auto e = template_import_audit_event(failed);
  EXPECT_EQ(e.detail, "bad manifest");
  EXPECT_EQ(e.level, operations::OperationsAuditLevel::kError);
  EXPECT_EQ(e.occurred_at, "t1");
  TemplateImportSummary done{"imp-3", "Y", "completed", std::nullopt, 5, 0, "t0", std::nullopt};
  EXPECT_EQ(template_import_audit_event(done).level, operations::OperationsAuditLevel::kInfo);
}

TEST(DerivedAuditEntries, WorkflowReleases) {
  WorkflowReleaseRecord r;
  r.release_id = "rel-1";
  r.workflow_id = "wf-1";
  r.version = 4;
  r.action = "publish";
  r.status = "active";
  r.operator_name = "ana";
  r.created_at = "2026-01-01T00:00:00Z";
  auto e = workflow_release_audit_event(r);
  EXPECT_EQ(e.id, "workflow-release:rel-1");
  EXPECT_EQ(e.summary, "Workflow wf-1 publish");
  EXPECT_EQ(e.detail, "version=4 operator=ana status=active issues=0");
  EXPECT_EQ(e.level, operations::OperationsAuditLevel::kInfo);
  EXPECT_EQ(e.source, operations::OperationsAuditSource::kWorkflow);
  EXPECT_EQ(e.related_resource_id, "wf-1");
  EXPECT_FALSE(e.payload_json);
  // Only the issue count changes, so the move from information to warning can have no other cause.
  r.health_issue_count = 2;
  EXPECT_EQ(workflow_release_audit_event(r).level, operations::OperationsAuditLevel::kWarning);
}

}  // namespace
}  // namespace nuvra::domain::workflow
