// The role work page of a project: the state of each kind of run, the order of states, the
// warnings of every source that cannot be read, scheduled links and items, pages and titles.
#include "domain/company/project_role_work.h"

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "domain/company/company_creation.h"
#include "domain/company/company_role_service.h"
#include "domain/company/company_test_fixture.h"
#include "domain/company/deliverables.h"
#include "domain/company/execution_policies.h"
#include "domain/company/project_service.h"
#include "domain/company/work_pack_test_rows.h"
#include "storage/app_database.h"

namespace nuvra::domain::company {
namespace {

// One row of the run state table: the facts of a run and the state with its reason that they must
// give. The rows below fill it by position, so moving a member changes what each row means without
// a compile error where the types agree.
struct StateCase {
  std::string status;
  std::optional<std::string> workflow;
  bool pending = false;
  bool evidence = false;
  std::optional<std::string> error_summary;
  // Missing execution evidence outranks the rest. The first two rows set it on a run that would
  // otherwise be running and on one that would otherwise be delivered, and both must give
  // "unknown".
  bool evidence_missing = false;
  RoleWorkState want;
};

TEST(RoleWorkRunStateTest, EachRunStatusAndWorkflowStatusGivesItsState) {
  // The run's own status is weighed together with the status of its workflow. For example
  // "running" with a "success" workflow is "settling", because the workflow is done but the run
  // has not been closed, while "queued" stays "queued" even when the workflow already runs.
  const StateCase cases[] = {
      {"running", "running", false, false, std::nullopt, true,
       {"unknown", "execution_evidence_missing"}},
      {"completed", "success", false, true, std::nullopt, true,
       {"unknown", "execution_evidence_missing"}},
      {"queued", "running", false, false, std::nullopt, false, {"queued", std::nullopt}},
      {"running", "paused", true, false, std::nullopt, false, {"waiting_approval", std::nullopt}},
      {"running", "waiting_approval", false, false, std::nullopt, false,
       {"needs_attention", "approval_evidence_missing"}},
      {"running", "queued", false, false, std::nullopt, false, {"queued", std::nullopt}},
      {"running", "pending", false, false, std::nullopt, false, {"queued", std::nullopt}},
      {"running", "success", false, false, std::nullopt, false, {"settling", std::nullopt}},
      {"running", "completed", false, false, std::nullopt, false, {"settling", std::nullopt}},
      {"running", "failed", false, false, std::nullopt, false,
       {"needs_attention", "workflow_requires_attention"}},
      {"running", "blocked", false, false, std::nullopt, false,
       {"needs_attention", "workflow_requires_attention"}},
      {"running", "reconcile_required", false, false, std::nullopt, false,
       {"needs_attention", "workflow_requires_attention"}},
      {"running", "running", false, false, std::nullopt, false, {"running", std::nullopt}},
      {"running", "canceled", false, false, std::nullopt, false, {"running", std::nullopt}},
      {"waiting_approval", "success", false, false, std::nullopt, false,
       {"settling", std::nullopt}},
      {"waiting_approval", "running", true, false, std::nullopt, false,
       {"waiting_approval", std::nullopt}},
      {"waiting_approval", "paused", false, false, std::nullopt, false,
       {"needs_attention", "approval_evidence_missing"}},
      {"completed", "success", false, true, std::nullopt, false, {"delivered", std::nullopt}},
      {"completed", "success", false, false, std::nullopt, false,
       {"unknown", "delivery_evidence_incomplete"}},
      {"failed", "failed", false, false, "disk full", false, {"needs_attention", "disk full"}},
      {"blocked", "running", false, false, std::nullopt, false,
       {"needs_attention", "work_pack_requires_attention"}},
      {"cancelled", "canceled", false, false, std::nullopt, false,
       {"needs_attention", "work_pack_requires_attention"}},
      {"reconcile_required", "success", false, false, std::nullopt, false,
       {"needs_attention", "work_pack_requires_attention"}},
      {"claimed", "running", false, false, std::nullopt, false,
       {"unknown", "work_pack_state_unknown"}},
  };
  for (const StateCase& c : cases) {
    // The facts take their members in another order than StateCase: the error summary and the
    // evidence_missing flag come before the workflow status. The last two are both bool, so
    // swapping pending and evidence would compile and test the wrong thing.
    RoleWorkRunFacts facts{c.status, c.error_summary, c.evidence_missing, c.workflow, c.pending,
                           c.evidence};
    EXPECT_EQ(role_work_run_state(facts), c.want)
        << c.status << " / " << c.workflow.value_or("-") << " pending " << c.pending;
  }
}

TEST(RoleWorkRunStateTest, StatesRankWaitingApprovalFirstAndDeliveredLast) {
  // "needs_attention" and "unknown" share rank 1, so neither comes before the other by state
  // alone. Lower ranks come first on the page.
  const std::pair<std::string_view, int> ranks[] = {
      {"waiting_approval", 0}, {"needs_attention", 1}, {"unknown", 1}, {"running", 2},
      {"settling", 3},         {"queued", 4},          {"scheduled", 5}, {"delivered", 6},
  };
  for (const auto& [state, rank] : ranks) EXPECT_EQ(role_work_state_rank(state), rank) << state;
}

// Each rejected task differs from an accepted one in a single respect: its kind, project, target
// or letter case. A failure therefore points at the one condition that stopped working.
TEST(SelectWorkPackInstanceTasksTest, OnlyTheProjectsInstanceTasksPassInTheirOrder) {
  // The status is fixed to "active" and the next time is left empty, so this test says nothing
  // about how either of them is treated.
  auto task = [](std::string id, std::string kind, std::optional<std::string> ref,
                 std::optional<std::string> project) {
    return RoleWorkScheduledTask{std::move(id), "active", std::move(kind), std::move(ref),
                                 std::move(project), std::nullopt};
  };
  const std::vector<RoleWorkScheduledTask> tasks{
      task("late", "work_pack_instance", "wpi-2", "p1"),
      task("chat", "chat", "wpi-1", "p1"),
      task("other-project", "work_pack_instance", "wpi-1", "p2"),
      task("no-project", "work_pack_instance", "wpi-1", std::nullopt),
      task("no-target", "work_pack_instance", std::nullopt, "p1"),
      task("other-instance", "work_pack_instance", "wpi-9", "p1"),
      task("cased", "Work_Pack_Instance", "wpi-1", "p1"),
      task("early", "work_pack_instance", "wpi-1", "p1"),
  };
  // The instance ids that count as the project's. "wpi-9" is left out on purpose, to show that the
  // right kind and project are not enough.
  const std::set<std::string_view> instances{"wpi-1", "wpi-2"};
  std::vector<std::string> kept;
  for (const auto& t : select_work_pack_instance_tasks(tasks, "p1", instances)) kept.push_back(t.id);
  // "late" stands before "early" in the input and must stay there: the selection filters and does
  // not sort.
  EXPECT_EQ(kept, (std::vector<std::string>{"late", "early"}));
  // With no instances nothing can match, so an empty set gives an empty result and does not mean
  // "no filter".
  EXPECT_TRUE(select_work_pack_instance_tasks(tasks, "p1", {}).empty());
}

// Builds a company with one owner role and one project, and feeds the page builder from the fields
// below. The lambdas read those fields at call time, so a test can change the answers after SetUp.
// Sources not set here, such as list_work_pack_runs, fall back to the store.
class ProjectRoleWorkTest : public CompanyStoreTest {
 protected:
  void SetUp() override {
    CompanyStoreTest::SetUp();
    auto company = create_company("Acme", std::nullopt);
    // The fatal form is needed, because the next line dereferences the result. It ends SetUp at
    // once and the later steps, which build on these ids, do not run.
    ASSERT_TRUE(company) << company.error().text();
    company_ = company->id;
    auto owner = create_company_role_in_center({.company_id = company_, .title = "Writer"});
    ASSERT_TRUE(owner) << owner.error().text();
    owner_ = owner->id;
    auto project = create_project(
        OpcProjectCreateInput{.company_id = company_, .owner_role_id = owner_, .name = "Book"});
    ASSERT_TRUE(project) << project.error().text();
    project_ = project->id;
    // Captures this and not a copy of the tasks, so setting tasks_fail_ or tasks_ later in a test
    // takes effect on the next page.
    sources_.list_scheduled_tasks = [this]() -> Result<std::vector<RoleWorkScheduledTask>> {
      if (tasks_fail_) return fail("tasks down");
      return tasks_;
    };
    sources_.list_scheduled_task_runs =
        [this](std::string_view task_id,
               std::uint32_t limit) -> Result<std::vector<RoleWorkScheduledRun>> {
      // Pins the number of runs the builder asks for per task. Changing that limit in the builder
      // fails here, in every test that has a matching task.
      EXPECT_EQ(limit, 200u);
      if (task_runs_fail_) return fail("task runs down");
      // Indexing the map adds an empty list for a task without an entry, so such a task simply has
      // no runs and is not an error.
      return task_runs_[std::string(task_id)];
    };
    sources_.get_workflow_run =
        [this](std::string_view id) -> Result<std::optional<RoleWorkWorkflowRun>> {
      if (id == "wf-unreadable") return fail("workflow store down");
      auto found = workflows_.find(std::string(id));
      // A run that is not there is a successful read of nothing, unlike a failed read. The builder
      // reports the two differently: both warn "workflow_run_missing", and a failure also warns
      // "workflow_run_unavailable".
      if (found == workflows_.end()) return std::optional<RoleWorkWorkflowRun>();
      return std::optional<RoleWorkWorkflowRun>(found->second);
    };
  }

