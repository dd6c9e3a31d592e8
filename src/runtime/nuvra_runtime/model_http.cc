// libcurl behind the model HTTP interface: one easy handle in a multi handle per request,
// driven on the calling thread in short polls so a cancellation is seen within milliseconds.
#include "runtime/nuvra_runtime/model_http.h"

#include <curl/curl.h>

#include <mutex>
#include <set>
#include <thread>

#include "runtime/nuvra_runtime/model_journal.h"
#include "runtime/nuvra_runtime/output_lines.h"
#include "utils/text.h"

namespace nuvra::runtime::nuvra_runtime {
namespace {

// How long one wait for the connection lasts before the cancellation flag is looked at again.
constexpr int kPollSliceMs = 5;

void curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_loopback_url(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string host;
  if (rest.starts_with("[")) {
    host = std::string(rest.substr(0, rest.find(']') + 1));
  } else {
    host = std::string(rest.substr(0, rest.find(':')));
  }
  host = ascii_lowercase(host);
  return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

class CurlExchange final : public ModelHttpResponse {
 public:
  CurlExchange(CancellationHandle cancel) : cancel_(std::move(cancel)) {
    curl_global();
    multi_ = curl_multi_init();
    easy_ = curl_easy_init();
  }
  ~CurlExchange() override {
    if (easy_ != nullptr) {
      curl_multi_remove_handle(multi_, easy_);
      curl_easy_cleanup(easy_);
    }
    if (headers_list_ != nullptr) curl_slist_free_all(headers_list_);
    curl_multi_cleanup(multi_);
  }

  Status start(const ModelHttpRequest& request) {
    if (multi_ == nullptr || easy_ == nullptr) {
      return fail(transport_failure_text("request", false));
    }
    body_ = request.body;
    for (const auto& [name, value] : request.headers) {
      headers_list_ = curl_slist_append(headers_list_, (name + ": " + value).c_str());
    }
    // No 100-continue round trip before the body.
    headers_list_ = curl_slist_append(headers_list_, "Expect:");
    curl_easy_setopt(easy_, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.data());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_list_);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlExchange::on_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlExchange::on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_);
    if (is_loopback_url(request.url)) curl_easy_setopt(easy_, CURLOPT_PROXY, "");
    curl_multi_add_handle(multi_, easy_);
    while (!headers_done_ && !finished_) NUVRA_TRY(drive(true));
    if (!headers_done_) return fail(transport_failure_text("request", timed_out_));
    return {};
  }

  std::uint16_t status() const override { return status_; }
  const HeaderMap& headers() const override { return headers_; }

  Result<std::optional<std::string>> read_some() override {
    while (pending_.empty() && !finished_) NUVRA_TRY(drive(false));
    if (!pending_.empty()) {
      std::string out;
      out.swap(pending_);
      return std::optional<std::string>(std::move(out));
    }
    if (result_ == CURLE_OK) return std::optional<std::string>();
    if (timed_out_) return fail(transport_failure_text("stream_read", true));
    return fail(std::string(error_[0] != 0 ? error_ : curl_easy_strerror(result_)));
  }

 private:
  Status drive(bool sending) {
    if (is_cancelled(cancel_)) return cancelled();
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        finished_ = true;
        result_ = msg->data.result;
        timed_out_ = result_ == CURLE_OPERATION_TIMEDOUT;
      }
    }
    if (finished_ || (sending && headers_done_) || (!sending && !pending_.empty())) return {};
    curl_multi_poll(multi_, nullptr, 0, kPollSliceMs, nullptr);
    if (is_cancelled(cancel_)) return cancelled();
    return {};
  }

  Status cancelled() {
    // Closing the handle now drops the connection; nothing more is sent or read.
    curl_multi_remove_handle(multi_, easy_);
    curl_easy_cleanup(easy_);
    easy_ = nullptr;
    finished_ = true;
    result_ = CURLE_ABORTED_BY_CALLBACK;
    return fail(std::string(kModelRequestCancelled));
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* self) {
    static_cast<CurlExchange*>(self)->pending_.append(data, size * n);
    return size * n;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* raw) {
    auto* self = static_cast<CurlExchange*>(raw);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      self->headers_.clear();
      const auto space = line.find(' ');
      self->status_ = space == std::string_view::npos
                          ? 0
                          : static_cast<std::uint16_t>(
                                std::atoi(std::string(line.substr(space + 1, 3)).c_str()));
    } else if (trim(line).empty()) {
      if (self->status_ >= 200) self->headers_done_ = true;
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      self->headers_[ascii_lowercase(trim(line.substr(0, colon)))] =
          std::string(trim(line.substr(colon + 1)));
    }
    return size * n;
  }

  CancellationHandle cancel_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* headers_list_ = nullptr;
  std::string body_;
  char error_[CURL_ERROR_SIZE] = {};
  std::uint16_t status_ = 0;
  HeaderMap headers_;
  bool headers_done_ = false;
  bool finished_ = false;
  bool timed_out_ = false;
  CURLcode result_ = CURLE_OK;
  std::string pending_;
};

class CurlTransport final : public ModelHttpTransport {
 public:
  Result<std::unique_ptr<ModelHttpResponse>> send(const ModelHttpRequest& request,
                                                  CancellationHandle cancellation) override {
    if (is_cancelled(cancellation)) return fail(std::string(kModelRequestCancelled));
    auto exchange = std::make_unique<CurlExchange>(std::move(cancellation));
    NUVRA_TRY(exchange->start(request));
    return std::unique_ptr<ModelHttpResponse>(std::move(exchange));
  }
};

struct TransportSlot {
  std::mutex mutex;
  std::shared_ptr<ModelHttpTransport> transport;
  std::set<std::int64_t> clients;
};

TransportSlot& slot() {
  static TransportSlot* const kSlot = new TransportSlot();
  return *kSlot;
}

}  // namespace

bool is_cancelled(const CancellationHandle& cancel) { return cancel && cancel->load(); }

std::shared_ptr<ModelHttpTransport> curl_model_transport() {
  return std::make_shared<CurlTransport>();
}

std::shared_ptr<ModelHttpTransport> model_http_transport() {
  std::lock_guard lock(slot().mutex);
  if (!slot().transport) slot().transport = curl_model_transport();
  return slot().transport;
}

void set_model_http_transport(std::shared_ptr<ModelHttpTransport> transport) {
  std::lock_guard lock(slot().mutex);
  slot().transport = std::move(transport);
}

bool take_model_http_client(std::chrono::milliseconds timeout) {
  curl_global();
  std::lock_guard lock(slot().mutex);
  return !slot().clients.insert(timeout.count()).second;
}

Result<std::string> read_model_response_text(ModelHttpResponse& response) {
  std::string text;
  while (true) {
    NUVRA_TRY_LET(auto piece, response.read_some());
    if (!piece) return text;
    text += *piece;
  }
}

Status cancellable_pause(std::chrono::milliseconds duration, const CancellationHandle& cancel) {
  const auto until = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < until) {
    if (is_cancelled(cancel)) return fail(std::string(kModelRequestCancelled));
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollSliceMs));
  }
  if (is_cancelled(cancel)) return fail(std::string(kModelRequestCancelled));
  return {};
}

Status finish_response_journal(ModelHttpResponse& response, const CancellationHandle& cancel,
                               bool failed) {
  ModelAttemptJournal* journal = response.attempt_journal();
  if (journal == nullptr) return {};
  return record_model_attempt_finished(
      *journal, is_cancelled(cancel) ? "cancelled" : (failed ? "failed" : "completed"));
}

}  // namespace nuvra::runtime::nuvra_runtime
