// Setup requests of the sandbox helper protocol: the readers of both wire forms, the validated
// request and guest command (made only by the constructors here, so every value meets the
// rules), and decode_setup_frame, which both readers of a setup frame use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "proto/sandbox_protocol.h"

namespace nuvra::proto {

inline constexpr std::uint64_t kMaxGuestCommandTimeoutMs = 43'200'000;
inline constexpr std::uint64_t kMaxGuestOutputBudgetBytes = 1'048'576;
inline constexpr std::size_t kMaxEncodedRequest = 1'048'576;
inline constexpr std::size_t kMaxEncodedGuestCommand = 65'536;
inline constexpr std::size_t kMaxEncodedShellCommand = 131'072;
inline constexpr std::string_view kChatShellPolicy = "chat-shell-v1";
inline constexpr std::string_view kChatShellFirstArgument = "-lc";
inline constexpr std::size_t kMaxChatShellScript = 16'384;
inline constexpr std::size_t kMaxEgressSocketPath = 100;
inline constexpr std::size_t kMaxGitTrustBundlePath = 256;
inline constexpr std::uint64_t kMinMachineMemoryMib = 2'048;
inline constexpr std::uint64_t kMaxMachineMemoryMib = 262'144;
inline constexpr std::uint64_t kMaxMachineCpuCount = 64;
inline constexpr std::uint64_t kContainmentCpuPeriodMicros = 100'000;
inline constexpr std::uint64_t kMinContainmentCpuQuotaMicros = 1'000;

// The "version" member: an 8-bit integer on the wire of which only 1 and 2 exist.
struct SandboxVmProtocolVersion {
  std::uint8_t value = 0;
  friend bool operator==(const SandboxVmProtocolVersion&,
                         const SandboxVmProtocolVersion&) = default;
};

}  // namespace nuvra::proto

namespace nuvra::record {
template <>
struct Codec<proto::SandboxVmProtocolVersion> {
  static bool known(std::uint8_t v) { return v == 1 || v == 2; }
  static bool read(json::TextReader& r, proto::SandboxVmProtocolVersion& out) {
    if (!Codec<std::uint8_t>::read(r, out.value)) return false;
    return known(out.value) || r.fail("unsupported sandbox VM protocol version");
  }
  static bool read(ValueReader& r, const boost::json::value& v,
                   proto::SandboxVmProtocolVersion& out) {
    if (!Codec<std::uint8_t>::read(r, v, out.value)) return false;
    return known(out.value) || r.fail("unsupported sandbox VM protocol version");
  }
  static void write(json::Writer& w, const proto::SandboxVmProtocolVersion& v) {
    Codec<std::uint8_t>::write(w, v.value);
  }
  static void to_value(boost::json::value& out, const proto::SandboxVmProtocolVersion& v) {
    Codec<std::uint8_t>::to_value(out, v.value);
  }
};
}  // namespace nuvra::record

