// The text-model turn and the streaming passthrough of the runtime worker.
#include "runtime/nuvra_runtime/text_model_turn.h"

#include <fmt/core.h>
#include <boost/json/array.hpp>

#include <mutex>
#include <set>
#include <thread>

#include "runtime/nuvra_runtime/artifact_run.h"
#include "runtime/nuvra_runtime/managed_admission.h"
#include "runtime/nuvra_runtime/managed_step_scope.h"
#include "runtime/nuvra_runtime/model_http.h"
#include "runtime/nuvra_runtime/model_route_health_runtime.h"
#include "runtime/nuvra_runtime/output_lines.h"
#include "runtime/nuvra_runtime/text_model_request.h"
#include "runtime/nuvra_runtime/text_model_routes.h"
#include "runtime/nuvra_runtime/text_model_stream.h"
#include "utils/closable_queue.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::runtime::nuvra_runtime {
namespace {

namespace bj = boost::json;

// Reads one text field of the run envelope by JSON pointer. A missing, non-string or blank value
// becomes JSON null rather than an empty string, so the approval objects built from it keep their
// keys whatever the envelope holds. Other text is trimmed.
bj::value envelope_text(const bj::value& envelope, std::string_view ptr) {
  const bj::value* v = json_at(envelope, ptr);
  if (v == nullptr || !v->is_string() || is_blank(v->as_string())) return nullptr;
  return bj::string(trim(v->as_string()));
}

// Like envelope_text, but for a key of the binding object, and absence is nullopt so that a caller
// can tell "not bound" from a value. The text is trimmed before it is cut to `limit` characters,
// so surrounding blanks don't use up the limit.
std::optional<std::string> binding_text(const bj::object& binding, std::string_view key,
                                        std::size_t limit) {
  const bj::value* v = binding.if_contains(key);
  if (v == nullptr || !v->is_string() || is_blank(v->as_string())) return std::nullopt;
  return std::string(truncate_chars(trim(v->as_string()), limit));
}

// Turns a projected tool name back into its dotted capability id, or gives nullopt when the name
// is not a projected one. The result must contain a dot that is neither its first nor its last
// character. tool_call_update relies on that nullopt to choose its other form.
std::optional<std::string> decode_projected_tool_name(std::string_view name) {
  std::string out;
  // The v2 form escapes with an underscore and a letter: `_h` is '-', `_d` is '.', `_u` is '_'.
  // For example "nuvra_tool_v2__files_dread_uall" gives "files.read_all". The 15 skipped
  // characters are the length of the prefix and must change with it.
  if (name.starts_with("nuvra_tool_v2__")) {
    const std::string_view rest = name.substr(15);
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] != '_') {
        out += rest[i];
        continue;
      }
      // An underscore at the very end has no letter to complete the escape, so the whole name is
      // rejected instead of being decoded in part.
      if (i + 1 >= rest.size()) return std::nullopt;
      const char c = rest[++i];
      if (c == 'h')
        out += '-';
      else if (c == 'd')
        out += '.';
      else if (c == 'u')
        out += '_';
      else
        return std::nullopt;
    }
  } else if (name.starts_with("nuvra_tool__")) {
    // The older form has no escapes: every underscore stands for a dot, so
    // "nuvra_tool__files_read" gives "files.read". A capability that itself contains an underscore
    // can't be expressed this way.
    for (char c : name.substr(12)) out += c == '_' ? '.' : c;
  } else {
    return std::nullopt;
  }
  if (out.empty() || out.find('.') == std::string::npos || out.front() == '.' ||
      out.back() == '.') {
    return std::nullopt;
  }
  return out;
}

// Builds the session update for one model tool call. A name that decodes as a projected tool is
// reported under its capability id; every other name is presented as a Computer Use proposal, with
// the shape of `rawInput` depending on the name.
bj::object tool_call_update(const ModelToolCall& call) {
  bj::object update;
  update["sessionUpdate"] = "tool_call";
  update["toolCallId"] = call.id;
  update["status"] = "running";
  // `rawInput` has to be an object, so arguments of another type, such as an array or a bare
  // string, are wrapped as {"arguments": ...}.
  bj::object raw = call.arguments.is_object() ? call.arguments.as_object()
                                              : bj::object{{"arguments", call.arguments}};
  if (auto capability = decode_projected_tool_name(call.name)) {
    update["title"] = "Nuvra projected tool";
    update["name"] = *capability;
    update["kind"] = *capability;
    update["rawInput"] = std::move(raw);
    return update;
  }
  constexpr std::string_view kProposal = "nuvra.computer.use.proposal";
  update["title"] = "Nuvra Computer Use proposal";
  update["name"] = kProposal;
  update["kind"] = kProposal;
  // For the proposal tool itself the model's arguments are the proposal. `kind` and
  // `schemaVersion` are filled in only where the model left them out, so values it supplied are
  // kept.
  if (call.name == "nuvra_computer_use_proposal" || call.name == kProposal) {
    if (!raw.contains("kind")) raw["kind"] = kProposal;
    if (!raw.contains("schemaVersion")) raw["schemaVersion"] = 1;
    update["rawInput"] = std::move(raw);
  } else {
    // An unrecognized tool keeps its own name as the inner `kind`, and its arguments are nested
    // unchanged, so the reader can still see what the model asked for although the outer title and
    // kind say proposal.
    update["rawInput"] =
        bj::object{{"kind", call.name}, {"schemaVersion", 1}, {"arguments", call.arguments}};
  }
  return update;
}