  // Stores a pack of the fixture's project for the given role. An ASSERT in a void helper like
  // this one leaves only the helper, so the calling test goes on after the failure is recorded.
  void instance(std::string id, std::string role, std::string updated = "2026-01-01T00:00:00Z") {
    auto c = storage::open_app_database();
    ASSERT_TRUE(c);
    testing::TestWorkPackInstance w;
    w.id = id;
    w.tenant_id = tenant_.tenant_id;
    w.project_id = project_;
    w.role_id = role;
    // The title is derived from the id so that a test can tell which instance an item took its
    // title from.
    w.title = "Pack " + id;
    w.updated_at = updated;
    ASSERT_TRUE(testing::insert_test_work_pack_instance(*c, w));
  }
  // The run's workflow run exists with `workflow_status` unless that is empty.
  void run(std::string id, std::string instance_id, std::string status,
           std::string workflow_status, std::string updated = "2026-01-02T00:00:00Z",
           std::optional<std::string> deliverable = std::nullopt) {
    auto c = storage::open_app_database();
    ASSERT_TRUE(c);
    testing::TestWorkPackRun r;
    r.id = id;
    r.instance_id = instance_id;
    r.status = status;
    r.updated_at = updated;
    r.deliverable_id = deliverable;
    // The stored run is linked to a workflow run and an execution run whose ids come from the run
    // id: "r-new" is expected to have "wf-r-new" and "wpe-r-new".
    auto made = testing::insert_linked_work_pack_run(*c, r);
    ASSERT_TRUE(made) << made.error().text();
    // Uses the same "wf-" id as the stored link, so the workflow source finds it. With an empty
    // status no entry is made and the run's workflow reads as missing.
    if (!workflow_status.empty()) workflows_["wf-" + id] = {workflow_status, {}};
  }
  // Records a completed deliverable of the project, which the tests later expect to find under
  // `key`. The references decide whether it proves a delivery, and role_title is the title it
  // keeps for the role.
  void deliverable(std::string key, std::string kind, std::optional<std::string> role,
                   std::vector<DeliverableSourceRef> refs, std::optional<std::string> role_title =
                                                               std::nullopt) {
    auto c = storage::open_app_database();
    ASSERT_TRUE(c);
    Deliverable d;
    d.kind = kind;
    d.company_id = company_;
    d.project_id = project_;
    d.role_id = role;
    d.role_title = role_title;
    d.title = "D " + key;
    d.status = "completed";
    d.source_refs = std::move(refs);
    auto made = record_deliverable(*c, tenant_.tenant_id, tenant_.owner_user_id, d, key, key);
    ASSERT_TRUE(made) << made.error().text();
    // Moves the clock on so that two deliverables never share a time. Without it the latest
    // deliverable of a role would not be decided by the order of the calls.
    advance(std::chrono::seconds(1));
  }
  ProjectRoleWorkPage page(ProjectRoleWorkQuery q = {}) {
    // The id is padded with spaces, so each test that leaves it empty also checks that the builder
    // trims it.
    if (q.project_id.empty()) q.project_id = " " + project_ + " ";
    auto got = build_project_role_work_list(q, sources_);
    EXPECT_TRUE(got) << got.error().text();
    // A failed build is recorded above and then replaced by an empty page, so the failed result is
    // not dereferenced. Tests check the number of items before they index them.
    return got ? *got : ProjectRoleWorkPage{};
  }
  // The pointer leads into the page passed in, so that page must outlive it. A missing role is
  // recorded as a failure and gives null, which callers must check before use.
  const ProjectRoleWorkEntry* row(const ProjectRoleWorkPage& p, std::string_view role) {
    for (const auto& e : p.items) {
      if (e.role_id == role) return &e;
    }
    ADD_FAILURE() << "no row for " << role;
    return nullptr;
  }

