// Temporary-file-and-rename writes, the ".previous" swap and temp operation manifests.
#include "storage/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "platform/private_files.h"
#include "platform/process.h"
#include "storage/data_root_guard.h"
#include "storage_plane/data_dir.h"
#include "utils/ids.h"
#include "utils/json_writer.h"

namespace nuvra::storage {

namespace {

// Writes files by staging the bytes under another name, flushing them, and renaming or linking
// that name into place, so readers of the target meet complete content; the operation manifest is
// written directly. Single files go through write_all_and_sync, while write_all_together stages a
// whole batch before flushing it in parallel. The secret-file functions first make the folder
// private and leave the writing to the platform layer. The backup swaps take a temporary file that
// is already written and move the old target aside first. Process ids and static counters keep
// staged names apart, and failures travel back as Status values.
std::string system_message(int error) {
  return std::error_code(error, std::system_category()).message();
}

// Reads errno at the moment of the call, so it has to run before any cleanup such as close or
// unlink, which may overwrite the value.
std::string errno_message() { return system_message(errno); }

// Writes all of `bytes` to `fd`; the error is the system message.
Status write_all(int fd, std::string_view bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  // write may accept fewer bytes than asked, so the loop moves on by what was taken: of 10 bytes
  // with 4 accepted, the next call starts at byte 4 with 6 left. Empty input makes no call and
  // succeeds.
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      // A signal that arrives before anything was written is no failure; the same range is tried
      // again.
      if (errno == EINTR) continue;
      return fail(errno_message());
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return ok();
}

// The same, then flushed to the disk.
Status write_all_and_sync(int fd, std::string_view bytes) {
  NUVRA_TRY(write_all(fd, bytes));
  if (::fsync(fd) != 0) return fail(errno_message());
  return ok();
}

// Creates or truncates `path`, writes `bytes` and syncs them.
Status write_whole_file(const std::filesystem::path& path, std::string_view bytes, int extra_flags,
                        mode_t mode = 0666) {
  // Comes before the open, so a refused path is neither created nor truncated.
  NUVRA_TRY(check_data_root(path));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | extra_flags, mode);
  // Returns without the unlink below: with O_EXCL the open fails when the name is taken, and that
  // file belongs to someone else.
  if (fd < 0) return fail(errno_message());
  Status status = write_all_and_sync(fd, bytes);
  // close can still report a write error, so its result counts, but an earlier failure keeps its
  // own message.
  if (::close(fd) != 0 && status) status = fail(errno_message());
  if (!status) ::unlink(path.c_str());
  return status;
}

// A rename is only durable once the folder that holds the names is flushed.
Status sync_folder(const std::filesystem::path& file) {
  std::filesystem::path folder = file.parent_path();
  // A bare name such as "app.json" has an empty parent path, which open would reject; its folder
  // is the current one.
  if (folder.empty()) folder = ".";
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(errno_message());
  int rc = ::fsync(fd);
  // Saved before close, which may change errno.
  int error = errno;
  ::close(fd);
  if (rc != 0) return fail(system_message(error));
  return ok();
}

// Looks at the name itself and not at what a symbolic link points to, so a dangling link still
// counts as existing. That suits the callers, whose rename and unlink also act on the link.
bool exists_no_follow(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
  std::filesystem::path result = path;
  result += std::string(suffix);
  return result;
}

std::string_view trim_white_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  std::size_t begin = s.find_first_not_of(kSpace);
  // Without this check, a string of nothing but white space would go on to substr with npos as its
  // start, which throws.
  if (begin == std::string_view::npos) return {};
  std::size_t end = s.find_last_not_of(kSpace);
  return s.substr(begin, end - begin + 1);
}

}  // namespace

Status write_file_synced(const std::filesystem::path& path, std::string_view bytes,
                         bool user_only) {
  // The mode takes effect only when open creates the file; one that exists is truncated and keeps
  // the permissions it had.
  return write_whole_file(path, bytes, O_TRUNC, user_only ? 0600 : 0666);
}