Status announce_tool_call(RpcOutput& out, std::string_view session, const ModelToolCall& call) {
  return write_rpc_notification(
      out, "session/update",
      bj::object{{"sessionId", session}, {"update", tool_call_update(call)}});
}

// Writes a JSON-RPC request under the fixed id kPermissionRequestId and returns as soon as it is
// written; the Status tells about the write, not about the user's choice. The detail text names
// the first route's model, even if a fallback route ends up answering.
Status request_text_model_permission(RpcOutput& out, std::string_view session,
                                     const TextModelRoute& first, const bj::value& envelope) {
  bj::object approval{{"schemaVersion", 1},
                      {"approvalKind", "runtime.text_model_call"},
                      {"runId", envelope_text(envelope, "/run/runId")},
                      {"threadId", envelope_text(envelope, "/run/threadId")},
                      {"runtimeBackend", envelope_text(envelope, "/run/runtimeBackend")},
                      {"projectId", envelope_text(envelope, "/binding/projectId")},
                      {"roleId", envelope_text(envelope, "/binding/roleId")},
                      {"reusesNuvraApproval", true}};
  bj::object grant{{"schemaVersion", 1},
                   {"scopeKind", "run"},
                   {"scopeId", envelope_text(envelope, "/run/runId")},
                   {"reusesAppConnectionGrant", true}};
  bj::object params{
      {"sessionId", session},
      {"toolCall", bj::object{{"toolCallId", "nuvra-runtime-text-model"},
                              {"title", "Nuvra Runtime text model call"},
                              {"kind", "text_model"}}},
      {"detail", "Call OpenAI-compatible text model " + first.model},
      {"options",
       bj::array{
           bj::object{{"optionId", "allow-once"}, {"name", "Allow once"}, {"kind", "allow_once"}},
           bj::object{
               {"optionId", "reject-once"}, {"name", "Reject once"}, {"kind", "reject_once"}}}},
      {"_meta",
       bj::object{{"nuvraApproval", std::move(approval)}, {"nuvraGrant", std::move(grant)}}}};
  bj::object request{{"jsonrpc", "2.0"},
                     {"id", kPermissionRequestId},
                     {"method", "session/request_permission"},
                     {"params", std::move(params)}};
  return out.write_text(json_line(request));
}

// A count the provider did not report becomes null, which keeps "unknown" distinct from a reported
// zero.
bj::value optional_count(const std::optional<std::uint64_t>& n) {
  return n ? bj::value(*n) : bj::value(nullptr);
}

// Builds the final JSON-RPC result for both the normal turn and the passthrough, so a change of
// shape here reaches both. `toolCalls` is a number of calls; the calls themselves travel in other
// messages.
bj::object turn_result(const TextModelResponse& response) {
  bj::object provider{{"providerId", response.provider_id},
                      {"model", response.model},
                      {"reasoningMode", reasoning_mode_text(response.reasoning_mode)}};
  bj::object output{{"text", response.reply.text},
                    {"provider", std::move(provider)},
                    {"providerFailover", provider_failover_value(response.attempts)}};
  const auto& r = response.reply;
  bj::object usage{{"inputTokens", optional_count(r.input_tokens)},
                   {"outputTokens", optional_count(r.output_tokens)},
                   {"totalTokens", optional_count(r.total_tokens)},
                   {"providerRequestId", r.provider_request_id ? bj::value(*r.provider_request_id)
                                                               : bj::value(nullptr)}};
  return bj::object{{"stopReason", "end_turn"},
                    {"output", std::move(output)},
                    {"toolCalls", r.tool_calls.size()},
                    {"usage", std::move(usage)}};
}

// No projection means no tool request at all. A projection with an empty tool list still yields a
// request, carrying its `required` flag.
std::optional<ModelToolRequest> tool_request(const std::optional<ToolProjection>& projection) {
  if (!projection) return std::nullopt;
  ModelToolRequest request;
  request.required = projection->tool_choice_required;
  for (const auto& t : projection->tools) {
    request.tools.push_back({t.id, t.title, t.description, t.input_schema});
  }
  return request;
}

