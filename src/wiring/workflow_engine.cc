// The layers of the workflow engine, composed outermost first: the agent-step cycle (and the
// run's skill scope), input rendering and conditions, then capability dispatch (with for-each
// fan-out).
#include "wiring/workflow_engine.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "commands/capability_runtime/media_generation_submission.h"
#include "commands/connectors/workflow_capability_projection.h"
#include "commands/context_memory/memory_scope.h"
#include "commands/scheduled_tasks/inbox_triage.h"
#include "commands/skills/registry_skill_catalog.h"
#include "commands/skills/skill_visibility.h"
#include "commands/skills/work_scope.h"
#include "commands/workflow/capability_routes.h"
#include "commands/workflow/connection_routes.h"
#include "commands/workflow/delivery.h"
#include "commands/workflow/image_cutout.h"
#include "commands/workflow/installed_capability_catalog.h"
#include "commands/workflow/live_artifact_nodes.h"
#include "commands/workflow/media_completion.h"
#include "commands/workflow/personal_brief_execution.h"
#include "commands/workflow/personal_brief_program_services.h"
#include "commands/workflow/personal_brief_route.h"
#include "commands/workflow/vector_cover.h"
#include "domain/app_capsule_workflow/app_capsule_capabilities.h"
#include "domain/chat_store/run_lifecycle.h"
#include "domain/command_runs/workflow_commands.h"
#include "domain/context_memory/services/memory_services.h"
#include "domain/context_memory/services/workflow_memory.h"
#include "domain/live_artifacts/artifact_refs.h"
#include "domain/runtime_layer/skill_runner.h"
#include "domain/workflow/agent_steps.h"
#include "domain/workflow/default_event_rules.h"
#include "domain/workflow/node_predicates.h"
#include "domain/workflow/run_start.h"
#include "domain/workflow/workflow_runner.h"
#include "domain/workflow/workflow_services.h"
#include "domain/workflow_capabilities/capability_dispatcher.h"
#include "domain/workflow_capabilities/capability_validation_services.h"
#include "domain/workflow_capabilities/command_policy_commands.h"
#include "domain/workflow_capabilities/completion_contracts.h"
#include "domain/workflow_capabilities/computer_gui.h"
#include "domain/workflow_capabilities/local_steps.h"
#include "domain/workflow_capabilities/mcp_route.h"
#include "domain/workflow_capabilities/node_inputs.h"
#include "domain/workflow_expressions/data_transform.h"
#include "domain/workflow_expressions/domain_packs.h"
#include "domain/workflow_expressions/each_item.h"
#include "domain/workflow_expressions/expression_services.h"
#include "storage/app_database.h"

namespace nuvra::wiring {
namespace {

namespace wf = domain::workflow;
namespace skills = commands::skills;
namespace caps = domain::workflow_capabilities;
namespace expr = domain::workflow_expressions;

// Lets the capability dispatcher run data transforms through its own interface while the work is
// done by the expression code. It holds no state, so one instance can serve every node.
class ExpressionTransformEngine final : public caps::DataTransformEngine {
 public:
  Result<boost::json::value> apply_data_transform(const boost::json::value& spec,
                                                  const boost::json::value& input) const override {
    return expr::apply_data_transform(spec, input);
  }
};

// A step's output or its error as the node's outcome.
template <class StepResult>
wf::NodeOutcome step_outcome(StepResult done) {
  // The result must behave like std::expected: its error has a code and a message, its value an
  // output, logs and artifacts. A failed step gives an outcome with no output, which
  // step_completion_evidence relies on; a successful one has an empty failure in second place.
  if (!done) return {std::nullopt, wf::NodeFailure{done.error().code, done.error().message}};
  return {std::move(done->output), std::nullopt, std::move(done->logs), std::move(done->artifacts)};
}

// The live-artifact node types run their own steps over the live artifact store.
wf::NodeOutcome run_live_artifact_node_kind(commands::workflow::LiveArtifactNodeKind kind,
                                            const wf::NodeAttempt& attempt) {
  namespace cw = commands::workflow;
  const cw::LiveArtifactNodeCall call{attempt.node, attempt.detail.run, attempt.detail.approvals,
                                      attempt.input, attempt.attempt};
  // The last arm takes whatever is neither kCreate nor kRefresh, so a further kind would run as an
  // update unless it gets an arm of its own.
  return step_outcome(
      kind == cw::LiveArtifactNodeKind::kCreate    ? cw::create_live_artifact_from_node(call)
      : kind == cw::LiveArtifactNodeKind::kRefresh ? cw::run_live_artifact_node(call)
                                                   : cw::update_live_artifact_from_node(call));
}

// The innermost layer: each node goes to the executor its route names. Only capability and
// delivery nodes reach the dispatcher (a node with `config.eachItem` once per item in order);
// design nodes gather their context, and every type no executor claims is a control step, which
// passes trigger and approval nodes and refuses the rest.
class CapabilityRuntime final : public wf::WorkflowRuntimeServices {
 public:
  // Both arguments are kept as references, so their owner must outlive this object. WiredEngine
  // sees to that by declaring them as members ahead of it.
  CapabilityRuntime(const caps::CapabilityDispatchServices& dispatch,
                    const wf::WorkflowRunContextServices& run_context)
      : dispatch_(dispatch), run_context_(run_context) {}

