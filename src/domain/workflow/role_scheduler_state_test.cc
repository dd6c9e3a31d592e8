// The role scheduler over stored workflow runs: an open run of the role holds it, other roles'
// runs do not, and the company form sorts its roles and checks the project it is given.
#include "domain/workflow/role_scheduler_state.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/company_creation.h"
#include "domain/company/company_role_service.h"
#include "domain/company/company_test_fixture.h"
#include "domain/company/project_service.h"
#include "domain/workflow/company_operating_snapshot.h"
#include "domain/workflow/workflow_execution_store.h"
#include "storage/app_database.h"

namespace nuvra::domain::workflow {
namespace {

namespace bj = boost::json;
namespace co = domain::company;

// Gives each test one company with two roles, Writer at index 0 and Editor at index 1, and one
// project. Runs are added per test through add_run.
class StoredRoleSchedulerTest : public co::CompanyStoreTest {
 protected:
  // The base set-up has to come first, since the services called after it work on the store it
  // prepares.
  void SetUp() override {
    CompanyStoreTest::SetUp();
    auto company = co::create_company("Acme", std::nullopt);
    ASSERT_TRUE(company) << company.error().text();
    company_ = *company;
    for (const char* title : {"Writer", "Editor"}) {
      auto role = co::create_company_role_in_center({.company_id = company_.id, .title = title});
      ASSERT_TRUE(role) << role.error().text();
      roles_.push_back(*role);
    }
    auto project = co::create_project(co::OpcProjectCreateInput{
        .company_id = company_.id,
        .workspace_root = (temp_path() / "P").string(),
        .workspace_mode = "external",
        .name = "P"});
    ASSERT_TRUE(project) << project.error().text();
    project_ = *project;
  }

  // Writes a run straight into the store without executing anything, so a test can pick any role
  // id and status, even a role that does not exist. All runs share one start time. A failed
  // assertion in here leaves just this helper, not the calling test.
  void add_run(const std::string& id, const std::string& role_id, const std::string& status) {
    WorkflowRunDetail detail;
    detail.run.id = id;
    detail.run.workflow_id = "wf-" + id;
    detail.run.company_id = company_.id;
    detail.run.project_id = project_.id;
    detail.run.status = status;
    detail.run.started_at = "2026-04-30T10:00:00Z";
    detail.run.definition_snapshot.id = "wf-" + id;
    detail.run.definition_snapshot.name = "Workflow " + id;
    // This is the key role_run_of reads; without it the run would belong to no role.
    detail.run.context = bj::object{{"companyRoleId", role_id}};
    auto c = storage::open_app_database();
    ASSERT_TRUE(c);
    // The row has to be committed before the helper returns, because the functions under test read
    // through connections of their own.
    auto tx = storage::Transaction::immediate(*c);
    ASSERT_TRUE(tx);
    auto inserted = insert_workflow_execution(*c, detail, "digest-" + id);
    ASSERT_TRUE(inserted) << inserted.error().text();
    ASSERT_TRUE(tx->commit());
  }