  std::string company_, owner_, project_;
  ProjectRoleWorkSources sources_;
  bool tasks_fail_ = false;
  bool task_runs_fail_ = false;
  std::vector<RoleWorkScheduledTask> tasks_;
  std::map<std::string, std::vector<RoleWorkScheduledRun>> task_runs_;
  // Keyed by workflow run id, not by work pack run id.
  std::map<std::string, RoleWorkWorkflowRun> workflows_;
};

TEST_F(ProjectRoleWorkTest, EachRunIsAnItemSortedByStateWithItsLinksAndEvidence) {
  instance("wpi-a", owner_);
  run("r-old", "wpi-a", "running", "running", "2026-01-02T00:00:00Z");
  run("r-new", "wpi-a", "running", "paused", "2026-01-03T00:00:00Z");
  // Only "n2" waits, so only it may be listed as pending. That waiting node also turns the
  // "paused" workflow into "waiting_approval"; without one the state would be "needs_attention"
  // with "approval_evidence_missing".
  workflows_["wf-r-new"].nodes = {{"n1", "success"}, {"n2", "waiting_approval"}};
  instance("wpi-b", owner_);
  // Names both the instance and the workflow run of r-done. Both references are needed for the run
  // to count as delivered.
  deliverable("dl-ok", "work_pack", owner_,
              {{"work_pack_instance", "wpi-b", std::nullopt}, {"workflow_run", "wf-r-done", {}}});
  run("r-done", "wpi-b", "completed", "success", "2026-01-04T00:00:00Z", "dl-ok");
  // The second deliverable lacks the workflow run reference: the run is not shown delivered.
  deliverable("dl-half", "work_pack", owner_, {{"work_pack_instance", "wpi-b", std::nullopt}});
  run("r-half", "wpi-b", "completed", "success", "2026-01-01T00:00:00Z", "dl-half");
  // A scheduled run produced r-old; a second active task is still to come.
  tasks_ = {
      {"task-linked", "active", "work_pack_instance", "wpi-a", project_, "2026-02-02T00:00:00Z"},
      {"task-next", "active", "work_pack_instance", "wpi-b", project_, "2026-02-01T00:00:00Z"},
      {"task-paused", "paused", "work_pack_instance", "wpi-b", project_, "2026-01-15T00:00:00Z"},
      {"task-role", "active", "role", owner_, project_, "2026-01-10T00:00:00Z"},
      {"task-elsewhere", "active", "work_pack_instance", "wpi-b", "other", "2026-01-11T00:00:00Z"},
  };
  // Two runs of the task lead to r-old, and the first in the list, str-2, must win. str-0 names
  // r-new but has the kind "workflow_run", so it must not link r-new to the task.
  task_runs_["task-linked"] = {{"str-2", "work_pack_instance_run", "r-old"},
                               {"str-1", "work_pack_instance_run", "r-old"},
                               {"str-0", "workflow_run", "r-new"}};

  const ProjectRoleWorkPage p = page();
  EXPECT_EQ(p.project_id, project_);
  EXPECT_EQ(p.coverage, std::vector<std::string>{"work_pack"});
  // The one warning comes from r-half, whose deliverable lacks a reference. A single warning is
  // enough to make the whole page "partial".
  EXPECT_EQ(p.warnings, std::vector<std::string>{"delivery_evidence_incomplete"});
  EXPECT_EQ(p.completeness, "partial");
  EXPECT_TRUE(p.as_of.ends_with("+00:00")) << p.as_of;
  ASSERT_EQ(p.items.size(), 1u);
  const ProjectRoleWorkEntry& e = p.items[0];
  EXPECT_EQ(e.role_title, "Writer");
  // The role is a member twice over, as owner of the project and through its packs, yet it gets
  // one entry that lists both sources.
  EXPECT_EQ(e.membership_sources, (std::vector<std::string>{"project_owner", "work_pack"}));
  // The earliest times belong to tasks that do not count: one is for a role, one is of another
  // project and one is paused. Of the rest, task-next on 1 February comes before task-linked on 2
  // February.
  EXPECT_EQ(e.next_scheduled_at, "2026-02-01T00:00:00Z");
  // Taken by the time the deliverable was recorded, not by the state of its run: dl-half came
  // second and is the latest although r-half is not shown as delivered.
  EXPECT_EQ(e.latest_deliverable_id, "dl-half");
  std::vector<std::pair<std::string, std::string>> got;
  // Labels an item by its run or, for an item that is still only planned, by its task, so the
  // order of both kinds can be compared in one list.
  for (const auto& item : e.work_items) {
    got.emplace_back(item.work_pack_run_id.value_or(item.scheduled_task_id.value_or("?")),
                     item.state + "/" + item.reason_code.value_or("-"));
  }
  // State rank decides before time: ranks 0, 1, 2, 5 and 6 in turn. r-done has the newest update
  // and still comes last, and r-half has the oldest and comes second. task-linked has no item of
  // its own, since r-old already stands for it.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"r-new", "waiting_approval/-"},
                     {"r-half", "unknown/delivery_evidence_incomplete"},
                     {"r-old", "running/-"},
                     {"task-next", "scheduled/-"},
                     {"r-done", "delivered/-"}}));
  const ProjectRoleWorkItem& waiting = e.work_items[0];
  EXPECT_EQ(waiting.pending_node_ids, std::vector<std::string>{"n2"});
  EXPECT_EQ(waiting.workflow_run_id, "wf-r-new");
  EXPECT_EQ(waiting.root_execution_run_id, "wpe-r-new");
  EXPECT_EQ(waiting.work_pack_title, "Pack wpi-a");
  EXPECT_EQ(waiting.scheduled_task_id, std::nullopt);
  const ProjectRoleWorkItem& linked = e.work_items[2];
  EXPECT_EQ(linked.scheduled_task_id, "task-linked");
  EXPECT_EQ(linked.scheduled_run_id, "str-2");
  const ProjectRoleWorkItem& scheduled = e.work_items[3];
  EXPECT_EQ(scheduled.instance_id, "wpi-b");
  EXPECT_EQ(scheduled.work_pack_title, "Pack wpi-b");
  // A planned item has no run yet, so its pack is known only through the instance that the task
  // targets.
  EXPECT_EQ(scheduled.work_pack_run_id, std::nullopt);
  EXPECT_EQ(e.work_items[4].deliverable_id, "dl-ok");
  EXPECT_EQ(e.counts.waiting_approval, 1u);
  EXPECT_EQ(e.counts.running, 1u);
  EXPECT_EQ(e.counts.needs_attention, 0u);  // "unknown" is not a state that needs attention
  EXPECT_FALSE(e.work_items_truncated);
}

