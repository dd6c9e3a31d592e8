// Company records through the codec: a project read without its workspace mode or icon, in
// object and array form, and written back with every key; the goal, binding and role snapshots
// of a setup draft payload.
#include "domain/company/records.h"

#include <string_view>

#include <gtest/gtest.h>

#include "domain/company/company_roles.h"
#include "domain/company/goals.h"
#include "utils/json_reader.h"
#include "utils/record.h"

namespace nuvra::domain::company {
namespace {

// Pins down how company records are read from JSON and written back, by comparing exact texts for
// values and errors. A project is read with two keys left out, written, and read again, then fed
// through short and faulty inputs. The goal, binding and role snapshots go through one table whose
// rows pass through a shared helper that parses, reads and renders either the compact text or the
// error. The last test builds a listed role in memory and checks the written form alone. Since
// texts are compared whole, a changed key order or error wording fails here.
TEST(CompanyProjectRecord, WorkspaceModeAndIconTakeTheirDefaults) {
  const std::string tail = R"("slug":"s","name":"N","summary":"","status":"active",)"
                           R"("createdBy":"u","updatedBy":"u","createdAt":"t","updatedAt":"t",)"
                           R"("archivedAt":null})";
  // The head stops just before the workspace mode and the tail starts at the slug, so a case can
  // put text for the two optional keys at their place in the record's order.
  const std::string head = R"({"id":"p","tenantId":"t","companyId":"c","ownerRoleId":null,)"
                           R"("workspaceRoot":null,)";
  auto bare = from_json_value<Project>(*json::parse(head + tail));
  ASSERT_TRUE(bare) << bare.error().text();
  EXPECT_EQ(bare->workspace_mode, "managed");
  EXPECT_FALSE(bare->icon_url);
  // The defaults are written out explicitly, between head and tail. This fixes their position as
  // well as their values: the mode sixth and the icon seventh of the 16 keys.
  EXPECT_EQ(to_json_text(*bare), head + R"("workspaceMode":"managed","iconUrl":null,)" + tail);
  // The written text now carries both keys, so this second read takes them from the input instead
  // of the defaults and must still give an equal project.
  auto again = from_json_text<Project>(to_json_text(*bare));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *bare);

  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // The five-element array ends before the mode, so mode and icon take their defaults at positions
  // 5 and 6, counted from zero. The slug at position 7 has no default, hence "invalid length 7"
  // although five elements were given. An explicit null for the mode is a type error, because the
  // default covers an absent key and not a null one.
  const Case cases[] = {
      {R"(["p","t","c",null,null,"local",null,"s","N","","a","u","u","t","t",null])", ""},
      // Array form: the workspace mode may be left out only once the array ends before it.
      {R"(["p","t","c",null,null])",
       "invalid length 7, expected struct Project with 16 elements"},
      {head + R"("workspaceMode":null,)" + tail, "invalid type: null, expected a string"},
      {R"({"id":"p"})", "missing field `tenantId`"},
  };
  for (const Case& c : cases) {
    auto read = from_json_value<Project>(*json::parse(c.text));
    // A successful read is turned into the empty string, which lets one comparison serve good and
    // bad inputs. The values of a good read are not looked at here.
    EXPECT_EQ(read ? "" : read.error().text(), c.error) << c.text;
  }
}

// The snapshot records of a company setup draft, read from a free value as the draft payload
// hands them over: each case names the record, the JSON and what must come of it.
struct SnapshotCase {
  std::string_view record;  // "Goal", "WorkflowBinding" or "CompanyRole"
  std::string json;
  std::string expect;  // the error text, or the compact text written back after a clean read
};

// Picks the record type from its name at run time, since the table holds plain text while the
// reader needs a compile-time type. A name other than the first two is read as CompanyRole, so a
// new record needs its own branch before the last return.
std::string read_and_write(const SnapshotCase& c) {
  auto value = json::parse(c.json);
  // No case expects this text, so a typing slip in a fixture shows up as a mismatch instead of
  // passing for a read error.
  if (!value) return "unparsable fixture";
  // The parameter is generic because each record type gives a different result type. Value and
  // error both end as text, which is what the table compares.
  auto render = [](auto read) { return read ? to_json_text(*read) : read.error().text(); };
  if (c.record == "Goal") return render(from_json_value<Goal>(*value));
  if (c.record == "WorkflowBinding") return render(from_json_value<WorkflowBinding>(*value));
  return render(from_json_value<CompanyRole>(*value));
}

TEST(CompanySnapshotRecords, ReadFromTheDraftPayloadAndWrittenBack) {
  // Braces and the two JSON value keys are left out, so that each case can add its own values for
  // them, or leave them out to provoke a fault.
  const std::string goal_required =
      R"("id":"g","tenantId":"t","companyId":"c","slug":"s","title":"T","description":"",)"
      R"("status":"draft","priority":"medium",)";
  const std::string goal_tail =
      R"("createdBy":"u","updatedBy":"u","createdAt":"a","updatedAt":"b")";
  // Holds all 20 keys in record order, including the six that the object fixtures never supply:
  // the three links, the two dates and the archive time.
  const std::string goal_written =
      R"({"id":"g","tenantId":"t","companyId":"c","projectId":null,"parentGoalId":null,)"
      R"("ownerRoleId":null,"slug":"s","title":"T","description":"","status":"draft",)"
      R"("priority":"medium","startDate":null,"targetDate":null,"successCriteriaJson":null,)"
      R"("kpiSnapshotJson":"{}","createdBy":"u","updatedBy":"u","createdAt":"a",)"
      R"("updatedAt":"b","archivedAt":null})";
  // Has 19 elements and no closing bracket. The cases close it as it is, after one more null, or
  // after a further extra, which gives lengths 19, 20 and 21 around the exact size.
  const std::string goal_array =
      R"(["g","t","c",null,null,null,"s","T","","draft","medium",null,null,null,"{}",)"
      R"("u","u","a","b")";
  // The empty binding kind and the trigger mode "whenever" show that the reader takes these as
  // free strings and checks no list of permitted values.
  const std::string binding_required =
      R"("id":"b","tenantId":"t","companyId":"c","workflowId":"w","bindingKind":"",)"
      R"("triggerMode":"whenever","inputTemplateJson":"{}","guardPolicyJson":null,)"
      R"("status":"draft","createdBy":"u","updatedBy":"u","createdAt":"a","updatedAt":"b")";
  // The empty goal id stays an empty string while the absent project id becomes null: the two
  // states are kept apart on the way through.
  const std::string binding_written =
      R"({"id":"b","tenantId":"t","companyId":"c","projectId":null,"goalId":"",)"
      R"("companyRoleId":null,"workflowId":"w","bindingKind":"","triggerMode":"whenever",)"
      R"("inputTemplateJson":"{}","guardPolicyJson":null,"status":"draft","createdBy":"u",)"
      R"("updatedBy":"u","createdAt":"a","updatedAt":"b","archivedAt":null})";
  // Stops at 16 of 17 elements, unclosed like the goal array. The absent last one is the archive
  // time: optional as an object key, yet its place must be filled in array form.
  const std::string binding_array =
      R"(["b","t","c",null,"",null,"w","","whenever","{}",null,"draft","u","u","a","b")";
  // The config is a real JSON array here, not text, and must come back as the same array.
  const std::string role_required =
      R"("id":"r","tenantId":"t","companyId":"c","slug":"s","title":"T","summary":"",)"
      R"("missionMd":"","operatingRulesMd":"","successMetricsMd":"","headcountMode":"crew",)"
      R"("status":"draft","configJson":[1],"createdBy":"u","updatedBy":"u","createdAt":"a",)"
      R"("updatedAt":"b")";
  const std::string role_written =
      R"({"id":"r","tenantId":"t","companyId":"c","reportsToRoleId":null,)"
      R"("roleTemplateId":null,"sourceDraftId":null,"slug":"s","title":"T","summary":"",)"
      R"("missionMd":"","operatingRulesMd":"","successMetricsMd":"","headcountMode":"crew",)"
      R"("status":"draft","configJson":[1],"createdBy":"u","updatedBy":"u","createdAt":"a",)"
      R"("updatedAt":"b","archivedAt":null})";
  // Again 19 of 20 elements, left open for the cases to close. The nested config array counts as a
  // single element.
  const std::string role_array =
      R"(["r","t","c",null,null,null,"s","T","","","","","crew","draft",[1],"u","u","a","b")";

  // Missing keys are reported in record order, not input order: a goal with slug and description
  // but no title names the title. Type faults come first, so the goal with project id 7 reports
  // the integer although its JSON value keys are missing too. Where a fixture's key is given a
  // second time, as with title 5 after title "T", the later value is the one read. The binding
  // without a workflow id also lacks a goal id, which precedes it, yet that is not reported, so a
  // goal id may be absent. A role skips the skills count as an unknown key.
  const SnapshotCase cases[] = {
      // Only the required keys: every optional one is written as null; a JSON value field
      // holds null, and a string that looks like JSON stays a string.
      {"Goal",
       "{" + goal_required + R"("successCriteriaJson":null,"kpiSnapshotJson":"{}",)" +
           goal_tail + "}",
       goal_written},
      // Keys spelled otherwise are skipped; the real one is then missing.
      {"Goal",
       "{" + goal_required + R"("Id":"x","notes":{"a":[1]},"successCriteriaJson":{},)" +
           R"("kpiSnapshotJson":{},)" + goal_tail + "}",
       [&] {
         // The lambda is called on the spot, so the table stores a finished string. Deriving it
         // from the common text limits the difference to the two JSON value fields, where an
         // object must stay an object and not become a string.
         std::string text = goal_written;
         const std::string held = R"("successCriteriaJson":null,"kpiSnapshotJson":"{}")";
         // The search text must match the goal text exactly, with both keys adjacent. If it were
         // not found, replace would throw std::out_of_range, so edit the two together.
         text.replace(text.find(held), held.size(),
                      R"("successCriteriaJson":{},"kpiSnapshotJson":{})");
         return text;
       }()},
      {"Goal", R"({"Id":"g","tenantId":"t","companyId":"c"})", "missing field `id`"},
      {"Goal", R"({"id":"g","tenantId":"t"})", "missing field `companyId`"},
      {"Goal", "{" + goal_required + R"("title":5})", "invalid type: integer `5`, expected a string"},
      {"Goal",
       R"({"id":"g","tenantId":"t","companyId":"c","slug":"s","description":""})",
       "missing field `title`"},
      {"Goal", "{" + goal_required + R"("projectId":7})",
       "invalid type: integer `7`, expected a string"},
      {"Goal", goal_array + "]", "invalid length 19, expected struct Goal with 20 elements"},
      {"Goal", goal_array + ",null]", goal_written},
      {"Goal", goal_array + R"(,null,"extra"])",
       "invalid length 21, expected fewer elements in array"},
      {"Goal", R"("g")", R"(invalid type: string "g", expected struct Goal)"},
      {"Goal", "null", "invalid type: null, expected struct Goal"},
      {"WorkflowBinding", "{" + binding_required + R"(,"goalId":""})", binding_written},
      {"WorkflowBinding", R"({"id":"b","tenantId":"t","companyId":"c","workflow_id":"w"})",
       "missing field `workflowId`"},
      {"WorkflowBinding", "{" + binding_required + R"(,"triggerMode":true})",
       "invalid type: boolean `true`, expected a string"},
      {"WorkflowBinding",
       R"({"id":"b","tenantId":"t","companyId":"c","workflowId":"w","triggerMode":"m"})",
       "missing field `bindingKind`"},
      {"WorkflowBinding", binding_array + "]",
       "invalid length 16, expected struct WorkflowBinding with 17 elements"},
      {"WorkflowBinding", binding_array + ",null]", binding_written},
      {"WorkflowBinding", binding_array + ",null,1]",
       "invalid length 18, expected fewer elements in array"},
      {"WorkflowBinding", "false", "invalid type: boolean `false`, expected struct WorkflowBinding"},
      {"CompanyRole", "{" + role_required + R"(,"skillsCount":3})", role_written},
      {"CompanyRole",
       R"({"id":"r","tenantId":"t","companyId":"c","slug":"s","title":"T","summary":"",)"
       R"("missionMd":"","operatingRulesMd":"","successMetricsMd":"","headcountMode":"x",)"
       R"("status":"draft","createdBy":"u"})",
       "missing field `configJson`"},
      // A type fault is met while the members are read, before any missing key is looked for.
      {"CompanyRole", R"({"id":"r","summary":[]})", "invalid type: sequence, expected a string"},
      {"CompanyRole", R"({"id":"r","tenantId":"t","companyId":"c","slug":"s"})",
       "missing field `title`"},
      {"CompanyRole", role_array + "]",
       "invalid length 19, expected struct CompanyRole with 20 elements"},
      {"CompanyRole", role_array + ",null]", role_written},
      {"CompanyRole", role_array + ",null,null]",
       "invalid length 21, expected fewer elements in array"},
      {"CompanyRole", "4", "invalid type: integer `4`, expected struct CompanyRole"},
  };
  for (const SnapshotCase& c : cases) {
    // The record name and input are added to the failure message because all rows share this one
    // line.
    EXPECT_EQ(read_and_write(c), c.expect) << c.record << " " << c.json;
  }
}

// The listed role: its own members in order (absent links as null), then the two counts.
TEST(CompanyRoleListItem, CountsFollowTheRolesMembers) {
  // Fields not set below, such as the summary and the mission text, keep their initial values and
  // appear as empty strings in the expected output.
  CompanyRole role;
  role.id = "r";
  role.tenant_id = "t";
  role.company_id = "c";
  role.slug = "s";
  role.title = "T";
  role.headcount_mode = "crew";
  role.status = "draft";
  // The braces form a list with one element, giving [1], and not an array of one null.
  role.config_json = boost::json::array{1};
  role.created_by = role.updated_by = "u";
  role.created_at = "a";
  role.updated_at = "b";
  struct Case {
    std::optional<std::string> reports_to;
    std::optional<std::string> archived_at;
    // The second case uses 4294967295, the largest 32-bit unsigned value, which would come out as
    // -1 if the writer went through a signed 32-bit type.
    std::uint32_t skills, workflows;
    std::string written;
  } cases[] = {
      {std::nullopt, std::nullopt, 0, 0,
       R"({"id":"r","tenantId":"t","companyId":"c","reportsToRoleId":null,)"
       R"("roleTemplateId":null,"sourceDraftId":null,"slug":"s","title":"T","summary":"",)"
       R"("missionMd":"","operatingRulesMd":"","successMetricsMd":"","headcountMode":"crew",)"
       R"("status":"draft","configJson":[1],"createdBy":"u","updatedBy":"u","createdAt":"a",)"
       R"("updatedAt":"b","archivedAt":null,"skillsCount":0,"workflowsCount":0})"},
      {"boss", "z", 4294967295u, 7,
       R"({"id":"r","tenantId":"t","companyId":"c","reportsToRoleId":"boss",)"
       R"("roleTemplateId":null,"sourceDraftId":null,"slug":"s","title":"T","summary":"",)"
       R"("missionMd":"","operatingRulesMd":"","successMetricsMd":"","headcountMode":"crew",)"
       R"("status":"draft","configJson":[1],"createdBy":"u","updatedBy":"u","createdAt":"a",)"
       R"("updatedAt":"b","archivedAt":"z","skillsCount":4294967295,"workflowsCount":7})"},
  };
  for (const Case& c : cases) {
    // The item holds its own copy of the role, so the link and archive time set below do not carry
    // over into the next case.
    CompanyRoleListItem item{role, c.skills, c.workflows};
    item.role.reports_to_role_id = c.reports_to;
    item.role.archived_at = c.archived_at;
    EXPECT_EQ(to_json_text(item), c.written);
  }
}

}  // namespace
}  // namespace nuvra::domain::company
