// The agent client protocol mapping, one update kind at a time.
#include "runtime/canonical/acp_mapping.h"

#include <cmath>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::runtime::canonical {

namespace bj = boost::json;

namespace {

// Converts one agent client protocol message into canonical events by dispatching on its "method".
// A message without a method is taken as a response and yields a turn end if it carries a stop
// reason; session/update passes through map_update to a builder chosen by update kind, and
// permission requests have a builder of their own. The lookup helpers accept a null pointer and
// answer null or nullopt, so nested lookups can be chained without checks in between. Builders
// append fields in the order they are to be written. No state survives a call: the caller's clock
// value supplies both timestamps and fallback ids.
const bj::value* member(const bj::value* value, std::string_view key) {
  if (value == nullptr || !value->is_object()) return nullptr;
  return value->as_object().if_contains(key);
}

// Non-string values count as absent, just like blank strings. What is kept is trimmed, so "
// cancelled " can be compared directly with "cancelled".
std::optional<std::string> text_field(const bj::value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string_view trimmed = trim(std::string_view(value->as_string()));
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The order of the keys is their priority. A blank or non-string value under an earlier key does
// not end the search; the next spelling is tried.
std::optional<std::string> text_of(const bj::value* object,
                                   std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (auto text = text_field(member(object, key))) return text;
  }
  return std::nullopt;
}

// Whitespace is kept, unlike in text_field: a streamed chunk may be just " ", and trimming it
// would run words together.
std::optional<std::string> nonempty_string(const bj::value* value) {
  if (value == nullptr || !value->is_string() || value->as_string().empty()) return std::nullopt;
  return std::string(value->as_string());
}

// Flattens a string, an array or an object into one text by recursion. Array parts are joined with
// a newline and parts without text are skipped, so [{"text":"a"},5,{"text":"b"}] gives "a\nb".
std::optional<std::string> content_text(const bj::value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) {
    if (trim(std::string_view(value->as_string())).empty()) return std::nullopt;
    return std::string(value->as_string());
  }
  if (value->is_array()) {
    std::string joined;
    bool first = true;
    for (const bj::value& element : value->as_array()) {
      auto text = content_text(&element);
      if (!text) continue;
      if (!first) joined += '\n';
      joined += *text;
      first = false;
    }
    if (trim(joined).empty()) return std::nullopt;
    return joined;
  }
  if (value->is_object()) {
    // The two direct text keys accept pure whitespace, so {"text":" "} yields " " while the bare
    // string " " yields nothing. The nested "content" and "message" go back through the stricter
    // string rule.
    if (auto text = nonempty_string(member(value, "text"))) return text;
    if (auto text = nonempty_string(member(value, "output_text"))) return text;
    if (auto text = content_text(member(value, "content"))) return text;
    return content_text(member(value, "message"));
  }
  return std::nullopt;
}

// Drops null, blank strings and empty containers, but 0 and false pass as real values. The result
// is a copy, so callers may move from it without changing the message.
std::optional<bj::value> meaningful(const bj::value* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_string() && trim(std::string_view(value->as_string())).empty()) return std::nullopt;
  if (value->is_array() && value->as_array().empty()) return std::nullopt;
  if (value->is_object() && value->as_object().empty()) return std::nullopt;
  return *value;
}

std::optional<bj::value> meaningful_of(const bj::value* object,
                                       std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (auto value = meaningful(member(object, key))) return value;
  }
  return std::nullopt;
}

// A string comes back untrimmed and without quotes; any other value is written as JSON text.
std::optional<std::string> value_text_of(const bj::value* object,
                                         std::initializer_list<std::string_view> keys) {
  auto value = meaningful_of(object, keys);
  if (!value) return std::nullopt;
  if (value->is_string()) return std::string(value->as_string());
  return json::write(*value);
}

