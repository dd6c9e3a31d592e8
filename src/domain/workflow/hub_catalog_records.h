// The hub's catalog records as its commands take them from a hub response: an item, one of
// its releases and its publisher's summary, read from parsed JSON and written in key order.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/plugin_hub/hub_client.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::workflow {

// The records are the Hub client's own.
using plugin_hub::HubCatalogItem;
using plugin_hub::HubPublisherSummary;
using plugin_hub::HubRelease;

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