// Items of the passthrough channel between the request thread and the relay loop.
struct RelayItem {
  enum class Kind { kPhase, kChunk, kOutcome } kind;
  // Holds the phase name for kPhase and the raw stream line for kChunk; it is empty for kOutcome.
  std::string text;
  // Filled for kOutcome alone, which the worker pushes as its last item before it closes the
  // channel.
  std::optional<Result<TextModelReply>> outcome;
};

using RelayChannel = ClosableQueue<RelayItem>;

// Binds the prompt handlers to the route lookup, the route plan and the failover calls. Routes are
// looked up anew for each prompt from `options_`, so the object itself keeps no route between
// prompts.
class TextModelBackends final : public ModelBackends {
 public:
  explicit TextModelBackends(ModelBackendOptions options) : options_(std::move(options)) {}

  // The config argument is not used: the client key comes from the same environment lookup that
  // prepared_routes starts from, so that a later turn on that route asks for the same key.
  void prewarm(const TextModelConfig&) override {
    (void)take_model_http_client(model_http_client_key(text_model_route_from_lookup(options_.env)));
  }
  bool is_artifact_run(const bj::value& envelope) override {
    return nuvra_runtime::is_artifact_run(envelope);
  }
  // Hands the artifact runner a route loader instead of ready routes. An unusable environment
  // route leaves the list empty, which apply_run_model_route turns into a refusal. Unlike
  // prepared_routes, this path consults neither the route plan nor the managed credential.
  Status run_artifact(PromptRun& run) override {
    return run_artifact_prompt(run,
                               [&]() -> std::expected<std::vector<TextModelRoute>, RouteRefusal> {
                                 TextModelRoute route = text_model_route_from_lookup(options_.env);
                                 std::vector<TextModelRoute> routes;
                                 if (!route.unusable) routes.push_back(std::move(route));
                                 return apply_run_model_route(std::move(routes), run.envelope);
                               });
  }

  // Runs one text turn and answers the prompt. It gathers the routes through start_turn, calls the
  // model with or without streaming, announces tool calls that have not been announced yet, and
  // closes with a result or a -32011 error. After a failed write it returns that failure without
  // trying to answer.
  Status run_text_model_turn(PromptRun& run, std::optional<ToolProjection> projection,
                             std::optional<std::uint64_t> output_limit,
                             bool closed_structured) override {
    Status answered;
    auto routes = start_turn(run, answered);
    if (!routes) return answered;
    for (auto& r : *routes) {
      // An output limit or a closed structured answer turns streaming off on every route,
      // fallbacks included, so the reply arrives whole. The limit also replaces the route's own
      // max_tokens.
      if (output_limit) r.max_tokens = *output_limit;
      if (output_limit || closed_structured) r.stream = false;
    }
    // The first route decides the mode for the whole turn. front() is valid because
    // apply_run_model_route refuses an empty list.
    const bool streaming = routes->front().stream;
    // A closed structured turn offers the model no tools, even when a projection was passed in.
    const auto tools = closed_structured ? std::nullopt : tool_request(projection);
    // Ids of the tool calls already announced while streaming. The complete reply may list them
    // again, and this set keeps the client from seeing them twice.
    std::set<std::string> announced;
    // Starts out as success and is set when forwarding an event fails. It is kept apart from
    // `response` because the model call reports a broken output as an ordinary error, which would
    // otherwise lead to another write on the same output.
    Status write_failure;
    Result<TextModelResponse> response = fail("");
    if (streaming) {
      const TextModelStreamSink forward = [&](const TextModelStreamEvent& event) -> Status {
        Status written;
        switch (event.kind) {
          case TextModelStreamEvent::Kind::kTextDelta:
            written = run.out.write_text(text_delta_line(run.session_key, event.text));
            break;
          case TextModelStreamEvent::Kind::kToolCall:
            announced.insert(event.tool_call.id);
            written = announce_tool_call(run.out, run.session_key, event.tool_call);
            break;
          case TextModelStreamEvent::Kind::kPhase:
            written =
                write_rpc_notification(run.out, "nuvra/providerPhase",
                                       bj::object{{"sessionId", run.session_key},
                                                  {"phase", model_stream_phase_text(event.phase)}});
            break;
        }
        if (!written) {
          write_failure = written;
          return fail("Forward streaming text model event failed: {}", written.error().text());
        }
        return {};
      };
      response = call_text_model_streaming(*routes, run.prompt_text, tools, forward);
    } else {
      response = call_text_model_with_failover(*routes, run.prompt_text, tools);
    }
    // Checked before `response`: when the output itself failed, the caller must get the write
    // failure and not a model error.
    if (!write_failure) return write_failure;
    if (!response) {
      return write_rpc_error(run.out, run.request_id, -32011, response.error().text());
    }
    // Covers calls that no stream event reported. If "call_1" was announced during the stream and
    // the reply holds "call_1" and "call_2", just "call_2" is announced here; without streaming
    // the set is empty and all of them are.
    for (const auto& call : response->reply.tool_calls) {
      if (announced.contains(call.id)) continue;
      NUVRA_TRY(announce_tool_call(run.out, run.session_key, call));
    }
    // A streamed turn has sent its text as deltas already, so sending the whole text again would
    // double it on the client.
    if (!streaming && !is_blank(response->reply.text)) {
      NUVRA_TRY(write_rpc_notification(
          run.out, "session/update",
          agent_message_chunk_params(run.session_key, response->reply.text)));
    }
    return write_rpc_result(run.out, run.request_id, turn_result(*response));
  }