// Numbers are fitted into int64 rather than refused: fractions are cut toward zero (3.9 gives 3)
// and values beyond the range stop at its ends. Numeric strings are not parsed.
std::optional<std::int64_t> integer_field(const bj::value* value) {
  if (value == nullptr) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (value->is_int64()) return value->as_int64();
  if (value->is_uint64()) {
    const std::uint64_t v = value->as_uint64();
    return v > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(v);
  }
  if (value->is_double()) {
    const double d = std::trunc(value->as_double());
    // NaN fails both comparisons below, so it has to be caught before it reaches the cast.
    if (std::isnan(d)) return 0;
    // The bound is 2^63, one above the largest int64. Casting a double of that size or more is
    // undefined, so the range checks must come first.
    if (d >= 9.2233720368547758e18) return kMax;
    if (d <= -9.2233720368547758e18) return kMin;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::optional<std::int64_t> integer_of(const bj::value* object,
                                       std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (const bj::value* v = member(object, key)) {
      // A value that is not a number falls through to the next spelling:
      // {"inputTokens":"12","input_tokens":12} gives 12.
      if (auto n = integer_field(v)) return n;
    }
  }
  return std::nullopt;
}

// Without any id in the update, one is made from the clock: now = 42 gives "acp:tool:42".
std::string tool_call_id(const bj::value* update, std::int64_t now) {
  return text_of(update, {"toolCallId", "tool_call_id", "callId", "call_id", "id"})
      .value_or("acp:tool:" + std::to_string(now));
}

CanonicalChatEvent build_acp_tool_started(const bj::value* u, std::int64_t now) {
  CanonicalChatEvent event{.type = "tool.started", .fields = {}, .ts = now};
  // Explicit tool names come before the descriptive "title" and "kind". The result also serves as
  // the event's title when there is no "label", so both fields are present even for an empty
  // update.
  const std::string name =
      text_of(u, {"toolName", "tool_name", "name", "title", "kind"}).value_or("tool");
  event.set("toolCallId", bj::value(tool_call_id(u, now)));
  event.set("name", bj::value(name));
  if (auto input = meaningful_of(u, {"args", "input", "rawInput", "raw_input"})) {
    event.set("input", std::move(*input));
  }
  event.set_if("inputText", text_of(u, {"argsText", "args_text"}));
  event.set("title", bj::value(text_of(u, {"label"}).value_or(name)));
  return event;
}

// In contrast to the started event, a missing name is left out here instead of becoming "tool".
CanonicalChatEvent build_acp_tool_completed(const bj::value* u, std::int64_t now) {
  CanonicalChatEvent event{.type = "tool.completed", .fields = {}, .ts = now};
  event.set("toolCallId", bj::value(tool_call_id(u, now)));
  event.set_if("name", text_of(u, {"toolName", "tool_name", "name", "title", "kind"}));
  if (auto result = meaningful_of(
          u, {"result", "rawOutput", "raw_output", "formattedOutput", "formatted_output"})) {
    event.set("result", std::move(*result));
  }
  std::optional<std::string> result_text = text_of(u, {"resultText", "result_text"});
  // Raw output doubles as text when no result text was sent: rawOutput {"a":1} is stored as an
  // object under "result" and as its JSON text under "resultText". The plain "result" key does not
  // feed this fallback.
  if (!result_text) {
    result_text =
        value_text_of(u, {"rawOutput", "raw_output", "formattedOutput", "formatted_output"});
  }
  event.set_if("resultText", result_text);
  event.set_if("summary", text_of(u, {"summary"}));
  // The status gives only the starting value; an explicit boolean flag overrides it, so "failed"
  // with isError false ends as false. A non-boolean "isError" is ignored and "is_error" is tried.
  bool is_error = text_of(u, {"status"}) == std::optional<std::string>("failed");
  if (const bj::value* flag = member(u, "isError"); flag != nullptr && flag->is_bool()) {
    is_error = flag->as_bool();
  } else if (const bj::value* snake = member(u, "is_error"); snake != nullptr && snake->is_bool()) {
    is_error = snake->as_bool();
  }
  event.set("isError", bj::value(is_error));
  event.set_if("errorMessage", text_of(u, {"errorMessage", "error_message"}));
  return event;
}

std::optional<CanonicalChatEvent> build_acp_file_artifact(const bj::value* u, std::int64_t now) {
  // The file's fields may sit under "content" or directly in the update; the two places are not
  // mixed.
  const bj::value* s = member(u, "content") != nullptr ? member(u, "content") : u;
  auto url = text_of(s, {"url"});
  // A file without a URL gives no event, which makes the caller report the message as
  // "diagnostic.unknown".
  if (!url) return std::nullopt;
  bj::object file;
  file["url"] = *url;
  file["mediaType"] = text_of(s, {"mediaType", "media_type"}).value_or("application/octet-stream");
  if (auto name = text_of(s, {"filename"})) file["filename"] = *name;
  const bj::value* preview = member(s, "preview");
  if (preview != nullptr && preview->is_object()) {
    // A preview needs its own URL. Without one only the preview is dropped and the artifact is
    // still created.
    if (auto preview_url = text_of(preview, {"url"})) {
      bj::object p;
      p["url"] = *preview_url;
      if (auto type = text_of(preview, {"mediaType", "media_type"})) p["mediaType"] = *type;
      if (auto name = text_of(preview, {"filename"})) p["filename"] = *name;
      file["preview"] = std::move(p);
    }
  }
  bj::object artifact;
  artifact["kind"] = "file-part";
  artifact["file"] = std::move(file);
  CanonicalChatEvent event{.type = "artifact.created", .fields = {}, .ts = now};
  event.set("artifact", std::move(artifact));
  return event;
}

bj::array map_acp_permission_options(const bj::value* options) {
  bj::array out;
  if (options == nullptr || !options->is_array()) return out;
  for (const bj::value& element : options->as_array()) {
    auto id = text_of(&element, {"id", "optionId", "option_id"});
    // An option without an id is skipped, while a missing label or kind gets a default.
    if (!id) continue;
    bj::object option;
    option["id"] = *id;
    option["label"] = text_of(&element, {"label"}).value_or("Option");
    option["kind"] = text_of(&element, {"kind"}).value_or("custom");
    out.push_back(std::move(option));
  }
  return out;
}

CanonicalChatEvent build_permission(const bj::value* p, std::int64_t now) {
  bj::object tool;
  // Both spellings are merged into one object. On a shared key "tool_call" wins because it is
  // copied last.
  for (std::string_view key : {"toolCall", "tool_call"}) {
    const bj::value* part = member(p, key);
    if (part == nullptr || !part->is_object()) continue;
    for (const auto& entry : part->as_object()) tool[entry.key()] = entry.value();
  }
  const bj::value tool_value(tool);
  std::optional<std::string> call_id =
      text_of(&tool_value, {"toolCallId", "tool_call_id", "callId", "call_id"});
  // The request itself is searched only after the merged tool call.
  if (!call_id) call_id = text_of(p, {"toolCallId", "tool_call_id"});
  bj::object permission;
  // The tool call's id takes precedence over an explicit permission id, and the clock is the last
  // resort: now = 1000 gives "permission-1000".
  permission["permissionId"] = call_id ? *call_id
                                       : text_of(p, {"permissionId", "permission_id"})
                                             .value_or("permission-" + std::to_string(now));
  permission["status"] = "requested";
  permission["title"] =
      text_of(&tool_value, {"title", "command", "kind"}).value_or("Permission requested");
  permission["acpSessionId"] = text_of(p, {"sessionId", "session_id"}).value_or("");
  if (call_id) permission["toolCallId"] = *call_id;
  // The request's own description comes first, then the command of either tool call spelling. With
  // none of them the key is left out.
  std::optional<std::string> detail = text_of(p, {"detail", "description"});
  if (!detail) detail = text_of(member(p, "toolCall"), {"command"});
  if (!detail) detail = text_of(member(p, "tool_call"), {"command"});
  if (detail) permission["detail"] = *detail;
  bj::array options = map_acp_permission_options(member(p, "options"));
  if (!options.empty()) permission["options"] = std::move(options);
  const bj::value* meta = member(p, "_meta");
  bj::object metadata;
  bool meaningful_meta = false;
  for (std::string_view key : {"nuvraApproval", "nuvraGrant"}) {
    const bj::value* part = member(meta, key);
    if (part == nullptr || !part->is_object()) continue;
    // One non-empty part is enough to keep the metadata, and an empty object beside it is then
    // kept too. If both are empty or absent, there is no "metadata" key.
    if (!part->as_object().empty()) meaningful_meta = true;
    metadata[key] = *part;
  }
  if (meaningful_meta) permission["metadata"] = std::move(metadata);
  CanonicalChatEvent event{.type = "permission.requested", .fields = {}, .ts = now};
  event.set("permission", std::move(permission));
  return event;
}

// An empty result means the kind is unknown or its required data is missing; the caller turns both
// into a diagnostic event.
std::optional<CanonicalChatEvent> map_update(const std::string& kind, const bj::value* p,
                                             const bj::value* u, std::int64_t now) {
  // Direct "text" and "delta" strings are preferred to structured content and keep their
  // whitespace.
  auto delta = [&]() -> std::optional<std::string> {
    if (auto text = nonempty_string(member(u, "text"))) return text;
    if (auto text = nonempty_string(member(u, "delta"))) return text;
    return content_text(member(u, "content"));
  };
  if (kind == "agent_message_chunk" || kind == "agent_message_delta" || kind == "message_delta" ||
      kind == "text_delta" || kind == "agent_thought_chunk" || kind == "thinking_delta" ||
      kind == "reasoning_delta") {
    auto text = delta();
    if (!text) return std::nullopt;
    // The kinds accepted above differ only in whether they carry an answer or reasoning, so the
    // name decides: "agent_thought_chunk" becomes "reasoning.delta", "text_delta" becomes
    // "message.delta".
    const bool message = kind.find("thought") == std::string::npos &&
                         kind.find("thinking") == std::string::npos &&
                         kind.find("reasoning") == std::string::npos;
    CanonicalChatEvent event{
        .type = message ? "message.delta" : "reasoning.delta", .fields = {}, .ts = now};
    event.set("delta", bj::value(*text));
    return event;
  }
  if (kind == "tool_call") return build_acp_tool_started(u, now);
  if (kind == "tool_call_update") {
    const auto status = text_of(u, {"status"});
    if (status == std::optional<std::string>("completed") ||
        status == std::optional<std::string>("failed")) {
      return build_acp_tool_completed(u, now);
    }
    // Any status other than completed or failed, or none at all, repeats "tool.started", so one
    // call id can be announced as started several times.
    return build_acp_tool_started(u, now);
  }
  if (kind == "plan" || kind == "plan_update" || kind == "plan_updated") {
    CanonicalChatEvent event{.type = "turn.status", .fields = {}, .ts = now};
    event.set("stage", bj::value("analyzing"));
    event.set("label", bj::value("Agent plan updated"));
    return event;
  }
  if (kind == "usage" || kind == "token_usage") {
    // Counts may be nested under "usage" or lie flat in the update. Counts that are missing are
    // left out, and the event is sent even if none is found.
    const bj::value* s = member(u, "usage") != nullptr ? member(u, "usage") : u;
    CanonicalChatEvent event{.type = "usage.updated", .fields = {}, .ts = now};
    if (auto n = integer_of(s, {"inputTokens", "input_tokens"})) event.set("inputTokens", *n);
    if (auto n = integer_of(s, {"outputTokens", "output_tokens"})) event.set("outputTokens", *n);
    if (auto n = integer_of(s, {"totalTokens", "total_tokens"})) event.set("totalTokens", *n);
    return event;
  }
  if (kind == "session_info" || kind == "session-info") {
    CanonicalChatEvent event{.type = "session.started", .fields = {}, .ts = now};
    // The session id belongs to the enclosing params, the title to the update inside them.
    event.set_if("runtimeSessionId", text_of(p, {"sessionId", "session_id"}));
    event.set_if("title", text_of(u, {"title"}));
    return event;
  }
  if (kind == "file") return build_acp_file_artifact(u, now);
  return std::nullopt;
}

}  // namespace