// Relies on link failing with EEXIST when the name is taken, where rename would replace the other
// file. Of several racing callers one gets true and the others false, and no winner's content is
// overwritten.
Result<bool> create_file_once(const std::filesystem::path& path, std::string_view bytes) {
  static std::atomic<std::uint64_t> sequence{0};
  const std::filesystem::path staged =
      path.string() + fmt::format(".{}-{}.tmp", ::getpid(), sequence.fetch_add(1));
  NUVRA_TRY(write_whole_file(staged, bytes, O_EXCL));
  const int linked = ::link(staged.c_str(), path.c_str());
  // Kept before the unlink below, which may change errno. That unlink runs in both cases: after a
  // successful link the content lives on under `path`, and otherwise the staged copy is of no use.
  const int error = errno;
  ::unlink(staged.c_str());
  if (linked == 0) return true;
  if (error == EEXIST) return false;
  return fail(system_message(error));
}

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file gives the empty optional. An existing file of zero length gives an empty
    // string, so callers can tell the two apart.
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(errno_message());
  }
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return fail(system_message(error));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

// A temporary name beside `target` that no file has. The process id and a counter of this
// process keep writers apart, but a killed writer leaves its file behind, and a later process
// given the same id (ids are reused) would meet it: that name is passed over, never removed,
// since it is no live writer's.
std::filesystem::path unused_temporary_beside(const std::filesystem::path& target) {
  // Relaxed order is enough, since the counter only has to hand out distinct numbers and guards no
  // other data. The look at the disk does not reserve the name; the writers here open it with
  // O_EXCL, which settles any race.
  static std::atomic<std::uint64_t> counter{0};
  for (;;) {
    std::filesystem::path temporary =
        target.parent_path() / fmt::format(".{}.tmp-{}-{}", target.filename().string(), ::getpid(),
                                           counter.fetch_add(1, std::memory_order_relaxed));
    if (!exists_no_follow(temporary)) return temporary;
  }
}

void remove_temporaries_of_ended_writers(const std::filesystem::path& target) {
  // Must match the names unused_temporary_beside builds. For target "app.json", the entry
  // ".app.json.tmp-4242-7" leaves "4242-7" after the prefix, and the digits before the dash are
  // the writer's process id.
  const std::string prefix = "." + target.filename().string() + ".tmp-";
  std::error_code ec;
  // With the error code given, a folder that cannot be opened yields an empty iteration, so this
  // cleanup is simply skipped.
  for (const auto& entry : std::filesystem::directory_iterator(target.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    const std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos) continue;
    std::uint32_t pid = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + dash, pid);
    // The number has to reach exactly to the dash: "42x-7" stops early and "-7" has no digits, so
    // both entries are left alone as not being of this naming.
    if (error != std::errc() || end != rest.data() + dash) continue;
    // A process that still runs may be writing it; only a writer that is gone leaves it for good.
    if (pid == static_cast<std::uint32_t>(::getpid()) || platform::process_alive(pid)) continue;
    ::unlink(entry.path().c_str());
  }
}

Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes) {
  // Unique per process and call, so concurrent writers never share a temporary file.
  std::filesystem::path temporary = unused_temporary_beside(target);
  // write_whole_file removes its own file when the write fails, so only the failed rename below
  // needs an unlink here.
  if (Status s = write_whole_file(temporary, bytes, O_EXCL); !s) {
    return fail("write temporary file {} failed: {}", temporary.string(), s.error().text());
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    std::string message = errno_message();
    ::unlink(temporary.c_str());
    return fail("replace {} failed: {}", target.string(), message);
  }
  if (Status s = sync_folder(target); !s) {
    return fail("flush folder of {} failed: {}", target.string(), s.error().text());
  }
  return ok();
}

