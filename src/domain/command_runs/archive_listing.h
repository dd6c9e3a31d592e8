// The entries of a zip or tar archive inside the working directory, listed within fixed
// budgets without extracting anything; archives with links or escaping names are refused.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace nuvra::domain::command_runs {

// "archive_file_required", "command_cwd_missing", "archive_file_missing",
// "archive_file_outside_workspace".
std::expected<std::filesystem::path, std::string> resolve_archive_file(
    const std::filesystem::path& cwd, const boost::json::value& input);
// "archive_path_escape" unless every component is a plain name.
std::expected<std::filesystem::path, std::string> check_archive_entry_path(
    const std::filesystem::path& entry);
std::expected<boost::json::object, std::string> list_archive_entries(
    const boost::json::value& input, const std::filesystem::path& cwd);

}  // namespace nuvra::domain::command_runs
