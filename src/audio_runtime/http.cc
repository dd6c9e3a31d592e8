// The audio runtime's two request shapes on the shared HTTP client.
#include "audio_runtime/http.h"

#include <fmt/format.h>

#include "utils/http_client/http_client.h"

namespace nuvra::audio_runtime {

namespace {

namespace hc = utils::http_client;

// Turns the options into a request for the shared client and its outcome into a Result. One entry
// point collects the whole body, the other hands it on in pieces. For both, an error means that
// the transfer itself broke or was stopped, while a status such as 404 arrives as a normal value
// that the caller has to check. A JSON body that is set, even an empty one, makes the request a
// POST.
hc::HttpRequest request_of(const std::string& url, const HttpOptions& options) {
  hc::HttpRequest request{.url = url,
                          .timeout = options.timeout,
                          .connect_timeout = options.connect_timeout,
                          .stall_timeout = options.stall_timeout,
                          .user_agent = options.user_agent};
  if (options.json_body) {
    request.method = "POST";
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = *options.json_body;
  }
  return request;
}

}  // namespace

Result<HttpAnswer> http_request(const std::string& url, const HttpOptions& options) {
  hc::HttpReply reply = hc::fetch(request_of(url, options));
  if (reply.failure) return fail(std::move(reply.failure->message));
  return HttpAnswer{.status = reply.status, .body = std::move(reply.body)};
}

Result<long> http_stream(const std::string& url, const HttpOptions& options,
                         const std::function<bool(std::string_view)>& sink) {
  hc::HttpExchange exchange(request_of(url, options));
  if (auto started = exchange.start(); !started) return fail(std::move(started.error().message));
  // A refused status ends the transfer before any of its body is delivered.
  if (exchange.status() >= 400) return exchange.status();
  while (true) {
    auto piece = exchange.read_some();
    if (!piece) return fail(std::move(piece.error().message));
    // An empty optional marks the end of the body, which is the only way out of the loop with a
    // status.
    if (!*piece) return exchange.status();
    // A receiver that stops becomes an error here, so a caller that wants the real reason has to
    // record it in its sink.
    if (!sink(**piece)) return fail(std::string("the download was stopped by its receiver"));
  }
}

std::string status_with_reason(long status) {
  std::string_view reason;
  switch (status) {
    case 400:
      reason = "Bad Request";
      break;
    case 401:
      reason = "Unauthorized";
      break;
    case 403:
      reason = "Forbidden";
      break;
    case 404:
      reason = "Not Found";
      break;
    case 408:
      reason = "Request Timeout";
      break;
    case 429:
      reason = "Too Many Requests";
      break;
    case 500:
      reason = "Internal Server Error";
      break;
    case 501:
      reason = "Not Implemented";
      break;
    case 502:
      reason = "Bad Gateway";
      break;
    case 503:
      reason = "Service Unavailable";
      break;
    case 504:
      reason = "Gateway Timeout";
      break;
    default:
      break;
  }
  // A status without an entry above is given as the bare number: 418 becomes "418", while 404
  // becomes "404 Not Found".
  if (reason.empty()) return fmt::format("{}", status);
  return fmt::format("{} {}", status, reason);
}

}  // namespace nuvra::audio_runtime
