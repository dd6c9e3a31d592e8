// libcurl behind the HTTP transport: one easy handle per hop, redirects followed by hand so
// that every hop passes the caller's check first.
#include "domain/workflow_capabilities/http_transport.h"

#include <curl/curl.h>

#include <mutex>

namespace nuvra::domain::workflow_capabilities {
namespace {

using Clock = std::chrono::steady_clock;

struct HopState {
  HttpExchangeAnswer answer;
  std::size_t keep = 0;
  std::stop_token stop;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<HopState*>(user);
  const std::size_t len = size * n;
  const std::size_t room = s->keep > s->answer.body.size() ? s->keep - s->answer.body.size() : 0;
  s->answer.body.append(data, std::min(room, len));
  if (len > room) s->answer.body_truncated = true;
  return len;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<HopState*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) s->answer.content_type.reset();
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "content-type") {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' '))
        v.remove_suffix(1);
      s->answer.content_type = std::string(v);
    }
  }
  return size * n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<HopState*>(user)->stop.stop_requested() ? 1 : 0;
}

class CurlTransport : public HttpTransport {
 public:
  CurlTransport() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  std::expected<HttpExchangeAnswer, HttpExchangeFailure> send(const HttpExchangeRequest& request,
                                                              std::stop_token stop) override {
    const auto deadline = Clock::now() + request.timeout;
    std::string url = request.url;
    std::string method = request.method;
    std::optional<std::string> body = request.body;
    for (std::uint32_t hop = 0;; ++hop) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0)
        return std::unexpected(HttpExchangeFailure{HttpExchangeFailure::Kind::kTransport,
                                                   "operation timed out", std::nullopt});
      HopState state;
      state.keep = request.keep_body_bytes;
      state.stop = stop;
      std::string redirect;
      auto failure = perform(request, url, method, body, left, state, redirect);
      if (failure) return std::unexpected(std::move(*failure));
      const long status = state.answer.status;
      const bool redirecting = status >= 300 && status < 400 && !redirect.empty();
      if (!redirecting || hop >= request.max_redirects) return std::move(state.answer);
      if (request.check_redirect) {
        if (auto ok = request.check_redirect(redirect); !ok)
          return std::unexpected(HttpExchangeFailure{HttpExchangeFailure::Kind::kRedirectRefused,
                                                     ok.error().text(), std::nullopt});
      }
      // As browsers do: 303 always, and 301/302 of a POST, continue as a GET without a body.
      if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
        method = "GET";
        body.reset();
      }
      url = redirect;
    }
  }

 private:
  static std::optional<HttpExchangeFailure> perform(const HttpExchangeRequest& request,
                                                    const std::string& url,
                                                    const std::string& method,
                                                    const std::optional<std::string>& body,
                                                    std::chrono::milliseconds timeout,
                                                    HopState& state, std::string& redirect) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr)
      return HttpExchangeFailure{HttpExchangeFailure::Kind::kTransport, "curl_easy_init failed",
                                 std::nullopt};
    char error[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    for (const auto& [name, value] : request.headers)
      headers = curl_slist_append(headers, (name + ": " + value).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &state);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &state);
    if (method == "GET") {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
      if (body) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      }
    }
    const CURLcode code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &state.answer.status);
    char* location = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
      redirect = location;
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (code == CURLE_OK) return std::nullopt;
    std::string message = error[0] != 0 ? error : curl_easy_strerror(code);
    if (code == CURLE_ABORTED_BY_CALLBACK) message = "request abandoned";
    // Once a status line arrived, what failed was reading the body.
    if (state.answer.status > 0 && code != CURLE_ABORTED_BY_CALLBACK)
      return HttpExchangeFailure{HttpExchangeFailure::Kind::kBodyRead, std::move(message),
                                 state.answer};
    return HttpExchangeFailure{HttpExchangeFailure::Kind::kTransport, std::move(message),
                               std::nullopt};
  }
};

}  // namespace

HttpTransport& curl_http_transport() {
  static CurlTransport transport;
  return transport;
}

}  // namespace nuvra::domain::workflow_capabilities
