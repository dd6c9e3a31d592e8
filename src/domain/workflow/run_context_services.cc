// The stand-in run context services of a process whose skill, memory and triage layers are
// not wired.
#include "domain/workflow/run_context_services.h"

#include <boost/json/object.hpp>

namespace nuvra::domain::workflow {
namespace {

// Answers the run context calls without any subsystem behind them and without state: reads succeed
// with empty results, calls that would have to store or triage something return an error, and the
// two void hooks do nothing. Callers get it through the accessor below as one shared const object.
// Because the follow-up code logs such errors as warnings and goes on, a finished run is not held
// up by them.
class UnwiredRunContextServices : public WorkflowRunContextServices {
 public:
  // No governed skill is installed: nothing is selected, and the work scope is just as empty.
  Result<GovernedSkillScope> resolve_governed_skill_scope(
      const std::optional<std::string>&, const std::optional<std::string>&) const override {
    GovernedSkillScope scope;
    // The typed fields keep their defaults, so schema version 1 and the empty lists there agree
    // with this JSON form.
    scope.work_scope = boost::json::object{{"schemaVersion", 1},
                                           {"selectedRevisionRefs", boost::json::array()},
                                           {"selectedSkillIds", boost::json::array()},
                                           {"requiredCapabilityRefs", boost::json::array()},
                                           {"requiredCapabilityRefsBySkill", boost::json::object()},
                                           {"shadowedRevisionRefs", boost::json::array()},
                                           {"omissions", boost::json::array()}};
    return scope;
  }
  Result<std::vector<WorkflowMemoryEntry>> context_memory_for_account() const override {
    return std::vector<WorkflowMemoryEntry>{};
  }
  Result<WorkflowMemorySelection> select_context_memory(
      const WorkflowMemoryQuery&, const std::vector<WorkflowMemoryEntry>&) const override {
    return WorkflowMemorySelection{};
  }
  Status remember_workflow_run_summary(const WorkflowRunSummaryInput&) const override {
    return fail("context_memory_unavailable: no context memory store in this build");
  }
  // With no triage id returned, triage_workflow_terminal_event stops here and does not go on to
  // the Inbox automation.
  Result<std::string> triage_trigger_envelope(const WorkflowTriggerEvent&) const override {
    return fail("trigger_triage_unavailable: no trigger triage in this build");
  }
  Status apply_inbox_automation(std::string_view) const override {
    return fail("trigger_triage_unavailable: no Inbox automation in this build");
  }
  void sync_workflow_inbox_task(const WorkflowRunDetail&) const override {}
  void apply_workflow_default_event_rules(std::string_view) const override {}
};

}  // namespace

const WorkflowRunContextServices& unwired_run_context_services() {
  // Built on the first call; the language initializes a local static once even when several
  // threads arrive together.
  static const UnwiredRunContextServices services;
  return services;
}

}  // namespace nuvra::domain::workflow
