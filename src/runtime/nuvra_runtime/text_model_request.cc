// One model request on one route: the URL and headers of its protocol, and the send that
// journals the attempt and waits out the product cloud's credit settlement.
#include "runtime/nuvra_runtime/text_model_request.h"

#include <atomic>
#include <cstdint>
#include <utility>

#include "runtime/nuvra_runtime/error_taxonomy.h"
#include "runtime/nuvra_runtime/managed_admission.h"
#include "runtime/nuvra_runtime/managed_credentials.h"
#include "runtime/nuvra_runtime/model_http.h"
#include "utils/cloud_deployment.h"
#include "utils/http_client/http_client.h"
#include "utils/ids.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::runtime::nuvra_runtime {
namespace {

namespace bj = boost::json;

// Milliseconds in one pause unit of the settlement retries. At the default of 1000 the pauses come
// to 2, 4, 8 and 16 seconds. It is atomic because a test may set it while sends on other threads
// read it.
std::atomic<std::int64_t> g_settlement_unit_ms{1000};

}  // namespace

std::string product_cloud_v1_base() {
  return cloud_origin() + "/api/cloud/v1";
}

// An exact string comparison: a base URL that differs by as little as a trailing slash is not a
// product cloud route. The answer decides the request id and payer headers, whether a cloud device
// key is accepted, and whether a 409 may be retried.
bool is_product_cloud_route(const TextModelRoute& route) {
  return route.base_url == product_cloud_v1_base();
}

ModelHttpClientKey model_http_client_key(const TextModelRoute& route) {
  // The registry is asked only for a route that names its provider.
  const bool local_provider =
      route.provider_id && is_local_provider_endpoint(*route.provider_id, route.base_url);
  return ModelHttpClientKey{.timeout_ms = static_cast<std::int64_t>(route.timeout_ms),
                            .loopback_base = utils::http_client::is_loopback_url(route.base_url),
                            .local_provider_endpoint = local_provider,
                            .product_cloud_base = is_product_cloud_route(route)};
}

// Builds the URL and headers without sending anything. A missing key, an unsupported protocol or a
// device key on the wrong base ends it with an error, so none of these reaches the network.
Result<BuiltHttpRequest> build_text_model_http_request(const TextModelRoute& route) {
  if (!route.api_key) return fail("Nuvra Runtime text model API key is missing");
  if (route.protocol == ModelProtocol::kUnsupported) {
    return fail("connected_but_unsupported:{}", route.protocol_name);
  }
  // Trailing slashes go before a path is added, so that no double slash appears. For the responses
  // protocol white space is trimmed first, because the suffix checks below would miss "/codex"
  // followed by a space.
  std::string base = route.protocol == ModelProtocol::kResponses ? std::string(trim(route.base_url))
                                                                 : route.base_url;
  while (base.ends_with('/')) base.pop_back();
  BuiltHttpRequest request;
  if (route.protocol == ModelProtocol::kChatCompletions) {
    request.url = base + "/chat/completions";
  } else if (base.ends_with("/codex/responses")) {
    // The base may already hold part of the path, and only the lacking part is added: a base
    // ending in "/codex/responses" stays, one ending in "/codex" gains "/responses", and another
    // gains "/codex/responses".
    request.url = base;
  } else if (base.ends_with("/codex")) {
    request.url = base + "/responses";
  } else {
    request.url = base + "/codex/responses";
  }
  request.headers.emplace_back("Authorization", "Bearer " + *route.api_key);
  request.headers.emplace_back("Content-Type", "application/json");
  if (is_product_cloud_route(route)) {
    // A fresh id for each build. For a journaled send, send_model_request overwrites it with the
    // journal's attempt id.
    request.headers.emplace_back("X-Nuvra-Request-Id", new_uuid_v4());
    if (auto payer = current_payer_organization_id()) {
      request.headers.emplace_back("X-Nuvra-Company", *payer);
    }
  } else if (is_cloud_device_api_key(*route.api_key)) {
    // A cloud device key belongs to the product cloud alone. Refusing it here keeps it from going
    // out as the bearer token to another provider's base URL.
    return fail("cloud_gateway_credential_mismatch");
  }
  if (route.stream) request.headers.emplace_back("Accept", "text/event-stream");
  if (route.protocol == ModelProtocol::kResponses) {
    request.headers.emplace_back("OpenAI-Beta", "responses=experimental");
    request.headers.emplace_back("originator", "pi");
    request.headers.emplace_back("User-Agent", "pi (nuvra)");
    if (route.account_id) request.headers.emplace_back("chatgpt-account-id", *route.account_id);
  }
  return request;
}

void set_credit_settlement_pause_unit(std::chrono::milliseconds unit) {
  g_settlement_unit_ms = unit.count();
}

namespace {

// 409 bodies are read up to this size to decide on a retry; the bytes are kept for the caller.
constexpr std::size_t kSettlementPeekLimit = 16384;

// The response as the caller reads it: bytes already read put back in front, and the
// attempt's journal, which a failed read finishes.
class AttemptResponse final : public ModelHttpResponse {
 public:
  AttemptResponse(std::unique_ptr<ModelHttpResponse> inner,
                  std::unique_ptr<ModelAttemptJournal> journal, CancellationHandle cancel)
      : inner_(std::move(inner)), journal_(std::move(journal)), cancel_(std::move(cancel)) {}
  std::uint16_t status() const override { return inner_->status(); }
  const HeaderMap& headers() const override { return inner_->headers(); }
  ModelAttemptJournal* attempt_journal() override { return journal_.get(); }
  // Puts the bytes in front of those still waiting, so the body keeps its order when a peek stops
  // halfway.
  void put_back(std::string bytes) { read_back_ = std::move(bytes) + read_back_; }

