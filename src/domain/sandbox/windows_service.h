// Whether the sandbox VM service can be used: the host, the Host Compute Service, the
// NuvraSandboxVMService registration and its approved executable, and whether it runs.
#pragma once

#include <optional>
#include <string>

namespace nuvra::sandbox {

inline constexpr std::string_view kSandboxServiceName = "NuvraSandboxVMService";

// None when the service can be used, else "sandbox_helper_unavailable",
// "sandbox_windows_host_unsupported", "sandbox_windows_hcs_unavailable",
// "sandbox_windows_service_missing", "sandbox_windows_service_access",
// "sandbox_windows_service_incompatible" or "sandbox_windows_service_stopped". Blocking.
std::optional<std::string> check_sandbox_windows_service();

}  // namespace nuvra::sandbox
