/*
 * Decides whether the sandbox service can be used and maps installer facts to codes the caller can
 * act on. The readiness check walks from the host, through the Host Compute Service, to the
 * service's own registration, and returns at the first failing step, so the order of the steps
 * decides which code is reported. The small parsing and matching functions it leans on are public
 * and keep no state. The installer functions are separate, but the exit outcome takes a readiness
 * code read after the run and looks at its prefix.
 */
#include "domain/sandbox/windows_service.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "domain/sandbox/helper_process.h"
#include "platform/security.h"
#include "platform/service_manager.h"
#include "platform/windows_host.h"
#include "utils/hash.h"
#include "utils/text.h"

#ifdef NUVRA_SANDBOX_SERVICE_DIGEST_HEADER
#include "sandbox_service_digest.h"
#endif
#ifndef NUVRA_SANDBOX_INSTALLER_SHA256
// Applies only when neither the build flags nor the digest header has defined the digest, so the
// accessor below compiles either way.
#define NUVRA_SANDBOX_INSTALLER_SHA256 ""
#endif

namespace nuvra::sandbox {

namespace fs = std::filesystem;

std::string_view approved_sandbox_installer_digest() { return NUVRA_SANDBOX_INSTALLER_SHA256; }

namespace {

using platform::IoError;

// Access denied wins over the caller's fallback, so a refusal is reported the same way at
// whichever step it occurs.
std::string service_error_code(const IoError& error, std::string_view otherwise) {
  if (error.is_os(platform::win32::kAccessDenied)) return "sandbox_windows_service_access";
  return std::string(otherwise);
}

std::string service_open_error_code(const IoError& error) {
  if (error.is_os(platform::win32::kServiceDoesNotExist)) return "sandbox_windows_service_missing";
  return service_error_code(error, "sandbox_helper_unavailable");
}

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The pieces are views into the text, which must outlive them. Leading, trailing and repeated
// white space gives no empty pieces.
std::vector<std::string_view> split_white(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && is_white(text[at])) ++at;
    const std::size_t begin = at;
    while (at < text.size() && !is_white(text[at])) ++at;
    if (at > begin) pieces.push_back(text.substr(begin, at - begin));
  }
  return pieces;
}

}  // namespace

std::optional<std::string> check_sandbox_windows_service() {
  const auto version = platform::windows_version();
  const auto machine = platform::native_processor_machine();
  // A fact that cannot be read is not the same as an unsupported host, so it gets its own code
  // before any comparison.
  if (!version || !machine) return "sandbox_helper_unavailable";
  const auto product = platform::windows_product_type(version->major, version->minor);
  if (!product) return "sandbox_helper_unavailable";
  if (version->build < 22000 || *machine != platform::kImageFileMachineAmd64 ||
      !is_accepted_windows_product(*product))
    return "sandbox_windows_host_unsupported";

  // The Host Compute Service: there, not disabled, and running or at least able to run.
  const auto hcs_config = platform::query_service_config("vmcompute");
  if (!hcs_config) return service_error_code(hcs_config.error(), "sandbox_windows_hcs_unavailable");
  if (hcs_config->start_type == platform::kServiceDisabled) return "sandbox_windows_hcs_unavailable";
  const auto hcs_status = platform::query_service_status("vmcompute");
  if (!hcs_status) return service_error_code(hcs_status.error(), "sandbox_windows_hcs_unavailable");
  // A stopped compute service still passes when firmware virtualisation is on, since being able to
  // run is enough here.
  if (hcs_status->current_state != platform::kServiceRunning &&
      !platform::firmware_virtualization_enabled())
    return "sandbox_windows_hcs_unavailable";

  const auto config = platform::query_service_config(kSandboxServiceName);
  if (!config) return service_open_error_code(config.error());
  // "<quote><executable><quote> <owner SID> --service-v1", nothing else.
  const std::string_view binary = config->binary_path_name;
  if (!is_valid_utf8(binary) || !binary.starts_with('"')) return "sandbox_windows_service_incompatible";
  const auto split = split_service_binary_path(binary.substr(1));
  if (!split) return "sandbox_windows_service_incompatible";
  // The split has already consumed one space after the closing quote. Further white space is
  // harmless: "  SID\t --service-v1 " still gives two pieces, while one more argument gives three
  // and is refused.
  const auto pieces = split_white(split->second);
  if (pieces.size() != 2 || pieces[1] != "--service-v1") return "sandbox_windows_service_incompatible";
  // Compared exactly with the current user, so a service registered for another user counts as an
  // access problem, not as a broken registration.
  if (pieces[0] != platform::current_user_sid()) return "sandbox_windows_service_access";
  if (!is_local_system_account(config->service_start_name))
    return "sandbox_windows_service_incompatible";
  auto verified = verify_sandbox_helper_exe();
  if (!verified) return "sandbox_windows_service_incompatible";
  std::error_code ec;
  const fs::path registered = fs::canonical(fs::path(split->first), ec);
  if (ec) return "sandbox_windows_service_incompatible";
  // Both paths are made canonical before comparison, so different spellings of one location agree,
  // while an identical copy in another folder does not.
  const fs::path approved = fs::canonical(*verified, ec);
  if (ec || !std::ranges::equal(registered, approved)) return "sandbox_windows_service_incompatible";

  // Asked last, so a running service with a wrong registration is reported as incompatible and
  // never as ready.
  const auto status = platform::query_service_status(kSandboxServiceName);
  if (!status) return service_error_code(status.error(), "sandbox_windows_service_stopped");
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
  // With a digest starting bc58a9d6d6b32739, bytes 3, 2, 1, 0 give d6a958bc, then 5, 4 give b3d6
  // and 7, 6 give 3927. The remaining bytes keep their order.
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
    // Only codes with this prefix turn a successful exit into a failure. Others, such as
    // "sandbox_image_not_ready" or "sandbox_windows_hcs_unavailable", leave it a success.
    if (readiness && readiness->starts_with("sandbox_windows_service_")) {
      return "sandbox_windows_install_failed";
    }
    return std::nullopt;
  }
  if (exit_code == 1223 || exit_code == 1602) return "sandbox_windows_install_cancelled";
  return "sandbox_windows_install_failed";
}

}  // namespace nuvra::sandbox
