// Connection and channel operations of bound workflow nodes.
#include "commands/workflow/connection_routes.h"

#include <fmt/format.h>
#include <boost/json.hpp>

#include "commands/connectors/connection_commands.h"
#include "domain/connectors/service/action_runner.h"
#include "domain/connectors/store/connection_store.h"
#include "domain/workflow_capabilities/completion_contracts.h"
#include "domain/workflow_capabilities/node_inputs.h"
#include "domain/workflow_expressions/node_parameters.h"
#include "utils/text.h"

namespace nuvra::commands::workflow {
namespace {

namespace bj = boost::json;
namespace caps = domain::workflow_capabilities;
namespace svc = domain::connectors::service;
using caps::CapabilityCallContext;
using caps::CapabilityRouteOutcome;
using caps::step_error;
using RouteResult = std::expected<CapabilityRouteOutcome, caps::CapabilityStepError>;

std::optional<std::string> binding_text(const bj::object* binding, std::string_view key) {
  const bj::value* v = binding ? binding->if_contains(key) : nullptr;
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return trimmed_non_blank_owned(std::string_view(v->get_string()));
}

bj::value text_or_null(const std::optional<std::string>& v) {
  return v ? bj::value(*v) : bj::value(nullptr);
}

// The first non-blank text at the pointers, trimmed.
std::optional<std::string> message_text(const bj::value& input) {
  for (std::string_view pointer : {"/text", "/message", "/body", "/content"}) {
    boost::system::error_code ec;
    const bj::value* v = input.find_pointer(pointer, ec);
    if (v && v->is_string())
      if (auto t = trimmed_non_blank_owned(std::string_view(v->get_string()))) return t;
  }
  return std::nullopt;
}

bj::value route_decision(std::string_view kind, std::string_view ref) {
  return bj::object{{"routeKind", kind == "api" ? "api_exact_binding" : "runtime_owned"},
                    {"routeRef", ref},
                    {"reason", "workflow_bound_operation"},
                    {"locked", true},
                    {"fallbackAllowed", false}};
}

RouteResult send_on_channel(const ConnectionRouteServices& services,
                            const CapabilityCallContext& ctx,
                            const ProjectedConnectionOperation& op, const std::string& grant_id,
                            const std::optional<std::string>& resource_id) {
  const auto channel_id =
      op.channel_id ? trimmed_non_blank_owned(std::string_view(*op.channel_id)) : std::nullopt;
  if (!channel_id)
    return step_error("channel_workflow_binding_invalid",
                      "Channel Workflow binding is missing channelId.");
  const auto text = message_text(ctx.input);
  if (!text)
    return step_error("channel_workflow_input_invalid",
                      "Channel Workflow message send requires non-empty text.");
  if (caps::approved_entry(ctx.approvals, ctx.node.id) == nullptr)
    return step_error("channel_workflow_approval_missing",
                      "Channel message send requires an approved Workflow action.");
  ChannelSendRequest request;
  request.channel_id = *channel_id;
  request.text = *text;
  request.grant_id = grant_id;
  request.connection_instance_id = op.connection_instance_id;
  request.resource_id = resource_id;
  if (const bj::object* o = ctx.input.if_object())
    if (const bj::value* a = o->if_contains("attachments"); a && a->is_array())
      request.attachments = *a;
  request.write_intent = bj::object{
      {"source", "workflow"},
      {"writeIntent",
       fmt::format("Workflow {} node {} approved channel send", ctx.run.id, ctx.node.id)},
      {"approvalRecordId", fmt::format("workflow:{}:{}", ctx.run.id, ctx.node.id)}};
  auto sent = services.send_channel_message
                  ? services.send_channel_message(request)
                  : Result<ChannelSendResult>(fail("channel runtime is not available"));
  if (!sent) return step_error("channel_runtime_send_failed", sent.error().text());
  if (sent->status != "sent") return step_error("channel_runtime_send_blocked", sent->message);
  if (sent->grant_id != grant_id)
    return step_error("connection_workflow_grant_changed",
                      "The Channel grant changed before dispatch completed.");
  bj::object output{{"capabilityId", ctx.capability_id},
                    {"capabilityRunId", ctx.capability_run_id},
                    {"status", sent->status},
                    {"actionRouteDecision", route_decision("api", op.action_id)},
                    {"channel", bj::object{{"channelId", *channel_id},
                                           {"connectorId", op.connector_id},
                                           {"instanceId", op.connection_instance_id},
                                           {"resourceId", text_or_null(resource_id)},
                                           {"grantId", grant_id},
                                           {"message", sent->message}}},
                    {"deliveryReceipt", sent->delivery_receipt},
                    {"auditRef", sent->audit_ref},
                    {"evidenceRefs", bj::array{bj::object{{"kind", "channel_runtime_operation"},
                                                          {"storage", "private"},
                                                          {"ref", op.evidence_ref}}}},
                    {"redaction", bj::object{{"rawProviderPayloadIncluded", false},
                                             {"secretValuesIncluded", false},
                                             {"messageBodyStoredAsPrivateEvidence", true}}}};
  CapabilityRouteOutcome out;
  out.output = std::move(output);
  out.resolved_capability_id = "nuvra.workflow.channel.send";
  return out;
}

RouteResult run_action(const ConnectionRouteServices& services, const CapabilityCallContext& ctx,
                       const ProjectedConnectionOperation& op, const std::string& grant_id,
                       const std::string& source_capability_id,
                       const std::optional<std::string>& resource_id) {
  svc::ExecuteConnectionCapabilityInput request;
  request.capability_id = op.action_id;
  request.target_instance_id = op.connection_instance_id;
  if (resource_id) request.resource_refs = std::vector<std::string>{*resource_id};
  request.project_id = caps::first_string_field(ctx.input, {"projectId", "project_id"});
  if (!request.project_id) request.project_id = ctx.run.project_id;
  request.role_id = caps::first_string_field(ctx.input, {"roleId", "role_id"});
  svc::ConnectionActionContext context;
  context.caller = svc::ConnectionActionCaller::kWorkflow;
  context.run_id = ctx.run.id;
  context.node_id = ctx.node.id;
  context.required_grant_id = grant_id;
  context.action_invocation_id = ctx.capability_run_id;
  request.invocation_context = context;
  request.input_json = ctx.input;
  auto result = services.run_connection_action
                    ? services.run_connection_action(std::move(request))
                    : Result<svc::ConnectorActionResult>(fail("connection action runner missing"));
  if (!result) return step_error("connection_action_runner_failed", result.error().text());
  if (result->route.grant.id != grant_id)
    return step_error("connection_workflow_grant_changed",
                      "The App Connection grant changed before dispatch completed.");
  if (!caps::is_write_status_complete(result->status, op.action_id, op.write))
    return step_error(
        "connection_workflow_execution_incomplete",
        "The App Connection action did not complete successfully: " + result->message);
  auto evidence = caps::check_action_completion(result->output_json, op.write);
  if (!evidence) return std::unexpected(evidence.error());
  std::optional<bj::value> receipt;
  if (op.write) {
    receipt =
        caps::external_effect_summary({op.action_id, op.connector_id, op.connection_instance_id,
                                       resource_id, grant_id, result->output_json});
    // A good answer is not proof of the write: without the runner's receipt it failed.
    if (!receipt)
      return step_error("action_completion_contract_missing",
                        "The external write returned without an authoritative completion receipt.");
  }
  bj::object output{{"capabilityId", ctx.capability_id},
                    {"capabilityRunId", ctx.capability_run_id},
                    {"status", result->status},
                    {"actionRouteDecision", route_decision("api", op.action_id)},
                    {"connection", bj::object{{"connectorId", op.connector_id},
                                              {"instanceId", op.connection_instance_id},
                                              {"sourceCapabilityId", source_capability_id},
                                              {"resourceId", text_or_null(resource_id)},
                                              {"grantId", grant_id}}},
                    {"riskLevel", op.risk_level},
                    {"message", result->message},
                    {"result", caps::redact_action_value(result->output_json)},
                    {"completionEvidence", *evidence ? (**evidence).raw : bj::value(nullptr)},
                    {"evidenceRefs", bj::array{bj::object{{"kind", "connection_action_runner"},
                                                          {"storage", "private"},
                                                          {"ref", op.evidence_ref}}}},
                    {"redaction", bj::object{{"rawProviderPayloadIncluded", false},
                                             {"secretValuesIncluded", false},
                                             {"boundedByConnectionActionRunner", true}}}};
  if (receipt) output["connectionActionReceipt"] = *receipt;
  CapabilityRouteOutcome out;
  out.output = std::move(output);
  out.resolved_capability_id = "nuvra.workflow.connection.action";
  return out;
}

}  // namespace

RouteResult run_connection_binding_route(const ConnectionRouteServices& services,
                                         const CapabilityCallContext& ctx) {
  const bj::object* meta = ctx.node.metadata.if_object();
  const bj::value* b = meta ? meta->if_contains("connectionWorkflowProjection") : nullptr;
  const bj::object* binding = b ? b->if_object() : nullptr;
  const auto source_kind = binding_text(binding, "sourceKind");
  if (!source_kind)
    return step_error("connection_workflow_binding_invalid",
                      "Connection Workflow binding is missing sourceKind.");
  const auto instance_id = binding_text(binding, "instanceId");
  if (!instance_id)
    return step_error("connection_workflow_binding_invalid",
                      "Connection Workflow binding is missing instanceId.");
  const auto source_id = binding_text(binding, "sourceCapabilityId");
  if (!source_id)
    return step_error("connection_workflow_binding_invalid",
                      "Connection Workflow binding is missing sourceCapabilityId.");
  if (auto sql = domain::workflow_expressions::check_database_query_sql(ctx.node))
    return step_error("database_sql_not_fixed", *sql);
  const auto grant_id = binding_text(binding, "grantId");
  if (!grant_id)
    return step_error("connection_workflow_binding_invalid",
                      "Connection Workflow binding must pin an exact grantId.");
  const auto resource_id = binding_text(binding, "resourceId");

  auto projection = services.build_projection ? services.build_projection()
                                              : Result<std::vector<ProjectedConnectionOperation>>(
                                                    std::vector<ProjectedConnectionOperation>{});
  if (!projection)
    return step_error("connection_workflow_projection_failed", projection.error().text());
  const ProjectedConnectionOperation* op = nullptr;
  for (const auto& candidate : *projection) {
    if (candidate.source_kind == *source_kind && candidate.instance_id == *instance_id &&
        candidate.source_capability_id == *source_id && candidate.grant_id == *grant_id) {
      op = &candidate;
      break;
    }
  }
  if (op == nullptr)
    return step_error("connection_workflow_capability_unavailable",
                      "The App Connection or Channel operation is no longer configured, granted, "
                      "and ready. Refresh the Workflow binding.");
  if (!op->ready || op->mapped_capability_id != ctx.capability_id)
    return step_error("connection_workflow_capability_unavailable",
                      "The connection operation no longer satisfies the Workflow execution "
                      "contract.");
  if (op->write && op->approved_resource && resource_id != op->approved_resource)
    return step_error("connection_workflow_binding_invalid",
                      "Connection Workflow write binding no longer matches its approved resource.");
  if (op->requires_approval && caps::approved_entry(ctx.approvals, ctx.node.id) == nullptr)
    return step_error("connection_workflow_approval_required",
                      "The live connection capability requires an approved Workflow action.");
  if (*source_kind == "channel_operation")
    return send_on_channel(services, ctx, *op, *grant_id, resource_id);
  return run_action(services, ctx, *op, *grant_id, *source_id, resource_id);
}

ConnectionRouteServices default_connection_route_services() {
  ConnectionRouteServices services;
  services.build_projection = []() -> Result<std::vector<ProjectedConnectionOperation>> {
    NUVRA_TRY_LET(
        auto grants,
        domain::connectors::store::list_connection_grants(
            domain::connectors::store::ConnectionGrantListQuery{.status = std::string("active")}));
    std::vector<ProjectedConnectionOperation> out;
    for (const auto& grant : grants) {
      if (!grant.capability_id) continue;
      NUVRA_TRY_LET(auto instance,
                    domain::connectors::store::get_app_connection_instance(grant.instance_id));
      if (!instance) continue;
      ProjectedConnectionOperation op;
      op.source_kind = "connection_action";
      op.instance_id = instance->id;
      op.source_capability_id = *grant.capability_id;
      op.grant_id = grant.id;
      op.ready = true;
      op.mapped_capability_id = *grant.capability_id;
      op.write = caps::is_effectful_capability(*grant.capability_id);
      op.approved_resource = grant.resource_id;
      op.requires_approval = op.write;
      op.connector_id = instance->connector_id;
      op.connection_instance_id = instance->id;
      op.action_id = *grant.capability_id;
      op.risk_level = op.write ? "high" : "low";
      op.evidence_ref = fmt::format("connection-action:{}:{}", instance->id, *grant.capability_id);
      out.push_back(std::move(op));
    }
    return out;
  };
  services.run_connection_action = [](svc::ExecuteConnectionCapabilityInput input) {
    return svc::run_pinned_connection_action(connectors::connection_action_services(),
                                             std::move(input));
  };
  return services;
}

void install_connection_route(caps::CapabilityDispatchServices& dispatch,
                              ConnectionRouteServices services) {
  auto shared = std::make_shared<const ConnectionRouteServices>(std::move(services));
  dispatch.routes[std::string(caps::route_key::kConnection)] =
      [shared](const CapabilityCallContext& ctx) {
        return run_connection_binding_route(*shared, ctx);
      };
}

}  // namespace nuvra::commands::workflow
