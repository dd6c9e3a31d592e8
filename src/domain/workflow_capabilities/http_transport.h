// The HTTP exchange of the "http.request" capability behind a small interface (tests may swap
// it): one request, its redirects followed hop by hop under the caller's check, and the
// answer's status, content type and leading body text.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "utils/error.h"

namespace nuvra::domain::workflow_capabilities {

struct HttpExchangeRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::chrono::milliseconds timeout{30000};
  std::uint32_t max_redirects = 10;
  // Asked before each redirect hop with the next absolute URL; an error ends the exchange.
  std::function<Status(const std::string& url)> check_redirect;
  // Only this many leading bytes of the body are kept; the rest is read and dropped.
  std::size_t keep_body_bytes = 1 << 20;
};

struct HttpExchangeAnswer {
  long status = 0;
  std::optional<std::string> content_type;
  std::string body;
  bool body_truncated = false;
};

struct HttpExchangeFailure {
  enum class Kind { kTransport, kRedirectRefused, kBodyRead };
  Kind kind = Kind::kTransport;
  std::string message;
  // For a body read failure: the head that had arrived.
  std::optional<HttpExchangeAnswer> head;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual std::expected<HttpExchangeAnswer, HttpExchangeFailure> send(
      const HttpExchangeRequest& request, std::stop_token stop) = 0;
};

// libcurl; nothing goes through a proxy for a loopback host.
HttpTransport& curl_http_transport();

}  // namespace nuvra::domain::workflow_capabilities
