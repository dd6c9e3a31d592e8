// The managed gateway's media capability catalogue, fetched with the signed-in account's
// gateway credentials: a failure becomes a short code the interface explains (sign in again,
// top up, try later). Missing credentials are refreshed once, and a 401 once more; when none
// come, the account's quota tells whether an exhausted balance is the cause.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "commands/cloud_account/cloud_records.h"
#include "commands/config/managed_catalog_cache.h"
#include "commands/config/media_capability_projection.h"
#include "utils/error.h"
#include "utils/http_client/http_client.h"

namespace nuvra::commands::cloud_account {

using config::MediaCapabilityProjectionEnvelope;

struct ManagedCatalogCredentials {
  std::string gateway_base_url;
  std::string gateway_token;
};

// A verified account with a gateway and both texts non-blank; the texts trimmed.
std::optional<ManagedCatalogCredentials> managed_catalog_credentials();

// The base trimmed and stripped of trailing "/", then "/media/capability-catalog" after a
// "/v1" ending, else "/v1/media/capability-catalog".
std::string managed_media_catalog_url(std::string_view base_url);
std::string managed_media_catalog_error_code(long status);
std::string managed_media_transport_error_code(const utils::http_client::HttpFailure& failure);

// A bare envelope or a reply {"success", "message"?, "data"?} with data; stamped as the
// managed gateway's.
Result<MediaCapabilityProjectionEnvelope> parse_managed_media_catalog(std::string_view body);
MediaCapabilityProjectionEnvelope normalize_managed_media_catalog(
    MediaCapabilityProjectionEnvelope envelope);

// An HTTP status to map, or an error code already.
using CatalogRequestError = std::variant<long, std::string>;
std::expected<MediaCapabilityProjectionEnvelope, CatalogRequestError>
request_managed_media_catalog(const ManagedCatalogCredentials& credentials);

// "managed_media_insufficient_balance" when the quota shows an exhausted balance, else
// "managed_media_gateway_unavailable".
std::string managed_media_unavailable_code(const std::optional<QuotaData>& quota);
std::string diagnose_managed_media_unavailable();

// The catalogue; nothing when no cloud account is configured; an error code otherwise.
Result<std::optional<MediaCapabilityProjectionEnvelope>> fetch_managed_media_catalog();

// The credential refresh the fetch uses (tests replace it).
class ManagedCredentialRefresher {
 public:
  virtual ~ManagedCredentialRefresher() = default;
  virtual Status refresh() const;
};

// The catalogue source of the settings' cache from now on.
void install_managed_media_catalog_source();

}  // namespace nuvra::commands::cloud_account
