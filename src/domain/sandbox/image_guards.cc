/*
 * Guards the image store's paths: it checks that folders are real folders and not links, that
 * entries lie where they are expected, and it removes entries without following links. Two styles
 * work together: some checks inspect a path and return, while the pinning functions keep open
 * handles to the folders they checked, so that a file can be opened relative to a checked folder.
 * A wrong shape is reported as kStoreStateInvalid and a failing system call mostly as kStoreIo.
 */
#include "domain/sandbox/image_guards.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/volume_info.h"
#include "utils/text.h"

namespace nuvra::sandbox {

namespace fs = std::filesystem;

namespace {

using enum SandboxImageErrorKind;

std::unexpected<SandboxImageErrorKind> fail_kind(SandboxImageErrorKind kind) {
  return std::unexpected(kind);
}

// lstat describes a link itself and not its target, which is what lets the callers refuse links.
bool lstat_path(const fs::path& path, struct stat& st, int& err) {
  if (::lstat(path.c_str(), &st) == 0) return true;
  err = errno;
  return false;
}

bool is_real_directory(const struct stat& st) { return S_ISDIR(st.st_mode); }

// Component-wise remainder of `path` below `root`; false when `root` is not a prefix.
bool remainder_below(const fs::path& root, const fs::path& path, std::vector<fs::path>& out) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    // A trailing separator on the root adds an empty last element.
    if (r->empty() && std::next(r) == root.end()) break;
    // Comparing whole components keeps "/a/bc" from counting as below "/a/b", which a text prefix
    // test would allow.
    if (p == path.end() || *p != *r) return false;
  }
  for (; p != path.end(); ++p) out.push_back(*p);
  return true;
}

bool normal_name(const fs::path& name) {
  const std::string& text = name.native();
  return !text.empty() && text != "." && text != "..";
}

// Windows would trim a trailing space or dot, and ":" names an alternate stream.
bool valid_windows_name(const std::string& name) {
  if (!is_valid_utf8(name) || name.find(':') != std::string::npos) return false;
  return !name.ends_with(' ') && !name.ends_with('.');
}

// Removes the entry `name` of the open folder `dir_fd`; a folder with its content first.
// False with the first failing step's errno kept in `error` (a missing entry is no failure).
bool remove_at(int dir_fd, const char* name, int& error) {
  // Only the first errno is kept, so a later "not empty" on a parent does not hide the reason a
  // child could not be removed. Returning false lets it end an || chain.
  const auto failed = [&error] {
    if (error == 0) error = errno;
    return false;
  };
  struct stat st {};
  // The entry itself is examined, so a link is unlinked below and its target stays untouched.
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT || failed();
  if (!S_ISDIR(st.st_mode))
    return ::unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT || failed();
  // If the entry has become a link since the check above, O_NOFOLLOW makes the open fail instead
  // of descending into the target.
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return failed();
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    // The errno is recorded before close can change it. The descriptor is closed by hand only
    // here; after a successful fdopendir, closedir does it.
    failed();
    ::close(fd);
    return false;
  }
  bool ok = true;
  while (dirent* entry = ::readdir(listing)) {
    const std::string_view child = entry->d_name;
    if (child == "." || child == "..") continue;
    // The recursive call stands left of &&, so the remaining children are still removed after one
    // has failed.
    ok = remove_at(fd, entry->d_name, error) && ok;
  }
  ::closedir(listing);
  if (!ok) return false;
  return ::unlinkat(dir_fd, name, AT_REMOVEDIR) == 0 || failed();
}

}  // namespace

bool has_persistent_acls(const fs::path& folder) {
  const auto facts = platform::volume_info().facts(folder);
  // A volume whose facts cannot be read counts as having no persistent ACLs.
  return facts && is_persistent_acl_file_system(*facts);
}

bool is_persistent_acl_file_system(const platform::VolumeFacts& facts) {
  return facts.file_system_name == "NTFS" || facts.file_system_name == "ReFS";
}

std::string_view image_error_kind_name(SandboxImageErrorKind kind) {
  // The table is indexed by the enum's value, so its order must follow the enumerators; a new kind
  // needs its name at the same position.
  static constexpr std::string_view kNames[] = {
      "SignatureInvalid",      "ManifestInvalid",        "ArchitectureMismatch",
      "HostIncompatible",      "ContractIncompatible",   "DowngradeRejected",
      "ArchiveDigestMismatch", "ArchiveLayoutInvalid",   "ArchiveFileMismatch",
      "DiskSpaceInsufficient", "StoreIo",                "StoreStateInvalid"};
  return kNames[static_cast<std::size_t>(kind)];
}

SandboxImageErrorKind map_io_error_kind(int err) {
  // A missing entry or a file in place of a folder means the layout is not as expected; other
  // errors are failures of the system call.
  return err == ENOENT || err == ENOTDIR ? kStoreStateInvalid : kStoreIo;
}

ImageStatus require_real_directory(const fs::path& path, GuardSide side) {
  struct stat st {};
  int err = 0;
  // On the store side even a missing folder is kStoreIo, while on the other side it maps to
  // kStoreStateInvalid.
  if (!lstat_path(path, st, err))
    return fail_kind(side == GuardSide::kStore ? kStoreIo : map_io_error_kind(err));
  if (!is_real_directory(st)) return fail_kind(kStoreStateInvalid);
  return {};
}

// This compares paths as text and does not touch the disk. With `dir` as "/store", "/store/x"
// passes, while "/store/x/y", "/store/.." and "/store/x/" fail.
ImageStatus require_direct_child(const fs::path& dir, const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty() || !path.has_filename() || !normal_name(path.filename()))
    return fail_kind(kStoreStateInvalid);
  if (parent != dir) return fail_kind(kStoreStateInvalid);
  return {};
}

