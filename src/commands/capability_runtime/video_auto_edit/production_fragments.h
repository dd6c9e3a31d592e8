// Fixed-shape pieces of production planning and caption translation requests: asset
// references in their two forms, the canonical JSON text behind production fingerprints, the
// scenario strategy checks and the numbered caption line items.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "utils/error.h"

namespace nuvra::commands::capability_runtime::video_auto_edit {

// Every key present, null where the asset has no value.
boost::json::array production_asset_refs(const std::vector<boost::json::value>& assets,
                                         std::size_t limit);
// Only the keys that have a value.
boost::json::array production_asset_fingerprint_refs(const std::vector<boost::json::value>& assets,
                                                     std::size_t limit);

// No white space; keys sorted by byte; whole numbers as integers; strings trimmed.
Result<std::string> canonical_json_text(const boost::json::value& value);
// "key":value for each key in the given order.
Result<std::vector<std::string>> canonical_json_members(const boost::json::object& object,
                                                        const std::vector<std::string>& keys);

std::expected<boost::json::array, std::string> require_strategy_beats(
    const boost::json::value& scenario_strategy);
std::expected<double, std::string> require_output_duration(
    const boost::json::value& scenario_strategy);

boost::json::array caption_line_items(const std::vector<std::string>& lines);

}  // namespace nuvra::commands::capability_runtime::video_auto_edit
