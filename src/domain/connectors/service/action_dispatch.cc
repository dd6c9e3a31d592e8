// The action dispatch wrapper.
#include "domain/connectors/service/action_dispatch.h"

#include <boost/json.hpp>

#include "domain/connectors/service/action_results.h"
#include "domain/connectors/service/notion_write_ack.h"
#include "domain/connectors/service/usage_store.h"
#include "utils/json_list_steps.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace json = boost::json;

// Limit in bytes on the serialized output of a director run. The check below uses a strict
// greater-than, so 512000 bytes still pass and 512001 do not.
constexpr std::size_t kDirectorContentBudget = 512000;

// The acknowledgement carries only ids its reader will accept back.
std::optional<std::string> reference_id(const std::optional<std::string>& v) {
  // A missing id and an id that notion_safe_identifier turns down both come back as nullopt, so
  // the caller needs a single test for either case.
  if (!v) return std::nullopt;
  return notion_safe_identifier(*v);
}

// Gives nullopt for a non-object, a missing key or a member that is not a string. An empty string
// counts as present and is returned as it is.
std::optional<std::string> text_member(const json::value& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  const json::value* m = v.get_object().if_contains(key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return std::string(m->get_string());
}

// The output must already be known to be an object, because get_object does not check the kind. A
// missing key becomes JSON null, so the key still appears in the acknowledgement.
json::value opt_copy(const json::value& output, std::string_view key) {
  const json::value* m = output.get_object().if_contains(key);
  return m ? *m : json::value(nullptr);
}

// The acknowledgement of a chat's completed Notion write, or none when it does not apply.
std::optional<json::value> notion_acknowledgement(const ExecuteConnectionCapabilityInput& input,
                                                  const records::ResolvedConnectionRoute& route,
                                                  const ConnectorActionResult& result,
                                                  const json::value& input_json) {
  const auto& ctx = input.invocation_context;
  // This test comes first because everything below reads through ctx. Callers other than chat
  // leave no acknowledgement.
  if (!ctx || ctx->caller != ConnectionActionCaller::kChat) return std::nullopt;
  if (route.connector_id != "notion" || input.capability_id != "document.write" ||
      result.status != "completed")
    return std::nullopt;
  // The tool the chat asked for wins when it is given as a string; otherwise the capability id
  // stands in, giving "document.write".
  const std::optional<std::string> tool =
      text_member(input_json, "requestedToolId").value_or(input.capability_id);
  const auto invocation = reference_id(ctx->action_invocation_id);
  const auto run = reference_id(ctx->run_id);
  const auto session = reference_id(ctx->session_id);
  const auto tool_call = reference_id(ctx->tool_call_id);
  const auto turn = reference_id(text_member(input_json, "turnId"));
  const auto tool_id = reference_id(tool);
  // All six ids must survive the filter. A session id such as "a b" ends here, and the write
  // itself still counts as done, because the caller treats no acknowledgement as a plain success.
  if (!invocation || !run || !session || !tool_call || !turn || !tool_id) return std::nullopt;
  const json::value& output = result.output_json;
  // opt_copy further down relies on this check.
  if (!output.is_object()) return std::nullopt;
  const auto parent_text = text_member(output, "parentBlockId");
  if (!parent_text) return std::nullopt;
  // Brings the parent id to one form: "0123-4567-89AB-CDEF-0123-4567-89ab-cdef" becomes
  // "0123456789abcdef0123456789abcdef".
  const auto parent = compact_uuid(*parent_text);
  if (!parent) return std::nullopt;
  const json::value* appended = output.get_object().if_contains("appendedBlockIds");
  // Between 1 and 50 block ids are accepted. A longer list is not cut down; it yields no
  // acknowledgement at all.
  if (appended == nullptr || !appended->is_array() || appended->get_array().empty() ||
      appended->get_array().size() > 50)
    return std::nullopt;
  const auto block_ids = collect_compact_uuids(appended->get_array());
  if (!block_ids) return std::nullopt;
  // Used twice: copied into the replayed output, then moved into effectRefs. The move has to stay
  // last.
  json::array effects(block_ids->begin(), block_ids->end());

  // The replay is built field by field instead of copying the result, so a field added to
  // ConnectorActionResult stays out until it is set here.
  ConnectorActionResult replay;
  replay.schema_version = result.schema_version;
  replay.capability_id = result.capability_id;
  replay.status = result.status;
  replay.message = result.message;
  // The route, by contrast, is copied whole and then trimmed. A new route field that holds
  // configuration or personal text must be cleared below, or it will be stored with the
  // acknowledgement.
  replay.route = route;
  replay.route.instance.config_summary.clear();
  replay.route.instance.last_tested_at.reset();
  replay.route.instance.last_test_result.reset();
  replay.route.instance.metadata_json = json::object{{"adapterId", "notion"}};
  replay.route.instance.surfaces.clear();
  replay.route.instance.links.clear();
  replay.route.grant.grantee_label.reset();
  if (replay.route.resource) replay.route.resource->metadata_json = json::object();
  replay.route.detail_json = json::object{{"resolver", "provider-reconciliation-v1"}};
  // Names the output members that are kept; others in the executor's output are dropped. The
  // parent and block ids go in their compact form, not as the provider wrote them.
  replay.output_json = json::object{{"pageId", opt_copy(output, "pageId")},
                                    {"mode", opt_copy(output, "mode")},
                                    {"operation", opt_copy(output, "operation")},
                                    {"blockCount", opt_copy(output, "blockCount")},
                                    {"textLength", opt_copy(output, "textLength")},
                                    {"parentBlockId", *parent},
                                    {"appendedBlockIds", effects}};
  replay.detail_json =
      json::object{{"redaction", json::object{{"class", "connector_summary_refs_only"},
                                              {"bounded", true},
                                              {"rawConnectorPayloadIncluded", false},
                                              {"secretsIncluded", false}}}};
  // A replay that cannot be serialized means no acknowledgement, not a failed action.
  auto replay_json = serialize_connector_action_result(replay);
  if (!replay_json) return std::nullopt;
  return json::object{{"schemaVersion", 1},
                      {"connectorId", "notion"},
                      {"actionId", "document.write"},
                      {"instanceId", route.instance.id},
                      {"runId", *run},
                      {"sessionId", *session},
                      {"turnId", *turn},
                      {"toolCallId", *tool_call},
                      {"toolId", *tool_id},
                      {"parentBlockId", *parent},
                      {"effectRefs", std::move(effects)},
                      {"providerAcknowledged", true},
                      {"rawConnectorPayloadIncluded", false},
                      {"secretsIncluded", false},
                      {"replayResult", std::move(*replay_json)}};
}

}  // namespace

