/*
 * Runs a personal brief workflow node from preparation to delivery. The route prepares the brief,
 * checks its two actions, settles the preference, reads mail, has a model compose text from it,
 * validates that text, stores it as an artifact and projects it into the agent's conversation.
 * Preparation and checks are repeated after the outside calls and before the artifact is written,
 * so a binding that stopped holding meanwhile ends the run. The artifact id derives from run and
 * node, so a later attempt picks up an artifact already written. The outside steps come in through
 * a services struct, whose defaults are built here too.
 */
#include "commands/workflow/personal_brief_route.h"

#include <fmt/format.h>
#include <boost/json.hpp>

#include "commands/connectors/connection_commands.h"
#include "commands/workflow/personal_brief_context_hooks.h"
#include "commands/workflow/personal_brief_program_services.h"
#include "commands/workflow/personal_brief_projection.h"
#include "domain/connectors/service/private_brief_context.h"
#include "domain/execution_ledger/ledger_service.h"
#include "domain/live_artifacts/store.h"
#include "domain/workflow_expressions/node_parameters.h"

namespace nuvra::commands::workflow {
namespace {

namespace bj = boost::json;
namespace caps = domain::workflow_capabilities;
namespace svc = domain::connectors::service;
namespace la = domain::live_artifacts;

using RouteResult = std::expected<caps::CapabilityRouteOutcome, caps::CapabilityStepError>;

std::unexpected<caps::CapabilityStepError> failed(std::string text) {
  return std::unexpected(caps::CapabilityStepError{text, text});
}

// Anything other than message.read gets the model pin, so a new action with its own connection
// needs a branch here as well as an entry in kActions.
const svc::PrivateBriefConnectionPin& pin_of(const PreparedPersonalBriefRun& prepared,
                                             std::string_view action) {
  return action == "message.read" ? prepared.binding.connections.gmail
                                  : prepared.binding.connections.model;
}

constexpr std::string_view kActions[] = {"message.read", "chat.generate"};

}  // namespace

const svc::PrivateBriefServices& program_brief_services() {
  // Built on first use by a function-local static, which C++ initialises once even with concurrent
  // callers. The object is never deleted, so references to it hold until the process ends.
  static const svc::PrivateBriefServices* brief = [] {
    auto* b = new svc::PrivateBriefServices();
    svc::ConnectionActionServices runner = connectors::connection_action_services();
    // The env must be copied before the next statement moves runner away.
    b->env = runner.env;
    b->context = program_private_brief_context_hooks(personal_agent_services(), std::move(runner));
    b->load_model_resolver = program_brief_model_resolver_loader();
    return b;
  }();
  return *brief;
}

// For run-1, node brief and attempt 2 the key reads personal-brief:run-1:brief:2:message.read. The
// attempt is part of it, so a retry gets a new key, and the action keeps a node's two calls apart.
std::string personal_brief_idempotency_key(std::string_view run_id, std::string_view node_id,
                                           std::uint32_t attempt, std::string_view action) {
  return fmt::format("personal-brief:{}:{}:{}:{}", run_id, node_id, attempt, action);
}

svc::ExecuteConnectionCapabilityInput build_personal_brief_action_request(
    const PreparedPersonalBriefRun& prepared, std::string_view action, std::string_view run_id,
    std::string_view node_id, std::uint32_t attempt, bj::value input) {
  // Instance, resource and grant all come from this one pin, so a request can't mix one
  // connection's resource with another's grant.
  const svc::PrivateBriefConnectionPin& pin = pin_of(prepared, action);
  svc::ExecuteConnectionCapabilityInput request;
  request.capability_id = std::string(action);
  request.project_id = prepared.project_id;
  request.role_id = prepared.role_id;
  request.target_instance_id = pin.instance_id;
  request.resource_refs = std::vector<std::string>{pin.resource_id};
  svc::ConnectionActionContext context;
  context.caller = svc::ConnectionActionCaller::kWorkflow;
  context.run_id = std::string(run_id);
  context.node_id = std::string(node_id);
  context.attempt = attempt;
  context.required_grant_id = pin.grant_id;
  context.idempotency_key = personal_brief_idempotency_key(run_id, node_id, attempt, action);
  request.invocation_context = std::move(context);
  request.input_json = std::move(input);
  return request;
}

la::LiveArtifactCreateInput personal_brief_artifact_input(const PreparedPersonalBriefRun& prepared,
                                                          const PrivateEmailBrief& brief,
                                                          std::string_view workflow_run_id,
                                                          std::string_view node_id,
                                                          BriefLocale locale,
                                                          std::string_view preference_version) {
  const bj::object& facts = brief.metadata.as_object();
  // Metadata without sourceVersions yields an empty array, which then goes into sources,
  // provenance and metadata alike so that the three agree.
  const bj::value* versions_ptr = facts.if_contains("sourceVersions");
  const bj::value versions = versions_ptr ? *versions_ptr : bj::value(bj::array());
  la::LiveArtifactCreateInput in;
  // Derived from run and node without the attempt, so the lookup before the freeze finds this
  // artifact on a later attempt.
  in.artifact_id = personal_brief_artifact_id(workflow_run_id, node_id);
  in.project_id = prepared.project_id;
  in.run_id = std::string(workflow_run_id);
  in.kind = "live_document";
  in.title = locale == BriefLocale::kEn ? "Private Email Brief" : "私人邮件简报";
  in.document_format = "markdown";
  in.data_json = bj::object{{"markdown", brief.markdown}, {"items", brief.items}, {"brief", facts}};
  in.sources_json = versions;
  in.provenance_json = bj::object{{"source", "workflow.personal_brief"},
                                  {"workflowRunId", workflow_run_id},
                                  {"nodeId", node_id},
                                  {"projectId", prepared.project_id},
                                  {"roleId", prepared.role_id},
                                  {"sourceVersions", versions},
                                  {"externalActions", bj::array()},
                                  {"rawSourceIncluded", false}};
  in.metadata_json =
      bj::object{{"sourceVersions", versions},
                 {"artifactContractId", "personal_morning_brief"},
                 {"primaryPreview", "markdown"},
                 {"exportDerivatives", bj::array()},
                 {"roleId", prepared.role_id},
                 {"preferenceVersion", preference_version},
                 {"modelResourceRef", prepared.binding.connections.model.resource_id},
                 {"workflowRunId", workflow_run_id},
                 {"projectId", prepared.project_id}};
  return in;
}

// Assigns no load_artifact, write_artifact or deliver hook; where those are empty the route falls
// back to the live artifact store and the conversation projection.
PersonalBriefRouteServices default_personal_brief_route_services() {
  PersonalBriefRouteServices s;
  s.prepare = [](const domain::workflow::WorkflowNode& node,
                 const domain::workflow::WorkflowRun& run) {
    return prepare_personal_brief_execution(node, run, program_brief_execution_services());
  };
  // Only resolves the context for the action and drops the result; the action itself isn't run.
  s.check_action = [](const PreparedPersonalBriefRun& prepared, std::string_view capability) {
    const svc::PrivateBriefContextRequest request{pin_of(prepared, capability), prepared.project_id,
                                                  prepared.role_id, std::string(capability),
                                                  nullptr};
    auto route = svc::resolve_private_brief_context(program_brief_services().context, request);
    if (!route) return Status(std::unexpected(std::move(route.error())));
    return ok();
  };
  s.personal_agents = &personal_agent_services();
  s.run_action = [](svc::ExecuteConnectionCapabilityInput input,
                    const svc::PrivateBriefConnectionPin& pin, std::function<Status()> revalidate) {
    return svc::run_connection_action(connectors::connection_action_services(),
                                      program_brief_services(), std::move(input), pin,
                                      std::move(revalidate));
  };
  return s;
}

RouteResult run_personal_brief_route(const PersonalBriefRouteServices& services,
                                     const caps::CapabilityCallContext& ctx) {
  const auto& node = ctx.node;
  const auto& run = ctx.run;
  // These three have no fallback in the route, so an empty one stops it before any work is done.
  if (!services.prepare || !services.check_action || !services.run_action)
    return failed(std::string(kBriefExecutionUnavailable));
  // A brief that no longer prepares stops with the preparation's own text.
  auto prepare_again = [&](std::string_view when_none) -> Result<PreparedPersonalBriefRun> {
    // Preparing has three outcomes: an error, which keeps its text; an empty result, which becomes
    // when_none; and a prepared brief, which is moved out to the caller.
    auto prepared = services.prepare(node, run);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    if (!*prepared) return fail(std::string(when_none));
    return std::move(**prepared);
  };
  // The check's own message is not passed on.
  auto check_actions = [&](const PreparedPersonalBriefRun& prepared) -> Status {
    for (std::string_view action : kActions)
      if (!services.check_action(prepared, action))
        return fail(std::string(kBriefExecutionUnavailable));
    return ok();
  };
  // Handed to both outside actions so that they can ask whether the brief still prepares. The
  // fresh preparation is thrown away, and the route goes on with the copy it holds.
  auto revalidate = [&]() -> Status {
    auto again = prepare_again(kBriefExecutionUnavailable);
    if (!again) return std::unexpected(std::move(again.error()));
    return ok();
  };

  // An empty result at the start is reported as kBriefBindingRequired, while the same result later
  // in the route becomes kBriefExecutionUnavailable, so the two situations can be told apart.
  if (auto entry = prepare_again(kBriefBindingRequired); !entry)
    return failed(entry.error().text());
  // 1, 2
  auto prepared = prepare_again(kBriefExecutionUnavailable);
  if (!prepared) return failed(prepared.error().text());
  if (auto checked = check_actions(*prepared); !checked) return failed(checked.error().text());
  // 3: the preference is frozen once per run; a later attempt finds the brief it left.
  prepared = prepare_again(kBriefExecutionUnavailable);
  if (!prepared) return failed(prepared.error().text());
  const std::string artifact_id = personal_brief_artifact_id(run.id, node.id);
  auto load = services.load_artifact ? services.load_artifact : [](std::string_view id) {
    return la::load_live_artifact_record(id);
  };
  auto existing = load(artifact_id);
  // A failed load is an error and must not be taken for a missing artifact, which is an empty
  // result and leads to a new one being written.
  if (!existing) return failed(std::string(kBriefArtifactUnavailable));
  std::string preference = prepared->binding.preference;
  std::string preference_version = prepared->binding.preference_version;
  // Once an artifact exists the freeze is skipped and the binding's preference is used for this
  // attempt's prompt. The version only ends up in a newly written artifact, so it has no effect in
  // that case.
  if (!*existing) {
    auto frozen = freeze_personal_brief_preference(
        ctx.db, run.id,
        {prepared->project_id, prepared->role_id, prepared->binding.preference,
         prepared->binding.preference_version},
        *services.personal_agents);
    if (!frozen) return failed(std::string(kPreferenceUnavailable));
    preference = frozen->preference;
    preference_version = frozen->preference_version;
  }
  // 4: the mail read, its scope exactly as the brief pinned it.
  const bj::value scope = prepared->binding.source;
  auto read =
      services.run_action(build_personal_brief_action_request(*prepared, "message.read", run.id,
                                                              node.id, ctx.attempt, scope),
                          pin_of(*prepared, "message.read"), revalidate);
  // The raw error goes through the failure recorder with a label for the stage, and the step
  // reports the text that comes back.
  if (!read)
    return failed(record_personal_brief_input_failure(run, "gmail_read", read.error()).text());
  const bj::value snapshot = read->output_json;
  // 5
  const auto locale = domain::workflow_expressions::parse_personal_brief_locale(
      prepared->binding.locale ? std::optional<std::string_view>(*prepared->binding.locale)
                               : std::nullopt);
  if (!locale) return failed("personal_brief_invalid_locale");
  auto prompt = build_private_brief_model_request(scope, snapshot, preference, *locale);
  if (!prompt) return failed(prompt.error().text());
  // 6
  auto composed = services.run_action(
      build_personal_brief_action_request(*prepared, "chat.generate", run.id, node.id, ctx.attempt,
                                          std::move(*prompt)),
      pin_of(*prepared, "chat.generate"), revalidate);
  if (!composed)
    return failed(record_personal_brief_input_failure(run, "model", composed.error()).text());
  // The output must be an object whose text member is a string. Any other shape is recorded as a
  // model failure, just like a failed call.
  const bj::value* text = composed->output_json.is_object()
                              ? composed->output_json.get_object().if_contains("text")
                              : nullptr;
  if (text == nullptr || !text->is_string())
    return failed(record_personal_brief_input_failure(
                      run, "model", Error(std::string(kBriefExecutionUnavailable)))
                      .text());
  // 7: a brief that echoes its mail is refused here.
  auto brief = build_private_email_brief(snapshot, text->get_string(), preference, *locale);
  if (!brief) return failed(brief.error().text());
  // 8
  const bj::object& facts = brief->metadata.as_object();
  // Holds a count, the coverage and fixed codes but none of the brief's text. The at() lookups
  // require both keys to be in the metadata.
  const bj::value payload = bj::object{{"schemaVersion", 1},
                                       {"messageCount", facts.at("messageCount")},
                                       {"coverage", facts.at("coverage")},
                                       {"validationCode", "personal_brief_output_valid"},
                                       {"sourceEchoCheck", "passed"}};
  if (!domain::execution_ledger::append_execution_projection_event(
          run.id, kBriefValidationEvent, "Personal brief output validation", payload))
    return failed("personal_brief_diagnostics_unavailable");
  // 9: the brief and its actions must still hold after the outside calls.
  prepared = prepare_again(kBriefExecutionUnavailable);
  // From here on the artifact and its delivery use this fresh preparation, not the one the outside
  // calls ran with.
  if (!prepared) return failed(prepared.error().text());
  if (auto checked = check_actions(*prepared); !checked) return failed(checked.error().text());
  // 10
  auto session =
      services.personal_agents->get_personal_agent_session(prepared->project_id, prepared->role_id);
  // The session is looked up before the write so that a failure here leaves no new artifact. It is
  // also stored on a new artifact, and the projection refuses an artifact whose session differs
  // from the agent's.
  if (!session) return failed(std::string(kProjectionUnavailable));
  // 11
  la::LiveArtifactRecord artifact;
  // An artifact from an earlier attempt is delivered as it stands; the text composed in this
  // attempt isn't stored.
  if (*existing) {
    artifact = std::move(**existing);
  } else {
    la::LiveArtifactCreateInput in = personal_brief_artifact_input(
        *prepared, *brief, run.id, node.id, *locale, preference_version);
    in.session_id = *session;
    auto written =
        services.write_artifact ? services.write_artifact(in) : la::create_live_artifact(in);
    if (!written) return failed(std::string(kBriefArtifactUnavailable));
    artifact = std::move(*written);
  }
  // 12
  const Status delivered = services.deliver
                               ? services.deliver(artifact, *prepared, run.id)
                               : project_personal_brief_conversation(artifact, *prepared, run.id,
                                                                     *services.personal_agents);
  // Delivery follows the write, so a failure here leaves the artifact in place. A later attempt
  // finds it by its id and delivers again, and the default projection then rewrites the same
  // message row.
  if (!delivered) return failed(std::string(kProjectionUnavailable));
  auto result =
      build_personal_brief_node_result(artifact, prepared->project_id, prepared->role_id, run.id);
  if (!result) return failed(std::string(kBriefArtifactUnavailable));
  caps::CapabilityRouteOutcome outcome;
  outcome.output = std::move(result->output);
  outcome.artifacts = std::move(result->artifacts);
  outcome.resolved_capability_id = "personal_brief";
  return outcome;
}

}  // namespace nuvra::commands::workflow