  // Relays a caller's chat completions request over the prepared routes in order until one
  // completes. Skipped routes are recorded as attempts too, so the final result or error can show
  // what happened to each. Falling back is possible only while nothing has been relayed and the
  // failure leaves another route permitted.
  Status stream_passthrough(PromptRun& run, const bj::object& request) override {
    Status answered;
    auto routes = start_turn(run, answered);
    if (!routes) return answered;
    std::vector<std::pair<std::string, std::string>> skips;
    // The caller may name routes to leave out. An entry counts only when both `connectionId` and
    // `model` are strings; other entries are ignored, and both values must equal the route's for
    // it to be skipped.
    if (const bj::value* list = request.if_contains("nuvraSkipRoutes"); list && list->is_array()) {
      for (const auto& e : list->as_array()) {
        const bj::value* c = json_at(e, "/connectionId");
        const bj::value* m = json_at(e, "/model");
        if (c && c->is_string() && m && m->is_string()) {
          skips.emplace_back(std::string(c->as_string()), std::string(m->as_string()));
        }
      }
    }
    std::vector<TextModelRouteAttempt> attempts;
    std::uint64_t failed = 0;
    std::uint64_t skipped = 0;
    // Set once a managed route fails because a credit settlement is pending. Later managed routes
    // are then passed over, while routes that are not managed may still be tried.
    bool settlement = false;
    // Captures by reference, so each call formats the attempts and counts as they stand at that
    // moment. It must not be called after `attempts` has been moved into the response.
    const auto summary = [&] { return format_route_failure(attempts, failed, skipped); };
    const auto cancelled_answer = [&] {
      return write_rpc_error(run.out, run.request_id, -32011, kModelRequestCancelled);
    };
    // The route is taken by value, because the loop changes its `stream` flag and the prepared
    // list should stay as it was.
    for (auto route : *routes) {
      if (run.cancellation.is_stop_requested()) return cancelled_answer();
      const auto attempt_of = [&](std::string status, std::optional<std::string> error) {
        return new_route_attempt(route, std::move(status), std::move(error));
      };
      const bool managed = is_product_cloud_route(route);
      if (settlement && managed) {
        attempts.push_back(attempt_of("skipped_settlement", std::nullopt));
        continue;
      }
      bool skip = false;
      for (const auto& [c, m] : skips)
        skip = skip || (route.connection_id == c && route.model == m);
      if (skip) {
        attempts.push_back(attempt_of("skipped_caller", std::nullopt));
        continue;
      }
      if (route_in_cooldown(route)) {
        // A route in cooldown raises `skipped`, unlike the settlement and caller skips above,
        // which leave an attempt record without touching either counter.
        attempts.push_back(skipped_route_attempt(route));
        ++skipped;
        continue;
      }
      // The caller's body is in chat completions form and is sent on without conversion, so a
      // route with another protocol counts as failed without being contacted.
      if (route.protocol != ModelProtocol::kChatCompletions) {
        attempts.push_back(
            attempt_of("failed", "Model passthrough requires an OpenAI chat completions route."));
        ++failed;
        continue;
      }
      route.stream = true;
      bool streamed = false;
      auto outcome = passthrough_attempt(run, route, request, streamed);
      if (!outcome.first) return outcome.first;  // a write failure: no answer
      // Asked before the outcome is looked at, so an exchange that ended because the user stopped
      // the run is neither recorded as a route failure nor puts the route into cooldown.
      if (run.cancellation.is_stop_requested()) return cancelled_answer();
      auto& result = outcome.second;
      if (result) {
        attempts.push_back(attempt_of("completed", std::nullopt));
        record_route_success(route);
        TextModelResponse response;
        response.reply = std::move(*result);
        response.reasoning_mode = route.reasoning_mode;
        response.provider_id = route_provider_key(route);
        response.model = route.model;
        response.attempts = std::move(attempts);
        return write_rpc_result(run.out, run.request_id, turn_result(response));
      }
      const std::string error = result.error().text();
      attempts.push_back(attempt_of("failed", error));
      ++failed;
      record_route_failure(route, error);
      // Nothing was relayed yet, so moving on can't mix two answers. This `continue` also passes
      // by start_route_cooldown: a pending settlement stops managed routes for this request only.
      if (managed && !streamed && is_credit_settlement_pending_failure(error)) {
        settlement = true;
        continue;
      }
      // After a relayed chunk another route would start a second answer behind a partial one, so
      // the request ends here. Any other managed failure ends it as well, even if nothing was
      // streamed.
      if (managed || streamed) {
        std::string message = summary();
        // Matches the opening words of the stall message composed in passthrough_attempt; the two
        // texts must be changed together. The prefix tells the client that the managed request may
        // or may not have taken effect.
        if (managed && error.find("Nuvra Runtime text model stalled") != std::string::npos) {
          message = "model_request_outcome_unconfirmed: " + message;
        }
        return write_rpc_error(run.out, run.request_id, -32011, message);
      }
      // Reached only by routes that are not managed and failed before any output. The cooldown
      // makes route_in_cooldown pass over them for later requests, while this loop goes on to the
      // next route.
      start_route_cooldown(route, error);
    }
    if (attempts.empty()) {
      return write_rpc_error(run.out, run.request_id, -32011,
                             "Nuvra Runtime text model is not configured");
    }
    return write_rpc_error(run.out, run.request_id, -32011, summary());
  }