  co::Company company_;
  std::vector<co::CompanyRole> roles_;
  co::Project project_;
};

TEST_F(StoredRoleSchedulerTest, ListedRunsLoadInOrderAndAVanishedRowEndsTheListing) {
  add_run("run-a", roles_[0].id, "running");
  add_run("run-b", roles_[1].id, "success");
  auto c = storage::open_app_database();
  ASSERT_TRUE(c);
  struct Case {
    std::vector<std::string> ids;
    std::vector<std::string> loaded;
    std::string error;
  };
  // The first case asks for the ids in reverse of insertion, showing that the result follows the
  // request. No ids give an empty list, not an error. In the third case one missing id discards
  // run-a as well, though it was found.
  const std::vector<Case> cases = {
      {{"run-b", "run-a"}, {"run-b", "run-a"}, ""},
      {{}, {}, ""},
      {{"run-a", "gone", "run-b"}, {}, "Workflow execution list row disappeared: gone"},
  };
  for (const Case& k : cases) {
    auto listed = load_listed_workflow_executions(k.ids, *c);
    // An empty error text in a case means that the load must succeed.
    if (!k.error.empty()) {
      ASSERT_FALSE(listed);
      EXPECT_EQ(listed.error().text(), k.error);
      continue;
    }
    ASSERT_TRUE(listed) << listed.error().text();
    std::vector<std::string> ids;
    for (const StoredWorkflowRun& r : *listed) ids.push_back(r.detail.run.id);
    EXPECT_EQ(ids, k.loaded);
  }
}

// Two runs are open in the same project, but run-2 names a role the company does not have, so it
// must lock neither Writer nor Editor.
TEST_F(StoredRoleSchedulerTest, AnOpenRunOfTheRoleLocksOnlyThatRole) {
  add_run("run-1", roles_[0].id, "running");
  add_run("run-2", "someone-else", "running");
  auto writer = build_role_scheduler_state(roles_[0].id, project_.id);
  ASSERT_TRUE(writer) << writer.error().text();
  EXPECT_EQ(writer->running_run_id, "run-1");
  EXPECT_EQ(writer->concurrency_lock_state, "locked");
  EXPECT_EQ(writer->last_skip_reason, "run_in_progress");
  // The last wake is the start time that add_run stored for run-1.
  EXPECT_EQ(writer->last_wake_at, "2026-04-30T10:00:00Z");
  EXPECT_EQ(writer->project_id, project_.id);

  auto listed = list_role_scheduler_states(company_.id, std::nullopt);
  ASSERT_TRUE(listed) << listed.error().text();
  // An assertion rather than an expectation, because the next line indexes both entries.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_LT((*listed)[0].role_id, (*listed)[1].role_id);
  // Without a project the runs of all projects are read, and still just the first role may show a
  // running run.
  for (const co::RoleSchedulerState& s : *listed) {
    EXPECT_EQ(s.running_run_id.has_value(), s.role_id == roles_[0].id) << s.role_id;
  }
}

// The two forms refuse a foreign project at different points and with different texts: the company
// form in its own check before loading, the single-role form with a text that carries the project
// id.
TEST_F(StoredRoleSchedulerTest, ARoleOrProjectOutsideTheCompanyFailsTheWholeRead) {
  auto other = co::create_company("Other", std::nullopt);
  ASSERT_TRUE(other);
  auto foreign = co::create_project(co::OpcProjectCreateInput{.company_id = other->id, .name = "F"});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(list_role_scheduler_states(company_.id, foreign->id).error().text(),
            "project 不存在，或不属于当前 company");
  EXPECT_EQ(build_role_scheduler_state(roles_[0].id, foreign->id).error().text(),
            "project 不存在: " + foreign->id);
  EXPECT_FALSE(build_role_scheduler_state("missing-role", std::nullopt));
}

TEST_F(StoredRoleSchedulerTest, TheSnapshotCountsEveryRunShowsTwelveAndIsCachedUntilAnAuditEvent) {
  // Thirteen is one more than the snapshot shows, so the full count and the shown list can be told
  // apart. The role "nobody" keeps these runs away from both company roles.
  for (int i = 0; i < 13; ++i) add_run("run-" + std::to_string(100 + i), "nobody", "success");
  auto first = get_company_operating_snapshot(company_.id, std::nullopt);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->at("headline").at("recentRunCount"), 13);
  // Finished workflow runs count as completed.
  EXPECT_EQ(first->at("headline").at("completedRunCount"), 13);
  // This board total stops at the twelve shown runs, while the headline above counts all 13.
  EXPECT_EQ(first->at("executionBoard").at(4).at("total"), 12);
  EXPECT_EQ(first->at("recentRuns").as_array().size(), 12u);
  EXPECT_EQ(first->at("headline").at("rolesEnabled"), 2);
  // Editor was created second, so creation order would put Writer here.
  EXPECT_EQ(first->at("roles").at(0).at("roleTitle"), "Editor");  // by title
  // A run stored now is not seen while the cached snapshot lives ...
  add_run("run-200", "nobody", "running");
  auto cached = get_company_operating_snapshot(company_.id, std::nullopt);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->at("headline").at("recentRunCount"), 13);
  // ... and a company audit event empties the cache.
  ASSERT_TRUE(co::record_company_audit_event(
      tenant_, co::CompanyAuditEvent{.event_type = "project.updated",
                                     .scope_kind = "project",
                                     .scope_id = project_.id,
                                     .details = bj::object()}));
  auto fresh = get_company_operating_snapshot(company_.id, std::nullopt);
  ASSERT_TRUE(fresh);
  // The 13 finished runs plus run-200, which is also the single running one.
  EXPECT_EQ(fresh->at("headline").at("recentRunCount"), 14);
  EXPECT_EQ(fresh->at("headline").at("runningRunCount"), 1);
}

}  // namespace
}  // namespace nuvra::domain::workflow
