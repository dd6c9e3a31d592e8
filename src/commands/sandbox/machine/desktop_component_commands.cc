// The install flag is read by the status without the storage lock; removal refuses while it is
// set or while a run of the desktop is in progress.
#include "commands/sandbox/machine/desktop_component_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include <boost/json.hpp>

#include "commands/sandbox/machine/desktop_component_install.h"
#include "commands/sandbox/machine/storage_commands.h"
#include "commands/sandbox/machine/vm_machine.h"
#include "commands/sandbox/machine/vm_storage.h"
#include "domain/sandbox/vm_command.h"
#include "domain/sandbox/windows_service.h"
#include "domain/shared_helpers/sandbox_desktop_storage.h"
#include "platform/executable.h"
#include "platform/file_handle.h"
#include "platform/windows_host.h"
#include "platform/windows_installer.h"
#include "invoke/handler_frame.h"
#include "storage/cache_governance.h"
#include "utils/hash.h"

namespace nuvra::commands::sandbox {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Installs and removes the sandbox's VM images, installs its Windows service, and registers the
// commands for both. Image installs and the removal hold the storage operation lock to their end
// and take it without waiting, so a second caller gets a busy error instead of a queue. The two
// installs follow one course: check the storage, install from the release index while emitting
// progress, write an audit entry, then report "done". The desktop install also raises this
// process-wide flag, which lets a status query see it running. The service install uses neither
// lock nor flag; it runs msiexec only after a chain of checks on the service and the package.
std::atomic<bool>& install_flag() {
  static std::atomic<bool> flag = false;
  return flag;
}

// The settings are loaded again on each call, so two calls can give different roots if the
// settings change between them. Code that needs one root throughout should keep the result, as the
// desktop install does.
fs::path storage_root() { return current_storage_root(load_sandbox_storage_settings()); }

bool storage_available() {
  return build_sandbox_storage_status(load_sandbox_storage_settings()).available;
}

}  // namespace

// Only the main window may install the service.
Status install_service_from_window(std::string_view window) {
  // Only an exact match passes. A different window gets the same code as a resource folder that
  // cannot be found.
  if (window.compare("main") != 0) return fail("sandbox_windows_install_unavailable");
  auto resources = platform::app_resource_dir();
  if (!resources) return fail("sandbox_windows_install_unavailable");
  return install_sandbox_windows_service(*resources);
}

// The desktop has a store root of its own inside the storage root, while the chat image install is
// given the storage root itself. Removing this folder therefore leaves the rest of the storage
// root in place.
fs::path sandbox_desktop_dir() { return storage_root() / "runtime" / "sandbox-vm" / "desktop"; }

DesktopComponentStatus read_desktop_component_status(const fs::path& store_root) {
  DesktopComponentStatus status;
  if (auto image = installed_sandbox_image(store_root)) {
    status.installed = true;
    status.release_sequence = image->release_sequence;
  }
  std::error_code ec;
  // symlink_status does not follow links, so a link in place of the folder counts as 0 bytes, as
  // does a missing folder, and nothing outside the store is measured.
  status.bytes = fs::is_directory(fs::symlink_status(store_root, ec))
                     ? storage::folder_size_bytes(store_root)
                     : 0;
  status.installing = install_flag().load();
  // Describes the configured storage, whatever store_root was passed in.
  status.storage_available = storage_available();
  return status;
}

DesktopComponentStatus desktop_component_status() {
  return read_desktop_component_status(sandbox_desktop_dir());
}

// The returned lock owns the mutex and frees it when destroyed, so a caller must keep it in a
// named variable for the whole operation.
Result<std::unique_lock<std::mutex>> lock_desktop_component_operation() {
  std::unique_lock lock(storage_operation_lock(), std::try_to_lock);
  if (!lock.owns_lock()) return fail("sandbox_desktop_component_busy");
  return lock;
}

Status remove_desktop_component_folder(const fs::path& folder) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(folder, ec);
  // A folder that is already gone counts as removed, so removal can be repeated.
  if (!fs::exists(st)) return ok();
  // A file or a link at this path is refused and left alone.
  if (!fs::is_directory(st)) return fail("sandbox_desktop_component_write_failed");
  // remove_all takes links away as links and never follows them.
  fs::remove_all(folder, ec);
  // remove_all can fail part way, after some entries are already deleted; a later call goes on
  // with what is left.
  if (ec) return fail("sandbox_desktop_component_write_failed");
  return ok();
}

