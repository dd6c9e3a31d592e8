// The drivers that talk to a media provider: one submission to one route (with the second
// attempt without base64 output, the third-party gateway fallback and the unconfirmed
// submission), one poll of a remote task, one read-only receipt query at the managed gateway,
// and one cancel. Each sends its requests through the one HTTP client and appends a call record
// per request.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "commands/capability_runtime/media_provider_adapter/comfyui/comfyui_types.h"
#include "commands/capability_runtime/media_provider_adapter/media_answer.h"
#include "utils/error.h"
#include "utils/http_client/http_client.h"
#include "utils/record.h"

namespace nuvra::commands::capability_runtime::media_provider_adapter {

// The managed gateway takes at most this much serialised body per request.
inline constexpr std::size_t kManagedRequestBudgetBytes = 4194304;

struct MediaSubmission {
  MediaRouteProtocol protocol = MediaRouteProtocol::kOpenAiCompatible;
  bool is_video = false;
  MediaProviderRoute route;
  std::string prompt;
  std::vector<MediaReferenceImage> images;
  std::vector<MediaReferenceInput> inputs;
  MediaRequestOptions options;
  // The media job's id: the client request id of receipt-capable submissions.
  std::string job_id;
  // Records the gateway variant as the job's route before the fallback request; absent when
  // there is no stored job.
  std::function<Status(const MediaProviderRoute&)> record_gateway_route;
};

// A submission's answer. `unconfirmed` is the submission that may have reached the provider
// without an answer: no media, no remote id, remote status "submission_unconfirmed".
struct MediaSubmissionOutcome {
  MediaResponseOutcome response;
  boost::json::value provider_response;
  bool unconfirmed = false;
};

std::expected<MediaSubmissionOutcome, MediaProviderError> submit_media_job_to_route(
    const MediaSubmission& submission, boost::json::array& calls);

enum class MediaPollClass { kCompleted, kWaiting, kRunning, kFailed, kCancelled };

// An adapter's own resumable state of a remote task (its task id, poll cursor and the like) and
// the number that goes with it, kept with the job so that a poll after a restart takes up where
// the last one stopped. `adapter` names the adapter that wrote it; no other one reads it back.
struct MediaProtocolCheckpoint {
  std::string adapter;
  boost::json::value state = boost::json::object();  // always an object
  std::uint32_t number = 0;
  friend bool operator==(const MediaProtocolCheckpoint&, const MediaProtocolCheckpoint&) = default;
};
NUVRA_RECORD(MediaProtocolCheckpoint, "MediaProtocolCheckpoint", field("adapter", &T::adapter),
             field("state", &T::state), field("number", &T::number))

struct MediaPollOutcome {
  std::optional<std::uint32_t> retry_after_seconds;
  MediaPayload payload;
  std::optional<std::string> remote_id;
  std::optional<std::string> remote_status;
  std::optional<std::string> poll_url;
  std::optional<std::string> error_message;
  std::optional<std::string> error_code;
  boost::json::value provider_response = boost::json::object();
  MediaPollClass poll_class = MediaPollClass::kRunning;
  // Set only by an adapter that has something to resume.
  std::optional<MediaProtocolCheckpoint> protocol_checkpoint;
};

// An outcome from a provider answer: completed with media, failed or cancelled by status,
// otherwise running.
MediaPollOutcome build_poll_outcome(MediaRouteProtocol protocol, bool is_video,
                                    const boost::json::value& answer,
                                    std::optional<std::string> remote_id,
                                    std::optional<std::string> poll_url);

// A ComfyUI status check in the life cycle's terms; a running prompt that is still looked for
// (an error code) is waiting.
MediaPollOutcome media_poll_outcome_of(const comfyui::ComfyUiOutcome& outcome);

// One poll request of a remote task at `poll_url` and its JSON answer ({} for an empty body).
// Errors: "媒体任务轮询请求失败: ...", "managed_media_poll_auth_expired", and the texts of
// read_media_poll_json.
Result<boost::json::value> send_media_poll_request(MediaRouteProtocol protocol,
                                                   const MediaProviderRoute& route,
                                                   std::string_view poll_url,
                                                   std::string_view remote_id);
// The answer of a poll or receipt query: "<failure label>: HTTP <status>[ - excerpt]" outside
// 2xx, {} for an empty or unreadable body, "<parse label>: <parser message>" for other text.
Result<boost::json::value> read_media_poll_json(const utils::http_client::HttpReply& reply,
                                                std::string_view failure_label,
                                                std::string_view parse_label);

// The error is the user text ("媒体任务轮询请求失败: ...", "managed_media_poll_auth_expired").
// A ComfyUI route is checked and its prompt history asked.
// `resume` is the checkpoint this protocol's adapter recorded for the task, when it recorded one.
Result<MediaPollOutcome> poll_remote_media_task(
    MediaRouteProtocol protocol, bool is_video, const MediaProviderRoute& route,
    std::string_view remote_id, const std::optional<MediaProtocolCheckpoint>& resume = std::nullopt);
Result<MediaPollOutcome> query_submission_receipt(MediaRouteProtocol protocol, bool is_video,
                                                  const MediaProviderRoute& route,
                                                  std::string_view client_request_id);

// What a cancellation learnt. `state` is "cancelled" when nothing was attempted; the cancel
// is confirmed when the state is "cancelled" and the answer was a success.
struct MediaCancelAnswer {
  std::optional<std::string> endpoint;
  std::optional<std::string> remote_status;
  std::optional<std::string> error;
  boost::json::value response = nullptr;
  bool attempted = false;
  bool success = false;
  std::string state = "cancelled";
};
MediaCancelAnswer cancel_media_task(MediaRouteProtocol protocol, bool is_video,
                                    const MediaProviderRoute& route, std::string_view remote_id);

// ComfyUI submissions and cancels are driven by the ComfyUI job path (it needs the job and its
// store); here they are refused with "comfyui_adapter_unavailable".

// Tests lower the request time-out of polls and cancels (60 s).
void set_media_poll_timeout_for_testing(std::chrono::milliseconds timeout);

}  // namespace nuvra::commands::capability_runtime::media_provider_adapter
