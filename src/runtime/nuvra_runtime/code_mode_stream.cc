// Streaming model turn for code mode.
#include "runtime/nuvra_runtime/code_mode_stream.h"

#include <algorithm>
#include <thread>
#include <variant>

#include <boost/json/object.hpp>

#include "runtime/nuvra_runtime/error_taxonomy.h"
#include "runtime/nuvra_runtime/model_http.h"
#include "runtime/nuvra_runtime/model_route_health_runtime.h"
#include "runtime/nuvra_runtime/output_lines.h"
#include "runtime/nuvra_runtime/text_model_request.h"
#include "runtime/nuvra_runtime/text_model_stream.h"
#include "utils/closable_queue.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::runtime::nuvra_runtime {

namespace {

// Streams one model turn to the interface, trying the routes in order until one completes. For
// each attempt a worker thread reads the model and pushes events, then a reply or a failure, into
// a channel; the calling thread drains it, holds back or emits text, and joins the worker.
// TurnState records what that attempt has shown, and stream_routes_with_failover reads it to
// choose between a retry with relaxed tools, the next route and giving up. The cancellation flag
// on the route is shared by the caller, the worker and the emit path.
constexpr std::string_view kNotConfigured = "Nuvra Runtime text model is not configured";
constexpr std::string_view kToolBreak =
    "Nuvra Runtime streaming text model did not satisfy the required tool call contract";

// A type of its own, so the variant can tell an error text from the other messages.
struct WorkerFailure {
  std::string text;
};
using WorkerMessage = std::variant<TextModelStreamEvent, TextModelReply, WorkerFailure>;

// The worker produces, the calling thread consumes.
using Channel = ClosableQueue<WorkerMessage>;

// What one attempt handed to the interface, shared with the loop.
struct TurnState {
  bool tools_required = false;
  // Set by a tool call event. It releases text held for the tool contract and rules out a relaxed
  // retry.
  bool non_text_seen = false;
  bool text_emitted = false;
  // Tells a stop caused by a failed emit from one asked for by the caller, since both set the same
  // cancellation flag.
  bool emit_failed = false;
  // Text received but not yet sent. It may still hold something when the attempt ends, and the
  // failover loop then flushes it on success.
  std::string pending;
};

Status flush(const CodeModeStreamSink& sink, TurnState& state) {
  if (state.pending.empty()) return ok();
  // Set before sending, so a failed send also counts as shown output and the failover loop ends
  // the turn instead of trying another route.
  state.text_emitted = true;
  TextModelStreamEvent chunk{
      TextModelStreamEvent::Kind::kTextDelta, {}, std::move(state.pending), {}};
  // A moved-from string has unspecified content, so it is cleared before new deltas are appended.
  state.pending.clear();
  return emit_code_mode_stream_event(sink, chunk);
}

Result<TextModelReply> run_streaming_attempt(const TextModelRoute& route, std::string_view prompt,
                                             const std::optional<ModelToolRequest>& tools,
                                             TurnState& state, const CodeModeStreamSink& sink) {
  Channel channel;
  // A plain bool is enough: the worker writes it and this thread reads it only after join.
  bool panicked = false;
  const boost::json::object body = build_request_body(route, prompt, tools);
  std::thread worker([&] {
    try {
      Result<TextModelReply> reply =
          stream_text_model_turn(route, body, [&](const TextModelStreamEvent& event) -> Status {
            channel.push(event);
            return ok();
          });
      if (reply) {
        channel.push(std::move(*reply));
      } else {
        channel.push(WorkerFailure{reply.error().text()});
      }
    } catch (...) {
      // An exception leaving a thread function would end the process, so it is turned into a flag
      // here.
      panicked = true;
    }
    // Reached on success, failure and exception alike; without it the pop loop would wait forever.
    channel.close();
  });

  std::optional<std::string> emit_failure;
  std::optional<TextModelReply> final_reply;
  std::optional<std::string> failure;
  const auto remember_emit = [&](Status emitted) {
    if (emitted || emit_failure) return;
    emit_failure = emitted.error().text();
    state.emit_failed = true;
    // The worker stops at its next read.
    if (route.cancellation) route.cancellation->store(true);
  };
  // After a failed emit the loop keeps draining without sending, until the worker reports or
  // closes the channel.
  while (std::optional<WorkerMessage> message = channel.pop()) {
    if (auto* event = std::get_if<TextModelStreamEvent>(&*message)) {
      if (event->kind == TextModelStreamEvent::Kind::kTextDelta) {
        state.pending += event->text;
        // Two reasons to hold: a required tool call has not come yet, or nothing but blanks and
        // markup has arrived. A first delta "```" waits; when "cpp" follows, "```cpp" goes out as
        // one chunk.
        const bool hold = (state.tools_required && !state.non_text_seen) ||
                          (!state.text_emitted && is_blank_or_markdown_only(state.pending));
        if (!hold && !emit_failure) remember_emit(flush(sink, state));
      } else if (event->kind == TextModelStreamEvent::Kind::kToolCall) {
        // Held text goes first, even if blank, to keep it ahead of the tool call.
        if (!emit_failure) remember_emit(flush(sink, state));
        state.non_text_seen = true;
        if (!emit_failure) remember_emit(emit_code_mode_stream_event(sink, *event));
      }
      // Phase events carry no content: nothing is flushed or marked.
    } else if (auto* reply = std::get_if<TextModelReply>(&*message)) {
      final_reply = std::move(*reply);
    } else {
      failure = std::get<WorkerFailure>(*message).text;
      // A failure is the last message the worker pushes, so nothing is lost by leaving early.
      break;
    }
  }
  worker.join();
  if (panicked) return fail("Nuvra Runtime streaming text model worker panicked");
  // Checked before the worker's failure, because a failed emit cancels the worker and the error
  // that follows would hide the cause.
  if (emit_failure) return fail(*emit_failure);
  if (failure) return fail(*failure);
  if (!final_reply)
    return fail("Nuvra Runtime streaming text model worker exited without response");
  return std::move(*final_reply);
}

}  // namespace

