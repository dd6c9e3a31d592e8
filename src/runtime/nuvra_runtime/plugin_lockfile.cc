// Plugin lockfile access checks and lock.
#include "runtime/nuvra_runtime/plugin_lockfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include "platform/private_files.h"
#include "storage_plane/roots.h"
#include "utils/installed_hooks.h"
#include "utils/json_reader.h"

namespace nuvra::runtime::nuvra_runtime {

namespace fs = std::filesystem;
namespace pf = platform;

namespace {

// Tested after each new id goes in: 10000 records pass, the next one fails.
constexpr std::size_t kMaxPluginRecords = 10000;

// The process-wide mutex; a holder that failed leaves it poisoned for good.
struct LockfileMutex {
  std::mutex mutex;
  // Read and set only while mutex is held.
  bool poisoned = false;
};
// A local static is built on the first call, and the language makes that thread-safe.
LockfileMutex& lockfile_mutex() {
  static LockfileMutex m;
  return m;
}

// Accepts the current user as owner, or the system account when system_owner is set. Of the
// folders checked here, only the one above the data directory is given that allowance.
Status owner_and_dacl(const pf::FileHandle& handle, bool system_owner) {
  const uid_t user = pf::current_user();
  Result<pf::ObjectSecurity> security = pf::handle_security(handle);
  if (!security) return fail("plugin_lockfile_windows_security_invalid");
  const bool owner_is_user = security->owner == user;
  const bool owner_is_system = security->owner == pf::kSystemUser;
  if (!owner_is_user && !(system_owner && owner_is_system)) {
    return fail("plugin_lockfile_metadata_invalid");
  }
  // Write access for the group or others is an allow entry for another SID.
  if ((security->mode & (S_IWGRP | S_IWOTH)) != 0) return fail("plugin_lockfile_dacl_not_private");
  // The user's own object must grant its owner at least one right: 0400 passes, 0050 does not. A
  // system-owned folder is not held to this.
  if (owner_is_user && (security->mode & S_IRWXU) == 0) {
    return fail("plugin_lockfile_dacl_not_private");
  }
  return ok();
}

// Ties an open handle to its path. The path is opened a second time and both handles must name the
// same object; if the path was switched after the first open, the identities differ and the check
// fails.
Status verify_identity(const pf::FileHandle& handle, const fs::path& path,
                       const pf::ObjectInfo& by_handle, const pf::ObjectInfo& by_path,
                       bool system_owner) {
  if (by_handle.is_link || by_path.is_link) return fail("plugin_lockfile_metadata_invalid");
  Result<pf::FileHandle> again = pf::open_no_follow(path);
  if (!again) return fail("reopen plugin lockfile {} failed: {}", path.string(), again.error());
  auto first = handle.identity();
  auto second = again->identity();
  if (!first || !second) return fail("plugin_lockfile_windows_identity_invalid");
  // The link count must be exactly 1, so a file that a hard link also reaches under another name
  // is refused.
  if (*first != *second || first->links != 1) {
    return fail("plugin_lockfile_metadata_invalid");
  }
  // Owner and mode are read from the handle, thus from the object just compared and not from
  // whatever the path names by now.
  return owner_and_dacl(handle, system_owner);
}

// Opens a folder of the chain itself and checks it by handle and by path.
Status check_open_dir(const fs::path& folder, bool system_owner) {
  Result<pf::FileHandle> handle = pf::open_no_follow(folder);
  if (!handle) {
    return fail("open plugin lockfile dir {} failed: {}", folder.string(), handle.error());
  }
  Result<pf::ObjectInfo> by_handle = pf::handle_info(*handle);
  if (!by_handle) {
    return fail("inspect open plugin lockfile dir {} failed: {}", folder.string(),
                by_handle.error());
  }
  Result<pf::ObjectInfo> by_path = pf::path_info_no_follow(folder);
  if (!by_path) {
    return fail("inspect plugin lockfile dir {} failed: {}", folder.string(), by_path.error());
  }
  return verify_identity(*handle, folder, *by_handle, *by_path, system_owner);
}

// The second test is for the root: the parent path of "/" is "/" itself, so a walk upwards has to
// stop there. A bare name such as "x" fails the first test.
bool has_parent(const fs::path& path) {
  return path.has_parent_path() && path.parent_path() != path;
}

}  // namespace

fs::path plugin_lockfile_path() { return storage_plane::state_dir() / "plugins" / "lockfile.json"; }
fs::path plugin_lock_file_path() {
  fs::path lock = plugin_lockfile_path();
  // Gives lockfile.lock beside lockfile.json. The lock needs its own file because publishing
  // replaces lockfile.json by a rename, and a lock held on the old file would not cover the new
  // one.
  lock.replace_extension("lock");
  return lock;
}

Status check_plugin_lockfile_dir(const fs::path& folder, bool strict) {
  Result<pf::ObjectInfo> info = pf::path_info_no_follow(folder);
  if (!info)
    return fail("inspect plugin lockfile dir {} failed: {}", folder.string(), info.error());
  if (!info->is_directory || info->is_link) return fail("plugin_lockfile_parent_invalid");
  // Without strict only the type is checked; owner, mode and identity are not looked at.
  if (!strict) return ok();
  return check_open_dir(folder, false);
}

// Checks a folder that exists and creates one that doesn't. Either way it passes the strict check
// before ok is returned.
Status ensure_plugin_lockfile_dir(const fs::path& folder) {
  struct stat st {};
  // lstat doesn't follow links, so a symbolic link counts as present and is then refused by the
  // check, even if its target is missing.
  if (::lstat(folder.c_str(), &st) == 0) {
    NUVRA_TRY(check_plugin_lockfile_dir(folder, true));
    if (!has_parent(folder)) return fail("plugin_lockfile_parent_missing");
    return ok();
  }
  if (errno != ENOENT) {
    return fail("inspect plugin lockfile dir {} failed: {}", folder.string(),
                std::error_code(errno, std::generic_category()).message());
  }
  if (!has_parent(folder)) return fail("plugin_lockfile_parent_missing");
  // A type check is enough here: inspect_plugin_lockfile_dir has already examined the parent's
  // owner and mode one step earlier.
  NUVRA_TRY(check_plugin_lockfile_dir(folder.parent_path(), false));
  // One level only; another process creating it first is no error.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("create plugin lockfile dir {} failed: {}", folder.string(),
                std::error_code(errno, std::generic_category()).message());
  }
  // Also covers a folder that another process made after the lstat: EEXIST says only that the name
  // is taken, not by what or by whom.
  return check_plugin_lockfile_dir(folder, true);
}

