// Connection and channel operations of bound workflow nodes.
#include "commands/workflow/connection_routes.h"

#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "commands/connectors/channel_runtime_commands.h"
#include "commands/connectors/connection_commands.h"
#include "commands/connectors/workflow_capability_projection.h"
#include "domain/channel_runtime/send_gate.h"
#include "domain/channel_runtime/send_results.h"
#include "domain/connectors/service/action_runner.h"
#include "domain/connectors/store/connection_store.h"
#include "domain/workflow/run_records.h"
#include "domain/workflow_capabilities/completion_contracts.h"
#include "domain/workflow_capabilities/node_inputs.h"
#include "domain/workflow_expressions/node_parameters.h"
#include "domain/workflow_expressions/request_assembly.h"
#include "storage/app_database.h"
#include "utils/json_helpers.h"
#include "utils/text.h"

namespace nuvra::commands::workflow {
namespace {

namespace bj = boost::json;
namespace caps = domain::workflow_capabilities;
namespace svc = domain::connectors::service;
namespace wfe = domain::workflow_expressions;

// The runner records its invocation ("actionRunner") and the completion evidence beside the
// details of the result, not in the provider's output: the receipt is looked for there first.
bj::value receipt_view(const svc::ConnectorActionResult& result) {
  // An output that is not an object starts an empty view, so the members taken from the details
  // still have a place to go. The view is a copy, so the result handed in stays unchanged for the
  // redaction and artifact steps that read it later.
  bj::object view = result.output_json.is_object() ? result.output_json.as_object() : bj::object();
  if (const bj::object* detail = result.detail_json.if_object()) {
    // A member found in the details replaces one of the same name in the output. With "usageEvent"
    // in both places, the view holds the one from the details.
    for (std::string_view key : {"actionRunner", "nuvraCompletionEvidence", "usageEvent"}) {
      if (const bj::value* v = detail->if_contains(key)) view[key] = *v;
    }
  }
  return view;
}
using caps::CapabilityCallContext;
using caps::CapabilityRouteOutcome;
using caps::step_error;
using RouteResult = std::expected<CapabilityRouteOutcome, caps::CapabilityStepError>;

// A null binding, a missing key, a value that is not text and blank text all come back as nullopt,
// so callers need a single test. The text returned is trimmed, which matters where it is compared
// exactly with the ids of the live projection.
std::optional<std::string> binding_text(const bj::object* binding, std::string_view key) {
  const bj::value* v = binding ? binding->if_contains(key) : nullptr;
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return trimmed_non_blank_owned(std::string_view(v->get_string()));
}

// The first non-blank text at the pointers, trimmed.
std::optional<std::string> message_text(const bj::value& input) {
  // The order sets the priority, and blank text falls through to the next pointer: {"text": " ",
  // "body": "Hi "} gives "Hi".
  for (std::string_view pointer : {"/text", "/message", "/body", "/content"}) {
    // The overload with an error code returns null for a path that does not resolve, where the
    // throwing form would abort the send on an input that merely lacks "/text".
    boost::system::error_code ec;
    const bj::value* v = input.find_pointer(pointer, ec);
    if (v && v->is_string())
      if (auto t = trimmed_non_blank_owned(std::string_view(v->get_string()))) return t;
  }
  return std::nullopt;
}

// The camelCase key wins; the other spelling is read when the first is missing, blank or not text.
// Metadata that is not an object leaves the pointer null, which binding_text accepts.
std::optional<std::string> contract_id(const domain::workflow::WorkflowNode& node) {
  const bj::object* meta = node.metadata.if_object();
  for (std::string_view key : {"artifactContractId", "artifact_contract_id"})
    if (auto t = binding_text(meta, key)) return t;
  return std::nullopt;
}

// What a bound action made that the run keeps as its node's artifact: the image of a model
// connection's generation, or the speech of a synthesis.
std::optional<bj::value> bound_action_artifact(const CapabilityCallContext& ctx,
                                               const ProjectedConnectionOperation& op,
                                               const bj::value& output) {
  // Speech is recognised by its action id alone, whatever the connector, while an image also has
  // to come from the "ai-providers" connector. An image action of another connector therefore
  // yields no artifact here.
  if (op.action_id == "audio.synthesize") return wfe::audio_asset_reference(output, ctx.node);
  if (op.connector_id != "ai-providers" || op.action_id != "image.generate") return std::nullopt;
  const bj::object* o = output.if_object();
  const bj::value* media = o ? o->if_contains("mediaArtifact") : nullptr;
  if (media == nullptr || !media->is_object()) return std::nullopt;
  // The object is copied so that the contract id lands on the artifact alone and not in the
  // action's output.
  bj::object artifact = media->as_object();
  if (auto contract = contract_id(ctx.node)) artifact["contractId"] = *contract;
  return bj::value(std::move(artifact));
}

// The workflow's part of a connection action's context: the run and node it acts for, the
// attempt, the approval that admitted it and, for a write, the key every attempt of the node in
// this run shares, so that a retried write is answered from the first instead of made again.
svc::ConnectionActionContext workflow_action_context(const CapabilityCallContext& ctx,
                                                     bool external_write) {
  // The approval entry may be null here, for an operation that needs none. The callers' own checks
  // decide whether a missing approval stops the node; this step merely carries what it finds.
  const wfe::WorkflowWriteContext write = wfe::workflow_write_context(
      ctx.run.id, ctx.node.id, caps::approved_entry(ctx.approvals, ctx.node.id), ctx.attempt,
      std::nullopt, external_write);
  // Run, node, attempt, approval and key are all read back from the one write context, so the
  // values the runner sees belong together. A key built separately from other ids would break the
  // match between attempts.
  svc::ConnectionActionContext context;
  context.caller = svc::ConnectionActionCaller::kWorkflow;
  context.run_id = write.run_id;
  context.node_id = write.node_id;
  context.attempt = write.attempt;
  context.approval_id = write.approval_reference;
  context.idempotency_key = write.idempotency_key;
  // The capability run's id doubles as the invocation id, which ties what the runner does to the
  // run record that the node reports on.
  context.action_invocation_id = ctx.capability_run_id;
  return context;
}

// Checks the channel, the text and the approval before it builds the request, so a node that lacks
// one of them fails without a dispatch. After the dispatch it checks the status and the grant that
// was used, and then shapes the answer into the node's output.
RouteResult send_on_channel(const ConnectionRouteServices& services,
                            const CapabilityCallContext& ctx,
                            const ProjectedConnectionOperation& op, const std::string& grant_id,
                            const std::optional<std::string>& resource_id) {
  const auto channel_id =
      op.channel_id ? trimmed_non_blank_owned(std::string_view(*op.channel_id)) : std::nullopt;
  if (!channel_id)
    return step_error("channel_workflow_binding_invalid",
                      "Channel Workflow binding is missing channelId.");
  // Found text is already trimmed and not blank, so the request below carries a real message even
  // when the input holds several candidate members.
  const auto text = message_text(ctx.input);
  if (!text)
    return step_error("channel_workflow_input_invalid",
                      "Channel Workflow message send requires non-empty text.");
  // The binding route asks for an approval when the operation says it needs one. A channel send
  // needs it in every case, because the write intent below is built from the approval's own run
  // and node ids.
  const domain::workflow::WorkflowApprovalRecord* approved =
      caps::approved_entry(ctx.approvals, ctx.node.id);
  if (approved == nullptr)
    return step_error("channel_workflow_approval_missing",
                      "Channel message send requires an approved Workflow action.");
  ChannelSendRequest request;
  request.channel_id = *channel_id;
  request.text = *text;
  request.grant_id = grant_id;
  request.grant_scope_kind = op.grant_scope_kind;
  request.grant_scope_id = op.grant_scope_id;
  request.connection_instance_id = op.connection_instance_id;
  request.resource_id = resource_id;
  // Attachments are passed on when they form an array. Another shape is left out, and the text
  // goes alone.
  if (const bj::object* o = ctx.input.if_object())
    if (const bj::value* a = o->if_contains("attachments"); a && a->is_array())
      request.attachments = *a;
  const std::string intent =
      fmt::format("Workflow {} node {} approved channel send", ctx.run.id, ctx.node.id);
  // The id is put together from the approval record, not from the call context: an approval of run
  // "r1" and node "n2" gives "workflow:r1:n2". It appears twice in the write intent, as the record
  // id and inside the approval object, and both must be the same.
  const std::string record_id = fmt::format("workflow:{}:{}", approved->run_id, approved->node_id);
  // The connection runner's write gate (Slack, Feishu, Telegram) admits a send only with a
  // reason, the confirmation and an approved approval: the node's decision gives all three.
  request.write_intent =
      bj::object{{"source", "workflow"},
                 {"writeIntent", intent},
                 {"approvalRecordId", record_id},
                 {"reason", intent},
                 {"confirmed", true},
                 {"riskAccepted", true},
                 {"approval", bj::object{{"status", "approved"}, {"approvalId", record_id}}}};
  // A service that was not set becomes an ordinary failed result, so it takes the same error path
  // as a runtime that refused.
  auto sent = services.send_channel_message
                  ? services.send_channel_message(request)
                  : Result<ChannelSendResult>(fail("channel runtime is not available"));
  if (!sent) return step_error("channel_runtime_send_failed", sent.error().text());
  // A successful call is not yet a sent message. A status other than "sent" stops the node, with
  // the runtime's own message as the reason.
  if (sent->status != "sent") return step_error("channel_runtime_send_blocked", sent->message);
  // The grant that carried the message is compared with the one pinned in the binding. This
  // happens after the dispatch, so the error fails the node but does not take a message back.
  if (sent->grant_id != grant_id)
    return step_error("connection_workflow_grant_changed",
                      "The Channel grant changed before dispatch completed.");
  // The resource id and receipt are kept as JSON null when absent, so readers of the output find
  // the same members after each successful send.
  bj::object output{{"capabilityId", ctx.capability_id},
                    {"capabilityRunId", ctx.capability_run_id},
                    {"status", sent->status},
                    {"actionRouteDecision", wfe::action_route_decision("api", op.action_id)},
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
  // Names the road that was taken, while "capabilityId" in the output keeps the capability the
  // node asked for.
  out.resolved_capability_id = "nuvra.workflow.channel.send";
  return out;
}

// Sends the bound operation to the connection runner and accepts the answer in steps: the call
// itself, the grant used, the status, the completion evidence and, for a write, the receipt. The
// output is built after the last step, so a refusal at one of them leaves the node without a
// partial result.
RouteResult run_action(const ConnectionRouteServices& services, const CapabilityCallContext& ctx,
                       const ProjectedConnectionOperation& op, const std::string& grant_id,
                       const std::string& source_capability_id,
                       const std::optional<std::string>& resource_id) {
  svc::ExecuteConnectionCapabilityInput request;
  request.capability_id = op.action_id;
  request.target_instance_id = op.connection_instance_id;
  // Without a bound resource the list stays unset, which is a different request from one with an
  // empty list.
  if (resource_id) request.resource_refs = std::vector<std::string>{*resource_id};
  // A project named in the node's input wins over the run's project, which is the fallback. The
  // role has no such fallback and stays unset when the input names none.
  request.project_id = caps::first_string_field(ctx.input, {"projectId", "project_id"});
  if (!request.project_id) request.project_id = ctx.run.project_id;
  request.role_id = caps::first_string_field(ctx.input, {"roleId", "role_id"});
  svc::ConnectionActionContext context = workflow_action_context(ctx, op.write);
  // The pinned grant goes into the context before it is copied into the request; set afterwards on
  // the local context, it would not reach the runner. The same id is compared with the route's
  // grant once the runner answers.
  context.required_grant_id = grant_id;
  request.invocation_context = context;
  // A browser action acts for the run that asked for it, and only while that run lives.
  request.input_json = wfe::attach_browser_workflow_run_id(ctx.input, op.action_id, ctx.run.id);
  auto result = services.run_connection_action
                    ? services.run_connection_action(std::move(request))
                    : Result<svc::ConnectorActionResult>(fail("connection action runner missing"));
  if (!result) return step_error("connection_action_runner_failed", result.error().text());
  // Checked ahead of the status, so that a result reached through another grant is refused even
  // when it reports success.
  if (result->route.grant.id != grant_id)
    return step_error("connection_workflow_grant_changed",
                      "The App Connection grant changed before dispatch completed.");
  // The write flag takes part in the decision, so whether a status counts as complete can depend
  // on the operation being a write.
  if (!caps::is_write_status_complete(result->status, op.action_id, op.write))
    return step_error(
        "connection_workflow_execution_incomplete",
        "The App Connection action did not complete successfully: " + result->message);
  // The evidence check and the receipt both read this one view, so they judge the same members.
  const bj::value receipt_source = receipt_view(*result);
  // There are two levels to tell apart: an error means the contract was not met and ends the node,
  // while an empty optional is accepted and shows as a null "completionEvidence" in the output.
  auto evidence = caps::check_action_completion(receipt_source, op.write);
  if (!evidence) return std::unexpected(evidence.error());
  std::optional<bj::value> receipt;
  // A read asks for no receipt. Its output then has no "connectionActionReceipt" member at all,
  // whereas the family route writes that member as null.
  if (op.write) {
    receipt =
        caps::external_effect_summary({op.action_id, op.connector_id, op.connection_instance_id,
                                       resource_id, grant_id, receipt_source});
    // A good answer is not proof of the write: without the runner's receipt it failed.
    if (!receipt)
      return step_error("action_completion_contract_missing",
                        "The external write returned without an authoritative completion receipt.");
  }
  // The provider's answer goes into the output through the redaction step. Put the raw result here
  // and the redaction flags at the end of this object would no longer describe it.
  bj::object output{{"capabilityId", ctx.capability_id},
                    {"capabilityRunId", ctx.capability_run_id},
                    {"status", result->status},
                    {"actionRouteDecision", wfe::action_route_decision("api", op.action_id)},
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
  // The artifact is taken from the action's own output and not from the redacted copy, so
  // redaction cannot change the reference the run keeps.
  if (auto artifact = bound_action_artifact(ctx, op, result->output_json))
    out.artifacts.push_back(std::move(*artifact));
  out.output = std::move(output);
  out.resolved_capability_id = "nuvra.workflow.connection.action";
  return out;
}

}  // namespace

// Turns the binding stored on a node into a call on the live connection. It reads the pinned ids,
// looks up the one operation that matches them in a fresh projection, checks that the operation
// still fits the node, its resource and its approval, and then hands over to the channel or the
// action road. Nothing is dispatched until these checks have passed.
RouteResult run_connection_binding_route(const ConnectionRouteServices& services,
                                         const CapabilityCallContext& ctx) {
  // Missing metadata, a missing projection and one that is not an object all end as a null
  // binding. The first required field below then reports it as a missing sourceKind.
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
  // The query check comes before the projection is built, so a node whose SQL is refused fails
  // without work on the connections. The returned text is the reason, and an empty optional means
  // the node may go on.
  if (auto sql = domain::workflow_expressions::check_database_query_sql(ctx.node))
    return step_error("database_sql_not_fixed", *sql);
  const auto grant_id = binding_text(binding, "grantId");
  if (!grant_id)
    return step_error("connection_workflow_binding_invalid",
                      "Connection Workflow binding must pin an exact grantId.");
  // Unlike the other ids, the resource may be missing. Whether that is acceptable is settled below
  // against the live operation, for writes with an approved resource.
  const auto resource_id = binding_text(binding, "resourceId");

  // With no projection service the list is empty and the node ends in the "unavailable" error
  // below, since there is nothing to match. A service that ran and failed is reported apart from
  // that.
  auto projection = services.build_projection ? services.build_projection()
                                              : Result<std::vector<ProjectedConnectionOperation>>(
                                                    std::vector<ProjectedConnectionOperation>{});
  if (!projection)
    return step_error("connection_workflow_projection_failed", projection.error().text());
  // Points into the projection's vector, so the projection has to stay alive and unchanged until
  // the dispatch at the end has returned.
  const ProjectedConnectionOperation* op = nullptr;
  for (const auto& candidate : *projection) {
    // The grant is part of the match on purpose of the pin: the same operation under grant "g2"
    // does not satisfy a binding to "g1", and the node must be bound again. The first full match
    // is taken.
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
  // The ids can still match while the operation has stopped being ready, or while it now maps to
  // another capability than the one the node runs. Either case is refused before dispatch.
  if (!op->ready || op->mapped_capability_id != ctx.capability_id)
    return step_error("connection_workflow_capability_unavailable",
                      "The connection operation no longer satisfies the Workflow execution "
                      "contract.");
  // Two optionals are compared, so a binding without a resource also differs from an approved one:
  // with "res-1" approved, both "res-2" and a missing resource id are refused. Reads are not held
  // to this.
  if (op->write && op->approved_resource && resource_id != op->approved_resource)
    return step_error("connection_workflow_binding_invalid",
                      "Connection Workflow write binding no longer matches its approved resource.");
  // The need for approval comes from the live operation and not from the stored binding, so a
  // requirement added after the node was bound still takes effect.
  if (op->requires_approval && caps::approved_entry(ctx.approvals, ctx.node.id) == nullptr)
    return step_error("connection_workflow_approval_required",
                      "The live connection capability requires an approved Workflow action.");
  // One source kind goes to the channel road; other kinds that matched the projection go to the
  // action runner.
  if (*source_kind == "channel_operation")
    return send_on_channel(services, ctx, *op, *grant_id, resource_id);
  return run_action(services, ctx, *op, *grant_id, *source_id, resource_id);
}

namespace {

// Failure records use the short form without the scope, while the success output and metadata
// carry the scope that matched. A route without a resource shows a null "resourceId" instead of
// dropping the member.
bj::value route_object(const domain::connectors::records::ResolvedConnectionRoute& route,
                       bool with_scope) {
  bj::object o{{"routeId", route.route_id},
               {"connectorId", route.connector_id},
               {"instanceId", route.instance.id},
               {"resourceId", route.resource ? bj::value(route.resource->id) : bj::value(nullptr)}};
  if (with_scope) {
    o["scopeKind"] = route.scope_match.scope_kind;
    o["scopeId"] = route.scope_match.scope_id;
  }
  return o;
}

// What a failed planned-route node records on its capability run: the members its output and
// provenance add to the common ones, and the optional metadata patch.
struct NodeFailure {
  std::string message;
  bj::object output;
  // Set by the failures that come before the action runs, a missing or mismatched route. Left
  // unset, the run's provenance gets no patch.
  std::optional<bj::object> provenance;
  // Set when the runner failed on a route that was already resolved, so that the run still names
  // the route and connector.
  std::optional<bj::value> metadata;
  bj::value payload;
};

// Takes the failure by value because its parts are moved into the transition. The transition's own
// result is dropped, so the caller goes on to return the error that stopped the node and not a
// second one about the record.
void record_node_failure(const CapabilityCallContext& ctx, std::string_view capability_id,
                         NodeFailure f) {
  bj::object output{{"capabilityId", capability_id},
                    {"capabilityRunId", ctx.capability_run_id},
                    {"status", "failed"}};
  // The failure's members are laid over the common ones, so one with the same name would win.
  // {"error": "x"} gives an output with the capability, the run, the status "failed" and the
  // error.
  for (auto& m : f.output) output[m.key()] = std::move(m.value());
  std::optional<bj::value> provenance;
  if (f.provenance) {
    bj::object p{{"source", "workflow"}, {"family", ctx.capability_family}};
    for (auto& m : *f.provenance) p[m.key()] = std::move(m.value());
    provenance = std::move(p);
  }
  (void)caps::move_capability_run(ctx, {.status = "failed",
                                        .error_message = f.message,
                                        .event_type = "workflow.node.failed",
                                        .event_message = f.message,
                                        .output = std::move(output),
                                        .metadata_patch = std::move(f.metadata),
                                        .provenance_patch = std::move(provenance),
                                        .event_payload = std::move(f.payload)});
}

// The generated speech or transcript of an audio action as an artifact descriptor, and the
// edited transcript beside it when the review changed it, which the user still has to check.
std::vector<bj::value> audio_artifacts(const CapabilityCallContext& ctx, const bj::value& output) {
  // Called for whatever capability took the family route, so an empty list is a normal answer. The
  // generated asset comes first and a review draft after it.
  std::vector<bj::value> out;
  const auto contract = contract_id(ctx.node);
  if (auto made = wfe::audio_result_artifact(ctx.capability_id, output)) {
    // The contract id is put on the generated asset alone; the review draft below does not receive
    // it.
    if (contract) made->as_object()["contractId"] = *contract;
    out.push_back(std::move(*made));
  }
  // A review draft exists for transcription alone, so other capabilities stop here.
  if (ctx.capability_id != "audio.transcribe") return out;
  const bj::object* o = output.if_object();
  const bj::value* edited = o ? o->if_contains("editedTranscriptAsset") : nullptr;
  if (edited == nullptr || !edited->is_object()) return out;
  boost::system::error_code ec;
  const bj::value* first = output.find_pointer("/transcriptAsset/id", ec);
  const bj::value* id = edited->as_object().if_contains("id");
  // Equal ids mean the review left the transcript as it was: "t1" and "t1" give one artifact, "t1"
  // and "t2" give two. When either id is missing the edited text counts as changed and is kept.
  if (id != nullptr && first != nullptr && *id == *first) return out;
  if (auto draft = wfe::generated_artifact_record(*edited, "transcript",
                                                  "Transcript review draft (needs review)"))
    out.push_back(std::move(*draft));
  return out;
}

// A reference node is pinned to the capability's workflow route ("debug.echo"); the planner
// resolves it to the route the reference plugin registers for that capability, which carries
// a route id of its own.
bool pinned_route_matches(std::string_view pinned, std::string_view capability_id,
                          const domain::connectors::records::ResolvedConnectionRoute& route) {
  // An equal route id is the general rule. The exception needs the pin, the node's capability and
  // the resolved route's capability to be "debug.echo" together, so it cannot let another
  // capability run on a route it was not pinned to.
  if (pinned == route.route_id) return true;
  return capability_id == "debug.echo" && pinned == "debug.echo" &&
         route.capability_id == "debug.echo";
}

}  // namespace

// Runs a capability that has no stored binding: the planner picks the route, the node's pin is
// compared with it, and the action is then held to that very route. Route, pin and runner failures
// are recorded on the capability run before the error is returned. On success the run is moved to
// "succeeded" here as well, before the outcome goes back.
RouteResult run_connection_family_route(const ConnectionRouteServices& services,
                                        const CapabilityCallContext& ctx) {
  const std::string& id = ctx.capability_id;
  // Stays unset for capabilities other than these, which leaves the choice of instance to the
  // planner. Audio takes it from the input, and the echo capability from the node's plugin.
  std::optional<std::string> instance;
  if (id == "audio.synthesize" || id == "audio.transcribe")
    instance = caps::first_string_field(ctx.input, {"instanceId"});
  else if (id == "debug.echo")
    instance = domain::workflow_expressions::node_plugin_id(ctx.node);
  // The browser input can raise this flag but not lower it: an "externalEffect" of false leaves an
  // effectful capability effectful. The flag decides about the idempotency key, the completion
  // check and the receipt, so it must be final before the context is built.
  bool effectful = caps::is_effectful_capability(id);
  bj::value input = ctx.input;
  if (ctx.capability_family == "browser") {
    if (const bj::object* o = input.if_object())
      if (const bj::value* e = o->if_contains("externalEffect"); e && e->is_bool() && e->get_bool())
        effectful = true;
  }
  // Overwrites a run id that came with the input, so the action is tied to the run that is really
  // executing. An input that is not an object is passed on as it is.
  if ((ctx.capability_family == "browser" || id == "web.run_recipe") && input.is_object())
    input.as_object()["workflowRunId"] = ctx.run.id;

  svc::ExecuteConnectionCapabilityInput request;
  request.capability_id = id;
  request.target_instance_id = instance;
  request.project_id = caps::first_string_field(ctx.input, {"projectId", "project_id"});
  if (!request.project_id) request.project_id = ctx.run.project_id;
  request.role_id = caps::first_string_field(ctx.input, {"roleId", "role_id"});
  // The resources come from the node's own list. An empty list is treated as no wish and leaves
  // the request's field unset.
  if (!ctx.node.resource_refs.empty()) request.resource_refs = ctx.node.resource_refs;
  svc::ConnectionActionContext context = workflow_action_context(ctx, effectful);
  // The same request serves the planner and then the runner, so both see one project, role, input
  // and context. The grant is still open here because the route is not known yet.
  request.invocation_context = context;
  request.input_json = input;
  // Shared by the two failures that come before the action. Later events add the capability run's
  // id to these members.
  const bj::value payload = bj::object{{"workflowRunId", ctx.run.id}, {"nodeId", ctx.node.id}};

  // The route is resolved as a step of its own so that a wrong one can be refused while nothing
  // has been executed.
  auto route = services.resolve_route
                   ? services.resolve_route(request)
                   : Result<domain::connectors::records::ResolvedConnectionRoute>(
                         fail("no connection route planner"));
  if (!route) {
    const std::string error = route.error().text();
    record_node_failure(ctx, id,
                        {.message = error,
                         .output = bj::object{{"error", error}},
                         .provenance = bj::object{{"routeFailure", error}},
                         .payload = payload});
    return step_error("connection_route_failed", error);
  }
  // A blank pin counts as no pin, and the planner's choice then stands.
  if (const auto pinned = ctx.node.route_id
                              ? trimmed_non_blank_owned(std::string_view(*ctx.node.route_id))
                              : std::nullopt;
      pinned && !pinned_route_matches(*pinned, id, *route)) {
    const std::string message =
        fmt::format("resolved route {} does not match pinned route {}", route->route_id, *pinned);
    // The two ids go into both the output and the provenance, so the run shows what was expected
    // and what was found in either place.
    const bj::object ids{{"resolvedRouteId", route->route_id}, {"pinnedRouteId", *pinned}};
    record_node_failure(ctx, id,
                        {.message = message, .output = ids, .provenance = ids, .payload = payload});
    return step_error("connection_route_mismatch", message);
  }
  // The action runs on the route just checked: its instance and grant are pinned.
  request.target_instance_id = route->instance.id;
  // The context was set above, so it can be dereferenced here. Without this pin the runner would
  // be free to act under another grant than the one on the checked route.
  request.invocation_context->required_grant_id = route->grant.id;
  // Built once and used for the output and for the metadata patch, so the two descriptions of the
  // route agree.
  const bj::value route_json = route_object(*route, true);
  auto result = services.run_connection_action
                    ? services.run_connection_action(request)
                    : Result<svc::ConnectorActionResult>(fail("connection action runner missing"));
  if (!result) {
    const std::string error = result.error().text();
    record_node_failure(
        ctx, id,
        {.message = error,
         .output = bj::object{{"error", error}, {"route", route_object(*route, false)}},
         .metadata = bj::object{{"routeId", route->route_id}, {"connectorId", route->connector_id}},
         .payload = bj::object{{"workflowRunId", ctx.run.id},
                               {"nodeId", ctx.node.id},
                               {"capabilityRunId", ctx.capability_run_id}}});
    return step_error("connection_execute_failed", error);
  }
  // The locally raised flag is passed on, so a browser action that declared an external effect is
  // judged as a write even if its capability is not one by itself.
  if (!caps::is_write_status_complete(result->status, id, effectful))
    return step_error(
        "connection_workflow_execution_incomplete",
        "The App Connection action did not complete successfully: " + result->message);
  const bj::value receipt_source = receipt_view(*result);
  auto evidence = caps::check_action_completion(receipt_source, effectful);
  if (!evidence) return std::unexpected(evidence.error());
  std::optional<bj::value> receipt;
  // The receipt is tied to the resource, instance and grant of the resolved route, since the node
  // itself may have named none of them.
  if (effectful) {
    receipt = caps::external_effect_summary(
        {id, route->connector_id, route->instance.id,
         route->resource ? std::optional<std::string>(route->resource->id) : std::nullopt,
         route->grant.id, receipt_source});
    if (!receipt)
      return step_error("action_completion_contract_missing",
                        "The external write returned without an authoritative completion receipt.");
  }
  // Changes the route decision in the output: a browser action is shown as "browser" with the
  // capability id, and other actions as "api" with the id of the resolved route.
  const bool browser = ctx.capability_family == "browser";
  bj::object output{{"capabilityId", id},
                    {"capabilityRunId", ctx.capability_run_id},
                    {"status", result->status},
                    {"message", result->message},
                    {"completionEvidence", *evidence ? (**evidence).raw : bj::value(nullptr)},
                    {"connectionActionReceipt", receipt ? *receipt : bj::value(nullptr)},
                    {"actionRouteDecision",
                     wfe::action_route_decision(browser ? "browser" : "api",
                                                browser ? std::string_view(id) : route->route_id)},
                    {"route", route_json},
                    {"output", caps::redact_action_value(result->output_json)},
                    {"detail", caps::redacted_action_result(result->detail_json)}};
  // Lifts the asset's id and path to the top level of the output. A result without members adds
  // none of the three, while one that has members but lacks these keys adds them as null.
  if (const bj::object* out = result->output_json.if_object(); out && !out->empty()) {
    auto member = [&](std::string_view key) {
      const bj::value* v = out->if_contains(key);
      return v ? *v : bj::value(nullptr);
    };
    output["artifactId"] = member("id");
    output["artifactPath"] = member("localPath");
    output["previewUri"] = member("localPath");
  }
  // The event takes a text id alone. A numeric id such as 7 stays in the output as "artifactId",
  // but the event then names no artifact.
  std::optional<std::string> artifact_id;
  if (const bj::value* a = output.if_contains("artifactId"); a && a->is_string())
    artifact_id = std::string(a->get_string());
  // The output is copied into the transition because it is moved into the outcome further down. If
  // the run cannot be moved to "succeeded" the node fails, although the action itself has already
  // been carried out.
  auto moved = caps::move_capability_run(
      ctx, {.status = "succeeded",
            .event_type = "workflow.node.succeeded",
            .event_artifact_id = artifact_id,
            .event_message = "workflow capability node succeeded",
            .output = output,
            .metadata_patch = bj::object{{"route", route_json}},
            .event_payload = bj::object{{"workflowRunId", ctx.run.id},
                                        {"nodeId", ctx.node.id},
                                        {"capabilityRunId", ctx.capability_run_id}}});
  if (!moved) return step_error("capability_run_transition_failed", moved.error().text());
  CapabilityRouteOutcome out;
  out.artifacts = audio_artifacts(ctx, result->output_json);
  // The capability run is listed as an artifact too, after the audio ones. For node "n1" its name
  // is "n1 capability run".
  out.artifacts.push_back(bj::object{{"id", ctx.capability_run_id},
                                     {"name", ctx.node.id + " capability run"},
                                     {"kind", "capabilityRun"},
                                     {"capabilityId", id}});
  out.output = std::move(output);
  // Marks that the run's final status was written here. The binding route leaves the flag unset
  // because it does not move the run itself.
  out.recorded = true;
  out.log = "capability " + id + " executed through connection route";
  return out;
}

namespace {

namespace cr = domain::channel_runtime;

// Flattens one projected capability into the fields the binding route compares and the two
// dispatch roads use, so that neither depends on the projection's own type.
ProjectedConnectionOperation projected_operation(
    const connectors::ConnectionWorkflowCapability& c) {
  ProjectedConnectionOperation op;
  op.source_kind = c.source_kind;
  op.instance_id = c.instance_id;
  op.source_capability_id = c.source_capability_id;
  op.grant_id = c.grant_id;
  // Both conditions are needed: an operation with status "ready" whose execution is not allowed
  // counts as not ready, and the binding route refuses it.
  op.ready = c.runtime_status == "ready" && c.execution_allowed;
  op.mapped_capability_id = c.mapped_capability_id;
  op.write = c.write_operation;
  // This is the resource a write's binding is compared with. When it is empty, that comparison is
  // skipped.
  op.approved_resource = c.resource_id;
  op.requires_approval = c.approval_required;
  op.connector_id = c.connector_id;
  // The same id fills two fields: the one matched against the binding, and the one used as the
  // target of the dispatch.
  op.connection_instance_id = c.instance_id;
  // The capability the grant names is the action the runner executes ("message.send" for a
  // channel).
  op.action_id = c.source_capability_id;
  op.channel_id = c.channel_id;
  op.grant_scope_kind = c.grant_scope_kind;
  op.grant_scope_id = c.grant_scope_id;
  op.risk_level = c.risk_level;
  op.evidence_ref = c.evidence_ref;
  return op;
}

// The conversation a send goes to: the resource's own reference ("slack/channel/<id>", a WeChat
// chat), which the channel senders and receipts speak; its id when it has none.
Result<std::optional<std::string>> conversation_of(const std::optional<std::string>& resource_id) {
  // No resource means no conversation, and the database is not opened for it.
  if (!resource_id) return std::optional<std::string>();
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  NUVRA_TRY_LET(auto resource,
                domain::connectors::store::get_connection_resource(db, *resource_id));
  // A resource that is not found, has no reference or has a blank one falls back to its id. "r1"
  // with the reference " slack/channel/C1 " gives "slack/channel/C1", and without a reference it
  // gives "r1".
  if (resource && resource->source_ref) {
    if (auto ref = trimmed_non_blank_owned(std::string_view(*resource->source_ref))) return ref;
  }
  return std::optional<std::string>(*resource_id);
}

// The channel runtime's form of a workflow send: routed for the grant's scope to the bound
// resource, the grant pinned, and the write intent as the approval context the gate reads.
Result<cr::ChannelMessageSendInput> channel_send_input(const ChannelSendRequest& request) {
  // Looking up the conversation can fail, and that failure ends the conversion before anything
  // reaches the channel runtime.
  cr::ChannelMessageSendInput out;
  out.channel_id = request.channel_id;
  out.connection_id = request.connection_instance_id;
  NUVRA_TRY_ASSIGN(out.conversation_ref, conversation_of(request.resource_id));
  out.text = request.text;
  if (request.attachments && request.attachments->is_array()) {
    const bj::array& items = request.attachments->get_array();
    out.attachments = std::vector<bj::value>(items.begin(), items.end());
  }
  out.approval_context = request.write_intent;
  // Kind and id make sense as a pair, so when one of them is empty neither is set.
  if (!request.grant_scope_kind.empty() && !request.grant_scope_id.empty()) {
    out.scope_kind = request.grant_scope_kind;
    out.scope_id = request.grant_scope_id;
  }
  // Pins the grant in the runtime's request as well, so the check is not left to the comparison
  // made after the send.
  out.required_grant_id = request.grant_id;
  return out;
}

// A connection channel's result carries the action it ran, with the route's grant; a runtime
// channel (WeChat, QQ) has none, and its send road refuses before dispatch unless the route
// still holds the pinned grant.
ChannelSendResult channel_send_result(const cr::ChannelSendResult& sent,
                                      const ChannelSendRequest& request) {
  ChannelSendResult out;
  out.status = sent.status;
  // Starts from the requested grant, which is the answer for a send without an execution record.
  out.grant_id = request.grant_id;
  if (sent.execution) {
    boost::system::error_code ec;
    const bj::value* grant = sent.execution->find_pointer("/route/grant/id", ec);
    // An execution that names no grant gives an empty string. The pinned id is never blank, so
    // send_on_channel then reports a changed grant instead of assuming the right one was used.
    out.grant_id = grant && grant->is_string() ? std::string(grant->get_string()) : std::string();
  }
  out.message = sent.message;
  // A missing receipt becomes JSON null, which the node's output can hold as a plain member.
  out.delivery_receipt = sent.delivery_receipt.value_or(bj::value(nullptr));
  out.audit_ref = sent.audit_ref;
  return out;
}

// Runs inline on the dispatcher's worker; a throw is the failed job's message.
Result<ChannelSendResult> send_on_channel_runtime(const ChannelSendRequest& request) {
  // Prefixes the message of a caught exception: a throw with the text "boom" reads
  // "workflow.channel_send_worker_failed: boom". Ordinary error results leave the block unchanged,
  // without the prefix.
  constexpr std::string_view kLabel = "workflow.channel_send";
  try {
    NUVRA_TRY_LET(cr::ChannelMessageSendInput input, channel_send_input(request));
    NUVRA_TRY_LET(cr::ChannelSendResult sent, connectors::send_channel_message(input));
    return channel_send_result(sent, request);
  } catch (const std::exception& e) {
    return fail("{}_worker_failed: {}", kLabel, e.what());
  } catch (...) {
    return fail("{}_worker_failed: unknown failure", kLabel);
  }
}

}  // namespace

// Connects the routes to the running application. The members are plain callables, so a caller can
// supply its own set to install_connection_route, and the routes themselves handle a member left
// empty.
ConnectionRouteServices default_connection_route_services() {
  ConnectionRouteServices services;
  services.build_projection = []() -> Result<std::vector<ProjectedConnectionOperation>> {
    // Rebuilt on each call and not kept from when the services were made, so a binding is compared
    // with the connections as they are when the node runs.
    NUVRA_TRY_LET(connectors::SharedWorkflowCapabilityProjection built,
                  connectors::rebuild_workflow_capability_projection());
    std::vector<ProjectedConnectionOperation> out;
    // The operations are copied into a vector the caller owns, which keeps them valid after the
    // shared projection is released here.
    out.reserve(built->capabilities.size());
    for (const auto& c : built->capabilities) out.push_back(projected_operation(c));
    return out;
  };
  services.send_channel_message = &send_on_channel_runtime;
  services.run_connection_action = [](svc::ExecuteConnectionCapabilityInput input) {
    // The runner's services are fetched for each action, so nothing from the time of setup is held
    // on to.
    return svc::run_pinned_connection_action(connectors::connection_action_services(),
                                             std::move(input));
  };
  services.resolve_route = [](const svc::ExecuteConnectionCapabilityInput& input) {
    const svc::ConnectionActionServices runner = connectors::connection_action_services();
    // Tests the runner's planner before the call and gives the same error as the family route does
    // when its own planner is missing.
    if (!runner.resolve_route)
      return Result<domain::connectors::records::ResolvedConnectionRoute>(
          fail("no connection route planner"));
    return runner.resolve_route(input);
  };
  return services;
}

// Registers both roads on the dispatcher: nodes that carry a binding, and capabilities whose route
// the planner finds. A handler already registered under either key is replaced.
void install_connection_route(caps::CapabilityDispatchServices& dispatch,
                              ConnectionRouteServices services) {
  // Both handlers hold this one constant object, so it lives as long as either of them and does
  // not depend on the caller's copy. Because it is shared, the callables in it must tolerate being
  // used by both handlers.
  auto shared = std::make_shared<const ConnectionRouteServices>(std::move(services));
  dispatch.routes[std::string(caps::route_key::kConnection)] =
      [shared](const CapabilityCallContext& ctx) {
        return run_connection_binding_route(*shared, ctx);
      };
  dispatch.routes[std::string(caps::route_key::kConnectionRoute)] =
      [shared](const CapabilityCallContext& ctx) {
        return run_connection_family_route(*shared, ctx);
      };
}

}  // namespace nuvra::commands::workflow
