// The runtime error contract and the failure text readers and writers built on it.
#include "runtime/nuvra_runtime/error_taxonomy.h"

#include <fmt/core.h>
#include <boost/json/array.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "runtime/nuvra_runtime/error_contract.h"
#include "utils/json_members.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::runtime::nuvra_runtime {
namespace {

namespace bj = boost::json;

// Writes model failures as text and reads kind, stage, retry verdict and diagnostics back out of
// such text. A structured failure has a head of prefix, stage and kind, then a bar and the detail;
// a JSON value may follow a marker anywhere in the text. The tables come from the error contract
// and are turned into lookups once, on first use. To find a kind, the code tries the contract's
// prefixes, the structured head, the HTTP status and then the legacy rules on lower-cased text.
// Provider diagnostics are filtered both when they are written and when they are merged back.
constexpr std::string_view kContract =
#include "runtime_error_contract.inc"
    ;

// The contract's lookups: the record's lists as sets, its error kinds as the specs callers get.
struct Contract {
  // The transparent comparator lets these tables be searched with a string view without building a
  // string first.
  std::set<std::string, std::less<>> safe_codes;
  std::set<std::string, std::less<>> stages;
  std::string server_kind;
  std::vector<LegacyRule> legacy_rules;
  std::vector<TextRule> legacy_retry_rules;
  TextRule http400_rule;
  std::map<std::string, std::string, std::less<>> reasons;
  std::map<std::string, ModelErrorSpec, std::less<>> errors;
  std::map<std::string, std::string, std::less<>> http_statuses;
  std::map<std::string, std::string, std::less<>> prefix_errors;
};

Contract build_contract() {
  const ErrorContract& doc = runtime_error_contract();
  Contract c;
  c.safe_codes.insert(doc.safe_provider_error_codes.begin(), doc.safe_provider_error_codes.end());
  c.stages.insert(doc.failure_stages.begin(), doc.failure_stages.end());
  c.server_kind = doc.server_error_kind;
  c.legacy_rules = doc.legacy_rules;
  c.legacy_retry_rules = doc.legacy_retry_rules;
  c.http400_rule = doc.http400_retry_rule;
  c.reasons = doc.response_validation_reasons;
  for (const auto& [kind, d] : doc.errors) {
    // The spec takes the interface code before the retry flag, the other way round from the
    // contract's record.
    c.errors.emplace(kind, ModelErrorSpec{d.category, d.ui_code, d.retryable});
  }
  c.http_statuses = doc.http_statuses;
  c.prefix_errors = doc.prefix_errors;
  return c;
}

const Contract& contract() {
  // Built once and kept until the process ends, so references into the tables stay valid for
  // callers.
  static const Contract* const kParsed = new Contract(build_contract());
  return *kParsed;
}

std::optional<std::string> prefix_error_kind(std::string_view text) {
  // The map is walked in key order, so if one prefix begins with another, the shorter one is met
  // first and wins.
  for (const auto& [prefix, kind] : contract().prefix_errors) {
    if (text.starts_with(prefix)) return kind;
  }
  return std::nullopt;
}

// One JSON value read right after the marker, its text, and the offset just past it.
struct EmbeddedValue {
  bj::value value;
  // A view into the text that was searched, so it must not be used after that text is gone.
  std::string_view text;
  std::size_t end = 0;
};
std::optional<EmbeddedValue> embedded_value(std::string_view text) {
  // Just the first marker counts; a later one is left in the text as ordinary characters.
  const auto at = text.find(kProviderHttpFailureMarker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t start = at + kProviderHttpFailureMarker.size();
  json::TextReader reader(text.substr(start));
  bj::value value;
  // If no JSON value can be read after the marker, there is no result: stripping then leaves the
  // text as it was and merging adds nothing.
  if (!reader.read_any(value)) return std::nullopt;
  // The reader counts from the start of the value, so the offset of the value is added to get a
  // position in the whole text.
  const std::size_t end = start + reader.index();
  return EmbeddedValue{std::move(value), text.substr(start, end - start), end};
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> list) {
  for (auto item : list) {
    if (s == item) return true;
  }
  return false;
}

// Read from the summary's own text: the parsed value kept only the last value of a key the
// record was given twice, which the record refuses.
std::optional<bj::object> sanitize_stream_counters(std::string_view text) {
  auto read = from_json_text<ModelStreamCounters>(text);
  if (!read) return std::nullopt;
  const ModelStreamCounters& c = *read;
  for (std::uint32_t n :
       {c.data_events, c.text_chars, c.reasoning_events, c.tool_deltas, c.message_events}) {
    // One counter over the limit drops the whole summary; exactly 1000000 still passes.
    if (n > 1000000) return std::nullopt;
  }
  // The three texts must come from these fixed lists, so free text from a provider cannot get into
  // the diagnostics this way. A new finish reason or event name has to be added here, or summaries
  // that use it disappear.
  if (!one_of(c.finish_reason,
              {"stop", "other", "length", "missing", "tool_calls", "function_call"}) ||
      !one_of(c.last_event,
              {"none", "text", "reasoning", "tool_delta", "finish", "usage", "other"}) ||
      !one_of(c.tool_arguments, {"none", "complete", "empty", "unparsable", "not_object"})) {
    return std::nullopt;
  }
  return stream_counters_json(c);
}

}  // namespace

// A walk of its own: every stream line asks several pointers, and the library's lookup with
// its error codes cost more than the rest of the line's checks.
const bj::value* json_at(const bj::value& value, std::string_view pointer) {
  // Returns a pointer into the given value, or null when a step fails. For `/error/code` the first
  // pass takes `error` and moves on to position 7, and the second takes `code` and ends at the
  // pointer's length. An empty pointer means the value itself.
  const bj::value* at = &value;
  if (pointer.empty()) return at;
  if (pointer.front() != '/') return nullptr;
  std::string unescaped;
  std::size_t pos = 1;
  while (true) {
    // Tokens are a few characters: a plain scan beats a library search call per token.
    std::size_t end = pos;
    bool escaped = false;
    while (end < pointer.size() && pointer[end] != '/') escaped |= pointer[end++] == '~';
    std::string_view token = pointer.substr(pos, end - pos);
    // Tokens without a `~` are used as views into the pointer, so the copy is made just for
    // escaped ones.
    if (escaped) {
      unescaped.clear();
      for (std::size_t i = 0; i < token.size(); ++i) {
        if (token[i] != '~') {
          unescaped += token[i];
          continue;
        }
        // A `~` must be followed by 0 or 1; anything else makes the pointer invalid.
        if (i + 1 >= token.size() || (token[i + 1] != '0' && token[i + 1] != '1')) return nullptr;
        // `a~1b` becomes `a/b`. Working in one pass matters: `~01` gives `~1` and is not unescaped
        // a second time to `/`.
        unescaped += token[++i] == '0' ? '~' : '/';
      }
      // The view now refers to the buffer declared outside the loop, which stays unchanged until
      // after this token has been looked up.
      token = unescaped;
    }
    if (at->is_object()) {
      at = at->as_object().if_contains(token);
      if (at == nullptr) return nullptr;
    } else if (at->is_array()) {
      // An index has no leading zero, so `0` is accepted and `01` refused. The limit of 18 digits
      // keeps the sum below from overflowing a 64-bit size.
      if (token.empty() || (token.size() > 1 && token.front() == '0') || token.size() > 18) {
        return nullptr;
      }
      std::size_t index = 0;
      for (char c : token) {
        if (c < '0' || c > '9') return nullptr;
        index = index * 10 + static_cast<std::size_t>(c - '0');
      }
      const bj::array& array = at->as_array();
      if (index >= array.size()) return nullptr;
      at = &array[index];
    } else {
      return nullptr;
    }
    if (end == pointer.size()) return at;
    // After a trailing slash there is one more, empty token: `/a/` looks up the empty key inside
    // `a`.
    pos = end + 1;
  }
}

std::optional<std::uint64_t> json_non_negative(const bj::value* v) {
  if (v == nullptr) return std::nullopt;
  // Boost.JSON's parser uses the unsigned kind just for integers too large for the signed one, so
  // both kinds must be looked at. A number with a fraction or an exponent is a double and gives no
  // result.
  if (v->is_uint64()) return v->as_uint64();
  if (v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
  return std::nullopt;
}

std::string_view runtime_error_contract_text() { return kContract; }

// The stage and kind are not checked here, but the parser accepts only names the contract knows,
// so a misspelt one would be read later as unstructured text. The length limit covers the whole
// detail, including diagnostics the caller placed in it.
std::string model_failure_text(std::string_view stage, std::string_view kind,
                               std::string_view detail) {
  return fmt::format("{}{}:{}|{}", kFailurePrefix, stage, kind,
                     truncate_chars(detail, kFailureDetailLimit));
}

// Both messages are fixed, so the details of a system or library error do not get into the failure
// text.
std::string transport_failure_text(std::string_view stage, bool timed_out) {
  return timed_out
             ? model_failure_text(stage, "timeout", "Nuvra Runtime text model request timed out")
             : model_failure_text(stage, "transport_failed",
                                  "Nuvra Runtime text model transport failed");
}

std::optional<StructuredModelFailure> parse_structured_model_failure(std::string_view text) {
  if (!text.starts_with(kFailurePrefix)) return std::nullopt;
  text.remove_prefix(kFailurePrefix.size());
  // The first bar ends the head, so the detail may contain more of them: `a|b` after the head
  // comes back whole. The colon is looked for in the head alone for the same reason.
  const auto bar = text.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  const std::string_view head = text.substr(0, bar);
  const auto colon = head.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view stage = head.substr(0, colon);
  const std::string_view kind = head.substr(colon + 1);
  // An unknown stage or kind makes the text unstructured, and callers go on to the status and the
  // text rules.
  if (!contract().stages.contains(stage) || !contract().errors.contains(kind)) return std::nullopt;
  return StructuredModelFailure{std::string(stage), std::string(kind),
                                std::string(text.substr(bar + 1))};
}

ModelErrorSpec model_error_spec(std::string_view kind) {
  if (auto it = contract().errors.find(kind); it != contract().errors.end()) return it->second;
  // Depends on the contract defining `unknown`, since this lookup is used without a test.
  return contract().errors.find(std::string_view("unknown"))->second;
}

std::optional<std::string> http_status_error_kind(std::uint16_t status) {
  // Comes before the table, so statuses from 500 up share one kind and a table entry for one of
  // them would have no effect.
  if (status > 499) return contract().server_kind;
  if (auto it = contract().http_statuses.find(std::to_string(status));
      it != contract().http_statuses.end()) {
    return it->second;
  }
  return std::nullopt;
}

std::optional<std::string> safe_provider_error_code(std::string_view code) {
  // An exact, case-sensitive match; a code outside the list gives no result and so stays out of
  // the diagnostics.
  if (auto it = contract().safe_codes.find(code); it != contract().safe_codes.end()) return *it;
  return std::nullopt;
}

std::string model_failure_kind(std::string_view text) {
  if (auto kind = prefix_error_kind(text)) return *kind;
  if (auto structured = parse_structured_model_failure(text)) return structured->kind;
  if (auto status = parse_http_status(text)) {
    // A status without a kind in the table does not end the search; the legacy rules still get
    // their turn.
    if (auto kind = http_status_error_kind(*status)) return *kind;
  }
  // The embedded diagnostics are removed first, so that a word inside them cannot set off a rule
  // meant for the message.
  const std::string lowered = ascii_lowercase(strip_provider_http_failure(text));
  // The first matching rule decides, so the order in the contract matters: a broad rule placed
  // early hides narrower ones after it.
  for (const LegacyRule& rule : contract().legacy_rules) {
    if (rule.matches(lowered)) return rule.kind;
  }
  return "unknown";
}

bool is_retryable_model_failure(std::string_view text, std::optional<std::uint16_t> status) {
  const auto structured = parse_structured_model_failure(text);
  // Has to stand before the lookups below: a timeout while reading the stream is not retried, even
  // if the contract marks the `timeout` kind as retryable.
  if (structured && structured->stage == "stream_read" && structured->kind == "timeout") {
    return false;
  }
  if (auto kind = prefix_error_kind(text)) return model_error_spec(*kind).retryable;
  if (structured) return model_error_spec(structured->kind).retryable;
  const std::string lowered = ascii_lowercase(strip_provider_http_failure(text));
  for (const auto& rule : contract().legacy_retry_rules) {
    // Rules with a prefix are tried before the status, so such a message can be retried even when
    // its status says otherwise. Rules without a prefix wait until the end, where they apply if no
    // status was given.
    if (rule.prefix && rule.matches(lowered)) return true;
  }
  if (status) {
    // A 400 is decided by the contract's rule on the message alone; the retry flag of its kind
    // plays no part.
    if (*status == 400) return contract().http400_rule.matches(lowered);
    const auto kind = http_status_error_kind(*status);
    return kind && model_error_spec(*kind).retryable;
  }
  for (const auto& rule : contract().legacy_retry_rules) {
    if (rule.matches(lowered)) return true;
  }
  return false;
}

std::optional<std::string> response_validation_reason_code(std::string_view text) {
  if (auto structured = parse_structured_model_failure(text);
      structured && structured->stage == "response_validation") {
    bj::object fields;
    merge_provider_http_failure_fields(text, fields);
    if (const auto* reason = fields.if_contains("responseValidationReason")) {
      return std::string(reason->as_string());
    }
    return std::nullopt;
  }
  const std::string stripped = strip_provider_http_failure(text);
  const auto bar = stripped.find('|');
  if (bar == std::string::npos) return std::nullopt;
  const std::string_view rest = std::string_view(stripped).substr(bar + 1);
  // Other texts carry the message and not the code, so what follows the first bar must equal a
  // contract message exactly. Changing such a message in one place breaks this match.
  for (const auto& [code, message] : contract().reasons) {
    if (message == rest) return code;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> parse_http_status(std::string_view text) {
  constexpr std::string_view kMarker = "returned HTTP ";
  const auto at = text.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + kMarker.size();
  std::uint32_t value = 0;
  std::size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
    // Tested after each digit, so the number cannot grow past 655359 before it is refused and does
    // not overflow. `returned HTTP 502: x` gives 502; a marker with no digit after it gives
    // nothing.
    if (value > 65535) return std::nullopt;
    ++i;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::string failure_stage(std::string_view text) {
  if (auto structured = parse_structured_model_failure(text)) return structured->stage;
  const std::string lowered = ascii_lowercase(text);
  // The order decides between overlapping texts. A message that has both an HTTP status and the
  // word `worker` is an `http_response`, since the status is tested first.
  if (lowered.starts_with("connected_but_unsupported:") ||
      lowered.find("api key is missing") != std::string::npos) {
    return "admission";
  }
  if (parse_http_status(text)) return "http_response";
  if (lowered.find("tool call") != std::string::npos ||
      lowered.find("required tool") != std::string::npos) {
    return "tool_decode";
  }
  if (lowered.find("worker") != std::string::npos) return "worker";
  return "request";
}

bool is_response_format_rejection(std::string_view text) {
  // Any 400 counts, whatever its message says. Without a status the comparison is false and the
  // message is searched for the field name.
  if (parse_http_status(text) == 400) return true;
  return ascii_lowercase(strip_provider_http_failure(text)).find("response_format") !=
         std::string::npos;
}

std::optional<std::string> response_request_id(const HeaderMap& headers) {
  // The first of these headers that is present decides: if its value is refused, the others are
  // not tried.
  for (const char* name : {"x-oneapi-request-id", "x-request-id", "request-id"}) {
    auto it = headers.find(name);
    if (it == headers.end()) continue;
    for (unsigned char c : it->second) {
      // A tab gets past this check but is refused below if it is still there after trimming.
      if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
    }
    const std::string_view trimmed = trim(it->second);
    if (trimmed.empty() || trimmed.size() > 240) return std::nullopt;
    for (unsigned char c : trimmed) {
      if (c < 32 || c == 127) return std::nullopt;
    }
    return std::string(trimmed);
  }
  return std::nullopt;
}

std::optional<std::string> sanitize_provider_request_id(std::string_view id) {
  const std::string lowered = ascii_lowercase(id);
  for (std::string_view word : {"sk", "rk", "pk", "token", "secret", "password", "bearer"}) {
    // The word must be followed by one of the three separators, so `sk-abc1` is refused while
    // `skate1` and a bare `token` are not.
    if (lowered.size() > word.size() && lowered.starts_with(word) &&
        one_of(lowered.substr(word.size(), 1), {"-", "_", ":"})) {
      return std::nullopt;
    }
  }
  if (id.empty() || id.size() > 128) return std::nullopt;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  // The id must begin with a letter or digit; after that the four punctuation marks below are
  // allowed too, and a blank or slash refuses the whole id.
  if (!alnum(id.front())) return std::nullopt;
  for (char c : id) {
    if (!alnum(c) && c != '.' && c != '_' && c != ':' && c != '-') return std::nullopt;
  }
  return std::string(id);
}

std::optional<std::string> provider_error_code_from_body(const bj::value& body) {
  // A value outside the contract's list does not stop the search: with an unlisted `/error/code`
  // and a listed `/error/type`, the type is returned. The message counts just when the whole of it
  // is a listed code.
  for (std::string_view ptr : {"/error/code", "/error/type", "/code", "/error/message"}) {
    const bj::value* v = json_at(body, ptr);
    if (v != nullptr && v->is_string()) {
      if (auto code = safe_provider_error_code(v->as_string())) return code;
    }
  }
  return std::nullopt;
}

// A refused id or code is left out without an error, so the result may be an empty object.
bj::object provider_http_diagnostics(const std::optional<std::string>& request_id,
                                     const bj::value* body) {
  bj::object out;
  if (request_id) {
    if (auto id = sanitize_provider_request_id(*request_id)) out["providerRequestId"] = *id;
  }
  if (body != nullptr) {
    if (auto code = provider_error_code_from_body(*body)) out["providerErrorCode"] = *code;
  }
  return out;
}

std::string format_provider_http_failure(std::string_view label, std::uint16_t status,
                                         const std::optional<std::string>& request_id,
                                         std::string_view body) {
  // Parsed in full before the text is cut to 500 characters, so a code near the end of a long body
  // is still found. A body that is not JSON just gives no code.
  auto parsed = json::parse(body);
  const bj::object diagnostics = provider_http_diagnostics(request_id, parsed ? &*parsed : nullptr);
  // `parse_http_status` looks for the words `returned HTTP ` followed by digits, so changing this
  // wording would hide the status from the classifiers.
  return fmt::format("Nuvra Runtime {} returned HTTP {}: {}{} {}", label, status,
                     kProviderHttpFailureMarker, json::write(diagnostics),
                     truncate_chars(body, 500));
}

std::string strip_provider_http_failure(std::string_view text) {
  auto value = embedded_value(text);
  if (!value) return std::string(text);
  const auto at = text.find(kProviderHttpFailureMarker);
  // Keeps what stands on both sides of the embedded value, with its blanks: `boom ` and ` tail`
  // join with two blanks between them.
  return std::string(text.substr(0, at)) + std::string(text.substr(value->end));
}

void merge_provider_http_failure_fields(std::string_view text, bj::object& target) {
  auto value = embedded_value(text);
  // A field is written into the target just when its value passes its own check; otherwise
  // whatever the target held before stays.
  if (!value || !value->value.is_object()) return;
  const bj::object& o = value->value.as_object();
  if (const auto* v = o.if_contains("providerRequestId"); v != nullptr && v->is_string()) {
    if (auto id = sanitize_provider_request_id(v->as_string())) target["providerRequestId"] = *id;
  }
  // Limited to 100 through 599, and a negative number or one with a fraction is ignored.
  if (auto status = json_non_negative(o.if_contains("httpStatus"));
      status && *status >= 100 && *status <= 599) {
    target["httpStatus"] = *status;
  }
  if (const auto* v = o.if_contains("responseValidationReason");
      v != nullptr && v->is_string() && contract().reasons.contains(v->as_string())) {
    target["responseValidationReason"] = v->as_string();
  }
  if (const std::optional<std::string_view> summary_text =
          json::member_text(value->text, "responseSummary")) {
    if (auto summary = sanitize_stream_counters(*summary_text)) {
      target["responseSummary"] = *summary;
    }
  }
  if (const auto* v = o.if_contains("providerErrorCode"); v != nullptr && v->is_string()) {
    if (auto code = safe_provider_error_code(v->as_string())) target["providerErrorCode"] = *code;
  }
}

bool is_credit_settlement_pending(std::uint16_t status, std::string_view body) {
  // Tested first so that the body is parsed for a 409 alone.
  if (status != 409) return false;
  auto parsed = json::parse(body);
  return parsed && provider_error_code_from_body(*parsed) == "credit_settlement_pending";
}

bool is_credit_settlement_pending_failure(std::string_view text) {
  if (parse_http_status(text) != 409) return false;
  bj::object fields;
  // Works from the text of a failure, where the body may have been cut, so the code is taken from
  // the embedded diagnostics and not from the body.
  merge_provider_http_failure_fields(text, fields);
  const auto* code = fields.if_contains("providerErrorCode");
  return code != nullptr && code->as_string() == "credit_settlement_pending";
}

// Boost.JSON keeps the order in which keys are added, so these lines also set the order in the
// written text.
bj::object stream_counters_json(const ModelStreamCounters& c) {
  bj::object o;
  o["dataEvents"] = c.data_events;
  o["textChars"] = c.text_chars;
  o["reasoningEvents"] = c.reasoning_events;
  o["toolDeltas"] = c.tool_deltas;
  o["messageEvents"] = c.message_events;
  o["finishReason"] = c.finish_reason;
  o["completionSeen"] = c.completion_seen;
  o["lastEvent"] = c.last_event;
  o["toolArguments"] = c.tool_arguments;
  return o;
}

std::string rebuild_response_validation_failure(std::string_view text, std::uint16_t status,
                                                const std::optional<std::string>& request_id,
                                                const ModelStreamCounters& counters) {
  const auto structured = parse_structured_model_failure(text);
  // Failures of other stages, and unstructured texts, come back unchanged.
  if (!structured || structured->stage != "response_validation") return std::string(text);
  bj::object d = provider_http_diagnostics(request_id, nullptr);
  // Merged after the id passed in, so an accepted id already in the text replaces it. The status
  // and the summary are set after the merge, so there the values of this call win.
  merge_provider_http_failure_fields(text, d);
  d["httpStatus"] = status;
  const auto reason = response_validation_reason_code(text);
  if (reason) d["responseValidationReason"] = *reason;
  d["responseSummary"] = stream_counters_json(counters);
  std::string detail;
  // The old message is kept only when its reason is known; otherwise the new detail ends with the
  // diagnostics.
  if (reason) {
    // The old diagnostics are removed before the message is taken, or the new text would carry two
    // embedded values.
    const std::string stripped = strip_provider_http_failure(text);
    // The first "|" after the prefix ends the head.
    const auto bar = stripped.find('|');
    if (bar != std::string::npos) detail = stripped.substr(bar + 1);
  }
  return model_failure_text(
      "response_validation", structured->kind,
      fmt::format("{}{}{}", kProviderHttpFailureMarker, json::write(d), detail));
}

}  // namespace nuvra::runtime::nuvra_runtime
