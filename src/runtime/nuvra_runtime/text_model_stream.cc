// One streamed call on one route: the server-sent-event lines of chat completions and
// responses, checked against the stream contract, with deltas reported as each line is read.
#include "runtime/nuvra_runtime/text_model_stream.h"

#include <fmt/core.h>
#include <boost/json/array.hpp>

#include <map>
#include <set>

#include "runtime/nuvra_runtime/model_http.h"
#include "runtime/nuvra_runtime/output_lines.h"
#include "runtime/nuvra_runtime/text_model_request.h"
#include "runtime/nuvra_runtime/text_model_types.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::runtime::nuvra_runtime {
namespace {

namespace bj = boost::json;

// Upper bound of each stream counter; bump stops there instead of wrapping around.
constexpr std::uint32_t kCounterCap = 1000000;

bool non_empty_string(const bj::value* v) {
  return v != nullptr && v->is_string() && !v->as_string().empty();
}

// A member of an object, as one more pointer step finds it: nothing for any other value. Each
// streamed chunk reads several members of its first choice, found once instead of per member.
const bj::value* member(const bj::value* v, std::string_view key) {
  return v != nullptr && v->is_object() ? v->as_object().if_contains(key) : nullptr;
}

// The step is capped before the addition and the sum is made in 64 bits, so neither can overflow:
// 999,999 plus 5 gives 1,000,004, which is stored as 1,000,000.
void bump(std::uint32_t& counter, std::uint64_t by) {
  const std::uint64_t sum =
      static_cast<std::uint64_t>(counter) + std::min<std::uint64_t>(by, kCounterCap);
  counter = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, kCounterCap));
}

// The payload of a data line ("data:" with or without a space), or nothing.
std::optional<std::string_view> data_payload(std::string_view line) {
  // The trim also takes off the "\r" that the line splitter leaves. A bare "data:" gives an empty
  // payload, whereas a line of another field, such as "event: x", gives nothing.
  const std::string_view t = trim(line);
  if (!t.starts_with("data:")) return std::nullopt;
  return trim(t.substr(5));
}

std::string failure(std::string_view kind, std::string_view detail) {
  return model_failure_text("response_validation", kind, detail);
}

std::string invalid_tool_delta() {
  return failure("incomplete_response", "Model tool delta has an invalid index or field type");
}

// A member that, when present and not null, must be a string; its trimmed text when not blank.
Result<std::optional<std::string>> optional_trimmed(const bj::value* v) {
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return fail(invalid_tool_delta());
  if (is_blank(v->as_string())) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(trim(v->as_string())));
}

// A line as the readers see it: its data payload, and the payload's value when it is JSON.
struct StreamLine {
  std::optional<std::string_view> payload;
  const bj::value* value = nullptr;
};

// What the contract check remembers between lines. The set holds the output indexes of function
// calls that were added but are not yet done. Once completion_seen is set, the read loop ends
// after the current line.
struct StreamContractState {
  std::optional<std::string> finish_reason;
  std::set<std::uint64_t> open_tool_items;
  bool completion_seen = false;
};

// What one line adds to the reply. A default-built update changes nothing, which is how lines of
// no interest pass through the loop.
struct StreamChunkUpdate {
  std::vector<std::string> text;
  std::vector<ToolCallDelta> tool_deltas;
  bool reasoning = false;
  bool has_usage = false;
  std::optional<std::uint64_t> input, output, total;
};

// One tool call pieced together from its deltas; stream_text_model_turn checks it after the stream
// has completed.
struct AccumulatedCall {
  std::optional<std::string> id, name;
  std::string arguments;
};

// The completed response may be wrapped in a "response" member or be the event itself. The pointer
// refers into the event and must not outlive it.
const bj::value* completion_object(const bj::value& event) {
  const bj::value* response = json_at(event, "/response");
  return response != nullptr ? response : &event;
}