// The unconfirmed code is tested first, so a message that matches both groups is treated as
// outcome unknown, the more careful reading.
ExecutorFailure classify_executor_error(std::string message) {
  DispatchClass c = DispatchClass::kUnclassified;
  if (error_has_code(message, "managed_audio_submission_unconfirmed")) {
    c = DispatchClass::kOutcomeUnknown;
  } else if (error_has_code(message, "managed_audio_not_dispatched") ||
             error_has_code(message, "audio_voice_not_dispatched")) {
    c = DispatchClass::kNotDispatched;
  }
  // The class is settled before this point because the message is moved away here.
  return ExecutorFailure{std::move(message), c};
}

// Runs the executor once, then applies the director budget, then stores the acknowledgement. Both
// later steps can turn a successful run into an error, although the action has already been
// carried out.
ExecutorOutcome dispatch_connection_action(const ActionUsageStore& store,
                                           const ConnectionActionExecutor& executor,
                                           const ConnectionActionEnv& env,
                                           const ExecuteConnectionCapabilityInput& input,
                                           const records::ResolvedConnectionRoute& route,
                                           const json::value& input_json) {
  ExecutorOutcome outcome = executor(env, input, route, input_json);
  // An executor failure passes through with its own class and leaves no acknowledgement.
  if (!outcome) return outcome;
  // A reference, so erasing "raw" below also changes the outcome handed back.
  ConnectorActionResult& result = *outcome;
  if (store.director_content) {
    // Removed before measuring, so the raw payload does not count toward the budget and does not
    // reach the caller.
    if (result.output_json.is_object()) result.output_json.as_object().erase("raw");
    const std::string text = nuvra::json::write(result.output_json);
    if (text.size() > kDirectorContentBudget) {
      // The code in this text is not one classify_executor_error knows, so the class stays
      // unclassified and the text carries the meaning.
      return std::unexpected(classify_executor_error(
          "[connection_action_outcome_unknown] Director content requires reconciliation after "
          "exceeding its output budget"));
    }
  }
  std::optional<json::value> ack = notion_acknowledgement(input, route, result, input_json);
  if (!ack) return outcome;
  // An acknowledgement exists only when the context and its invocation id were present, which is
  // what allows both to be dereferenced here.
  if (auto stored = store_provider_acknowledgement(
          store.app_db, *input.invocation_context->action_invocation_id, *ack);
      !stored) {
    // The write was reported completed but its record could not be kept, so the caller must not
    // take this for an action that was not sent.
    return std::unexpected(ExecutorFailure{stored.error().text(), DispatchClass::kOutcomeUnknown});
  }
  return outcome;
}

}  // namespace nuvra::domain::connectors::service