 private:
  // What a turn and a passthrough do first: load and narrow the routes, and ask for approval
  // (not awaited). Nothing when the prompt was answered with a refusal or a write failed;
  // `status` then holds the outcome.
  std::optional<std::vector<TextModelRoute>> start_turn(PromptRun& run, Status& status) {
    auto routes = prepared_routes(run);
    if (!routes) {
      status =
          write_rpc_error(run.out, run.request_id, routes.error().code, routes.error().message);
      return std::nullopt;
    }
    // Only the first route's `permission_always` is consulted; a fallback with the flag set
    // doesn't cause a request of its own.
    if (routes->front().permission_always) {
      status =
          request_text_model_permission(run.out, run.session_key, routes->front(), run.envelope);
      if (!status) return std::nullopt;
    }
    return std::move(*routes);
  }

  // A gateway route carries the account the supervisor admitted the step for, and the run whose
  // credential it asks its supervisor for; without an owner the route stays unbound and refused.
  static bool bind_managed_credential(TextModelRoute& route, const PromptRun& run) {
    if (!is_velkora_provider(route)) return false;
    const auto scope = managed_credential_scope_snapshot();
    // An empty account id is treated like a missing one. On every false return the route is left
    // unchanged, so the caller may still handle it as an ordinary route.
    if (!scope || !scope->account_id || scope->account_id->empty()) return false;
    route.managed_credential =
        ManagedCredentialBinding{*scope->account_id, run.session_key, scope->run_id};
    return true;
  }

  // Chooses between the environment's route and the ordered plan, attaches the run's cancellation
  // signal and lets apply_run_model_route narrow the result. A returned list holds at least one
  // route.
  std::expected<std::vector<TextModelRoute>, RouteRefusal> prepared_routes(PromptRun& run) {
    TextModelRoute route = text_model_route_from_lookup(options_.env);
    // A gateway route has no key of its own: the supervisor's credential becomes its key.
    const bool managed = bind_managed_credential(route, run);
    // The lookup may have marked the route unusable for want of a key. With the credential bound
    // that reason is gone, but a route without a model still can't be called.
    if (managed && !route.model.empty()) route.unusable = false;
    std::vector<TextModelRoute> routes;
    // The managed gateway's step runs on its own route, never followed by another.
    std::optional<Result<OrderedFallbackRoutes>> plan;
    // The plan is left unread for a managed route, for a gateway route that could not be bound,
    // and while a model step admission is in force. Each of these must not gain fallbacks from the
    // plan.
    if (!managed && !is_velkora_provider(route) && !has_model_step_admission() &&
        options_.route_plan) {
      plan = options_.route_plan();
    }
    // `plan` tests that a plan was asked for and `*plan` that it could be read. A readable plan
    // replaces the environment's route altogether: if building from it fails, the list stays empty
    // and the environment's route is not used.
    if (plan && *plan) {
      // Its only failure says that no route is left, which the refusal below says as before.
      if (auto built = build_text_model_routes(options_.env, **plan)) routes = std::move(*built);
    } else if (!route.unusable) {
      // Without a readable plan the environment's route still answers.
      routes.push_back(std::move(route));
    }
    if (routes.empty()) {
      return std::unexpected(RouteRefusal{
          -32011, plan && !*plan ? plan->error().text() : std::string(kRouteUnavailable)});
    }
    // Must come before the routes are handed on, since a call made with one of these copies sees a
    // cancel through this signal. The passthrough later swaps it for a signal of its own.
    for (TextModelRoute& r : routes) r.cancellation = run.cancellation.signal();
    return apply_run_model_route(std::move(routes), run.envelope);
  }

