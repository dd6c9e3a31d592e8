// Owned development servers: start, status and stop by server id within a working directory.
// A start may only go through the workspace sandbox stager, which plans the package manager's
// command line and then accepts no command in this system, so no server is ever registered and
// nothing runs.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace nuvra::domain::command_runs {

// Each answers an error code or the status document.
std::string start_dev_server(const boost::json::value& input, const std::filesystem::path& cwd);
std::expected<boost::json::object, std::string> read_dev_server_status(
    const boost::json::value& input, const std::filesystem::path& cwd);
std::string stop_dev_server(const boost::json::value& input, const std::filesystem::path& cwd);

}  // namespace nuvra::domain::command_runs
