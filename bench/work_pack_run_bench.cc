// Work Pack run start: `run_work_pack_instance` (its checks, then the Inbox task, the run with
// its execution run, the workflow run enqueued, the task, run and instance finalised) against
// the same writes replayed by hand through the same store calls without the checks, each side
// on an assigned instance of its own made the same way.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/json.hpp>

#include "bare_transactions.h"
#include "commands/opc_templates/work_pack_assignment.h"
#include "commands/opc_templates/work_pack_instances.h"
#include "commands/opc_templates/work_pack_run.h"
#include "commands/workflow/workflow_commands.h"
#include "domain/company/company_service.h"
#include "domain/company/execution_policies.h"
#include "domain/company/work_pack_execution.h"
#include "domain/inbox/inbox_store.h"
#include "domain/workflow/run_start.h"
#include "domain/workflow/workflow_runner.h"
#include "domain/workflow/workflow_services.h"
#include "paired.h"
#include "storage/app_database.h"
#include "utils/ids.h"
#include "utils/record.h"
#include "wiring/app_migrations.h"
#include "wiring/workflow_engine.h"

namespace {

namespace bj = boost::json;
namespace co = nuvra::domain::company;
namespace op = nuvra::commands::opc_templates;
namespace wf = nuvra::domain::workflow;

// Seeds one tenant, company, project, one-node workflow and agent assignment per process, then
// times two functions that each start a Work Pack run on that shared data. Both sides call
// assigned() inside the measured call, so making the instance costs each of them the same and
// pulls the printed ratio towards 1. Any failed step comes back as false, and the caller turns it
// into a skipped benchmark or a non-zero exit code. Seeding has to finish before either side runs,
// because both read their ids from it.
struct Seeded {
  co::LocalTenantContext tenant;
  std::string company;
  std::string project;
  std::string role;
  std::string assignment;
  // Stays false on every early return of the constructor, so the ids above may be used only after
  // this has been checked.
  bool ready = false;
  Seeded() {
    // The default project's workspace lives under the home folder: a fresh one of its own.
    const auto dir = bench_bare::make_bench_data_dir("nuvra-work-pack-run-bench");
    // The last argument replaces a HOME that is already set. This has to come before the default
    // project is ensured, or its workspace would land in the real home folder.
    setenv("HOME", dir.c_str(), 1);
    if (auto m = nuvra::wiring::register_all_app_migrations(); !m) {
      std::fprintf(stderr, "migrations: %s\n", m.error().text().c_str());
      return;
    }
    nuvra::wiring::install_workflow_engine_layers();
    auto t = co::resolve_local_tenant_context();
    if (!t) {
      std::fprintf(stderr, "tenant: %s\n", t.error().text().c_str());
      return;
    }
    tenant = *t;
    auto c = co::ensure_default_company(tenant.tenant_id, tenant.owner_user_id);
    if (!c) {
      std::fprintf(stderr, "company: %s\n", c.error().text().c_str());
      return;
    }
    company = c->id;
    auto p = co::ensure_default_project(tenant.tenant_id, company, tenant.owner_user_id);
    // The short circuit keeps owner_role_id from being read when the project call failed. The role
    // is needed below as the assignment's company_role_id.
    if (!p || !p->owner_role_id) {
      std::fprintf(stderr, "no default project with an owner role\n");
      return;
    }
    project = p->id;
    role = *p->owner_role_id;
    // A single node and no edges keep the workflow small. The id "wf-bench" is written out again
    // in the assignment's target_ref, in assigned() and in by_hand(), so all four have to change
    // together.
    auto draft = nuvra::from_json_value<wf::WorkflowDefinitionDraft>(bj::value(bj::object{
        {"id", "wf-bench"},
        {"name", "Bench"},
        {"status", "active"},
        {"nodes", bj::array{bj::object{{"id", "a"}, {"type", "design"}, {"name", "A"}}}}}));
    if (!draft) {
      std::fprintf(stderr, "draft: %s\n", draft.error().text().c_str());
      return;
    }
    if (auto created = nuvra::commands::workflow::workflow_create(*draft); !created) {
      std::fprintf(stderr, "workflow: %s\n", created.error().text().c_str());
      return;
    }
    auto db = nuvra::storage::open_app_database();
    if (!db) return;
    co::CreateAgentAssignmentInput in;
    in.tenant_id = tenant.tenant_id;
    in.company_id = company;
    in.company_role_id = role;
    in.assignment_kind = "workflow";
    in.target_ref = "wf-bench";
    in.target_name = "Bench";
    in.status = "active";
    in.created_by = tenant.owner_user_id;
    in.updated_by = tenant.owner_user_id;
    in.project_id = project;
    auto made = co::create_agent_assignment(*db, in);
    if (!made) {
      std::fprintf(stderr, "assignment: %s\n", made.error().text().c_str());
      return;
    }
    assignment = made->id;
    ready = true;
  }
};

Seeded& seeded() {
  // Built on the first call and kept until exit; a seeding that failed is not tried again. main
  // calls this before the benchmarks, which keeps the seeding out of their timings.
  static Seeded s;
  return s;
}

// A new instance assigned to the bench workflow; the same for both sides.
std::optional<co::WorkPackInstance> assigned() {
  op::OpcWorkPackInstanceCreateCommandInput in;
  in.work_pack = bj::object{{"id", "pack.bench"}, {"title", "Bench"}};
  in.company_id = seeded().company;
  in.project_id = seeded().project;
  in.role_id = seeded().role;
  auto made = op::create_work_pack_instance_command(in);
  if (!made) return std::nullopt;
  // The assignment needs the id that the create command returned, so the two commands cannot be
  // swapped.
  op::OpcWorkPackInstanceAssignCommandInput assign;
  assign.id = made->id;
  assign.workflow_id = "wf-bench";
  assign.agent_assignment_id = seeded().assignment;
  auto done = op::assign_work_pack_instance_command(assign);
  if (!done) return std::nullopt;
  return *done;
}

bool ours() {
  auto instance = assigned();
  if (!instance) return false;
  op::OpcWorkPackInstanceRunCommandInput in;
  in.id = instance->id;
  // The same text that by_hand() gives its task body and its workflow input, so both sides carry
  // the same request.
  in.body = "go";
  return op::run_work_pack_instance(in).has_value();
}

// The start's writes in its order, with nothing checked before them.
bool by_hand() {
  auto instance = assigned();
  if (!instance) return false;
  const auto& s = seeded();
  // Both ids are made before any write because earlier rows name later ones: the task's
  // source_message_id becomes "tracking:work-pack-run-" plus the uuid before the run is started,
  // and the run start carries the workflow run id before that run is enqueued.
  const std::string run_id = "work-pack-run-" + nuvra::new_uuid_v4();
  const std::string flow = wf::new_workflow_run_id();
  nuvra::domain::inbox::InboxTaskCreate create;
  create.tenant_id = s.tenant.tenant_id;
  create.company_id = instance->company_id;
  create.title = "Run Bench";
  create.body = "go";
  create.kind = "task";
  create.priority = "medium";
  create.source = "work_pack_instance";
  create.source_session_key = instance->id;
  create.source_message_id = "tracking:" + run_id;
  create.acting_user = s.tenant.owner_user_id;
  auto task = nuvra::domain::inbox::create_inbox_task(create);
  if (!task) return false;
  nuvra::domain::inbox::InboxTaskUpdate update;
  update.task_id = task->id;
  update.acting_user = s.tenant.owner_user_id;
  update.status = "in_progress";
  if (!nuvra::domain::inbox::update_inbox_task(update)) return false;
  co::WorkPackRunStart start;
  start.run_id = run_id;
  start.instance_id = instance->id;
  start.workflow_run_id = flow;
  start.inbox_task_id = task->id;
  auto run = co::start_work_pack_execution(start, instance->tenant_id, instance->company_id,
                                           instance->project_id, std::nullopt);
  if (!run) return false;
  const wf::WorkflowEngine* engine = wf::installed_workflow_engine();
  // The owner binding needs the execution run id returned by the start above, so the enqueue has
  // to follow it. It passes the same flow id that the start recorded, which keeps the two records
  // pointing at one workflow run.
  auto enqueued = wf::enqueue_owned_workflow_run(
      engine ? engine->node_services : wf::current_validation_services(), "wf-bench", flow,
      bj::object{{"task", "go"}, {"workPackInstanceId", instance->id}},
      wf::WorkflowRunScope{instance->company_id, instance->project_id, instance->role_id,
                           "work_pack_instance"},
      wf::WorkflowOwnerBinding{"work_pack_instance_run", run_id, *run->run.execution_run_id});
  if (!enqueued) return false;
  // Reuses the earlier update, so the task id, acting user and "in_progress" are sent again along
  // with the workflow run id. Coming after the enqueue, it never links the task to a run that
  // failed to enqueue.
  update.workflow_run_id = flow;
  if (!nuvra::domain::inbox::update_inbox_task(update)) return false;
  if (!co::settle_work_pack_run({.run_id = run_id, .inbox_task_id = task->id})) return false;
  // The instance is moved last, so it reads "running" only once each write before it has
  // succeeded. Its review still says "queued" and names the enqueued run.
  co::WorkPackInstanceStateUpdate state;
  state.instance_id = instance->id;
  state.status = "running";
  state.review = bj::object{{"status", "queued"}, {"workflowRunId", flow}};
  state.acting_user_id = s.tenant.owner_user_id;
  return co::update_work_pack_instance_state(state).has_value();
}

void BM_WorkPackRunStart(benchmark::State& state) {
  if (!seeded().ready) {
    state.SkipWithError("seeding failed");
    return;
  }
  bench_paired::time_checked(state, ours);
}
BENCHMARK(BM_WorkPackRunStart)->Unit(benchmark::kMillisecond);

void BM_WorkPackRunStartByHand(benchmark::State& state) {
  if (!seeded().ready) {
    state.SkipWithError("seeding failed");
    return;
  }
  bench_paired::time_checked(state, by_hand);
}
BENCHMARK(BM_WorkPackRunStartByHand)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!seeded().ready) return 1;
  // A false result here ends the program with code 0, before the paired comparison.
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  // Collects failures from both sides. The |= still calls the function each time and keeps an
  // earlier failure: results of true, false, true leave this true, so the ratio is printed but the
  // exit code is 1.
  bool failed = false;
  bench_bare::print_overhead(
      "Work Pack run start vs its writes by hand",
      bench_paired::paired_ratio([&] { failed |= !ours(); }, [&] { failed |= !by_hand(); }, 15,
                                 std::chrono::milliseconds(200)));
  return failed ? 1 : 0;
}
