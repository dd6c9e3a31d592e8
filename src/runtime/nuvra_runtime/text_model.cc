// Routes, request bodies, the non-streamed request with its reply readers, the failover
// loop and the two calls over the routes.
#include "runtime/nuvra_runtime/text_model.h"

#include <fmt/core.h>
#include <boost/json/array.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "runtime/nuvra_runtime/model_http.h"
#include "runtime/nuvra_runtime/model_route_fallback.h"
#include "runtime/nuvra_runtime/model_route_health_runtime.h"
#include "runtime/nuvra_runtime/output_lines.h"
#include "runtime/nuvra_runtime/text_model_request.h"
#include "runtime/nuvra_runtime/text_model_stream.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::runtime::nuvra_runtime {
namespace {

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

// Turns text model routes into provider requests and parsed replies. The failover loop and the
// structured loop try routes in the order given; an attempt builds a body, sends it, and either
// reads a whole response, checked for completeness before extraction, or hands over to the stream
// reader. Failures travel as text, and the kind and HTTP status parsed from that text decide
// whether the next route is tried. Both loops share a process-wide cooldown list, so a failure in
// one call can make later calls skip that route.
constexpr std::string_view kChatSystemMessage =
    "You are Nuvra, the assistant inside the Nuvra desktop app. Answer directly and stay grounded "
    "in the context Nuvra provides. Do not describe yourself as Nuvra Runtime, an ACP runtime, a "
    "backend, a model backend, an implementation layer, or any runtime version. Do not claim web "
    "search, tool execution, file writes, or external actions unless Nuvra explicitly provides "
    "those results in this run.";
constexpr std::string_view kResponsesInstructions =
    "You are the assistant inside the desktop app. Answer directly and stay grounded in the "
    "supplied context and tool observations.";
constexpr std::string_view kDefaultOpenAiBase = "https://api.openai.com/v1";
constexpr auto kCooldown = std::chrono::seconds(300);

bool is_string_eq(const bj::value* v, std::string_view s) {
  return v != nullptr && v->is_string() && v->as_string() == s;
}

// The order of `ptrs` is the order of preference, and the first one that yields a count ends the
// search.
std::optional<std::uint64_t> first_usage_count(const bj::value& response,
                                               std::initializer_list<std::string_view> ptrs) {
  for (auto p : ptrs) {
    if (auto n = json_non_negative(json_at(response, p))) return n;
  }
  return std::nullopt;
}

// A blank variable reads as unset, so the caller's default applies to both.
std::optional<std::string> env_text(const EnvLookup& env, std::string_view suffix) {
  auto value = env(std::string(kTextModelPrefix) + std::string(suffix));
  if (!value || is_blank(*value)) return std::nullopt;
  return std::string(trim(*value));
}

// The whole text must be a number, with one leading plus allowed: "+5" gives 5, while "-1" and
// "5s" give the fallback.
std::uint64_t parse_u64(const std::optional<std::string>& text, std::uint64_t fallback) {
  if (!text) return fallback;
  std::string_view s = *text;
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return fallback;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fallback;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. At value
    // 1844674407370955161 a next digit of 5 still fits and reaches UINT64_MAX; a 6 gives the
    // fallback.
    if (value > (UINT64_MAX - digit) / 10) return fallback;
    value = value * 10 + digit;
  }
  return value;
}

std::string clean_identity(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = next_utf8_scalar(text, i);
    // Drops the ASCII control characters, DEL and the C1 range 128 to 159. What stays is copied as
    // its original bytes, from `start` to where the reader moved `i`.
    if (c < 32 || (c >= 127 && c <= 159)) continue;
    out.append(text.substr(start, i - start));
  }
  // Trimming comes after the removal, so spaces that stood behind a dropped control character go
  // too.
  return std::string(truncate_chars(trim(out), 160));
}

// An identifier that does not fit is left out whole, not shortened, so apart from outer blanks an
// id in the JSON is exact or absent. The 160 bytes equal 160 characters, as only ASCII passes.
std::optional<std::string> safe_route_identifier(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = trim(*text);
  if (t.empty() || t.size() > 160) return std::nullopt;
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.' || c == ':';
    if (!ok) return std::nullopt;
  }
  return std::string(t);
}

bool mentions(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

struct CooldownList {
  std::mutex mutex;
  std::map<std::string, Clock::time_point> until;
};
CooldownList& cooldowns() {
  // Allocated once and never deleted, so a thread still running at process exit does not meet a
  // destroyed mutex or map.
  static CooldownList* const kList = new CooldownList();
  return *kList;
}

// The connection is not part of the key: two connections with the same provider, model and base
// URL share one cooldown.
std::string cooldown_key(const TextModelRoute& route) {
  return fmt::format("{}|{}|{}", route_provider_key(route), route.model, route.base_url);
}

}  // namespace

// Decides whether a failed route should rest. Both loops call it only for retryable failures, just
// before they go on to the next route.
void start_route_cooldown(const TextModelRoute& route, std::string_view error) {
  // A failure classed as local to this side says nothing about the provider, so it does not cool
  // the route.
  if (is_local_model_failure(route, error)) return;
  const auto status = parse_http_status(error);
  const std::string kind = model_failure_kind(error);
  // The status or the kind is enough by itself, so a failure text without an HTTP status can still
  // cool the route by its kind.
  const bool cools = (status && (*status == 402 || *status == 404 || *status == 429)) ||
                     kind == "billing" || kind == "suspended" || kind == "rate_or_quota" ||
                     kind == "quota_exhausted" || kind == "route_unavailable";
  if (!cools) return;
  // The stored requires_action state already keeps the route out.
  if (requires_action_kind(kind) && route_requires_action(route)) return;
  std::lock_guard lock(cooldowns().mutex);
  // Assignment replaces an earlier end time, so a new failure starts the full 300 seconds again.
  // The steady clock keeps the wait unaffected by changes to the system time.
  cooldowns().until[cooldown_key(route)] = Clock::now() + kCooldown;
}

namespace {

std::string_view truncated(std::string_view text) {
  return truncate_chars(text, kFailureDetailLimit);
}

}  // namespace

// Both halves must be present: a mention of a required tool choice and a phrase of refusal.
// "tool_choice 'required' is not supported" matches through the two separate words; "tool_choice
// is not supported" does not, because "required" is missing.
bool is_tool_choice_unsupported_error(std::string_view error) {
  const std::string lowered = ascii_lowercase(strip_provider_http_failure(error));
  const bool choice = mentions(lowered, "tool_choice=required") ||
                      (mentions(lowered, "tool_choice") && mentions(lowered, "required"));
  return choice && (mentions(lowered, "does not support") || mentions(lowered, "not supported") ||
                    mentions(lowered, "unsupported"));
}

