// Assignment runs refuse in their order before anything starts; gate events are audited with the
// stage exactly as given.
#include "domain/workflow/assignment_runs.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/company_audit.h"
#include "domain/company/company_creation.h"
#include "domain/company/company_role_service.h"
#include "domain/company/company_test_fixture.h"
#include "domain/company/execution_policies.h"

namespace nuvra::domain::workflow {
namespace {

namespace co = domain::company;

// Gives each test one company with one role in it, both left just as creation made them. The role
// is never activated here, and the last status refusal in the first test depends on that.
class AssignmentRunTest : public co::CompanyStoreTest {
 protected:
  void SetUp() override {
    CompanyStoreTest::SetUp();
    auto company = co::create_company("Acme", std::nullopt);
    // ASSERT leaves SetUp at once, so the result is not dereferenced when creation failed.
    ASSERT_TRUE(company) << company.error().text();
    company_ = *company;
    auto role = co::create_company_role_in_center({.company_id = company_.id, .title = "Writer"});
    ASSERT_TRUE(role) << role.error().text();
    role_ = *role;
  }

  // Stores an assignment of the given kind and status for the fixture's role and returns its id.
  // The checks are EXPECT because gtest's ASSERT macros need a function that returns void; a
  // failed insert therefore goes on and yields an empty id.
  std::string add_assignment(std::string kind, std::string status) {
    auto db = storage::open_app_database();
    EXPECT_TRUE(db);
    co::CreateAgentAssignmentInput in;
    in.tenant_id = tenant_.tenant_id;
    in.company_id = company_.id;
    in.company_role_id = role_.id;
    in.assignment_kind = std::move(kind);
    in.target_ref = "wf-1";
    in.target_name = "Weekly";
    in.status = std::move(status);
    in.created_by = tenant_.owner_user_id;
    in.updated_by = tenant_.owner_user_id;
    auto made = co::create_agent_assignment(*db, in);
    EXPECT_TRUE(made) << made.error().text();
    return made ? made->id : std::string();
  }

  co::Company company_;
  co::CompanyRole role_;
};

// Each case would also fail a later check, which is what proves the order. The skill assignment
// belongs to a role that is not active, yet the kind is what gets reported; the paused one has the
// same role, yet its own status is reported first.
TEST_F(AssignmentRunTest, TheChecksRunInOrderAndNothingStartsOnARefusal) {
  EXPECT_EQ(start_agent_assignment_run(add_assignment("skill", "active"), "go").error().text(),
            "只有 workflow assignment 支持直接运行");
  EXPECT_EQ(start_agent_assignment_run(add_assignment("workflow", "paused"), "go").error().text(),
            "只有 active 的 workflow assignment 支持直接运行");
  // The role is still a draft.
  const std::string active = add_assignment("workflow", "active");
  EXPECT_EQ(start_agent_assignment_run(active, "go").error().text(),
            "只有 active 的 company role 才能启动 assignment run");
  // An unknown id already fails at the read. Just the start of the message is compared, so the
  // detail after it may vary.
  EXPECT_TRUE(start_agent_assignment_run("assignment-missing", "go")
                  .error()
                  .text()
                  .starts_with("Failed to read agent assignment"));
  // Asked after all four refusals, so one empty list covers them together.
  auto events = co::list_audit_events_for_local_tenant(
      co::AuditEventListQuery{.event_type = std::string("agent_assignment.run_started")});
  ASSERT_TRUE(events);
  EXPECT_TRUE(events->empty());
}

TEST_F(AssignmentRunTest, AGateEventNamesTheStageAsGiven) {
  // The empty stage must come back as an empty string, not as null or a default. The count 2 is
  // passed separately from the two labels.
  ASSERT_TRUE(record_governance_gate_event(role_.id, std::nullopt, "review", "", 2,
                                           {"no runtime", "no workspace"}));
  auto events = co::list_audit_events_for_local_tenant(
      co::AuditEventListQuery{.event_type = std::string("governance_gate.")});
  ASSERT_TRUE(events) << events.error().text();
  ASSERT_EQ(events->size(), 1u);
  const auto& e = events->front();
  EXPECT_EQ(e.scope_kind, "company_role");
  EXPECT_EQ(e.scope_id, role_.id);
  const auto& d = e.details_json.as_object();
  EXPECT_EQ(d.at("companyRoleId"), role_.id.c_str());
  // The company id is not among the arguments of the call, so it has to be found through the role.
  EXPECT_EQ(d.at("companyId"), company_.id.c_str());
  // at() throws on a missing key, so this also proves that the key is written with null and not
  // left out.
  EXPECT_TRUE(d.at("roleTemplateId").is_null());
  EXPECT_EQ(d.at("stage"), "");
  EXPECT_EQ(d.at("warningCount"), 2);
  EXPECT_EQ(d.at("warningLabels"), (boost::json::array{"no runtime", "no workspace"}));
  // An unknown role is refused even with no warnings to record.
  EXPECT_FALSE(record_governance_gate_event("role-missing", std::nullopt, "review", "x", 0, {}));
}

}  // namespace
}  // namespace nuvra::domain::workflow
