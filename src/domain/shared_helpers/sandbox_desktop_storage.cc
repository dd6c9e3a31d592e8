/*
 * Walks storage folders one component at a time from "/", never through a link, and keeps each
 * descriptor open, so later work starts from the folder that was checked and not from a path
 * resolved again. The drive check and the walk form one validation step: the mailbox lookup
 * extends its chain of descriptors by three levels, while the bounded read and the removal act
 * below its last one. Separately, it reads the size from a PNG header and holds the installed stop
 * and exit callbacks, which are copied out under a mutex and called after it is released.
 */
#include "domain/shared_helpers/sandbox_desktop_storage.h"

#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/volume_info.h"
#include "utils/installed_hooks.h"

namespace nuvra::domain::shared_helpers {

std::optional<image_codec::ImageSize> png_dimensions(std::string_view bytes) {
  constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  // 24 bytes cover the signature (0 to 7), the chunk length (8 to 11), "IHDR" (12 to 15), the
  // width (16 to 19) and the height (20 to 23). The size test comes first so that the reads below
  // stay in range.
  if (bytes.size() < 24 || bytes.substr(0, 8) != kSignature || bytes.substr(12, 4) != "IHDR") {
    return std::nullopt;
  }
  const auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    // Most significant byte first: 00 00 07 80 gives 0x780, which is 1920. The unsigned cast keeps
    // bytes from 0x80 up from being sign-extended into the higher bits.
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  const std::uint32_t width = be32(16);
  const std::uint32_t height = be32(20);
  if (width < 1 || width > 8192 || height < 1 || height > 8192) return std::nullopt;
  return image_codec::ImageSize{.width = width, .height = height};
}

namespace {

namespace fs = std::filesystem;

}  // namespace

StorageFolderStep open_storage_folder_step(int dir, std::string_view name, int open_flags,
                                           int& fd) {
  // Set before the name check, so a refused name leaves the caller with -1 and not an older
  // descriptor.
  fd = -1;
  if (name.empty() || name == "." || name == "..") return StorageFolderStep::kRefused;
  // openat needs a terminated string, which a string_view does not promise.
  const std::string entry(name);
  fd = ::openat(dir, entry.c_str(), open_flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return StorageFolderStep::kOk;
  // Saved at once, because the fstatat call below may overwrite errno.
  const int error = errno;
  if (error == ENOENT) return StorageFolderStep::kMissing;
  // A link and a file both refuse O_DIRECTORY; only the entry itself tells them apart.
  struct stat info {};
  if (error == ENOTDIR && ::fstatat(dir, entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISLNK(info.st_mode) && !S_ISDIR(info.st_mode)) {
    return StorageFolderStep::kNotAFolder;
  }
  // Links end here, as do permission errors and an entry that has become a folder since the failed
  // open.
  return StorageFolderStep::kRefused;
}

// Works on the text of the path alone and touches no disk: "/a/../b" is false even if "/a" does
// not exist.
bool storage_path_parts_plain(const fs::path& folder) {
  if (!folder.is_absolute()) return false;
  for (const fs::path& part : folder.relative_path()) {
    if (part == "." || part == "..") return false;
  }
  return true;
}

std::string storage_folder_step_refusal(StorageFolderStep step) {
  switch (step) {
    case StorageFolderStep::kMissing:
      return "[sandbox_storage_invalid] The folder is not there.";
    case StorageFolderStep::kNotAFolder:
      return "[sandbox_storage_invalid] That is not a folder.";
    // kOk has no refusal of its own and shares the general text, so the function returns a message
    // for each enumerator.
    case StorageFolderStep::kOk:
    case StorageFolderStep::kRefused:
      break;
  }
  return "[sandbox_storage_windows_folder] Choose an existing local folder without links.";
}

HeldFolders& HeldFolders::operator=(HeldFolders&& other) noexcept {
  // Without this test a self-move would close descriptors that the object goes on holding.
  // Clearing the other list afterwards leaves each descriptor with one owner, so none is closed
  // twice.
  if (this != &other) {
    for (int fd : fds_) ::close(fd);
    fds_ = std::move(other.fds_);
    other.fds_.clear();
  }
  return *this;
}

HeldFolders::~HeldFolders() {
  // After a move or release() the list is empty and nothing is closed here.
  for (int fd : fds_) ::close(fd);
}

Result<HeldFolders> validate_sandbox_storage_folder(const fs::path& folder, bool refuse_removable) {
  if (!storage_path_parts_plain(folder)) {
    return fail(storage_folder_step_refusal(StorageFolderStep::kRefused));
  }
  // The drive is judged before any folder on it is opened, as its root's type is on Windows.
  const auto drive = platform::volume_info().facts(platform::drive_root_of(folder));
  // A drive with no facts is treated as having no root, so it fails the type test below.
  const std::uint32_t type = drive ? drive->drive_type : platform::kDriveNoRootDir;
  // A drive marked as not local is refused here even when its type says fixed.
  if (type == platform::kDriveRemote || (drive && !drive->local)) {
    return fail("[sandbox_storage_network] Choose a folder on a local disk.");
  }
  // A fixed drive passes either way; a removable one passes only while refuse_removable is false.
  if (type != platform::kDriveFixed && (type != platform::kDriveRemovable || refuse_removable)) {
    return fail(storage_folder_step_refusal(StorageFolderStep::kRefused));
  }
  // Each descriptor goes in as soon as it is opened, so an early return closes the ones gathered
  // so far.
  HeldFolders held;
  const int root = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return fail(storage_folder_step_refusal(StorageFolderStep::kMissing));
  held.push(root);
  // Taken as written: a "." or ".." part is refused, never resolved away.
  for (const fs::path& part : folder.relative_path()) {
    const std::string name = part.string();
    if (name.empty()) continue;  // a trailing separator
    int fd = -1;
    // Each name is opened below the folder held last. For "/srv/vm" that is "/", then "srv", then
    // "vm", leaving three descriptors with "vm" last.
    const StorageFolderStep step = open_storage_folder_step(held.last(), name, O_RDONLY, fd);
    if (step != StorageFolderStep::kOk) return fail(storage_folder_step_refusal(step));
    held.push(fd);
  }
  return held;
}

std::filesystem::path sandbox_vm_desktop_dir(const std::filesystem::path& base) {
  return base / "runtime" / "sandbox-vm" / "desktop";
}

// With no "/" and no "." allowed, an accepted id stays a single path component when joined to a
// folder. Capital letters are refused.
bool valid_desktop_mailbox_id(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

Result<SandboxMailbox> sandbox_desktop_mailbox_path(std::string_view workspace_root,
                                                    std::string_view session) {
  // The identifier is checked before any path is built from it.
  if (!valid_desktop_mailbox_id(session)) return fail("sandbox_desktop_session_invalid");
  const fs::path root(workspace_root);
  if (!root.is_absolute()) return fail("sandbox_desktop_workspace_invalid");
  // Removable drives are accepted here, since refuse_removable keeps its default. Whatever the
  // storage refusal was, the caller gets the one workspace code.
  auto held = validate_sandbox_storage_folder(root);
  if (!held) return fail("sandbox_desktop_workspace_invalid");
  SandboxMailbox out{.path = root / ".nuvra" / "vm-desktop" / std::string(session),
                     .folders = std::move(*held)};
  const std::string parts[] = {".nuvra", "vm-desktop", std::string(session)};
  // The order matters: each part is opened below the one pushed before it, so on success last() is
  // the session folder.
  for (std::size_t i = 0; i < std::size(parts); ++i) {
    int fd = -1;
    const StorageFolderStep step =
        open_storage_folder_step(out.folders.last(), parts[i], O_RDONLY, fd);
    // The desktop makes the whole chain when it starts; any level may not be there yet.
    if (step == StorageFolderStep::kMissing) return fail("sandbox_desktop_mailbox_missing");
    if (step != StorageFolderStep::kOk) return fail("sandbox_desktop_mailbox_invalid");
    out.folders.push(fd);
  }
  return out;
}

namespace {
// The mutex guards both callbacks, which are installed together.
struct DesktopStopper {
  std::mutex mutex;
  std::function<bool(std::string_view, std::string_view)> stop;
  std::function<void()> stop_on_exit;
};
DesktopStopper& desktop_stopper() {
  // Never destroyed, so exit code can still lock the mutex while other statics are being torn
  // down.
  static auto* s = new DesktopStopper();
  return *s;
}
}  // namespace

// Replaces both callbacks at once. An empty stop clears the earlier one and notes no hook.
void install_chat_desktop_stopper(std::function<bool(std::string_view, std::string_view)> stop,
                                  std::function<void()> stop_on_exit) {
  std::lock_guard hold(desktop_stopper().mutex);
  desktop_stopper().stop = std::move(stop);
  desktop_stopper().stop_on_exit = std::move(stop_on_exit);
  if (desktop_stopper().stop) note_hook_installed("chat_desktop_stopper");
}

// More than a comparison: it runs the installed callback, which does the stopping, and returns its
// answer. With no callback installed the result is false.
bool desktop_session_id_matches(std::string_view chat_session_id, std::string_view reason) {
  std::function<bool(std::string_view, std::string_view)> stop;
  {
    std::lock_guard hold(desktop_stopper().mutex);
    // Copied so that the call runs without the lock; a callback that installs a new stopper would
    // otherwise deadlock.
    stop = desktop_stopper().stop;
  }
  return stop && stop(chat_session_id, reason);
}

void stop_vm_desktop_on_exit() {
  std::function<void()> stop;
  {
    std::lock_guard hold(desktop_stopper().mutex);
    stop = desktop_stopper().stop_on_exit;
  }
  if (stop) stop();
}

namespace {
std::mutex& lan_exit_mutex() {
  static auto* m = new std::mutex();
  return *m;
}
// Touch the returned function only while holding lan_exit_mutex().
std::function<void()>& lan_exit_sync() {
  static auto* f = new std::function<void()>();
  return *f;
}
}  // namespace

void install_lan_desktop_exit_sync(std::function<void()> close_on_exit) {
  std::lock_guard hold(lan_exit_mutex());
  lan_exit_sync() = std::move(close_on_exit);
  if (lan_exit_sync()) note_hook_installed("lan_desktop_exit_sync");
}

void close_lan_desktop_on_exit() {
  std::function<void()> close;
  {
    std::lock_guard hold(lan_exit_mutex());
    // The copy lets a slow callback run without blocking an install.
    close = lan_exit_sync();
  }
  if (close) close();
}

std::optional<std::string> read_regular_file_bounded(const fs::path& path, std::size_t max_bytes) {
  auto held = validate_sandbox_storage_folder(path.parent_path());
  if (!held) return std::nullopt;
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const int fd = ::openat(held->last(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  // Checked on the open descriptor, so the facts belong to the very file that is read, even if the
  // name is replaced meanwhile.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
      static_cast<std::uint64_t>(info.st_size) > max_bytes) {
    return std::nullopt;
  }
  std::string out;
  std::string block(65536, '\0');
  // The size seen above is not relied on. With a limit of 100 and a file grown to 150, the first
  // read may bring all 150 bytes; the loop then ends and the result is refused. The overshoot is
  // at most one block.
  while (out.size() <= max_bytes) {
    const ssize_t got = ::read(fd, block.data(), block.size());
    // An interrupted read is retried, not taken for a failure.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    out.append(block.data(), static_cast<std::size_t>(got));
  }
  // The file grew while it was read.
  if (out.size() > max_bytes) return std::nullopt;
  return out;
}

// Unlinking by name below the held folder removes a link itself, and with no flags given it does
// not remove a directory.
void remove_file_no_follow(const fs::path& path) {
  auto held = validate_sandbox_storage_folder(path.parent_path());
  if (!held) return;
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return;
  (void)::unlinkat(held->last(), name.c_str(), 0);
}

}  // namespace nuvra::domain::shared_helpers
