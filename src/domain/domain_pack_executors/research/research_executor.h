// The research domain pack executor: a brief becomes a plan, its tasks run in waves of bounded
// parallelism, evidence gaps become replan waves, the outcomes become the dossier, and the
// report is published as a live artifact. Holds no state of its own between runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/domain_pack_executors/research/research_task_executor.h"
#include "domain/workflow_expressions/domain_packs.h"

namespace nuvra::domain::domain_pack_executors::research {

// Every task of the wave at once, at most the plan's concurrency limit working; the results
// sorted by task id (byte order, stable).
std::vector<ResearchWaveResult> run_research_wave(
    const ResearchPlan& plan, const std::vector<ResearchTask>& tasks,
    const workflow_expressions::DomainPackRequest& request,
    const RunConnectionCapability& run_capability);

// The one connection code every connection-failed outcome shares, else
// "research_search_execute_failed".
std::string research_failure_code(const std::vector<ResearchTaskOutcome>& outcomes);

class ResearchExecutor final : public workflow_expressions::DomainPackExecutor {
 public:
  explicit ResearchExecutor(RunConnectionCapability run_capability)
      : run_capability_(std::move(run_capability)) {}
  workflow_expressions::DomainPackDescriptor descriptor() const override;
  workflow_expressions::DomainPackResult execute(
      workflow_expressions::DomainPackRequest request) const override;

 private:
  RunConnectionCapability run_capability_;
};

workflow_expressions::DomainPackResult execute_research_pack(
    workflow_expressions::DomainPackRequest request, const RunConnectionCapability& run_capability);

}  // namespace nuvra::domain::domain_pack_executors::research
