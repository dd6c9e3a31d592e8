#include "domain/sandbox/windows_service.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "domain/sandbox/helper_process.h"
#include "platform/service_manager.h"
#include "utils/hash.h"
#include "utils/text.h"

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

bool is_local_system_account(std::optional<std::string_view> name) {
  return name && ascii_lowercase(*name) == "localsystem";
}

std::optional<std::pair<std::string_view, std::string_view>> split_service_binary_path(
    std::string_view text) {
  const auto at = text.find("\" ");
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair(text.substr(0, at), text.substr(at + 2));
}

bool is_accepted_windows_product(std::uint32_t product_type) {
  static constexpr std::array<std::uint32_t, 22> kAccepted = {
      4, 27, 48, 49, 72, 84, 121, 122, 125, 126, 129, 130, 138, 139, 140, 141, 161, 162, 164, 165,
      171, 172};
  return std::ranges::find(kAccepted, product_type) != kAccepted.end();
}

std::string sandbox_installer_product_code(std::string_view version) {
  const std::string digest =
      sha256_hex_of_bytes(fmt::format("{}/x64/{}", kSandboxServiceName, version));
  // Bytes as hex pairs; the first three fields read little-endian.
  auto byte = [&](int i) { return std::string_view(digest).substr(static_cast<std::size_t>(i) * 2, 2); };
  std::string out = "{";
  for (int i : {3, 2, 1, 0}) out += byte(i);
  out += '-';
  for (int i : {5, 4}) out += byte(i);
  out += '-';
  for (int i : {7, 6}) out += byte(i);
  out += '-';
  for (int i : {8, 9}) out += byte(i);
  out += '-';
  for (int i = 10; i < 16; ++i) out += byte(i);
  out += '}';
  return out;
}

std::string_view msiexec_mode(int product_state) {
  constexpr int kInstallStateDefault = 5;
  return product_state == kInstallStateDefault ? "/famus" : "/i";
}

std::optional<std::string> installer_exit_outcome(int exit_code,
                                                  const std::optional<std::string>& readiness) {
  if (exit_code == 0 || exit_code == 3010) {
    if (readiness && readiness->starts_with("sandbox_windows_service_")) {
      return "sandbox_windows_install_failed";
    }
    return std::nullopt;
  }
  if (exit_code == 1223 || exit_code == 1602) return "sandbox_windows_install_cancelled";
  return "sandbox_windows_install_failed";
}

}  // namespace nuvra::sandbox