// Walks the chain from the top down, since each folder can only be created inside one that exists.
// For /p/d/state/plugins it checks /p, then checks or creates /p/d, /p/d/state and
// /p/d/state/plugins.
Status inspect_plugin_lockfile_dir(const fs::path& plugins) {
  if (!has_parent(plugins)) return fail("plugin_lockfile_state_parent_missing");
  const fs::path state = plugins.parent_path();
  if (!has_parent(state)) return fail("plugin_lockfile_state_parent_missing");
  const fs::path data = state.parent_path();
  if (!has_parent(data)) return fail("plugin_lockfile_state_parent_missing");
  const fs::path above = data.parent_path();
  // The folder above the data directory (the profile folder by default) may belong to the
  // system; it is never created here.
  NUVRA_TRY(check_plugin_lockfile_dir(above, false));
  NUVRA_TRY(check_open_dir(above, true));
  NUVRA_TRY(ensure_plugin_lockfile_dir(data));
  NUVRA_TRY(ensure_plugin_lockfile_dir(state));
  return ensure_plugin_lockfile_dir(plugins);
}

// Makes the folder ready and returns it; no lock is taken here.
Result<fs::path> prepare_plugin_lockfile_dir() {
  const fs::path lockfile = plugin_lockfile_path();
  if (!has_parent(lockfile)) return fail("plugin_lockfile_parent_missing");
  NUVRA_TRY(inspect_plugin_lockfile_dir(lockfile.parent_path()));
  return lockfile.parent_path();
}