Result<DesktopComponentStatus> remove_desktop_component() {
  NUVRA_TRY_LET(auto lock, lock_desktop_component_operation());
  const fs::path desktop = sandbox_desktop_dir();
  // Looks for runs under the desktop's own root, which repeats the runtime/sandbox-vm layout
  // inside it. The check comes before anything is deleted.
  if (install_flag().load() || sandbox_runs_in_progress(desktop / "runtime" / "sandbox-vm")) {
    return fail("sandbox_desktop_component_busy");
  }
  std::error_code ec;
  // Measured before the removal because the audit entry reports how much was freed, and afterwards
  // there is nothing left to measure.
  const std::uint64_t bytes = fs::is_directory(fs::symlink_status(desktop, ec))
                                  ? storage::folder_size_bytes(desktop)
                                  : 0;
  NUVRA_TRY(remove_desktop_component_folder(desktop));
  record_sandbox_audit("sandbox_vm", "image_store", "sandbox.desktop_component.removed",
                       "Removed the VM desktop component.", bj::object{{"bytes", bytes}});
  // The lock is still held here, so the status code must not try to take it.
  return desktop_component_status();
}

Result<DesktopComponentStatus> install_desktop_component(
    invoke::AppHandle& app, const SandboxImageInstallServices& services) {
  NUVRA_TRY_LET(auto lock, lock_desktop_component_operation());
  if (!storage_available()) return fail("sandbox_storage_unavailable");
  // exchange tests and sets in one step. The guard that lowers the flag is declared only after
  // this line, so a caller refused here cannot clear a flag that another install raised.
  if (install_flag().exchange(true)) return fail("sandbox_desktop_component_busy");
  // Lowers the flag on every early return, such as a failed download. Being declared after the
  // lock, it is destroyed first, so the flag is down before the next operation can get the lock.
  struct ClearFlag {
    bool cleared = false;
    void clear() {
      install_flag().store(false);
      cleared = true;
    }
    ~ClearFlag() {
      if (!cleared) clear();
    }
  } clear_flag;
  // A progress event that cannot be delivered never stops the install.
  const DesktopComponentReporter report = [&app](const DesktopComponentProgress& progress) {
    (void)app.emit("sandbox-desktop-component-progress", to_json_text(progress));
  };
  const fs::path root = sandbox_desktop_dir();
  // A failure returns from here, so neither the audit entry nor the "done" event is produced for
  // it.
  NUVRA_TRY_LET(std::uint64_t sequence,
                install_from_release_index(root, services.download, report,
                                           sandbox_download_base(),
                                           {kDesktopReleasePath, kDesktopSbomName},
                                           services.smoke));
  record_sandbox_audit("sandbox_vm", "image_store", "sandbox.desktop_component.installed",
                       "Installed the VM desktop component.",
                       bj::object{{"releaseSequence", sequence}, {"source", "download"}});
  report({"done", 0, 0});
  // The answer is the state after the install, which is no longer running.
  clear_flag.clear();
  // Reads the root chosen at the start, so the answer describes the folder just installed into
  // even if the settings have changed since.
  return read_desktop_component_status(root);
}

// An empty readiness means no problem, so installing over a working image is allowed. Another
// code, say "sandbox_windows_service_missing", comes back unchanged as the error, since a new
// image would not cure it.
Status check_sandbox_image_install_allowed(const std::optional<std::string>& readiness) {
  // A missing or unusable image is what the install mends; any other problem stays.
  if (!readiness || *readiness == "sandbox_image_not_ready" ||
      *readiness == "sandbox_image_incompatible" ||
      *readiness == "sandbox_image_architecture_mismatch") {
    return ok();
  }
  return fail(*readiness);
}

Result<std::uint64_t> install_sandbox_chat_image(invoke::AppHandle& app,
                                                 const SandboxImageInstallServices& services) {
  // The same lock as the desktop operations, so the two installs and the removal exclude one
  // another. The install flag stays down, so the desktop status does not show this install as its
  // own.
  NUVRA_TRY_LET(auto lock, lock_desktop_component_operation());
  if (!storage_available()) return fail("sandbox_storage_unavailable");
  NUVRA_TRY(check_sandbox_image_install_allowed(services.readiness()));
  const DesktopComponentReporter report = [&app](const DesktopComponentProgress& progress) {
    (void)app.emit("sandbox-chat-image-progress", to_json_text(progress));
  };
  // Differs from the desktop install in its store root, release path and SBOM name; the download
  // and smoke steps come from the same set of services.
  NUVRA_TRY_LET(std::uint64_t sequence,
                install_from_release_index(storage_root(), services.download, report,
                                           sandbox_download_base(),
                                           {kChatImageReleasePath, kChatSbomName},
                                           services.smoke));
  record_sandbox_audit("sandbox_vm", "image_store", "sandbox.chat_image.installed",
                       "Installed the VM image for chat commands.",
                       bj::object{{"releaseSequence", sequence}, {"source", "download"}});
  report({"done", 0, 0});
  return sequence;
}

// Bundles the readiness check, the downloader and the helper run as replaceable functions.
// Readiness is wrapped rather than called here, so it is asked when an install needs it.
SandboxImageInstallServices default_sandbox_image_install_services() {
  return SandboxImageInstallServices{[] { return nuvra::sandbox::sandbox_vm_readiness_code(); },
                                     http_desktop_component_downloader(),
                                     nuvra::sandbox::run_sandbox_vm_helper};
}