  // Gives the put-back bytes first, as one piece, and only then reads on; an empty optional is the
  // end of the body. A failed read finishes the journal before the caller sees the error, and if
  // finishing fails, that error is returned instead.
  Result<std::optional<std::string>> read_some() override {
    if (!read_back_.empty()) return std::optional<std::string>(std::exchange(read_back_, {}));
    auto piece = inner_->read_some();
    if (piece) return piece;
    if (Status finished = finish_response_journal(*this, cancel_, true); !finished) {
      return fail(finished.error());
    }
    return piece;
  }

  // Up to `limit` bytes of the body, to the end when it is shorter; read errors as above.
  Result<std::string> peek(std::size_t limit) {
    std::string bytes;
    // The limit stops further reads but does not cut a piece: with 16,000 bytes held and a limit
    // of 16,384, a next piece of 1,000 gives 17,000. An early end of the body gives what there is.
    // On both success and failure the bytes are put back, so a later reader still gets the body
    // from its start.
    while (bytes.size() < limit) {
      auto piece = read_some();
      if (!piece) {
        put_back(std::move(bytes));
        return fail(piece.error());
      }
      if (!*piece) break;
      bytes += **piece;
    }
    put_back(bytes);
    return bytes;
  }

 private:
  std::unique_ptr<ModelHttpResponse> inner_;
  std::unique_ptr<ModelAttemptJournal> journal_;
  CancellationHandle cancel_;
  std::string read_back_;
};

// Refuses an empty value and control characters, among them carriage return and line feed, which
// could otherwise split the header. The cast to unsigned matters: where char is signed, a byte
// from 0x80 up would be negative and fail the test against 0x20.
bool valid_header_value(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<ModelHttpResponse>> send_model_request(const TextModelRoute& given,
                                                              const bj::object& body) {
  // From here on the resolved copy is used for the URL, the headers and the client key; the
  // caller's route stays as it was.
  NUVRA_TRY_LET(const TextModelRoute route, resolve_managed_route_credentials(given));
  const bool settles = is_product_cloud_route(route);
  auto transport = model_http_transport();
  // Written once, before the loop, so each retry sends the same bytes.
  const std::string body_text = json::write(body);
  const ModelHttpClientKey client = model_http_client_key(route);
  for (int send = 1;; ++send) {
    // Built anew for each send, so a retry has its own request id and the payer organization of
    // that moment.
    NUVRA_TRY_LET(auto built, build_text_model_http_request(route));
    ModelHttpRequest request{built.url, built.headers, body_text,
                             std::chrono::milliseconds(route.timeout_ms),
                             client.loopback_base || client.local_provider_endpoint};
    std::unique_ptr<ModelAttemptJournal> journal;
    if (route.model_journal) {
      // Each send gets a journal entry of its own, made before the request leaves. When the entry
      // cannot be made the function returns here and nothing is sent.
      NUVRA_TRY_ASSIGN(journal, build_model_journal_entry(*route.model_journal, body, settles));
    }
    if (settles && journal) {
      // The attempt id is about to become a header value, so it must be non-empty and free of
      // control characters.
      if (!valid_header_value(journal->attempt_id())) {
        return fail("model_input_journal_failed: invalid request correlation");
      }
      for (auto& [name, value] : request.headers) {
        // Makes the request id sent to the product cloud equal to the journal's attempt id, so
        // that the two records can be matched.
        if (name == "X-Nuvra-Request-Id") value = journal->attempt_id();
      }
    }
    // The gate is asked before each send, retries included. Its refusal takes the same path as a
    // transport error, so the journal entry made above is still finished.
    Status gate = managed_request_gate(route);
    auto sent = !gate ? Result<std::unique_ptr<ModelHttpResponse>>(fail(gate.error()))
                      : transport->send(request, route.cancellation);
    if (!sent) {
      if (journal) {
        NUVRA_TRY(record_model_attempt_finished(
            *journal, is_cancelled(route.cancellation) ? "cancelled" : "failed"));
      }
      return fail(sent.error());
    }
    // The journal moves into the response here and the local pointer is empty afterwards; later
    // steps must reach it through attempt_journal().
    auto response =
        std::make_unique<AttemptResponse>(std::move(*sent), std::move(journal), route.cancellation);
    // Other routes, other statuses and the fifth send go to the caller as they are, so a 409 that
    // outlasts the retries is returned as a response and not as an error.
    if (!settles || send == 5 || response->status() != 409) {
      return std::unique_ptr<ModelHttpResponse>(std::move(response));
    }
    // Not every 409 is a pending settlement, so the body decides. The peeked bytes are put back,
    // and a caller that gets this response reads the whole body.
    NUVRA_TRY_LET(auto peeked, response->peek(kSettlementPeekLimit));
    if (!is_credit_settlement_pending(409, peeked)) {
      return std::unique_ptr<ModelHttpResponse>(std::move(response));
    }
    // This attempt is over and a retry opens a new entry, so the old one is closed before the
    // pause, where a cancellation may end the function.
    if (ModelAttemptJournal* retried = response->attempt_journal()) {
      NUVRA_TRY(record_model_attempt_finished(*retried, "failed"));
    }
    if (is_cancelled(route.cancellation)) return fail(std::string(kModelRequestCancelled));
    // The shift doubles the pause with each send: 2 << 0 is 2 units after the first, 2 << 3 is 16
    // after the fourth. The fifth send returns above and does not get here.
    const auto pause = std::chrono::milliseconds(g_settlement_unit_ms.load() * (2 << (send - 1)));
    NUVRA_TRY(cancellable_pause(pause, route.cancellation));
  }
}

}  // namespace nuvra::runtime::nuvra_runtime
