/*
 * Exercises the assign command against the fixture's database, along with the two guards that
 * matter when a run starts: the check for a changed definition and the one-start-at-a-time claim.
 * The fixture prepares one workflow assignment, and its helpers build pack instances, matching
 * assign inputs and runs of a chosen status. Tests usually start from an input that would be
 * accepted and change one field, so the refusal or the changed row can be traced to that field.
 * The last test needs no database and uses the start guard alone.
 */
#include "commands/opc_templates/work_pack_assignment.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/opc_templates/work_pack_instances.h"
#include "commands/opc_templates/work_pack_run_guards.h"
#include "commands/opc_templates/work_pack_test_fixture.h"
#include "domain/company/execution_policies.h"
#include "domain/company/work_pack_execution.h"

namespace nuvra::commands::opc_templates {
namespace {

namespace bj = boost::json;
namespace company = domain::company;

// Adds to the command fixture a second role, "role-2", as a place to move instances to, and a
// workflow assignment for "wf-main" that input() refers to.
class WorkPackAssignmentTest : public WorkPackCommandTest {
 protected:
  void SetUp() override {
    WorkPackCommandTest::SetUp();
    // Must be set before assignment() is called below, which falls back to role_ when no role is
    // passed.
    role_ = owner_role_;
    insert_personal_agent("role-2", project_);
    workflow_assignment_ = assignment("workflow", "wf-main");
  }

  // Stores an active assignment and returns its id, or an empty string after a recorded failure.
  // The kind and target are free so that tests can build ones the command refuses.
  std::string assignment(std::string kind, std::string target, std::string role = "") {
    auto c = storage::open_app_database();
    EXPECT_TRUE(c);
    company::CreateAgentAssignmentInput in;
    in.tenant_id = tenant_.tenant_id;
    in.company_id = company_;
    in.company_role_id = role.empty() ? role_ : role;
    in.assignment_kind = std::move(kind);
    in.target_ref = std::move(target);
    in.target_name = "Flow";
    in.status = "active";
    in.created_by = tenant_.owner_user_id;
    in.updated_by = tenant_.owner_user_id;
    in.project_id = project_;
    auto made = company::create_agent_assignment(*c, in);
    EXPECT_TRUE(made) << made.error().text();
    return made ? made->id : "";
  }

  // Creates the instance through the real command, in the same company, project and role as the
  // default assignment. An assign with input() therefore changes only the workflow side of the
  // target.
  company::WorkPackInstance create(bj::object work_pack) {
    OpcWorkPackInstanceCreateCommandInput in;
    in.work_pack = std::move(work_pack);
    in.project_id = project_;
    in.role_id = role_;
    in.company_id = company_;
    auto made = create_work_pack_instance_command(in);
    EXPECT_TRUE(made) << made.error().text();
    return made ? *made : company::WorkPackInstance{};
  }

  // The scope ids stay unset, so the command takes them from the assignment; a test that wants a
  // move sets one of them.
  OpcWorkPackInstanceAssignCommandInput input(const company::WorkPackInstance& w) {
    OpcWorkPackInstanceAssignCommandInput in;
    in.id = w.id;
    in.workflow_id = "wf-main";
    in.agent_assignment_id = workflow_assignment_;
    return in;
  }

  // Starts a run directly in the domain layer, which lets a test choose its status. Being a void
  // function it can use ASSERT_TRUE, but that leaves only this helper, not the calling test.
  void start_run(const company::WorkPackInstance& w, std::string_view status) {
    company::WorkPackRunStart s;
    s.instance_id = w.id;
    // The counter gives each run its own workflow run id within a test: "wfr-1", then "wfr-2".
    s.workflow_run_id = fmt::format("wfr-{}", ++runs_);
    s.status = std::string(status);
    auto started =
        company::start_work_pack_execution(s, tenant_.tenant_id, company_, project_, std::nullopt);
    ASSERT_TRUE(started) << started.error().text();
  }