// One way for a source to fail, with the warnings and the single item it must leave on the page.
struct WarningCase {
  std::string name;
  // Called inside the loop after the sources were saved, so it may replace them or change the
  // fixture's fields freely.
  std::function<void()> arrange;
  std::vector<std::string> warnings;
  std::string item;  // state/reason of the one run item, or "" when there is none
};

TEST_F(ProjectRoleWorkTest, UnreadableSourcesBecomeWarningsAndReasons) {
  // Active and with a time, so it would normally be shown as the next scheduled work. The case
  // that uses it expects neither an item nor a next time, because the runs of the task cannot be
  // read.
  const RoleWorkScheduledTask task{"task-1", "active", "work_pack_instance", "wpi-a", project_,
                                   "2026-03-01T00:00:00Z"};
  const WarningCase cases[] = {
      {"scheduled tasks fail",
       [this] { tasks_fail_ = true; },
       {"scheduled_tasks_unavailable"}, "running/-"},
      {"scheduled task runs fail",
       [this, task] {
         // The runs are asked for per task, so without a task here the failing source would never
         // be called.
         tasks_ = {task};
         task_runs_fail_ = true;
       },
       {"scheduled_task_runs_unavailable"}, "running/-"},
      {"work pack runs fail",
       [this] {
         // The pack itself is still read from the store. It is therefore shown with its title as
         // one item of unknown state, and does not vanish with its runs.
         sources_.list_work_pack_runs = [](std::string_view) -> Result<std::vector<WorkPackInstanceRun>> {
           return fail("runs down");
         };
       },
       {"work_pack_runs_unavailable"}, "unknown/work_pack_runs_unavailable"},
      {"workflow run missing",
       [this] { workflows_.clear(); },
       {"workflow_run_missing"}, "unknown/execution_evidence_missing"},
      {"workflow run unreadable",
       [this] {
         // A failed read leaves the workflow run just as absent as a missing one, so both warnings
         // are expected and the item is the same as in the case before.
         sources_.get_workflow_run = [](std::string_view) -> Result<std::optional<RoleWorkWorkflowRun>> {
           return fail("down");
         };
       },
       {"workflow_run_missing", "workflow_run_unavailable"}, "unknown/execution_evidence_missing"},
      {"execution run missing",
       [this] {
         // The lookup succeeds and finds nothing, which must give the "missing" warning alone.
         sources_.get_execution_root_run_id =
             [](std::string_view) -> Result<std::optional<std::string>> { return std::nullopt; };
       },
       {"execution_link_missing"}, "unknown/execution_evidence_missing"},
      {"execution run unreadable",
       [this] {
         sources_.get_execution_root_run_id =
             [](std::string_view) -> Result<std::optional<std::string>> { return fail("down"); };
       },
       {"execution_link_missing", "execution_link_unavailable"},
       "unknown/execution_evidence_missing"},
  };
  instance("wpi-a", owner_);
  run("r-1", "wpi-a", "running", "running");
  // Taken after run() has registered "wf-r-1", so restoring it brings back a readable workflow for
  // the next case.
  const auto saved_workflows = workflows_;
  for (const WarningCase& c : cases) {
    // Copied before arrange changes anything. The copied lambdas still refer to this fixture, so
    // the restored sources keep reading the same fields.
    ProjectRoleWorkSources saved = sources_;
    c.arrange();
    const ProjectRoleWorkPage p = page();
    EXPECT_EQ(p.warnings, c.warnings) << c.name;
    EXPECT_EQ(p.completeness, "partial") << c.name;
    ASSERT_EQ(p.items.size(), 1u) << c.name;
    const auto& items = p.items[0].work_items;
    // Whatever cannot be read, the work stays visible as exactly one item; only its state and
    // reason change.
    ASSERT_EQ(items.size(), 1u) << c.name;
    EXPECT_EQ(items[0].state + "/" + items[0].reason_code.value_or("-"), c.item) << c.name;
    EXPECT_EQ(items[0].work_pack_title, "Pack wpi-a") << c.name;
    EXPECT_EQ(p.items[0].next_scheduled_at, std::nullopt) << c.name;
    // The cases share one fixture, so each must undo its changes. A flag or replaced source left
    // behind would add its warning to the next case.
    sources_ = saved;
    tasks_fail_ = task_runs_fail_ = false;
    tasks_.clear();
    workflows_ = saved_workflows;
  }
}

