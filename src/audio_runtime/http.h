// The audio runtime's requests: loopback requests to the sidecar with a total time-out, and
// streamed downloads of model files.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace nuvra::audio_runtime {

struct HttpAnswer {
  long status = 0;
  std::string body;
};

struct HttpOptions {
  // The whole request, connection included; none waits as long as the peer takes.
  std::optional<std::chrono::milliseconds> timeout;
  // Bounds for long transfers: the connection, and how long the body may stall.
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::seconds> stall_timeout;
  std::string user_agent;
  // Set for a POST: the body sent as application/json.
  std::optional<std::string> json_body;
};

// One request; the error is the client's own text. Redirects are not followed.
Result<HttpAnswer> http_request(const std::string& url, const HttpOptions& options);

// A GET whose body goes piece by piece to `sink` (false from the sink aborts the transfer).
// Answers the status; statuses of 400 and above stop before the body is delivered.
Result<long> http_stream(const std::string& url, const HttpOptions& options,
                         const std::function<bool(std::string_view)>& sink);

// "503 Service Unavailable": the status and its standard reason phrase.
std::string status_with_reason(long status);

}  // namespace nuvra::audio_runtime
