// Whether the sandbox VM service can be used: the host, the Host Compute Service, the
// NuvraSandboxVMService registration and its approved executable, and whether it runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nuvra::sandbox {

inline constexpr std::string_view kSandboxServiceName = "NuvraSandboxVMService";

// None when the service can be used, else "sandbox_helper_unavailable",
// "sandbox_windows_host_unsupported", "sandbox_windows_hcs_unavailable",
// "sandbox_windows_service_missing", "sandbox_windows_service_access",
// "sandbox_windows_service_incompatible" or "sandbox_windows_service_stopped". Blocking.
std::optional<std::string> check_sandbox_windows_service();

// "LocalSystem" in any ASCII case; a missing name is not.
bool is_local_system_account(std::optional<std::string_view> name);
// The text before the first double quote that a space follows, and the text after that space.
std::optional<std::pair<std::string_view, std::string_view>> split_service_binary_path(
    std::string_view text);
// The Windows editions (GetProductInfo product types) that offer what the sandbox needs.
bool is_accepted_windows_product(std::uint32_t product_type);

// The installer package's product code: the first 16 bytes of SHA-256 of
// "NuvraSandboxVMService/x64/<version>" as a UUID whose first three fields are little-endian,
// lowercase, in braces.
inline constexpr std::string_view kSandboxServiceVersion = "2.9.30";
std::string sandbox_installer_product_code(std::string_view version = kSandboxServiceVersion);
// The SHA-256 of the installer package this build approves (a release build setting); empty
// when none is.
std::string_view approved_sandbox_installer_digest();
inline constexpr std::string_view kSandboxInstallerName = "NuvraSandboxVMSetup.msi";
// Repair an installed product ("/famus"), else install ("/i").
std::string_view msiexec_mode(int product_state);
// What an installer run that ended with `exit_code` amounts to, given the readiness code read
// after it: "sandbox_windows_install_cancelled" for 1223 and 1602, success for 0 and 3010
// unless the service is still not ready, else "sandbox_windows_install_failed".
std::optional<std::string> installer_exit_outcome(int exit_code,
                                                  const std::optional<std::string>& readiness);

}  // namespace nuvra::sandbox
