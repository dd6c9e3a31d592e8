// The thin client every ComfyUI operation shares: the route check (recipe and address: an
// address outside this computer and the private network is never contacted), requests with the
// bearer credential, prompt submission, input uploads into the "nuvra" subfolder, the history
// status check with the output download through "view", and the queue and history matching
// of prompts by client id.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "commands/capability_runtime/media_provider_adapter/comfyui/comfyui_types.h"
#include "commands/config/media_records.h"
#include "utils/http_client/http_client.h"

namespace nuvra::commands::capability_runtime::comfyui {

inline constexpr std::string_view kAuthRequired =
    "ComfyUI 需要登录凭据；请在设置 → 本地能力里填写。";

// The address part of the route check alone: the provider policy for "comfyui", then only
// http(s) without credentials, query or fragment, path empty or "/v1", on a loopback or
// private-network host.
bool comfyui_address_allowed(std::string_view base_url);
std::expected<void, ComfyUiError> check_comfyui_route(const config::MediaProviderRoute& route);

// Time-outs of every ComfyUI request; tests shorten them.
struct ComfyUiClient {
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds request_timeout{60000};
};
ComfyUiClient build_comfyui_client();

std::string comfyui_endpoint_url(const config::MediaProviderRoute& route, std::string_view path);
utils::http_client::HttpRequest comfyui_request(const ComfyUiClient& client,
                                                std::string_view method,
                                                const config::MediaProviderRoute& route,
                                                std::string_view path);
ComfyUiError comfyui_send_error(const utils::http_client::HttpFailure& failure,
                                const config::MediaProviderRoute& route);
std::optional<std::string> comfyui_rejection_detail(const boost::json::value& body);
std::expected<std::string, ComfyUiError> submit_comfyui_prompt(
    const ComfyUiClient& client, const config::MediaProviderRoute& route,
    const boost::json::object& graph, std::string_view client_id);

// Uploads; the result is the graph's name for the file, "nuvra/<prefix>-<uuid>.<extension>".
std::expected<std::string, ComfyUiError> upload_comfyui_input(
    const ComfyUiClient& client, const config::MediaProviderRoute& route, std::string_view bytes,
    std::string_view mime_type, std::string_view prefix, std::string_view extension);
std::expected<std::string, ComfyUiError> upload_h3_image_input(
    const ComfyUiClient& client, const config::MediaProviderRoute& route,
    const ComfyUiMediaInput& input);
std::expected<std::string, ComfyUiError> upload_comfyui_reference_image(
    const ComfyUiClient& client, const config::MediaProviderRoute& route, std::string_view bytes);

// The reading rules of the finishing video probe; a probe value is a number only as a text
// of a positive finite number.
std::optional<double> positive_number_text(const boost::json::value* value);
std::optional<double> frame_rate_or_r_frame_rate(const boost::json::value& stream);
std::optional<double> format_duration_or(const boost::json::value& stream,
                                         const boost::json::value& format);

// Status and outputs.
ComfyUiOutcome comfyui_poll_outcome(ComfyUiOutcomeClass outcome_class, std::string_view prompt_id,
                                    std::string_view remote_status, std::string_view poll_url,
                                    const std::optional<std::string>& message);
// The error is a message without a code.
std::expected<ComfyUiOutcome, std::string> check_comfyui_prompt(
    const ComfyUiClient& client, const config::MediaProviderRoute& route,
    std::string_view prompt_id);
struct ComfyUiWait {
  std::chrono::milliseconds deadline{480000};
  std::chrono::milliseconds interval{1500};
};
ComfyUiOutcome await_comfyui_prompt(const ComfyUiClient& client,
                                    const config::MediaProviderRoute& route,
                                    std::string_view prompt_id, bool no_wait,
                                    const ComfyUiWait& wait = {});

// Queue and history matching.
std::optional<std::string> queue_entry_prompt_id(const boost::json::value& entry,
                                                 std::string_view client_id);
std::optional<std::string> history_entry_prompt_id(const boost::json::value& entry,
                                                   std::string_view client_id);
std::optional<std::string> find_history_prompt_id(const boost::json::value& history,
                                                  std::string_view client_id);
std::optional<boost::json::object> output_media_file(std::string_view node_id,
                                                     const boost::json::value& output,
                                                     const std::optional<std::string>& wanted,
                                                     bool want_video);
std::optional<boost::json::object> find_output_media_file(const boost::json::value& outputs,
                                                          const std::optional<std::string>& wanted,
                                                          bool want_video);

// Cancelling a prompt: removal from the queue, then an interrupt when it is the running one.
struct ComfyUiCancelResult {
  std::string endpoint;  // the queue address
  bool attempted = false;
  bool deleted = false;
  bool interrupted = false;
  // The route check's message (nothing attempted), or "ComfyUI 没有确认取消。".
  std::optional<std::string> error;
  bool confirmed() const { return deleted || interrupted; }
};
ComfyUiCancelResult cancel_comfyui_prompt(const config::MediaProviderRoute& route,
                                          std::string_view remote_id);

// Receipt lookups of a sent prompt whose answer was lost.
std::expected<boost::json::value, std::string> get_comfyui_receipt_json(
    const ComfyUiClient& client, const config::MediaProviderRoute& route, std::string_view path);
// A found prompt id, none when the prompt is not in the queue or the recent history.
std::expected<std::optional<std::string>, std::string> find_previs_segment_prompt(
    const ComfyUiClient& client, const config::MediaProviderRoute& route,
    std::string_view client_id);

}  // namespace nuvra::commands::capability_runtime::comfyui