namespace nuvra::proto {

// The current form (version 2) as it is read: the seventeen members beside "kind", which the
// envelope takes away. Absent and null optional members both read as absent.
struct RawSandboxVmHelperSetupRequest {
  SandboxVmProtocolVersion version;
  std::string run_ref;
  std::string image_digest;
  SandboxVmArchitecture architecture = SandboxVmArchitecture::kX86_64;
  std::string sandbox_image_store_root;
  std::string host_workspace_path;
  std::string workspace_identity;
  std::string policy_id;
  RawGuestCommandRequest guest_command;
  std::vector<std::string> readonly_dependency_roots;
  std::vector<std::string> readonly_hardlinked_files;
  std::optional<SandboxVmContainmentPolicyV1> containment_policy;
  std::optional<std::string> egress_socket_path;
  std::optional<std::string> git_trust_bundle;
  std::optional<std::string> persistent_machine;
  std::optional<std::uint64_t> machine_cpu_count;
  std::optional<std::uint64_t> machine_memory_mib;
};
NUVRA_RECORD(RawSandboxVmHelperSetupRequest, "RawSandboxVmHelperSetupRequest",
             field("version", &T::version), field("run_ref", &T::run_ref),
             field("image_digest", &T::image_digest), field("architecture", &T::architecture),
             field("sandbox_image_store_root", &T::sandbox_image_store_root),
             field("host_workspace_path", &T::host_workspace_path),
             field("workspace_identity", &T::workspace_identity), field("policy_id", &T::policy_id),
             field("guest_command", &T::guest_command),
             field("readonly_dependency_roots", &T::readonly_dependency_roots),
             field("readonly_hardlinked_files", &T::readonly_hardlinked_files),
             field("containment_policy", &T::containment_policy),
             field("egress_socket_path", &T::egress_socket_path),
             field("git_trust_bundle", &T::git_trust_bundle),
             field("persistent_machine", &T::persistent_machine),
             field("machine_cpu_count", &T::machine_cpu_count),
             field("machine_memory_mib", &T::machine_memory_mib), deny_unknown_fields())

// The earlier form (version 1): exactly ten members beside "kind", all required.
struct RawSandboxVmHelperSetupRequestV1 {
  SandboxVmProtocolVersion version;
  std::string run_ref;
  std::string image_digest;
  SandboxVmArchitecture architecture = SandboxVmArchitecture::kX86_64;
  std::string host_workspace_path;
  std::string workspace_identity;
  std::string policy_id;
  RawGuestCommandRequest guest_command;
  std::vector<std::string> readonly_dependency_roots;
  std::vector<std::string> readonly_hardlinked_files;
};
NUVRA_RECORD(RawSandboxVmHelperSetupRequestV1, "RawSandboxVmHelperSetupRequestV1",
             field("version", &T::version), field("run_ref", &T::run_ref),
             field("image_digest", &T::image_digest), field("architecture", &T::architecture),
             field("host_workspace_path", &T::host_workspace_path),
             field("workspace_identity", &T::workspace_identity), field("policy_id", &T::policy_id),
             field("guest_command", &T::guest_command),
             field("readonly_dependency_roots", &T::readonly_dependency_roots),
             field("readonly_hardlinked_files", &T::readonly_hardlinked_files),
             deny_unknown_fields())

// The readers of the parsed request and of its two nested records: each takes a JSON value
// and gives the record or the record codec's failure, whose text names the member at fault.
// Nothing is ignored: an unknown member, a missing required one or a value of the wrong kind
// refuses the whole record. The nested records may also be arrays of their values in member
// order, of exactly their member count.
Result<RawSandboxVmHelperSetupRequest> decode_setup_request(const boost::json::value& value);
Result<RawSandboxVmHelperSetupRequestV1> decode_setup_request_v1(const boost::json::value& value);
Result<RawGuestCommandRequest> decode_guest_command_request(const boost::json::value& value);
// A "containment_policy" that is there and not null.
Result<SandboxVmContainmentPolicyV1> decode_containment_policy(const boost::json::value& value);
// The envelope of either form: an object whose "kind" is the text "setup"; its other members
// go to the form's reader. The value is taken over, as "kind" is removed from it.
Result<RawSandboxVmHelperSetupRequest> decode_helper_request(boost::json::value request);
Result<RawSandboxVmHelperSetupRequestV1> decode_helper_request_v1(boost::json::value request);

// A guest command that meets every rule; made only by new_guest_command.
class GuestCommandRequest {
 public:
  GuestExecutable executable() const { return raw_.executable; }
  const std::vector<std::string>& argv() const { return raw_.argv; }
  const std::string& cwd() const { return raw_.cwd; }
  std::uint64_t timeout_ms() const { return raw_.timeout_ms; }
  std::uint64_t output_budget_bytes() const { return raw_.output_budget_bytes; }
  const RawGuestCommandRequest& raw() const { return raw_; }

 private:
  friend ProtoResult<GuestCommandRequest> new_guest_command(GuestExecutable,
                                                            std::vector<std::string>, std::string,
                                                            std::uint64_t, std::uint64_t,
                                                            std::uint64_t, std::uint64_t);
  GuestCommandRequest() = default;
  RawGuestCommandRequest raw_;
};

struct MachinePerformance {
  std::uint64_t cpu_count = 0;
  std::uint64_t memory_mib = 0;
};

// A setup request that meets every rule; made only by new_setup_request, the with_ steps and
// decode_setup_frame. Its "version" is always 2.
class SandboxVmHelperSetupRequest {
 public:
  const std::string& run_ref() const { return run_ref_; }
  const std::string& image_digest() const { return image_digest_; }
  SandboxVmArchitecture architecture() const { return architecture_; }
  const std::string& sandbox_image_store_root() const { return store_root_; }
  const std::string& host_workspace_path() const { return host_workspace_path_; }
  const std::string& workspace_identity() const { return workspace_identity_; }
  const std::string& policy_id() const { return policy_id_; }
  const GuestCommandRequest& guest_command() const { return guest_command_; }
  const std::vector<std::string>& readonly_dependency_roots() const { return dependency_roots_; }
  const std::vector<std::string>& readonly_hardlinked_files() const { return hardlinked_files_; }
  const std::optional<SandboxVmContainmentPolicyV1>& containment_policy() const { return policy_; }
  const std::optional<std::string>& egress_socket_path() const { return egress_socket_path_; }
  const std::optional<std::string>& git_trust_bundle() const { return git_trust_bundle_; }
  const std::optional<std::string>& persistent_machine() const { return persistent_machine_; }
  const std::optional<MachinePerformance>& machine_performance() const { return performance_; }
  // Bytes of encode_setup_request_json, kept up to date by the steps that measure it.
  std::size_t encoded_size() const { return encoded_size_; }