// Both the handle and the path must show a regular entry before the identities are compared, so a
// folder or link gets its own error. system_owner is false: the files must belong to the current
// user.
Status verify_plugin_lockfile_handle(const pf::FileHandle& handle, const fs::path& path) {
  Result<pf::ObjectInfo> by_handle = pf::handle_info(handle);
  if (!by_handle) {
    return fail("inspect open plugin file {} failed: {}", path.string(), by_handle.error());
  }
  if (by_handle->is_directory || by_handle->is_link) return fail("plugin_lockfile_not_regular");
  Result<pf::ObjectInfo> by_path = pf::path_info_no_follow(path);
  if (!by_path) return fail("inspect plugin file {} failed: {}", path.string(), by_path.error());
  if (by_path->is_directory || by_path->is_link) return fail("plugin_lockfile_not_regular");
  return verify_identity(handle, path, *by_handle, *by_path, false);
}

Result<pf::FileHandle> open_plugin_lockfile(const fs::path& path) {
  Result<pf::FileHandle> handle = pf::open_read_write_no_follow(path);
  if (!handle) return fail("open plugin lock file {} failed: {}", path.string(), handle.error());
  NUVRA_TRY(verify_plugin_lockfile_handle(*handle, path));
  return std::move(*handle);
}

// A missing file is a success with an empty optional; callers must tell that apart from an error,
// which means the file is there but can't be used.
Result<std::optional<pf::FileHandle>> open_plugin_lockfile_target(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<pf::FileHandle>();
    return fail("inspect plugin lockfile {} failed: {}", path.string(), std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode)) return fail("plugin_lockfile_target_symlink");
  // Opened without following links as well, since the entry may have become a link after the
  // lstat.
  Result<pf::FileHandle> handle = pf::open_read_no_follow(path);
  if (!handle) return fail("open plugin lockfile {} failed: {}", path.string(), handle.error());
  NUVRA_TRY(verify_plugin_lockfile_handle(*handle, path));
  return std::optional<pf::FileHandle>(std::move(*handle));
}

// Reads up to the end of the file rather than trusting the size. With size 10 and limit 100 the
// buffer is 11 bytes: 10 are read, and the next read returns 0 and ends the loop. If the file
// keeps growing, the buffer goes to 22, 44, 88 and then 101 bytes.
Result<std::string> read_plugin_lockfile_target(pf::FileHandle& handle, const fs::path& path,
                                                std::uint64_t limit) {
  auto size = handle.size();
  if (!size) {
    return fail("inspect plugin lockfile {} failed: {}", path.string(), size.error().display());
  }
  if (*size > limit) return fail("plugin_lockfile_too_large");
  // A file that grew since its size was read shows as one byte more than the limit.
  std::string text(static_cast<std::size_t>(*size) + 1, '\0');
  std::size_t taken = 0;
  for (;;) {
    if (taken == text.size()) {
      // The buffer never exceeds limit + 1 bytes. Once that is full the file is known to be too
      // large and reading stops.
      if (text.size() > limit) break;
      text.resize(std::min<std::uint64_t>(limit + 1, text.size() * 2));
    }
    auto n = handle.read_some(text.data() + taken, text.size() - taken);
    if (!n) return fail("read plugin lockfile {} failed: {}", path.string(), n.error().display());
    if (*n == 0) break;
    taken += *n;
  }
  if (taken > limit) return fail("plugin_lockfile_too_large");
  text.resize(taken);
  return text;
}

namespace {
// Shared by all threads, so two saves in one process never get the same number; the process id in
// the name keeps processes apart.
std::atomic<std::uint64_t> g_temporary_sequence{0};
}  // namespace