namespace {

// fsync of every descriptor, each on a thread of its own but the first: the disk takes the
// flushes together instead of one after another. The first failure, by index, is reported.
std::vector<int> sync_all(std::span<const int> fds) {
  // Sized up front so each thread writes its own element without a lock and without the vector
  // ever moving.
  std::vector<int> errors(fds.size(), 0);
  auto sync_one = [&](std::size_t i) {
    while (::fsync(fds[i]) != 0) {
      if (errno != EINTR) {
        errors[i] = errno;
        return;
      }
    }
  };
  std::vector<std::thread> helpers;
  // With the capacity reserved, emplace_back never has to reallocate, and a system_error caught
  // below comes from starting the thread.
  helpers.reserve(fds.size());
  for (std::size_t i = 1; i < fds.size(); ++i) {
    try {
      helpers.emplace_back(sync_one, i);
    } catch (const std::system_error&) {
      sync_one(i);  // no thread to be had: flush it here
    }
  }
  // The calling thread takes index 0, so a batch of one file starts no thread. The joins must
  // follow before returning, because the helpers hold references to `errors` and `fds`.
  if (!fds.empty()) sync_one(0);
  for (std::thread& t : helpers) t.join();
  return errors;
}

// Chooses whether a failed folder flush is worded with the folder itself or with the first file
// placed in it.
enum class FolderMessage { kOfFile, kFolder };

// Works in phases: stage all files, flush them, close them, rename in order, then flush the
// folders. Up to the first rename any failure can be undone by deleting the temporaries.
// `temporaries`, `fds` and `files` run in parallel, so one index names the same file in each.
Status write_all_together(std::span<const PlacedFile> files, std::size_t* failed,
                          FolderMessage folder_message) {
  auto fail_at = [&](std::size_t i, std::string message) {
    if (failed != nullptr) *failed = i;
    return fail(std::move(message));
  };
  std::vector<std::filesystem::path> temporaries;
  std::vector<int> fds;
  temporaries.reserve(files.size());
  fds.reserve(files.size());
  // Starts at an index because renamed temporaries no longer exist under their old names; only
  // those from `from` on are still to be removed.
  auto discard = [&](std::size_t from) {
    for (std::size_t i = from; i < temporaries.size(); ++i) ::unlink(temporaries[i].c_str());
  };
  auto close_all = [&] {
    for (int fd : fds) ::close(fd);
    // Emptied so that no descriptor is closed twice, as its number may already belong to another
    // open file.
    fds.clear();
  };
  for (const PlacedFile& file : files) {
    const std::filesystem::path& target = file.target;
    if (Status kept = check_data_root(target); !kept) {
      close_all();
      discard(0);
      // No temporary has been added for this file yet, so its index comes from its position in the
      // span.
      return fail_at(static_cast<std::size_t>(&file - files.data()), kept.error().text());
    }
    temporaries.push_back(unused_temporary_beside(target));
    const std::filesystem::path& temporary = temporaries.back();
    const std::size_t i = temporaries.size() - 1;
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    Status written = fd < 0 ? fail(errno_message()) : ok();
    if (fd >= 0) {
      // Recorded before the write, so close_all also covers this descriptor when the write fails.
      fds.push_back(fd);
      written = write_all(fd, file.bytes);
    }
    if (!written) {
      // Worded before the name it quotes may be dropped from the list.
      std::string message = fmt::format("write temporary file {} failed: {}", temporary.string(),
                                        written.error().text());
      if (fd < 0) temporaries.pop_back();  // not ours to remove
      close_all();
      discard(0);
      return fail_at(i, std::move(message));
    }
  }
  std::vector<int> synced = sync_all(fds);
  for (std::size_t i = 0; i < fds.size(); ++i) {
    // A close error is noted only where the flush succeeded, so the earlier cause is the one
    // reported.
    if (::close(fds[i]) != 0 && synced[i] == 0) synced[i] = errno;
  }
  fds.clear();
  if (auto bad = std::ranges::find_if(synced, [](int e) { return e != 0; }); bad != synced.end()) {
    const auto i = static_cast<std::size_t>(bad - synced.begin());
    // Deletes the files but leaves the list itself intact, which the message below still reads.
    discard(0);
    return fail_at(i, fmt::format("write temporary file {} failed: {}", temporaries[i].string(),
                                  system_message(*bad)));
  }
  std::vector<std::filesystem::path> folders;
  std::vector<std::size_t> first_of_folder;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::filesystem::path& target = files[i].target;
    if (::rename(temporaries[i].c_str(), target.c_str()) != 0) {
      std::string message = errno_message();
      // Files before `i` are already in place and stay there; the temporary that failed and those
      // after it are removed.
      discard(i);
      return fail_at(i, fmt::format("replace {} failed: {}", target.string(), message));
    }
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    // Collects each distinct parent path once, with the first file that uses it. Targets a/x, b/y,
    // a/z give folders {a, b} and first_of_folder {0, 1}, so a failed flush of b is reported for
    // file 1.
    if (std::ranges::find(folders, folder) == folders.end()) {
      folders.push_back(std::move(folder));
      first_of_folder.push_back(i);
    }
  }
  // `k` counts folders, not files, and is mapped back to a file index for `failed`. By this point
  // every rename has been done, so the targets already hold the new content.
  auto folder_failed = [&](std::size_t k, int error) {
    const std::size_t i = first_of_folder[k];
    return fail_at(i, folder_message == FolderMessage::kFolder
                          ? fmt::format("flush folder {} failed: {}", folders[k].string(),
                                        system_message(error))
                          : fmt::format("flush folder of {} failed: {}", files[i].target.string(),
                                        system_message(error)));
  };
  std::vector<int> folder_fds;
  for (std::size_t k = 0; k < folders.size(); ++k) {
    int fd = ::open(folders[k].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      // The folders opened so far are closed here, since the regular close comes only after the
      // joint flush.
      for (int open_fd : folder_fds) ::close(open_fd);
      return folder_failed(k, error);
    }
    folder_fds.push_back(fd);
  }
  const std::vector<int> folders_synced = sync_all(folder_fds);
  for (int fd : folder_fds) ::close(fd);
  for (std::size_t k = 0; k < folders.size(); ++k) {
    if (folders_synced[k] != 0) return folder_failed(k, folders_synced[k]);
  }
  return ok();
}

}  // namespace

