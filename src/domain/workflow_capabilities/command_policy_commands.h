// Named command policies: a caller names a policy ("nuvra.git.status") with a few typed
// parameters and gets one fixed program with fixed arguments in a checked working directory,
// never a free command line.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace nuvra::domain::workflow_capabilities {

struct CommandPolicy {
  std::string id;
  std::string label;
  std::uint64_t timeout_ms = 0;
  std::uint64_t output_limit_bytes = 0;
  std::string
      kind;  // "git", "python", "rust", "go", "docker", "project", "package", "builtin", ...
  bool active_session_required = false;
  bool writes = false;
  int cwd_mode = 1;  // 1: the request's "cwd" is required; 0: the process's directory
};

const CommandPolicy* find_command_policy(std::string_view policy_id);
// No command session store exists yet: no request names an active session.
bool is_active_command_session(const boost::json::value& request);

struct PreparedCommand {
  std::string program;
  std::vector<std::string> args;
  std::string display;
  std::filesystem::path cwd;
  std::string policy_id;
  std::string label;
  std::uint64_t timeout_ms = 0;
  std::uint64_t output_limit_bytes = 0;
  bool active_session_required = false;
  bool writes = false;
  std::optional<std::string> session_id;
};

// The error is one snake_case code (with ":" and the cause for a denied id or an unreadable
// current directory). Nothing is started.
std::expected<PreparedCommand, std::string> prepare_policy_command(
    const boost::json::value& request);

}  // namespace nuvra::domain::workflow_capabilities
