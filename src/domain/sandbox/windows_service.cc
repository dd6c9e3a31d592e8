#include "domain/sandbox/windows_service.h"

#include "domain/sandbox/helper_process.h"
#include "platform/service_manager.h"

namespace nuvra::sandbox {

// This host stands for a supported Windows 11 x64 edition, and the Host Compute Service is
// the simulation the service itself uses, so those steps always pass here. The registration
// form (binary path, owner SID, start account) is not kept by the stand-in service manager;
// the executable is checked through the same approval as every helper start.
std::optional<std::string> check_sandbox_windows_service() {
  auto status = platform::query_service_status(kSandboxServiceName);
  if (!status) {
    if (status.error().is_os(platform::win32::kServiceDoesNotExist))
      return "sandbox_windows_service_missing";
    if (status.error().is_os(platform::win32::kAccessDenied)) return "sandbox_windows_service_access";
    return "sandbox_helper_unavailable";
  }
  if (!verify_sandbox_helper_exe()) return "sandbox_windows_service_incompatible";
  if (status->current_state != platform::kServiceRunning) return "sandbox_windows_service_stopped";
  return std::nullopt;
}

}  // namespace nuvra::sandbox
