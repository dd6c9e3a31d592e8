// The sandbox desktop component: its status, its install from the download, its removal, the
// refused install from a folder, and the sandbox VM Windows service install from the main window;
// and the install of the chat commands' VM image from the download.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "commands/sandbox/machine/desktop_component_install.h"
#include "invoke/app_handle.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::sandbox {

struct DesktopComponentStatus {
  bool installed = false;
  std::optional<std::uint64_t> release_sequence;
  std::uint64_t bytes = 0;
  bool installing = false;
  bool storage_available = true;
};
NUVRA_RECORD(DesktopComponentStatus, "DesktopComponentStatus", field("installed", &T::installed),
             field("releaseSequence", &T::release_sequence).omit_if_none(),
             field("bytes", &T::bytes), field("installing", &T::installing),
             field("storageAvailable", &T::storage_available))

// <storage root>/runtime/sandbox-vm/desktop: the component's own store root.
std::filesystem::path sandbox_desktop_dir();
// The component's store: installed with the current image's release sequence, the folder's
// size (links not followed), whether an install runs, whether the storage folder is usable.
DesktopComponentStatus read_desktop_component_status(const std::filesystem::path& store_root);
DesktopComponentStatus desktop_component_status();
// The process-wide operation lock, only ever tried: "sandbox_desktop_component_busy" while an
// install, a removal or a storage operation holds it.
Result<std::unique_lock<std::mutex>> lock_desktop_component_operation();
// A plain folder is removed with everything in it (links as links); an absent one is already
// removed; anything else in its place is "sandbox_desktop_component_write_failed".
Status remove_desktop_component_folder(const std::filesystem::path& folder);
Result<DesktopComponentStatus> remove_desktop_component();
// Nothing when the sandbox is ready or only its image is missing or unusable; otherwise the
// readiness problem.
Status check_sandbox_image_install_allowed(const std::optional<std::string>& readiness);

// What an install reaches outside itself: the sandbox readiness, the download host and the
// smoke test's run. Tests put stand-ins here.
struct SandboxImageInstallServices {
  std::function<std::optional<std::string>()> readiness;
  DesktopComponentDownloader download;
  nuvra::sandbox::SmokeRunner smoke;
};
SandboxImageInstallServices default_sandbox_image_install_services();

// Under the operation lock and the install flag, from the download host; each step reported as
// a "sandbox-desktop-component-progress" event, "done" last, and the install recorded in the
// audit.
Result<DesktopComponentStatus> install_desktop_component(invoke::AppHandle& app,
                                                         const SandboxImageInstallServices& services);

// The chat commands' VM image from the download host, under the operation lock; each step
// reported as a "sandbox-chat-image-progress" event, "done" last, and the install recorded in
// the audit. Answers the installed release sequence.
Result<std::uint64_t> install_sandbox_chat_image(invoke::AppHandle& app,
                                                 const SandboxImageInstallServices& services);

// Installs or repairs NuvraSandboxVMService from the approved NuvraSandboxVMSetup.msi below
// the resource folder, when the readiness check finds it missing, stopped or registered in a
// form not accepted. Codes "sandbox_windows_install_unavailable",
// "sandbox_windows_installer_invalid", "sandbox_windows_install_failed",
// "sandbox_windows_install_cancelled", or the installer folder check's text.
Status install_sandbox_windows_service(const std::filesystem::path& resource_dir);
Status install_service_from_window(std::string_view window);

Status register_desktop_component_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::sandbox