namespace {

// The Responses protocol wants name, description and parameters beside `type`, while Chat
// Completions nests them under `function`. Both are built from the same object, so the two shapes
// cannot drift apart.
bj::object tool_entry(const ModelToolDefinition& tool, bool responses) {
  bj::object fn;
  fn["name"] = tool_function_name(tool.id);
  // The function name is an encoded form of the id, so the description repeats the plain id for
  // the model to read.
  fn["description"] =
      fmt::format("{}. Nuvra-owned tool id: {}. {}", tool.title, tool.id, tool.description);
  fn["parameters"] = tool.parameters;
  bj::object entry;
  entry["type"] = "function";
  if (responses) {
    for (auto& [k, v] : fn) entry[k] = v;
  } else {
    entry["function"] = std::move(fn);
  }
  return entry;
}

// Runs only for bodies other than Responses ones, which build_request_body returns earlier. The
// order of the blocks matters, since later ones overwrite `thinking`.
void apply_provider_options(const TextModelRoute& route, bj::object& body, bool disable_thinking) {
  const std::string key = ascii_lowercase(route_provider_key(route));
  const bool chat = route.protocol == ModelProtocol::kChatCompletions;
  // Asks the provider to report token usage at the end of the stream; the option belongs to
  // streamed requests only.
  if (route.stream && chat) body["stream_options"] = bj::object{{"include_usage", true}};
  const std::string requested = ascii_lowercase(route.requested_model);
  // The "openai" key takes the effort setting for every model. Other providers get it only on Chat
  // Completions, for a requested model starting with "gpt-6", and not when supports_reasoning is
  // 0.
  if (key == "openai" || (chat && route.supports_reasoning != 0 && requested.size() > 4 &&
                          requested.starts_with("gpt-6"))) {
    switch (route.reasoning_mode) {
      case ReasoningMode::kDisabled:
        body["reasoning_effort"] = "none";
        break;
      case ReasoningMode::kEnabled:
        body["reasoning_effort"] = "high";
        break;
      case ReasoningMode::kLight:
        body["reasoning_effort"] = "low";
        break;
      // Auto adds no field, which leaves the choice to the provider.
      case ReasoningMode::kAuto:
        break;
    }
  }
  const std::string model = ascii_lowercase(route.model);
  if (key == "deepseek-official" && chat &&
      (model == "deepseek-flash" || model == "deepseek-v4-pro" || model == "deepseek-v4-flash" ||
       model == "deepseek-v4-flash-vision-exp") &&
      route.reasoning_mode != ReasoningMode::kAuto) {
    // This switch has two positions, so the light mode counts as disabled here.
    body["thinking"] = bj::object{
        {"type", route.reasoning_mode == ReasoningMode::kEnabled ? "enabled" : "disabled"}};
  }
  // Comes after the mode's own setting so that it wins: a route in enabled mode still gets
  // "disabled" when the caller passes `disable_thinking`, which it does for required tools.
  if (disable_thinking && (key == "deepseek" || key == "deepseek-official" ||
                           (key == "velkora" && model == "deepseek-v4-flash"))) {
    body["thinking"] = bj::object{{"type", "disabled"}};
  }
  if (route.max_tokens) body["max_tokens"] = *route.max_tokens;
}

// Needs a non-empty tool list, which its callers check. One required tool is named outright; with
// several the model must call one but picks which; otherwise calling is optional.
bj::value tool_choice(const ModelToolRequest& tools, bool responses) {
  if (tools.required && tools.tools.size() == 1) {
    const std::string name = tool_function_name(tools.tools.front().id);
    if (responses) return bj::object{{"type", "function"}, {"name", name}};
    return bj::object{{"type", "function"}, {"function", bj::object{{"name", name}}}};
  }
  return tools.required ? "required" : "auto";
}

// Doubles backslashes that do not start a valid JSON escape, and only inside strings. The text
// "C:\data" becomes "C:\\data" because \d is no escape, but in "C:\new" the \n is valid and is
// left as a line break.
std::string repair_invalid_escapes(std::string_view body) {
  std::string out;
  out.reserve(body.size() + 8);
  bool in_string = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      out += c;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += c;
    } else if (c == '\\') {
      // A backslash as the last byte has no partner to look at, so it is doubled and the scan
      // ends.
      if (i + 1 >= body.size()) {
        out += "\\\\";
        continue;
      }
      const char next = body[i + 1];
      bool valid = std::string_view("\"\\/bfnrt").find(next) != std::string_view::npos;
      if (next == 'u' && i + 5 < body.size() + 0) {
        valid = true;
        for (std::size_t k = i + 2; k < i + 6; ++k) {
          if (k >= body.size() || !std::isxdigit(static_cast<unsigned char>(body[k])))
            valid = false;
        }
      }
      if (valid) {
        out += c;
        out += next;
      } else {
        out += "\\\\";
        out += next;
      }
      // Steps over the character after the backslash. Without this an escaped quote would end the
      // string, and the second half of a valid pair of backslashes would be read as a new escape.
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

// Arguments arrive as JSON inside a string and must decode to an object; an empty string, "[]" or
// "null" is refused.
bool valid_arguments_text(const bj::value* v) {
  if (v == nullptr || !v->is_string()) return false;
  auto parsed = json::parse(v->as_string());
  return parsed && parsed->is_object();
}

bool non_blank_string(const bj::value* v) {
  return v != nullptr && v->is_string() && !is_blank(v->as_string());
}

}  // namespace

std::string_view reasoning_mode_text(ReasoningMode mode) {
  switch (mode) {
    case ReasoningMode::kDisabled:
      return "disabled";
    case ReasoningMode::kEnabled:
      return "enabled";
    case ReasoningMode::kLight:
      return "light";
    case ReasoningMode::kAuto:
      break;
  }
  return "auto";
}

std::string_view model_stream_phase_text(ModelStreamPhase phase) {
  switch (phase) {
    case ModelStreamPhase::kHttpClientNew:
      return "http_client_new";
    case ModelStreamPhase::kHttpClientReused:
      return "http_client_reused";
    case ModelStreamPhase::kRequestDispatched:
      return "request_dispatched";
    case ModelStreamPhase::kResponseHeadersReceived:
      return "response_headers_received";
    case ModelStreamPhase::kFirstSseEventReceived:
      return "first_sse_event_received";
    case ModelStreamPhase::kFirstReasoningEventReceived:
      return "first_reasoning_event_received";
  }
  // Reached only for a value outside the enumerators, since the switch covers those named here.
  return "http_client_new";
}

// Key, model, base URL and permission come through text_model_route_from_env; the other fields are
// read directly. Nothing fails here: a route that lacks a key or model is returned marked
// unusable.
TextModelRoute text_model_route_from_lookup(const EnvLookup& env) {
  // A route is what its own variables say: the configuration's pairs fill only the worker's
  // view of its configuration, never half of a route that names another.
  const TextModelConfig config = text_model_route_from_env(env);
  TextModelRoute route;
  route.connection_id = env_text(env, "CONNECTION_ID");
  route.resource_id = env_text(env, "RESOURCE_ID");
  route.route_order = parse_u64(env_text(env, "ROUTE_ORDER"), 0);
  route.route_fingerprint = env_text(env, "ROUTE_FINGERPRINT");
  route.provider_id = env_text(env, "PROVIDER_ID");
  const auto protocol = env_text(env, "PROTOCOL");
  // A route that names no protocol is taken as Chat Completions.
  if (!protocol || *protocol == "openai-completions" || *protocol == "openai_chat_completions") {
    route.protocol = ModelProtocol::kChatCompletions;
  } else if (*protocol == "codex_responses" || *protocol == "openai-codex-responses") {
    route.protocol = ModelProtocol::kResponses;
  } else {
    route.protocol = ModelProtocol::kUnsupported;
    // Kept so that a later attempt can answer "connected_but_unsupported:" with the name that was
    // configured.
    route.protocol_name = *protocol;
  }
  route.account_id = env_text(env, "ACCOUNT_ID");
  // The key may be dereferenced only when the configuration does not report it missing.
  if (!config.api_key_missing) route.api_key = std::string(trim(*config.api_key));
  route.model = std::string(trim(config.model));
  route.requested_model = env_text(env, "REQUESTED_MODEL").value_or(route.model);
  if (const auto r = env_text(env, "SUPPORTS_REASONING")) {
    // Other texts match neither line and leave the field at its default, so "unknown" stays
    // distinct from a plain yes or no.
    if (*r == "1" || *r == "true" || *r == "TRUE") route.supports_reasoning = 1;
    if (*r == "0" || *r == "false" || *r == "FALSE") route.supports_reasoning = 0;
  }
  route.base_url = is_blank(config.base_url) ? std::string(kDefaultOpenAiBase)
                                             : std::string(trim(config.base_url));
  // Five minutes when the variable is unset or is not a number.
  route.timeout_ms = parse_u64(env_text(env, "TIMEOUT_MS"), 300000);
  route.permission_always = config.permission_always;
  if (const auto s = env_text(env, "STREAM")) {
    // Only these spellings turn streaming off; another non-blank value turns it on, and an unset
    // variable keeps the field's default.
    route.stream = !(*s == "false" || *s == "FALSE" || *s == "off" || *s == "OFF" || *s == "0");
  }
  // The failover loop passes over an unusable route without recording an attempt, which is how a
  // list of only such routes ends as "not configured".
  route.unusable = config.api_key_missing || route.model.empty();
  return route;
}

// A route without a provider id is identified by its model, so the result is empty only if both
// are. Cooldown keys, provider options and attempts depend on this value.
std::string route_provider_key(const TextModelRoute& route) {
  if (route.provider_id && !is_blank(*route.provider_id)) return *route.provider_id;
  return route.model;
}

std::string_view protocol_label(const TextModelRoute& route) {
  switch (route.protocol) {
    case ModelProtocol::kChatCompletions:
      return "openai_chat_completions";
    case ModelProtocol::kResponses:
      return "codex_responses";
    case ModelProtocol::kUnsupported:
      break;
  }
  return "unsupported";
}

// Trims first and then counts only the characters it keeps, up to 160. Dropped control characters
// do not use up the limit, but blanks that stood next to them at the ends remain.
std::string clean_route_text(std::string_view text) {
  std::string out;
  std::size_t kept = 0;
  const std::string_view trimmed = trim(text);
  for (std::size_t i = 0; i < trimmed.size() && kept < 160;) {
    const std::size_t start = i;
    const char32_t c = next_utf8_scalar(trimmed, i);
    if (c < 0x20 || (c >= 0x7f && c < 0xa0)) continue;
    out.append(trimmed.substr(start, i - start));
    ++kept;
  }
  return out;
}

// Describes a route that was turned down before it could be tried. It sets no error, so in the
// JSON it shows its admission reason without failure fields.
TextModelRouteAttempt new_skipped_route_attempt(const UnavailableModelRoute& outcome) {
  TextModelRouteAttempt a;
  a.provider_id = outcome.provider_id.value_or("unknown");
  a.model = clean_route_text(outcome.model_id.value_or(outcome.model_ref));
  a.requested_model = a.model;
  a.protocol = "unavailable";
  a.status = "skipped_admission";
  a.connection_id = outcome.connection_id;
  a.resource_id = outcome.resource_id;
  a.admission_reason = outcome.reason;
  a.route_order = outcome.position;
  return a;
}

// Adds the routes that were passed over ahead of this one. Routes can carry the same entries, so
// the order number serves as identity: if routes 2 and 4 both list a skipped route 1, it is added
// once.
void add_passed_over_attempts(std::vector<TextModelRouteAttempt>& attempts,
                              const TextModelRoute& route) {
  for (const TextModelRouteAttempt& before : route.pre_attempts) {
    if (before.route_order < route.route_order &&
        std::none_of(attempts.begin(), attempts.end(), [&](const TextModelRouteAttempt& a) {
          return a.route_order == before.route_order;
        })) {
      attempts.push_back(before);
    }
  }
}

TextModelRouteAttempt new_route_attempt(const TextModelRoute& route, std::string status,
                                        std::optional<std::string> error) {
  TextModelRouteAttempt a;
  a.provider_id = route_provider_key(route);
  a.requested_model = route.requested_model;
  a.model = route.model;
  a.protocol = std::string(protocol_label(route));
  a.status = std::move(status);
  a.connection_id = route.connection_id;
  a.resource_id = route.resource_id;
  // route_attempt_json later derives kind, stage and status from this shortened text, so what lies
  // past the limit cannot influence them.
  if (error) a.error = std::string(truncate_chars(*error, kFailureDetailLimit));
  a.route_order = route.route_order;
  a.requested_reasoning_mode = route.requested_reasoning_mode;
  a.reasoning_mode = route.reasoning_mode;
  return a;
}

// The stored error decides the shape. With one, the names are cleaned and the failure is described
// by derived fields; without one, the names go out as they were stored.
bj::object route_attempt_json(const TextModelRouteAttempt& a) {
  bj::object o;
  o["protocol"] = a.protocol;
  o["reasoningMode"] = reasoning_mode_text(a.reasoning_mode);
  o["status"] = a.status;
  if (auto id = safe_route_identifier(a.connection_id)) o["connectionId"] = *id;
  if (auto id = safe_route_identifier(a.resource_id)) o["resourceId"] = *id;
  if (!a.error) {
    o["providerId"] = a.provider_id;
    o["model"] = a.model;
    o["remoteContentCreated"] = false;
    if (a.admission_reason) o["admissionReason"] = *a.admission_reason;
    return o;
  }
  const std::string& e = *a.error;
  o["providerId"] = clean_identity(a.provider_id);
  o["model"] = clean_identity(a.model);
  o["failureStage"] = failure_stage(e);
  o["errorKind"] = model_failure_kind(e);
  o["errorRedacted"] = true;
  const auto status = parse_http_status(e);
  // Parsed once and used for both fields, so the retry verdict and the reported HTTP status rest
  // on the same reading.
  o["retryable"] = is_retryable_model_failure(e, status);
  if (status) o["httpStatus"] = *status;
  merge_provider_http_failure_fields(e, o);
  if (auto reason = response_validation_reason_code(e)) o["responseValidationReason"] = *reason;
  if (a.admission_reason) o["admissionReason"] = *a.admission_reason;
  return o;
}

// An empty list still gives the version and an empty `attempts`, but no `requested`.
bj::object provider_failover_value(const std::vector<TextModelRouteAttempt>& attempts) {
  bj::object out;
  out["schemaVersion"] = 1;
  bj::array list;
  for (const auto& a : attempts) list.push_back(route_attempt_json(a));
  out["attempts"] = std::move(list);
  if (!attempts.empty()) {
    // The first entry stands for what was asked for, so the order of the list decides what
    // `requested` reports.
    const auto& first = attempts.front();
    bj::object requested;
    requested["providerId"] = clean_identity(first.provider_id);
    requested["model"] = clean_identity(first.requested_model);
    requested["reasoningMode"] = reasoning_mode_text(first.requested_reasoning_mode);
    if (auto id = safe_route_identifier(first.connection_id)) requested["connectionId"] = *id;
    if (auto id = safe_route_identifier(first.resource_id)) requested["resourceId"] = *id;
    out["requested"] = std::move(requested);
  }
  return out;
}

// Builds the message for a run in which no route answered. The head is chosen by priority: credit
// settlement if it explains every error, then the first route that needs action, then the general
// text.
std::string format_route_failure(const std::vector<TextModelRouteAttempt>& attempts,
                                 std::uint64_t attempted, std::uint64_t skipped_cooldown) {
  // A set removes repeats and sorts, so errors of kind timeout, billing and timeout give
  // "billing,timeout".
  std::set<std::string> kinds;
  bool any_error = false;
  // Starts true and stays true without errors, which is why the choice of the head also asks for
  // `any_error`.
  bool all_settlement = true;
  const TextModelRouteAttempt* needs_action = nullptr;
  bj::array listed;
  for (const auto& a : attempts) {
    if (a.error) {
      any_error = true;
      kinds.insert(model_failure_kind(*a.error));
      all_settlement = all_settlement && is_credit_settlement_pending_failure(*a.error);
    }
    if (a.admission_reason == "requires_action" && needs_action == nullptr) needs_action = &a;
    // Attempts with neither an error nor an admission reason carry nothing to explain and are left
    // out of the list.
    if (a.error || a.admission_reason) listed.push_back(route_attempt_json(a));
  }
  std::string error_kinds;
  for (const auto& k : kinds) error_kinds += (error_kinds.empty() ? "" : ",") + k;
  if (error_kinds.empty()) error_kinds = "provider_unavailable";
  bj::object failure;
  failure["schemaVersion"] = 1;
  failure["attempts"] = std::move(listed);
  if (!attempts.empty()) {
    // Reuses the other builder on the first attempt alone, so `requested` has the same shape on
    // failure and on success.
    auto value = provider_failover_value({attempts.front()});
    failure["requested"] = value["requested"];
  }
  std::string head;
  if (any_error && all_settlement) {
    head =
        "Nuvra Runtime text model credit settlement pending (credit_settlement_pending). Nuvra "
        "Cloud is still settling credits from earlier requests, such as an image or video job, and "
        "is not accepting new requests yet. Wait a moment and send again; switching models or "
        "adding balance does not help.";
  } else if (needs_action != nullptr) {
    head = fmt::format(
        "Nuvra Runtime text model route needs action (route_requires_action): {}/{} needs "
        "attention in AI Provider, such as adding balance or signing in again, and no other text "
        "model route is currently healthy. Fix it in AI Provider or switch models.",
        needs_action->provider_id, needs_action->requested_model);
  } else {
    head =
        "Nuvra Runtime text model provider unavailable. No available text model route is "
        "currently healthy in AI Provider. Switch models, add balance, or resync available "
        "providers in AI Provider.";
  }
  return fmt::format("{} attempted={}, skippedCooldown={}, errorKinds={} modelFailure={}", head,
                     attempted, skipped_cooldown, error_kinds, json::write(failure));
}

// Uses the same filter as format_route_failure, so completed attempts do not appear here.
bj::array attempt_diagnostics_list(const std::vector<TextModelRouteAttempt>& attempts) {
  bj::array out;
  for (const TextModelRouteAttempt& a : attempts) {
    if (a.error || a.admission_reason) out.push_back(route_attempt_json(a));
  }
  return out;
}

// Encodes an id as a function name in one of two forms. Without an underscore in the id,
// "web.search" becomes "nuvra_tool__web_search". With one, the second form keeps the marks apart:
// "web_search" becomes "nuvra_tool_v2__web_usearch".
std::string tool_function_name(std::string_view tool_id) {
  const std::string_view id = trim(tool_id);
  std::string out;
  if (id.find('_') == std::string_view::npos) {
    out = "nuvra_tool__";
    for (char c : id) {
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      out += alnum ? c : '_';
    }
    // Non-ASCII bytes of one character still become one `_` each; only ASCII ids occur.
    return out;
  }
  out = "nuvra_tool_v2__";
  // Only the three marks are escaped; another character goes through unchanged in this form.
  for (char c : id) {
    if (c == '-')
      out += "_h";
    else if (c == '.')
      out += "_d";
    else if (c == '_')
      out += "_u";
    else
      out += c;
  }
  return out;
}

// Builds the body for one route. The Responses branch returns early; everything else, an
// unsupported protocol included, gets the Chat Completions shape, so callers refuse unsupported
// protocols before relying on it.
bj::object build_request_body(const TextModelRoute& route, std::string_view prompt,
                              const std::optional<ModelToolRequest>& tools) {
  // An engaged but empty tool request is treated as no tools, which keeps `tools` out of the body
  // and meets the precondition of tool_choice.
  const bool has_tools = tools && !tools->tools.empty();
  bj::object body;
  body["model"] = route.model;
  body["stream"] = route.stream;
  if (route.protocol == ModelProtocol::kResponses) {
    body["instructions"] = kResponsesInstructions;
    body["store"] = false;
    bj::object content{{"type", "input_text"}, {"text", prompt}};
    body["input"] = bj::array{bj::object{{"role", "user"}, {"content", bj::array{content}}}};
    body["text"] = bj::object{{"verbosity", "low"}};
    // A default for requests without tools; the block for tools below overwrites it.
    body["tool_choice"] = "auto";
    body["parallel_tool_calls"] = true;
    switch (route.reasoning_mode) {
      case ReasoningMode::kDisabled:
        body["reasoning"] = bj::object{{"effort", "none"}};
        break;
      case ReasoningMode::kEnabled:
        body["reasoning"] = bj::object{{"effort", "high"}};
        break;
      case ReasoningMode::kLight:
        body["reasoning"] = bj::object{{"effort", "low"}};
        break;
      case ReasoningMode::kAuto:
        break;
    }
    // The same limit goes under another name here than in Chat Completions, where it is
    // `max_tokens`.
    if (route.max_tokens) body["max_output_tokens"] = *route.max_tokens;
    if (has_tools) {
      body["tool_choice"] = tool_choice(*tools, true);
      bj::array list;
      for (const auto& t : tools->tools) list.push_back(tool_entry(t, true));
      body["tools"] = std::move(list);
    }
    return body;
  }
  body["messages"] = bj::array{bj::object{{"role", "system"}, {"content", kChatSystemMessage}},
                               bj::object{{"role", "user"}, {"content", prompt}}};
  if (!has_tools) {
    apply_provider_options(route, body, false);
    return body;
  }
  // A required call passes true, which switches thinking off for the providers listed in
  // apply_provider_options.
  apply_provider_options(route, body, tools->required);
  body["tool_choice"] = tool_choice(*tools, false);
  bj::array list;
  for (const auto& t : tools->tools) list.push_back(tool_entry(t, false));
  body["tools"] = std::move(list);
  return body;
}

// Strict parsing comes first, so a valid body is not touched. The repaired text is parsed only if
// the repair changed something, as the same text would fail again.
Result<bj::value> parse_model_response_json(std::string_view body, std::string_view label) {
  auto parsed = json::parse(body);
  if (parsed) return std::move(*parsed);
  const std::string repaired = repair_invalid_escapes(body);
  if (repaired != body) {
    if (auto again = json::parse(repaired)) return std::move(*again);
  }
  // Reports the error of the first parse, which matches the body quoted beside it, cut to 500
  // characters.
  return fail("Parse Nuvra Runtime {} failed: {} | body={}", label, parsed.error().text(),
              truncate_chars(body, 500));
}

// Refuses a cut-off reply as a whole before a tool call is taken from it, so a partial batch is
// not run. It accepts both reply shapes and checks the fields it finds.
Status check_response_complete(const bj::value& r) {
  auto failure = [](std::string_view kind) {
    return fail(model_failure_text("response_validation", kind,
                                   "Model response or tool batch is incomplete"));
  };
  const bj::value* finish = json_at(r, "/choices/0/finish_reason");
  // Comes before the general test because these reasons would otherwise be reported as merely
  // incomplete. run_structured_text_model gives truncation an outcome of its own.
  if (is_string_eq(finish, "length") || is_string_eq(finish, "max_tokens") ||
      is_string_eq(json_at(r, "/incomplete_details/reason"), "max_output_tokens")) {
    return failure("output_truncated");
  }
  const bool finish_ok = is_string_eq(finish, "stop") || is_string_eq(finish, "tool_calls") ||
                         is_string_eq(finish, "function_call");
  // An absent finish reason passes at this point, but one that is present and null counts as
  // unfinished.
  if (finish != nullptr && !finish_ok) return failure("incomplete_response");
  const bj::value* status = r.is_object() ? r.as_object().if_contains("status") : nullptr;
  if (status != nullptr && status->is_string() && status->as_string() != "completed") {
    return failure("incomplete_response");
  }
  for (std::string_view ptr : {"/choices/0/message/tool_calls", "/choices/0/delta/tool_calls"}) {
    const bj::value* calls = json_at(r, ptr);
    if (calls == nullptr || calls->is_null()) continue;
    if (!calls->is_array()) return failure("incomplete_response");
    // An empty list asks for nothing, so it passes even without a finish reason.
    if (calls->as_array().empty()) continue;
    // With actual calls, silence is not enough: the reply must state an accepted finish reason.
    if (!finish_ok) return failure("incomplete_response");
    for (const auto& c : calls->as_array()) {
      // One bad call fails the whole batch: id, name and arguments are all needed.
      if (!non_blank_string(json_at(c, "/id")) || !non_blank_string(json_at(c, "/function/name")) ||
          !valid_arguments_text(json_at(c, "/function/arguments"))) {
        return failure("incomplete_response");
      }
    }
  }
  if (const bj::value* output = r.is_object() ? r.as_object().if_contains("output") : nullptr;
      output != nullptr && output->is_array()) {
    for (const auto& item : output->as_array()) {
      if (!is_string_eq(json_at(item, "/type"), "function_call")) continue;
      const bj::value* item_status = json_at(item, "/status");
      // An item may leave its status out, but one that is there must say "completed".
      if (item_status != nullptr && !is_string_eq(item_status, "completed")) {
        return failure("incomplete_response");
      }
      // Function calls also need the response's own status, so a missing one is tolerated only for
      // replies without calls.
      if (!is_string_eq(status, "completed")) return failure("incomplete_response");
      const bj::value* id = json_at(item, "/call_id");
      if (id == nullptr) id = json_at(item, "/id");
      const bj::value* args = json_at(item, "/arguments");
      // Arguments may come as an object or as a string that decodes to one.
      const bool args_ok = (args != nullptr && args->is_object()) || valid_arguments_text(args);
      if (!non_blank_string(id) || !non_blank_string(json_at(item, "/name")) || !args_ok) {
        return failure("incomplete_response");
      }
    }
  }
  return {};
}

// Collects tool calls from both reply shapes, then the text, then usage. It calls
// check_response_complete itself, so callers need no separate check.
Result<TextModelReply> extract_text_model_reply(const bj::value& r) {
  NUVRA_TRY(check_response_complete(r));
  TextModelReply reply;
  auto parse_args = [](const bj::value* text) -> bj::value {
    const std::string_view raw =
        text != nullptr && text->is_string() ? std::string_view(text->as_string()) : "{}";
    auto parsed = json::parse(raw);
    if (parsed) return std::move(*parsed);
    // Text that does not parse is kept under `raw` rather than lost.
    return bj::object{{"raw", raw}};
  };
  for (std::string_view ptr : {"/choices/0/message/tool_calls", "/choices/0/delta/tool_calls"}) {
    const bj::value* calls = json_at(r, ptr);
    if (calls == nullptr || !calls->is_array()) continue;
    for (const auto& c : calls->as_array()) {
      const bj::value* name = json_at(c, "/function/name");
      if (!non_blank_string(name)) continue;
      const bj::value* id = json_at(c, "/id");
      reply.tool_calls.push_back(
          {std::string(trim(id != nullptr && id->is_string() ? std::string_view(id->as_string())
                                                             : "nuvra-runtime-tool-call")),
           std::string(trim(name->as_string())), parse_args(json_at(c, "/function/arguments"))});
    }
  }
  const bj::value* output = r.is_object() ? r.as_object().if_contains("output") : nullptr;
  if (output != nullptr && output->is_array()) {
    for (const auto& item : output->as_array()) {
      if (!is_string_eq(json_at(item, "/type"), "function_call")) continue;
      const bj::value* name = json_at(item, "/name");
      if (!non_blank_string(name)) continue;
      const bj::value* id = json_at(item, "/call_id");
      if (id == nullptr || !id->is_string()) id = json_at(item, "/id");
      const bj::value* args = json_at(item, "/arguments");
      bj::value arguments = bj::object();
      if (args != nullptr && args->is_object())
        arguments = *args;
      else if (args != nullptr && args->is_string())
        arguments = parse_args(args);
      reply.tool_calls.push_back(
          {std::string(trim(id != nullptr && id->is_string() ? std::string_view(id->as_string())
                                                             : "nuvra-runtime-tool-call")),
           std::string(trim(name->as_string())), std::move(arguments)});
    }
  }
  // The first source present wins, not the first with content. An empty `content` string, common
  // beside tool calls, gives empty text and `output_text` is not consulted.
  if (const bj::value* content = json_at(r, "/choices/0/message/content");
      content != nullptr && content->is_string()) {
    reply.text = std::string(trim(content->as_string()));
  } else if (const bj::value* ot = json_at(r, "/output_text"); ot != nullptr && ot->is_string()) {
    reply.text = std::string(trim(ot->as_string()));
  } else if (output != nullptr && output->is_array()) {
    std::string joined;
    for (const auto& item : output->as_array()) {
      const bj::value* content = json_at(item, "/content");
      if (content == nullptr || !content->is_array()) continue;
      for (const auto& part : content->as_array()) {
        if (const bj::value* t = json_at(part, "/text"); t != nullptr && t->is_string()) {
          // Parts are joined without a separator, and only the ends of the joined text are
          // trimmed.
          joined += t->as_string();
        }
      }
    }
    reply.text = std::string(trim(joined));
  }
  // A reply with tool calls and no text is complete; only one that has neither is an error.
  if (reply.text.empty() && reply.tool_calls.empty()) {
    return fail(model_failure_text("response_validation", "empty_response",
                                   "Nuvra Runtime text model response has no text content"));
  }
  // The two protocols name their counters differently, so both names are tried. A provider that
  // reports neither leaves the count empty.
  reply.input_tokens = first_usage_count(r, {"/usage/input_tokens", "/usage/prompt_tokens"});
  reply.output_tokens = first_usage_count(r, {"/usage/output_tokens", "/usage/completion_tokens"});
  reply.total_tokens = first_usage_count(r, {"/usage/total_tokens"});
  return reply;
}

namespace {

Result<TextModelReply> read_text_model_reply(ModelHttpResponse& response,
                                             std::string_view label = "text model") {
  const auto request_id = response_request_id(response.headers());
  auto body = read_model_response_text(response);
  if (!body) {
    // Passed on without the prefix below, so the text still equals the cancellation constant.
    if (body.error().text() == kModelRequestCancelled) return fail(body.error());
    return fail("Read Nuvra Runtime text model response failed: {}", body.error().text());
  }
  // The body is read before the status is judged because the failure text is built from the
  // provider's own answer.
  if (response.status() < 200 || response.status() > 299) {
    return fail(format_provider_http_failure(label, response.status(), request_id, *body));
  }
  NUVRA_TRY_LET(auto value, parse_model_response_json(*body, fmt::format("{} response", label)));
  NUVRA_TRY_LET(auto reply, extract_text_model_reply(value));
  reply.provider_request_id = request_id;
  return reply;
}

}  // namespace

// Makes one whole request on the calling thread, without failover or cooldown. The route is
// expected to have streaming off, since the reply is read as a single JSON document.
Result<TextModelReply> complete_text_model_once(const TextModelRoute& route,
                                                std::string_view prompt,
                                                const std::optional<ModelToolRequest>& tools) {
  // Tested before anything is sent, so a cancelled run makes no request.
  if (is_cancelled(route.cancellation)) return fail(std::string(kModelRequestCancelled));
  if (route.protocol == ModelProtocol::kUnsupported) {
    return fail("connected_but_unsupported:{}", route.protocol_name);
  }
  (void)take_model_http_client(model_http_client_key(route));
  NUVRA_TRY_LET(auto response, send_model_request(route, build_request_body(route, prompt, tools)));
  auto reply = read_text_model_reply(*response);
  // The journal's outcome follows the reply; a journal that cannot be finished replaces it.
  NUVRA_TRY(finish_response_journal(*response, route.cancellation, !reply));
  return reply;
}

// Asks the in-memory list first and the health store second. The inner block ends the lock before
// the store is consulted, so the mutex is not held during that lookup.
bool route_in_cooldown(const TextModelRoute& route) {
  {
    std::lock_guard lock(cooldowns().mutex);
    auto it = cooldowns().until.find(cooldown_key(route));
    if (it != cooldowns().until.end()) {
      if (it->second > Clock::now()) return true;
      // An expired entry is removed when its route is next asked about; until then it stays in the
      // map without effect.
      cooldowns().until.erase(it);
    }
  }
  return route_blocked_by_health_store(route);
}

// Clears the in-memory list only; a block held in the health store still applies afterwards.
void clear_route_cooldowns() {
  std::lock_guard lock(cooldowns().mutex);
  cooldowns().until.clear();
}

// Tries the routes in the given order until one answers. `attempt` does the actual call, which
// lets whole and streamed calls share this loop; `streamed_output`, which may be null, tells
// whether the user has already seen something.
Result<TextModelResponse> run_text_model_failover(const std::vector<TextModelRoute>& routes,
                                                  const std::optional<ModelToolRequest>& tools,
                                                  const RouteAttemptFn& attempt,
                                                  const std::function<bool()>& streamed_output) {
  std::vector<TextModelRouteAttempt> attempts;
  std::uint64_t attempted = 0;
  std::uint64_t skipped = 0;
  // Without tools to call, a required choice could not be met, so it is ignored.
  const bool required = tools && tools->required && !tools->tools.empty();
  for (const auto& route : routes) {
    if (route.unusable) continue;
    if (is_cancelled(route.cancellation)) return fail(std::string(kModelRequestCancelled));
    add_passed_over_attempts(attempts, route);
    // A resting route is recorded and counted separately, so the final message can tell skipped
    // routes from failed ones.
    if (route_in_cooldown(route)) {
      attempts.push_back(skipped_route_attempt(route));
      ++skipped;
      continue;
    }
    auto result = attempt(route, tools);
    // Some models refuse a forced tool call but can still choose one. The same route gets a second
    // try with the choice left open, unless output was already shown, which a repeat would
    // duplicate.
    if (!result && required && !is_product_cloud_route(route) &&
        is_tool_choice_unsupported_error(result.error().text()) &&
        !(streamed_output && streamed_output())) {
      std::optional<ModelToolRequest> relaxed = tools;
      // Only the request is relaxed. `required` keeps its value, so an answer without a tool call
      // still fails the contract below.
      relaxed->required = false;
      result = attempt(route, relaxed);
    }
    // Tested again before the result is judged, so an attempt broken off by cancellation is not
    // recorded as the route's failure and causes no cooldown.
    if (is_cancelled(route.cancellation)) return fail(std::string(kModelRequestCancelled));
    if (!result) {
      const std::string error = result.error().text();
      attempts.push_back(new_route_attempt(route, "failed", error));
      // Counts routes, not requests: a route that also had the relaxed try still adds one.
      ++attempted;
      record_route_failure(route, error);
      // A route that already showed output is never followed by another.
      if (is_product_cloud_route(route) || (streamed_output && streamed_output())) {
        return fail(std::string(truncated(error)));
      }
      // A retryable failure rests the route and moves on; one that is not, such as a request the
      // provider rejects as wrong, would not be helped by another route.
      if (is_retryable_model_failure(error, parse_http_status(error))) {
        start_route_cooldown(route, error);
        continue;
      }
      // Not retried: the loop answers with its summary.
      return fail(format_route_failure(attempts, attempted, skipped));
    }
    if (required && result->tool_calls.empty()) {
      constexpr std::string_view kBreak =
          "Nuvra Runtime text model did not satisfy the required tool call contract";
      // The route did answer, so this is neither recorded in the health store nor given a
      // cooldown; the loop just moves on.
      attempts.push_back(new_route_attempt(route, "tool_protocol_mismatch", std::string(kBreak)));
      ++attempted;
      if (is_product_cloud_route(route)) return fail(std::string(kBreak));
      continue;
    }
    attempts.push_back(new_route_attempt(route, "completed", std::nullopt));
    record_route_success(route);
    // Puts entries in route order, so the first one is what provider_failover_value reports as
    // requested. A stable sort keeps entries with equal order numbers in the sequence they
    // happened.
    std::stable_sort(attempts.begin(), attempts.end(),
                     [](const auto& a, const auto& b) { return a.route_order < b.route_order; });
    TextModelResponse response;
    response.reply = std::move(*result);
    response.reasoning_mode = route.reasoning_mode;
    response.provider_id = route_provider_key(route);
    response.model = route.model;
    response.attempts = std::move(attempts);
    return response;
  }
  // Nothing was tried, skipped or passed over, which means there was no usable route.
  if (attempts.empty()) return fail("Nuvra Runtime text model is not configured");
  return fail(format_route_failure(attempts, attempted, skipped));
}

Result<TextModelResponse> call_text_model_with_failover(
    const std::vector<TextModelRoute>& routes, std::string_view prompt,
    const std::optional<ModelToolRequest>& tools) {
  // The attempts run on a worker thread of their own, joined before the answer.
  Result<TextModelResponse> out = fail("Nuvra Runtime text model failover worker panicked");
  std::thread worker([&] {
    // The caller's routes are const, and this path reads whole replies, so streaming is turned off
    // on a copy.
    std::vector<TextModelRoute> plain = routes;
    for (auto& r : plain) r.stream = false;
    // The null `streamed_output` means nothing can have been shown, so the relaxed try and the
    // next route stay open.
    out = run_text_model_failover(
        plain, tools,
        [&](const TextModelRoute& route, const std::optional<ModelToolRequest>& offered) {
          return complete_text_model_once(route, prompt, offered);
        },
        nullptr);
  });
  // The thread holds references to locals and parameters, and it writes `out`; the join keeps them
  // alive and makes that write visible here.
  worker.join();
  return out;
}

Result<TextModelResponse> call_text_model_streaming(const std::vector<TextModelRoute>& routes,
                                                    std::string_view prompt,
                                                    const std::optional<ModelToolRequest>& tools,
                                                    const TextModelStreamSink& sink) {
  // Shared by all attempts of this call and not reset between them, because output from an earlier
  // route is still on the screen.
  bool shown = false;
  const TextModelStreamSink watching = [&](const TextModelStreamEvent& event) -> Status {
    // Phase events report progress and show no content, so they do not block failover. The flag is
    // set before the sink runs, so output counts as shown even if the sink then fails.
    if (event.kind != TextModelStreamEvent::Kind::kPhase) shown = true;
    return sink(event);
  };
  return run_text_model_failover(
      routes, tools,
      [&](const TextModelRoute& route, const std::optional<ModelToolRequest>& offered) {
        return stream_text_model_turn(route, build_request_body(route, prompt, offered), watching);
      },
      [&] { return shown; });
}

namespace {

constexpr std::string_view kModelLogTarget = "nuvra::runtime::nuvra_runtime::model";
constexpr std::uint64_t kStructuredTokenCap = 4096;

// Runs `work` on a thread of its own and waits; a thread that throws answers `panicked`.
Result<TextModelReply> on_worker_thread(std::string_view panicked,
                                        const std::function<Result<TextModelReply>()>& work) {
  Result<TextModelReply> out = fail(std::string(panicked));
  std::thread worker([&] {
    try {
      out = work();
    } catch (...) {
      out = fail(std::string(panicked));
    }
  });
  // `work` and `out` are captured by reference, so this function must not return before the thread
  // has ended.
  worker.join();
  return out;
}

}  // namespace

// Switches streaming off in a copy, so the body says `stream: false` whatever the route says. It
// offers no tools.
bj::object structured_chat_body(const TextModelRoute& route, std::string_view prompt) {
  TextModelRoute plain = route;
  plain.stream = false;
  bj::object body = build_request_body(plain, prompt, std::nullopt);
  body["response_format"] = bj::object{{"type", "json_object"}};
  return body;
}

Result<TextModelReply> run_structured_text_model_request(const TextModelRoute& route,
                                                         std::string_view prompt) {
  // Streams on the wire but returns one finished reply, since the sink discards the events.
  return on_worker_thread("Nuvra Runtime structured text model worker panicked", [&] {
    TextModelRoute streamed = route;
    streamed.stream = true;
    if (streamed.protocol == ModelProtocol::kUnsupported) {
      // The lambda's return type is deduced, so both returns must have the same type; that is why
      // the failure is wrapped explicitly.
      return Result<TextModelReply>(fail("connected_but_unsupported:{}", streamed.protocol_name));
    }
    bj::object body;
    if (streamed.protocol == ModelProtocol::kResponses) {
      body = build_request_body(streamed, prompt, std::nullopt);
      // Assignment replaces the whole `text` object, so the verbosity set by build_request_body
      // has to be repeated beside the format.
      body["text"] =
          bj::object{{"verbosity", "low"}, {"format", bj::object{{"type", "json_object"}}}};
    } else {
      body = structured_chat_body(streamed, prompt);
      // Undoes the `stream: false` that structured_chat_body puts in.
      body["stream"] = true;
    }
    return stream_text_model_turn(streamed, body,
                                  [](const TextModelStreamEvent&) -> Status { return {}; });
  });
}

Result<TextModelReply> run_plain_text_model_request(const TextModelRoute& route,
                                                    std::string_view prompt) {
  return on_worker_thread("Nuvra Runtime text model worker panicked", [&] {
    TextModelRoute plain = route;
    plain.stream = false;
    return complete_text_model_once(plain, prompt, std::nullopt);
  });
}

// Streams one request on the calling thread and returns the collected reply. `json` takes effect
// only for the Responses protocol; with Chat Completions it changes nothing here.
Result<TextModelReply> stream_text_model_request(const TextModelRoute& route,
                                                 std::string_view prompt,
                                                 const std::optional<ModelToolRequest>& tools,
                                                 bool json) {
  if (is_cancelled(route.cancellation)) return fail(std::string(kModelRequestCancelled));
  if (route.protocol == ModelProtocol::kUnsupported) {
    return fail("connected_but_unsupported:{}", route.protocol_name);
  }
  bj::object body = build_request_body(route, prompt, tools);
  if (json && route.protocol == ModelProtocol::kResponses) {
    body["text"] =
        bj::object{{"verbosity", "low"}, {"format", bj::object{{"type", "json_object"}}}};
  }
  return stream_text_model_turn(route, body,
                                [](const TextModelStreamEvent&) -> Status { return {}; });
}

// Sends to one given route, without cooldown checks or health records. Responses routes are
// streamed and the others read whole; either can fall back once from JSON mode to a plain request.
Result<TextModelReply> request_text_model_on_route(const TextModelRoute& given,
                                                   std::string_view prompt,
                                                   const std::optional<ModelToolRequest>& tools,
                                                   bool json, bool json_fallback) {
  TextModelRoute route = given;
  // All conditions must hold: JSON was asked for, the caller allows the fallback, the route is not
  // a product cloud one, and the error really rejects the response format. Other errors are
  // returned unchanged.
  const auto falls_back = [&](const Result<TextModelReply>& result) {
    return json && json_fallback && !result && !is_product_cloud_route(route) &&
           is_response_format_rejection(result.error().text());
  };
  if (route.protocol == ModelProtocol::kResponses) {
    route.stream = true;
    Result<TextModelReply> first = stream_text_model_request(route, prompt, tools, json);
    if (!falls_back(first)) return first;
    // Without the output limit too: some providers reject the pair, not JSON mode alone.
    TextModelRoute plain = route;
    plain.max_tokens.reset();
    return stream_text_model_request(plain, prompt, tools, false);
  }
  route.stream = false;
  if (!json) return complete_text_model_once(route, prompt, tools);
  Result<TextModelReply> structured = [&]() -> Result<TextModelReply> {
    if (is_cancelled(route.cancellation)) return fail(std::string(kModelRequestCancelled));
    if (route.protocol == ModelProtocol::kUnsupported) {
      return fail("connected_but_unsupported:{}", route.protocol_name);
    }
    // The JSON body carries the prompt only; `tools` are offered in the plain request below, not
    // here.
    NUVRA_TRY_LET(auto response, send_model_request(route, structured_chat_body(route, prompt)));
    auto reply = read_text_model_reply(*response, "structured text model");
    NUVRA_TRY(finish_response_journal(*response, route.cancellation, !reply));
    return reply;
  }();
  if (!falls_back(structured)) return structured;
  return complete_text_model_once(route, prompt, tools);
}

// Tries routes for a structured answer within one time budget and reports failures as a small set
// of outcomes instead of text. It runs its own loop, but shares cooldowns and health records with
// the failover loop.
std::expected<StructuredModelAnswer, StructuredCallFailure> run_structured_text_model(
    const std::vector<TextModelRoute>& routes, std::string_view prompt, std::uint64_t timeout_ms,
    std::uint64_t max_tokens, const CancellationHandle& cancellation, bool json_mode) {
  using Failure = StructuredCallFailure;
  if (routes.empty()) {
    NUVRA_LOG_WARN(kModelLogTarget,
                   "[NuvraRuntime] structured model route has no configured candidates");
  }
  // One deadline covers all routes. A timeout of 0 is raised to 1 ms, so the first route is
  // normally still tried.
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(std::max<std::uint64_t>(timeout_ms, 1));
  for (const auto& candidate : routes) {
    // Cancellation has no outcome of its own and is reported as unavailable.
    if (is_cancelled(cancellation)) return std::unexpected(Failure::kUnavailable);
    if (route_in_cooldown(candidate)) continue;
    const auto now_at = Clock::now();
    if (now_at >= deadline) return std::unexpected(Failure::kTimedOut);
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now_at).count();
    TextModelRoute route = candidate;
    route.cancellation = cancellation;
    // An attempt gets what is left of the budget, but not more than the route's own timeout. With
    // 10000 ms in all and 7000 spent, a route allowing 300000 gets 3000. Less than a millisecond
    // rounds down to 0, hence the minimum of 1.
    route.timeout_ms =
        std::min<std::uint64_t>(std::max<std::int64_t>(remaining, 1), candidate.timeout_ms);
    std::uint64_t tokens =
        candidate.max_tokens ? std::min(max_tokens, *candidate.max_tokens) : max_tokens;
    // The smallest of three limits applies: a caller asking for 8000 on a route that allows 6000
    // gets 4096.
    route.max_tokens = std::min(tokens, kStructuredTokenCap);
    route.stream = false;
    const auto plain_attempt = [&] { return run_plain_text_model_request(route, prompt); };
    Result<TextModelReply> reply = fail("");
    if (json_mode) {
      reply = run_structured_text_model_request(route, prompt);
      // The same route is asked again without JSON mode when it rejects the format, so the caller
      // has to expect text that is not strict JSON.
      if (!reply && !is_product_cloud_route(route) &&
          is_response_format_rejection(reply.error().text())) {
        reply = plain_attempt();
      }
    } else {
      reply = plain_attempt();
    }
    if (reply) {
      record_route_success(route);
      return StructuredModelAnswer{reply->input_tokens, reply->output_tokens,
                                   std::move(reply->text), route_provider_key(route), route.model};
    }
    const std::string error = reply.error().text();
    const std::string kind = model_failure_kind(error);
    const bool retryable = is_retryable_model_failure(error, parse_http_status(error));
    // Logs the classification of the failure, not its text, which may quote the provider's reply.
    NUVRA_LOG_WARN(kModelLogTarget,
                   "[NuvraRuntime] structured model attempt failed: provider={}, stage={}, "
                   "code={}, retryable={}",
                   route_provider_key(route), failure_stage(error), kind, retryable);
    record_route_failure(route, error);
    // Ends the loop at once: the reply outgrew the token limit, and that is reported to the caller
    // instead of being tried on another route.
    if (kind == "output_truncated") return std::unexpected(Failure::kOutputTruncated);
    // An attempt cut off by what was left of the deadline is the deadline running out.
    if (Clock::now() >= deadline ||
        (kind == "timeout" && route.timeout_ms < candidate.timeout_ms)) {
      return std::unexpected(Failure::kTimedOut);
    }
    // Only a retryable failure on a route outside the product cloud leads on to the next
    // candidate.
    if (is_product_cloud_route(route) || !retryable) return std::unexpected(Failure::kUnavailable);
    start_route_cooldown(route, error);
  }
  // Reached when the routes were skipped, failed in a retryable way, or were none at all. The
  // clock then decides which of the two outcomes is reported.
  return std::unexpected(Clock::now() < deadline ? Failure::kUnavailable : Failure::kTimedOut);
}

}  // namespace nuvra::runtime::nuvra_runtime
