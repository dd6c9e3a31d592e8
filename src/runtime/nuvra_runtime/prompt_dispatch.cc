// Prompt run dispatch: inputs, run context, admission, fixture refusal, backend choice, echo.
#include "runtime/nuvra_runtime/prompt_dispatch.h"

#include <fmt/core.h>
#include <boost/json/array.hpp>

#include "runtime/nuvra_runtime/managed_step_scope.h"
#include "utils/text.h"

namespace nuvra::runtime::nuvra_runtime {
namespace {

namespace bj = boost::json;

// Answers one prompt request on its output. run_prompt derives the session key, text and envelope,
// installs the credential context, checks admission and refuses fixture requests, then
// dispatch_backend chooses by mode first and by the request's content second. The scopes are
// locals of run_prompt and so cover the whole backend call. A missing or mistyped session id or
// prompt falls back to a default instead of failing, while a refusal is itself written as the
// answer.
Status dispatch_backend(PromptInputs& in, PromptRun& run, ModelBackends& backends) {
  // Both other modes end in the echo, kFixture included.
  if (in.mode != ServeMode::kModel) {
    return write_echo_turn_result(in.out, in.request_id, run.session_key, run.prompt_text);
  }
  // Checked before the artifact test, so a request that qualifies for both is streamed through.
  if (auto request = model_request_passthrough(in.params)) {
    return backends.stream_passthrough(run, *request);
  }
  if (backends.is_artifact_run(run.envelope)) return backends.run_artifact(run);
  return backends.run_text_model_turn(run, read_tool_projection(in.params),
                                      role_meeting_output_limit(in.params),
                                      closed_json_step(in.params));
}

}  // namespace

std::string prompt_session_key(const bj::value& params) {
  if (params.is_object()) {
    const bj::object& obj = params.as_object();
    const bj::value* key = obj.if_contains("sessionId");
    // The second spelling counts only when the first is absent: {"sessionId": null, "session_id":
    // "a"} gives the default key, not "a".
    if (key == nullptr) key = obj.if_contains("session_id");
    if (key != nullptr && key->is_string()) return std::string(key->as_string());
  }
  return std::string(kDefaultSessionKey);
}

std::string prompt_text(const bj::value& params) {
  if (!params.is_object()) return {};
  const bj::value* prompt = params.as_object().if_contains("prompt");
  // The emptiness check protects front() below, which must not be called on an empty array.
  if (prompt == nullptr || !prompt->is_array() || prompt->as_array().empty()) return {};
  const bj::value& first = prompt->as_array().front();
  if (!first.is_object()) return {};
  const bj::value* text = first.as_object().if_contains("text");
  return text != nullptr && text->is_string() ? std::string(text->as_string()) : std::string();
}


Status write_echo_turn_result(RpcOutput& out, const std::optional<bj::value>& request_id,
                              std::string_view session_key, std::string_view text) {
  const std::string reply = fmt::format("{}{}", kEchoReplyPrefix, text);
  // The chunk goes out before the result, and if writing it fails no result follows.
  NUVRA_TRY(write_rpc_notification(out, "session/update",
                                   agent_message_chunk_params(session_key, reply)));
  const std::uint64_t input_tokens = char_count(text);
  // Characters stand in for tokens, and the reply includes the prefix: for a 5-character prompt
  // and a prefix of P characters the counts are 5, 5 + P and 10 + P.
  const std::uint64_t output_tokens = char_count(reply);
  bj::object usage;
  usage["inputTokens"] = input_tokens;
  usage["outputTokens"] = output_tokens;
  usage["totalTokens"] = input_tokens + output_tokens;
  bj::object result;
  result["stopReason"] = "end_turn";
  result["usage"] = std::move(usage);
  return write_rpc_result(out, request_id, std::move(result));
}

Status run_prompt(PromptInputs& in, ModelBackends& backends) {
  const bj::value envelope = get_run_envelope(in.params).value_or(bj::value(nullptr));
  // The output, request id and params are held by reference, so `in` must outlive the run.
  PromptRun run{
      in.out,    in.request_id,  prompt_session_key(in.params), prompt_text(in.params), envelope,
      in.params, in.cancellation};
  // Stays empty when the envelope is no object or the field no string; the run then goes on
  // without an owner.
  std::optional<std::string> owner;
  if (envelope.is_object()) {
    if (const bj::value* o = envelope.as_object().if_contains("_nuvraCredentialOwner");
        o != nullptr && o->is_string()) {
      owner = std::string(o->as_string());
    }
  }
  // Model access on this thread reads the run's credential context and admission.
  const ScopedManagedCredential credential_scope({owner, std::nullopt, in.cancellation.signal(),
                                                  run.session_key,
                                                  run_envelope_run_id(envelope).value_or("")});
  auto admission = check_cloud_model_step_admission(envelope);
  if (!admission) {
    return write_rpc_error(in.out, in.request_id, -32015, "cloud_model_step_admission_failed");
  }
  // Declared outside the condition so that the scope lasts until the backend returns. A check can
  // succeed without yielding an admission, and then no scope is installed.
  std::optional<ScopedModelStepAdmission> admitted;
  if (*admission) admitted.emplace(ModelStepAdmissionScope{**admission});
  // Comes after admission, so a request that fails both is answered with -32015.
  if (wants_runtime_fixture(in.params)) {
    return write_rpc_error(in.out, in.request_id, -32602,
                           "runtimeFixture requires the nuvra-runtime-fixtures build feature.");
  }
  return dispatch_backend(in, run, backends);
}

}  // namespace nuvra::runtime::nuvra_runtime
