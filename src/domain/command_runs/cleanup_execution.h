// Clean-up execution: only candidates whose digest the user approved and that a fresh
// inspection still finds are acted on; old files in approved cache folders and approved
// Downloads files are removed through folders re-opened without links and checked to be the
// folders that were inspected.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace nuvra::domain::command_runs {

// The report, or "cleanup_candidate_digest_required".
std::expected<boost::json::object, std::string> execute_cleanup(std::string_view platform,
                                                                const std::filesystem::path& home,
                                                                const boost::json::value& input);

}  // namespace nuvra::domain::command_runs
