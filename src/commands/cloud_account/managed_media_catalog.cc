// Managed media capability catalogue fetch.
#include "commands/cloud_account/managed_media_catalog.h"

#include <chrono>
#include <cmath>

#include "commands/cloud_account/cloud_account.h"
#include "commands/cloud_account/cloud_requests.h"
#include "commands/cloud_account/device_session_refresh.h"
#include "platform/override.h"
#include "utils/installed_hooks.h"
#include "utils/logging.h"
#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::commands::cloud_account {
namespace {

namespace http = utils::http_client;
namespace bj = boost::json;

// Asks the managed gateway for its media catalogue and rewrites the answer so that its offers are
// routed through that gateway. fetch_managed_media_catalog picks the credentials and decides on
// refreshes, request_managed_media_catalog sends a single request and sorts its failures, then the
// body is parsed and normalised. The stored account settings are the shared state: after a refresh
// the credentials are read from them again. CloudCatalogSource offers the same fetch to the
// settings' cache once install_managed_media_catalog_source has run.
constexpr std::string_view kLogTarget = "nuvra::commands::config::media_catalog";
// Stands before the refresher's own error text, so a failed refresh yields a sentence and not one
// of the short codes.
constexpr std::string_view kRefreshFailed = "刷新 managed media credential 失败: ";
// Size limits handed to http::fetch: 16 << 20 is 16,777,216 and 8 << 20 is 8,388,608. A reply
// marked body_truncated is refused, so half a JSON text never reaches the parser.
constexpr std::size_t kCatalogLimit = 16 << 20;
constexpr std::size_t kQuotaLimit = 8 << 20;

// The gateway's wrapped form of the catalogue answer; "success" is always written by it.
struct ManagedMediaCatalogApiResponse {
  // The default does not stand in for a missing key: a body without "success" fails to read, while
  // "message" and "data" may be left out because they are optional.
  bool success = false;
  std::optional<std::string> message;
  std::optional<MediaCapabilityProjectionEnvelope> data;
};
NUVRA_RECORD(ManagedMediaCatalogApiResponse, "ManagedMediaCatalogApiResponse",
             field("success", &T::success), field("message", &T::message), field("data", &T::data))

bool success(long status) { return status >= 200 && status <= 299; }

// Looks up the override on each call, so a refresher installed later still takes effect. The
// fallback is a function-local static, which keeps the returned reference valid.
const ManagedCredentialRefresher& refresher() {
  static const ManagedCredentialRefresher kCloud;
  return platform::current_or<const ManagedCredentialRefresher>(kCloud);
}

// A refresh and a fresh read of the credentials; the diagnosis code when none come.
Result<ManagedCatalogCredentials> refreshed_credentials() {
  if (Status refreshed = refresher().refresh(); !refreshed) {
    return fail(std::string(kRefreshFailed) + refreshed.error().text());
  }
  // A refresh that succeeds does not prove that credentials exist: an account with has_gateway
  // false still gives none, and then the quota decides which code is reported.
  if (auto credentials = managed_catalog_credentials()) return *credentials;
  return fail(diagnose_managed_media_unavailable());
}

// Turns either alternative into the final error: a long is a raw status still to be mapped, so 429
// becomes "managed_media_catalog_rate_limited", while a string is already a code and passes
// unchanged.
Error request_error(const CatalogRequestError& error) {
  if (const long* status = std::get_if<long>(&error)) {
    return Error(managed_media_catalog_error_code(*status));
  }
  return Error(std::get<std::string>(error));
}

class CloudCatalogSource : public config::ManagedCatalogSource {
 public:
  std::optional<Credentials> credentials() const override {
    auto c = managed_catalog_credentials();
    if (!c) return std::nullopt;
    return Credentials{c->gateway_base_url, c->gateway_token};
  }
  Result<config::CatalogOutcome> fetch() const override {
    NUVRA_TRY_LET(auto catalog, fetch_managed_media_catalog());
    // An empty optional means that no account is configured and becomes an empty outcome, not an
    // error; real failures have already left through the line above.
    if (!catalog) return config::CatalogOutcome();
    return config::CatalogOutcome(to_json_value(*catalog));
  }
};

}  // namespace

// The gateway refused the media credential: the device sync brings a new one, then the renewal.
Status ManagedCredentialRefresher::refresh() const {
  // Only the error is passed on. The refreshed value is dropped because callers read the
  // credentials again from the account settings.
  auto refreshed = refresh_cloud_credentials_and_projection();
  if (!refreshed) return std::unexpected(refreshed.error());
  return ok();
}

std::optional<ManagedCatalogCredentials> managed_catalog_credentials() {
  const CloudAccountSettings account = load_cloud_account_config();
  // Both views point into account, so the texts are copied into the result before it goes out of
  // scope.
  const std::string_view base = trim(account.gateway_base_url);
  const std::string_view token = trim(account.gateway_token);
  if (!account.verified || !account.has_gateway || base.empty() || token.empty()) {
    return std::nullopt;
  }
  return ManagedCatalogCredentials{std::string(base), std::string(token)};
}

