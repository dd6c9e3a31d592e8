// The previs assets stored in a project's "Design/Previs/Assets", with where its active boards
// use each of them.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::domain::design_boards {

// digest -> (name -> references)
using PrevisAssetUses = std::map<std::string, std::map<std::string, std::uint64_t>>;
void count_previs_asset_uses(const boost::json::value& value, bool under_background,
                             PrevisAssetUses& uses);

// Newest modification first, equal times by digest.
Result<boost::json::value> list_previs_project_assets(std::string_view project_id);

}  // namespace nuvra::domain::design_boards