TEST_F(ProjectRoleWorkTest, ARunWithoutAnExecutionRunIsUnknown) {
  instance("wpi-a", owner_);
  // Needed for the first half too: it registers the workflow "wf-r-1" that the hand-made run below
  // refers to, so the execution link is the only thing missing there.
  run("r-1", "wpi-a", "running", "running");
  sources_.list_work_pack_runs = [](std::string_view) -> Result<std::vector<WorkPackInstanceRun>> {
    WorkPackInstanceRun legacy;
    // Gets a workflow run but no execution run id. It has the status "running" and a running
    // workflow, so nothing but the missing link can make it "unknown".
    legacy.id = "r-legacy";
    legacy.instance_id = "wpi-a";
    legacy.workflow_run_id = "wf-r-1";
    legacy.status = "running";
    return std::vector<WorkPackInstanceRun>{legacy};
  };
  ProjectRoleWorkPage p = page();
  EXPECT_EQ(p.warnings, std::vector<std::string>{"execution_link_missing"});
  ASSERT_EQ(p.items.at(0).work_items.size(), 1u);
  EXPECT_EQ(p.items[0].work_items[0].reason_code, "execution_evidence_missing");
  EXPECT_EQ(p.items[0].work_items[0].root_execution_run_id, std::nullopt);

  // The stored link names an execution run the ledger no longer has.
  sources_.list_work_pack_runs = nullptr;
  // The store normally refuses this delete, so the foreign keys and the guarding trigger are
  // switched off first. The stored run then still names "wpe-r-1", which no longer exists.
  exec(
      "PRAGMA foreign_keys = OFF; DROP TRIGGER execution_run_delete_link_guard; "
      "DELETE FROM execution_runs WHERE id = 'wpe-r-1'");
  p = page();
  EXPECT_EQ(p.warnings, std::vector<std::string>{"execution_link_missing"});
  ASSERT_EQ(p.items.at(0).work_items.size(), 1u);
  EXPECT_EQ(p.items[0].work_items[0].state, "unknown");
  // The run comes from the store again, now that the replaced source is unset, and it is kept even
  // though its execution run is gone.
  EXPECT_EQ(p.items[0].work_items[0].work_pack_run_id, "r-1");
}

