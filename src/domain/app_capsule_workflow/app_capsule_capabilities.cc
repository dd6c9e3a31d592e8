#include "domain/app_capsule_workflow/app_capsule_capabilities.h"

#include <boost/json.hpp>

#include "domain/app_capsules/capsule_store.h"
#include "domain/app_capsules/delivery_plan.h"
#include "domain/app_capsules/detection.h"
#include "domain/live_artifacts/store.h"
#include "domain/workflow_capabilities/completion_contracts.h"
#include "storage/atomic_file.h"
#include "utils/json_helpers.h"

namespace nuvra::domain::app_capsule_workflow {
namespace {

namespace bj = boost::json;
namespace ac = app_capsules;
namespace caps = workflow_capabilities;

std::optional<std::string> key(const bj::value& input,
                               std::initializer_list<std::string_view> keys) {
  return json_object_first_string_of_keys(input, keys);
}

Result<bj::object> create_source_package(const caps::CapabilityCallContext& ctx) {
  const bj::value& in = ctx.input;
  const auto artifact_id = key(in, {"artifactId", "artifact_id"});
  std::optional<live_artifacts::LiveArtifactRecord> artifact;
  if (artifact_id) {
    if (auto loaded = live_artifacts::load_live_artifact_record(*artifact_id); loaded && *loaded) {
      artifact = std::move(**loaded);
    }
  }
  std::optional<std::string> html = key(in, {"sourceHtml", "source_html"});
  if (!html && artifact && artifact->preview_path) {
    if (auto bytes = storage::read_file_if_exists(*artifact->preview_path); bytes && *bytes) {
      html = std::move(**bytes);
    }
  }
  ac::AppCapsuleCreateDraftInput draft;
  draft.title = key(in, {"title"}).value_or(artifact ? artifact->title : ctx.node.name);
  draft.project_id = key(in, {"projectId", "project_id"});
  if (!draft.project_id) draft.project_id = ctx.run.project_id;
  draft.project_workspace_mode = key(in, {"projectWorkspaceMode", "project_workspace_mode"});
  draft.capsule_kind = key(in, {"capsuleKind", "capsule_kind"});
  draft.source_kind = key(in, {"sourceKind", "source_kind"});
  draft.source_path = key(in, {"sourcePath", "source_path"});
  draft.source_artifact_id = artifact_id;
  draft.source_html = html;
  bj::object provenance;
  provenance["source"] = "workflow";
  provenance["workflowRunId"] = ctx.run.id;
  provenance["workflowId"] = ctx.run.workflow_id;
  provenance["nodeId"] = ctx.node.id;
  draft.provenance_json = bj::value(std::move(provenance));
  draft.metadata_json = bj::value(bj::object{{"source", "workflow_app_capsule_delivery"}});
  NUVRA_TRY_LET(ac::AppCapsuleRecord made, ac::create_app_capsule_draft(draft));
  const ac::AppCapsuleManifest& m = made.manifest;
  const bj::object* metadata = m.metadata_json.if_object();
  const bj::value* detection = metadata ? metadata->if_contains("runtimeDetection") : nullptr;
  bj::object out;
  out["status"] = "succeeded";
  out["capsuleId"] = m.capsule_id;
  out["sourcePackageId"] = m.capsule_id;
  out["manifestPath"] = m.manifest_path;
  out["sourceHtmlPath"] = m.source_html_path ? bj::value(*m.source_html_path) : bj::value(nullptr);
  out["readiness"] = to_json_value(m.readiness);
  out["sourceKind"] = m.source_kind;
  out["runtimeDetection"] = detection ? *detection : bj::value(nullptr);
  return out;
}

bj::object detect_runtime(const caps::CapabilityCallContext& ctx) {
  const bj::value& in = ctx.input;
  const auto detection = ac::detect_app_capsule_runtime_recipe(
      {key(in, {"sourcePath", "source_path", "cwd"}), key(in, {"sourceHtml", "source_html"}),
       key(in, {"contentKind", "content_kind"})});
  bj::object out;
  out["status"] = "succeeded";
  out["sourceKind"] = detection.source_kind;
  out["runtimeRecipe"] = to_json_value(detection.recipe);
  out["recommendedExecutionTargets"] = to_json_value(detection.recommended_execution_targets);
  out["executionPlan"] = to_json_value(detection.execution_plan);
  out["warnings"] = to_json_value(detection.warnings);
  return out;
}

Result<bj::object> build_runtime(const caps::CapabilityCallContext& ctx) {
  const auto capsule_id = key(ctx.input, {"capsuleId", "capsule_id"});
  if (!capsule_id) return fail("runtime.build requires capsuleId");
  NUVRA_TRY_LET(auto capsule, ac::prepare_app_capsule_static_preview(std::nullopt, *capsule_id));
  if (!capsule) return fail("app capsule {} not found", *capsule_id);
  bj::object out;
  out["status"] = "succeeded";
  out["capsuleId"] = capsule->manifest.capsule_id;
  out["localPreviewPath"] = capsule->manifest.local_preview_path
                                ? bj::value(*capsule->manifest.local_preview_path)
                                : bj::value(nullptr);
  out["readiness"] = to_json_value(capsule->manifest.readiness);
  out["deliveryRecords"] = to_json_value(capsule->delivery_records);
  return out;
}

Result<bj::object> plan_delivery(const caps::CapabilityCallContext& ctx) {
  const bj::value& in = ctx.input;
  const auto capsule_id = key(in, {"capsuleId", "capsule_id"});
  if (!capsule_id) return fail("delivery.publish requires capsuleId");
  ac::AppCapsuleDeliveryPlanInput input;
  input.capsule_id = *capsule_id;
  input.workspace_id = key(in, {"workspaceId", "workspace_id"});
  input.provider_id = key(in, {"providerId", "provider_id"});
  input.execution_target = key(in, {"executionTarget", "execution_target"});
  input.connection_instance_id = key(in, {"connectionInstanceId", "connection_instance_id"});
  input.provider_team_id = key(in, {"providerTeamId", "provider_team_id", "teamId", "team_id"});
  NUVRA_TRY_LET(auto plan, ac::plan_app_capsule_delivery(input));
  if (!plan) return fail("app capsule not found");
  const bj::value whole = to_json_value(*plan);
  bj::object out;
  for (std::string_view k : {"status", "capsuleId", "providerId", "executionTarget", "requiresAuth",
                             "requiresLocalCommand", "usesBrowser", "canExecuteNow", "writeAllowed",
                             "nextAction", "reason", "warnings"}) {
    out[k] = whole.at(k);
  }
  out["deliveryPlan"] = whole;
  return out;
}

bj::object placeholder(const caps::CapabilityCallContext& ctx, std::string_view status,
                       std::string_view message) {
  bj::object out;
  out["capabilityId"] = ctx.capability_id;
  out["capabilityRunId"] = ctx.capability_run_id;
  out["status"] = status;
  out["message"] = message;
  out["capabilityFamily"] = ctx.capability_family;
  out["input"] = ctx.input;
  return out;
}

bj::value member_or_null(const bj::value& object, std::string_view name) {
  const bj::object* o = object.if_object();
  const bj::value* v = o ? o->if_contains(name) : nullptr;
  return v ? *v : bj::value(nullptr);
}

// A provider API publish is one connection action; its answer counts only with the runner's
// receipt for this very invocation, since the deployment happened outside.
Result<bj::object> publish_through_connection(const AppCapsuleCapabilityServices& services,
                                              const caps::CapabilityCallContext& ctx,
                                              const std::string& provider) {
  namespace svc = connectors::service;
  const bj::value& in = ctx.input;
  svc::ExecuteConnectionCapabilityInput request;
  request.capability_id = "delivery.publish";
  request.project_id = key(in, {"projectId", "project_id"});
  if (!request.project_id) request.project_id = ctx.run.project_id;
  request.target_instance_id = key(in, {"targetInstanceId", "target_instance_id",
                                        "connectionInstanceId", "connection_instance_id"});
  request.target_connection_name = key(
      in, {"targetConnectionName", "target_connection_name", "connectionName", "connection_name"});
  svc::ConnectionActionContext context;
  context.caller = svc::ConnectionActionCaller::kWorkflow;
  context.run_id = ctx.run.id;
  context.node_id = ctx.node.id;
  request.invocation_context = context;
  request.input_json = in;
  if (!services.run_connection_action) return fail("connection action runner missing");
  NUVRA_TRY_LET(svc::ConnectorActionResult outcome,
                services.run_connection_action(std::move(request)));
  const auto& route = outcome.route;
  // The runner writes its invocation and the completion evidence beside the details.
  const auto receipt = caps::external_effect_summary(
      {"delivery.publish", route.connector_id, route.instance.id,
       route.resource ? std::optional<std::string>(route.resource->id) : std::nullopt,
       route.grant.id, outcome.detail_json});
  if (!receipt)
    return fail("{} delivery completed without an authoritative action receipt.", provider);
  bj::object out;
  out["status"] = outcome.status;
  out["capsuleId"] = member_or_null(outcome.output_json, "capsuleId");
  out["deliveryId"] = member_or_null(outcome.output_json, "deliveryId");
  out["url"] = member_or_null(outcome.output_json, "url");
  out["route"] = bj::object{{"routeId", route.route_id},
                            {"connectorId", route.connector_id},
                            {"instanceId", route.instance.id}};
  out["connectionActionReceipt"] = *receipt;
  out["detail"] = outcome.detail_json;
  return out;
}

Result<bj::object> run_capability(const AppCapsuleCapabilityServices& services,
                                  const caps::CapabilityCallContext& ctx) {
  const std::string& id = ctx.capability_id;
  if (id == "source.package.create") return create_source_package(ctx);
  if (id == "runtime.detect") return detect_runtime(ctx);
  if (id == "runtime.build") return build_runtime(ctx);
  if (id == "runtime.prepare" || id == "runtime.start" || id == "runtime.test") {
    return placeholder(ctx, "planned",
                       "Runtime capability is registered for App Capsule delivery, but this "
                       "workflow node is not bound to a runtime adapter yet.");
  }
  if (id == "delivery.status") return plan_delivery(ctx);
  if (id == "delivery.publish") {
    const std::string provider = key(ctx.input, {"providerId", "provider_id"}).value_or("vercel");
    const auto target = key(ctx.input, {"executionTarget", "execution_target"});
    if ((provider == "vercel" || provider == "railway") && target == "provider_api") {
      return publish_through_connection(services, ctx, provider);
    }
    return plan_delivery(ctx);
  }
  if (id == "delivery.revoke") {
    return placeholder(ctx, "link_delayed",
                       "Delivery revoke is registered but provider adapter execution is not "
                       "configured for this workflow run yet.");
  }
  return fail("App Capsule control-plane capability {} is not implemented", id);
}

bj::value family_metadata(const caps::CapabilityCallContext& ctx) {
  return bj::object{{"capabilityFamily", ctx.capability_family}, {"appCapsuleControlPlane", true}};
}

}  // namespace

bj::value app_capsule_failure_context() {
  return bj::object{{"failureStage", "capability.family"}};
}

std::expected<caps::CapabilityRouteOutcome, caps::CapabilityStepError>
dispatch_app_capsule_capability(const AppCapsuleCapabilityServices& services,
                                const caps::CapabilityCallContext& ctx) {
  auto output = run_capability(services, ctx);
  if (!output) {
    bj::object failed;
    failed["capabilityId"] = ctx.capability_id;
    failed["capabilityRunId"] = ctx.capability_run_id;
    failed["status"] = "failed";
    failed["error"] = output.error().text();
    failed["capabilityFamily"] = ctx.capability_family;
    caps::CapabilityRunTransitionInput move;
    move.status = "failed";
    move.output = bj::value(std::move(failed));
    // The run store keeps no failure context of its own: it goes with the metadata.
    bj::value metadata = family_metadata(ctx);
    metadata.get_object()["failureContext"] = app_capsule_failure_context();
    move.metadata_patch = std::move(metadata);
    move.error_message = output.error().text();
    move.event_type = "workflow.node.failed";
    move.event_payload = bj::object{{"workflowRunId", ctx.run.id},
                                    {"nodeId", ctx.node.id},
                                    {"capabilityFamily", ctx.capability_family}};
    // A failure to record the failure changes nothing about the answer.
    (void)caps::move_capability_run(ctx, std::move(move));
    return std::unexpected(
        caps::CapabilityStepError{"app_capsule_capability_failed", output.error().text()});
  }
  bj::object result;
  result["capabilityId"] = ctx.capability_id;
  result["capabilityRunId"] = ctx.capability_run_id;
  const bj::value* status = output->if_contains("status");
  result["status"] = status && status->is_string() ? *status : bj::value("succeeded");
  result["capabilityFamily"] = ctx.capability_family;
  for (const auto& member : *output) result[member.key()] = member.value();
  caps::CapabilityRunTransitionInput move;
  move.status = "succeeded";
  move.output = bj::value(result);
  move.metadata_patch = family_metadata(ctx);
  move.event_type = "workflow.node.succeeded";
  move.event_message = "workflow app capsule capability node succeeded";
  move.event_payload = bj::object{{"workflowRunId", ctx.run.id},
                                  {"nodeId", ctx.node.id},
                                  {"capabilityRunId", ctx.capability_run_id},
                                  {"capabilityFamily", ctx.capability_family}};
  if (const bj::value* capsule = output->if_contains("capsuleId");
      capsule && capsule->is_string()) {
    move.event_artifact_id = std::string(capsule->get_string());
  }
  if (auto moved = caps::move_capability_run(ctx, std::move(move)); !moved) {
    return std::unexpected(
        caps::CapabilityStepError{"capability_run_transition_failed", moved.error().text()});
  }
  caps::CapabilityRouteOutcome outcome;
  outcome.output = bj::object{{"id", ctx.capability_run_id},
                              {"name", ctx.node.id + " app capsule capability run"},
                              {"kind", "appCapsuleCapabilityRun"},
                              {"capabilityId", ctx.capability_id},
                              {"output", result}};
  outcome.resolved_capability_id = ctx.capability_id;
  outcome.recorded = true;
  outcome.log = "app capsule control-plane capability " + ctx.capability_id + " completed";
  return outcome;
}

}  // namespace nuvra::domain::app_capsule_workflow
