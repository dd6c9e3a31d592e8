// Guest control frames between the service and the command runner in the guest, and the one
// check every frame passes: validate_guest_frame knows the order in which the frames may come,
// checks that each belongs to this run and command, applies each record's content rules and
// the output budget, and moves the session on. The records are read strictly (unknown,
// repeated and missing keys refused); every refusal is one short code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session_transport/transport.h"
#include "utils/record.h"

namespace nuvra::sandbox_vm {

inline constexpr std::size_t kMaxGuestFramePayload = 1'048'576;

enum class GuestProfile { kChatShellV1 };
NUVRA_STRING_ENUM(GuestProfile, "GuestProfile", value(GuestProfile::kChatShellV1, "chat_shell_v1"))

enum class CommandExecutable {
  kGit,
  kNode,
  kNpm,
  kCorepack,
  kPnpm,
  kYarn,
  kBun,
  kPython,
  kUv,
  kCargo,
  kRustc,
  kGo,
  kShell,
};
NUVRA_STRING_ENUM(CommandExecutable, "CommandExecutable", value(CommandExecutable::kGit, "git"),
                  value(CommandExecutable::kNode, "node"), value(CommandExecutable::kNpm, "npm"),
                  value(CommandExecutable::kCorepack, "corepack"),
                  value(CommandExecutable::kPnpm, "pnpm"), value(CommandExecutable::kYarn, "yarn"),
                  value(CommandExecutable::kBun, "bun"),
                  value(CommandExecutable::kPython, "python"), value(CommandExecutable::kUv, "uv"),
                  value(CommandExecutable::kCargo, "cargo"),
                  value(CommandExecutable::kRustc, "rustc"), value(CommandExecutable::kGo, "go"),
                  value(CommandExecutable::kShell, "shell"))
std::string_view executable_name(CommandExecutable executable);

enum class OutputStream { kStdout, kStderr };
NUVRA_STRING_ENUM(OutputStream, "OutputStream", value(OutputStream::kStdout, "stdout"),
                  value(OutputStream::kStderr, "stderr"))

enum class RejectionReason {
  kSpawnFailed,
  kCwdInvalid,
  kCgroupUnavailable,
  kIdentityInvalid,
  kTrustBundleInvalid,
};
NUVRA_STRING_ENUM(RejectionReason, "RejectionReason",
                  value(RejectionReason::kSpawnFailed, "spawn_failed"),
                  value(RejectionReason::kCwdInvalid, "cwd_invalid"),
                  value(RejectionReason::kCgroupUnavailable, "cgroup_unavailable"),
                  value(RejectionReason::kIdentityInvalid, "identity_invalid"),
                  value(RejectionReason::kTrustBundleInvalid, "trust_bundle_invalid"))

enum class CommandOutcome { kExited, kRejected };
NUVRA_STRING_ENUM(CommandOutcome, "CommandOutcome", value(CommandOutcome::kExited, "exited"),
                  value(CommandOutcome::kRejected, "rejected"))

struct GuestHeader {
  std::uint64_t guest_control_version = 0;
  std::string type;
  std::string run_ref;
};
NUVRA_RECORD(GuestHeader, "GuestHeader", field("guest_control_version", &T::guest_control_version),
             field("type", &T::type), field("run_ref", &T::run_ref))

struct MountPlanV1 {
  std::uint64_t workspace_entries = 0;
  std::vector<std::string> exact_files;
  std::vector<std::string> dependency_roots;
};
NUVRA_RECORD(MountPlanV1, "MountPlanV1", field("workspace_entries", &T::workspace_entries),
             field("exact_files", &T::exact_files), field("dependency_roots", &T::dependency_roots),
             deny_unknown_fields())

struct InitializeV1 {
  std::uint64_t guest_control_version = 0;
  std::string type;
  std::string run_ref;
  MountPlanV1 mount_plan;
  std::string runner_sha256;
  std::optional<GuestProfile> profile;
  std::optional<bool> egress;
  std::optional<std::string> git_trust_bundle;
};
NUVRA_RECORD(InitializeV1, "InitializeV1",
             field("guest_control_version", &T::guest_control_version), field("type", &T::type),
             field("run_ref", &T::run_ref), field("mount_plan", &T::mount_plan),
             field("runner_sha256", &T::runner_sha256), field("profile", &T::profile),
             field("egress", &T::egress), field("git_trust_bundle", &T::git_trust_bundle),
             deny_unknown_fields())

struct InitializedAckV1 {
  std::uint64_t guest_control_version = 0;
  std::string type;
  std::string run_ref;
  std::string runner_sha256;
};
NUVRA_RECORD(InitializedAckV1, "InitializedAckV1",
             field("guest_control_version", &T::guest_control_version), field("type", &T::type),
             field("run_ref", &T::run_ref), field("runner_sha256", &T::runner_sha256),
             deny_unknown_fields())

struct CommandV1 {
  std::uint64_t guest_control_version = 0;
  std::string type;
  std::string run_ref;
  std::string command_ref;
  std::string workspace_root;
  std::string cwd;
  CommandExecutable executable = CommandExecutable::kGit;
  std::vector<std::string> argv;
  std::uint64_t timeout_ms = 0;
  std::uint64_t output_budget_bytes = 0;
};
NUVRA_RECORD(CommandV1, "CommandV1", field("guest_control_version", &T::guest_control_version),
             field("type", &T::type), field("run_ref", &T::run_ref),
             field("command_ref", &T::command_ref), field("workspace_root", &T::workspace_root),
             field("cwd", &T::cwd), field("executable", &T::executable), field("argv", &T::argv),
             field("timeout_ms", &T::timeout_ms),
             field("output_budget_bytes", &T::output_budget_bytes), deny_unknown_fields())

// CommandAcceptedV1 and ResultAckV1 have the same four keys.
struct CommandBoundV1 {
  std::uint64_t guest_control_version = 0;
  std::string type;
  std::string run_ref;
  std::string command_ref;
};
NUVRA_RECORD(CommandBoundV1, "CommandBoundV1",
             field("guest_control_version", &T::guest_control_version), field("type", &T::type),
             field("run_ref", &T::run_ref), field("command_ref", &T::command_ref),
             deny_unknown_fields())

struct CommandOutputV1 {
  std::uint64_t guest_control_version = 0;
  std::string type;
  std::string run_ref;
  std::string command_ref;
  std::uint64_t sequence = 0;
  OutputStream stream = OutputStream::kStdout;
  std::string text;
};
NUVRA_RECORD(CommandOutputV1, "CommandOutputV1",
             field("guest_control_version", &T::guest_control_version), field("type", &T::type),
             field("run_ref", &T::run_ref), field("command_ref", &T::command_ref),
             field("sequence", &T::sequence), field("stream", &T::stream), field("text", &T::text),
             deny_unknown_fields())

struct CommandRejectedV1 {
  std::uint64_t guest_control_version = 0;
  std::string type;
  std::string run_ref;
  std::string command_ref;
  RejectionReason reason = RejectionReason::kSpawnFailed;
};
NUVRA_RECORD(CommandRejectedV1, "CommandRejectedV1",
             field("guest_control_version", &T::guest_control_version), field("type", &T::type),
             field("run_ref", &T::run_ref), field("command_ref", &T::command_ref),
             field("reason", &T::reason), deny_unknown_fields())

struct ResultV1 {
  std::uint64_t guest_control_version = 0;
  std::string type;
  std::string run_ref;
  std::string command_ref;
  CommandOutcome outcome = CommandOutcome::kExited;
  std::int32_t exit_code = 0;
  std::string stdout_text;
  std::string stderr_text;
  bool output_truncated = false;
  bool timed_out = false;
  bool teardown_failed = false;
};
NUVRA_RECORD(ResultV1, "ResultV1", field("guest_control_version", &T::guest_control_version),
             field("type", &T::type), field("run_ref", &T::run_ref),
             field("command_ref", &T::command_ref), field("outcome", &T::outcome),
             field("exit_code", &T::exit_code), field("stdout", &T::stdout_text),
             field("stderr", &T::stderr_text), field("output_truncated", &T::output_truncated),
             field("timed_out", &T::timed_out), field("teardown_failed", &T::teardown_failed),
             deny_unknown_fields())

enum class GuestControlState : std::uint8_t {
  kStart = 0,
  kInitializeSent = 1,
  kInitialized = 2,
  kCommandSent = 3,
  kCommandAccepted = 4,
  kCommandRejected = 5,
  kResultReceived = 6,
  kFinished = 7,
};

struct GuestControlSession {
  std::string run_ref;
  std::string command_ref;
  std::string runner_digest;
  std::uint64_t output_budget = 0;
  std::uint64_t next_output_sequence = 0;
  std::uint64_t output_bytes_used = 0;
  bool streaming = false;
  GuestControlState state = GuestControlState::kStart;
};

// 1 to 128 bytes of ASCII letters, digits, "-", ".", ":" and "_".
bool is_control_reference(std::string_view text);
// A path below the workspace: no leading or trailing "/", no "//", backslash, NUL or line
// feed, no "." or ".." component.
bool is_guest_relative_path(std::string_view text);
bool is_trust_bundle_path(std::string_view text);

// InvalidInput "invalid control references" for a reference outside the form.
IoResult<GuestControlSession> new_guest_control_session(std::string run_ref,
                                                        std::string command_ref, bool streaming);

enum class GuestFrameDirection { kOutbound = 0, kInbound = 1 };

// Nothing when the frame passes (the session has moved on), else its code; a refused frame
// leaves the session exactly as it was.
std::optional<std::string_view> validate_guest_frame(GuestControlSession& session,
                                                     GuestFrameDirection direction,
                                                     std::string_view payload);

// Bytes of a command record written compactly with its ten members in record order.
std::size_t command_compact_size(const CommandV1& command);

}  // namespace nuvra::sandbox_vm
