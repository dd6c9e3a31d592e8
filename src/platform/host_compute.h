// The Host Compute Service calls the sandbox service makes. Stand-in, a simulation: creating a
// compute system checks its document and gives it a new RuntimeId; starting it runs the guest
// stand-in (NUVRA_STANDIN_GUEST_PROGRAM, else "nuvra-guest-standin" beside the running
// executable) in a session of its own, which ends (every process group in it, the guest's
// commands' too) when the system is terminated, and the guest ends it when its last handle is
// closed (the scratch folders of a guest ended from outside are removed once it is reaped); compute
// systems are recorded under <stand-in root>/hcs/systems (so another process can open them while
// they run), VM disk grants under <stand-in root>/hcs/ grants. A failing HRESULT can be injected
// per call: <stand-in root>/hcs/faults.json maps a call's name ("HcsStartComputeSystem") to the
// HRESULT text ("0x80370102"); for "HcsGetComputeSystemProperties", "no-runtime-id" leaves the
// RuntimeId out and "document:" with a text answers that text as the properties document.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nuvra::platform::hcs {

using HResult = std::int32_t;
inline constexpr HResult kOk = 0;
inline constexpr HResult kInvalidArgument = static_cast<HResult>(0x80070057);
inline constexpr HResult kFileNotFound = static_cast<HResult>(0x80070002);
inline constexpr HResult kTimeout = static_cast<HResult>(0x800705B4);
inline constexpr HResult kOperationPending = static_cast<HResult>(0xC0370103);
inline constexpr HResult kSystemNotFound = static_cast<HResult>(0xC037010E);
inline constexpr HResult kSystemAlreadyExists = static_cast<HResult>(0xC037010F);
inline constexpr HResult kInvalidState = static_cast<HResult>(0xC0370105);

inline bool failed(HResult hr) { return hr < 0; }
// "0x%08x" in lower case.
std::string hresult_text(HResult hr);

struct Operation {
  bool completed = false;
  bool cancelled = false;
  HResult result = kOk;
  std::string result_document;
};
using OperationHandle = std::unique_ptr<Operation>;

struct ComputeSystem;
struct ComputeSystemDeleter {
  void operator()(ComputeSystem* system) const;
};
using ComputeSystemHandle = std::unique_ptr<ComputeSystem, ComputeSystemDeleter>;

HResult create_operation(OperationHandle& out);
void close_operation(OperationHandle operation);
// The operation's result (and its result document) once complete, or the time-out.
HResult wait_for_operation_result(Operation& operation, std::uint32_t timeout_ms,
                                  std::string* result_document);
HResult cancel_operation(Operation& operation);

HResult create_compute_system(std::string_view id, std::string_view configuration,
                              Operation& operation, ComputeSystemHandle& out);
HResult start_compute_system(ComputeSystem& system, Operation& operation, std::string_view options);
HResult get_compute_system_properties(ComputeSystem& system, Operation& operation,
                                      std::string_view query);
HResult terminate_compute_system(ComputeSystem& system, Operation& operation,
                                 std::string_view options);
HResult wait_for_compute_system_exit(ComputeSystem& system, std::uint32_t timeout_ms,
                                     std::string* result_document);
void close_compute_system(ComputeSystemHandle system);
// HcsOpenComputeSystem: kSystemNotFound when no compute system of that id exists.
HResult open_compute_system(std::string_view id, ComputeSystemHandle& out);
HResult get_service_properties(std::string_view query, std::string* result_document);
// HcsGrantVmAccess / HcsRevokeVmAccess.
HResult grant_vm_access(std::string_view vm_id, const std::filesystem::path& file);
HResult revoke_vm_access(std::string_view vm_id, const std::filesystem::path& file);

// The folder of the simulation's records.
std::filesystem::path hcs_standin_dir();
// Whether a grant is recorded (for tests and recovery checks).
bool vm_access_granted(std::string_view vm_id, const std::filesystem::path& file);
// SIGKILLs every process group of a session until none is left; a caller inside the session
// ends its own group last, and itself with it.
void end_session(pid_t session);
// Ids of the recorded compute systems whose guest or creator still lives.
bool compute_system_exists(std::string_view id);

}  // namespace nuvra::platform::hcs
