// The model HTTP interface on the shared HTTP client, driven on the calling thread so a
// cancellation is seen within milliseconds.
#include "runtime/nuvra_runtime/model_http.h"

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "runtime/nuvra_runtime/model_journal.h"
#include "runtime/nuvra_runtime/output_lines.h"
#include "utils/http_client/http_client.h"
#include "utils/installed_hooks.h"
#include "utils/text.h"

namespace nuvra::runtime::nuvra_runtime {
namespace {

namespace hc = utils::http_client;

// How long one pause sleeps before the cancellation flag is looked at again.
constexpr int kPollSliceMs = 5;

// Sends model requests through a replaceable transport and turns client failures into the
// runtime's failure texts. A send checks the cancellation, starts an exchange and returns it as
// the response; the caller then pulls body pieces until an empty optional marks the end. One
// process-wide slot behind a mutex holds the transport, the client keys already seen and the local
// endpoint lookup. Transport and lookup are copied out of it, so they run without the lock.
std::optional<std::string> direct_or_none(bool direct) {
  return direct ? std::optional<std::string>(std::string()) : std::nullopt;
}

// Status and headers hold nothing useful (0 and empty) until start() has succeeded. The
// cancellation callback owns a copy of the handle, so the flag lives as long as the exchange.
class ClientExchange final : public ModelHttpResponse {
 public:
  ClientExchange(const ModelHttpRequest& request, const CancellationHandle& cancel)
      : exchange_(hc::HttpRequest{.method = "POST",
                                  .url = request.url,
                                  .headers = request.headers,
                                  .body = request.body,
                                  .timeout = request.timeout,
                                  // An empty proxy for both schemes sends the request direct.
                                  .http_proxy = direct_or_none(request.direct),
                                  .https_proxy = direct_or_none(request.direct),
                                  .cancelled = [cancel] { return is_cancelled(cancel); }}) {}

  Status start() {
    auto started = exchange_.start();
    if (!started) {
      // Told apart first, so that a cancel is not reported as a transport failure; of the rest,
      // only a time-out keeps its own kind.
      if (started.error().kind == hc::HttpFailure::Kind::kCancelled) {
        return fail(std::string(kModelRequestCancelled));
      }
      return fail(transport_failure_text("request",
                                         started.error().kind == hc::HttpFailure::Kind::kTimedOut));
    }
    status_ = static_cast<std::uint16_t>(exchange_.status());
    // A header name that comes more than once keeps its last value.
    for (const auto& [name, value] : exchange_.headers()) headers_[name] = value;
    return {};
  }

  std::uint16_t status() const override { return status_; }
  const HeaderMap& headers() const override { return headers_; }

  Result<std::optional<std::string>> read_some() override {
    auto piece = exchange_.read_some();
    // An empty optional passes through unchanged as the end of the body; it is not an error.
    if (piece) return std::move(*piece);
    switch (piece.error().kind) {
      case hc::HttpFailure::Kind::kCancelled:
        return fail(std::string(kModelRequestCancelled));
      case hc::HttpFailure::Kind::kTimedOut:
        return fail(transport_failure_text("stream_read", true));
      case hc::HttpFailure::Kind::kFailed:
        break;
    }
    return fail(transport_failure_text("stream_read", false));
  }

 private:
  hc::HttpExchange exchange_;
  std::uint16_t status_ = 0;
  HeaderMap headers_;
};

class CurlTransport final : public ModelHttpTransport {
 public:
  Result<std::unique_ptr<ModelHttpResponse>> send(const ModelHttpRequest& request,
                                                  CancellationHandle cancellation) override {
    // A call that is already cancelled returns before an exchange is built.
    if (is_cancelled(cancellation)) return fail(std::string(kModelRequestCancelled));
    auto exchange = std::make_unique<ClientExchange>(request, cancellation);
    // A failed start destroys the exchange here, so callers only get responses whose status and
    // headers are filled.
    NUVRA_TRY(exchange->start());
    return std::unique_ptr<ModelHttpResponse>(std::move(exchange));
  }
};

struct TransportSlot {
  std::mutex mutex;
  std::shared_ptr<ModelHttpTransport> transport;
  std::set<ModelHttpClientKey> clients;
  LocalProviderEndpointLookup local_provider_endpoint;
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
  // Made on first use and then shared. Setting a null transport brings this default back on the
  // next call.
  if (!slot().transport) slot().transport = curl_model_transport();
  return slot().transport;
}

void set_model_http_transport(std::shared_ptr<ModelHttpTransport> transport) {
  std::lock_guard lock(slot().mutex);
  slot().transport = std::move(transport);
}

void install_local_provider_endpoint_lookup(LocalProviderEndpointLookup lookup) {
  if (lookup) note_hook_installed("local_provider_endpoint_lookup");
  std::lock_guard lock(slot().mutex);
  slot().local_provider_endpoint = std::move(lookup);
}

bool is_local_provider_endpoint(std::string_view provider_id, std::string_view base_url) {
  LocalProviderEndpointLookup lookup;
  {
    std::lock_guard lock(slot().mutex);
    // Called on a copy after the lock is released, so the lookup may itself use functions that
    // lock the slot. Without a lookup no endpoint counts as local.
    lookup = slot().local_provider_endpoint;
  }
  return lookup && lookup(provider_id, base_url);
}

bool take_model_http_client(const ModelHttpClientKey& key) {
  hc::initialize_http_client();
  std::lock_guard lock(slot().mutex);
  // insert() reports true for a new key, so the first call with a key returns false and later ones
  // true. Keys are not removed again.
  return !slot().clients.insert(key).second;
}

Result<std::string> read_model_response_text(ModelHttpResponse& response) {
  std::string text;
  while (true) {
    auto piece = response.read_some();
    if (!piece) {
      // A failure of the body as a whole keeps its kind, so a time-out stays retryable.
      if (auto structured = parse_structured_model_failure(piece.error().text())) {
        return fail(model_failure_text("response_read", structured->kind,
                                       "Model response body read failed"));
      }
      return std::unexpected(piece.error());
    }
    if (!*piece) break;
    text += **piece;
  }
  // Checked on the joined text, because a piece may end inside a character: the two bytes of "é"
  // can arrive in separate pieces.
  if (!is_valid_utf8(text)) return fail("Model response is not UTF-8");
  return text;
}

// Sleeps in 5 ms slices, so a cancel is seen within about one slice and the pause can overrun by
// as much: 12 ms takes three slices, about 15 ms. A zero or negative duration does not sleep but
// still reports a cancel.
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
  // A cancel outranks `failed`, since a cancelled read also ends as a failure and would otherwise
  // be recorded as one.
  return record_model_attempt_finished(
      *journal, is_cancelled(cancel) ? "cancelled" : (failed ? "failed" : "completed"));
}

}  // namespace nuvra::runtime::nuvra_runtime
