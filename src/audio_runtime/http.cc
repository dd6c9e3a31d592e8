// libcurl behind the audio runtime's two request shapes.
#include "audio_runtime/http.h"

#include <curl/curl.h>

#include <fmt/format.h>

#include <mutex>

namespace nuvra::audio_runtime {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct StreamState {
  const std::function<bool(std::string_view)>* sink = nullptr;
  CURL* curl = nullptr;
  bool refused_status = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<StreamState*>(user);
  long status = 0;
  curl_easy_getinfo(state->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400) {
    state->refused_status = true;
    return 0;
  }
  return (*state->sink)(std::string_view(data, size * count)) ? size * count : 0;
}

Result<long> perform(const std::string& url, const HttpOptions& options, StreamState& state) {
  global_init();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return fail(std::string("curl_easy_init failed"));
  state.curl = curl;
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  if (options.timeout) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout->count()));
  }
  if (options.connect_timeout) {
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout->count()));
  }
  if (options.stall_timeout) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(options.stall_timeout->count()));
  }
  if (!options.user_agent.empty()) {
    curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str());
  }
  curl_slist* headers = nullptr;
  if (options.json_body) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, options.json_body->c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(options.json_body->size()));
  }
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (state.refused_status) return status;
  if (code != CURLE_OK) {
    return fail(std::string(error[0] != 0 ? error : curl_easy_strerror(code)));
  }
  return status;
}

}  // namespace

Result<HttpAnswer> http_request(const std::string& url, const HttpOptions& options) {
  HttpAnswer answer;
  const std::function<bool(std::string_view)> sink = [&answer](std::string_view piece) {
    answer.body.append(piece);
    return true;
  };
  StreamState state{.sink = &sink};
  NUVRA_TRY_ASSIGN(answer.status, perform(url, options, state));
  return answer;
}

Result<long> http_stream(const std::string& url, const HttpOptions& options,
                         const std::function<bool(std::string_view)>& sink) {
  StreamState state{.sink = &sink};
  return perform(url, options, state);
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
  if (reason.empty()) return fmt::format("{}", status);
  return fmt::format("{} {}", status, reason);
}

}  // namespace nuvra::audio_runtime