ImageResult<ChildDirectory> ensure_child_directory(const fs::path& dir, const fs::path& child,
                                                   bool create) {
  if (auto real = require_real_directory(dir, GuardSide::kStore); !real)
    return std::unexpected(real.error());
  if (auto direct = require_direct_child(dir, child); !direct)
    return std::unexpected(direct.error());
  struct stat st {};
  int err = 0;
  if (lstat_path(child, st, err)) {
    if (is_real_directory(st)) return ChildDirectory::kPresent;
    return fail_kind(kStoreStateInvalid);
  }
  // Only a clean "does not exist" may lead to creation; with any other error the state of the
  // child is unknown.
  if (err != ENOENT) return fail_kind(kStoreIo);
  if (!create) return ChildDirectory::kAbsent;
  if (::mkdir(child.c_str(), 0700) != 0) return fail_kind(kStoreIo);
  // The new folder is looked at again, because mkdir's success does not show what stands at the
  // path now.
  if (auto real = require_real_directory(child, GuardSide::kStore); !real)
    return std::unexpected(real.error());
  return ChildDirectory::kPresent;
}

ImageStatus remove_store_entry(const fs::path& dir, const fs::path& path, int* os_error) {
  if (auto real = require_real_directory(dir, GuardSide::kStore); !real) return real;
  if (auto direct = require_direct_child(dir, path); !direct) return direct;
  int error = 0;
  // `os_error` is written only for failed system calls; when one of the guards above refuses, the
  // caller's value stays as it was.
  const auto io_failure = [&](int err) {
    if (os_error) *os_error = err;
    return fail_kind(kStoreIo);
  };
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return io_failure(errno);
  struct stat st {};
  const std::string name = path.filename().native();
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // errno is saved before close, which may overwrite it.
    const int err = errno;
    ::close(dir_fd);
    // An entry that is already gone counts as removed, so the call can be repeated.
    if (err == ENOENT) return {};
    return io_failure(err);
  }
  const bool removed = remove_at(dir_fd, name.c_str(), error);
  ::close(dir_fd);
  if (!removed) return io_failure(error);
  return {};
}

ImageStatus require_path_within(const fs::path& root, const fs::path& path) {
  std::vector<fs::path> rest;
  // An empty remainder means the path is the root itself, which is refused.
  if (!remainder_below(root, path, rest) || rest.empty()) return fail_kind(kStoreStateInvalid);
  // ".." would climb back out of the root while every prefix still matches.
  for (const auto& name : rest)
    if (!normal_name(name)) return fail_kind(kStoreStateInvalid);
  fs::path at = root;
  struct stat st {};
  // Every component below the root is examined, since a link in the middle would lead elsewhere
  // just as one at the end would. The root itself is not checked here.
  for (const auto& name : rest) {
    at /= name;
    int err = 0;
    if (!lstat_path(at, st, err)) return fail_kind(map_io_error_kind(err));
    if (S_ISLNK(st.st_mode)) return fail_kind(kStoreStateInvalid);
  }
  // After the loop `st` still describes the last component, which must not be a folder.
  if (S_ISDIR(st.st_mode)) return fail_kind(kStoreStateInvalid);
  return {};
}

ImageResult<ImageDirectoryPin> pin_directory_chain(const fs::path& path) {
  if (!path.is_absolute() || path.has_root_name()) return fail_kind(kStoreStateInvalid);
  std::vector<fs::path> chain;
  fs::path at = path.root_path();
  chain.push_back(at);
  // For "/a/b" the chain becomes "/", "/a" and "/a/b". A trailing slash adds an empty last
  // element, which is refused as a name.
  for (auto it = std::next(path.begin()); it != path.end(); ++it) {
    if (!normal_name(*it) || !valid_windows_name(it->native())) return fail_kind(kStoreStateInvalid);
    at /= *it;
    chain.push_back(at);
  }
  ImageDirectoryPin pin;
  for (const auto& folder : chain) {
    // The entry itself: a link is opened as the link, and then fails the folder check.
    const int fd = ::open(folder.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail_kind(map_io_error_kind(errno));
    platform::FileHandle handle(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail_kind(kStoreIo);
    if (!S_ISDIR(st.st_mode)) return fail_kind(kStoreStateInvalid);
    // The handles are kept root first, so the last one belongs to the requested folder.
    pin.handles_.push_back(std::move(handle));
  }
  if (pin.handles_.empty()) return fail_kind(kStoreStateInvalid);
  // The volume of the pinned folder stands for the drive's volume.
  if (!has_persistent_acls(path)) return fail_kind(kStoreStateInvalid);
  return pin;
}

ImageResult<ImageDirectoryPin> open_pinned_file(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty() || !path.has_filename()) return fail_kind(kStoreStateInvalid);
  auto pin = pin_directory_chain(parent);
  if (!pin) return pin;
  // The file is opened relative to the pinned parent, so the folder path is not resolved a second
  // time. O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file check then
  // refuses.
  const int fd = ::openat(pin->last().fd(), path.filename().c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A link opened as itself would fail the plain-file check.
    if (errno == ELOOP) return fail_kind(kStoreStateInvalid);
    return fail_kind(map_io_error_kind(errno));
  }
  platform::FileHandle file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_kind(kStoreIo);
  // A second hard link would let the same content be reached and changed under another name, so
  // exactly one is required.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return fail_kind(kStoreStateInvalid);
  // The file joins its folders in the pin, so one object holds the whole chain open.
  pin->handles_.push_back(std::move(file));
  return pin;
}

}  // namespace nuvra::sandbox
