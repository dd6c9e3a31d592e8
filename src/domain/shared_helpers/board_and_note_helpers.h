// A helper of the design board: the guard that keeps a fixed scene asset node on its source
// scene.
#pragma once

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::domain::shared_helpers {

// "Scene source identity is immutable; create a new fixed node" when a stored "scene_asset"
// node keeps its id and type in the new document but its "data"."selection" changed.
Status check_scene_source_identity(const boost::json::value& stored,
                                   const boost::json::value& replacement);

}  // namespace nuvra::domain::shared_helpers