  // Inputs and conditions are answered by the expression layer around this one.
  Result<boost::json::value> resolve_node_input(const wf::WorkflowRunDetail&,
                                                const wf::WorkflowNode&) const override {
    // Getting here means that a caller went round the expression layer. An error stops the node
    // instead of running it on unresolved input.
    return fail("workflow_engine_unavailable: node inputs are not resolved here");
  }
  Result<bool> evaluate_workflow_condition(std::string_view,
                                           const wf::WorkflowRunDetail&) const override {
    return fail("workflow_engine_unavailable: conditions are not evaluated here");
  }

  bool capability_node_requires_approval(const wf::WorkflowNode& node) const override {
    // The command runner route asks the same function with the same dispatch services, so the
    // engine and that route agree on whether a node needs approval.
    return caps::capability_node_requires_approval(dispatch_, node);
  }

  wf::NodeOutcome execute_node(const wf::NodeAttempt& attempt) const override {
    using Route = wf::WorkflowNodeRoute;
    using Kind = commands::workflow::LiveArtifactNodeKind;
    // The two routes that break end in the control step below the switch. An agent step that
    // reaches this layer is therefore not run as a capability. There is no default label, so a
    // compiler can warn about a route without a case.
    switch (attempt.route) {
      case Route::kEachItem:
        return run_each_item(attempt);
      case Route::kDesign:
        return step_outcome(caps::capture_design_context(attempt.node, attempt.input));
      case Route::kCapability:
        return caps::execute_capability_node(dispatch_, attempt);
      case Route::kLiveArtifactCreate:
        return run_live_artifact_node_kind(Kind::kCreate, attempt);
      case Route::kLiveArtifactRefresh:
        return run_live_artifact_node_kind(Kind::kRefresh, attempt);
      case Route::kLiveArtifactUpdate:
        return run_live_artifact_node_kind(Kind::kUpdate, attempt);
      case Route::kAgentStep:
      case Route::kNoExecutor:
        break;
    }
    return step_outcome(caps::complete_control_step(attempt.node, attempt.input));
  }

  bool is_effectful_capability(std::string_view capability_id) const override {
    return caps::is_effectful_capability(capability_id);
  }
  std::optional<std::string> step_completion_evidence(
      const wf::WorkflowNode& node, const wf::NodeOutcome& outcome) const override {
    // A failed outcome has no output, so it is answered before the dereference below.
    if (!outcome.output) return std::nullopt;
    return caps::step_completion_evidence(node, *outcome.output);
  }
  const wf::WorkflowRunContextServices& run_context_services() const override {
    return run_context_;
  }