Status write_files_atomic(const std::filesystem::path& folder, std::span<const FolderFile> files) {
  std::vector<PlacedFile> placed;
  placed.reserve(files.size());
  // The views in `files` are passed on without copying the bytes, so the callers' buffers must
  // outlive the call.
  for (const FolderFile& file : files) placed.push_back({folder / file.name, file.bytes});
  return write_all_together(placed, nullptr, FolderMessage::kFolder);
}

Status write_files_atomic_together(std::span<const PlacedFile> files, std::size_t* failed) {
  return write_all_together(files, failed, FolderMessage::kOfFile);
}

Status ensure_private_data_folder(const std::filesystem::path& folder) {
  bool changed = false;
  if (Status created = platform::ensure_private_directory(folder, &changed); !created) {
    return fail("create private folder {} failed: {}", folder.string(), created.error().text());
  }
  // Folders above it that an older version created with the default mode. A folder found
  // private was left so by an earlier call, which narrowed those above it then: every secret
  // read and write comes here, and the walk is not repeated for each of them.
  if (!changed) return ok();
  const std::filesystem::path data = storage_plane::data_dir().lexically_normal();
  const std::filesystem::path normal = folder.lexically_normal();
  // The data directory itself needs no walk, and nothing above it may be narrowed.
  if (data.empty() || normal == data) return ok();
  const std::filesystem::path relative = normal.lexically_relative(data);
  // Leaves when the folder is not below the data directory: the relative path then starts with
  // "..", or is empty when one path is absolute and the other is not.
  if (relative.empty() || *relative.begin() == "..") return ok();
  // Goes upward from the parent, the folder itself being done already. With data directory /d and
  // folder /d/a/b it narrows /d/a, then /d, and stops. The test against its own parent ends the
  // walk at a root in case the data directory is never met.
  for (std::filesystem::path above = normal.parent_path();; above = above.parent_path()) {
    if (Status narrowed = platform::restrict_to_user(above); !narrowed) {
      return fail("narrow folder {} failed: {}", above.string(), narrowed.error().text());
    }
    if (above == data || above == above.parent_path()) break;
  }
  return ok();
}

Status keep_secret_file_private(const std::filesystem::path& path) {
  // Checked first because the next call would create the missing folder for a file that is not
  // there.
  if (!exists_no_follow(path)) return ok();
  return keep_read_secret_file_private(path);
}

Status keep_read_secret_file_private(const std::filesystem::path& path) {
  // The folder comes before the file, so the file is narrowed inside a folder that is already
  // private.
  NUVRA_TRY(ensure_private_data_folder(path.parent_path().empty() ? "." : path.parent_path()));
  if (Status narrowed = platform::restrict_to_user(path); !narrowed) {
    return fail("narrow file {} failed: {}", path.string(), narrowed.error().text());
  }
  return ok();
}

Status write_secret_file_atomic(const std::filesystem::path& target, std::string_view bytes) {
  const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
  // Done before any byte is written, and it also creates the folder when it is missing.
  NUVRA_TRY(ensure_private_data_folder(folder));
  if (Status written = platform::write_private_file_atomic(target, bytes); !written) {
    return fail("write {} failed: {}", target.string(), written.error().text());
  }
  return ok();
}