std::vector<CanonicalChatEvent> map_acp_message_to_canonical_events(const bj::value& message,
                                                                    std::int64_t now) {
  const bj::value* m = &message;
  if (!message.is_object()) return {};
  const std::optional<std::string> method = text_of(m, {"method"});
  if (!method) {
    const bj::value* result = member(m, "result");
    auto stop = text_of(result, {"stopReason", "stop_reason"});
    // Other responses, including errors, produce no events at all, not even a diagnostic one.
    if (!stop) return {};
    const bool cancelled = *stop == "cancelled";
    return {turn_completed_event(cancelled ? "cancelled" : "stop",
                                 cancelled ? std::optional<std::string>("cancelled") : std::nullopt,
                                 *stop, now)};
  }
  const bj::value* p = member(m, "params");
  std::optional<std::string> kind;
  if (*method == "session/update") {
    const bj::value* u = member(p, "update");
    kind = text_of(u, {"sessionUpdate", "session_update"});
    if (kind) {
      // When no event comes back, control falls through to the diagnostic event below with the
      // kind still set.
      if (auto event = map_update(*kind, p, u, now)) return {std::move(*event)};
    }
  } else if (*method == "session/request_permission") {
    return {build_permission(p, now)};
  }
  // No timestamp is set here, so "ts" is absent from the written event.
  CanonicalChatEvent unknown{.type = "diagnostic.unknown", .fields = {}, .ts = std::nullopt};
  // The update kind is appended when known: "acp.session/update:file" against plain "acp.x/y".
  unknown.set("sourceEventType",
              bj::value(*method == "session/update" && kind ? "acp.session/update:" + *kind
                                                            : "acp." + *method));
  unknown.set("payload", message);
  return {std::move(unknown)};
}

}  // namespace nuvra::runtime::canonical