 private:
  // Runs the capability once per item and folds the results into one node outcome. Three cases
  // leave early: a setting that does not parse, an empty setting, which is routed again by node
  // type, and a database that does not open. The first and the last become node failures with
  // their own codes.
  wf::NodeOutcome run_each_item(const wf::NodeAttempt& attempt) const {
    // The result has two levels: no value means the setting is invalid, while a value holding an
    // empty optional means there is no fan-out. Both must be tested before the settings count as
    // present.
    auto settings = expr::parse_each_item_spec(attempt.node);
    if (!settings) {
      return {std::nullopt, wf::NodeFailure{"each_item_invalid", settings.error().text()}};
    }
    if (!*settings) {
      // An empty setting is no fan-out: the node takes the route of its type.
      wf::WorkflowNode plain = attempt.node;
      // The setting is cleared on a copy, as the attempt is const, and the route is worked out
      // from that copy. If the answer were kEachItem again, execute_node and this method would
      // call each other without end.
      plain.config.each_item.reset();
      wf::NodeAttempt by_type = attempt;
      // Only the route changes; by_type still carries the node as it came, with its each_item
      // setting.
      by_type.route = wf::workflow_node_route(plain, false);
      return execute_node(by_type);
    }
    // Opened once, before the first item, and used by every item's dispatch. If it fails, no item
    // has run.
    auto db = storage::open_app_database();
    if (!db) {
      return {std::nullopt, wf::NodeFailure{"capability_run_create_failed", db.error().text()}};
    }
    // The callback gets one item at a time, and that item takes the place of the attempt's input.
    // With items "a" and "b" on attempt 2, the capability is dispatched with input "a" and then
    // with "b", both times with the same node, run, approvals and attempt number 2.
    expr::CapabilityStepOutcome done = expr::run_each_item_node(
        attempt.node, attempt.input,
        [&](const boost::json::value& item) -> expr::CapabilityStepOutcome {
          auto one = caps::dispatch_workflow_capability(
              *db, dispatch_,
              {attempt.node, attempt.detail.run, attempt.detail.approvals, item, attempt.attempt});
          // The dispatcher and the fan-out have separate error types, so code and message are
          // carried over by hand; the fan-out then decides what a failed item means for the node.
          if (!one) {
            return std::unexpected(
                expr::CapabilityStepFailure{one.error().code, one.error().message});
          }
          return expr::CapabilityStepOutput{std::move(one->output), std::move(one->logs),
                                            std::move(one->artifacts)};
        });
    return step_outcome(std::move(done));
  }

