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

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace nuvra::domain::workflow_capabilities {

// A policy's action is its row in the catalogue (0..65); it indexes the risk tier, the
// verification method and the internal-action set.
using CommandAction = std::uint8_t;

struct CommandPolicy {
  std::string id;
  std::string label;
  std::string program;
  std::uint64_t timeout_ms = 0;
  std::uint64_t max_output_bytes = 0;
  CommandAction action = 0;
  bool requires_active_session = false;
  bool requires_confirmation = false;
  bool runs_in_sandbox_vm = false;
  // How the arguments are built: "git", "python", "rust", "go", "docker", "project",
  // "package", "homebrew", "builtin", "macos", "skill_marketplace".
  std::string kind;
};

// Exact bytes only: no trimming, no case folding.
const CommandPolicy* find_command_policy(std::string_view policy_id);
std::string_view command_risk_tier(CommandAction action);
std::string_view command_verification_method(CommandAction action);
// "workspace-default-deny-v1", "nuvra-vm-v1", "internal-command-v1" or
// "policy-bound-local-process-v1"; an unknown id falls back on its action.
std::string_view command_sandbox_profile(std::string_view policy_id, CommandAction action);
// Carried out inside the desktop program without starting a program.
bool is_internal_command_action(CommandAction action);
// A whole number however the reader typed it: text from outside arrives as unsigned.
std::optional<std::uint64_t> json_whole_number(const boost::json::value& v);
// No command session store exists yet: no request names an active session.
bool is_active_command_session(const boost::json::value& request);

// The target a request builder names for the result, each member optional.
struct CommandRunTarget {
  std::optional<std::string> app_name;
  std::optional<std::string> bundle_id;
  std::optional<std::string> window_title;
  std::optional<std::string> url;
  std::optional<std::string> file_path_label;
};

struct PreparedCommand {
  std::string program;
  std::vector<std::string> args;
  std::string display;
  std::filesystem::path cwd;
  std::optional<std::string> stdin_text;
  std::string policy_id;
  std::string label;
  std::uint64_t timeout_ms = 0;
  std::uint64_t max_output_bytes = 0;
  CommandAction action = 0;
  bool active_session_required = false;
  bool requires_confirmation = false;
  bool runs_in_sandbox_vm = false;
  std::optional<std::string> session_id;
  // The checked input the command was built from, and the preview kept with its evidence.
  boost::json::value input;
  std::string preview;
  std::optional<CommandRunTarget> target;
};

// The error is one snake_case code (with ":" and the cause for a denied id or an unreadable
// current directory). Nothing is started.
std::expected<PreparedCommand, std::string> prepare_policy_command(
    const boost::json::value& request);

// The argument vector of a skill marketplace action ("npm" first), the marketplace client
// pinned; the slug is checked before it can reach the vector. The error is a bare code, the
// first failing of provider, policy and slug.
std::expected<std::vector<std::string>, std::string> skill_marketplace_arguments(
    const boost::json::value& input);

}  // namespace nuvra::domain::workflow_capabilities

#include "domain/workflow/execution_scope.h"
#include "domain/workflow_capabilities/capability_context.h"
#include "domain/workflow_capabilities/capability_dispatcher.h"
#include "domain/workflow_capabilities/computer_use.h"

namespace nuvra::domain::workflow_capabilities {

struct CommandVerification {
  std::string method;
  bool verified = false;
  std::string summary;
};

// What the controlled command runner gives back to a workflow step; its output itself stays in
// the run's private evidence.
struct NuvraCommandResult {
  std::string policy_id;
  std::string risk_tier;
  bool requires_confirmation = false;
  CommandVerification verification;
  std::uint64_t duration_ms = 0;
  std::string summary;
  boost::json::object receipt;
  boost::json::array evidence_refs;
  bool failed = false;
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
  std::optional<std::string> resolved_capability_id;
};

// The controlled command runner as a workflow step reaches it: its authorization of the step's
// request, then the run. None when the runner completed without a command result.
class ControlledCommandRunner : public workflow::ControlledCommandAuthorizer {
 public:
  virtual std::expected<std::optional<NuvraCommandResult>, std::string> run_nuvra_command(
      const workflow::ControlledCommandRequest& request) const = 0;
};

// The dispatcher's controlled command route; `requires_approval` is the dispatcher's own
// approval rule for the node.
std::expected<CapabilityRouteOutcome, CapabilityStepError> run_computer_command_capability(
    const CapabilityCallContext& ctx, bool requires_approval,
    const ControlledCommandRunner& runner);

}  // namespace nuvra::domain::workflow_capabilities
