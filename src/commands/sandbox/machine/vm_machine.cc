// Sandbox machine bounds, readiness and creation.
#include "commands/sandbox/machine/vm_machine.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>

#include <boost/json.hpp>

#include "commands/sandbox/machine/desktop_component_install.h"
#include "platform/environment.h"
#include "platform/host_resources.h"
#include "platform/known_folders.h"
#include "platform/relative_file.h"
#include "platform/volume_info.h"
#include "storage/atomic_file.h"
#include "storage/audit_events.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::sandbox {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// The single machine id is the last folder of the machine path, the audit scope id and what
// check_machine_ready returns, so changing it would make these functions look for existing
// machines in another folder.
constexpr std::string_view kMachineId = "my-computer";

// A file that does not open and one that does not parse both give nullopt, so the caller cannot
// tell them apart. Syntax errors land in `ec` instead of being thrown.
std::optional<json::value> read_json_file(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  auto value = json::parse(text.str(), ec);
  if (ec) return std::nullopt;
  return value;
}

// A disk that has not been built yet counts as 0 bytes here, which lets the status code ask for
// sizes without checking for existence first.
std::uint64_t size_or_zero(const fs::path& path) {
  return regular_file_size_in(path.parent_path(), path.filename().string());
}

// Makes one level of folder, so the parent must already exist. The entry itself is examined, not
// what it points to: a link to a folder is refused rather than followed.
std::expected<void, std::string> create_machine_folder(const fs::path& folder) {
  std::error_code ec;
  const auto status = fs::symlink_status(folder, ec);
  if (status.type() == fs::file_type::directory) return {};
  if (status.type() != fs::file_type::not_found)
    return std::unexpected(std::string("sandbox_machine_unavailable"));
  // create_directory returns false without an error when the folder is already there, for example
  // made by another process since the check above; that counts as success.
  if (!fs::create_directory(folder, ec) && ec)
    return std::unexpected(std::string("sandbox_machine_unavailable"));
  return {};
}

// Accepts a local, writable volume whose file system name is NTFS or ReFS, whatever its letter
// case. When no facts about the volume can be had, it is refused like an unsuitable one.
std::expected<void, std::string> check_store_volume(const fs::path& folder) {
  const auto facts = platform::volume_info().facts(folder);
  if (!facts || !facts->local || facts->read_only)
    return std::unexpected(std::string("sandbox_machine_unavailable"));
  const std::string name = ascii_lowercase(facts->file_system_name);
  if (name != "ntfs" && name != "refs")
    return std::unexpected(std::string("sandbox_machine_unavailable"));
  return {};
}

}  // namespace