  std::string role_, workflow_assignment_;
  int runs_ = 0;
};

TEST_F(WorkPackAssignmentTest, AssignsAndRecordsTheDefinition) {
  // The keys are deliberately out of order here (id, b, a, and y before x), for the digest
  // comparison further down.
  company::WorkPackInstance w = create({{"id", "pack.a"}, {"b", 1}, {"a", bj::object{{"y", 2}, {"x", 1}}}});
  // Plants an old review and snapshot, so that the checks after the assignment can tell replaced
  // values from ones that were never there.
  exec(fmt::format("UPDATE work_pack_instances SET review_json = '{{\"old\":1}}', "
                   "runtime_snapshot_json = '{{\"keep\":1}}' WHERE id = '{}'", w.id));

  // The target matches but the kind is "role_task", so the kind check alone is what refuses it.
  EXPECT_EQ(error_of(assign_work_pack_instance_command(
                [&] { auto in = input(w); in.agent_assignment_id = assignment("role_task", "wf-main"); return in; }())),
            "Work Pack assignment must target a workflow assignment");
  // Differs from the assignment's target only in letter case, which shows that the workflow id is
  // compared exactly.
  EXPECT_EQ(error_of(assign_work_pack_instance_command(
                [&] { auto in = input(w); in.workflow_id = "WF-main"; return in; }())),
            "Work Pack assignment workflow does not match the selected assignment");
  // Both refusals happened before the definition is recorded, so the table is still empty.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM work_pack_assigned_definitions"), "0");

  auto assigned = assign_work_pack_instance_command(input(w));
  ASSERT_TRUE(assigned) << assigned.error().text();
  EXPECT_EQ(assigned->status, "assigned");
  EXPECT_EQ(assigned->workflow_id, "wf-main");
  EXPECT_EQ(assigned->agent_assignment_id, workflow_assignment_);
  EXPECT_EQ(assigned->company_id, company_);
  EXPECT_EQ(assigned->project_id, project_);
  EXPECT_EQ(assigned->role_id, role_);
  EXPECT_EQ(assigned->runtime_snapshot, bj::object{});  // absent snapshot replaces the old one
  EXPECT_EQ(assigned->review_json, std::nullopt);       // absent review clears it
  // Key order never changes the digest; the stored one is of the whole definition.
  EXPECT_EQ(work_pack_definition_digest(bj::parse(R"({"a":{"x":1,"y":2},"b":1,"id":"pack.a"})")),
            work_pack_definition_digest(w.work_pack));
  // The digest is stored in its own table, keyed by instance, and not in the runtime snapshot,
  // which the assignment has just replaced with an empty object.
  EXPECT_EQ(scalar(fmt::format(
                "SELECT work_pack_digest FROM work_pack_assigned_definitions WHERE instance_id = '{}'",
                w.id)),
            work_pack_definition_digest(w.work_pack));
  EXPECT_EQ(work_pack_definition_digest(w.work_pack).size(), 64u);
  EXPECT_TRUE(check_assigned_definition_unchanged(*assigned));

  // The definition changes behind the assignment: a run must be refused until it is assigned again.
  exec(fmt::format("UPDATE work_pack_instances SET work_pack_json = json_set(work_pack_json, "
                   "'$.a.x', 5) WHERE id = '{}'", w.id));
  // Read again because w and assigned are copies from before the update, where a.x is still 1 and
  // not 5.
  auto changed = company::get_work_pack_instance(w.id);
  ASSERT_TRUE(changed);
  EXPECT_EQ(error_of(check_assigned_definition_unchanged(*changed)),
            "Work Pack definition changed after assignment; assign the current flow before running.");
  // Assigning again records the digest of the definition as it now stands, which lifts the
  // refusal.
  auto again = assign_work_pack_instance_command(input(*changed));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(check_assigned_definition_unchanged(*again));
}

TEST_F(WorkPackAssignmentTest, ANewTargetWaitsForTheActiveRun) {
  company::WorkPackInstance w = create({{"id", "pack.r"}});
  ASSERT_TRUE(assign_work_pack_instance_command(input(w)));
  start_run(w, "running");
  // The same target again is always allowed.
  EXPECT_EQ(error_of(assign_work_pack_instance_command(input(w))), "<ok>");

  // A "blocked" run is enough to hold the instance. Only the role differs in this move, so a
  // change of one scope id already makes a new target.
  company::WorkPackInstance other = create({{"id", "pack.s"}});
  ASSERT_TRUE(assign_work_pack_instance_command(input(other)));
  start_run(other, "blocked");
  auto moved = input(other);
  moved.role_id = "role-2";
  EXPECT_EQ(error_of(assign_work_pack_instance_command(moved)),
            "Work Pack has an active run and cannot be reassigned");
  // The refusal comes before the row is written, so the stored role is the old one.
  EXPECT_EQ(company::get_work_pack_instance(other.id)->role_id, role_);

  company::WorkPackInstance done = create({{"id", "pack.t"}});
  ASSERT_TRUE(assign_work_pack_instance_command(input(done)));
  // "failed" is not among the blocking statuses, so the same move to "role-2" goes through here.
  start_run(done, "failed");
  auto moved_done = input(done);
  moved_done.role_id = "role-2";
  // A review that is given gets stored, the counterpart of the absent one that cleared the column
  // in the first test.
  moved_done.review_json = bj::object{{"ok", true}};
  auto after = assign_work_pack_instance_command(moved_done);
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->role_id, "role-2");
  EXPECT_EQ(after->review_json, (bj::value(bj::object{{"ok", true}})));
}

TEST_F(WorkPackAssignmentTest, ArchivedAndPersonalInstancesStayUnassigned) {
  company::WorkPackInstance w = create({{"id", "pack.z"}});
  ASSERT_TRUE(archive_work_pack_instance_command({.id = w.id}));
  // The command reports success for an archived instance, yet the row it returns is still archived
  // and has no workflow. Callers must look at the returned status and not at success alone.
  auto archived = assign_work_pack_instance_command(input(w));
  ASSERT_TRUE(archived) << archived.error().text();
  EXPECT_EQ(archived->status, "archived");
  EXPECT_EQ(archived->workflow_id, std::nullopt);

  OpcWorkPackInstanceCreateCommandInput personal;
  personal.work_pack = bj::object{{"id", "nuvra.scenario.personal-gmail-followup"}};
  personal.company_id = company_;
  personal.project_id = project_;
  personal.role_id = "role-2";
  auto made = create_work_pack_instance_command(personal);
  ASSERT_TRUE(made) << made.error().text();
  auto in = input(*made);
  // The assignment is made for "role-2" as well, so that it agrees with the role the personal pack
  // was created with.
  in.agent_assignment_id = assignment("workflow", "wf-main", "role-2");
  in.role_id = "role-2";
  // No confirmed private brief can be found, so the pack may not be assigned.
  EXPECT_EQ(error_of(assign_work_pack_instance_command(in)), "personal_brief_binding_required");
  EXPECT_EQ(company::get_work_pack_instance(made->id)->status, "draft");

  // Switched on last, since the steps above need to write. The guard is the command's first step,
  // so the refusal names the command whatever the input holds.
  set_read_only(true);
  EXPECT_EQ(error_of(assign_work_pack_instance_command(input(w))),
            "当前处于只读模式，已阻止写操作: opc.work_pack.instance.assign");
}

TEST_F(WorkPackAssignmentTest, LegacyAssignmentsFallBackToTheirSnapshot) {
  // This instance is never assigned, so no definition is recorded for it and the check has only
  // the runtime snapshot to go by.
  company::WorkPackInstance w = create({{"id", "pack.l"}});
  const std::string digest = work_pack_definition_digest(w.work_pack);
  struct Case {
    const char* name;
    bj::value snapshot;
    std::string error;
  };
  const std::string changed =
      "Work Pack definition changed after assignment; assign the current flow before running.";
  // A snapshot with no digest and no stamps passes, while a definition stamp without its assigned
  // partner counts as changed.
  const std::vector<Case> cases = {
      {"nothing recorded", bj::object{}, "<ok>"},
      {"not an object", bj::array{}, "<ok>"},
      {"snapshot digest matches", bj::object{{"assignedWorkPackDigest", digest}}, "<ok>"},
      {"snapshot digest differs", bj::object{{"assignedWorkPackDigest", "x"}}, changed},
      {"stamps agree", bj::object{{"definitionUpdatedAt", "t1"}, {"assignedDefinitionUpdatedAt", "t1"}}, "<ok>"},
      {"stamps differ", bj::object{{"definitionUpdatedAt", "t2"}, {"assignedDefinitionUpdatedAt", "t1"}}, changed},
      {"no assigned stamp", bj::object{{"definitionUpdatedAt", "t2"}}, changed},
  };
  for (const Case& c : cases) {
    // Only the copy in memory gets the snapshot; the stored row stays the same for every case.
    company::WorkPackInstance legacy = w;
    legacy.runtime_snapshot = c.snapshot;
    EXPECT_EQ(error_of(check_assigned_definition_unchanged(legacy)), c.error) << c.name;
  }
}

TEST(WorkPackRunStartGuardTest, OneStartOfAnInstanceAtATime) {
  // The claim lives as long as the guard held in first, which is why the second start of "wpi-a"
  // fails.
  auto first = begin_work_pack_run_start("wpi-a");
  ASSERT_TRUE(first);
  auto twin = begin_work_pack_run_start("wpi-a");
  ASSERT_FALSE(twin);
  EXPECT_EQ(twin.error().text(),
            "Work Pack already has a run starting; wait for it before starting another.");
  // Another instance is not held up; this guard is a temporary and gives up its claim at the end
  // of the statement.
  EXPECT_TRUE(begin_work_pack_run_start("wpi-b"));
  {
    // Moving takes the claim out of first, and the end of the block releases it. The next start of
    // "wpi-a" then succeeds although first still exists.
    WorkPackRunStartGuard moved = std::move(*first);
  }
  EXPECT_TRUE(begin_work_pack_run_start("wpi-a"));
}

}  // namespace
}  // namespace nuvra::commands::opc_templates