Status write_file_atomic_stepwise(const std::filesystem::path& target, std::string_view bytes,
                                  AtomicWriteStep& failed_step, bool user_only) {
  return write_file_atomic_stepwise(unused_temporary_beside(target), target, bytes, failed_step,
                                    user_only);
}

// `failed_step` is assigned only on failure, so callers must not read it after success. The three
// steps map to opening, then writing with flush and close, then the rename.
Status write_file_atomic_stepwise(const std::filesystem::path& temporary,
                                  const std::filesystem::path& target, std::string_view bytes,
                                  AtomicWriteStep& failed_step, bool user_only) {
  if (Status kept = check_data_root(temporary); !kept) {
    failed_step = AtomicWriteStep::kCreateTemporary;
    return kept;
  }
  int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, user_only ? 0600 : 0666);
  // Nothing is unlinked here: the open is exclusive, so a file found under this name was not
  // created by this call.
  if (fd < 0) {
    failed_step = AtomicWriteStep::kCreateTemporary;
    return fail(errno_message());
  }
  Status status = write_all_and_sync(fd, bytes);
  if (::close(fd) != 0 && status) status = fail(errno_message());
  if (!status) {
    ::unlink(temporary.c_str());
    failed_step = AtomicWriteStep::kWriteTemporary;
    return status;
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    std::string message = errno_message();
    ::unlink(temporary.c_str());
    failed_step = AtomicWriteStep::kCommit;
    return fail(std::move(message));
  }
  (void)sync_folder(target);
  return ok();
}

Status write_file_atomic_via(const std::filesystem::path& temporary,
                             const std::filesystem::path& target, std::string_view bytes,
                             bool user_only) {
  // O_EXCL makes an existing file under the caller's name an error instead of overwriting it.
  NUVRA_TRY(write_whole_file(temporary, bytes, O_EXCL, user_only ? 0600 : 0666));
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    std::string message = errno_message();
    ::unlink(temporary.c_str());
    return fail(std::move(message));
  }
  (void)sync_folder(target);
  return ok();
}

// Does not remove `temporary` on failure; the caller keeps it and has to clean up, as
// write_via_tmp_and_previous does.
Status replace_file_with_backup(const std::filesystem::path& temporary,
                                const std::filesystem::path& destination) {
  std::filesystem::path previous = with_suffix(destination, ".previous");
  if (exists_no_follow(previous)) {
    // With no destination, a left-over backup is the only copy of the last good file (a write
    // was interrupted between its renames); put it back rather than delete it.
    if (!exists_no_follow(destination)) {
      // After this the destination exists again, so the steps below treat it as a normal old file:
      // with only "a.previous" present it becomes "a", goes back to "a.previous", and is deleted
      // once the new "a" is in.
      if (::rename(previous.c_str(), destination.c_str()) != 0) return fail(errno_message());
    } else if (::unlink(previous.c_str()) != 0) {
      return fail(errno_message());
    }
  }
  // Tells whether this call moved an old file aside, and so whether there is one to put back on
  // failure or to delete on success.
  bool staged = false;
  if (exists_no_follow(destination)) {
    if (::rename(destination.c_str(), previous.c_str()) != 0) return fail(errno_message());
    staged = true;
  }
  if (::rename(temporary.c_str(), destination.c_str()) != 0) {
    // Taken before the renaming back, whose own outcome must not replace the cause reported.
    std::string message = errno_message();
    if (staged) (void)::rename(previous.c_str(), destination.c_str());
    return fail(std::move(message));
  }
  // The new file is in place; a backup that cannot be removed now is removed by the next write.
  if (staged) (void)::unlink(previous.c_str());
  (void)sync_folder(destination);
  return ok();
}

std::filesystem::path uuid_backup_path(const std::filesystem::path& target, std::string_view uuid) {
  std::filesystem::path backup = target;
  // Only the last extension is exchanged: "a.tar.gz" becomes "a.tar.<uuid>.bak", and a name
  // without an extension gets this one added.
  backup.replace_extension(std::string(uuid) + ".bak");
  return backup;
}

