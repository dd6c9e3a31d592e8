// The checks every argument of a named command policy passes before it reaches a command line.
// Each answers the value or a snake_case code that travels back to the agent unchanged; codes
// built from a caller's name end in "_required", "_invalid", "_missing", "_outside_workspace"
// or "_not_file".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

namespace nuvra::domain::computer_use {

template <class T>
using PolicyArgument = std::expected<T, std::string>;
using PolicyCheck = std::expected<void, std::string>;

// The key's text, trimmed and not blank ("<name>_required").
PolicyArgument<std::string> required_policy_text(const boost::json::value& args,
                                                 std::string_view key, std::string_view name);
// At most 200 bytes of letters, digits and "._/:-"; no leading "-" and no "..". Empty passes.
PolicyCheck check_policy_token(std::string_view text, std::string_view name);
// At most 120 bytes without NUL, "/", "\", line feed or carriage return. Empty passes.
PolicyCheck check_policy_name(std::string_view text, std::string_view name);
PolicyCheck check_process_query(const boost::json::value& args);
PolicyArgument<std::string> git_commit_message_argument(const boost::json::value& args);
PolicyArgument<std::string> git_ref_argument(const boost::json::value& args);

struct GitRemoteRef {
  std::string remote;
  std::optional<std::string> ref;
  friend bool operator==(const GitRemoteRef&, const GitRemoteRef&) = default;
};
// "remote" ("origin" when missing or blank), then "branch" when it holds a non-blank text.
PolicyArgument<GitRemoteRef> git_remote_argument(const boost::json::value& args);
// As `git_remote_argument`, with the ref required.
PolicyArgument<GitRemoteRef> git_remote_and_ref_arguments(const boost::json::value& args);
// Only https addresses of the public code-hosting services in `kAllowedGitRepoPrefixes`.
PolicyCheck check_git_repo_url(std::string_view text);
inline constexpr std::string_view kAllowedGitRepoPrefixes[] = {
    "https://github.com/", "https://gitlab.com/", "https://bitbucket.org/"};
PolicyCheck check_package_name(std::string_view text);
PolicyArgument<std::string> dev_server_id_argument(const boost::json::value& args);
// 2 to 4294967295 and not `own_pid` (the desktop program's own process when not given).
PolicyArgument<std::uint32_t> process_pid_argument(const boost::json::value& args,
                                                   std::optional<std::uint32_t> own_pid = {});
PolicyArgument<std::uint16_t> port_argument(const boost::json::value& args);
// "git", the subcommand, "--", then the trimmed relative paths of "paths" in order.
PolicyArgument<std::vector<std::string>> git_paths_command(const boost::json::value& args,
                                                           std::string_view subcommand);
// The package a multi-package command is scoped to ("workspace", else "package"); none for a
// blank selector, ".", or one naming the working directory itself.
PolicyArgument<std::optional<std::string>> workspace_selector_argument(
    const std::filesystem::path& cwd, const boost::json::value& args);
PolicyArgument<std::string> test_file_argument(const std::filesystem::path& cwd,
                                               const boost::json::value& args,
                                               std::string_view name);
// A file inside the working directory after following links: its path relative to the working
// directory, components joined by "/".
PolicyArgument<std::string> check_workspace_file(const std::filesystem::path& cwd,
                                                 std::string_view text, std::string_view name);
// The destination, or its nearest existing ancestor, lies inside the working directory.
PolicyCheck check_archive_destination(const std::filesystem::path& cwd, std::string_view text);
// A directory inside the working directory: relative and joined by "/", "." for itself.
PolicyArgument<std::string> check_docker_context(const std::filesystem::path& cwd,
                                                 std::string_view text);
// NUL, line feed or carriage return.
bool has_forbidden_policy_control(std::string_view text);
// Every byte an ASCII letter or digit or one of `punctuation`; non-ASCII bytes fail.
bool only_policy_chars(std::string_view text, std::string_view punctuation);
bool has_parent_component(const std::filesystem::path& path);

PolicyCheck require_manifest_file(const std::filesystem::path& cwd, std::string_view file_name,
                                  std::string_view error_code);

}  // namespace nuvra::domain::computer_use