std::string managed_media_catalog_url(std::string_view base_url) {
  std::string base(trim(base_url));
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base +
         (base.ends_with("/v1") ? "/media/capability-catalog" : "/v1/media/capability-catalog");
}

std::string managed_media_catalog_error_code(long status) {
  // Statuses without a case of their own, such as 404 and 500, count as the service being
  // unavailable. 402 shares its code with the quota diagnosis, so both ways of finding an empty
  // balance look the same to the caller.
  switch (status) {
    case 401:
      return "managed_media_catalog_auth_required";
    case 402:
      return "managed_media_insufficient_balance";
    case 403:
      return "managed_media_catalog_access_denied";
    case 408:
    case 504:
    case 524:
      return "managed_media_catalog_timeout";
    case 429:
      return "managed_media_catalog_rate_limited";
    default:
      return "managed_media_catalog_service_unavailable";
  }
}

std::string managed_media_transport_error_code(const http::HttpFailure& failure) {
  return failure.kind == http::HttpFailure::Kind::kTimedOut ? "managed_media_catalog_timeout"
                                                            : "managed_media_catalog_network_error";
}

MediaCapabilityProjectionEnvelope normalize_managed_media_catalog(
    MediaCapabilityProjectionEnvelope envelope) {
  const std::string source(config::kManagedGatewayDomain);
  envelope.media_source_kind = std::string(config::kManagedGatewaySource);
  envelope.source_id = source;
  envelope.gateway_provider_id = "velkora";
  for (config::MediaCapabilityProjection& capability : envelope.capabilities) {
    // Declared inside the loop so that each capability starts without a hint. For a capability
    // other than the two below it stays empty, and assigning it to the offers clears whatever hint
    // the gateway sent.
    std::optional<config::MediaOfferRouteHint> hint;
    if (capability.capability_id == "image.generate") {
      hint = config::MediaOfferRouteHint{"global.gateway.image.generate", "gateway.image.generate",
                                         "gateway.image.default"};
    } else if (capability.capability_id == "video.generate") {
      hint = config::MediaOfferRouteHint{"global.gateway.video.generate", "gateway.video.generate",
                                         "gateway.video.default"};
    }
    for (config::MediaProfileProjection& profile : capability.profiles) {
      for (config::MediaExecutionOffer& offer : profile.offers) {
        offer.media_source_kind = envelope.media_source_kind;
        offer.source_id = source;
        offer.provider_id = "velkora";
        offer.route_hint = hint;
        const config::MediaOfferSupports& s = offer.supports;
        const auto on = [](const std::optional<bool>& flag) { return flag.value_or(false); };
        // Fills in a limit only where none was given: an offer with first_frame true and no limit
        // gets 1, but an explicit 0 is kept. A missing flag counts as false, so an offer without
        // picture inputs keeps its limit empty.
        if (!s.max_reference_images && (on(s.reference_image) || on(s.first_frame) ||
                                        on(s.last_frame) || on(s.character_reference))) {
          offer.supports.max_reference_images = 1;
        }
      }
    }
  }
  return envelope;
}

Result<MediaCapabilityProjectionEnvelope> parse_managed_media_catalog(std::string_view body) {
  // The bare form is tried first and its error is dropped. When neither form fits, the message
  // therefore describes the wrapped reading, even if the body was meant as a bare envelope.
  if (auto envelope = from_json_text<MediaCapabilityProjectionEnvelope>(body)) {
    return normalize_managed_media_catalog(std::move(*envelope));
  }
  Result<ManagedMediaCatalogApiResponse> reply =
      from_json_text<ManagedMediaCatalogApiResponse>(body);
  if (!reply) return fail("解析 managed media catalog 失败: {}", reply.error().text());
  // Data is looked at before "success", so the flag and the message matter only when there is no
  // data to use.
  if (reply->data) return normalize_managed_media_catalog(std::move(*reply->data));
  if (!reply->success) {
    return fail(reply->message.value_or("managed media catalog 返回失败"));
  }
  return fail("managed media catalog 响应缺少 data");
}

std::expected<MediaCapabilityProjectionEnvelope, CatalogRequestError> request_managed_media_catalog(
    const ManagedCatalogCredentials& credentials) {
  http::HttpRequest request;
  request.url = managed_media_catalog_url(credentials.gateway_base_url);
  request.timeout = std::chrono::seconds(20);
  request.headers.emplace_back("Authorization", "Bearer " + credentials.gateway_token);
  const http::HttpReply reply = http::fetch(request, kCatalogLimit);
  // Transport failure is checked before the status, and the status before truncation. An oversized
  // error page thus still reports its HTTP status, and only a 2xx body can end as an invalid
  // response.
  if (reply.failure) {
    return std::unexpected(CatalogRequestError(managed_media_transport_error_code(*reply.failure)));
  }
  // The status goes back unmapped because fetch_managed_media_catalog must be able to recognise a
  // 401.
  if (!success(reply.status)) return std::unexpected(CatalogRequestError(reply.status));
  if (reply.body_truncated) {
    return std::unexpected(
        CatalogRequestError(std::string("managed_media_catalog_invalid_response")));
  }
  Result<MediaCapabilityProjectionEnvelope> parsed = parse_managed_media_catalog(reply.body);
  // The parser's detailed text is replaced by one fixed code here, so callers of the fetch do not
  // see it.
  if (!parsed) {
    return std::unexpected(
        CatalogRequestError(std::string("managed_media_catalog_invalid_response")));
  }
  return std::move(*parsed);
}

