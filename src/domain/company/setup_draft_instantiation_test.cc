// Setup draft instantiation on a real app.db: a new company whose records point at each other
// and not at the source, slugs made unique, references that cannot be kept dropped, missing
// workflows made drafts, and a snapshot that does not parse leaving no company behind.
#include "domain/company/setup_draft_instantiation.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/company_creation.h"
#include "domain/company/company_roles.h"
#include "domain/company/company_test_fixture.h"
#include "domain/company/execution_policies.h"
#include "utils/json_writer.h"

namespace nuvra::domain::company {
namespace {

namespace bj = boost::json;

// Runs the instantiation against a small source company and compares what the store holds
// afterwards. SetUp makes that company with two roles, a policy, an assignment and two workflow
// bindings, then takes a draft of it, and each test starts from that draft. Tests that need
// another payload read it with payload, change the JSON and store it with set_payload before
// calling instantiate, whose catalogue knows just one of the two workflows. Results are checked
// through SQL as well as through the returned value.
class SetupDraftInstantiationTest : public CompanyStoreTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, because the store and the tenant_ used below belong to it.
    CompanyStoreTest::SetUp();
    db_ = std::move(storage::open_app_database().value());
    auto company = create_company("Source Co", std::string("The original"));
    ASSERT_TRUE(company) << company.error().text();
    company_ = company->id;
    // The lead comes first because the writer's row needs its id as manager.
    lead_ = role("lead", std::nullopt);
    writer_ = role("writer", lead_);
    auto policy =
        create_execution_policy(db_, {.tenant_id = tenant_.tenant_id,
                                      .company_id = company_,
                                      .company_role_id = writer_,
                                      .policy_name = "Default",
                                      .status = "active",
                                      .created_by = tenant_.owner_user_id,
                                      .updated_by = tenant_.owner_user_id,
                                      .execution_profile = bj::object{{"autonomyMode", "manual"}}});
    ASSERT_TRUE(policy) << policy.error().text();
    // Stored as active with a target the catalogue lacks, so a draft status in the copy can come
    // only from the instantiation.
    auto assignment = create_agent_assignment(db_, {.tenant_id = tenant_.tenant_id,
                                                    .company_id = company_,
                                                    .company_role_id = writer_,
                                                    .assignment_kind = "workflow",
                                                    .target_ref = "wf-gone",
                                                    .target_name = "Gone",
                                                    .status = "active",
                                                    .created_by = tenant_.owner_user_id,
                                                    .updated_by = tenant_.owner_user_id,
                                                    .policy_id = policy->id});
    ASSERT_TRUE(assignment) << assignment.error().text();
    // Two bindings that differ in their workflow: wf-gone is absent from the catalogue and wf-here
    // is in it. Both start as active, so the copy shows which one was changed.
    exec(fmt::format(
        "INSERT INTO workflow_bindings (id, tenant_id, company_id, company_role_id, workflow_id, "
        "binding_kind, trigger_mode, status, created_by, updated_by, created_at, updated_at) "
        "VALUES ('wb-1', '{0}', '{1}', '{2}', 'wf-gone', 'role', 'manual', 'active', '{3}', "
        "'{3}', 'x', 'x'), ('wb-2', '{0}', '{1}', '{2}', 'wf-here', 'role', 'manual', "
        "'active', '{3}', '{3}', 'x', 'x')",
        tenant_.tenant_id, company_, writer_, tenant_.owner_user_id));
    // Taken last, since the draft has to contain the rows made above.
    auto draft = create_company_setup_draft(company_);
    ASSERT_TRUE(draft) << draft.error().text();
    draft_ = draft->id;
  }
  std::string role(std::string slug, std::optional<std::string> manager) {
    auto made = create_company_role(db_, NewCompanyRole{.tenant_id = tenant_.tenant_id,
                                                        .company_id = company_,
                                                        .reports_to_role_id = std::move(manager),
                                                        .slug = slug,
                                                        .title = slug,
                                                        .headcount_mode = "single",
                                                        .status = "active",
                                                        .created_by = tenant_.owner_user_id,
                                                        .updated_by = tenant_.owner_user_id});
    // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void. On
    // failure the caller gets an empty id.
    EXPECT_TRUE(made) << made.error().text();
    return made ? made->id : "";
  }
  bj::value payload() {
    return bj::parse(
        scalar("SELECT payload_json FROM company_setup_drafts WHERE id = '" + draft_ + "'"));
  }
  // Overwrites the stored payload, so the next instantiate reads the changed JSON. The update has
  // no WHERE clause, which is enough while the fixture holds a single draft.
  void set_payload(const bj::value& value) {
    std::string text = json::write(value);
    std::string quoted;
    // Doubles each single quote for the SQL literal: it's becomes it''s.
    for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    exec("UPDATE company_setup_drafts SET payload_json = '" + quoted + "'");
  }
  // Stands in for the real catalogue with one that lists wf-here and nothing else, which makes
  // wf-gone a missing reference in each test.
  Result<CompanySetupInstantiateResult> instantiate(
      std::optional<CompanySetupInstantiateInput> input = std::nullopt) {
    return instantiate_company_setup_draft(draft_, input, [] {
      return SetupCatalogue{{"wf-here"}, {}};
    });
  }