TEST_F(ProjectRoleWorkTest, TwentyFiveItemsShowTwentyAndCountAll) {
  instance("wpi-a", owner_);
  for (int i = 0; i < 25; ++i) {
    // The two-digit padding keeps the update times valid and makes their text order the same as
    // their time order, from second 00 to second 24.
    run(fmt::format("r-{:02}", i), "wpi-a", "running", "running",
        fmt::format("2026-01-01T00:00:{:02}Z", i));
  }
  const ProjectRoleWorkPage p = page();
  const ProjectRoleWorkEntry& e = p.items.at(0);
  EXPECT_EQ(e.work_items.size(), 20u);
  EXPECT_TRUE(e.work_items_truncated);
  // The counts cover all 25 runs, so they are taken from the full list and not from the 20 items
  // shown.
  EXPECT_EQ(e.counts.running, 25u);
  EXPECT_EQ(e.work_items.front().work_pack_run_id, "r-24");  // newest first
  // Cutting the list is not a gap in the evidence: it sets the truncated flag and leaves the page
  // complete.
  EXPECT_EQ(p.completeness, "complete");
}

TEST_F(ProjectRoleWorkTest, MembersPageByCursorAndTitlesComeFromWhereTheyAreKnown) {
  auto second = create_company_role_in_center({.company_id = company_, .title = "Editor"});
  ASSERT_TRUE(second) << second.error().text();
  // A pack without runs makes the role a member but gives it no work items and, as no time is
  // planned, nothing scheduled.
  instance("wpi-b", second->id);
  // Only a non-work-pack deliverable names this role: listed with no membership source and the
  // deliverable's title for the role.
  auto third = create_company_role_in_center({.company_id = company_, .title = "Reviewer"});
  ASSERT_TRUE(third) << third.error().text();
  // "Departed" differs from the stored title "Reviewer", so the test can tell which of the two is
  // shown. The deliverable's title must win.
  deliverable("dl-note", "doc", third->id, {}, "Departed");
  // A pack of a role whose row is gone.
  exec(fmt::format(
      "PRAGMA foreign_keys = OFF; INSERT INTO work_pack_instances (id, schema_version, "
      "tenant_id, project_id, role_id, work_pack_id, title, status, work_pack_json, created_by, "
      "updated_by, created_at, updated_at) VALUES ('wpi-ghost', 1, '{}', '{}', 'zzz-ghost', "
      "'pack-a', 'Ghost', 'assigned', '{{}}', 'u', 'u', 't', 't')",
      tenant_.tenant_id, project_));

  const ProjectRoleWorkPage all = page();
  // The owner, the editor, the reviewer and the ghost role.
  ASSERT_EQ(all.items.size(), 4u);
  const ProjectRoleWorkEntry* editor = row(all, second->id);
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->role_title, "Editor");  // read on its own: not given by its membership
  EXPECT_EQ(editor->membership_sources, std::vector<std::string>{"work_pack"});
  EXPECT_TRUE(editor->work_items.empty());
  const ProjectRoleWorkEntry* gone = row(all, third->id);
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->role_title, "Departed");
  EXPECT_TRUE(gone->membership_sources.empty());
  EXPECT_EQ(gone->latest_deliverable_id, "dl-note");
  const ProjectRoleWorkEntry* ghost = row(all, "zzz-ghost");
  ASSERT_NE(ghost, nullptr);
  // Neither a role row nor a deliverable gives this id a title, so the fixed text is used and the
  // entry is still listed.
  EXPECT_EQ(ghost->role_title, "Unknown role");

  std::vector<std::string> ids;
  for (const auto& e : all.items) ids.push_back(e.role_id);
  // The order by role id is what lets a role id serve as the cursor.
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));

  ProjectRoleWorkQuery q;
  q.limit = 2;
  const ProjectRoleWorkPage first = page(q);
  ASSERT_EQ(first.items.size(), 2u);
  // The cursor is the last id shown, and the next page starts after it: ids[1] here, then ids[2]
  // as the first entry of the rest.
  EXPECT_EQ(first.next_cursor, ids[1]);
  q.cursor = " " + ids[1] + " ";
  const ProjectRoleWorkPage rest = page(q);
  ASSERT_EQ(rest.items.size(), 2u);
  EXPECT_EQ(rest.items[0].role_id, ids[2]);
  // The second page is exactly full, with two entries for a limit of 2, and still gives no cursor
  // because nothing follows it.
  EXPECT_EQ(rest.next_cursor, std::nullopt);
  q = {};
  q.limit = 0;
  // A limit of 0 is raised to 1; it means neither "nothing" nor "no limit".
  EXPECT_EQ(page(q).items.size(), 1u);
  q.role_id = "not-a-member";
  // Asking for a role that is not a member gives an empty page and not an error.
  EXPECT_TRUE(page(q).items.empty());
  q.role_id = " " + second->id + " ";
  EXPECT_EQ(page(q).items.at(0).role_id, second->id);
}