// A result of 0 can mean an empty file, a missing one or something that is not a regular file, so
// a caller that needs the difference has to check for it.
std::uint64_t regular_file_size_in(const fs::path& base, std::string_view relative) {
  const fs::path joined = base / fs::path(relative);
  struct stat info {};
  // Links stand for the reparse points that are never counted.
  if (::lstat(joined.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  return static_cast<std::uint64_t>(info.st_size);
}

namespace {

const std::string kUnavailable = "sandbox_machine_unavailable";
// The order is part of the snapshot format: copy_machine_disks returns its digests in this order
// and they are compared with the stored list element by element. Reordering or adding a disk would
// make existing snapshots fail verification.
constexpr std::array<const char*, 2> kDisks = {"system.vhdx", "home.vhdx"};

std::unexpected<std::string> unavailable() { return std::unexpected(kUnavailable); }

// Closes a descriptor on every path out of a routine.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Hands the descriptor over, leaving -1 so the destructor closes nothing. It is used where the
  // result of close itself is checked and where a directory stream has taken the descriptor over.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Folder handles held for one routine.
struct HeldChain {
  // Takes ownership of the descriptors: they are closed when this object goes, so the caller must
  // not close them too.
  explicit HeldChain(std::vector<int> held) : fds(std::move(held)) {}
  std::vector<int> fds;
  HeldChain(const HeldChain&) = delete;
  ~HeldChain() {
    for (int fd : fds) ::close(fd);
  }
  int back() const { return fds.back(); }
  // Needs at least two handles. A chain from open_link_free_dir_chain has them, the root plus one
  // or more named folders, because that function fails for a path that names no folder.
  int parent() const { return fds[fds.size() - 2]; }
};

// The entry itself is looked at, so a link whose target is gone still counts as existing.
bool entry_exists(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Every folder from the file system root down to `path`, opened one name at a time through no
// link; the handles are held so the caller works below folders that are what they were.
std::expected<std::vector<int>, std::string> open_link_free_dir_chain(const fs::path& path) {
  if (!path.is_absolute()) return unavailable();
  std::vector<int> chain;
  // Plain ints close nothing by themselves, so the failure paths go through here to close the
  // copies made so far.
  const auto fail = [&chain]() {
    for (int fd : chain) ::close(fd);
    return unavailable();
  };
  // The walk holds its own handles; the chain keeps copies of them.
  std::vector<platform::FileHandle> walk;
  auto root = platform::open_file_system_root();
  if (!root) return fail();
  walk.push_back(std::move(*root));
  bool named = false;
  for (const fs::path& part : path.relative_path()) {
    const std::string name = part.string();
    if (name.empty()) continue;  // a trailing separator
    // Dot names are refused rather than resolved, so each handle in the chain is the child of the
    // one before it. HeldChain::parent relies on that.
    if (name == "." || name == "..") return fail();
    platform::RelativeOpen how;
    how.kind = platform::RelativeKind::kDirectory;
    how.same_mount = false;
    auto child = platform::open_relative(walk.back(), name, how);
    if (!child) return fail();
    // The status is taken from the opened handle, not from the name, so the folder checked is the
    // one the walk continues from.
    auto status = platform::entry_status(*child);
    if (!status || !status->is_directory || status->is_reparse_point) return fail();
    walk.push_back(std::move(*child));
    named = true;
  }
  for (const auto& handle : walk) {
    // The close-on-exec flag is set in the same step as the copy, so a program spawned at that
    // moment does not inherit the folder handle.
    const int copy = ::fcntl(handle.fd(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return fail();
    chain.push_back(copy);
  }
  // A path that is just the root gives a chain of one handle, which would leave HeldChain::parent
  // with no element to return.
  if (!named) return fail();
  return chain;
}

// A regular file with exactly one name, not a link.
bool is_plain_file(int fd) {
  // The open descriptor is asked, not the name, so what is checked is the very file the caller
  // goes on to use.
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

bool sync_dir(int dir) {
  // A descriptor opened with O_PATH cannot be flushed, so the folder is opened again through "."
  // for reading and that descriptor is synced.
  Fd real(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return real.get() >= 0 && ::fsync(real.get()) == 0;
}

std::expected<void, std::string> remove_file(int dir, const std::string& name) {
  // A file that is already gone counts as removed. This is what lets finish_delete and
  // apply_pending_update run again over steps they completed before being interrupted.
  if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  return unavailable();
}

// Empties a folder but leaves the folder itself to the caller. The names are read in full and the
// stream closed before the first removal, because deleting while listing can make entries be
// skipped or repeated. It stops at the first failure and leaves the rest of the tree in place.
bool remove_tree_below(int dir) {
  Fd listing(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (listing.get() < 0) return false;
  // On success the stream owns the descriptor and closedir closes it, so `listing` has to give it
  // up or it would be closed twice. On failure `listing` still owns it.
  DIR* d = ::fdopendir(listing.get());
  if (d == nullptr) return false;
  (void)listing.release();
  std::vector<std::pair<std::string, bool>> entries;
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // cleared before each call and read before closedir can change it.
  for (const dirent* e; (errno = 0, e = ::readdir(d)) != nullptr;) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ::closedir(d);
      return false;
    }
    // Since links were not followed, a link to a folder is recorded as a non-folder. It is then
    // unlinked as an entry and its target is left alone.
    entries.emplace_back(name, S_ISDIR(st.st_mode));
  }
  const bool listed = errno == 0;
  ::closedir(d);
  if (!listed) return false;
  for (const auto& [name, is_dir] : entries) {
    if (is_dir) {
      // If the folder was swapped for a link after the listing, O_NOFOLLOW makes this open fail
      // instead of descending into the link's target.
      Fd child(::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child.get() < 0 || !remove_tree_below(child.get()) ||
          ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0)
        return false;
    } else if (::unlinkat(dir, name.c_str(), 0) != 0) {
      return false;
    }
  }
  return true;
}

// A missing tree is removed; anything but a plain folder is refused.
std::expected<void, std::string> remove_tree(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? std::expected<void, std::string>{} : unavailable();
  if (!S_ISDIR(st.st_mode)) return unavailable();
  Fd tree(::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (tree.get() < 0 || !remove_tree_below(tree.get()) ||
      ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0)
    return unavailable();
  return {};
}

// Write-through: both folders are flushed once the name has moved.
std::expected<void, std::string> rename_entry(int from_dir, const std::string& from, int to_dir,
                                              const std::string& to, bool replace) {
  // Without `replace`, the check for an existing target and the move are one kernel operation, so
  // nothing can appear between them. With it, the old target gives way to the new one in a single
  // step.
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), replace ? 0 : RENAME_NOREPLACE) !=
      0)
    return unavailable();
  // A failed flush is reported although the name has already moved, so after an error the caller
  // cannot assume that the old name is still there.
  if (!sync_dir(to_dir) || (from_dir != to_dir && !sync_dir(from_dir))) return unavailable();
  return {};
}

// A write may take less than it was given: if 4 of 10 bytes are accepted, the remaining 6 go to
// the next call. A write that accepts nothing counts as failure, which keeps the loop from
// spinning.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A new file (an existing one is an error) holding the pretty record, flushed to disk.
std::expected<void, std::string> write_record_file(int dir, const std::string& name,
                                                   const MachineRecord& record) {
  Fd out(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return unavailable();
  // The result of close is checked as well because some file systems report a late write error
  // there. If an earlier step fails, the destructor of `out` closes the descriptor, but the
  // partial file stays behind.
  if (!write_all(out.get(), nuvra::to_json_text(record, ::nuvra::json::Style::kPretty)) ||
      ::fsync(out.get()) != 0 || ::close(out.release()) != 0)
    return unavailable();
  return {};
}

// ".prepare-<disk>": the disk is built from the machine's image before the next boot.
std::expected<void, std::string> create_prepare_marker(int dir, const std::string& disk) {
  // For "system.vhdx" the marker is ".prepare-system.vhdx". Only its presence carries meaning; the
  // file stays empty.
  const std::string name = ".prepare-" + disk;
  Fd made(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (made.get() >= 0) {
    if (::fsync(made.get()) != 0 || ::close(made.release()) != 0) return unavailable();
    return sync_dir(dir) ? std::expected<void, std::string>{} : unavailable();
  }
  if (errno != EEXIST) return unavailable();
  // A marker left by an earlier attempt is accepted, so creating a machine or applying an update
  // can be repeated. It must be an empty regular file with one name; anything else there is
  // refused.
  Fd existing(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (existing.get() < 0 || !is_plain_file(existing.get()) || ::fstat(existing.get(), &st) != 0 ||
      st.st_size != 0)
    return unavailable();
  return {};
}

// Either the full list or an error comes back, never a partial list. The names are in whatever
// order the file system gives them, so callers must not rely on sorting.
std::expected<std::vector<std::string>, std::string> list_names(int dir) {
  Fd listing(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (listing.get() < 0) return unavailable();
  DIR* d = ::fdopendir(listing.get());
  if (d == nullptr) return unavailable();
  (void)listing.release();
  std::vector<std::string> names;
  for (const dirent* e; (errno = 0, e = ::readdir(d)) != nullptr;) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const bool listed = errno == 0;
  ::closedir(d);
  if (!listed) return unavailable();
  return names;
}

// The name of the service's folder under Program Files: 1 to 100 bytes of letters, digits,
// space, "-" and "_", no space at either end.
bool is_service_folder_name(std::string_view name) {
  // No dot and no path separator is in the permitted set, so "..", "a/b" and "a.b" all fail. The
  // name can therefore be joined to the Program Files path as exactly one folder.
  if (name.empty() || name.size() > 100 || name.front() == ' ' || name.back() == ' ') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    // The cast is needed because isalnum is undefined for negative values, which a plain char can
    // hold for bytes above 127.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == ' ' || c == '-' || c == '_';
  });
}

// Lower case is required because the run id is compared with folder names byte for byte. A capital
// letter would miss the folder of a live run, and its marker would be taken for a stale one.
bool is_lower_uuid(std::string_view text) {
  return text.size() == 36 && is_uuid(text) &&
         std::none_of(text.begin(), text.end(),
                      [](char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; });
}

// ".hcs-<run id>.<service folder>" markers: a live run keeps the machine running, a stale
// marker goes.
std::expected<void, std::string> settle_run_markers(int dir) {
  // In a 32-bit process on 64-bit Windows, ProgramFiles names the x86 folder while ProgramW6432
  // names the 64-bit one, so the latter is asked first.
  std::optional<std::string> program_files = platform::env_text("ProgramW6432");
  if (!program_files) program_files = platform::env_text("ProgramFiles");
  // Where neither variable exists, the folder the service itself is installed under.
  if (!program_files) {
    if (auto folder = platform::known_folders().program_files_x64()) {
      program_files = folder->string();
    }
  }
  if (!program_files) return unavailable();
  auto names = list_names(dir);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    if (!is_valid_utf8(name) || name.size() < 5 || !name.starts_with(".hcs-")) continue;
    // In a well-formed name a 36-character run id follows the five bytes of ".hcs-", so the first
    // dot stands at index 36 of `rest`. A second dot would end up in the folder part and be
    // refused there.
    const std::string_view rest = std::string_view(name).substr(5);
    const std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return unavailable();
    const std::string run_id(rest.substr(0, dot));
    const std::string folder(rest.substr(dot + 1));
    // A marker that cannot be understood stops the open instead of being deleted, since it might
    // belong to a live run.
    if (!is_lower_uuid(run_id) || !is_service_folder_name(folder)) return unavailable();
    const fs::path runs = fs::path(*program_files) / folder / "project-runs";
    std::error_code ec;
    // If "project-runs" does not exist, there can be no run folder in it: the loop is skipped and
    // the marker is removed as stale.
    fs::directory_iterator it(runs, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return unavailable();
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      // A folder named after the run id is the sign of a live run. Stale markers handled earlier
      // in the loop are already gone by then, which does no harm to the next attempt.
      if (it->path().filename().string() == run_id)
        return std::unexpected(std::string("sandbox_machine_running"));
    }
    // An error in the middle of the listing means the run might still be there, so the marker is
    // kept and the open fails.
    if (ec && ec != std::errc::no_such_file_or_directory) return unavailable();
    if (auto removed = remove_file(dir, name); !removed) return removed;
  }
  return {};
}

// The rest of a delete whose record was moved to ".deleting".
std::expected<void, std::string> finish_delete(int dir) {
  // ".deleting" is the former "machine.json" and is removed last. If the process is killed at an
  // earlier step, the name is still there and the next open goes through the whole removal again.
  if (!entry_exists(dir, ".deleting")) return {};
  if (auto removed = remove_tree(dir, "snapshots"); !removed) return removed;
  for (const char* disk : kDisks) {
    // Four prefixes and two disks give eight names, from "system.vhdx" to ".creating-home.vhdx".
    // Most need not exist, as remove_file accepts an absent file.
    for (const char* prefix : {"", ".prepare-", ".initial-", ".creating-"}) {
      if (auto removed = remove_file(dir, std::string(prefix) + disk); !removed) return removed;
    }
  }
  return remove_file(dir, ".deleting");
}

// Installs what ".pending-update" holds; each step looks for its source first, so applying
// the same update again after a crash completes it.
std::expected<void, std::string> apply_pending_update(const fs::path& machine_dir, int dir) {
  if (!entry_exists(dir, ".pending-update")) return {};
  {
    auto chain = open_link_free_dir_chain(machine_dir / ".pending-update");
    if (!chain) return std::unexpected(chain.error());
    // The handles live in an inner scope, so those on ".pending-update" are closed before that
    // folder is renamed and removed below.
    const HeldChain held(std::move(*chain));
    const int pending = held.back();
    for (const char* disk : kDisks) {
      std::expected<void, std::string> step;
      if (entry_exists(pending, disk)) {
        // The marker must go before the disk moves in. In the other order, a kill between the two
        // steps would leave the new disk marked for building, and the next run, finding no disk in
        // the pending folder, would not clear the marker.
        step = remove_file(dir, std::string(".prepare-") + disk);
        if (step) step = rename_entry(pending, disk, dir, disk, true);
      }
      const std::string remove_marker = std::string("remove-") + disk;
      if (step && entry_exists(pending, remove_marker)) {
        // The "remove-" file stays in the pending folder through both steps, so a rerun repeats
        // them: the missing disk counts as removed and the existing empty marker is accepted.
        step = remove_file(dir, disk);
        if (step) step = create_prepare_marker(dir, disk);
      }
      if (!step) return step;
    }
    // The record moves in after the disks. On a rerun it may already have been moved, hence the
    // check for its presence.
    if (entry_exists(pending, "machine.json")) {
      if (auto record = rename_entry(pending, "machine.json", dir, "machine.json", true); !record)
        return record;
    }
  }
  // Moving the folder away ends the update in one step. If the deletion after it is cut short, the
  // next open finds the remains under ".stage-update" and discards them instead of applying them.
  if (auto moved = rename_entry(dir, ".pending-update", dir, ".stage-update", false); !moved)
    return moved;
  return remove_tree(dir, ".stage-update");
}

}  // namespace

fs::path sandbox_machines_dir(const fs::path& storage_root) {
  return storage_root / "runtime" / "sandbox-vm" / "desktop" / "runtime" / "sandbox-vm" /
         "machines" / std::string(kMachineId);
}

// The identity returned here is stored in a new machine's record and later compared with it to
// tell whether the installed image has changed.
std::optional<std::string> installed_desktop_component(const fs::path& storage_root) {
  auto image = installed_sandbox_image(storage_root / "runtime" / "sandbox-vm" / "desktop");
  if (!image) return std::nullopt;
  return std::move(image->identity);
}

// `lock` may be -1. lock_and_recover_machine builds the claim before testing the lock, so that its
// early returns release the folder handles through the destructor.
MachineClaim::MachineClaim(std::vector<int> chain, int lock)
    : chain_(std::move(chain)), lock_(lock) {}
MachineClaim::MachineClaim(MachineClaim&& other) noexcept
    : chain_(std::move(other.chain_)), lock_(std::exchange(other.lock_, -1)) {
  // A moved-from vector is only promised to be in some valid state, so it is emptied explicitly.
  // With lock_ at -1 as well, the destructor of `other` closes nothing and the new claim keeps the
  // lock.
  other.chain_.clear();
}
MachineClaim::~MachineClaim() {
  if (lock_ >= 0) {
    // A child spawned meanwhile shares the descriptor until its exec closes it, which would
    // keep the lock after our close; unlocking first ends the claim at once.
    ::flock(lock_, LOCK_UN);
    ::close(lock_);
  }
  for (int fd : chain_) ::close(fd);
}

// An id is "snap-" and 12 hex digits, 5 + 12 = 17 characters, such as "snap-3f2a9c107b4e". Capital
// digits pass too, although the ids made here are lower case. No separator can occur, so an id can
// serve as a single folder name.
bool is_snapshot_id(std::string_view name) {
  if (name.size() != 17 || !name.starts_with("snap-")) return false;
  return std::all_of(name.begin() + 5, name.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

namespace {

// Removes ".copying" and every snapshot-named folder the record does not name.
std::expected<void, std::string> prune_snapshot_dirs(const fs::path& machine_dir, int dir,
                                                     const MachineRecord& record) {
  if (!entry_exists(dir, "snapshots")) return {};
  auto chain = open_link_free_dir_chain(machine_dir / "snapshots");
  if (!chain) return std::unexpected(chain.error());
  const HeldChain held(std::move(*chain));
  std::expected<void, std::string> result;
  auto names = list_names(held.back());
  if (!names) result = std::unexpected(names.error());
  // The loop ends at the first removal that fails, and that error is returned; folders removed
  // before it stay removed.
  for (std::size_t i = 0; result && names && i < names->size(); ++i) {
    const std::string& name = (*names)[i];
    // Neither the staging folder nor a snapshot id: such a name is not ours to remove.
    if (!is_valid_utf8(name)) continue;
    // The record decides which snapshots exist. This drops the folder of a snapshot that was
    // copied but whose record was not saved, as well as the folder of one pushed out of the list
    // by a newer snapshot.
    const bool listed = std::any_of(record.snapshots.begin(), record.snapshots.end(),
                                    [&](const SnapshotRecord& s) { return s.id == name; });
    if (name == ".copying" || (is_snapshot_id(name) && !listed))
      result = remove_tree(held.back(), name);
  }
  return result;
}

// A missing file, a link, a file over 65,536 bytes and malformed JSON all give nullopt, so callers
// treat an unreadable record like an absent one.
std::optional<MachineRecord> read_record_at(int dir) {
  Fd in(::openat(dir, "machine.json", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (in.get() < 0 || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 65'536)
    return std::nullopt;
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // The limit is tested again while reading, because the file can grow after the size check
    // above.
    if (text.size() > 65'536) return std::nullopt;
  }
  auto record = nuvra::from_json_text<MachineRecord>(text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

}  // namespace

namespace {

// The machine commands tell a machine folder never made from one that does not open.
std::expected<MachineClaim, std::string> open_machine_for_command(const fs::path& machine_dir) {
  std::error_code ec;
  // The entry itself is examined, so a link at this path is not reported as a missing machine. It
  // goes on to the open, which refuses links.
  if (fs::symlink_status(machine_dir, ec).type() == fs::file_type::not_found)
    return std::unexpected(std::string("sandbox_machine_missing"));
  return lock_and_recover_machine(machine_dir);
}

}  // namespace

// Each command that changes an existing machine starts here. The folder is opened, the lock taken
// and live runs ruled out; only then is interrupted work settled: an unfinished delete, a
// committed update, leftover staging and unlisted snapshots. The returned claim owns the lock and
// the folder handles, so it has to outlive the work done under it.
std::expected<MachineClaim, std::string> lock_and_recover_machine(const fs::path& machine_dir) {
  auto chain = open_link_free_dir_chain(machine_dir);
  if (!chain) return std::unexpected(chain.error());
  // The number stays valid after the chain is moved into the claim below, because the move passes
  // ownership on without closing anything.
  const int dir = chain->back();
  const int lock = ::openat(dir, "lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  MachineClaim claim(std::move(*chain), lock);
  if (lock < 0 || !is_plain_file(lock)) return unavailable();
  int locked;
  // A busy lock gives an answer at once instead of waiting. The lock belongs to this particular
  // open of the file, so a second claim attempted within the same process is refused too and
  // reports the machine as running.
  do locked = ::flock(lock, LOCK_EX | LOCK_NB);
  while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(std::string("sandbox_machine_running"));
    return unavailable();
  }
  // This has to come before the recovery steps, which delete and replace disks that a live run
  // could be using.
  if (auto settled = settle_run_markers(dir); !settled) return std::unexpected(settled.error());
  if (auto finished = finish_delete(dir); !finished) return std::unexpected(finished.error());
  if (auto applied = apply_pending_update(machine_dir, dir); !applied)
    return std::unexpected(applied.error());
  // A staging folder that was not renamed to ".pending-update" belongs to an update that was not
  // committed, so it is thrown away.
  if (auto dropped = remove_tree(dir, ".stage-update"); !dropped)
    return std::unexpected(dropped.error());
  // Without a readable record there is no list to compare with, so snapshot folders are left alone
  // rather than all being taken for unlisted.
  if (const auto record = read_record_at(dir)) {
    if (auto pruned = prune_snapshot_dirs(machine_dir, dir, *record); !pruned)
      return std::unexpected(pruned.error());
  }
  return claim;
}

// Takes no lock and performs no recovery. A caller that means to change the record and write it
// back needs the claim before reading, or it could overwrite a change made in between.
std::optional<MachineRecord> read_sandbox_machine_record(const fs::path& machine_dir) {
  Fd dir(::open(machine_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::nullopt;
  return read_record_at(dir.get());
}

std::expected<MachineRecord, std::string> require_sandbox_machine_record(
    const fs::path& machine_dir) {
  // An unreadable record is reported with the same code as a missing one.
  auto record = read_sandbox_machine_record(machine_dir);
  if (!record) return std::unexpected(std::string("sandbox_machine_missing"));
  return std::move(*record);
}

// Expects the caller to hold the claim, as it takes no lock itself. The text is written to a
// separate name and then renamed over the old record, so a reader finds either the old record or
// the new one, not half of one.
std::expected<void, std::string> save_machine_record(const fs::path& machine_dir,
                                                     const MachineRecord& record) {
  auto chain = open_link_free_dir_chain(machine_dir);
  if (!chain) return std::unexpected(chain.error());
  const HeldChain held(std::move(*chain));
  const int dir = held.back();
  // A part file left by an interrupted save has to go first, because write_record_file refuses a
  // name that exists.
  if (auto removed = remove_file(dir, "machine.json.part"); !removed) return removed;
  if (auto written = write_record_file(dir, "machine.json.part", record); !written) return written;
  if (auto moved = rename_entry(dir, "machine.json.part", dir, "machine.json", true); !moved)
    return moved;
  // Pruning waits until the new record is in place. Done earlier, a kill could leave the old
  // record naming a snapshot whose folder is gone. An error from this step is returned although
  // the record has already been saved.
  return prune_snapshot_dirs(machine_dir, dir, record);
}

std::expected<void, std::string> commit_machine_update(const fs::path& machine_dir,
                                                       const fs::path& stage_dir,
                                                       const MachineRecord& record) {
  // The path must be exactly this one, because held.parent() is used as the machine folder and the
  // rename below goes by the fixed name ".stage-update".
  if (stage_dir != machine_dir / ".stage-update") return unavailable();
  auto chain = open_link_free_dir_chain(stage_dir);
  if (!chain) return std::unexpected(chain.error());
  const HeldChain held(std::move(*chain));
  const int stage = held.back();
  const int dir = held.parent();
  // The record joins the staged disks before the rename, so all parts of the update become pending
  // together.
  if (auto written = write_record_file(stage, "machine.json", record); !written) return written;
  // The commit point: from here the next open rolls the update forward.
  if (auto moved = rename_entry(dir, ".stage-update", dir, ".pending-update", false); !moved)
    return moved;
  // If this fails, the update is still committed: the pending folder remains and the next open
  // continues it. An error here therefore does not mean that the old state was kept.
  if (auto applied = apply_pending_update(machine_dir, dir); !applied) return applied;
  return prune_snapshot_dirs(machine_dir, dir, record);
}

std::expected<void, std::string> delete_machine(const fs::path& machine_dir) {
  auto claim = open_machine_for_command(machine_dir);
  if (!claim) return std::unexpected(claim.error());
  // Checked under the claim, after recovery may have finished an earlier delete. A record that
  // cannot be read counts as missing, and nothing is removed.
  if (!read_record_at(claim->folder())) return std::unexpected(std::string("sandbox_machine_missing"));
  // From here the machine is absent; a kill during the removal is finished at the next open.
  if (auto moved = rename_entry(claim->folder(), "machine.json", claim->folder(), ".deleting", false);
      !moved)
    return moved;
  // The machine folder and its lock file stay, so a new machine can be created in the same place.
  return finish_delete(claim->folder());
}

// Finds out by trying to take the claim and dropping it on return, so asking also carries out
// recovery. Called while this process holds the claim, it would answer true. A folder that does
// not exist is answered first, without an attempt to open it.
bool is_sandbox_machine_running(const fs::path& machine_dir) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(machine_dir, ec))) return false;
  auto claim = lock_and_recover_machine(machine_dir);
  return !claim && claim.error() == "sandbox_machine_running";
}

namespace {

struct DiskDigest {
  std::uint64_t bytes = 0;
  std::string sha256;
  friend bool operator==(const DiskDigest&, const DiskDigest&) = default;
};
// These keys are what "checksums.json" holds for each disk, so renaming them would affect the
// reading of existing snapshots.
NUVRA_RECORD(DiskDigest, "DiskDigest", field("bytes", &T::bytes), field("sha256", &T::sha256))

// The first 12 of a fresh UUID's 32 lower-case digits.
std::string snapshot_id_digits() {
  // For "3F2A9C10-7B4E-4..." the result is "3f2a9c107b4e": the first two groups without the dash,
  // 8 + 4 digits. The version digit of the UUID comes 13th and so falls outside.
  std::string digits;
  for (char c : new_uuid_v4())
    if (c != '-') digits.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return digits.substr(0, 12);
}

// Reads `fd` from where it stands to the end through SHA-256; false on a read failure.
bool hash_to_end(int fd, Sha256Hasher& hasher, std::uint64_t& bytes, std::vector<char>& buffer,
                 int copy_to = -1) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    bytes += static_cast<std::uint64_t>(n);
    // Each chunk is written out in full before the next read reuses the buffer. With copy_to at -1
    // the loop is skipped and the data is just hashed, which is how the read-back pass uses this
    // function.
    for (ssize_t written = 0; copy_to >= 0 && written < n;) {
      const ssize_t w =
          ::write(copy_to, buffer.data() + written, static_cast<std::size_t>(n - written));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      written += w;
    }
  }
}

// Copies one disk to a new file, hashing on the way, flushes it and proves the copy by
// reading it back.
std::expected<DiskDigest, std::string> copy_disk(int in, const fs::path& to) {
  const std::string failed = "sandbox_machine_copy_failed";
  // Opened for reading as well as writing, because the same descriptor is rewound and read back
  // after the flush.
  const int out = ::open(to.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return std::unexpected(failed);
  std::vector<char> buffer(65536);
  Sha256Hasher source_hash, copy_hash;
  std::uint64_t copied = 0, read_back = 0;
  struct stat st {};
  // The order carries the proof: copy and hash, flush, rewind, hash what the new file returns,
  // then take the source's size as it is at the end. The first failing step skips the others.
  bool ok = hash_to_end(in, source_hash, copied, buffer, out) && ::fsync(out) == 0 &&
            ::lseek(out, 0, SEEK_SET) == 0 && hash_to_end(out, copy_hash, read_back, buffer) &&
            ::fstat(in, &st) == 0;
  // close stands on the left so that it runs even when `ok` is already false; the other way round,
  // a failed copy would leak the descriptor.
  ok = ::close(out) == 0 && ok;
  if (!ok) return std::unexpected(failed);
  DiskDigest digest{read_back, source_hash.hex_final()};
  // The size check catches a source that grew after its end was reached: with 10 bytes copied and
  // the source now at 12, the hashes agree but the copy is refused.
  if (copy_hash.hex_final() != digest.sha256 || read_back != static_cast<std::uint64_t>(st.st_size))
    return std::unexpected(failed);
  return digest;
}

std::uint64_t disks_bytes(const fs::path& folder) {
  std::uint64_t total = 0;
  for (const char* disk : kDisks) {
    const std::uint64_t size = size_or_zero(folder / disk);
    // The sum stops at the largest value instead of wrapping round to a small one. The test
    // subtracts from the maximum because the addition itself could overflow.
    total = size > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + size;
  }
  return total;
}

std::expected<std::vector<DiskDigest>, std::string> copy_machine_disks(const fs::path& from,
                                                                       const fs::path& to) {
  const std::string failed = "sandbox_machine_copy_failed";
  std::vector<std::unique_ptr<Fd>> sources;
  std::uint64_t total = 0;
  // All disks are opened and measured before the first copy starts, so a missing disk or a lack of
  // space is found with nothing written. The copies are later made from these same open
  // descriptors.
  for (const char* disk : kDisks) {
    auto fd =
        std::make_unique<Fd>(::open((from / disk).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    // A disk with a second name could change under the copy through that name.
    if (fd->get() < 0 || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_nlink != 1)
      return std::unexpected(failed);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > std::numeric_limits<std::uint64_t>::max() - total) return std::unexpected(failed);
    total += size;
    sources.push_back(std::move(fd));
  }
  const auto free = platform::volume_info().free_bytes(to);
  if (!free) return std::unexpected(failed);
  // Free space equal to the total is accepted; one byte less is refused with its own code, so the
  // user can be told the reason.
  if (*free < total) return std::unexpected(std::string("sandbox_machine_disk_space"));
  std::vector<DiskDigest> digests;
  for (std::size_t i = 0; i < kDisks.size(); ++i) {
    auto copied = copy_disk(sources[i]->get(), to / kDisks[i]);
    if (!copied) return std::unexpected(copied.error());
    digests.push_back(std::move(*copied));
  }
  return digests;
}

// A fresh staging folder: whatever an interrupted run left there is dropped first.
std::expected<void, std::string> fresh_folder(const fs::path& folder, const std::string& code) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  // create_directory returning false means that the folder is there again after its removal. That
  // is an error here, as the caller needs a folder it has just made itself.
  if (ec || !fs::create_directory(folder, ec) || ec) return std::unexpected(code);
  return {};
}

}  // namespace

// Copies a snapshot's disks into `destination` and proves them against the snapshot's
// "checksums.json"; the destination is left as the copy left it.
std::expected<void, std::string> copy_and_verify_snapshot_disks(const fs::path& source,
                                                                const fs::path& destination) {
  const std::string failed = "sandbox_machine_copy_failed";
  auto chain = open_link_free_dir_chain(source);
  if (!chain) return unavailable();
  const HeldChain held(std::move(*chain));
  const int fd = ::openat(held.back(), "checksums.json", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(failed);
  const Fd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(failed);
  // A second name could be changed behind the check.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return unavailable();
  if (st.st_size > 1024) return std::unexpected(failed);
  std::string text;
  // One byte larger than the limit, so a single read is enough to show that the file is too long.
  char buffer[1025];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(failed);
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > 1024) return std::unexpected(failed);
  }
  auto stored = nuvra::from_json_text<std::vector<DiskDigest>>(text);
  if (!stored) return std::unexpected(failed);
  // The copy is made first and judged afterwards, so a mismatch leaves files in the destination.
  // restore_sandbox_machine removes its staging folder in that case.
  auto copied = copy_machine_disks(source, destination);
  if (!copied) return std::unexpected(copied.error());
  // The number of disks, their order, sizes and hashes must all match what was stored when the
  // snapshot was taken, which catches a disk that has changed since then.
  if (*copied != *stored) return std::unexpected(failed);
  return {};
}

MachineStatus build_sandbox_machine_status(const fs::path& machine_dir,
                                           const std::optional<std::string>& installed_image) {
  MachineStatus out;
  out.available = installed_image.has_value();
  out.limits = recommended_vm_performance();
  // Asked before the record is read, because the check also completes interrupted work; the fields
  // below then show the state after recovery. It also means that the caller must not be holding
  // the claim.
  out.running = is_sandbox_machine_running(machine_dir);
  if (auto record = read_sandbox_machine_record(machine_dir)) {
    out.exists = true;
    out.created_at = record->created_at;
    out.snapshots = record->snapshots;
    out.performance = record->performance;
    // With no image installed this is false, since there is nothing to compare the record with;
    // `available` tells that case apart.
    out.image_changed = installed_image && record->image_identity != *installed_image;
  }
  out.system_bytes = size_or_zero(machine_dir / "system.vhdx");
  out.home_bytes = size_or_zero(machine_dir / "home.vhdx");
  // A snapshot copies both disks in full, so their combined size is the space it needs.
  out.snapshot_copy_budget_bytes = disks_bytes(machine_dir);
  return out;
}

MachineStatus machine_store_status(const fs::path& storage_root) {
  return build_sandbox_machine_status(sandbox_machines_dir(storage_root),
                                      installed_desktop_component(storage_root));
}

// The errors come in a fixed order: no installed image, no machine, then a machine made from
// another image. Success returns the machine id.
std::expected<std::string, std::string> check_machine_ready(const fs::path& storage_root) {
  if (!installed_desktop_component(storage_root))
    return std::unexpected(std::string("sandbox_desktop_not_installed"));
  const auto status = machine_store_status(storage_root);
  if (!status.exists) return std::unexpected(std::string("sandbox_machine_missing"));
  if (status.image_changed) return std::unexpected(std::string("sandbox_machine_image_changed"));
  return std::string(kMachineId);
}

std::expected<void, std::string> ensure_machine_stopped(const fs::path& storage_root) {
  if (auto ready = check_machine_ready(storage_root); !ready) return std::unexpected(ready.error());
  // The answer holds for this moment only, as no lock is kept after the return. The commands that
  // change a machine therefore still take the claim themselves.
  if (machine_store_status(storage_root).running)
    return std::unexpected(std::string("sandbox_machine_running"));
  return {};
}

void record_sandbox_audit(std::string_view scope_kind, std::string_view scope_id,
                          std::string_view event_type, std::string_view summary,
                          json::value details) {
  storage::AuditEventInput event;
  event.tenant_id = "local";
  event.actor_type = "user";
  event.actor_id = "local";
  event.event_type = std::string(event_type);
  event.scope_kind = std::string(scope_kind);
  event.scope_id = std::string(scope_id);
  event.severity = "info";
  event.message = std::string(summary);
  event.details = std::move(details);
  event.occurred_at = now_rfc3339();
  // The change stands once it is written; a lost audit row does not undo it.
  (void)storage::record_audit_event(event);
}

void record_sandbox_machine_audit(std::string_view event_type, std::string_view summary,
                                  json::value details) {
  record_sandbox_audit("sandbox_machine", kMachineId, event_type, summary, std::move(details));
}

std::expected<MachineStatus, std::string> create_sandbox_machine(const fs::path& storage_root) {
  const auto component = installed_desktop_component(storage_root);
  if (!component) return std::unexpected(std::string("sandbox_desktop_not_installed"));
  const fs::path machine = sandbox_machines_dir(storage_root);
  const fs::path machines = machine.parent_path();
  const fs::path store = machines.parent_path();
  if (machine.empty() || machines.empty() || store.empty())
    return std::unexpected(std::string("sandbox_machine_unavailable"));
  if (auto v = check_store_volume(store); !v) return std::unexpected(v.error());
  if (auto made = create_machine_folder(machines); !made) return std::unexpected(made.error());
  // Checked again because a "machines" folder that already existed could be on a different volume
  // from the store above it.
  if (auto v = check_store_volume(machines); !v) return std::unexpected(v.error());
  if (auto made = create_machine_folder(machine); !made) return std::unexpected(made.error());
  {
    // The enclosing block releases the claim before machine_store_status is called at the end.
    // That call takes the claim itself, and with this one still held it would report the new
    // machine as running.
    auto claim = lock_and_recover_machine(machine);
    if (!claim) return std::unexpected(claim.error());
    std::error_code ec;
    if (fs::exists(machine / "machine.json", ec))
      return std::unexpected(std::string("sandbox_machine_exists"));
    if (ec) return std::unexpected(ec.message());
    // A disk without a record is not adopted or overwritten; creation stops so that its contents
    // are kept.
    for (const char* disk : kDisks) {
      if (fs::exists(machine / disk, ec))
        return std::unexpected(std::string("sandbox_machine_unavailable"));
      if (ec) return std::unexpected(ec.message());
    }
    // Both markers are made before the record, so a saved record implies that each disk has been
    // marked for building. After a kill in between there is no record yet, and a retry accepts the
    // markers already there.
    for (const char* disk : kDisks)
      if (auto made = create_prepare_marker(claim->folder(), disk); !made)
        return std::unexpected(made.error());
    MachineRecord record;
    record.created_at = now_rfc3339();
    record.image_identity = *component;
    if (auto saved = save_machine_record(machine, record); !saved)
      return std::unexpected(saved.error());
  }
  record_sandbox_machine_audit("sandbox.machine.created", "Created My Linux computer.",
                               json::object{});
  return machine_store_status(storage_root);
}

namespace {

// Copies the disks into a new snapshot folder and adds it to `record` in memory; the caller
// holds the claim and saves the record.
std::expected<SnapshotRecord, std::string> take_machine_snapshot(const fs::path& machine_dir,
                                                                 MachineRecord* record) {
  const fs::path snapshots = machine_dir / "snapshots";
  std::error_code ec;
  fs::create_directory(snapshots, ec);
  if (ec) return std::unexpected(std::string("sandbox_machine_unavailable"));
  const fs::path staging = snapshots / ".copying";
  if (auto made = fresh_folder(staging, "sandbox_machine_unavailable"); !made)
    return std::unexpected(made.error());
  // The image identity is read from the record, so a caller that is about to change it, such as
  // reset_sandbox_machine, must take the snapshot first.
  SnapshotRecord snapshot{"snap-" + snapshot_id_digits(), now_rfc3339(), record->image_identity};
  auto digests = copy_machine_disks(machine_dir, staging);
  if (digests) {
    // The digests are written into the staging folder before it gets its final name, so a folder
    // with a snapshot id already contains its checksums.
    if (!storage::write_file_synced(staging / "checksums.json", nuvra::to_json_text(*digests)))
      digests = std::unexpected(std::string("sandbox_machine_copy_failed"));
  }
  if (!digests) {
    fs::remove_all(staging, ec);
    return std::unexpected(digests.error());
  }
  // Never over a folder already of that name.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, (snapshots / snapshot.id).c_str(),
                  RENAME_NOREPLACE) != 0) {
    fs::remove_all(staging, ec);
    return std::unexpected(std::string("sandbox_machine_unavailable"));
  }
  // At most five are kept. New ones are appended, so the first is the oldest: with five listed, it
  // is dropped and the new one makes five again. Its folder is left on disk until the record has
  // been saved and the pruning runs.
  if (record->snapshots.size() >= 5) record->snapshots.erase(record->snapshots.begin());
  record->snapshots.push_back(snapshot);
  return snapshot;
}

}  // namespace

std::expected<SnapshotRecord, std::string> snapshot_sandbox_machine(const fs::path& machine_dir) {
  auto claim = open_machine_for_command(machine_dir);
  if (!claim) return std::unexpected(claim.error());
  auto record = require_sandbox_machine_record(machine_dir);
  if (!record) return std::unexpected(record.error());
  auto snapshot = take_machine_snapshot(machine_dir, &*record);
  if (!snapshot) return std::unexpected(snapshot.error());
  // If the save fails, the new folder is not named by the record on disk, and the next successful
  // open removes it.
  if (auto saved = save_machine_record(machine_dir, *record); !saved)
    return std::unexpected(saved.error());
  return snapshot;
}

std::expected<std::optional<SnapshotRecord>, std::string> reset_sandbox_machine(
    const fs::path& machine_dir, bool include_home, const std::string& image) {
  auto claim = open_machine_for_command(machine_dir);
  if (!claim) return std::unexpected(claim.error());
  auto record = require_sandbox_machine_record(machine_dir);
  if (!record) return std::unexpected(record.error());
  std::error_code ec;
  auto present = [&](const std::string& name) { return fs::exists(machine_dir / name, ec); };
  std::optional<SnapshotRecord> kept;
  // If the system disk is still waiting to be built and home is being kept, there is nothing to
  // save: no snapshot is taken and only the image identity changes. A machine with a built system
  // disk is copied before anything is discarded.
  if (!(present(".prepare-system.vhdx") && !present("system.vhdx")) ||
      (include_home && present("home.vhdx"))) {
    auto snapshot = take_machine_snapshot(machine_dir, &*record);
    if (!snapshot) return std::unexpected(snapshot.error());
    kept = std::move(*snapshot);
  }
  record->image_identity = image;
  if (!kept) {
    if (auto saved = save_machine_record(machine_dir, *record); !saved)
      return std::unexpected(saved.error());
    return std::optional<SnapshotRecord>();
  }
  // The record naming the snapshot and the discarded disks are one committed update.
  const fs::path staging = machine_dir / ".stage-update";
  if (auto made = fresh_folder(staging, "sandbox_machine_unavailable"); !made)
    return std::unexpected(made.error());
  // Each "remove-" file tells apply_pending_update to delete that disk and mark it for building.
  // No disk is touched before the commit.
  for (const char* disk : kDisks) {
    if (std::string_view(disk) == "home.vhdx" && !include_home) continue;
    const int marker = ::open((staging / (std::string("remove-") + disk)).c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (marker < 0 || ::fsync(marker) != 0 || ::close(marker) != 0)
      return std::unexpected(std::string("sandbox_machine_unavailable"));
  }
  if (auto committed = commit_machine_update(machine_dir, staging, *record); !committed)
    return std::unexpected(committed.error());
  return kept;
}

std::expected<void, std::string> restore_sandbox_machine(const fs::path& machine_dir,
                                                         std::string_view snapshot_id) {
  auto claim = open_machine_for_command(machine_dir);
  if (!claim) return std::unexpected(claim.error());
  auto record = require_sandbox_machine_record(machine_dir);
  if (!record) return std::unexpected(record.error());
  // `found` points into record->snapshots, so that list must not be changed while it is in use
  // further down.
  const auto found = std::find_if(record->snapshots.begin(), record->snapshots.end(),
                                  [&](const SnapshotRecord& s) { return s.id == snapshot_id; });
  if (!is_snapshot_id(snapshot_id) || found == record->snapshots.end())
    return std::unexpected(std::string("sandbox_machine_snapshot_missing"));
  const fs::path snapshot = machine_dir / "snapshots" / found->id;
  const fs::path staging = machine_dir / ".stage-update";
  if (auto made = fresh_folder(staging, "sandbox_machine_unavailable"); !made)
    return std::unexpected(made.error());
  // The live disks are untouched until the copy has been verified, so a damaged snapshot leaves
  // the machine as it was.
  if (auto copied = copy_and_verify_snapshot_disks(snapshot, staging); !copied) {
    std::error_code ec;
    fs::remove_all(staging, ec);
    return std::unexpected(copied.error());
  }
  // The disks come from the image the snapshot was made with, so the record takes over that
  // identity. If another image is installed by now, check_machine_ready will report the image as
  // changed.
  record->image_identity = found->image_identity;
  return commit_machine_update(machine_dir, staging, *record);
}

std::expected<void, std::string> set_sandbox_machine_performance(
    const fs::path& machine_dir, const std::optional<MachinePerformance>& performance,
    const VmPerformanceBounds& limits) {
  auto claim = open_machine_for_command(machine_dir);
  if (!claim) return std::unexpected(claim.error());
  auto record = require_sandbox_machine_record(machine_dir);
  if (!record) return std::unexpected(record.error());
  // Both ends of each range are allowed. No value at all skips the check and clears the stored
  // setting.
  if (performance &&
      (performance->cpu_count < limits.cpu_min || performance->cpu_count > limits.cpu_max ||
       performance->memory_mib < limits.memory_mib_min ||
       performance->memory_mib > limits.memory_mib_max))
    return std::unexpected(std::string("sandbox_machine_performance_invalid"));
  record->performance = performance;
  return save_machine_record(machine_dir, *record);
}

// A missing file, invalid JSON, a value that is not an object and a "version" that is absent, not
// a string or blank all give nullopt. Surrounding white space is not part of the result.
std::optional<std::string> read_marker_version(const fs::path& path) {
  const auto value = read_json_file(path);
  if (!value || !value->is_object()) return std::nullopt;
  const auto* version = value->get_object().if_contains("version");
  if (!version || !version->is_string()) return std::nullopt;
  const auto trimmed = trim(std::string_view(version->get_string()));
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace nuvra::commands::sandbox
