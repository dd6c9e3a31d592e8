/*
 * Runs the stages of a stored chat run's routing preflight, one after another in plan order, and
 * saves the outcome in the run's transport metadata. dispatch_chat_run loads the run, reads its
 * plan and passes each stage to run_stage, which finds the normalized intent step, checks approval
 * and picks an executor by contract. An error returned by an executor becomes a failed stage
 * result, so later stages still run; errors in loading the run, reading the plan or saving end the
 * whole call. Results collect in the record as the loop goes, which lets a presentation stage see
 * those before it. The metadata is written once, after the last stage.
 */
#include "domain/runtime_layer/dispatch.h"

#include <algorithm>
#include <exception>

#include <boost/json.hpp>

#include "utils/text.h"

namespace nuvra::domain::runtime_layer {

namespace json = boost::json;

namespace {

// Gives null for a non-object as well as for a missing key, so lookups can be chained without a
// type check at each level. The pointer refers into the given value and lasts only as long as that
// value stays unchanged.
const json::value* member(const json::value& value, std::string_view key) {
  const json::object* object = value.if_object();
  return object ? object->if_contains(key) : nullptr;
}

// Borrows both arrays from the metadata passed to read_plan, so that metadata must outlive the
// plan and must not be modified while the stages run.
struct Plan {
  const json::array* steps = nullptr;
  const json::array* stages = nullptr;
};

// Checks from the outside in, so the error names the first part that is absent or has the wrong
// type. Empty arrays are accepted; a run without stages later ends as skipped.
Result<Plan> read_plan(const json::value& meta) {
  const json::value* nuvra = member(meta, "nuvra");
  if (!nuvra || !nuvra->is_object()) return fail("chat run 缺少 nuvra runtime layer metadata");
  const json::value* intent = member(*nuvra, "normalizedIntent");
  if (!intent) return fail("chat run 缺少 nuvra.normalizedIntent");
  const json::value* preflight = member(*nuvra, "routingPreflight");
  if (!preflight) return fail("chat run 缺少 nuvra.routingPreflight");
  const json::value* plan = member(*intent, "plan");
  const json::value* steps = plan ? member(*plan, "steps") : nullptr;
  if (!steps || !steps->is_array()) {
    return fail("nuvra.normalizedIntent.plan.steps must be an array");
  }
  const json::value* stages = member(*preflight, "stages");
  if (!stages || !stages->is_array()) return fail("nuvra.routingPreflight.stages must be an array");
  return Plan{&steps->get_array(), &stages->get_array()};
}

// The first step wins when two share an id.
const json::value* find_step(const json::array& steps, std::string_view step_id) {
  for (const json::value& step : steps) {
    if (auto id = text_at(step, "id"); id && *id == step_id) return &step;
  }
  return nullptr;
}

// Only a boolean true asks for approval; a missing approval object or a value of another type
// counts as not required.
bool approval_required(const json::value& stage) {
  const json::value* approval = member(stage, "approval");
  const json::value* required = approval ? member(*approval, "required") : nullptr;
  return required && required->is_bool() && required->get_bool();
}

RuntimeLayerStageResult run_mcp_tool_call(const RuntimeLayerExecutors& ex, std::string_view id,
                                          std::string_view contract, const json::value& step) {
  auto server = stage_target_server_id(step);
  if (!server) return stage_result(id, contract, kStageFailed, "MCP stage missing server id");
  const json::value* target = member(step, "target");
  auto tool = target ? text_at(*target, "toolName") : std::nullopt;
  if (!tool) return stage_result(id, contract, kStageFailed, "MCP tool.call missing toolName");
  // Stays empty when the step has no "arguments", whereas an explicit JSON null is passed on as a
  // null value, so the executor can tell the two apart.
  std::optional<json::value> arguments;
  const json::value* input = member(step, "input");
  if (const json::value* args = input ? member(*input, "arguments") : nullptr) arguments = *args;
  auto result = ex.mcp_tool_call(*server, *tool, arguments);
  if (!result) return stage_result(id, contract, kStageFailed, result.error().text());
  return stage_result(id, contract, kStageExecuted, "MCP tool.call executed", std::move(*result));
}

RuntimeLayerStageResult run_mcp_resource_read(const RuntimeLayerExecutors& ex, std::string_view id,
                                              std::string_view contract, const json::value& step) {
  auto server = stage_target_server_id(step);
  if (!server) return stage_result(id, contract, kStageFailed, "MCP stage missing server id");
  // A missing URI is not a failure here, unlike a missing tool name in a tool call: the executor
  // receives none and decides what to do.
  std::optional<std::string> uri;
  if (const json::value* input = member(step, "input")) {
    if (auto text = text_at(*input, "resourceUri")) uri = std::string(*text);
  }
  auto result = ex.mcp_resource_read(*server, uri);
  if (!result) return stage_result(id, contract, kStageFailed, result.error().text());
  return stage_result(id, contract, kStageExecuted, "MCP resource.read executed",
                      std::move(*result));
}

RuntimeLayerStageResult run_web_search(const RuntimeLayerExecutors& ex, std::string_view id,
                                       std::string_view contract, const json::value& step,
                                       const json::value& envelope) {
  ExecuteConnectionCapabilityInput request;
  request.capability_id = "web.search";
  const json::value* input = member(step, "input");
  // A step without input sends an empty object, not null.
  request.input_json = input ? *input : json::value(json::object());
  request.role_id = envelope_binding_text(envelope, "roleId");
  request.project_id = envelope_binding_text(envelope, "projectId");
  connectors::service::ConnectionActionContext context;
  context.caller = connectors::service::ConnectionActionCaller::kChat;
  if (const json::value* run = member(envelope, "run")) {
    if (auto run_id = text_at(*run, "runId")) context.run_id = std::string(*run_id);
  }
  request.invocation_context = std::move(context);
  auto result = ex.connection_action(request);
  if (!result) return stage_result(id, contract, kStageFailed, result.error().text());
  json::object output{
      {"status", result->status},          {"capabilityId", result->capability_id},
      {"routeId", result->route.route_id}, {"connectorId", result->route.connector_id},
      {"output", result->output_json},     {"detail", result->detail_json}};
  // The stage counts as executed whenever the call returned a value. The connector's own status
  // goes into the output, where a reader can find an outcome that differs.
  return stage_result(id, contract, kStageExecuted, result->message, std::move(output));
}

RuntimeLayerStageResult run_presentation(const RuntimeLayerExecutors& ex, std::string_view id,
                                         std::string_view contract, const json::value& step,
                                         const json::value& envelope,
                                         const std::vector<RuntimeLayerStageResult>& so_far) {
  auto worker_failed = [&](std::string_view cause) {
    return stage_result(
        id, contract, kStageFailed,
        std::string(kPresentationStageLabel) + "_worker_failed: " + std::string(cause));
  };
  // An executor reports an ordinary error through its result, but this one may also throw.
  // Catching here turns the exception into a failed stage, so the remaining stages run and the
  // record is still saved.
  try {
    return ex.presentation(
        PresentationStageInput{std::string(id), std::string(contract), step, envelope, so_far});
  } catch (const std::exception& e) {
    return worker_failed(e.what());
  } catch (...) {
    return worker_failed("unknown panic");
  }
}

// The order of checks decides the result. A stage without a known step is skipped even if it also
// wants approval, and an unapproved stage is blocked even if no executor serves its contract. No
// executor is reached before the approval check has passed.
RuntimeLayerStageResult run_stage(const RuntimeLayerExecutors& ex, const json::value& stage,
                                  const json::array& steps, const json::value& envelope,
                                  const std::vector<std::string>& approved,
                                  const std::vector<RuntimeLayerStageResult>& so_far) {
  auto step_id = trimmed_non_blank_owned(text_at(stage, "stepId"));
  if (!step_id) return stage_result("", "", kStageSkipped, "stage missing stepId");
  const std::string contract(trim(text_at(stage, "executorContract").value_or("")));
  const std::string& id = *step_id;

  const json::value* step = find_step(steps, id);
  if (!step) {
    return stage_result(id, contract, kStageSkipped,
                        "stage references a missing normalized intent step");
  }
  // Compares with the trimmed step id exactly, so an approved entry must be "s1", not " s1 ".
  if (approval_required(stage) &&
      std::find(approved.begin(), approved.end(), id) == approved.end()) {
    return stage_result(id, contract, kStageBlocked,
                        "stage requires approval before it can run natively");
  }
  if (contract == kPresentationContract) {
    return run_presentation(ex, id, contract, *step, envelope, so_far);
  }
  if (contract == kSkillContract) {
    // Needs both skills and artifacts to be set in the executors, as they are dereferenced here.
    return run_chat_skill(*ex.skills, *ex.artifacts, id, contract, *step, envelope);
  }
  if (contract == kMcpToolCallContract) return run_mcp_tool_call(ex, id, contract, *step);
  if (contract == kMcpResourceReadContract) return run_mcp_resource_read(ex, id, contract, *step);
  if (contract == kWebSearchContract) return run_web_search(ex, id, contract, *step, envelope);
  return stage_result(id, contract, kStageSkipped,
                      "executor contract is not connected to a native dispatcher");
}

// The order of the tests matters: one blocked stage outweighs any number of executed ones. Failed
// stages are counted as skipped, so one executed and one failed give "partial", while a single
// failed stage gives skipped.
std::string overall_status(const RuntimeLayerDispatchRecord& record) {
  if (record.stages.empty()) return std::string(kStageSkipped);
  if (record.blocked_count > 0) return std::string(kStageBlocked);
  if (record.executed_count == 0) return std::string(kStageSkipped);
  if (record.skipped_count > 0) return "partial";
  return std::string(kStageExecuted);
}

}  // namespace

// Replaces an earlier dispatch record and leaves the other keys under "nuvra" alone. Metadata that
// is not an object is replaced by a new one, but a "nuvra" entry of another type is an error, so
// its content is not overwritten.
Status store_runtime_layer_dispatch(json::value& transport_meta,
                                    const RuntimeLayerDispatchRecord& record) {
  if (!transport_meta.is_object()) transport_meta = json::object();
  json::object& meta = transport_meta.get_object();
  if (!meta.contains("nuvra")) meta["nuvra"] = json::object();
  json::value& nuvra = meta["nuvra"];
  if (!nuvra.is_object()) return fail("transportMetaJson.nuvra must be an object");
  nuvra.get_object()["runtimeLayerDispatch"] = to_json_value(record);
  return ok();
}

Result<RuntimeLayerDispatchRecord> dispatch_chat_run(const RuntimeLayerDispatchChatRunInput& input,
                                                     const RuntimeLayerExecutors& executors) {
  const std::string run_id(trim(input.run_id));
  if (run_id.empty()) return fail("runId cannot be empty");
  NUVRA_TRY_LET(auto run, executors.load_run(run_id));
  if (!run) return fail("chat_runs 不存在: {}", run_id);

  // Works on a copy of the whole metadata, because the whole is written back at the end and
  // unrelated keys must survive.
  json::value meta = run->transport_meta_json.value_or(json::object());
  const json::value* envelope_entry = member(meta, "runEnvelope");
  // Without an envelope this is null, and lookups in it find nothing, so a web search goes out
  // with no run id.
  const json::value envelope = envelope_entry ? *envelope_entry : json::value(nullptr);
  NUVRA_TRY_LET(Plan plan, read_plan(meta));

  // Static, so that the reference below has a lasting empty list to bind to when the input names
  // no approvals.
  static const std::vector<std::string> kNone;
  const std::vector<std::string>& approved =
      input.approved_stage_ids ? *input.approved_stage_ids : kNone;
  RuntimeLayerDispatchRecord record;
  record.run_id = run_id;
  for (const json::value& stage : *plan.stages) {
    RuntimeLayerStageResult result =
        run_stage(executors, stage, *plan.steps, envelope, approved, record.stages);
    if (result.status == kStageExecuted) {
      ++record.executed_count;
    } else if (result.status == kStageBlocked) {
      ++record.blocked_count;
    } else {
      // Failed stages land here too, so this count is everything neither executed nor blocked, and
      // the three counts add up to the number of stages.
      ++record.skipped_count;
    }
    record.stages.push_back(std::move(result));
  }
  record.status = overall_status(record);

  // Runs after the status is set, because the record is serialized into the metadata at this point
  // and later changes to it would not be saved.
  NUVRA_TRY(store_runtime_layer_dispatch(meta, record));
  NUVRA_TRY(executors.update_transport_meta(run_id, meta));
  return record;
}

}  // namespace nuvra::domain::runtime_layer