Status replace_with_uuid_backup(const std::filesystem::path& temporary,
                                const std::filesystem::path& target) {
  if (!exists_no_follow(target)) {
    if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(errno_message());
    return ok();
  }
  // A fresh name for each call, so no left-over backup has to be cleared first, unlike with the
  // fixed ".previous" name.
  const std::filesystem::path backup = uuid_backup_path(target, new_uuid_v4());
  if (::rename(target.c_str(), backup.c_str()) != 0) return fail(errno_message());
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    std::string message = errno_message();
    (void)::rename(backup.c_str(), target.c_str());
    return fail(std::move(message));
  }
  (void)::unlink(backup.c_str());
  return ok();
}

Status write_via_tmp_and_previous(const std::filesystem::path& destination,
                                  std::string_view bytes) {
  // The shared ".tmp" name is only a crashed writer's left-over now: each writer stages its own
  // file, so two writers at once never rename each other's bytes into place. What writers that
  // were killed left behind goes too.
  const std::filesystem::path left_over = with_suffix(destination, ".tmp");
  if (exists_no_follow(left_over)) ::unlink(left_over.c_str());
  remove_temporaries_of_ended_writers(destination);
  const std::filesystem::path temporary = unused_temporary_beside(destination);
  // On failure the temporary file is already gone; after this line it is this function's to
  // remove, which the failure branch below does.
  NUVRA_TRY(write_whole_file(temporary, bytes, O_EXCL));
  if (Status replaced = replace_file_with_backup(temporary, destination); !replaced) {
    ::unlink(temporary.c_str());
    return replaced;
  }
  return ok();
}

Status swap_folder_into_place(const std::filesystem::path& staged,
                              const std::filesystem::path& target) {
  std::error_code ec;
  std::optional<std::filesystem::path> aside;
  // The status is taken without following links, so a target that is a symbolic link is itself
  // moved aside and the folder it points to stays put.
  if (std::filesystem::exists(std::filesystem::symlink_status(target, ec))) {
    // Built beside the target because a rename cannot cross file systems. Eight characters of the
    // UUID give a name like ".tmp1a2b3c4d-replaced".
    aside = target.parent_path() / (".tmp" + new_uuid_v4().substr(0, 8) + "-replaced");
    std::filesystem::rename(target, *aside, ec);
    if (ec) return fail(ec.message());
  }
  std::filesystem::rename(staged, target, ec);
  if (ec) {
    if (aside) {
      std::error_code back;
      // Uses its own error code so that `ec` still holds the reason the swap failed.
      std::filesystem::rename(*aside, target, back);
    }
    return fail(ec.message());
  }
  // The new folder is in place by now, so trouble in deleting the old one does not turn the result
  // into a failure.
  if (aside) std::filesystem::remove_all(*aside, ec);
  return ok();
}

Status validate_path_segment(std::string_view value, std::string_view label) {
  // Trimming serves only the test for blank and dot names, so " .. " is refused too. Separators
  // are sought in the full value, which is never altered: " a " passes and the caller goes on
  // using it with its spaces.
  std::string_view trimmed = trim_white_space(value);
  if (trimmed.empty() || trimmed == "." || trimmed == ".." ||
      value.find_first_of("/\\") != std::string_view::npos) {
    return fail("invalid {} path segment", label);
  }
  return ok();
}

Status write_temp_operation_manifest(const std::filesystem::path& root, std::string_view owner,
                                     std::string_view operation_id, Timestamp created_at) {
  // Both names are checked before anything is created, so a refused one leaves no folder behind.
  NUVRA_TRY(validate_path_segment(owner, "temp owner"));
  NUVRA_TRY(validate_path_segment(operation_id, "temp operation id"));
  std::error_code ec;
  // An existing root is no error, and the manifest of an earlier call in it is overwritten through
  // O_TRUNC below.
  std::filesystem::create_directories(root, ec);
  if (ec) return fail("create temp operation root failed: {}", ec.message());

  std::string text;
  json::Writer writer(text, json::Style::kPretty);
  writer.begin_object();
  writer.key("schemaVersion");
  writer.uint64(1);
  writer.key("owner");
  writer.string(owner);
  writer.key("operationId");
  writer.string(operation_id);
  writer.key("createdAt");
  writer.string(format_rfc3339_z(created_at));
  writer.end_object();

  if (Status s = write_whole_file(root / "manifest.json", text, O_TRUNC); !s) {
    return fail("write temp operation manifest failed: {}", s.error().text());
  }
  return ok();
}

}  // namespace nuvra::storage