Status install_sandbox_windows_service(const fs::path& resource_dir) {
  namespace sb = nuvra::sandbox;
  // Offered only for a service that is missing, stopped or registered in a form this desktop
  // does not accept; a usable one needs no installer.
  const auto problem = sb::sandbox_vm_readiness_code();
  if (!problem || (*problem != "sandbox_windows_service_incompatible" &&
                   *problem != "sandbox_windows_service_missing" &&
                   *problem != "sandbox_windows_service_stopped")) {
    return fail("sandbox_windows_install_unavailable");
  }
  // An absolute path stands for a drive path here; a network (UNC) or relative one is refused.
  const std::string& text = resource_dir.native();
  // The prefix test is needed besides is_absolute: on a POSIX path "//host/share" is absolute and
  // would otherwise pass.
  if (!resource_dir.is_absolute() || text.starts_with("//") || text.starts_with("\\\\"))
    return fail("sandbox_windows_installer_invalid");
  const fs::path folder =
      resource_dir / "resources" / "runtime-helpers" / "sandbox-vm" / "windows-hcs";
  // Keeps the checked folder open. The package is then opened relative to that handle, so the path
  // is not walked a second time.
  NUVRA_TRY_LET(auto held, domain::shared_helpers::validate_sandbox_storage_folder(folder));
  const std::string name(sb::kSandboxInstallerName);
  // Held open while the installer runs, so the checked package is the one it reads.
  platform::FileHandle package(
      ::openat(held.last(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  // O_NOFOLLOW makes the open fail if the package name is a link. fstat asks the opened descriptor
  // and not the path, so the type belongs to the very file that is hashed below.
  if (!package.is_open() || ::fstat(package.fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail("sandbox_windows_installer_invalid");
  }
  Sha256Hasher hash;
  char chunk[8192];
  // A read may return fewer bytes than the buffer holds, so only the n bytes received are hashed,
  // and 0 marks the end of the file.
  while (true) {
    const ssize_t n = ::read(package.fd(), chunk, sizeof chunk);
    if (n < 0) return fail("sandbox_windows_installer_invalid");
    if (n == 0) break;
    hash.update(std::string_view(chunk, static_cast<std::size_t>(n)));
  }
  const std::string_view approved = sb::approved_sandbox_installer_digest();
  // A SHA-256 digest is 32 bytes, or 64 hex characters. An approved text of any other length
  // refuses the install before the comparison.
  if (approved.size() != 64 || hash.hex_final() != approved) {
    return fail("sandbox_windows_installer_invalid");
  }
  auto system = platform::windows_system_directory();
  if (!system || system->empty()) return fail("sandbox_windows_installer_invalid");
  // The msiexec mode follows from the state Windows Installer reports for this product code, so it
  // has to be asked before the run.
  const std::string mode(
      sb::msiexec_mode(platform::msi_product_state(sb::sandbox_installer_product_code())));
  // /norestart keeps Windows Installer from restarting the machine on its own. A failure of the
  // call itself has its own code, apart from the exit code judged below.
  auto ran = platform::run_msiexec(*system, {mode, (folder / name).string(), "/norestart"}, *system);
  if (!ran) return fail("sandbox_windows_install_failed");
  // The outcome is judged by a fresh look at the service, not by the installer's word alone.
  if (auto outcome = sb::installer_exit_outcome(*ran, sb::sandbox_vm_readiness_code()))
    return fail(*outcome);
  return ok();
}

// Stops at the first registration that fails and returns its error; commands added before it are
// not taken back out here.
Status register_desktop_component_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_blocking_command(table, "sandbox_desktop_component_status",
                                         "sandbox_desktop_component_status",
                                         [] { return desktop_component_status(); }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "sandbox_desktop_component_install", "sandbox_desktop_component_install",
      [](invoke::AppHandle& app) {
        // The services are built for each call, so no state is carried from one install to the
        // next through them.
        return install_desktop_component(app, default_sandbox_image_install_services());
      },
      invoke::app_arg()));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "sandbox_desktop_component_install_from_folder",
      "sandbox_desktop_component_install_from_folder",
      // The component installs only from the download; the folder is never looked at.
      [](std::string) -> Result<DesktopComponentStatus> {
        return fail("sandbox_desktop_component_unsupported");
      },
      invoke::json_arg<std::string>("folder")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "sandbox_chat_image_install", "sandbox_chat_image_install",
      [](invoke::AppHandle& app) {
        return install_sandbox_chat_image(app, default_sandbox_image_install_services());
      },
      invoke::app_arg()));
  NUVRA_TRY(invoke::add_blocking_command(table, "sandbox_desktop_component_remove",
                                         "sandbox_desktop_component_remove",
                                         [] { return remove_desktop_component(); }));
  return invoke::add_blocking_command(
      table, "sandbox_vm_install_windows_service", "sandbox_vm_install_windows_service",
      [](std::string window) { return install_service_from_window(window); }, invoke::window_arg());
}

}  // namespace nuvra::commands::sandbox
