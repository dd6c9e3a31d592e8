// A workflow step's controlled command through the run pipeline.
#include "domain/command_runs/workflow_commands.h"

#include <boost/json.hpp>

#include "domain/command_runs/command_pipeline.h"

namespace nuvra::domain::command_runs {
namespace bj = boost::json;
namespace caps = workflow_capabilities;

namespace {

std::string text_at(const bj::object* o, std::string_view key) {
  const bj::value* v = o ? o->if_contains(key) : nullptr;
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

bool bool_at(const bj::object* o, std::string_view key) {
  const bj::value* v = o ? o->if_contains(key) : nullptr;
  return v && v->is_bool() && v->get_bool();
}

const bj::object* object_at(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v ? v->if_object() : nullptr;
}

}  // namespace

caps::ComputerUseRequestEnvelope workflow_command_envelope(
    const workflow::ControlledCommandRequest& request) {
  caps::ComputerUseRequestEnvelope e;
  e.request_id = request.request_id;
  e.capability_id = request.capability_id;
  e.run_id = request.run_id;
  e.workflow_id = request.workflow_id;
  e.workflow_node_id = request.node_id;
  e.project_id = request.project_id;
  e.company_id = request.company_id;
  bj::object input = request.input.is_object() ? request.input.get_object() : bj::object{};
  input["policyId"] = request.policy_id;
  e.input = std::move(input);
  e.caller = "workflow";
  e.mode = "desktop";
  return e;
}

Result<workflow::ControlledCommandRequest> PipelineCommandRunner::authorize_controlled_command(
    workflow::ControlledCommandRequest request) const {
  auto command = preflight_command_capability(workflow_command_envelope(request));
  if (!command) return fail(command_policy_denied_error(command.error().text));
  request.requires_approval = command->requires_confirmation;
  return request;
}

std::expected<std::optional<caps::NuvraCommandResult>, std::string>
PipelineCommandRunner::run_nuvra_command(const workflow::ControlledCommandRequest& request) const {
  auto ran = command_runs::run_nuvra_command(workflow_command_envelope(request), nullptr);
  if (!ran) return std::unexpected(ran.error().text());
  const bj::object& result = *ran;
  caps::NuvraCommandResult out;
  const bj::object* command = object_at(result, "commandResult");
  const caps::CommandPolicy* policy = caps::find_command_policy(request.policy_id);
  out.policy_id = command ? text_at(command, "policyId") : request.policy_id;
  out.risk_tier = command ? text_at(command, "riskTier")
                          : std::string(caps::command_risk_tier(policy ? policy->action : 0));
  out.requires_confirmation = command ? bool_at(command, "requiresConfirmation")
                                      : policy != nullptr && policy->requires_confirmation;
  if (command) {
    out.verification = {text_at(command, "verificationMethod"), bool_at(command, "verified"),
                        text_at(command, "verificationSummary")};
    if (const bj::value* d = command->if_contains("durationMs"))
      out.duration_ms = caps::json_whole_number(*d).value_or(0);
  }
  if (const bj::object* receipt = object_at(result, "receipt")) {
    out.receipt = *receipt;
    out.summary = text_at(receipt, "publicSummary");
  }
  if (const bj::value* refs = result.if_contains("evidenceRefs"); refs && refs->is_array())
    out.evidence_refs = refs->get_array();
  out.failed = text_at(&result, "status") != "completed";
  if (const bj::object* error = object_at(result, "error")) {
    out.error_code = text_at(error, "code");
    out.error_message = text_at(error, "message");
  }
  return out;
}

}  // namespace nuvra::domain::command_runs