// Checks one line against the protocol and updates the state. It runs before the line's content is
// parsed, so a refused line delivers no text and no tool call.
Status validate_stream_line(StreamContractState& state, ModelProtocol protocol,
                            const StreamLine& line, const std::optional<std::string>& request_id) {
  const auto& payload = line.payload;
  if (!payload || payload->empty()) return {};
  // In the responses protocol "[DONE]" proves nothing; completion comes from a response.completed
  // or response.done event. For chat completions it is the completion mark, and a finish reason
  // alone does not end the stream.
  if (protocol == ModelProtocol::kResponses && *payload == "[DONE]") return {};
  if (protocol == ModelProtocol::kChatCompletions && *payload == "[DONE]") {
    state.completion_seen = true;
    return {};
  }
  if (line.value == nullptr) {
    return fail(
        model_failure_text("stream_decode", "sse_malformed", "Malformed model stream event"));
  }
  const bj::value& v = *line.value;
  if (protocol == ModelProtocol::kChatCompletions) {
    // A provider can report an error inside a stream that began with a success status. Its
    // diagnostics are written into the failure text behind the marker.
    if (const bj::value* error = v.is_object() ? v.as_object().if_contains("error") : nullptr;
        error != nullptr && !error->is_null()) {
      return fail(
          failure("incomplete_response",
                  fmt::format("{}{}Model stream reported an error", kProviderHttpFailureMarker,
                              json::write(provider_http_diagnostics(request_id, &v)))));
    }
    const bj::value* finish = json_at(v, "/choices/0/finish_reason");
    // Chunks before the last one carry no finish reason, or a null one.
    if (finish == nullptr || finish->is_null()) return {};
    if (!finish->is_string()) {
      return fail(failure("incomplete_response", "Model turn did not finish successfully"));
    }
    const std::string_view reason = finish->as_string();
    // The length limit has a kind of its own, so that a cut answer can be told from a broken
    // stream.
    if (reason == "length") {
      return fail(failure("output_truncated", "Model output reached its length limit"));
    }
    if (reason != "stop" && reason != "tool_calls") {
      return fail(failure("incomplete_response", "Model turn did not finish successfully"));
    }
    // The same reason may come twice, but "stop" followed by "tool_calls" is a contradiction and
    // fails the turn.
    if (state.finish_reason && *state.finish_reason != reason) {
      return fail(failure("incomplete_response", "Conflicting model finish reasons"));
    }
    state.finish_reason = std::string(reason);
    return {};
  }
  const bj::value* type = json_at(v, "/type");
  if (type == nullptr || !type->is_string()) return {};
  const std::string_view t = type->as_string();
  if (t == "response.completed" || t == "response.done") {
    const bj::value* c = completion_object(v);
    // Members that are absent are accepted; a status other than "completed", or non-null
    // incomplete details or error, is not. An event named as completed can therefore still fail
    // the turn.
    if (c->is_object()) {
      const bj::object& o = c->as_object();
      const bj::value* status = o.if_contains("status");
      const bj::value* incomplete = o.if_contains("incomplete_details");
      const bj::value* error = o.if_contains("error");
      if ((status != nullptr && !(status->is_string() && status->as_string() == "completed")) ||
          (incomplete != nullptr && !incomplete->is_null()) ||
          (error != nullptr && !error->is_null())) {
        return fail(failure("incomplete_response", "Model response did not complete successfully"));
      }
    }
    state.completion_seen = true;
  } else if (t == "response.incomplete") {
    return fail(failure("incomplete_response", "Model response is incomplete"));
  } else if ((t == "response.output_item.added" || t == "response.output_item.done") && [&] {
               const bj::value* it = json_at(v, "/item/type");
               return it != nullptr && it->is_string() && it->as_string() == "function_call";
             }()) {
    // The output index pairs the two events: added with index 0 opens item 0 and done with index 0
    // closes it. Without an index the pairing is impossible, hence the failure.
    const auto index = json_non_negative(json_at(v, "/output_index"));
    if (!index) return fail(failure("incomplete_response", "Tool item has no output index"));
    if (t == "response.output_item.added") {
      state.open_tool_items.insert(*index);
    } else {
      const bj::value* status = json_at(v, "/item/status");
      if (status != nullptr && !(status->is_string() && status->as_string() == "completed")) {
        return fail(failure("incomplete_response", "Tool item is incomplete"));
      }
      // Erasing an index that was not opened does nothing, so a done event without its added event
      // is accepted.
      state.open_tool_items.erase(*index);
    }
  }
  return {};
}