  // (write status, attempt outcome); `streamed` tells whether a chunk was relayed.
  std::pair<Status, Result<TextModelReply>> passthrough_attempt(PromptRun& run,
                                                                const TextModelRoute& route,
                                                                const bj::object& request,
                                                                bool& streamed) {
    // `model` and `stream` come from the route, and only the keys listed below are copied from the
    // caller. A `model`, `stream` or unlisted key in the request therefore has no effect on what
    // is sent.
    bj::object body{{"model", route.model}, {"stream", true}};
    for (const char* key :
         {"messages", "tools", "tool_choice", "parallel_tool_calls", "temperature", "top_p", "stop",
          "seed", "max_tokens", "response_format"}) {
      if (const bj::value* v = request.if_contains(key)) body[key] = *v;
    }
    const bj::value* choice = request.if_contains("tool_choice");
    // An object names a specific tool, which forces a tool call just as the string "required"
    // does; "auto" and "none" don't count.
    const bool required =
        choice != nullptr &&
        ((choice->is_string() && choice->as_string() == "required") || choice->is_object());
    apply_passthrough_options(route, body, required);
    // DeepSeek's thinking mode expects earlier reasoning to come back with assistant tool calls.
    // One such message without a string `reasoning_content` is enough to switch thinking off for
    // the request. This runs after apply_passthrough_options so that it overrides the route's own
    // `thinking` value.
    if (ascii_lowercase(route.model).find("deepseek") != std::string::npos) {
      if (const bj::value* messages = body.if_contains("messages");
          messages && messages->is_array()) {
        for (const auto& m : messages->as_array()) {
          const bj::value* role = json_at(m, "/role");
          const bj::value* calls = json_at(m, "/tool_calls");
          const bj::value* reasoning = json_at(m, "/reasoning_content");
          if (role && role->is_string() && role->as_string() == "assistant" && calls &&
              calls->is_array() && !calls->as_array().empty() &&
              !(reasoning && reasoning->is_string())) {
            body["thinking"] = bj::object{{"type", "disabled"}};
            break;
          }
        }
      }
    }
    auto channel = std::make_shared<RelayChannel>();
    // The exchange has a signal of its own: a stall or a broken output ends it without marking
    // the prompt stopped, so the prompt can still be answered; a cancel of the run is copied in.
    TextModelRoute attempt_route = route;
    auto exchange_cancel = std::make_shared<std::atomic<bool>>(false);
    attempt_route.cancellation = exchange_cancel;
    // The worker captures copies and the shared channel, and leaves all writing to the relay loop,
    // so `run.out` is used from the request thread alone during the exchange.
    std::thread worker([channel, attempt_route, body] {
      const TextModelStreamSink sink = [&](const TextModelStreamEvent& e) -> Status {
        // Text and tool call events are dropped here because the same content reaches the client
        // through the raw lines of the forwarder below; passing on both would repeat it.
        if (e.kind == TextModelStreamEvent::Kind::kPhase) {
          channel->push(
              {RelayItem::Kind::kPhase, std::string(model_stream_phase_text(e.phase)), {}});
        }
        return {};
      };
      const StreamLineForwarder forwarder = [&](std::string_view line) -> Status {
        channel->push({RelayItem::Kind::kChunk, std::string(line), {}});
        return {};
      };
      auto outcome = stream_text_model_turn(attempt_route, body, sink, &forwarder);
      // The outcome goes in before the close. The relay loop ends at the close, and without an
      // outcome it would report that the worker exited without a response.
      channel->push({RelayItem::Kind::kOutcome, {}, std::move(outcome)});
      channel->close();
    });
    std::optional<std::string> last_phase;
    std::optional<Result<TextModelReply>> outcome;
    Status write_error;
    std::optional<std::string> stall;
    // Adds the caller's request id to a notification when there is a non-null one, so that chunks
    // can be matched to their request.
    const auto id_member = [&](bj::object params) {
      if (run.request_id && !run.request_id->is_null()) params["requestId"] = *run.request_id;
      return params;
    };
    // How long one wait on a quiet channel lasts, and so how often the loop looks for a cancel and
    // for a stall.
    constexpr auto kSlice = std::chrono::milliseconds(5);
    auto silent_since = std::chrono::steady_clock::now();
    while (true) {
      RelayItem item{RelayItem::Kind::kPhase, {}, {}};
      const auto waited = channel->pop(kSlice, item);
      if (waited == RelayChannel::Wait::kClosed) break;
      if (waited == RelayChannel::Wait::kStalled) {
        // The cancel is only passed on; the loop keeps draining until the worker closes the
        // channel, because the worker must be joined before this method returns.
        if (run.cancellation.is_cancel_requested()) exchange_cancel->store(true);
        // Once a stall is recorded it is not replaced by a later one; the loop just waits for the
        // cancelled exchange to finish.
        if (stall || std::chrono::steady_clock::now() - silent_since < options_.passthrough_stall) {
          continue;
        }
        exchange_cancel->store(true);
        const std::string phase = last_phase.value_or("http_client_new");
        // Sorts the stall by how far the exchange got. With a limit of 30000 ms, last phase
        // "request_dispatched" and no chunk, it is a "request" timeout; after a later phase or any
        // relayed chunk it is a "stream_read" timeout. With no phase seen yet, "http_client_new"
        // is assumed.
        const bool early =
            !streamed && (phase == "http_client_new" || phase == "http_client_reused" ||
                          phase == "request_dispatched");
        stall = model_failure_text(
            early ? "request" : "stream_read", "timeout",
            fmt::format("Nuvra Runtime text model stalled: nothing arrived for {} ms after {}{}",
                        options_.passthrough_stall.count(), phase,
                        streamed ? " and streamed output" : ""));
        continue;
      }
      // Each item restarts the clock, so the limit applies to the gap between items and not to the
      // length of the whole answer.
      silent_since = std::chrono::steady_clock::now();
      if (item.kind == RelayItem::Kind::kOutcome) {
        outcome = std::move(item.outcome);
        continue;
      }
      // After a failed write or a stall nothing more is written; the channel is drained.
      if (!write_error.has_value() || stall) continue;
      Status written;
      if (item.kind == RelayItem::Kind::kPhase) {
        last_phase = item.text;
        written = write_rpc_notification(
            run.out, "nuvra/providerPhase",
            id_member(bj::object{{"sessionId", run.session_key}, {"phase", item.text}}));
      } else {
        // Set before the write, and not for chunks dropped after a stall. The caller reads it to
        // decide whether another route may still be tried.
        streamed = true;
        written = write_rpc_notification(
            run.out, "nuvra/modelStreamChunk",
            id_member(bj::object{{"sessionId", run.session_key}, {"data", item.text}}));
      }
      if (!written) {
        write_error = written;
        exchange_cancel->store(true);
      }
    }
    // The loop leaves only when the channel is closed, which is the worker's last act, so this
    // wait is short. Destroying a joinable std::thread would terminate the process.
    worker.join();
    // The order matters: a write failure or a stall cancels the exchange, whose own outcome may
    // then merely say it was cancelled. The first cause is reported instead.
    if (!write_error) return {write_error, fail(write_error.error())};
    if (stall) return {Status(), fail(*stall)};
    if (!outcome)
      return {Status(), fail("Nuvra Runtime passthrough worker exited without response")};
    return {Status(), std::move(*outcome)};
  }