// Active assignments and workflow bindings of the project make members; paused ones and those
// of no project do not.
TEST_F(ProjectRoleWorkTest, AssignmentsAndBindingsOfTheProjectMakeMembers) {
  // ASSERT needs a function that returns void, so this lambda records a failure with EXPECT and
  // returns an empty id.
  auto role = [&](std::string title) {
    auto made = create_company_role_in_center({.company_id = company_, .title = title});
    EXPECT_TRUE(made) << made.error().text();
    return made ? made->id : std::string();
  };
  const std::string assigned = role("Assigned"), bound = role("Bound"), paused = role("Paused"),
                    elsewhere = role("Elsewhere");
  auto db = storage::open_app_database();
  ASSERT_TRUE(db);
  for (const auto& [id, status] : {std::pair{assigned, "active"}, std::pair{paused, "paused"}}) {
    auto made = create_agent_assignment(
        *db, CreateAgentAssignmentInput{.tenant_id = tenant_.tenant_id,
                                        .company_id = company_,
                                        .company_role_id = id,
                                        .assignment_kind = "workflow",
                                        .target_ref = "wf",
                                        .target_name = "T",
                                        .status = status,
                                        .created_by = tenant_.owner_user_id,
                                        .updated_by = tenant_.owner_user_id,
                                        .project_id = project_});
    ASSERT_TRUE(made) << made.error().text();
  }
  // The second value is ready-made SQL, either a quoted id or the bare word NULL, because it goes
  // into the statement without quotes of its own.
  for (const auto& [id, project] :
       {std::pair{bound, fmt::format("'{}'", project_)}, std::pair{elsewhere, std::string("NULL")}}) {
    // The role id also forms the binding id, which keeps the ids of the two rows apart.
    exec(fmt::format(
        "INSERT INTO workflow_bindings (id, tenant_id, company_id, project_id, company_role_id, "
        "workflow_id, binding_kind, trigger_mode, status, created_by, updated_by, created_at, "
        "updated_at) VALUES ('b-{0}', '{1}', '{2}', {3}, '{0}', 'wf', 'role', 'manual', 'active', "
        "'{4}', '{4}', 't', 't')",
        id, tenant_.tenant_id, company_, project, tenant_.owner_user_id));
  }
  std::map<std::string, std::vector<std::string>> got;
  for (const auto& e : page().items) got[e.role_title] = e.membership_sources;
  // The whole map is compared, so "Paused" and "Elsewhere" would be caught if they appeared, and
  // each member has just the one source that made it a member.
  EXPECT_EQ(got, (std::map<std::string, std::vector<std::string>>{
                     {"Writer", {"project_owner"}},
                     {"Assigned", {"assignment"}},
                     {"Bound", {"workflow_binding"}}}));
}

TEST_F(ProjectRoleWorkTest, ABlankOrUnknownProjectFails) {
  ProjectRoleWorkQuery q;
  q.project_id = "  ";
  // Calls the builder directly, because page() treats a failed build as a test failure.
  auto blank = build_project_role_work_list(q, sources_);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "Project Role work query requires projectId");
  q.project_id = "no-such-project";
  EXPECT_FALSE(build_project_role_work_list(q, sources_));
}

}  // namespace
}  // namespace nuvra::domain::company