std::string managed_media_unavailable_code(const std::optional<QuotaData>& quota) {
  constexpr std::string_view kUnavailable = "managed_media_gateway_unavailable";
  if (!quota) return std::string(kUnavailable);
  // A missing quota counts as 0 and goes on to the billing check, as does -1, while 5 stops here.
  // The isfinite test is needed because NaN > 0 is false and would otherwise pass for an empty
  // balance.
  const double remain = quota->remain_quota.value_or(0);
  if (!std::isfinite(remain) || remain > 0) return std::string(kUnavailable);
  if (!quota->billing) return std::string(kUnavailable);
  const std::optional<CloudBillingInfo> billing = normalize_cloud_billing(quota->billing->text);
  if (!billing || !billing->available) return std::string(kUnavailable);
  const std::string state = billing->allowance_state.value_or("");
  // "none" is enough by itself, whereas "ready" also needs an allowance whose usable quota is 0. A
  // missing state becomes "" and matches neither.
  const bool exhausted = state == "none" || (state == "ready" && billing->allowance &&
                                             billing->allowance->usable_quota == 0);
  return exhausted ? "managed_media_insufficient_balance" : std::string(kUnavailable);
}

std::string diagnose_managed_media_unavailable() {
  std::optional<QuotaData> quota;
  // The lambda is there for its early returns: whichever step fails, quota stays empty and the
  // general unavailable code results. The diagnosis itself therefore has no error to report.
  [&] {
    Result<CloudAccountSettings> account = with_cloud_device_refresh_lock_g();
    if (!account || !account->verified || is_blank(account->api_key)) return;
    Result<http::HttpRequest> request = build_cloud_http_client();
    if (!request) return;
    request->method = "GET";
    // Cleared before the Authorization header is added, so the request carries the account's API
    // key and no header left from the builder.
    request->headers.clear();
    request->url = resolve_cloud_base_url(account->cloud_base_url, account->portal_base_url) +
                   "/api/cloud/quota";
    request->headers.emplace_back("Authorization", "Bearer " + account->api_key);
    const http::HttpReply reply = http::fetch(*request, kQuotaLimit);
    if (reply.failure || !success(reply.status) || reply.body_truncated) return;
    Result<QuotaResponse> parsed = from_json_text<QuotaResponse>(reply.body);
    if (!parsed || parsed->code != 0 || !parsed->data) return;
    quota = std::move(parsed->data);
  }();
  return managed_media_unavailable_code(quota);
}

Result<std::optional<MediaCapabilityProjectionEnvelope>> fetch_managed_media_catalog() {
  using Outcome = std::optional<MediaCapabilityProjectionEnvelope>;
  std::optional<ManagedCatalogCredentials> credentials = managed_catalog_credentials();
  if (!credentials) {
    const CloudAccountSettings account = load_cloud_account_config();
    if (!account.verified) return Outcome();
    // The storage state is checked before the blank key, so that a locked store is reported under
    // its own code and not taken for an account that was never set up.
    const std::string state = cloud_credential_storage_status_now().state;
    if (state == "locked") return fail("cloud_credential_locked");
    if (state == "migration_required") return fail("cloud_credential_migration_required");
    if (state == "unavailable") return fail("cloud_credential_unavailable");
    if (is_blank(account.api_key)) return Outcome();
    NUVRA_TRY_LET(ManagedCatalogCredentials renewed, refreshed_credentials());
    credentials = std::move(renewed);
  }
  auto first = request_managed_media_catalog(*credentials);
  if (first) return Outcome(std::move(*first));
  const long* status = std::get_if<long>(&first.error());
  // Only a 401 leads to a refresh and a second request; other failures are reported at once. The
  // second answer is final, so one call sends at most two catalogue requests.
  if (status == nullptr || *status != 401) return fail(request_error(first.error()));
  NUVRA_LOG_WARN(kLogTarget,
                 "[AI Provider] managed media credential expired; refreshing Nuvra Cloud device "
                 "state");
  NUVRA_TRY_LET(ManagedCatalogCredentials renewed, refreshed_credentials());
  auto second = request_managed_media_catalog(renewed);
  if (second) return Outcome(std::move(*second));
  return fail(request_error(second.error()));
}

void install_managed_media_catalog_source() {
  // Both statics last until the program ends. The source is built first and so destroyed last,
  // which keeps it alive for as long as the override refers to it.
  static const CloudCatalogSource source;
  static const platform::ScopedOverride<const config::ManagedCatalogSource> installed(source);
  note_hook_installed("managed_media_catalog_source");
}

}  // namespace nuvra::commands::cloud_account