  static void apply_passthrough_options(const TextModelRoute& route, bj::object& body,
                                        bool required) {
    // The same provider options as a built request, without its prompt and tools.
    std::optional<ModelToolRequest> tools;
    // When the caller forces a tool call, a placeholder tool makes build_request_body choose its
    // options for that case. The placeholder stays out of the request because only the four keys
    // below are copied.
    if (required) tools = ModelToolRequest{{ModelToolDefinition{"x", "", "", bj::object()}}, true};
    bj::object built = build_request_body(route, "", tools);
    // The caller's values win: a request with max_tokens 512 keeps 512 even if the route would set
    // 4096. A key that the built body lacks is left absent.
    for (const char* key : {"stream_options", "reasoning_effort", "thinking", "max_tokens"}) {
      if (const bj::value* v = built.if_contains(key); v != nullptr && !body.contains(key)) {
        body[key] = *v;
      } else if (v != nullptr && std::string_view(key) == "thinking") {
        body[key] = *v;
      }
    }
  }

  ModelBackendOptions options_;
};

}  // namespace

// Writes the delta's JSON directly instead of building an object. Both variable parts go through
// append_string for quoting and escaping; the literals around them must keep their braces
// balanced. The final newline ends the message on the line-based output.
std::string text_delta_line(std::string_view session_id, std::string_view text) {
  std::string line = R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":)";
  json::append_string(line, session_id);
  line += R"(,"update":{"content":{"text":)";
  json::append_string(line, text);
  line += R"(,"type":"text"},"sessionUpdate":"agent_message_chunk"}}})";
  line += '\n';
  return line;
}