// Judges the stream as a whole once reading has stopped: the completion mark must have come and
// every opened function call must be closed. Chat completions with tool calls must also have ended
// with "tool_calls". A plain text turn may lack a finish reason.
Status finish_stream_contract(const StreamContractState& state, ModelProtocol protocol,
                              bool tool_calls_present) {
  if (!state.completion_seen) {
    return fail(failure("incomplete_response", "Model stream completion marker is missing"));
  }
  if (!state.open_tool_items.empty()) {
    return fail(failure("incomplete_response", "Model stream has pending tool items"));
  }
  if (protocol == ModelProtocol::kChatCompletions && tool_calls_present &&
      state.finish_reason != "tool_calls") {
    return fail(failure("incomplete_response",
                        state.finish_reason == "stop"
                            ? "Model tool stream ended with stop instead of tool_calls"
                            : "Model tool stream has no tool_calls finish reason"));
  }
  return {};
}

// Chat providers use either naming, so input_tokens is tried first and prompt_tokens second, and
// likewise for the output. One count is enough to set has_usage; the others may stay empty.
void read_usage(const bj::value& v, std::string_view base, StreamChunkUpdate& u, bool chat) {
  const bj::value* usage = json_at(v, std::string(base) + "/usage");
  u.input = json_non_negative(member(usage, "input_tokens"));
  if (!u.input && chat) u.input = json_non_negative(member(usage, "prompt_tokens"));
  u.output = json_non_negative(member(usage, "output_tokens"));
  if (!u.output && chat) u.output = json_non_negative(member(usage, "completion_tokens"));
  u.total = json_non_negative(member(usage, "total_tokens"));
  u.has_usage = u.input || u.output || u.total;
}

Result<StreamChunkUpdate> parse_chat_completions_chunk(const StreamLine& line) {
  StreamChunkUpdate u;
  const auto& payload = line.payload;
  // Malformed JSON is passed over here because validate_stream_line has already refused it.
  if (!payload || payload->empty() || *payload == "[DONE]" || line.value == nullptr) return u;
  const bj::value& v = *line.value;
  const bj::value* delta = json_at(v, "/choices/0/delta");
  if (const bj::value* content = member(delta, "content"); non_empty_string(content)) {
    u.text.emplace_back(content->as_string());
  }
  // Reasoning is noted as present, under either member name, but its text is not kept and does not
  // become part of the reply.
  u.reasoning = non_empty_string(member(delta, "reasoning_content")) ||
                non_empty_string(member(delta, "reasoning"));
  const bj::value* calls = member(delta, "tool_calls");
  if (calls != nullptr && !calls->is_null()) {
    if (!calls->is_array()) return fail(invalid_tool_delta());
    for (const auto& entry : calls->as_array()) {
      NUVRA_TRY_LET(ToolCallDelta d, parse_tool_call_delta(entry));
      u.tool_deltas.push_back(std::move(d));
    }
  }
  read_usage(v, "", u, true);
  return u;
}

