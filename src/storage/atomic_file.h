// Crash-safe file replacement: write a temporary file in the target's folder and rename it
// over the target, the ".previous" swap of the stored records, and temp operation manifests.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/time.h"

namespace nuvra::storage {

// Writes `bytes` to a uniquely named temporary file beside `target`, flushes it to disk,
// renames it over `target` and flushes the folder: a crash at any moment leaves the old file
// or the new one, never a mix. The folder must exist. On failure the temporary file is removed
// and the target is untouched.
Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// The temporary name those writes use beside `target`: of this process, and held by no file
// (one a killed writer of the same process id left is passed over).
std::filesystem::path unused_temporary_beside(const std::filesystem::path& target);
// Removes the temporary files of those names whose writing process has ended (a killed
// writer's); a running process's are kept, they may be in use.
void remove_temporaries_of_ended_writers(const std::filesystem::path& target);

// write_file_atomic for several files of one folder, with the flushes issued together (see
// write_files_atomic_together); the folder is flushed once, which makes every name durable.
struct FolderFile {
  std::string_view name;
  std::string_view bytes;
};
Status write_files_atomic(const std::filesystem::path& folder, std::span<const FolderFile> files);

// write_file_atomic for several files, possibly in several folders, without waiting for one
// flush before the next starts: every temporary file is written, all are flushed to disk at
// once, they are renamed into place in their order, then each folder is flushed once, all at
// once. Every file is durable when this returns. A failure before the renames leaves every
// target untouched; a failed rename stops there: the files before it are replaced, the rest
// untouched. `failed`, when given, is set to the index of the file a failure concerns (for a
// folder, its first file). The messages are write_file_atomic's.
struct PlacedFile {
  std::filesystem::path target;
  std::string_view bytes;
};
Status write_files_atomic_together(std::span<const PlacedFile> files,
                                   std::size_t* failed = nullptr);

// The data directory is one user's own. A folder of it: created with its missing parents as
// user-only folders, and narrowed to the user when it was wider; when it was created or
// narrowed, every existing folder above it up to the data directory is narrowed too. A folder
// outside the data directory is narrowed alone.
Status ensure_private_data_folder(const std::filesystem::path& folder);

// A file that holds secrets (configuration, sidecars, registries, vault files): written as
// write_file_atomic does, readable by the user alone from its first byte (mode 0600, also
// when the file it replaces was wider), in a folder made private by ensure_private_data_folder.
Status write_secret_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// A secret file that is read and not rewritten: when it exists, it and its folders are
// narrowed to the user as the two above leave them. A missing file is no error.
Status keep_secret_file_private(const std::filesystem::path& path);
// The same for a secret file the caller has just read: the read was the look for it.
Status keep_read_secret_file_private(const std::filesystem::path& path);

// The steps of an atomic write, for callers whose messages name the step that failed.
enum class AtomicWriteStep { kCreateTemporary, kWriteTemporary, kCommit };

// write_file_atomic that reports the failing step in `failed_step` and the system message
// alone as the error; a failed flush of the folder after the rename is not reported.
// `user_only`: the temporary file is 0600 from its first byte.
Status write_file_atomic_stepwise(const std::filesystem::path& target, std::string_view bytes,
                                  AtomicWriteStep& failed_step, bool user_only = false);
// The same through the temporary file `temporary` the caller names (new, in the target's folder).
Status write_file_atomic_stepwise(const std::filesystem::path& temporary,
                                  const std::filesystem::path& target, std::string_view bytes,
                                  AtomicWriteStep& failed_step, bool user_only = false);

// The same through the temporary file `temporary` the caller names, which must not exist yet:
// created new, written, flushed, renamed over `target`; removed again on any failure. Errors
// are the system message alone. `user_only`: the file is 0600 from its first byte.
Status write_file_atomic_via(const std::filesystem::path& temporary,
                             const std::filesystem::path& target, std::string_view bytes,
                             bool user_only = false);

// Creates or truncates `path`, writes `bytes` and flushes them to the disk (not atomic: for
// the temporary side of a swap). A failed write removes the file. Errors are the system message.
// `user_only`: a file this creates is 0600 from its first byte.
Status write_file_synced(const std::filesystem::path& path, std::string_view bytes,
                         bool user_only = false);

// Creates `path` with `bytes` unless it exists: the bytes are written and flushed to a
// temporary file beside it that is then linked to `path`, so the file never appears empty or
// half written, even to a process racing for it or after a crash. True when this call created
// it, false when it was there already. Errors are the system message.
Result<bool> create_file_once(const std::filesystem::path& path, std::string_view bytes);

// The whole content of `path`; nothing when it does not exist. Errors are the system message.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);

// Swaps `temporary` in as `destination`: deletes a left-over "<destination>.previous" (or, when
// the destination is missing, renames that left-over back to it first, since it is then the
// only copy of the last complete file), renames
// the destination to it when present, renames the temporary file to the destination (renaming
// the backup back when that fails), then deletes the backup. Failures are reported with the
// system's message alone. Between the two renames the destination is briefly absent; its old
// content is then in ".previous".
Status replace_file_with_backup(const std::filesystem::path& temporary,
                                const std::filesystem::path& destination);

// Moves `temporary` in as `target`: straight when there is no target; otherwise the target
// goes aside to a backup (its extension replaced by a fresh UUID and ".bak": abc.json gives
// abc.<uuid>.bak), the temporary file is renamed in, the backup is renamed back when that
// fails and removed when it succeeds (a failed removal is ignored). Between the renames the
// target is briefly absent and its old content only in the backup. Errors are the system's
// message; the temporary file is left to the caller.
Status replace_with_uuid_backup(const std::filesystem::path& temporary,
                                const std::filesystem::path& target);
// The backup name replace_with_uuid_backup uses for `target` with `uuid`.
std::filesystem::path uuid_backup_path(const std::filesystem::path& target, std::string_view uuid);

// Writes `bytes` to a temporary file of this writer's own beside `destination` (a
// "<destination>.tmp" a crashed writer left is removed), flushes it, and swaps it in with
// replace_file_with_backup. Errors are the system's message alone.
Status write_via_tmp_and_previous(const std::filesystem::path& destination, std::string_view bytes);

// Removes a folder with everything in it when it goes out of scope: the staging folder a
// failure leaves behind. A folder that was moved into place meanwhile is no longer there.
class FolderRemovedOnExit {
 public:
  explicit FolderRemovedOnExit(std::filesystem::path path) : path_(std::move(path)) {}
  FolderRemovedOnExit(const FolderRemovedOnExit&) = delete;
  FolderRemovedOnExit& operator=(const FolderRemovedOnExit&) = delete;
  ~FolderRemovedOnExit() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

 private:
  std::filesystem::path path_;
};

// Renames `staged` to `target` (both in one folder): an existing target is first renamed aside
// beside it and removed once the new folder is in place; when the final rename fails the old
// folder is renamed back. Error: the system's text.
Status swap_folder_into_place(const std::filesystem::path& staged,
                              const std::filesystem::path& target);

// Refuses `value` with "invalid <label> path segment" when it is blank after trimming white
// space, is "." or "..", or contains "/" or "\".
Status validate_path_segment(std::string_view value, std::string_view label);

// Creates `root` with its parents and writes "<root>/manifest.json" directly: pretty JSON with
// "schemaVersion" 1, "owner", "operationId" and "createdAt" (RFC 3339 with "Z"). Errors:
// "invalid temp owner path segment", "invalid temp operation id path segment",
// "create temp operation root failed: ", "write temp operation manifest failed: " + cause.
Status write_temp_operation_manifest(const std::filesystem::path& root, std::string_view owner,
                                     std::string_view operation_id, Timestamp created_at);

}  // namespace nuvra::storage
