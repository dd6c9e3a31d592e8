// The sandbox helper protocol's messages: enumerations, the error code and error type, the guest
// command and containment policy records, the ten events of a run, and their one canonical
// encoding (compact JSON, object keys in ascending byte order, in 32-bit big-endian frames).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/fwd.hpp>

#include "utils/record.h"

namespace nuvra::proto {

// Largest payload of one frame, and of one encoded message.
inline constexpr std::size_t kMaxFramePayload = 1'048'576;

enum class SandboxVmArchitecture { kArm64, kX86_64 };
enum class GuestWorkspaceRoot { kWorkspace };
enum class WorkspaceAccessProfile { kReadOnlyCapsule, kControlledMutation };
enum class GuestExecutable {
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
  kNativeHarnessContainmentFixture,
  kShell,
};

enum class SandboxVmErrorCode {
  kWorkspaceSandboxUnavailable,
  kWorkspaceSandboxResourcesUnavailable,
  kSandboxImageNotReady,
  kSandboxImageSignatureInvalid,
  kSandboxImageIncompatible,
  kSandboxImageArchitectureMismatch,
  kSandboxImageDiskSpaceInsufficient,
  kWorkspaceHardlinkBudgetExceeded,
  kSandboxHelperProtocolFailed,
  kSandboxVmProtocolInvalid,
  kSandboxGuestHandshakeFailed,
  kSandboxCommandTimeout,
  kSandboxCommandCancelled,
  kSandboxStopUnconfirmed,
  kSandboxToolUnavailable,
  kArchiveMutationSandboxRequired,
};

NUVRA_STRING_ENUM(SandboxVmArchitecture, "SandboxVmArchitecture",
                  value(SandboxVmArchitecture::kArm64, "arm64"),
                  value(SandboxVmArchitecture::kX86_64, "x86_64"), empty_object_unit())
NUVRA_STRING_ENUM(GuestWorkspaceRoot, "GuestWorkspaceRoot",
                  value(GuestWorkspaceRoot::kWorkspace, "/workspace"), empty_object_unit())
NUVRA_STRING_ENUM(WorkspaceAccessProfile, "WorkspaceAccessProfile",
                  value(WorkspaceAccessProfile::kReadOnlyCapsule, "read_only_capsule"),
                  value(WorkspaceAccessProfile::kControlledMutation, "controlled_mutation"),
                  empty_object_unit())
NUVRA_STRING_ENUM(GuestExecutable, "GuestExecutable", value(GuestExecutable::kGit, "git"),
                  value(GuestExecutable::kNode, "node"), value(GuestExecutable::kNpm, "npm"),
                  value(GuestExecutable::kCorepack, "corepack"),
                  value(GuestExecutable::kPnpm, "pnpm"), value(GuestExecutable::kYarn, "yarn"),
                  value(GuestExecutable::kBun, "bun"), value(GuestExecutable::kPython, "python"),
                  value(GuestExecutable::kUv, "uv"), value(GuestExecutable::kCargo, "cargo"),
                  value(GuestExecutable::kRustc, "rustc"), value(GuestExecutable::kGo, "go"),
                  value(GuestExecutable::kNativeHarnessContainmentFixture,
                        "native_harness_containment_fixture"),
                  value(GuestExecutable::kShell, "shell"), empty_object_unit())

// The code's text ("sandbox_helper_protocol_failed"), what the "code" key carries.
std::string_view error_code_text(SandboxVmErrorCode code);
// Its name in diagnostics ("SandboxHelperProtocolFailed").
std::string_view error_code_name(SandboxVmErrorCode code);
std::optional<SandboxVmErrorCode> error_code_from_text(std::string_view text);
std::string_view architecture_text(SandboxVmArchitecture architecture);
std::string_view executable_text(GuestExecutable executable);
std::string_view access_profile_text(WorkspaceAccessProfile profile);

// The one error of every protocol operation: nothing but the code travels with a failure.
struct SandboxVmProtocolError {
  SandboxVmErrorCode code = SandboxVmErrorCode::kSandboxHelperProtocolFailed;
  // The code's text.
  std::string_view text() const { return error_code_text(code); }
  // "SandboxVmProtocolError { code: SandboxHelperProtocolFailed }".
  std::string diagnostic() const;
  friend bool operator==(const SandboxVmProtocolError&, const SandboxVmProtocolError&) = default;
};

template <class T>
class [[nodiscard]] ProtoResult : public std::expected<T, SandboxVmProtocolError> {
 public:
  using Base = std::expected<T, SandboxVmProtocolError>;
  using Base::Base;
  ProtoResult(Base&& other) : Base(std::move(other)) {}
};

inline std::unexpected<SandboxVmProtocolError> protocol_failure(
    SandboxVmErrorCode code = SandboxVmErrorCode::kSandboxHelperProtocolFailed) {
  return std::unexpected(SandboxVmProtocolError{code});
}

// The guest command as it is read: six keys, all required.
struct RawGuestCommandRequest {
  GuestWorkspaceRoot workspace_root = GuestWorkspaceRoot::kWorkspace;
  std::string cwd;
  GuestExecutable executable = GuestExecutable::kGit;
  std::vector<std::string> argv;
  std::uint64_t timeout_ms = 0;
  std::uint64_t output_budget_bytes = 0;
  friend bool operator==(const RawGuestCommandRequest&, const RawGuestCommandRequest&) = default;
};
NUVRA_RECORD(RawGuestCommandRequest, "RawGuestCommandRequest",
             field("workspace_root", &T::workspace_root), field("cwd", &T::cwd),
             field("executable", &T::executable), field("argv", &T::argv),
             field("timeout_ms", &T::timeout_ms),
             field("output_budget_bytes", &T::output_budget_bytes), deny_unknown_fields())

struct SandboxVmContainmentPolicyV1 {
  WorkspaceAccessProfile workspace_access_profile = WorkspaceAccessProfile::kReadOnlyCapsule;
  std::uint64_t cpu_count = 0;
  std::uint64_t cpu_period_micros = 0;
  std::uint64_t cpu_quota_micros = 0;
  std::uint64_t cpu_budget_micros = 0;
  std::uint64_t memory_bytes = 0;
  std::uint64_t output_bytes = 0;
  std::uint64_t process_count = 0;
  std::uint64_t scratch_bytes = 0;
  std::uint64_t wall_clock_ms = 0;
  friend bool operator==(const SandboxVmContainmentPolicyV1&,
                         const SandboxVmContainmentPolicyV1&) = default;
};
NUVRA_RECORD(SandboxVmContainmentPolicyV1, "SandboxVmContainmentPolicyV1",
             field("workspace_access_profile", &T::workspace_access_profile),
             field("cpu_count", &T::cpu_count), field("cpu_period_micros", &T::cpu_period_micros),
             field("cpu_quota_micros", &T::cpu_quota_micros),
             field("cpu_budget_micros", &T::cpu_budget_micros),
             field("memory_bytes", &T::memory_bytes), field("output_bytes", &T::output_bytes),
             field("process_count", &T::process_count), field("scratch_bytes", &T::scratch_bytes),
             field("wall_clock_ms", &T::wall_clock_ms), deny_unknown_fields())

// The events of one run. Unit kinds carry nothing beside "kind".
struct EventPreparing {};
struct EventVmStarted {};
struct EventGuestReady {};
struct EventStdout {
  std::string text;
};
struct EventStderr {
  std::string text;
};
struct EventCommandExited {
  std::int32_t exit_code = 0;
};
struct EventVmStopping {};
struct EventVmStopped {};
struct EventResult {
  std::int32_t exit_code = 0;
  std::optional<bool> output_truncated;
};
struct EventError {
  SandboxVmErrorCode code = SandboxVmErrorCode::kSandboxHelperProtocolFailed;
};
using SandboxVmHelperEvent =
    std::variant<EventPreparing, EventVmStarted, EventGuestReady, EventStdout, EventStderr,
                 EventCommandExited, EventVmStopping, EventVmStopped, EventResult, EventError>;

// The event's "kind" text.
std::string_view event_kind(const SandboxVmHelperEvent& event);

// The canonical JSON of one event.
ProtoResult<std::string> encode_helper_event_json(const SandboxVmHelperEvent& event);
// The frame of one event: 4-byte big-endian length, then the canonical JSON (1 to 1 MiB).
ProtoResult<std::string> encode_helper_event_frame(const SandboxVmHelperEvent& event);
// Reads one event payload (unknown keys refused in the five events that carry keys).
ProtoResult<SandboxVmHelperEvent> decode_helper_event(std::string_view payload);

// The canonical JSON of a guest command (six keys; "workspace_root" always "/workspace").
ProtoResult<std::string> encode_guest_command_json(const RawGuestCommandRequest& command);
// The canonical forms written straight into a writer, keys in ascending byte order.
void write_guest_command(json::Writer& w, const RawGuestCommandRequest& command);
void write_containment_policy(json::Writer& w, const SandboxVmContainmentPolicyV1& policy);
// The same as free values.
boost::json::value containment_policy_value(const SandboxVmContainmentPolicyV1& policy);
boost::json::value guest_command_value(const RawGuestCommandRequest& command);

// Rebuilds `value` so that every object holds its keys in ascending byte order, at every depth.
boost::json::value canonical_json_value(const boost::json::value& value);
// Compact canonical text of a free value.
std::string canonical_json_text(const boost::json::value& value);

// 4-byte big-endian length followed by the payload (no bound checked here).
std::string frame_bytes(std::string_view payload);
// The big-endian 32-bit number of four bytes.
std::uint32_t read_be32(const unsigned char* bytes);
void write_be32(std::uint32_t value, char* out);

// Follows a run's event stream against its fixed order; the first event out of order, or
// stdout/stderr text beyond the output budget, breaks it.
class EventSequence {
 public:
  explicit EventSequence(std::uint64_t output_budget_bytes) : budget_(output_budget_bytes) {}
  // sandbox_helper_protocol_failed when the event breaks the order.
  ProtoResult<std::monostate> accept(const SandboxVmHelperEvent& event);
  // True after "result" or "error".
  bool complete() const { return stage_ == kEnded; }

 private:
  enum Stage { kStart, kPrepared, kVmStarted, kGuestReady, kExited, kStopping, kStopped, kEnded };
  Stage stage_ = kStart;
  std::uint64_t budget_;
  std::uint64_t used_ = 0;
};

}  // namespace nuvra::proto
