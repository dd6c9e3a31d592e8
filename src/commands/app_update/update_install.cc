/*
 * Turns a downloaded package into a recorded installer start and the end of the program. Both
 * public install calls go through one step, which needs the downloaded phase, a pending release
 * and a prepared package of that same release; the combined call runs a check and a download
 * first. The step empties the shared prepared slot, moves the shared state to applying, then reads
 * the cached package into memory and verifies it there. The installer file is written from those
 * bytes in memory, after the helpers have been told to stop. A step that returns at all is
 * answered with a failure, because the program should have ended.
 */
#include "commands/app_update/update_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "commands/app_update/update_coordinator.h"
#include "commands/app_update/update_download.h"
#include "commands/app_update/update_signature.h"
#include "desktop_lifecycle/desktop_shell.h"
#include "desktop_lifecycle/update_helpers.h"
#include "invoke/app_handle.h"
#include "platform/standin_root.h"
#include "utils/json_writer.h"
#include "utils/logging.h"
#include "utils/record.h"

namespace nuvra::commands::app_update {
namespace fs = std::filesystem;
namespace dau = domain::app_update;

namespace {

constexpr std::string_view kCoordinatorTarget = "nuvra::commands::app_update::coordinator";
constexpr std::string_view kMissing = "The update package is missing. Download it again.";
constexpr std::string_view kCannotInstall = "This installation cannot update in place.";

// The signature is part of the identity, so a package republished under the same version number
// counts as another release. So does one prepared while a different current version was running.
bool same_release(const ReleaseIdentity& a, const ReleaseIdentity& b) {
  return a.version == b.version && a.current_version == b.current_version &&
         a.target == b.target && a.signature == b.signature;
}

// Loops because write may take only part of the bytes: if the first call accepts 6 of 10, the next
// one offers the remaining 4 from offset 6. An interrupted call is repeated, and empty input
// succeeds without a write.
Status write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return fail(std::strerror(errno));
    done += static_cast<std::size_t>(wrote);
  }
  return {};
}

