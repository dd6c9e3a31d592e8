// Notion page properties flattened into plain values: the per-type flattening, its converters
// for dates, files, people, relations and multi-selects, the property list of a page with its
// truncation flag, and the summary of one property. Size limits are fixed: 100 properties, 50
// elements of a list, 4000 characters of a text. Nothing here fails; what cannot be flattened
// becomes null.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace nuvra::domain::connectors::catalog {

inline constexpr std::size_t kNotionPropertyLimit = 100;
inline constexpr std::size_t kNotionListLimit = 50;
inline constexpr std::size_t kNotionTextLimit = 4000;

// The pieces' "plain_text" joined; "" when the value is not an array.
std::string notion_rich_text_plain(const boost::json::value& rich_text);
// Null for "", the text up to 4000 characters, else its first 4000 and "…".
boost::json::value cap_notion_text(std::string_view text);
boost::json::value notion_option_name(const boost::json::value& option);

boost::json::value flatten_notion_date(const boost::json::value& date);
boost::json::value flatten_notion_file(const boost::json::value& file);
boost::json::value flatten_notion_user(const boost::json::value& user);
boost::json::value flatten_notion_relation(const boost::json::value& relation);
boost::json::value flatten_notion_files(const boost::json::value& files);
boost::json::value flatten_notion_multi_select(const boost::json::value& options);
boost::json::value flatten_notion_people(const boost::json::value& people);
boost::json::value flatten_notion_formula_value(const boost::json::value& formula);
boost::json::value flatten_notion_rollup_value(const boost::json::value& rollup);
boost::json::value flatten_notion_unique_id(const boost::json::value& unique_id);

// The plain value of a property of `type` whose typed member is `value`.
boost::json::value flatten_notion_property_value(std::string_view type,
                                                 const boost::json::value& value);
// {"name", "type" (or "unknown"), "value"} of one property object.
boost::json::value notion_property_summary(std::string_view name,
                                           const boost::json::value& property);
// The summaries of the page's first 100 properties in ascending name order.
boost::json::value notion_page_properties(const boost::json::value& page);
// More than 100 properties, or one that Notion returned only in part ("has_more").
bool notion_properties_truncated(const boost::json::value& page);

}  // namespace nuvra::domain::connectors::catalog
