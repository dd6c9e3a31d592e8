// The HTTP exchange of model requests behind a small interface (tests swap it): send a request
// and get the status and headers, then read the body piece by piece. Every wait honours the
// request's cancellation handle, so a cancel ends a send or a read at once and closes the
// connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/nuvra_runtime/error_taxonomy.h"
#include "runtime/nuvra_runtime/managed_step_scope.h"
#include "utils/error.h"

namespace nuvra::runtime::nuvra_runtime {

struct ModelHttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The whole exchange, headers and body.
  std::chrono::milliseconds timeout{300000};
  // Straight to the host: no proxy, the system's included (a local provider's endpoint).
  bool direct = false;
};

class ModelAttemptJournal;

class ModelHttpResponse {
 public:
  virtual ~ModelHttpResponse() = default;
  // The journal of the attempt that produced this response, when the run is journaled; the
  // reader finishes it on a failed read, the caller when it is done with the body.
  virtual ModelAttemptJournal* attempt_journal() { return nullptr; }
  virtual std::uint16_t status() const = 0;
  virtual const HeaderMap& headers() const = 0;
  // The next piece of the body, nothing at its end. Errors: the cancellation text, the
  // structured "stream_read" timeout, or the client's plain error text.
  virtual Result<std::optional<std::string>> read_some() = 0;
};

class ModelHttpTransport {
 public:
  virtual ~ModelHttpTransport() = default;
  // Errors: the cancellation text or a transport failure text of stage "request".
  virtual Result<std::unique_ptr<ModelHttpResponse>> send(const ModelHttpRequest& request,
                                                          CancellationHandle cancellation) = 0;
};

// libcurl; a request to a loopback host, or one marked direct, never goes through a proxy.
std::shared_ptr<ModelHttpTransport> curl_model_transport();

// The process's transport; tests may replace it before the first request.
std::shared_ptr<ModelHttpTransport> model_http_transport();
void set_model_http_transport(std::shared_ptr<ModelHttpTransport> transport);

// What sets one model route's HTTP client apart from another's: routes with the same key share
// one client. A loopback base and a local provider's endpoint go through no proxy; the product
// cloud's base and a local provider's endpoint follow no redirect.
struct ModelHttpClientKey {
  std::int64_t timeout_ms = 0;
  bool loopback_base = false;
  bool local_provider_endpoint = false;
  bool product_cloud_base = false;
  auto operator<=>(const ModelHttpClientKey&) const = default;
};

// The registry of known providers sits in the configuration layer above this library, so each
// program installs its lookup (`wiring`): whether a provider id is one of kind "local" and the
// base URL one of its endpoints. Without a lookup no endpoint is a local provider's.
using LocalProviderEndpointLookup =
    std::function<bool(std::string_view provider_id, std::string_view base_url)>;
void install_local_provider_endpoint_lookup(LocalProviderEndpointLookup lookup);
bool is_local_provider_endpoint(std::string_view provider_id, std::string_view base_url);

// The model HTTP client for a key: true when one was already built in this process.
bool take_model_http_client(const ModelHttpClientKey& key);

// Reads the whole body; a read error is returned.
Result<std::string> read_model_response_text(ModelHttpResponse& response);

// Sleeps `duration` unless cancelled first (then the cancellation text).
Status cancellable_pause(std::chrono::milliseconds duration, const CancellationHandle& cancel);

bool is_cancelled(const CancellationHandle& cancel);

// Finishes the response's attempt journal, if any: "cancelled" while the cancellation is set,
// else "failed" or "completed". A journal that cannot be written is the caller's error.
Status finish_response_journal(ModelHttpResponse& response, const CancellationHandle& cancel,
                               bool failed);

}  // namespace nuvra::runtime::nuvra_runtime