// The platform's installer stand-in: the installer file is created exclusively and owner-only
// in a folder only this user can enter, from the bytes just verified, so no other local user
// can swap it before it starts; the stand-in records what would be started.
Status start_installer(const std::string& package) {
  std::string extension;
  std::vector<std::string> arguments;
  // The leading bytes choose the installer kind, since the package arrives as bare bytes without a
  // file name. Anything else is refused before a folder or file is created.
  if (package.size() >= 8 && package.compare(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1") == 0) {
    extension = ".msi";
    arguments = {"/i", "{installer}", "/passive"};
  } else if (package.size() >= 2 && package.compare(0, 2, "MZ") == 0) {
    extension = ".exe";
    arguments = {"/UPDATE", "/P", "/R"};
  } else {
    return fail("the update package is neither an MSI database nor a Windows executable");
  }
  // mkdtemp replaces the X characters in place, so the template has to be a writable string that
  // lives on as the folder's real path.
  std::string folder_template = (fs::temp_directory_path() / "nuvra-update-XXXXXX").string();
  if (::mkdtemp(folder_template.data()) == nullptr) return fail(std::strerror(errno));
  const fs::path installer = fs::path(folder_template) / ("Nuvra-setup" + extension);
  const int fd =
      ::open(installer.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(std::strerror(errno));
  Status written = write_all(fd, package);
  if (written && ::fsync(fd) != 0) written = fail(std::strerror(errno));
  ::close(fd);
  // Checked only after the close, so a failed write or fsync does not leave the descriptor open.
  NUVRA_TRY(written);
  // The path exists only once the folder has been made, so the argument list carries a placeholder
  // until here. Only the .msi list contains it.
  for (std::string& a : arguments) {
    if (a == "{installer}") a = installer.string();
  }
  const fs::path record_folder = platform::standin_root() / "installer";
  std::error_code ec;
  fs::create_directories(record_folder, ec);
  if (ec) return fail(ec.message());
  std::string line;
  json::Writer w(line);
  w.begin_object();
  w.key("path");
  w.string(installer.string());
  w.key("arguments");
  w.begin_array();
  for (const std::string& a : arguments) w.string(a);
  w.end_array();
  w.end_object();
  line += "\n";
  // Append mode keeps earlier records: each start adds one JSON line. A record that cannot be
  // written makes the whole start a failure, although the installer file is already in place.
  const int record = ::open((record_folder / "started.jsonl").c_str(),
                            O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (record < 0) return fail(std::strerror(errno));
  Status logged = write_all(record, line);
  ::close(record);
  return logged;
}

// The updater's install: the before-exit hook (the helpers stop for the installer), the
// installer start and the end of the program. The shell's event loop ends the program (without
// a shell it ends here); an installer that could not be started comes back as the failure, and
// the helpers are resumed.
Status install_update_package(invoke::AppHandle& app, const std::string& package) {
  // The callback answers in two ways: a failed Status when the installer did not start, or nullopt
  // once the shell has been asked to exit. Helpers are stopped before the start, so the installer
  // does not run beside them.
  return desktop_lifecycle::finish_update_install([&]() -> std::optional<Status> {
    desktop_lifecycle::prepare_for_update_install();
    if (Status started = start_installer(package); !started) return started;
    // With a shell, its event loop ends the program the ordinary way: the runtime is stopped and
    // its threads joined before the process's statics go. Ending the process here, on a
    // blocking thread, would leave the other threads running into the exit handlers (OpenSSL's
    // clean-up among them).
    if (auto shell = app.state<desktop_lifecycle::DesktopShell>()) {
      shell->exit(0);
      return std::nullopt;
    }
    std::exit(0);
  });
}

// Runs the gates in order, cheapest first. The first two refusals are plain failures that change
// no state here; the later ones go through fail_update_download_with, as the prepared download can
// no longer be used.
Status install_step(invoke::AppHandle& app) {
  const SelfUpdateRestriction restriction = self_update_restriction();
  if (restriction.portable_mode || !restriction.install_supported) {
    return fail(restriction.action_hint.value_or(std::string(kCannotInstall)));
  }
  const AppSelfUpdateState state = update_state_snapshot();
  if (state.download.phase != dau::AppSelfUpdatePhase::kDownloaded) {
    return fail("Download and verify an update before installing.");
  }
  const auto pending = prepared_release();
  if (!pending) {
    return fail_update_download_with(
        app, "The update is no longer published. Check for updates again.");
  }
  const ReleaseIdentity identity = release_identity(*pending);
  // The identity is copied out and the slot emptied before anything is judged. Whatever happens
  // next, this package cannot be installed a second time from the slot, which is why the later
  // messages ask for a new download.
  const auto taken = prepared_package();
  set_prepared_package(std::nullopt);
  if (!taken) {
    return fail_update_download_with(app, "Download and verify an update before installing.");
  }
  if (!same_release(*taken, identity)) {
    return fail_update_download_with(
        app, "The published update package changed. Download it again before installing.");
  }
  // The lambda returns the state by value, so the event below carries exactly this revision even
  // if the shared state moves on meanwhile.
  AppSelfUpdateState applying = dau::update_coordinator_state_cell().with_state([](auto& s) {
    s.download.phase = dau::AppSelfUpdatePhase::kApplying;
    s.download.error.reset();
    s.revision += 1;
    return s;
  });
  (void)app.emit("app-self-update-state", to_json_text(applying));
  // Success also removes the cached file, so the receipt is saved right afterwards. The result of
  // that save is ignored: failing to write it does not stop the install.
  auto bytes = take_cached_update_package(dau::update_receipt_path().parent_path() /
                                              "package.cache",
                                          *taken, updater_public_key());
  // The exact cause goes to the log only; the user gets one fixed text whatever the check found.
  if (!bytes) {
    NUVRA_LOG_WARN(kCoordinatorTarget, "[AppUpdate] prepared package failed its final check: {}",
                   bytes.error().text());
    return fail_update_download_with(
        app, "The update package did not pass its final check. Download it again.");
  }
  (void)persist_update_receipt();
  if (Status installed = install_update_package(app, *bytes); !installed) {
    NUVRA_LOG_WARN(kCoordinatorTarget, "[AppUpdate] the installer could not start: {}",
                   installed.error().text());
    return fail_update_download_with(
        app, "Unable to install the update. Download it again and retry.");
  }
  return {};
}

}  // namespace

// The file is an 8-byte length, a header of that length, then the package. Each length is bounded
// before memory is reserved for it, and the file is removed only after the signature has passed or
// when it belongs to another release.
Result<std::string> take_cached_update_package(const fs::path& cache_path,
                                               const ReleaseIdentity& identity,
                                               std::string_view public_key) {
  // The cache is the one the download reads and writes, so its faults carry the same texts.
  struct stat entry {};
  // lstat does not follow a symbolic link, so a link fails the regular-file test below. O_NOFOLLOW
  // repeats that rule at the open, in case the entry is replaced in between.
  if (::lstat(cache_path.c_str(), &entry) != 0) {
    if (errno == ENOENT) return fail("{}", kMissing);
    return fail(std::strerror(errno));
  }
  const std::uint64_t file_length = static_cast<std::uint64_t>(entry.st_size);
  if (!S_ISREG(entry.st_mode) ||
      file_length > 8 + dau::kMaxCacheHeaderBytes + kMaxUpdatePackageBytes) {
    return fail("Invalid update cache file");
  }
  const int fd = ::open(cache_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return fail("{}", kMissing);
    return fail(std::strerror(errno));
  }
  unsigned char length_bytes[8];
  std::uint64_t header_length = 0;
  if (::read(fd, length_bytes, 8) != 8) {
    ::close(fd);
    return fail("Update cache header is truncated");
  }
  // The length is little-endian, so the loop starts at the highest byte: 2C 01 followed by six
  // zero bytes gives 1, then 1 * 256 + 44 = 300.
  for (int i = 7; i >= 0; --i) header_length = (header_length << 8) | length_bytes[i];
  if (header_length == 0 || header_length > dau::kMaxCacheHeaderBytes) {
    ::close(fd);
    return fail("Invalid update cache header");
  }
  std::string header_text(header_length, '\0');
  if (::read(fd, header_text.data(), header_length) != static_cast<ssize_t>(header_length)) {
    ::close(fd);
    return fail("Update cache header is truncated");
  }
  auto header = dau::read_cache_header(header_text);
  if (!header) {
    ::close(fd);
    return fail(header.error().text());
  }
  // A package of another release is of no use to this install, so it is deleted and reported as
  // missing. A failed deletion is ignored.
  if (!same_release(header->identity, identity)) {
    ::close(fd);
    std::error_code ec;
    fs::remove(cache_path, ec);
    return fail("{}", kMissing);
  }
  // The three parts must fill the file exactly: a 300-byte header and a 1000-byte package need a
  // file of 1308 bytes.
  if (header->size == 0 || header->size > kMaxUpdatePackageBytes ||
      file_length != 8 + header_length + header->size) {
    ::close(fd);
    return fail("Invalid cached update size");
  }
  // The descriptor now stands at the first package byte, and read_update_package closes it on
  // every path, so there is no close after this line.
  auto bytes = read_update_package(fd, header->size);
  if (!bytes) return fail(bytes.error().text);
  // The checksum comes from the same file as the bytes, so it only reveals damage. The signature
  // check after it ties the bytes to the configured key.
  if (sha256_digest(*bytes) != header->sha256) return fail("Cached update checksum changed");
  NUVRA_TRY(verify_update_signature(*bytes, identity.signature, public_key));
  std::error_code ec;
  fs::remove(cache_path, ec);
  return std::move(*bytes);
}

// Answers a restricted installation or an absent update as a result with a message, not as an
// error. Errors are left for a failed check, download or install.
Result<dau::AppSelfUpdateInstallResult> install_app_update(invoke::AppHandle& app) {
  const SelfUpdateRestriction restriction = self_update_restriction();
  dau::AppSelfUpdateInstallResult result;
  result.portable_mode = restriction.portable_mode;
  if (restriction.portable_mode || !restriction.install_supported) {
    result.message = restriction.action_hint.value_or("");
    return result;
  }
  const AppSelfUpdateState state = run_app_update_check(app, AppSelfUpdateCheckReason::kManual);
  if (state.check_error) return fail(*state.check_error);
  if (!state.info || !state.info->update_available) {
    result.success = true;
    result.message = "Already on the latest version.";
    return result;
  }
  // Passing false skips the download's own check, because one has just run above.
  NUVRA_TRY(download_app_update(app, false));
  NUVRA_TRY(install_step(app));
  return fail("The update installer did not finish. Download it again and retry.");
}

// Installs what an earlier download prepared, without a new check; install_step itself refuses if
// nothing is ready.
Status apply_app_update(invoke::AppHandle& app) {
  NUVRA_TRY(install_step(app));
  return fail("The update installer did not finish. Download it again and retry.");
}

}  // namespace nuvra::commands::app_update
