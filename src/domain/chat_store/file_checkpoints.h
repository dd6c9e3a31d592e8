// File checkpoints of chat runs: before a run changes a file of the user's project it captures
// the file, so that the change can be undone. Each run's checkpoint folder (in the run's chat
// session folder) holds "manifest.json" and one snapshot per captured path; the first capture
// of a path wins. Every failure is "file_checkpoint_failed", or
// "file_checkpoint_outside_project" for a path outside the allowed roots.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::chat_store {

inline constexpr std::string_view kFileCheckpointFailed = "file_checkpoint_failed";
inline constexpr std::string_view kFileCheckpointOutsideProject = "file_checkpoint_outside_project";
inline constexpr std::uintmax_t kFileCheckpointSnapshotLimit = 10485760;

struct FileCheckpointEntry {
  std::string path;
  std::string display_path;
  bool existed = false;
  std::optional<std::string> snapshot;
  bool restorable = false;
  friend bool operator==(const FileCheckpointEntry&, const FileCheckpointEntry&) = default;
};
NUVRA_RECORD(FileCheckpointEntry, "FileCheckpointEntry", field("path", &T::path),
             field("displayPath", &T::display_path), field("existed", &T::existed),
             field("snapshot", &T::snapshot), field("restorable", &T::restorable))

struct FileCheckpointManifest {
  std::uint32_t schema_version = 1;
  std::string session_id;
  std::string run_id;
  std::vector<FileCheckpointEntry> files;
  std::optional<std::string> restored_at;
  friend bool operator==(const FileCheckpointManifest&, const FileCheckpointManifest&) = default;
};
NUVRA_RECORD(FileCheckpointManifest, "FileCheckpointManifest",
             field("schemaVersion", &T::schema_version), field("sessionId", &T::session_id),
             field("runId", &T::run_id), field("files", &T::files),
             field("restoredAt", &T::restored_at))

// The canonical form of the stored workspace root of the thread's live project, which exists
// only while that folder exists; none for every failure and every missing value.
std::optional<std::filesystem::path> read_project_workspace_root_opt(storage::Connection& c,
                                                                     std::string_view thread_id);

struct FileCheckpointPaths {
  std::filesystem::path workspace_root;
  std::filesystem::path checkpoint_dir;
};
// The run's controlled session folder (its own errors pass through), the project's workspace
// root and "<session folder>/checkpoints/<run id>"; a run id of other than ASCII letters,
// digits, "_" and "-" is refused.
Result<FileCheckpointPaths> file_checkpoint_paths(storage::Connection& c,
                                                  std::string_view thread_id,
                                                  std::string_view run_id);

struct FileCheckpointRoot {
  std::filesystem::path path;  // absolute and canonical
};
// The canonical project root first, then the thread's code worktree when it has a usable one.
std::vector<FileCheckpointRoot> file_checkpoint_roots(storage::Connection& c,
                                                      std::string_view thread_id,
                                                      const std::filesystem::path& project_root);

struct ResolvedCheckpointTarget {
  std::size_t root = 0;  // index into the roots
  std::filesystem::path path;
};
// The first root that accepts the target wins; else the last root's error.
Result<ResolvedCheckpointTarget> resolve_checkpoint_target(
    const std::vector<FileCheckpointRoot>& roots, const std::filesystem::path& target);

// None when the manifest is missing, unreadable or not valid.
std::optional<FileCheckpointManifest> read_file_checkpoint_manifest(
    const std::filesystem::path& checkpoint_dir);
// Replaced whole through a temporary file, so a reader never sees part of one.
Status write_file_checkpoint_manifest(const std::filesystem::path& checkpoint_dir,
                                      const FileCheckpointManifest& manifest);

// Captures one target and returns the manifest after it. Captures of one checkpoint folder
// run one at a time, across threads and processes.
Result<FileCheckpointManifest> record_file_checkpoint_target(storage::Connection& c,
                                                             std::string_view thread_id,
                                                             std::string_view run_id,
                                                             std::string_view target);

// The run's manifest; none when it has no readable one. The run id is checked before any
// lookup ("file_checkpoint_failed").
Result<std::optional<FileCheckpointManifest>> read_run_file_checkpoint_manifest(
    storage::Connection& c, std::string_view thread_id, std::string_view run_id);

struct ChatFileRewindResult {
  std::vector<std::string> restored;
  std::vector<std::string> failed;
  std::vector<std::string> runs;
  friend bool operator==(const ChatFileRewindResult&, const ChatFileRewindResult&) = default;
};
NUVRA_RECORD(ChatFileRewindResult, "ChatFileRewindResult", field("restored", &T::restored),
             field("failed", &T::failed), field("runs", &T::runs))

// Puts back the files of the run and of every later run of the session (by start time) as they
// were before the earliest of them touched them: per path the earliest run's entry wins, files
// that did not exist then are removed, only inside the allowed roots and never through a link.
// One file's failure is listed and the others go on; every manifest read gets "restoredAt".
// The capture locks of all the runs' checkpoint folders are held throughout, so no capture of
// those runs interleaves with it.
Result<ChatFileRewindResult> restore_chat_file_checkpoints(storage::Connection& c,
                                                           std::string_view thread_id,
                                                           std::string_view run_id);

}  // namespace nuvra::domain::chat_store