  storage::Connection db_;
  std::string company_, lead_, writer_, draft_;
};

TEST_F(SetupDraftInstantiationTest, TheNewCompanysRecordsPointAtEachOther) {
  // No input here, so the name, slug and summary all come from the snapshot.
  auto got = instantiate();
  ASSERT_TRUE(got) << got.error().text();
  const Company& made = got->company;
  EXPECT_EQ(made.name, "Source Co");
  EXPECT_EQ(made.slug, "source-co-copy");
  EXPECT_EQ(made.summary, "The original");
  EXPECT_EQ(made.status, "draft");
  EXPECT_EQ(to_json_text(got->counts),
            R"({"projects":0,"roles":2,"goals":0,"workflowBindings":2,"executionPolicies":1,)"
            R"("agentAssignments":1})");
  const std::string id = made.id;
  // Puts the new company's id into the query. fmt::runtime is needed because the text is not a
  // compile-time format string; queries that use the id twice write {0}.
  auto q = [&](std::string_view sql) { return scalar(fmt::format(fmt::runtime(sql), id)); };
  // The writer reports to the new lead, and the policy, assignment and bindings name them.
  EXPECT_EQ(q("SELECT m.slug FROM company_roles r JOIN company_roles m ON m.id = "
              "r.reports_to_role_id WHERE r.company_id = '{}' AND r.slug = 'writer'"),
            "lead");
  EXPECT_EQ(q("SELECT count(*) FROM execution_policies p JOIN company_roles r ON r.id = "
              "p.company_role_id WHERE p.company_id = '{0}' AND r.company_id = '{0}'"),
            "1");
  // Joining through policy_id and asking for the new company on both sides fails if the assignment
  // still names the source policy.
  EXPECT_EQ(q("SELECT count(*) FROM agent_assignments a JOIN execution_policies p ON p.id = "
              "a.policy_id WHERE a.company_id = '{0}' AND p.company_id = '{0}' AND a.status = "
              "'draft'"),
            "1");
  // The inner ORDER BY fixes the order in which group_concat sees the rows, so the text can be
  // compared whole.
  EXPECT_EQ(q("SELECT group_concat(workflow_id || '=' || status, ',') FROM (SELECT * FROM "
              "workflow_bindings WHERE company_id = '{}' ORDER BY workflow_id)"),
            "wf-gone=draft,wf-here=active");
  // The binding and the assignment both name wf-gone, yet a single warning is expected.
  EXPECT_EQ(got->warnings, (std::vector<std::string>{"Missing workflow ref: wf-gone"}));
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_events WHERE event_type = "
                   "'company_setup_draft.instantiated'"),
            "1");

  // The same slug again is refused by the store and leaves nothing.
  const std::string companies = scalar("SELECT count(*) FROM companies");
  EXPECT_FALSE(instantiate());
  EXPECT_EQ(scalar("SELECT count(*) FROM companies"), companies);
  auto named = instantiate(CompanySetupInstantiateInput{
      .company_name = "  Second  ", .company_slug = "!!!", .company_summary = ""});
  EXPECT_FALSE(named);  // "!!!" slugifies to nothing: the "-copy" slug again
  // The slug is free this time, so the run succeeds and shows the caller's values winning: the
  // name trimmed, "Second Co" slugified without "-copy", and the empty summary replacing "The
  // original".
  auto other = instantiate(CompanySetupInstantiateInput{
      .company_name = "  Second  ", .company_slug = "Second Co", .company_summary = ""});
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ(other->company.name, "Second");
  EXPECT_EQ(other->company.slug, "second-co");
  EXPECT_EQ(other->company.summary, "");
}

