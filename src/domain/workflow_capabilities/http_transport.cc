// The HTTP transport on the shared HTTP client: one exchange per hop, redirects followed by
// hand so that every hop passes the caller's check first.
#include "domain/workflow_capabilities/http_transport.h"

#include "utils/http_client/http_client.h"

namespace nuvra::domain::workflow_capabilities {
namespace {

namespace hc = utils::http_client;
using Clock = std::chrono::steady_clock;

// Each exchange is a loop over single fetches that share one deadline: a reply ends it as an
// answer or a failure, or supplies the next URL and perhaps a changed method. The loop keeps its
// state in local variables, so the one shared transport object carries nothing from call to call.
// Replies are converted by moving their content out, so a reply must not be read for its body
// afterwards.
HttpExchangeAnswer answer_of(hc::HttpReply& reply) {
  HttpExchangeAnswer answer;
  answer.status = reply.status;
  if (auto type = reply.header("content-type")) answer.content_type = std::string(*type);
  answer.body = std::move(reply.body);
  answer.body_truncated = reply.body_truncated;
  return answer;
}

class CurlTransport : public HttpTransport {
 public:
  // The client library is set up here, which puts it before the first fetch, since send needs a
  // constructed transport.
  CurlTransport() { hc::initialize_http_client(); }

  std::expected<HttpExchangeAnswer, HttpExchangeFailure> send(const HttpExchangeRequest& request,
                                                              std::stop_token stop) override {
    // The timeout covers the whole chain, not one hop: with 30000 ms and a first hop of 12000 ms,
    // the second gets at most 18000 ms.
    const auto deadline = Clock::now() + request.timeout;
    // URL, method and body are copied because a redirect may rewrite them while the request itself
    // is const.
    std::string url = request.url;
    std::string method = request.method;
    std::optional<std::string> body = request.body;
    for (std::uint32_t hop = 0;; ++hop) {
      // The cast drops fractions, so less than one millisecond left counts as timed out, and a
      // zero timeout fails before anything is sent.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0)
        return std::unexpected(HttpExchangeFailure{HttpExchangeFailure::Kind::kTransport,
                                                   "operation timed out", std::nullopt});
      // A GET goes out without a body even if the request supplied one. The stop token is polled
      // through a reference, which is valid because fetch finishes before send returns.
      hc::HttpReply reply = hc::fetch({.method = method,
                                       .url = url,
                                       .headers = request.headers,
                                       .body = method == "GET" ? std::nullopt : body,
                                       .timeout = left,
                                       .cancelled = [&stop] { return stop.stop_requested(); }},
                                      request.keep_body_bytes);
      // Failure is tested before the status, because a reply whose body broke off can carry both.
      if (reply.failure) return std::unexpected(failure_of(reply));
      const long status = reply.status;
      const std::string redirect = reply.redirect_url.value_or("");
      const bool redirecting = status >= 300 && status < 400 && !redirect.empty();
      // Reaching the limit is not an error: the 3xx itself becomes the answer. With max_redirects
      // 0 the first redirect is returned, and with 10 there are at most 11 fetches. A 3xx without
      // a target, such as 304, also ends here.
      if (!redirecting || hop >= request.max_redirects) return answer_of(reply);
      if (request.check_redirect) {
        if (auto ok = request.check_redirect(redirect); !ok)
          return std::unexpected(HttpExchangeFailure{HttpExchangeFailure::Kind::kRedirectRefused,
                                                     ok.error().text(), std::nullopt});
      }
      // As browsers do: 303 always, and 301/302 of a POST, continue as a GET without a body.
      if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
        // Other combinations keep method and body: a POST answered with 307 is sent again as a
        // POST, and a PUT answered with 302 stays a PUT.
        method = "GET";
        body.reset();
      }
      url = redirect;
    }
  }

 private:
  static HttpExchangeFailure failure_of(hc::HttpReply& reply) {
    // Cancellation is tested first, so an abandoned request is reported as such even if a status
    // had already arrived.
    if (reply.failure->kind == hc::HttpFailure::Kind::kCancelled) {
      return HttpExchangeFailure{HttpExchangeFailure::Kind::kTransport, "request abandoned",
                                 std::nullopt};
    }
    std::string message = std::move(reply.failure->message);
    // Once a status line arrived, what failed was reading the body.
    if (reply.status > 0) {
      return HttpExchangeFailure{HttpExchangeFailure::Kind::kBodyRead, std::move(message),
                                 answer_of(reply)};
    }
    return HttpExchangeFailure{HttpExchangeFailure::Kind::kTransport, std::move(message),
                               std::nullopt};
  }
};

}  // namespace

// The static is built on the first call, once even with several threads, and all callers share it.
HttpTransport& curl_http_transport() {
  static CurlTransport transport;
  return transport;
}

}  // namespace nuvra::domain::workflow_capabilities
