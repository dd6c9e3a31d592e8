// The projects a capture can be filed into, and the filing context of one project: its notes
// and tags for the note picker, its image material sets for the set picker.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "utils/error.h"

namespace nuvra::storage {
class Connection;
}

namespace nuvra::domain::browser_capture {

struct CaptureProject {
  std::string id;
  std::string name;
  bool is_default = false;
};

// At most 200 live projects, most recently updated first.
Result<std::vector<CaptureProject>> list_capture_projects();
// The name of a live project; none when it does not exist or is archived.
Result<std::optional<std::string>> capture_project_name(std::string_view project_id);
Result<std::optional<std::string>> capture_project_name(storage::Connection& db,
                                                        std::string_view project_id);

// {"materialSets","notes","projectId","tags"}; none when the project is missing or archived.
Result<std::optional<boost::json::object>> read_capture_context(
    std::string_view project_id, const std::optional<std::string>& query);

}  // namespace nuvra::domain::browser_capture