// Maps the run's reasoning mode onto what the route can express: a flag, another model name, or
// nothing. `requested_reasoning_mode` is set in every case, while `reasoning_mode` changes only
// when a rule below applies. The rules test `requested_model`, since `model` may be rewritten
// here.
TextModelRoute apply_reasoning_mode(TextModelRoute route, ReasoningMode mode) {
  route.requested_reasoning_mode = mode;
  if (mode == ReasoningMode::kAuto) return route;
  const std::string provider = ascii_lowercase(route_provider_key(route));
  const std::string requested = ascii_lowercase(route.requested_model);
  const bool plain = route.protocol == ModelProtocol::kChatCompletions;
  // These models take the mode as an option, so the model name stays. This rule must precede the
  // next one, which also matches "deepseek-official" with "deepseek-v4-flash" and would replace
  // the model.
  if (provider == "deepseek-official" && plain &&
      (requested == "deepseek-flash" || requested == "deepseek-v4-pro" ||
       requested == "deepseek-v4-flash" || requested == "deepseek-v4-flash-vision-exp")) {
    route.reasoning_mode = mode;
    return route;
  }
  if ((provider == "deepseek" || provider == "deepseek-official") &&
      (requested == "deepseek-chat" || requested == "deepseek-v4-flash" ||
       requested == "deepseek-reasoner")) {
    // Here the mode is expressed by the model name. A "deepseek" route for "deepseek-v4-flash"
    // becomes "deepseek-reasoner" when enabled, and "deepseek-chat" when disabled or light.
    route.model = mode == ReasoningMode::kEnabled ? "deepseek-reasoner" : "deepseek-chat";
    route.reasoning_mode = mode;
    return route;
  }
  if (route.protocol == ModelProtocol::kResponses &&
      (provider == "openai-codex" || provider == "openai") && requested.starts_with("gpt-5.6")) {
    // Without declared reasoning support the route is returned with its effective mode untouched,
    // and the turn then reports that mode rather than the requested one.
    if (route.supports_reasoning == 1) route.reasoning_mode = mode;
    return route;
  }
  if (plain && route.supports_reasoning == 1 && requested.starts_with("gpt-6")) {
    route.reasoning_mode = mode;
  }
  return route;
}

// The last step of route preparation for turns, passthroughs and artifact runs. It attaches the
// journal binding, drops routes without a key, applies the reasoning mode and moves the bound
// route to the front. An unreadable journal binding refuses the run with -32015; a list left empty
// gives -32010.
std::expected<std::vector<TextModelRoute>, RouteRefusal> apply_run_model_route(
    std::vector<TextModelRoute> routes, const bj::value& envelope) {
  auto journal = read_model_journal_binding(envelope);
  if (!journal) return std::unexpected(RouteRefusal{-32015, journal.error().text()});
  for (auto& r : routes) r.model_journal = *journal;
  ReasoningMode mode = ReasoningMode::kAuto;
  if (const bj::value* m = json_at(envelope, "/modelRoute/reasoningMode"); m && m->is_string()) {
    // The comparison is exact after trimming, so an unknown word or different case leaves the mode
    // at auto.
    const std::string_view t = trim(m->as_string());
    if (t == "disabled") mode = ReasoningMode::kDisabled;
    if (t == "enabled") mode = ReasoningMode::kEnabled;
    if (t == "light") mode = ReasoningMode::kLight;
  }
  std::vector<TextModelRoute> kept;
  for (auto& r : routes) {
    if (!r.api_key) continue;
    kept.push_back(apply_reasoning_mode(std::move(r), mode));
  }
  if (const bj::value* b = json_at(envelope, "/modelRoute/binding"); b && b->is_object()) {
    const auto provider = binding_text(b->as_object(), "providerId", 160);
    const auto model = binding_text(b->as_object(), "model", 160);
    const auto connection = binding_text(b->as_object(), "connectionId", 240);
    const auto resource = binding_text(b->as_object(), "resourceId", 240);
    // A binding needs both provider and model to have an effect. Connection and resource narrow
    // the match when given and are ignored when absent.
    if (provider && model) {
      const auto matches = [&](const TextModelRoute& r) {
        return route_provider_key(r) == *provider &&
               (*model == r.requested_model || *model == r.model) &&
               (!connection || r.connection_id == connection) &&
               (!resource || r.resource_id == resource);
      };
      // The binding sets a preference and removes nothing. With routes A, B, C where only C
      // matches, the order becomes C, A, B with `route_order` 0, 1, 2; A and B remain as fallbacks
      // in their former order. Without a match the order is unchanged.
      std::stable_partition(kept.begin(), kept.end(), matches);
      for (std::size_t i = 0; i < kept.size(); ++i) kept[i].route_order = i;
    }
  }
  if (kept.empty()) return std::unexpected(RouteRefusal{-32010, std::string(kNoUsableRoute)});
  return kept;
}

std::unique_ptr<ModelBackends> text_model_backends(ModelBackendOptions options) {
  return std::make_unique<TextModelBackends>(std::move(options));
}

}  // namespace nuvra::runtime::nuvra_runtime
