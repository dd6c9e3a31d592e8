// The hub's catalog records as its commands take them from a hub response: an item, one of
// its releases and its publisher's summary, read from the answer's text (a key named twice
// refuses the record) and written in key order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/plugin_hub/hub_client.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::workflow {

// The records are the Hub client's own.
using plugin_hub::HubCatalogItem;
using plugin_hub::HubPublisherSummary;
using plugin_hub::HubRelease;

inline Result<HubCatalogItem> read_hub_catalog_item(std::string_view text) {
  return from_json_text<HubCatalogItem>(text);
}
inline Result<HubRelease> read_hub_release(std::string_view text) {
  return from_json_text<HubRelease>(text);
}
inline Result<HubPublisherSummary> read_hub_publisher_summary(std::string_view text) {
  return from_json_text<HubPublisherSummary>(text);
}

}  // namespace nuvra::domain::workflow
