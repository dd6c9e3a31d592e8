// Feishu discovered resources: the one record every discovery source (configuration, lark-cli,
// the Open API listing) appends, with its picker and advisory permission metadata, and the
// small rules over listed items (ids, titles, drive classes, queries, pages).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "domain/connectors/catalog/feishu_adapter.h"
#include "domain/connectors/records/connection_records.h"

namespace nuvra::domain::connectors::catalog {

// The keys an item's id and its title are read from, in order.
const std::vector<std::string_view>& feishu_item_id_keys();
const std::vector<std::string_view>& feishu_item_title_keys();

// The first key holding a non-blank string (trimmed) or a number (decimal text).
std::optional<std::string> json_first_text_of_keys(const boost::json::value& object,
                                                   const std::vector<std::string_view>& keys);

// Lower-case; characters other than letters, digits, "-", "." and "_" become "-", runs of "-"
// collapse and are stripped at both ends; "resource" when nothing is left.
std::string feishu_resource_slug(std::string_view text);

// The row of a domain ("message", "doc", ...), or none.
const FeishuResourceKindRow* find_feishu_resource_kind(std::string_view domain);

// A drive item is a "doc", a "bitable" or a "drive" by its type; other domains stay.
std::string classify_feishu_drive_item(std::string_view domain, const boost::json::value& item);
bool feishu_item_matches_query(const boost::json::value& item,
                               const std::optional<std::string>& query);
// The first array among the listing members of "data"; empty when there is none.
boost::json::array feishu_list_items(const boost::json::value& body);
std::optional<std::string> feishu_next_page_token(const boost::json::value& body);
bool feishu_has_more(const boost::json::value& body);

std::string feishu_action_risk_level(std::string_view domain, std::string_view action);
std::string feishu_identity_required(std::string_view domain);

// {"capabilityScopes": one object per action, "requiredOAuthScopes": their sorted union}.
struct FeishuScopeMap {
  boost::json::array capability_scopes;
  boost::json::array required_oauth_scopes;
};
FeishuScopeMap feishu_capability_scope_map(std::string_view domain,
                                           const std::vector<std::string_view>& actions);

// Appends one "configured" record for the token (nothing when it is blank).
void push_discovered_feishu_resource(std::vector<records::ResourceHandle>& out,
                                     std::string_view instance_id, const FeishuResourceKindRow& row,
                                     std::string_view title, std::string_view token,
                                     std::string_view source_label, boost::json::value raw);

// Records in order, each dropped when its id, source reference or key repeats a kept one.
std::vector<records::ResourceHandle> dedupe_feishu_resources(
    std::vector<records::ResourceHandle> records);

// The listing's page size: 20 when absent, 0 becomes 1, at most 100.
std::uint32_t feishu_discovery_page_size(std::optional<std::uint32_t> requested);

// What one Open API listing gathered: records, a source summary per page (or per failed or
// skipped domain) and a summary per page.
struct FeishuOpenApiListing {
  std::vector<records::ResourceHandle> resources;
  boost::json::array sources;
  boost::json::array pages;
};

// The objects of a lark-cli answer that carry both an id and a title, in document order.
std::vector<boost::json::value> collect_lark_cli_items(const boost::json::value& value);

}  // namespace nuvra::domain::connectors::catalog
