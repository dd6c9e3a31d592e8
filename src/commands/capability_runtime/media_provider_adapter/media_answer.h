// Reading a media provider's answer: server-sent-event streams, a successful body turned into
// one JSON value, the media payload, task id and status found anywhere in it, what a submit or
// poll answer means; the bounded receipt of an answer, the call record of an attempt, and the
// error classes with their user texts.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "commands/capability_runtime/media_provider/sse_events.h"
#include "commands/capability_runtime/media_provider_adapter/media_request.h"

namespace nuvra::commands::capability_runtime::media_provider_adapter {

// ---- server-sent events: the one reader of the media text-model client ----
using media_provider::codex_stream_error_message;
using media_provider::parse_sse_json_events;

// ---- errors ----
struct MediaProviderError {
  std::string code;
  std::string message;
  std::optional<std::uint16_t> http_status;
  friend bool operator==(const MediaProviderError&, const MediaProviderError&) = default;
};
MediaProviderError media_provider_error(std::string code, std::string message);

enum class TransportPhase { kSubmit, kResponseBody };
// `io_kind` is the kind name of the innermost I/O error ("TimedOut"), when one is known.
MediaProviderError classify_media_transport_error(const utils::http_client::HttpFailure& failure,
                                                  TransportPhase phase,
                                                  std::optional<std::uint16_t> status,
                                                  bool body_error = false,
                                                  std::optional<std::string_view> io_kind = {});
std::string classify_quota_error(bool strict, std::uint16_t status, std::string_view body_text);
bool is_insufficient_balance_error(const boost::json::value& body);
bool is_gateway_invalid_media_request(const MediaProviderRoute& route, std::uint16_t status,
                                      const boost::json::value& body);
// "{prefix}: HTTP {status}" and " - " with the redacted body cut to 800 characters.
std::string provider_http_error_message(std::string_view prefix, std::uint16_t status,
                                        std::string_view body_text);
MediaProviderError incompatible_success_response_error(std::uint16_t status,
                                                       std::string_view content_type,
                                                       std::string_view reason);
// The error of a non-2xx answer to a submission.
MediaProviderError classify_media_http_error(MediaRouteProtocol protocol,
                                             const MediaProviderRoute& route, std::uint16_t status,
                                             std::string_view body_text);

// ---- payloads and outcomes ----
enum class PayloadKind { kNone, kBase64, kUrl };
struct MediaPayload {
  PayloadKind kind = PayloadKind::kNone;
  std::string payload;
  std::optional<std::string> mime_type;
  std::optional<std::string> remote_id;
  std::optional<std::string> status;
};

enum class MediaRemoteState { kMediaReady, kSubmitted, kRunning, kFailed, kCancelled };

struct MediaResponseOutcome {
  MediaPayload payload;
  boost::json::object receipt;
  MediaRemoteState state = MediaRemoteState::kRunning;
  std::optional<std::string> message;
  std::optional<std::string> task_reference;
};

bool is_cancelled_status(std::string_view status);
bool is_failed_status(std::string_view status);
bool is_succeeded_status(std::string_view status);

// `content_type` lower-cased by the caller, empty when missing or not visible ASCII.
std::expected<boost::json::value, MediaProviderError> parse_media_provider_success_body(
    bool is_video, const MediaProviderRoute& route, std::uint16_t http_status,
    std::string_view content_type, std::string_view body);
std::optional<std::string> find_string_by_keys(const boost::json::value& value,
                                               std::initializer_list<std::string_view> keys);
std::optional<std::pair<PayloadKind, std::string>> find_typed_image_output(
    const boost::json::value& value);
std::optional<std::pair<std::string, std::string>> find_inline_media_data(
    const boost::json::value& value, bool is_video);
std::optional<bool> status_from_success_flag(const boost::json::value& value);
MediaPayload extract_media_payload(const boost::json::value& value, bool is_video);
MediaResponseOutcome interpret_media_submit_response(MediaRouteProtocol protocol, bool is_video,
                                                     const boost::json::value& value);
MediaResponseOutcome interpret_media_poll_response(MediaRouteProtocol protocol, bool is_video,
                                                   const boost::json::value& value,
                                                   std::optional<std::string> task_reference);
boost::json::value add_video_content_url(bool is_video, const MediaProviderRoute& route,
                                         boost::json::value value);
boost::json::object merge_provider_metadata(const boost::json::value* existing,
                                            const boost::json::value& update);

// One line of a provider's JSON error body {"error": {"code", "message"}}: "code: message",
// or the one of them given (trimmed, secrets scrubbed, at most 300 characters); none when the
// body holds neither.
std::optional<std::string> provider_error_text(const boost::json::value& body);
// The file path of a media record: the first present of "path", "absolutePath" and "uri",
// trimmed, with every leading "file://" taken off; none when that key is not a non-blank text.
std::optional<std::string> media_path_from_json(const boost::json::value& record);

// ---- receipts and call records ----
boost::json::object build_media_response_receipt(const boost::json::value& value);
std::optional<std::string> redact_trimmed_text(const boost::json::value* value,
                                               std::size_t max_chars);
std::optional<boost::json::object> normalize_receipt_warning(const boost::json::value& item);
void append_provider_call_record(boost::json::array& list, const MediaProviderRoute& route,
                                 std::optional<std::uint16_t> status,
                                 const boost::json::value* answer, const MediaProviderError* error);
bool should_fallback_after_http_error(MediaRouteProtocol protocol, bool is_video,
                                      const MediaProviderRoute& route,
                                      const MediaProviderError& error);
bool should_fallback_after_empty_result(MediaRouteProtocol protocol, bool is_video,
                                        const MediaProviderRoute& route,
                                        const MediaResponseOutcome& outcome);

// ---- simulated Seedance ----
std::optional<boost::json::value> mock_seedance_submit_response(MediaRouteProtocol protocol,
                                                                const MediaProviderRoute& route,
                                                                const boost::json::value& body,
                                                                std::string_view request_id);
std::optional<boost::json::value> mock_seedance_poll_response(MediaRouteProtocol protocol,
                                                              const MediaProviderRoute& route,
                                                              std::string_view task_id);
std::optional<boost::json::value> mock_seedance_cancel_response(MediaRouteProtocol protocol,
                                                                const MediaProviderRoute& route,
                                                                std::string_view task_id);
// The placeholder MP4 bytes of a simulated task.
std::string mock_seedance_video_bytes(std::string_view task_id);

}  // namespace nuvra::commands::capability_runtime::media_provider_adapter