// Sorts a failure into context overflow or a general provider failure. The first non-blank code
// found is compared, trimmed and in lower case; if it is no known overflow code, the message is
// searched for known phrases. "Prompt is too long: 9000 tokens" is thus an overflow even with an
// unrelated code.
std::string classify_provider_stream_failure(const bj::value& event, std::string_view message) {
  std::optional<std::string> code;
  for (std::string_view p :
       {"/code", "/error/code", "/response/error/code", "/response/incomplete_details/reason"}) {
    const bj::value* v = json_at(event, p);
    if (v != nullptr && v->is_string() && !is_blank(v->as_string())) {
      code = ascii_lowercase(trim(v->as_string()));
      break;
    }
  }
  for (std::string_view c : {"input_too_long", "prompt_too_long", "context_length_exceeded",
                             "context_window_exceeded", "max_context_length_exceeded"}) {
    if (code == c) return "context_length_exceeded";
  }
  const std::string lowered = ascii_lowercase(message);
  for (std::string_view p :
       {"maximum context length", "context length exceeded", "context window exceeded",
        "too many tokens", "prompt is too long", "input is too long"}) {
    if (lowered.find(p) != std::string::npos) return "context_length_exceeded";
  }
  return "provider_response_failed";
}

Result<StreamChunkUpdate> parse_responses_event(const StreamLine& line) {
  StreamChunkUpdate u;
  const auto& payload = line.payload;
  if (!payload || payload->empty() || *payload == "[DONE]" || line.value == nullptr) return u;
  const bj::value& v = *line.value;
  const bj::value* type = json_at(v, "/type");
  if (type == nullptr || !type->is_string()) return u;
  const std::string_view t = type->as_string();
  if (t == "response.completed" || t == "response.done") {
    // Usage is read from the completion event. Without counts has_usage stays false and the reply
    // has no token numbers.
    const bj::value* c = completion_object(v);
    u.input = json_non_negative(json_at(*c, "/usage/input_tokens"));
    u.output = json_non_negative(json_at(*c, "/usage/output_tokens"));
    u.total = json_non_negative(json_at(*c, "/usage/total_tokens"));
    u.has_usage = u.input || u.output || u.total;
  } else if (t == "response.output_item.done") {
    const bj::value* item = json_at(v, "/item");
    const bj::value* item_type = item != nullptr ? json_at(*item, "/type") : nullptr;
    // A function call is taken whole from its done event. The argument delta events are counted by
    // observe_stream_line but not collected; adding them as well would double the arguments.
    if (item_type != nullptr && item_type->is_string() &&
        item_type->as_string() == "function_call") {
      const bj::value* id = json_at(*item, "/call_id");
      // The item's own id stands in only when call_id is absent. A call_id that is there but blank
      // or not a string fails the check below.
      if (id == nullptr) id = json_at(*item, "/id");
      const bj::value* name = json_at(*item, "/name");
      const bj::value* args = json_at(*item, "/arguments");
      const bj::value* status = json_at(*item, "/status");
      const auto index = json_non_negative(json_at(v, "/output_index"));
      bool ok = index && id != nullptr && id->is_string() && !is_blank(id->as_string()) &&
                name != nullptr && name->is_string() && !is_blank(name->as_string()) &&
                args != nullptr && args->is_string() &&
                (status == nullptr || (status->is_string() && status->as_string() == "completed"));
      if (ok) {
        // Parsed here just to prove that the arguments are one JSON object; the text itself goes
        // on and is parsed again for the reply.
        auto parsed = json::parse(args->as_string());
        ok = parsed && parsed->is_object();
      }
      if (!ok)
        return fail(failure("incomplete_response", "Model response or tool batch is incomplete"));
      u.tool_deltas.push_back({*index, std::string(id->as_string()), std::string(name->as_string()),
                               std::string(args->as_string())});
    }
  } else if (t == "response.output_text.delta") {
    if (const bj::value* d = json_at(v, "/delta"); non_empty_string(d))
      u.text.emplace_back(d->as_string());
  } else if (t == "response.reasoning_text.delta" || t == "response.reasoning_summary_text.delta") {
    u.reasoning = non_empty_string(json_at(v, "/delta"));
  } else if (t.find("error") != std::string_view::npos ||
             t.find("failed") != std::string_view::npos) {
    std::string message = "Codex Responses stream failed";
    // The first place that has a message ends the search, even when its value is not a string; the
    // default text then stays.
    for (std::string_view p : {"/message", "/error/message", "/response/error/message"}) {
      if (const bj::value* m = json_at(v, p)) {
        if (m->is_string()) message = std::string(m->as_string());
        break;
      }
    }
    return fail(model_failure_text("provider_event", classify_provider_stream_failure(v, message),
                                   message));
  }
  return u;
}

