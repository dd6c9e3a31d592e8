// Deleting one live artifact: its folder, then its rows, under the artifact's mutation lock so
// no writer of either program works on it meanwhile.
#pragma once

#include <string_view>

#include "utils/error.h"

namespace nuvra::domain::live_artifacts {

// True when the artifact existed and is gone, false when there was none. A folder that cannot
// be removed leaves the rows, so the artifact stays listed and the delete can be repeated.
Result<bool> delete_live_artifact(std::string_view artifact_id);

}  // namespace nuvra::domain::live_artifacts
