// What the ComfyUI job path passes around: its error record, the outcome of a submission or a
// status check, the request values the graph builders read and one input medium of a job.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace nuvra::commands::capability_runtime::comfyui {

// A failure of a ComfyUI step: snake_case code, the text the user reads, and the HTTP status
// where the server's answer caused it.
struct ComfyUiError {
  std::string code;
  std::string message;
  std::optional<std::uint16_t> http_status;
  friend bool operator==(const ComfyUiError&, const ComfyUiError&) = default;
};

inline ComfyUiError comfyui_error(std::string_view code, std::string_view message,
                                  std::optional<std::uint16_t> status = std::nullopt) {
  return ComfyUiError{std::string(code), std::string(message), status};
}

enum class ComfyUiOutcomeClass {
  kCompleted,  // the result is in `content`
  kRunning,    // a remote task the job polls again
  kFailed,
  kCancelled,
};

// The produced file, base64 (standard alphabet, "=" fill) with its MIME type.
struct ComfyUiContent {
  std::string base64;
  std::string mime_type;
};

// One answer of the ComfyUI server about a prompt: after its submission, or after one check.
struct ComfyUiOutcome {
  ComfyUiOutcomeClass outcome_class = ComfyUiOutcomeClass::kRunning;
  std::optional<std::string> remote_id;
  std::string remote_status;
  std::optional<std::string> poll_url;
  std::optional<std::string> message;
  std::optional<ComfyUiContent> content;
  boost::json::value provider_response;
  // "submission_receipt_unconfirmed" while a sent prompt is looked for again.
  std::optional<std::string> error_code;
};

// The values of the media request the graphs and checks read, as the request gave them (the
// route carries its own defaults beside them).
struct ComfyUiRequest {
  std::optional<std::string> mode;
  std::optional<std::string> aspect_ratio;
  std::optional<std::string> size;
  std::optional<std::uint32_t> duration_seconds;
  std::optional<std::string> negative_prompt;
  std::optional<std::uint64_t> seed;
  bool watermark = false;
  bool return_last_frame = false;
  // The request's context document (a previs production carries "recording" there).
  std::optional<boost::json::value> context;
};

// One input medium of a job: a reference image, a first frame, a reference video.
struct ComfyUiMediaInput {
  std::string kind;  // "image", "video"
  std::optional<std::string> role;
  std::string source_type;  // "path" for a local file
  std::string path;         // the local file when `source_type` is "path"
  std::string data_url;     // the content inline, "data:<type>;base64,<text>"
  std::optional<std::string> mime_type;
};

}  // namespace nuvra::commands::capability_runtime::comfyui