// Gathers the numbers that a failure report carries. It judges nothing and accepts malformed
// lines, so it can run before validation and count the very line that fails.
void observe_stream_line(ModelStreamCounters& c, const StreamLine& line) {
  const auto& payload = line.payload;
  if (!payload || payload->empty() || *payload == "[DONE]") return;
  bump(c.data_events, 1);
  if (line.value == nullptr) {
    c.last_event = "other";
    return;
  }
  const bj::value& v = *line.value;
  const bj::value* choice = json_at(v, "/choices/0");
  const bj::value* delta = member(choice, "delta");
  const bool delta_object = delta != nullptr && delta->is_object();
  const bj::value* finish = member(choice, "finish_reason");
  const bj::value* tools = member(delta, "tool_calls");
  const bj::value* content = member(delta, "content");
  const bool reasoning = non_empty_string(member(delta, "reasoning_content")) ||
                         non_empty_string(member(delta, "reasoning"));
  const bj::value* usage = v.is_object() ? v.as_object().if_contains("usage") : nullptr;
  const bj::value* choices = v.is_object() ? v.as_object().if_contains("choices") : nullptr;
  const bool has_choices =
      choices != nullptr && choices->is_array() && !choices->as_array().empty();
  // The order sets the priority when a chunk holds several things: one with both text and a finish
  // reason is recorded as "finish". A usage object counts as the event only when there are no
  // choices beside it.
  if (finish != nullptr && !finish->is_null())
    c.last_event = "finish";
  else if (delta_object && tools != nullptr && !tools->is_null())
    c.last_event = "tool_delta";
  else if (delta_object && non_empty_string(content))
    c.last_event = "text";
  else if (delta_object && reasoning)
    c.last_event = "reasoning";
  else if (v.is_object() && usage != nullptr && !usage->is_null() && !has_choices)
    c.last_event = "usage";
  else
    c.last_event = "other";
  const bj::value* type = member(&v, "type");
  const std::string_view t =
      type != nullptr && type->is_string() ? std::string_view(type->as_string()) : "";
  if (content != nullptr && content->is_string())
    bump(c.text_chars, char_count(content->as_string()));
  if (t == "response.output_text.delta") {
    if (const bj::value* d = json_at(v, "/delta"); d != nullptr && d->is_string()) {
      bump(c.text_chars, char_count(d->as_string()));
    }
  }
  if (reasoning || t == "response.reasoning_summary_text.delta" ||
      t == "response.reasoning_text.delta") {
    bump(c.reasoning_events, 1);
  }
  const bj::value* item_type = json_at(v, "/item/type");
  const bool function_item =
      item_type != nullptr && item_type->is_string() && item_type->as_string() == "function_call";
  // A chat chunk counts its entries, so three calls in one chunk add 3. In the responses protocol
  // each event adds 1: an item with its added event, two argument deltas and its done event adds
  // 4.
  if (tools != nullptr && tools->is_array())
    bump(c.tool_deltas, tools->as_array().size());
  else if ((t == "response.output_item.done" || t == "response.output_item.added") && function_item)
    bump(c.tool_deltas, 1);
  else if (t == "response.function_call_arguments.delta")
    bump(c.tool_deltas, 1);
  if (member(choice, "message") != nullptr) bump(c.message_events, 1);
  if (finish != nullptr && !finish->is_null()) {
    const std::string_view r = finish->is_string() ? std::string_view(finish->as_string()) : "";
    // Unlisted reasons become "other", which keeps this field to a small fixed set of values.
    c.finish_reason = (r == "stop" || r == "length" || r == "tool_calls" || r == "function_call")
                          ? std::string(r)
                          : "other";
  }
}