  // References, not copies: the command runner route reads the same dispatch object through
  // WiredEngine.
  const caps::CapabilityDispatchServices& dispatch_;
  const wf::WorkflowRunContextServices& run_context_;
};

// A run's skill scope from the skill store's governance for the "workflow" surface, with its
// work scope record; its memory admission reads the current user's context memory; run
// summaries and trigger triage go into the context memory; a finished run meets the company's
// default event rules.
class SkillScopeRunContext final : public wf::WorkflowRunContextServices {
 public:
  // Loads the skill store's governance for the project and role, either of which may be absent,
  // and copies it into the workflow domain's own type. A load that fails is returned as the error,
  // so a run never gets a partly filled scope.
  Result<wf::GovernedSkillScope> resolve_governed_skill_scope(
      const std::optional<std::string>& project_id,
      const std::optional<std::string>& role_id) const override {
    skills::SkillVisibilityScope scope;
    scope.project_id = project_id;
    scope.company_role_id = role_id;
    NUVRA_TRY_LET(skills::SurfaceSkillGovernance governance,
                  skills::load_surface_skill_governance("workflow", scope));
    wf::GovernedSkillScope out;
    out.schema_version = governance.schema_version;
    out.selected_revision_refs = governance.selected_revision_refs;
    out.selected_skill_ids = governance.selected_skill_ids;
    out.required_capability_refs = governance.required_capability_refs;
    out.required_capability_refs_by_skill = governance.required_capability_refs_by_skill;
    out.shadowed_revision_refs = governance.shadowed_revision_refs;
    // Omissions cross over as JSON objects with the keys reasonCode and revisionRef, so a change
    // to either key changes what readers of the scope find.
    for (const skills::SkillRefOmission& o : governance.omissions) {
      out.omissions.emplace_back(
          boost::json::object{{"reasonCode", o.reason_code}, {"revisionRef", o.revision_ref}});
    }
    // Built from the governance itself rather than from the copy, so it does not depend on which
    // fields were copied above.
    out.work_scope = skills::build_work_scope_record(governance);
    return out;
  }
  Result<std::shared_ptr<const wf::WorkflowMemoryRecords>> context_memory_for_account()
      const override {
    // The account object owns what the next call reads, so it is held in a local until the records
    // have been read.
    NUVRA_TRY_LET(commands::context_memory::AccountMemoryStore account,
                  commands::context_memory::context_memory_for_account());
    return domain::context_memory::read_workflow_account_memory(account.store, account.local);
  }
  Result<wf::WorkflowMemorySelection> select_context_memory(
      const wf::WorkflowMemoryQuery& query,
      const wf::WorkflowMemoryRecords& records) const override {
    return domain::context_memory::select_workflow_context_memory(query, records);
  }
  Status remember_workflow_run_summary(const wf::WorkflowRunSummaryInput& summary) const override {
    return domain::context_memory::remember_run_summary(summary);
  }
  Result<std::string> triage_trigger_envelope(
      const wf::WorkflowTriggerEvent& event) const override {
    // Translates the workflow's event into the triage's type. Two names change on the way:
    // envelope_id becomes id, and metadata becomes payload. The company, project, workflow and run
    // ids move into the nested scope.
    domain::execution::TriggerEvent e;
    e.id = event.envelope_id;
    e.source_kind = event.source_kind;
    e.source_id = event.source_id;
    e.event_type = event.event_type;
    e.occurred_at = event.occurred_at;
    e.scope.company_id = event.company_id;
    e.scope.project_id = event.project_id;
    e.scope.workflow_id = event.workflow_id;
    e.scope.run_id = event.run_id;
    e.payload = event.metadata;
    NUVRA_TRY_LET(domain::execution::TriggerTriageResult triaged,
                  domain::execution::triage_trigger_envelope(
                      domain::context_memory::context_memory_record_store(), e));
    // Only the decision's id goes back to the workflow side; the rest of the triage result is
    // dropped here.
    return triaged.decision.id;
  }
  // The same automation the scheduled runs' hand-over applies; "no action" is a success.
  Status apply_inbox_automation(std::string_view triage_id) const override {
    NUVRA_TRY(commands::scheduled_tasks::apply_inbox_triage_automation(triage_id));
    return ok();
  }
  // This hook and the two after it return nothing, so a failure inside them cannot reach the
  // engine as a status.
  void sync_workflow_inbox_task(const wf::WorkflowRunDetail& detail) const override {
    wf::sync_workflow_inbox_task(detail.run);
  }
  void apply_workflow_default_event_rules(std::string_view run_id) const override {
    wf::apply_default_event_rules_logged(run_id);
  }
  void cleanup_execution_resources(std::string_view run_id,
                                   std::string_view status) const override {
    domain::chat_store::cleanup_execution_resources(run_id, "workflow", status);
  }
};

// Skill nodes meet the skill store: the governed scope for the "runtime" surface, and the
// installed skill's package as the skill stages inspect it.
class StoreSkills final : public wf::AgentStepSkillServices {
 public:
  // Loads governance as SkillScopeRunContext does, but for another surface, so the two can select
  // different skills for the same project and role. Only the selected ids are returned; omissions
  // and required capabilities are left behind.
  Result<std::vector<std::string>> resolve_runtime_skill_scope(
      const std::optional<std::string>& project_id,
      const std::optional<std::string>& role_id) const override {
    skills::SkillVisibilityScope scope;
    scope.project_id = project_id;
    scope.company_role_id = role_id;
    NUVRA_TRY_LET(skills::SurfaceSkillGovernance governance,
                  skills::load_surface_skill_governance("runtime", scope));
    return governance.selected_skill_ids;
  }
  Result<wf::AgentStepSkillState> inspect_skill_package(std::string_view skill_id) const override {
    skills::RegistrySkillCatalog catalog;
    NUVRA_TRY_LET(domain::runtime_layer::SkillPackageInspection inspected,
                  domain::runtime_layer::inspect_skill_package(catalog, skill_id));
    // The two flags are independent: an enabled skill whose package has one issue gives true and
    // false, a disabled one without issues gives false and true.
    return wf::AgentStepSkillState{inspected.skill.enabled, inspected.issues.empty()};
  }
};

// The outermost layer: everything goes to the layers below; agent-step nodes are handed to the
// assistant through the agent-step store, which the dispatcher's cycle reaches from here.
class AgentStepLayer final : public wf::WorkflowRuntimeServices {
 public:
  // The layer below is kept as a reference and must outlive this one, while the agent-step store
  // is a member, built here from the validation and skill services.
  AgentStepLayer(const wf::WorkflowRuntimeServices& rest,
                 const wf::WorkflowValidationServices& node_services,
                 const wf::AgentStepSkillServices& skills)
      : rest_(rest), store_(node_services, skills) {}
  Result<boost::json::value> resolve_node_input(const wf::WorkflowRunDetail& detail,
                                                const wf::WorkflowNode& node) const override {
    return rest_.resolve_node_input(detail, node);
  }
  Result<bool> evaluate_workflow_condition(std::string_view condition,
                                           const wf::WorkflowRunDetail& detail) const override {
    return rest_.evaluate_workflow_condition(condition, detail);
  }
  bool capability_node_requires_approval(const wf::WorkflowNode& node) const override {
    return rest_.capability_node_requires_approval(node);
  }
  // Agent-step nodes are not caught here. An attempt passed to this method goes down unchanged;
  // the store is reached through agent_steps instead.
  wf::NodeOutcome execute_node(const wf::NodeAttempt& attempt) const override {
    return rest_.execute_node(attempt);
  }
  bool is_effectful_capability(std::string_view capability_id) const override {
    return rest_.is_effectful_capability(capability_id);
  }
  std::optional<std::string> step_completion_evidence(
      const wf::WorkflowNode& node, const wf::NodeOutcome& outcome) const override {
    return rest_.step_completion_evidence(node, outcome);
  }
  // Points into this object, so the pointer is good for as long as the layer lives. This is the
  // one answer the layer gives itself; its other methods forward to rest_.
  const wf::WorkflowAgentStepServices* agent_steps() const override { return &store_; }
  const wf::WorkflowRunContextServices& run_context_services() const override {
    return rest_.run_context_services();
  }