// Replaces the lockfile in one step: the text goes to a private temporary file, is flushed and
// checked, and is then renamed over the target. A target that exists must pass the checks first,
// while a missing one is fine.
Status publish_plugin_lockfile(const fs::path& path, std::string_view text) {
  if (auto existing = open_plugin_lockfile_target(path); !existing) return fail(existing.error());
  // A stray temporary file of an earlier process that had the same id takes its name out of
  // use; the next number is tried instead, so leftovers never block a save.
  fs::path temporary;
  // Only a starting value; the first attempt overwrites it.
  Result<pf::FileHandle> file = fail("");
  for (int attempt = 0; attempt < 64; ++attempt) {
    temporary = path;
    // lockfile.json becomes lockfile.tmp.<pid>.<n> in the same folder, which keeps the rename
    // within one file system.
    temporary.replace_extension(
        fmt::format("tmp.{}.{}", ::getpid(), g_temporary_sequence.fetch_add(1)));
    file = pf::create_private_file(temporary);
    if (file) break;
    std::error_code ec;
    // Only a name already taken is worth another number; any other failure would repeat, so the
    // loop ends. symlink_status also counts a link without a target as taken.
    if (!fs::exists(fs::symlink_status(temporary, ec))) break;
  }
  if (!file) {
    return fail("create plugin lockfile temporary {} failed: {}", temporary.string(), file.error());
  }
  Status published = [&]() -> Status {
    if (auto written = file->write_all(text); !written) {
      return fail("write plugin lockfile temporary {} failed: {}", temporary.string(),
                  written.error().display());
    }
    // Flushed before the rename, or a crash could leave the final name on a file whose text never
    // reached the disk.
    if (auto flushed = file->flush(); !flushed) {
      return fail("sync plugin lockfile temporary {} failed: {}", temporary.string(),
                  flushed.error().display());
    }
    NUVRA_TRY(verify_plugin_lockfile_handle(*file, temporary));
    std::error_code ec;
    // rename swaps the name at once, so a reader finds the old text or the new, never a part.
    fs::rename(temporary, path, ec);
    if (ec) return fail("publish plugin lockfile {} failed: {}", path.string(), ec.message());
    // The new name is an entry of the folder, which needs its own sync to survive a crash.
    if (Status synced = pf::sync_directory(path.parent_path()); !synced) {
      return fail("publish plugin lockfile {} failed: {}", path.string(), synced.error());
    }
    NUVRA_TRY_LET(std::optional<pf::FileHandle> again, open_plugin_lockfile_target(path));
    if (!again) return fail("plugin_lockfile_publish_missing");
    return verify_plugin_lockfile_handle(*again, path);
  }();
  file->close();
  // A failure before the rename leaves the old lockfile untouched. After the rename the temporary
  // name is gone, so this removes nothing: the error is reported while the new text stays in
  // place.
  if (!published) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
  }
  return published;
}

// The mutex orders the threads of this process, the file lock orders processes. The mutex isn't
// recursive, so work must not call this function again.
Status with_plugin_lockfile_lock_status(const std::function<Status(const fs::path&)>& work) {
  LockfileMutex& m = lockfile_mutex();
  std::unique_lock guard(m.mutex);
  if (m.poisoned) return fail("plugin_lockfile_process_lock_poisoned");
  const fs::path lockfile = plugin_lockfile_path();
  if (!has_parent(lockfile)) return fail("plugin_lockfile_parent_missing");
  NUVRA_TRY(inspect_plugin_lockfile_dir(lockfile.parent_path()));
  const fs::path lock_path = plugin_lock_file_path();
  NUVRA_TRY_LET(pf::FileHandle lock, open_plugin_lockfile(lock_path));
  if (Status locked = pf::lock_whole_file_exclusive(lock); !locked) {
    return fail("lock plugin lockfile failed: {}", locked.error());
  }
  // Released before the handle closes and the mutex goes, on every path below.
  struct Unlock {
    const pf::FileHandle& handle;
    ~Unlock() { (void)pf::unlock_whole_file(handle); }
  } unlock{lock};
  // Waiting for the lock can take long. If the path names another file by now, the lock held would
  // not keep out those who open the new one, so the identity is checked again.
  NUVRA_TRY(verify_plugin_lockfile_handle(lock, lock_path));
  // Only an exception poisons the mutex; a failed Status from work is returned as it is and later
  // calls go on.
  try {
    return work(lockfile);
  } catch (...) {
    m.poisoned = true;
    throw;
  }
}