// Names the state of a call's collected arguments and tells whether they are usable: "{}" is
// complete, "[]" is not_object, a cut "{" is unparsable and blank text is empty. Each call
// overwrites the state of the one before it.
bool record_tool_arguments_status(ModelStreamCounters& c, std::string_view text) {
  if (is_blank(text)) {
    c.tool_arguments = "empty";
  } else if (auto parsed = json::parse(text); !parsed) {
    c.tool_arguments = "unparsable";
  } else {
    c.tool_arguments = parsed->is_object() ? "complete" : "not_object";
  }
  return c.tool_arguments == "complete";
}

Status send_phase(const TextModelStreamSink& sink, ModelStreamPhase phase) {
  TextModelStreamEvent event{TextModelStreamEvent::Kind::kPhase, phase, {}, {}};
  return sink(event);
}

// Splits a body into lines as it arrives; "\r\n" endings are trimmed by the readers.
class LineSplitter {
 public:
  void feed(std::string_view bytes) {
    // Consumed bytes are dropped only when they are the larger part, so a line costs its length.
    if (begin_ > 0 && begin_ * 2 >= buffer_.size()) {
      buffer_.erase(0, begin_);
      scanned_ -= begin_;
      begin_ = 0;
    }
    buffer_.append(bytes);
  }
  std::optional<std::string> next() {
    // The search resumes where the last one stopped, so a long line that arrives in many pieces is
    // not scanned from its start each time.
    const auto nl = buffer_.find('\n', scanned_);
    if (nl == std::string::npos) {
      scanned_ = buffer_.size();
      return std::nullopt;
    }
    std::string line = buffer_.substr(begin_, nl - begin_);
    begin_ = nl + 1;
    scanned_ = begin_;
    return line;
  }
  // For the end of the body only: it gives the last line when no newline closes it. Called
  // earlier, it would hand out a line that is still arriving.
  std::optional<std::string> rest() {
    if (begin_ >= buffer_.size()) return std::nullopt;
    std::string line = buffer_.substr(begin_);
    begin_ = scanned_ = buffer_.size();
    return line;
  }

 private:
  std::string buffer_;
  std::size_t begin_ = 0;
  std::size_t scanned_ = 0;
};

}  // namespace

// Reads one entry of a chat tool_calls list. The index is required, as it is what joins the
// fragments of a call; id, name and arguments may each be missing, since later fragments often
// bring arguments alone.
Result<ToolCallDelta> parse_tool_call_delta(const bj::value& entry) {
  if (!entry.is_object()) return fail(invalid_tool_delta());
  const bj::object& o = entry.as_object();
  const auto index = json_non_negative(o.if_contains("index"));
  if (!index) return fail(invalid_tool_delta());
  ToolCallDelta d;
  d.index = *index;
  NUVRA_TRY_ASSIGN(d.id, optional_trimmed(o.if_contains("id")));
  const bj::value* fn = o.if_contains("function");
  if (fn == nullptr || fn->is_null()) return d;
  if (!fn->is_object()) return fail(invalid_tool_delta());
  NUVRA_TRY_ASSIGN(d.name, optional_trimmed(fn->as_object().if_contains("name")));
  // Unlike id and name, the arguments are not trimmed: a fragment may begin or end inside a JSON
  // string, where white space belongs to the value.
  const bj::value* args = fn->as_object().if_contains("arguments");
  if (args == nullptr || args->is_null()) return d;
  if (!args->is_string()) return fail(invalid_tool_delta());
  d.arguments = std::string(args->as_string());  // a fragment: kept as received
  return d;
}

