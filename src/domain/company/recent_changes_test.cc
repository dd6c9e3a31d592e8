/*
 * Checks the feed of recent company changes against hand-made audit events, with no database
 * involved. One helper builds an event from its type and a JSON text of details, and another
 * builds the lookup maps that resolve ids to names. The first test compares the complete JSON of a
 * mixed list of events, and the second checks where the feed stops. The ids in the events have to
 * match the keys in the maps, or names come out as null.
 */
#include "domain/company/recent_changes.h"

#include <gtest/gtest.h>

#include "utils/json_reader.h"

namespace nuvra::domain::company {
namespace {

// The details must be valid JSON, because the parse result is dereferenced unchecked. All events
// share one time, so the feed's order can come only from the order of the list.
AuditEvent feed_event(std::string id, std::string type, std::string details,
                      std::string scope_kind = "company", std::string scope_id = "co-1") {
  AuditEvent e;
  e.id = std::move(id);
  e.event_type = std::move(type);
  e.scope_kind = std::move(scope_kind);
  e.scope_id = std::move(scope_id);
  e.details_json = *json::parse(details);
  e.occurred_at = "2026-03-01T00:00:00Z";
  return e;
}

// Holds one entry of each kind, so any other id, such as "r-deleted", stands for something that no
// longer exists.
RecentChangeLookups feed_lookups() {
  RecentChangeLookups l;
  CompanyRole role;
  role.id = "r-1";
  role.title = "Writer";
  l.roles.emplace("r-1", role);
  ApprovalRecord approval;
  approval.id = "ap-1";
  // The scope is a goal and not a role, which forces the role to be taken from the payload. The
  // spaces around r-1 there check that the id is trimmed before it is looked up.
  approval.scope_kind = "goal";
  approval.scope_id = "g-1";
  approval.payload = *json::parse(R"({"roleId":" r-1 "})");
  l.approvals.emplace("ap-1", approval);
  l.workflow_names.emplace("wf-1", "Weekly report");
  l.template_titles.emplace("tpl-1", "Staff Writer");
  return l;
}

// Of the nine events, e1 has the wrong source and e9 a type the feed does not know; the other
// seven become entries.
TEST(RecentChanges, EventsBecomeEntriesOnlyWhenTheirConditionHolds) {
  // Two events take the longer paths. e3 names no role, so its approval ap-1 leads through the
  // payload to r-1 and "Writer". e4 points to a role missing from the map, so its title "Gone"
  // comes from the details. Among the autonomy events, e6 has no mode and a negative count, and e7
  // a fractional count, so both counts end up null.
  const std::vector<AuditEvent> events = {
      feed_event("e1", "run_completed", R"({"source":"manual"})"),
      feed_event("e2", "run_completed",
                 R"({"source":"default_event_rules","workflowId":"wf-1","roleId":"r-1"})"),
      feed_event("e3", "approval_record.created", R"({"sourceEvent":" run_completed "})",
                 "approval_record", "ap-1"),
      feed_event("e4", "company_role.template_changed",
                 R"({"roleTemplateId":"tpl-1","roleTitle":"Gone"})", "role", "r-deleted"),
      feed_event("e5", "company.autonomy_mode_updated",
                 R"({"mode":"manual","updatedRoleCount":3})"),
      feed_event("e6", "company.autonomy_mode_updated", R"({"updatedRoleCount":-1})"),
      feed_event("e7", "company.autonomy_mode_updated",
                 R"({"mode":"full_auto","updatedRoleCount":2.5})"),
      feed_event("e8", "task_blocked", R"({"source":"default_event_rules"})"),
      feed_event("e9", "project.updated", R"({})"),
  };
  const auto feed = recent_company_changes(events, feed_lookups());
  // Comparing the whole text also fixes the field names, their order, and that an unset field is
  // written as null and not left out. A new field in RecentChange therefore means changing every
  // entry here.
  EXPECT_EQ(to_json_text(feed),
            R"([{"id":"e2","kind":"default_rule_completed","tone":"success",)"
            R"("occurredAt":"2026-03-01T00:00:00Z","roleId":"r-1","roleTitle":"Writer",)"
            R"("templateId":null,"templateTitle":null,"workflowId":"wf-1",)"
            R"("workflowName":"Weekly report","autonomyMode":null,"updatedRoleCount":null,)"
            R"("approvalRecordId":null},)"
            R"({"id":"e3","kind":"review_created","tone":"info",)"
            R"("occurredAt":"2026-03-01T00:00:00Z","roleId":"r-1","roleTitle":"Writer",)"
            R"("templateId":null,"templateTitle":null,"workflowId":null,"workflowName":null,)"
            R"("autonomyMode":null,"updatedRoleCount":null,"approvalRecordId":"ap-1"},)"
            R"({"id":"e4","kind":"template_changed","tone":"info",)"
            R"("occurredAt":"2026-03-01T00:00:00Z","roleId":"r-deleted","roleTitle":"Gone",)"
            R"("templateId":"tpl-1","templateTitle":"Staff Writer","workflowId":null,)"
            R"("workflowName":null,"autonomyMode":null,"updatedRoleCount":null,)"
            R"("approvalRecordId":null},)"
            R"({"id":"e5","kind":"autonomy_changed","tone":"warning",)"
            R"("occurredAt":"2026-03-01T00:00:00Z","roleId":null,"roleTitle":null,)"
            R"("templateId":null,"templateTitle":null,"workflowId":null,"workflowName":null,)"
            R"("autonomyMode":"manual","updatedRoleCount":3,"approvalRecordId":null},)"
            R"({"id":"e6","kind":"autonomy_changed","tone":"neutral",)"
            R"("occurredAt":"2026-03-01T00:00:00Z","roleId":null,"roleTitle":null,)"
            R"("templateId":null,"templateTitle":null,"workflowId":null,"workflowName":null,)"
            R"("autonomyMode":null,"updatedRoleCount":null,"approvalRecordId":null},)"
            R"({"id":"e7","kind":"autonomy_changed","tone":"success",)"
            R"("occurredAt":"2026-03-01T00:00:00Z","roleId":null,"roleTitle":null,)"
            R"("templateId":null,"templateTitle":null,"workflowId":null,"workflowName":null,)"
            R"("autonomyMode":"full_auto","updatedRoleCount":null,"approvalRecordId":null},)"
            R"({"id":"e8","kind":"default_rule_blocked","tone":"warning",)"
            R"("occurredAt":"2026-03-01T00:00:00Z","roleId":null,"roleTitle":null,)"
            R"("templateId":null,"templateTitle":null,"workflowId":null,"workflowName":null,)"
            R"("autonomyMode":null,"updatedRoleCount":null,"approvalRecordId":null}])");
}

// Events that yield an entry alternate with events that do not, so a limit counted on events would
// stop after four entries.
TEST(RecentChanges, TheFeedStopsAtEightCountingOnlyEntries) {
  std::vector<AuditEvent> events;
  // The loop makes 40 events. The eighth entry, t7, is the sixteenth event, and t8 and later ones
  // must not appear.
  for (int i = 0; i < 20; ++i) {
    events.push_back(feed_event("skip" + std::to_string(i), "run_completed", R"({})"));
    events.push_back(
        feed_event("t" + std::to_string(i), "company_role.template_changed", R"({})"));
  }
  const auto feed = recent_company_changes(events, feed_lookups());
  ASSERT_EQ(feed.size(), 8u);
  EXPECT_EQ(feed.front().id, "t0");
  EXPECT_EQ(feed.back().id, "t7");
  // Empty details do not suppress a template change: the entry is made with its template_id unset.
  EXPECT_FALSE(feed.front().template_id);
}

}  // namespace
}  // namespace nuvra::domain::company
