// What every Hub command shares: the account facts the login check reads, the request context,
// the GET request with its headers, one labelled JSON read whose error texts name the label,
// and the catalogue, item and release reads with their records.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/http_client/http_client.h"
#include "utils/record.h"

namespace nuvra::domain::plugin_hub {

// The cloud account as the Hub commands read it.
struct HubAccount {
  std::string api_key;
  bool verified = false;
  std::string device_id;
  std::string cloud_base_url;
  std::string portal_base_url;
};

// None when signed in (verified, key and device id not blank); else the sign-in text, or the
// device text when only the device id is missing.
std::optional<std::string> hub_login_required_error(const HubAccount& account);

struct HubCloudContext {
  // Trimmed, without a trailing "/".
  std::string base_url;
  // The cloud client's bounds and proxies; method and headers are set per request.
  utils::http_client::HttpRequest client;
  // As stored, untrimmed.
  std::string api_key;
};

// A GET of `url` with "Accept: application/json" and, when the key is not blank, the bearer.
utils::http_client::HttpRequest hub_get_request(const HubCloudContext& context, std::string url);

// A path segment or query value: trimmed, then application/x-www-form-urlencoded.
std::string hub_encode(std::string_view text);

inline constexpr std::size_t kHubBodyLimit = 8388608;

// Sends the request and gives the payload: the "data" member of an object that has one (also
// when null), else the whole value. Every error text is built from `label`.
Result<boost::json::value> read_hub_json_value(const utils::http_client::HttpRequest& request,
                                               std::string_view label);

// The same payload as its text, the answer having parsed: a record is read from it, so a key
// the Hub names twice in it is refused rather than taken with its last value.
Result<std::string> read_hub_json_text(const utils::http_client::HttpRequest& request,
                                       std::string_view label);

template <class T>
Result<T> read_hub_json(const utils::http_client::HttpRequest& request, std::string_view label) {
  NUVRA_TRY_LET(std::string payload, read_hub_json_text(request, label));
  auto decoded = from_json_text<T>(payload);
  if (!decoded) return fail("{}响应格式无效: {}", label, decoded.error().text());
  return std::move(*decoded);
}

struct HubPublisherSummary {
  std::string publisher_id;
  std::string display_name;
  bool verified = false;
  friend bool operator==(const HubPublisherSummary&, const HubPublisherSummary&) = default;
};
NUVRA_RECORD(HubPublisherSummary, "HubPublisherSummary", field("publisherId", &T::publisher_id),
             field("displayName", &T::display_name), field("verified", &T::verified).defaulted())

struct HubCatalogItem {
  std::string id, kind, slug, title, summary;
  HubPublisherSummary publisher;
  std::string latest_release_id, latest_version, trust;
  std::vector<std::string> capability_ids, connection_ids, output_formats, platforms;
  bool requires_confirmation = false;
  friend bool operator==(const HubCatalogItem&, const HubCatalogItem&) = default;
};
NUVRA_RECORD(HubCatalogItem, "HubCatalogItem", field("id", &T::id), field("kind", &T::kind),
             field("slug", &T::slug), field("title", &T::title), field("summary", &T::summary),
             field("publisher", &T::publisher), field("latestReleaseId", &T::latest_release_id),
             field("latestVersion", &T::latest_version), field("trust", &T::trust),
             field("capabilityIds", &T::capability_ids).defaulted(),
             field("connectionIds", &T::connection_ids).defaulted(),
             field("outputFormats", &T::output_formats).defaulted(),
             field("platforms", &T::platforms).defaulted(),
             field("requiresConfirmation", &T::requires_confirmation).defaulted())

struct HubRelease {
  std::string id, item_id, version, schema_version, digest;
  std::optional<std::string> manifest_digest;
  std::string trust, status;
  std::optional<std::string> published_at;
  friend bool operator==(const HubRelease&, const HubRelease&) = default;
};
NUVRA_RECORD(HubRelease, "HubRelease", field("id", &T::id), field("itemId", &T::item_id),
             field("version", &T::version), field("schemaVersion", &T::schema_version),
             field("digest", &T::digest), field("manifestDigest", &T::manifest_digest).defaulted(),
             field("trust", &T::trust), field("status", &T::status),
             field("publishedAt", &T::published_at).defaulted())

// The whole catalogue, or the entries of one kind when `kind` is not blank, as the Hub sends it.
Result<std::vector<HubCatalogItem>> hub_catalog_list(const HubCloudContext& context,
                                                     std::optional<std::string_view> kind);
Result<HubCatalogItem> hub_catalog_item_get(const HubCloudContext& context,
                                            std::string_view item_id);
Result<HubRelease> hub_release_get(const HubCloudContext& context, std::string_view release_id);

}  // namespace nuvra::domain::plugin_hub