Result<TextModelReply> stream_text_model_turn(const TextModelRoute& route, const bj::object& body,
                                              const TextModelStreamSink& sink,
                                              const StreamLineForwarder* forwarder) {
  if (is_cancelled(route.cancellation)) return fail(std::string(kModelRequestCancelled));
  // Uses the same key function as the send, so the phase reported here concerns the client of this
  // route's time-out and base.
  const bool reused = take_model_http_client(model_http_client_key(route));
  NUVRA_TRY(send_phase(
      sink, reused ? ModelStreamPhase::kHttpClientReused : ModelStreamPhase::kHttpClientNew));
  NUVRA_TRY(send_phase(sink, ModelStreamPhase::kRequestDispatched));
  NUVRA_TRY_LET(auto sent, send_model_request(route, body));
  ModelHttpResponse& response = *sent;
  // Run at once, with its result kept aside: whatever way it returns, the journal is finished
  // below before this function hands anything back.
  auto streamed = [&]() -> Result<TextModelReply> {
    NUVRA_TRY(send_phase(sink, ModelStreamPhase::kResponseHeadersReceived));
    const auto request_id = response_request_id(response.headers());
    const std::uint16_t status = response.status();
    if (status < 200 || status > 299) {
      auto text = read_model_response_text(response);
      // A cancellation while the error body is read must stay a cancellation. Other read errors
      // only cost the body's text, and the HTTP status is still reported.
      if (!text && text.error().text() == kModelRequestCancelled) return fail(text.error());
      return fail(format_provider_http_failure("streaming text model", status, request_id,
                                               text ? *text : std::string()));
    }
    ModelStreamCounters counters;
    StreamContractState contract;
    std::string text;
    std::optional<std::uint64_t> input, output, total;
    // Keyed by the delta's index, so fragments of several calls may arrive mixed; the ordered map
    // later gives the calls in index order.
    std::map<std::uint64_t, AccumulatedCall> calls;
    bool first_data = false;
    bool first_reasoning = false;
    LineSplitter splitter;
    bool at_end = false;
    auto turn = [&]() -> Status {
      // Stops at the completion mark without reading the rest of the body. The line that brings
      // the mark is still handled to the end, which is needed as a responses completion also holds
      // the usage.
      while (!contract.completion_seen) {
        std::optional<std::string> line = splitter.next();
        // Lines already buffered are used up before the next read, so text is reported as soon as
        // its line is whole.
        if (!line && !at_end) {
          auto piece = response.read_some();
          if (!piece) {
            const std::string e = piece.error().text();
            if (e == kModelRequestCancelled) return fail(piece.error());
            // Cancellation and time-out pass unchanged because callers may need to recognise them;
            // other read errors are wrapped as stream_read_failed.
            const auto structured = parse_structured_model_failure(e);
            if (structured && structured->kind == "timeout") return fail(piece.error());
            return fail(model_failure_text("stream_read", "stream_read_failed",
                                           "Read streaming text model event failed: " + e));
          }
          if (*piece)
            splitter.feed(**piece);
          else
            at_end = true;
          continue;
        }
        // Reached without a line only at the end of the body. If the leftover is empty too, the
        // loop ends and finish_stream_contract reports the missing completion mark.
        if (!line) line = splitter.rest();
        if (!line) break;
        const std::string_view trimmed = trim(*line);
        // A closing "[DONE]" does not count as the first event, but a bare "data:" does.
        if (!first_data && trimmed.starts_with("data:") &&
            (trimmed == "data:" || !trimmed.ends_with("[DONE]"))) {
          first_data = true;
          NUVRA_TRY(send_phase(sink, ModelStreamPhase::kFirstSseEventReceived));
        }
        if (forwarder != nullptr && trim_start(*line).size() >= 5 &&
            trim_start(*line).starts_with("data:")) {
          // The line is forwarded before it is checked, so the forwarder also gets "[DONE]" and
          // lines that fail the turn. Its error ends the turn.
          NUVRA_TRY((*forwarder)(trim_end(*line)));
        }
        StreamLine read{data_payload(*line), nullptr};
        std::optional<bj::value> parsed;
        if (read.payload && !read.payload->empty() && *read.payload != "[DONE]") {
          if (auto value = json::parse(*read.payload)) parsed = std::move(*value);
        }
        if (parsed) read.value = &*parsed;
        // Counted before validation, so the counters in a failure report include the line that
        // caused it.
        observe_stream_line(counters, read);
        NUVRA_TRY(validate_stream_line(contract, route.protocol, read, request_id));
        counters.completion_seen = contract.completion_seen;
        NUVRA_TRY_LET(auto update, route.protocol == ModelProtocol::kResponses
                                       ? parse_responses_event(read)
                                       : parse_chat_completions_chunk(read));
        if (update.reasoning && !first_reasoning) {
          first_reasoning = true;
          NUVRA_TRY(send_phase(sink, ModelStreamPhase::kFirstReasoningEventReceived));
        }
        for (auto& delta : update.text) {
          // Text goes to the sink at once and cannot be taken back if a later line fails the turn.
          // An error from the sink ends the turn.
          NUVRA_TRY(sink(TextModelStreamEvent{TextModelStreamEvent::Kind::kTextDelta,
                                              ModelStreamPhase::kHttpClientNew,
                                              delta,
                                              {}}));
          text += delta;
        }
        for (auto& d : update.tool_deltas) {
          // Id and name are replaced, arguments are joined: for index 0, a fragment with id c1,
          // name f and {"a": followed by one with 1} makes one call with {"a":1}.
          AccumulatedCall& call = calls[d.index];
          if (d.id) call.id = d.id;
          if (d.name) call.name = d.name;
          call.arguments += d.arguments;
        }
        if (update.has_usage) {
          // The counts are replaced as a set and not added up, so a later usage report without a
          // total clears the earlier total.
          input = update.input;
          output = update.output;
          total = update.total;
        }
      }
      NUVRA_TRY(finish_stream_contract(contract, route.protocol, !calls.empty()));
      // Every call must be whole before any is handed out. The argument state is recorded first,
      // so that it appears in the failure report even when the id or the name is what is missing.
      for (auto& [index, call] : calls) {
        const bool complete = record_tool_arguments_status(counters, call.arguments);
        if (!call.id || is_blank(*call.id))
          return fail(failure("incomplete_response", "Tool call id is incomplete"));
        if (!call.name || is_blank(*call.name))
          return fail(failure("incomplete_response", "Tool call name is incomplete"));
        if (!complete) {
          return fail(
              failure("incomplete_response", "Tool call arguments are not a complete object"));
        }
      }
      if (is_cancelled(route.cancellation)) return fail(std::string(kModelRequestCancelled));
      // Reasoning alone is no answer: a turn needs text that is not blank or at least one tool
      // call.
      if (is_blank(text) && calls.empty()) {
        return fail(failure("empty_response",
                            "Nuvra Runtime streaming text model response has no text content"));
      }
      return {};
    };
    // Each failure of the turn passes through here, where the HTTP status, the request id and the
    // counters are available to its text.
    if (auto ok = turn(); !ok) {
      return fail(
          rebuild_response_validation_failure(ok.error().text(), status, request_id, counters));
    }
    TextModelReply reply;
    reply.text = std::move(text);
    reply.input_tokens = input;
    reply.output_tokens = output;
    reply.total_tokens = total;
    reply.provider_request_id = request_id;
    // The checks at the end of the turn guarantee an id, a name and arguments that parse, so the
    // dereferences here need no test. Loosening those checks would make this undefined behaviour.
    for (auto& [index, call] : calls) {
      reply.tool_calls.push_back({*call.id, *call.name, *json::parse(call.arguments)});
    }
    return reply;
  }();
  // Tool calls go out only once the attempt is journaled as finished.
  NUVRA_TRY(finish_response_journal(response, route.cancellation, !streamed));
  NUVRA_TRY_LET(auto reply, std::move(streamed));
  // Text was sent while it was read, but tool calls wait until here, so a sink that acts on one
  // does so for a turn that passed every check. If the sink refuses a call, the function returns
  // that error instead of the reply.
  for (const auto& call : reply.tool_calls) {
    NUVRA_TRY(sink(TextModelStreamEvent{
        TextModelStreamEvent::Kind::kToolCall, ModelStreamPhase::kHttpClientNew, {}, call}));
  }
  return reply;
}

}  // namespace nuvra::runtime::nuvra_runtime