TEST_F(SetupDraftInstantiationTest, ReferencesThatCannotBeKeptAreDropped) {
  bj::value p = payload();
  bj::array& roles = p.at("roles").as_array();
  // A second role of the same slug, and one whose manager is outside the snapshot.
  bj::value copy = roles.at(0);
  // A new id keeps the copy from taking the first role's place in the id map. Its slug is still
  // "lead", so it is stored as "lead-2".
  copy.as_object()["id"] = "r-copy";
  copy.as_object()["reportsToRoleId"] = "r-outside";
  roles.push_back(copy);
  bj::value blank = roles.at(0);
  blank.as_object()["id"] = "r-blank";
  // Nothing of "***" survives as a slug, and the role is expected under "company-role" instead.
  blank.as_object()["slug"] = "***";
  roles.push_back(blank);
  // A goal whose parent comes after it.
  bj::value goal = bj::parse(fmt::format(
      R"({{"id":"g-child","tenantId":"t","companyId":"c","projectId":null,
          "parentGoalId":"g-parent","ownerRoleId":"r-outside","slug":"child","title":"Child",
          "description":"","status":"active","priority":"p1","startDate":null,
          "targetDate":null,"successCriteriaJson":{{}},"kpiSnapshotJson":{{}},"createdBy":"u",
          "updatedBy":"u","createdAt":"x","updatedAt":"x","archivedAt":null}})"));
  // Copied from the child, so the parent also names the outside owner role and both goals must
  // lose it.
  bj::value parent = goal;
  parent.as_object()["id"] = "g-parent";
  parent.as_object()["slug"] = "parent";
  parent.as_object()["parentGoalId"] = nullptr;
  // The child stands first on purpose: its parent has no new id yet when the child is created.
  p.at("goals").as_array() = bj::array{goal, parent};
  // An assignment of a role that is not among the snapshots.
  bj::value stray = p.at("agentAssignments").at(0);
  stray.as_object()["companyRoleId"] = "r-outside";
  p.at("agentAssignments").as_array().push_back(stray);
  set_payload(p);

  auto got = instantiate();
  ASSERT_TRUE(got) << got.error().text();
  const std::string id = got->company.id;
  // The lead, the writer, the copy and the blank one.
  EXPECT_EQ(got->counts.roles, 4u);
  // Counts the snapshots, while the row count below is 1 because the stray assignment is skipped.
  EXPECT_EQ(got->counts.agent_assignments, 2u);
  EXPECT_EQ(scalar("SELECT count(*) FROM agent_assignments WHERE company_id = '" + id + "'"), "1");
  // A null manager prints as "-", so a reference that survived would show up as an id.
  EXPECT_EQ(scalar("SELECT group_concat(slug || ':' || ifnull(reports_to_role_id, '-'), ',') FROM "
                   "(SELECT * FROM company_roles WHERE company_id = '" +
                   id + "' AND slug NOT IN ('lead', 'writer') ORDER BY slug)"),
            "company-role:-,lead-2:-");
  EXPECT_EQ(scalar("SELECT group_concat(slug || ':' || ifnull(parent_goal_id, '-') || ':' || "
                   "ifnull(owner_role_id, '-'), ',') FROM (SELECT * FROM goals WHERE company_id "
                   "= '" +
                   id + "' ORDER BY slug)"),
            "child:-:-,parent:-:-");
}

TEST_F(SetupDraftInstantiationTest, ASnapshotThatDoesNotParseLeavesNoCompany) {
  // The source company and its two roles are already stored, so the test compares with the counts
  // from before and not with zero.
  const std::string companies = scalar("SELECT count(*) FROM companies");
  const std::string roles = scalar("SELECT count(*) FROM company_roles");
  struct Case {
    const char* key;
    bj::value bad;
    const char* error;
  };
  // The three arrays hold an object with nothing but an id, which is too little for a record; the
  // company is a string where an object is needed.
  const Case cases[] = {
      {"goals", bj::array{bj::object{{"id", "g"}}}, "解析 goal snapshot 失败: "},
      {"executionPolicies", bj::array{bj::object{{"id", "p"}}},
       "解析 execution policy snapshot 失败: "},
      {"projects", bj::array{bj::object{{"id", "p"}}}, "解析 project snapshot 失败: "},
      {"company", bj::value("none"), "company setup draft 缺少 company snapshot"},
  };
  for (const Case& c : cases) {
    bj::value p = payload();
    bj::value kept = p.at(c.key);
    p.as_object()[c.key] = c.bad;
    set_payload(p);
    auto got = instantiate();
    // Fatal, because the next line reads the error, which a successful result does not have.
    ASSERT_FALSE(got) << c.key;
    // Compares just the start, since the parser's own message follows the label.
    EXPECT_TRUE(got.error().text().starts_with(c.error)) << got.error().text();
    EXPECT_EQ(scalar("SELECT count(*) FROM companies"), companies) << c.key;
    EXPECT_EQ(scalar("SELECT count(*) FROM company_roles"), roles) << c.key;
    // payload reads back what was stored last, so each case has to undo its change. With the bad
    // goal left in, the executionPolicies case would fail with the goal error, as goals are parsed
    // earlier.
    p.as_object()[c.key] = kept;
    set_payload(p);
  }
}

}  // namespace
}  // namespace nuvra::domain::company
