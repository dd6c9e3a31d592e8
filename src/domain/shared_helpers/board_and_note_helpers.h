// Two helpers of subsystems not built yet: the design board's guard that keeps a fixed scene
// asset node on its source scene, and the distinct-value lists of the notes facets.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::shared_helpers {

// "Scene source identity is immutable; create a new fixed node" when a stored "scene_asset"
// node keeps its id and type in the new document but its "data"."selection" changed.
Status check_scene_source_identity(const boost::json::value& stored,
                                   const boost::json::value& replacement);

// One text column of a query without parameters; every failure is
// "读取 Nuvra Note 分类失败: {cause}".
Result<std::vector<std::string>> read_note_facet_values(storage::Connection& db,
                                                        std::string_view query);

}  // namespace nuvra::domain::shared_helpers
