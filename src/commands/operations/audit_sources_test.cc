// The workflow release and template import events of the operations timeline, and the
// timeline reading them beside the other sources.
#include "commands/operations/audit_sources.h"

#include <gtest/gtest.h>

#include "domain/workflow/definitions_store.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/record.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::operations {
namespace {

namespace ops = domain::operations;

// Version, action, status and operator are fixed so that the tests can compare summary and detail
// as literal text; only the arguments vary.
domain::workflow::WorkflowReleaseRecord release(std::string id, std::string workflow,
                                                std::uint32_t issues, std::string at) {
  domain::workflow::WorkflowReleaseRecord r;
  r.release_id = std::move(id);
  r.workflow_id = std::move(workflow);
  r.version = 3;
  r.action = "publish";
  r.status = "published";
  r.operator_name = "ann";
  r.created_at = std::move(at);
  r.health_issue_count = issues;
  return r;
}

// The ids name wf-b first while the releases name wf-a first, so finding r3 at the front shows
// that the id list sets the order. r2 belongs to "gone", which is not among the ids, and must
// leave no event.
TEST(OperationsAuditSourcesTest, ReleasesOfDefinedWorkflowsBecomeEvents) {
  const auto events = workflow_release_audit_events(
      {"wf-b", "wf-a"}, {release("r1", "wf-a", 0, "2025-03-01T10:00:00Z"),
                         release("r2", "gone", 0, "2025-03-01T11:00:00Z"),
                         release("r3", "wf-b", 2, "2025-03-01T09:00:00Z")});
  ASSERT_EQ(events.size(), 2u) << "a workflow without a definition gives none";
  // Comparing the whole JSON text pins the field names, their order and the explicit null for the
  // payload, besides the values. The two health issues of r3 account for the warning level.
  EXPECT_EQ(to_json_text(events[0]),
            R"({"id":"workflow-release:r3","source":"workflow","level":"warning",)"
            R"("action":"publish","summary":"Workflow wf-b publish",)"
            R"("detail":"version=3 operator=ann status=published issues=2","payloadJson":null,)"
            R"("occurredAt":"2025-03-01T09:00:00Z","relatedResourceId":"wf-b"})");
  EXPECT_EQ(events[1].id, "workflow-release:r1");
  EXPECT_EQ(events[1].level, ops::OperationsAuditLevel::kInfo);
}

// Covers the three level branches together with both optional fields, present and absent.
TEST(OperationsAuditSourcesTest, ImportJobsGiveLevelDetailAndTime) {
  struct Case {
    std::string status;
    std::optional<std::string> error, finished;
    ops::OperationsAuditLevel level;
    std::string detail, at;
  };
  // The partial job has a finish time and no error, so it shows its counts and that time. The
  // failed job has an error and no finish time, so "disk full" replaces the counts and the update
  // time is used. The succeeded job has neither and takes both fallbacks.
  const Case cases[] = {
      {"partial", std::nullopt, "2025-03-02", ops::OperationsAuditLevel::kWarning,
       "success=3 failed=1", "2025-03-02"},
      {"failed", "disk full", std::nullopt, ops::OperationsAuditLevel::kError, "disk full",
       "updated"},
      {"succeeded", std::nullopt, std::nullopt, ops::OperationsAuditLevel::kInfo,
       "success=3 failed=1", "updated"},
  };
  // Counts and update time are the same for all cases, so differences in detail and time can come
  // only from the optional fields.
  for (const Case& c : cases) {
    domain::company::TemplateImportJob job;
    job.id = "job-1";
    job.source_ref = "/t";
    job.status = c.status;
    job.success_count = 3;
    job.failure_count = 1;
    job.error_summary = c.error;
    job.finished_at = c.finished;
    job.updated_at = "updated";
    const ops::OperationsAuditEvent event = template_import_audit_event(job);
    EXPECT_EQ(event.id, "template-import:job-1");
    EXPECT_EQ(event.source, ops::OperationsAuditSource::kTemplate);
    EXPECT_EQ(event.action, "template_import_" + c.status);
    EXPECT_EQ(event.summary, "Template import /t (" + c.status + ")");
    EXPECT_EQ(event.level, c.level) << c.status;
    EXPECT_EQ(event.detail, c.detail) << c.status;
    EXPECT_EQ(event.occurred_at, c.at) << c.status;
    EXPECT_EQ(event.related_resource_id, "job-1");
  }
}

// Gives the timeline tests their own suite name over the shared environment, whose data_dir() is
// where the backup below is written.
class OperationsAuditTimelineTest : public testing::TestEnvironment {};

// The migrations are registered first because the import source opens the app database. An
// untouched environment must give a successful empty list, so a releases file that does not exist
// yet may not count as an error.
TEST_F(OperationsAuditTimelineTest, WithNothingStoredTheTimelineIsEmpty) {
  ASSERT_TRUE(wiring::register_all_app_migrations());
  ops::install_operations_audit_sources(local_operations_audit_sources());
  auto events = ops::list_operations_audit_events({});
  ASSERT_TRUE(events) << events.error().text();
  EXPECT_TRUE(events->empty());
}

// Release r1 and backup b1 carry the same timestamp, so time alone cannot order them and the test
// pins which source comes first.
TEST_F(OperationsAuditTimelineTest, ReleasesComeBeforeBackupsOfTheSameInstant) {
  ASSERT_TRUE(wiring::register_all_app_migrations());
  ops::install_operations_audit_sources(local_operations_audit_sources());
  // The release source takes its workflow ids from the stored definitions, so without this one r1
  // would not appear.
  domain::workflow::WorkflowDefinition definition;
  definition.id = "wf-a";
  definition.name = "A";
  definition.version = 1;
  definition.status = "published";
  definition.created_at = "2025-03-01T10:00:00Z";
  definition.updated_at = "2025-03-01T10:00:00Z";
  ASSERT_TRUE(domain::workflow::insert_workflow_definition(definition));
  ASSERT_TRUE(domain::workflow::append_workflow_release_record(
      release("r1", "wf-a", 0, "2025-03-01T10:00:00+00:00")));
  // This is the latest of the three times, but no definition exists for "gone"; if it slipped
  // through, the size check below would see three events.
  ASSERT_TRUE(domain::workflow::append_workflow_release_record(
      release("r2", "gone", 0, "2025-03-01T12:00:00+00:00")));
  testing::write_file(data_dir() / "backups" / "config" / "b1" / "meta.json",
                      R"({"id":"b1","createdAt":"2025-03-01T10:00:00+00:00","note":"",)"
                      R"("backupPath":"/b/1","sizeBytes":1})");
  auto events = ops::list_operations_audit_events({});
  ASSERT_TRUE(events) << events.error().text();
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].id, "workflow-release:r1");
  EXPECT_EQ((*events)[1].id, "backup:b1");
  // Narrowing the query to one source must drop the backup and keep r1.
  ops::OperationsAuditQuery workflows;
  workflows.source = ops::OperationsAuditSource::kWorkflow;
  auto only = ops::list_operations_audit_events(workflows);
  ASSERT_TRUE(only);
  ASSERT_EQ(only->size(), 1u);
  EXPECT_EQ((*only)[0].detail, "version=3 operator=ann status=published issues=0");
}

// The error text comes from reading the releases file, which the release source does after listing
// the definitions, so that listing has to succeed here even with nothing stored. Unlike a failed
// import store, a failed releases file is not turned into an empty list.
TEST_F(OperationsAuditTimelineTest, AnUnreadableReleasesFileFailsTheTimeline) {
  ops::install_operations_audit_sources(local_operations_audit_sources());
  testing::write_file(domain::workflow::workflow_releases_file(), "{not json");
  auto events = ops::list_operations_audit_events({});
  ASSERT_FALSE(events);
  EXPECT_TRUE(events.error().text().starts_with("解析 workflow 发布记录失败: "))
      << events.error().text();
}

}  // namespace
}  // namespace nuvra::commands::operations