// Empty text counts as blank. "**\n" gives true, "- a" gives false at the "a".
bool is_blank_or_markdown_only(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_utf8_scalar(text, i);
    if (is_unicode_white_space(c)) continue;
    if (c == '#' || c == '*' || c == '+' || c == '-' || c == '>' || c == '_' || c == '`' ||
        c == '~') {
      continue;
    }
    return false;
  }
  return true;
}

Status emit_code_mode_stream_event(const CodeModeStreamSink& sink,
                                   const TextModelStreamEvent& event) {
  if (event.kind != TextModelStreamEvent::Kind::kTextDelta) return ok();
  const std::string payload = json::write(boost::json::object{
      {"sessionId", sink.session_id}, {"projectId", sink.project_id}, {"chunk", event.text}});
  if (Status emitted = sink.emit(kCodeModeStreamEvent, payload); !emitted) {
    return fail("Emit Code Mode Nuvra model stream event failed: {}", emitted.error());
  }
  return ok();
}

Result<CodeModeTurn> stream_routes_with_failover(const std::vector<TextModelRoute>& routes,
                                                 std::string_view prompt,
                                                 const std::optional<ModelToolRequest>& tools,
                                                 const CodeModeStreamSink& sink) {
  std::vector<TextModelRouteAttempt> attempts;
  std::uint64_t attempted = 0;
  std::uint64_t skipped = 0;
  // An empty tool list cannot be satisfied, so it does not count as a requirement.
  const bool required = tools && tools->required && !tools->tools.empty();
  for (const TextModelRoute& candidate : routes) {
    if (candidate.unusable) continue;
    if (is_cancelled(candidate.cancellation)) return fail(std::string(kModelRequestCancelled));
    add_passed_over_attempts(attempts, candidate);
    if (route_in_cooldown(candidate)) {
      // A cooling route is recorded and counted as skipped, not attempted, so the final error can
      // list it.
      attempts.push_back(skipped_route_attempt(candidate));
      ++skipped;
      continue;
    }
    TextModelRoute route = candidate;
    route.stream = true;
    // A handle of the attempt's own when the caller gave none, so a failed emit can stop it.
    if (!route.cancellation) route.cancellation = std::make_shared<std::atomic<bool>>(false);
    TurnState state;
    state.tools_required = required;
    Result<TextModelReply> result = run_streaming_attempt(route, prompt, tools, state, sink);
    // One more try on the same route with the tool call made optional, for a server that rejects
    // the forced choice. It needs an attempt that has shown nothing.
    if (!result && required && !is_product_cloud_route(route) && !state.text_emitted &&
        !state.non_text_seen && !state.emit_failed &&
        is_tool_choice_unsupported_error(result.error().text())) {
      std::optional<ModelToolRequest> relaxed = tools;
      relaxed->required = false;
      // A fresh state drops the held text and clears tools_required, so text now streams as it
      // comes. The local "required" stays true, and the reply is still checked for a tool call
      // below.
      state = TurnState{};
      result = run_streaming_attempt(route, prompt, relaxed, state, sink);
    }
    // A cancel by the caller wins even over a finished reply.
    if (!state.emit_failed && is_cancelled(route.cancellation)) {
      return fail(std::string(kModelRequestCancelled));
    }
    if (!result) {
      const std::string error = result.error().text();
      attempts.push_back(new_route_attempt(route, "failed", error));
      ++attempted;
      record_route_failure(route, error);
      // Output already shown belongs to this route: no other route may add to it.
      if (is_product_cloud_route(route) || state.text_emitted || state.non_text_seen) {
        return fail(format_route_failure(attempts, attempted, skipped));
      }
      // The HTTP status is parsed from the error text, as only text crosses the channel. Failures
      // that are not retryable move on without a cooldown.
      if (is_retryable_model_failure(error, parse_http_status(error))) {
        start_route_cooldown(route, error);
      }
      continue;
    }
    if (!required || !result->tool_calls.empty()) {
      // Sends what was still held, such as a reply of just "---". If this fails, the turn returns
      // before success is recorded.
      NUVRA_TRY(flush(sink, state));
      attempts.push_back(new_route_attempt(route, "completed", std::nullopt));
      record_route_success(route);
      return CodeModeTurn{std::move(result->text), route_provider_key(route), route.model};
    }
    attempts.push_back(new_route_attempt(route, "tool_protocol_mismatch", std::string(kToolBreak)));
    record_route_failure(route, kToolBreak);
    if (is_product_cloud_route(route)) return fail(std::string(kToolBreak));
    ++attempted;
  }
  // Empty when there are no routes or all are unusable. Two cooling routes leave entries, so they
  // give the detailed failure with 0 attempted and 2 skipped.
  if (attempts.empty()) return fail(std::string(kNotConfigured));
  return fail(format_route_failure(attempts, attempted, skipped));
}

Result<CodeModeTurn> stream_code_mode_model_turn(const Result<std::vector<TextModelRoute>>& routes,
                                                 std::string_view prompt,
                                                 const CodeModeStreamSink& sink) {
  if (!routes) return fail(routes.error());
  std::vector<TextModelRoute> streamed = *routes;
  for (TextModelRoute& route : streamed) route.stream = true;
  if (streamed.empty()) return fail(std::string(kNotConfigured));
  // With no tools nothing is required, so a completed reply is accepted without a tool call and
  // only blank starts are held.
  return stream_routes_with_failover(streamed, prompt, std::nullopt, sink);
}

}  // namespace nuvra::runtime::nuvra_runtime