namespace {

// The ids of one "plugins" map, the reader standing on its value.
Status read_plugin_record_ids(json::TextReader& reader, std::vector<std::string>& ids) {
  char inner = 0;
  if (!reader.begin(false, true, "a plugin map with unique package IDs", inner)) {
    return fail(reader.error());
  }
  std::set<std::string> seen;
  bool first_record = true;
  std::string_view id;
  for (int record; (record = reader.next_key(first_record, id)) != 0;) {
    if (record < 0) return fail(reader.error());
    // Copied before the reader moves past the value, so the id no longer depends on the reader's
    // view.
    std::string owned(id);
    if (!reader.colon() || !reader.skip_value()) return fail(reader.error());
    // A repeated id fails at once; the count is tested only once a new id has gone in.
    if (!seen.insert(owned).second) return fail("duplicate plugin package ID: {}", owned);
    ids.push_back(std::move(owned));
    if (ids.size() > kMaxPluginRecords) return fail("too many plugin records");
  }
  if (!reader.end_object()) return fail(reader.error());
  reader.leave();
  return ok();
}

}  // namespace

// Takes both forms of the document, an object with a "plugins" key or an array with the map in
// second place, and reads only the ids; the records are skipped over.
Result<std::vector<std::string>> plugin_lockfile_record_ids(std::string_view text) {
  json::TextReader reader(text);
  char open = 0;
  if (!reader.begin(true, true, "struct StrictPluginLockfile", open)) return fail(reader.error());
  std::vector<std::string> ids;
  if (open == '[') {
    // The array form: the version, then the map; the record reader judges its length.
    bool first = true;
    for (int at = 0, more; (more = reader.next_element(first)) != 0; ++at) {
      if (more < 0) return fail(reader.error());
      // Positions count from 0: in [1,{"a":{}}] the 1 is skipped and the map at position 1 gives
      // "a".
      if (at == 1) {
        NUVRA_TRY(read_plugin_record_ids(reader, ids));
      } else if (!reader.skip_value()) {
        return fail(reader.error());
      }
    }
    if (!reader.end_array()) return fail(reader.error());
    return ids;
  }
  bool first = true;
  std::string_view key;
  for (int more; (more = reader.next_key(first, key)) != 0;) {
    if (more < 0 || !reader.colon()) return fail(reader.error());
    // Other keys are passed over with their values; an object without "plugins" gives an empty
    // list.
    if (key != "plugins") {
      if (!reader.skip_value()) return fail(reader.error());
      continue;
    }
    NUVRA_TRY(read_plugin_record_ids(reader, ids));
  }
  if (!reader.end_object()) return fail(reader.error());
  return ids;
}

namespace {
std::mutex g_deactivation_mutex;
// Replaced as a whole under the mutex; a call that already copied the pointer finishes with the
// one it took.
std::shared_ptr<const PluginCapabilityDeactivation> g_deactivation;
}  // namespace

void install_plugin_capability_deactivation(PluginCapabilityDeactivation deactivation) {
  auto installed = std::make_shared<const PluginCapabilityDeactivation>(std::move(deactivation));
  std::lock_guard lock(g_deactivation_mutex);
  g_deactivation = std::move(installed);
  note_hook_installed("plugin_capability_deactivation");
}

Result<std::string> plugin_deactivate_runtime_capability(std::string_view plugin_id,
                                                         std::string_view capability) {
  // The pointer is copied under the lock and used after it, so a long deactivation doesn't hold up
  // an install, and the copy keeps the callbacks alive.
  std::shared_ptr<const PluginCapabilityDeactivation> deactivation;
  {
    std::lock_guard lock(g_deactivation_mutex);
    deactivation = g_deactivation;
  }
  if (!deactivation || !deactivation->work) return fail("plugin store is not available");
  NUVRA_TRY_LET(std::string record,
                with_plugin_lockfile_lock<std::string>([&](const fs::path& path) {
                  // Runs with the lockfile lock held and gets the lockfile's path.
                  return deactivation->work(path, plugin_id, capability);
                }));
  // Runs after the lockfile lock is released. If it fails, the caller gets the error although the
  // work itself has succeeded.
  if (deactivation->audit) NUVRA_TRY(deactivation->audit(record));
  return record;
}

}  // namespace nuvra::runtime::nuvra_runtime