 private:
  const wf::WorkflowRuntimeServices& rest_;
  wf::WorkflowAgentStepStore store_;
};

// The catalogue with what the installed plugins contribute; the connection projection is the
// connections' cached one.
caps::CapabilityProjectionSources installed_projection_sources() {
  caps::CapabilityProjectionSources s;
  s.catalog = &commands::workflow::build_capability_catalog;
  // Runs when the projection is asked for, not while the engine is wired, so connections added
  // later can show up. A rebuild that fails is passed on as an error rather than as an empty
  // projection.
  s.connection_projection = []() -> Result<wf::ConnectionCapabilityProjection> {
    NUVRA_TRY_LET(commands::connectors::SharedWorkflowCapabilityProjection built,
                  commands::connectors::rebuild_workflow_capability_projection());
    wf::ConnectionCapabilityProjection out;
    for (const auto& c : built->capabilities) {
      // The braces fill the entry by position, so the order here must match the order of the
      // struct's fields; a field inserted in the middle there has to be inserted here as well.
      out.entries.push_back({c.source_kind, c.instance_id, c.source_capability_id,
                             c.mapped_capability_id, c.target_id, c.workflow_route, c.connector_id,
                             c.channel_id, c.grant_id, c.grant_scope_kind, c.grant_scope_id,
                             c.resource_id, c.resource_kind, c.runtime_status,
                             c.execution_allowed});
      // The two names are set on the entry just pushed, so these lines must stay directly after
      // the push_back, inside the loop.
      out.entries.back().instance_name = c.instance_name;
      out.entries.back().display_name = c.display_name;
    }
    for (const auto& d : built->diagnostics) {
      out.diagnostics.push_back({d.reason_code, d.message, d.instance_id, d.capability_id});
    }
    return out;
  };
  return s;
}

// Holds the whole engine as one object whose members refer to each other. Members are initialised
// in the order they are declared, so each stands below those it is built from, and moving one up
// would hand out a reference to something not yet built. An object of this type must stay where it
// was made: a copy would still point into the first. A call goes from engine to runtime, inputs,
// capabilities and then the dispatcher.
struct WiredEngine {
  caps::CapabilityValidationServices capability_checks{wf::unwired_validation_services(),
                                                       installed_projection_sources()};
  // Wraps the capability checks, so the engine and the agent-step store, which both get this
  // object, validate nodes through the same two layers.
  expr::ExpressionValidationServices validation{capability_checks};
  ExpressionTransformEngine transforms;
  // The lambda is called on the spot and its result becomes the member. It captures this to take
  // the address of transforms, which is why transforms is declared first.
  caps::CapabilityDispatchServices dispatch = [this] {
    caps::CapabilityDispatchServices s;
    s.transform_engine = &transforms;
    // Each route key is paired with the function that runs its capabilities. emplace does not
    // replace an entry that is already there, so a key added twice would not take its later
    // handler.
    s.routes.emplace(std::string(caps::route_key::kMcp), &caps::run_mcp_tool_capability);
    s.routes.emplace(std::string(caps::route_key::kImageCutout),
                     &commands::workflow::run_image_cutout_capability);
    // The connection action is fetched once, when the engine is wired, and lives inside the
    // handler from then on.
    s.routes.emplace(
        std::string(caps::route_key::kAppCapsule),
        [capsules =
             domain::app_capsule_workflow::AppCapsuleCapabilityServices{
                 commands::workflow::default_connection_route_services().run_connection_action}](
            const caps::CapabilityCallContext& ctx) {
          return domain::app_capsule_workflow::dispatch_app_capsule_capability(capsules, ctx);
        });
    commands::workflow::install_workflow_capability_routes(s);
    s.routes.emplace(std::string(caps::route_key::kProjectDelivery),
                     &commands::workflow::run_project_delivery_capability);
    // A brief node is proven against its run before anything is read for it.
    s.prepare_personal_brief = [](const wf::WorkflowNode& node, const wf::WorkflowRun& run)
        -> std::expected<std::optional<caps::PreparedPersonalBrief>, caps::CapabilityStepError> {
      // There are three answers: an error, which stops the step; an empty value, which is a
      // success without a brief; and a prepared brief, of which only the project and role ids are
      // passed on.
      auto prepared = commands::workflow::prepare_personal_brief_execution(
          node, run, commands::workflow::program_brief_execution_services());
      if (!prepared) {
        const std::string text = prepared.error().text();
        // The error's text serves as both code and message, so a caller that matches on the code
        // sees the full text.
        return std::unexpected(caps::CapabilityStepError{text, text});
      }
      if (!*prepared) return std::nullopt;
      return caps::PreparedPersonalBrief{(*prepared)->project_id, (*prepared)->role_id};
    };
    // The handler owns its services: they are made once at wiring and captured by value, so they
    // last as long as the route does.
    s.routes.emplace(std::string(caps::route_key::kPersonalBrief),
                     [brief = commands::workflow::default_personal_brief_route_services()](
                         const caps::CapabilityCallContext& ctx) {
                       return commands::workflow::run_personal_brief_route(brief, ctx);
                     });
    s.routes.emplace(std::string(caps::route_key::kComputerGui),
                     &caps::run_computer_gui_capability);
    s.routes.emplace(std::string(caps::route_key::kVectorCover),
                     &commands::workflow::run_vector_cover_route);
    s.routes.emplace(std::string(caps::route_key::kMedia),
                     &commands::workflow::run_media_generation_route);
    // Captures this and not s, because s is a local that is gone once the outer lambda returns.
    // The handler reads the dispatch member only when a node runs, and by then it is initialised;
    // calling it while the engine is being built would read an unfinished member.
    s.routes.emplace(std::string(caps::route_key::kCommandRunner),
                     [this](const caps::CapabilityCallContext& ctx) {
                       // One runner for the whole process, made at the first command node and
                       // shared by later ones.
                       static const domain::command_runs::PipelineCommandRunner runner;
                       return caps::run_computer_command_capability(
                           ctx, caps::capability_node_requires_approval(dispatch, ctx.node),
                           runner);
                     });
    return s;
  }();
  // This and dispatch must stand above capabilities, which keeps references to both.
  SkillScopeRunContext run_context;
  StoreSkills skills;
  CapabilityRuntime capabilities{dispatch, run_context};
  // Every node input sees live artifact references expanded, as its last step.
  expr::NodeInputServices node_inputs = [] {
    // Starts from the default services and replaces a single hook, so the other input steps stay
    // as the expression code defines them.
    expr::NodeInputServices s = expr::default_node_input_services();
    s.resolve_live_artifact_ref = [](boost::json::value v) -> Result<boost::json::value> {
      return domain::live_artifacts::resolve_live_artifact_ref(std::move(v));
    };
    return s;
  }();
  // Sits between the two runtime layers and answers the inputs and conditions that
  // CapabilityRuntime refuses.
  expr::ExpressionRuntimeServices inputs{capabilities, node_inputs};
  // The outermost runtime layer. It gets the same validation object as the engine, so agent steps
  // are checked by the rules the run was.
  AgentStepLayer runtime{inputs, validation, skills};
  wf::WorkflowEngine engine{validation, runtime};
};

}  // namespace

// Installs what capability nodes need beyond the engine object: the media generation pipeline and
// the executors of the built-in domain packs. install_workflow_engine_layers calls it on each of
// its own calls, not just the first.
void install_workflow_capability_services() {
  commands::capability_runtime::install_media_generation_pipeline();
  expr::install_builtin_domain_pack_executors(commands::workflow::builtin_domain_pack_entries());
}

void install_workflow_engine_layers() {
  // Also in programs that register no command family (the scheduled-task daemon, the command
  // line), whose runs reach the same services.
  install_workflow_capability_services();
  // Never destroyed: the runner thread may still hold it while the process ends.
  static const WiredEngine* wired = new WiredEngine();
  // Both pointers lead into the one object made above. Its initialisation runs once, even with
  // several threads calling, so a repeated call installs the same addresses again, and validation
  // outside a run uses the very services the engine holds.
  wf::install_validation_services(&wired->validation);
  wf::install_workflow_engine(&wired->engine);
}

}  // namespace nuvra::wiring
