// The hub's catalog records as its commands take them from a hub response: an item, one of
// its releases and its publisher's summary, read from parsed JSON and written in key order.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::workflow {

struct HubPublisherSummary {
  std::string publisher_id;
  std::string display_name;
  bool verified = false;
  friend bool operator==(const HubPublisherSummary&, const HubPublisherSummary&) = default;
};
NUVRA_RECORD(HubPublisherSummary, "HubPublisherSummary", field("publisherId", &T::publisher_id),
             field("displayName", &T::display_name), field("verified", &T::verified).defaulted())

struct HubCatalogItem {
  std::string id;
  std::string kind;
  std::string slug;
  std::string title;
  std::string summary;
  HubPublisherSummary publisher;
  std::string latest_release_id;
  std::string latest_version;
  std::string trust;
  std::vector<std::string> capability_ids;
  std::vector<std::string> connection_ids;
  std::vector<std::string> output_formats;
  std::vector<std::string> platforms;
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
  std::string id;
  std::string item_id;
  std::string version;
  std::string schema_version;
  std::string digest;
  std::optional<std::string> manifest_digest;
  std::string trust;
  std::string status;
  std::optional<std::string> published_at;
  friend bool operator==(const HubRelease&, const HubRelease&) = default;
};
NUVRA_RECORD(HubRelease, "HubRelease", field("id", &T::id), field("itemId", &T::item_id),
             field("version", &T::version), field("schemaVersion", &T::schema_version),
             field("digest", &T::digest), field("manifestDigest", &T::manifest_digest),
             field("trust", &T::trust), field("status", &T::status),
             field("publishedAt", &T::published_at))

inline Result<HubCatalogItem> read_hub_catalog_item(boost::json::value value) {
  return from_json_value<HubCatalogItem>(value);
}
inline Result<HubRelease> read_hub_release(boost::json::value value) {
  return from_json_value<HubRelease>(value);
}
inline Result<HubPublisherSummary> read_hub_publisher_summary(boost::json::value value) {
  return from_json_value<HubPublisherSummary>(value);
}

}  // namespace nuvra::domain::workflow
