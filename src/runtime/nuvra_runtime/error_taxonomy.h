// Model failure texts and their meaning: the compiled-in runtime error contract, structured
// failure texts, HTTP failure texts with their diagnostics object, and the classifiers the
// failover loop and route health ask (kind, retryability, stage, status).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "utils/record.h"

namespace nuvra::runtime::nuvra_runtime {

inline constexpr std::string_view kFailurePrefix = "nuvra_model_failure:";
inline constexpr std::string_view kProviderHttpFailureMarker = "providerHttpFailure=";
inline constexpr std::size_t kFailureDetailLimit = 1024;

// The value at a JSON pointer, or null; and a value that is a non-negative integer.
const boost::json::value* json_at(const boost::json::value& value, std::string_view pointer);
std::optional<std::uint64_t> json_non_negative(const boost::json::value* value);

// The contract document as compiled in.
std::string_view runtime_error_contract_text();

struct ModelErrorSpec {
  std::string category;
  std::string ui_code;
  bool retryable = false;
};

struct StructuredModelFailure {
  std::string stage;
  std::string kind;
  std::string detail;
};

// "nuvra_model_failure:{stage}:{kind}|{detail}", the detail cut to 1,024 characters.
std::string model_failure_text(std::string_view stage, std::string_view kind,
                               std::string_view detail);
// A time-out or transport failure of the HTTP client; the client's own text is not kept.
std::string transport_failure_text(std::string_view stage, bool timed_out);

std::optional<StructuredModelFailure> parse_structured_model_failure(std::string_view text);
ModelErrorSpec model_error_spec(std::string_view kind);
std::optional<std::string> http_status_error_kind(std::uint16_t status);
std::optional<std::string> safe_provider_error_code(std::string_view code);
std::string model_failure_kind(std::string_view text);
bool is_retryable_model_failure(std::string_view text, std::optional<std::uint16_t> status);
std::optional<std::string> response_validation_reason_code(std::string_view text);

// The number after the first "returned HTTP ".
std::optional<std::uint16_t> parse_http_status(std::string_view text);
std::string failure_stage(std::string_view text);
bool is_response_format_rejection(std::string_view text);

// Response headers by lower-cased name.
using HeaderMap = std::map<std::string, std::string>;
std::optional<std::string> response_request_id(const HeaderMap& headers);
std::optional<std::string> sanitize_provider_request_id(std::string_view id);

// "Nuvra Runtime {label} returned HTTP {status}: providerHttpFailure={...} {body excerpt}".
std::string format_provider_http_failure(std::string_view label, std::uint16_t status,
                                         const std::optional<std::string>& request_id,
                                         std::string_view body);
boost::json::object provider_http_diagnostics(const std::optional<std::string>& request_id,
                                              const boost::json::value* body);
std::optional<std::string> provider_error_code_from_body(const boost::json::value& body);
std::string strip_provider_http_failure(std::string_view text);
void merge_provider_http_failure_fields(std::string_view text, boost::json::object& target);
bool is_credit_settlement_pending(std::uint16_t status, std::string_view body);
bool is_credit_settlement_pending_failure(std::string_view text);

// What the stream reader counts, for the diagnostics of a failed validation.
struct ModelStreamCounters {
  std::uint32_t data_events = 0;
  std::uint32_t text_chars = 0;
  std::uint32_t reasoning_events = 0;
  std::uint32_t tool_deltas = 0;
  std::uint32_t message_events = 0;
  std::string finish_reason = "missing";
  bool completion_seen = false;
  std::string last_event = "none";
  std::string tool_arguments = "none";
};
// The "responseSummary" a diagnosis keeps; only one that reads and passes its own check of
// counts and words is kept. Keys it does not know are dropped.
NUVRA_RECORD(ModelStreamCounters, "ModelStreamCounters", field("dataEvents", &T::data_events),
             field("textChars", &T::text_chars), field("reasoningEvents", &T::reasoning_events),
             field("toolDeltas", &T::tool_deltas), field("messageEvents", &T::message_events),
             field("finishReason", &T::finish_reason), field("completionSeen", &T::completion_seen),
             field("lastEvent", &T::last_event).defaulted(),
             field("toolArguments", &T::tool_arguments).defaulted())

// The counters and final state of one model output stream as another component hands them
// over: every key it does not know is refused, and the two texts are empty when missing.
struct StreamSummary {
  std::uint32_t data_events = 0;
  std::uint32_t text_chars = 0;
  std::uint32_t reasoning_events = 0;
  std::uint32_t tool_deltas = 0;
  std::uint32_t message_events = 0;
  std::string finish_reason;
  bool completion_seen = false;
  std::string last_event;
  std::string tool_arguments;
  friend bool operator==(const StreamSummary&, const StreamSummary&) = default;
};
NUVRA_RECORD(StreamSummary, "StreamSummary", field("dataEvents", &T::data_events),
             field("textChars", &T::text_chars), field("reasoningEvents", &T::reasoning_events),
             field("toolDeltas", &T::tool_deltas), field("messageEvents", &T::message_events),
             field("finishReason", &T::finish_reason), field("completionSeen", &T::completion_seen),
             field("lastEvent", &T::last_event).defaulted(),
             field("toolArguments", &T::tool_arguments).defaulted(), deny_unknown_fields())
boost::json::object stream_counters_json(const ModelStreamCounters& counters);
std::string rebuild_response_validation_failure(std::string_view text, std::uint16_t status,
                                                const std::optional<std::string>& request_id,
                                                const ModelStreamCounters& counters);

}  // namespace nuvra::runtime::nuvra_runtime
