/*
 * Turns one request into a published report or a coded error. execute_research_pack builds the
 * plan, and each call of run_research_wave blocks until its threads are joined, so replanning
 * reads finished outcomes. Results of all waves gather in one list, in wave order and by task id
 * within a wave, and that order carries over to the routes, the failure code and the dossier. A
 * failure to plan, build the dossier or publish ends the run with an error result that carries no
 * artifact.
 */
#include "domain/domain_pack_executors/research/research_executor.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/json.hpp>

#include "domain/domain_pack_executors/research/research_contract.h"
#include "domain/domain_pack_executors/research/research_publication.h"
#include "domain/knowledge/research/research_dossier.h"
#include "domain/knowledge/research/research_planning.h"

namespace nuvra::domain::domain_pack_executors::research {
namespace {

namespace bj = boost::json;
namespace kr = knowledge::research;
namespace wfe = workflow_expressions;

wfe::DomainPackResult run_error(std::string code, std::string message) {
  wfe::DomainPackResult r;
  r.error = {std::move(code), std::move(message)};
  return r;
}

}  // namespace

std::vector<ResearchWaveResult> run_research_wave(const ResearchPlan& plan,
                                                  const std::vector<ResearchTask>& tasks,
                                                  const wfe::DomainPackRequest& request,
                                                  const RunConnectionCapability& run_capability) {
  // A limit of 0 would leave no permit to hand out, so the pool gets at least one.
  ResearchPermitPool pool(std::max<std::uint32_t>(plan.concurrency_limit, 1));
  std::mutex mutex;
  std::vector<ResearchWaveResult> results;
  {
    // Leaving this block destroys the jthreads, which joins them. The sort and return below can
    // then use results without the lock, and the pool, mutex and list outlive the threads that
    // refer to them.
    std::vector<std::jthread> workers;
    workers.reserve(tasks.size());
    for (const ResearchTask& task : tasks) {
      workers.emplace_back([&, task] {
        // A task that throws yields nothing; the wave goes on with the others.
        try {
          // The search runs outside the lock and only the append is guarded; locking earlier would
          // make the tasks run one by one.
          ResearchWaveResult result = run_research_task(plan, task, request, pool, run_capability);
          std::lock_guard lock(mutex);
          results.push_back(std::move(result));
        } catch (...) {
        }
      });
    }
  }
  // Threads append in the order they finish, which can differ between runs; sorting gives the
  // later steps a fixed order.
  std::stable_sort(results.begin(), results.end(),
                   [](const ResearchWaveResult& a, const ResearchWaveResult& b) {
                     return a.outcome.task_id < b.outcome.task_id;
                   });
  return results;
}

std::string research_failure_code(const std::vector<ResearchTaskOutcome>& outcomes) {
  std::optional<std::string> code;
  for (const ResearchTaskOutcome& o : outcomes) {
    // Outcomes without a blocker, or with a code that is no connection failure, have no say. Two
    // timeouts and an invalid input still give the timeout code.
    if (!o.blocker_code || !is_connection_failure_code(*o.blocker_code)) continue;
    if (code && *code != *o.blocker_code) return "research_search_execute_failed";
    code = *o.blocker_code;
  }
  return code.value_or("research_search_execute_failed");
}

wfe::DomainPackResult execute_research_pack(wfe::DomainPackRequest request,
                                            const RunConnectionCapability& run_capability) {
  auto planned = kr::build_research_plan(request.parameters);
  if (!planned) return run_error("research_brief_invalid", planned.error().text());
  const ResearchPlan& plan = *planned;

  std::vector<ResearchWaveResult> all = run_research_wave(plan, plan.tasks, request, run_capability);
  std::vector<ResearchTaskOutcome> last;
  for (const auto& r : all) last.push_back(r.outcome);
  std::uint64_t replan_count = 0;
  // Each wave replans from the outcomes of the wave before, not from all so far. A limit of 0
  // skips the loop.
  for (std::uint32_t wave = 1; wave <= plan.max_replan_waves; ++wave) {
    const std::vector<ResearchTask> tasks = kr::build_replan_tasks(plan, last, wave);
    if (tasks.empty()) break;
    replan_count += tasks.size();
    std::vector<ResearchWaveResult> results = run_research_wave(plan, tasks, request, run_capability);
    last.clear();
    for (auto& r : results) {
      // Copied before the result is moved into the full list; the other order would read a
      // moved-from value.
      last.push_back(r.outcome);
      all.push_back(std::move(r));
    }
  }

  std::vector<ResearchTaskOutcome> outcomes;
  bj::array routes;
  // Empties the results in all, which must not be read after this loop. A result without a route
  // adds none, so routes can be shorter than outcomes.
  for (auto& r : all) {
    if (r.route) routes.push_back(std::move(*r.route));
    outcomes.push_back(std::move(r.outcome));
  }
  const bj::value search_route =
      bj::object{{"strategy", "bounded_parallel_research_executor"}, {"routes", std::move(routes)}};
  // Becomes the error code if no dossier can be built; the dossier's own error supplies just the
  // message.
  const std::string failure = research_failure_code(outcomes);
  auto dossier = kr::build_research_dossier(plan, outcomes);
  if (!dossier) return run_error(failure, dossier.error().text());
  auto published = compile_research_report(request, *dossier, search_route);
  if (!published) return run_error(published.error().code, published.error().message);

  // Modes other than quick are reported as deep_research; researchMode keeps the exact one.
  const bool quick = plan.mode == kr::ResearchMode::kQuick;
  bj::object output{
      {"capabilityId", request.capability_id},
      {"capabilityRunId", request.invocation_ref},
      {"workflowEntry", kResearchOperationId},
      {"searchCapabilityId", "web.search"},
      {"searchRequest", bj::object{{"mode", quick ? "quick" : "deep_research"},
                                   {"researchMode", kr::research_mode_wire_name(plan.mode)},
                                   {"taskBudget", plan.task_budget},
                                   {"concurrencyLimit", plan.concurrency_limit},
                                   {"replanTaskCount", replan_count}}},
  };
  // Copied in last, so a summary key that output already has replaces its value.
  for (const auto& [key, value] : published->summary.as_object()) output[key] = value;

  wfe::DomainPackResult result;
  result.output = std::move(output);
  result.artifacts.push_back(std::move(published->artifact));
  result.produced_capability_id = std::string(kResearchWorkflowCapabilityId);
  return result;
}

wfe::DomainPackDescriptor ResearchExecutor::descriptor() const {
  return research_executor_contract();
}

wfe::DomainPackResult ResearchExecutor::execute(wfe::DomainPackRequest request) const {
  return execute_research_pack(std::move(request), run_capability_);
}

}  // namespace nuvra::domain::domain_pack_executors::research