 private:
  friend ProtoResult<SandboxVmHelperSetupRequest> new_setup_request(
      std::string, std::string, SandboxVmArchitecture, std::string, std::string, std::string,
      std::string, GuestCommandRequest, std::vector<std::string>, std::vector<std::string>);
  friend ProtoResult<SandboxVmHelperSetupRequest> with_containment_policy(
      SandboxVmHelperSetupRequest, SandboxVmContainmentPolicyV1);
  friend ProtoResult<SandboxVmHelperSetupRequest> with_egress_socket_path(
      SandboxVmHelperSetupRequest, std::string);
  friend ProtoResult<SandboxVmHelperSetupRequest> with_git_trust_bundle(SandboxVmHelperSetupRequest,
                                                                        std::string);
  friend ProtoResult<SandboxVmHelperSetupRequest> with_persistent_machine(
      SandboxVmHelperSetupRequest, std::string);
  friend ProtoResult<SandboxVmHelperSetupRequest> with_machine_performance(
      SandboxVmHelperSetupRequest, std::uint64_t, std::uint64_t);

  SandboxVmHelperSetupRequest(GuestCommandRequest command) : guest_command_(std::move(command)) {}

  std::string run_ref_;
  std::string image_digest_;
  SandboxVmArchitecture architecture_ = SandboxVmArchitecture::kX86_64;
  std::string store_root_;
  std::string host_workspace_path_;
  std::string workspace_identity_;
  std::string policy_id_;
  GuestCommandRequest guest_command_;
  std::vector<std::string> dependency_roots_;
  std::vector<std::string> hardlinked_files_;
  std::optional<SandboxVmContainmentPolicyV1> policy_;
  std::optional<std::string> egress_socket_path_;
  std::optional<std::string> git_trust_bundle_;
  std::optional<std::string> persistent_machine_;
  std::optional<MachinePerformance> performance_;
  std::size_t encoded_size_ = 0;
};

ProtoResult<GuestCommandRequest> new_guest_command(GuestExecutable executable,
                                                   std::vector<std::string> argv, std::string cwd,
                                                   std::uint64_t timeout_ms,
                                                   std::uint64_t output_budget_bytes,
                                                   std::uint64_t max_timeout_ms,
                                                   std::uint64_t max_output_budget_bytes);
ProtoResult<SandboxVmHelperSetupRequest> new_setup_request(
    std::string run_ref, std::string image_digest, SandboxVmArchitecture architecture,
    std::string sandbox_image_store_root, std::string host_workspace_path,
    std::string workspace_identity, std::string policy_id, GuestCommandRequest guest_command,
    std::vector<std::string> readonly_dependency_roots,
    std::vector<std::string> readonly_hardlinked_files);
ProtoResult<SandboxVmHelperSetupRequest> with_containment_policy(
    SandboxVmHelperSetupRequest request, SandboxVmContainmentPolicyV1 policy);
ProtoResult<SandboxVmHelperSetupRequest> with_egress_socket_path(
    SandboxVmHelperSetupRequest request, std::string path);
ProtoResult<SandboxVmHelperSetupRequest> with_git_trust_bundle(SandboxVmHelperSetupRequest request,
                                                               std::string path);
ProtoResult<SandboxVmHelperSetupRequest> with_persistent_machine(
    SandboxVmHelperSetupRequest request, std::string name);
ProtoResult<SandboxVmHelperSetupRequest> with_machine_performance(
    SandboxVmHelperSetupRequest request, std::uint64_t cpu_count, std::uint64_t memory_mib);

ProtoResult<SandboxVmHelperSetupRequest> validate_raw_setup_request(
    RawSandboxVmHelperSetupRequest raw, std::uint64_t max_timeout_ms,
    std::uint64_t max_output_budget_bytes);

// Reads one whole frame (4-byte length and payload) into a validated request. A key repeated
// in any object of the text refuses the frame.
ProtoResult<SandboxVmHelperSetupRequest> decode_setup_frame(std::string_view frame,
                                                            std::uint64_t max_timeout_ms,
                                                            std::uint64_t max_output_budget_bytes);

ProtoResult<std::string> validate_relative_guest_path(std::string text);
bool is_relative_guest_path(std::string_view text);
// 64 characters of "0123456789abcdef": a SHA-256 digest as the protocol writes one.
bool is_lower_hex_digest(std::string_view text);
bool is_windows_store_root(std::string_view text);
bool is_posix_store_root(std::string_view text);

// The request's keys as a free value; with "kind" ("setup") for the wire form.
boost::json::value setup_request_value(const SandboxVmHelperSetupRequest& request, bool with_kind);
// The canonical JSON written straight into a writer (with "kind" for the wire form).
void write_setup_request(json::Writer& w, const SandboxVmHelperSetupRequest& request,
                         bool with_kind);
// The canonical JSON of the request's keys without "kind".
ProtoResult<std::string> encode_setup_request_json(const SandboxVmHelperSetupRequest& request);
// The wire frame of the request: "kind" beside its keys, at most 1 MiB of payload.
ProtoResult<std::string> encode_setup_request_frame(const SandboxVmHelperSetupRequest& request);

}  // namespace nuvra::proto
