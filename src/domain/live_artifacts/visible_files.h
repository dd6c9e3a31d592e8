// Visible copies of a live artifact's principal documents in its project folder, the index of
// the copies the last pass made, and the walk that puts an artifact sub-folder into an archive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "domain/live_artifacts/model.h"
#include "utils/error.h"
#include "utils/record.h"
#include "utils/time.h"

namespace nuvra::domain::live_artifacts {

struct VisibleFile {
  std::string path;
  std::string source;
  std::uint64_t bytes = 0;
  std::uint64_t modified_ms = 0;
  friend bool operator==(const VisibleFile&, const VisibleFile&) = default;
};
NUVRA_RECORD(VisibleFile, "VisibleFile", field("path", &T::path), field("source", &T::source),
             field("bytes", &T::bytes), field("modifiedMs", &T::modified_ms))

struct VisibleFilesRecord {
  std::vector<VisibleFile> files;
};
NUVRA_RECORD(VisibleFilesRecord, "VisibleFilesRecord", field("files", &T::files))

// A folder named "live" inside a folder named ".nuvra" holds the artifact directory.
bool is_project_live_artifact_dir(const std::filesystem::path& path);
// Empty when the index is missing or unreadable.
std::vector<VisibleFile> read_live_artifact_visible_files(
    const std::filesystem::path& artifact_dir);
// The visible copy that stands behind a path inside a live artifact folder: the first folder
// on the way up that is an artifact folder, the path's rest below it looked up among the
// copies' artifact names ("standalone.html" and "preview.html" stand in for each other, an
// unlisted "manifest.json" takes the first copy), and the copy when it is an existing file.
std::optional<std::filesystem::path> find_live_artifact_visible_file(
    const std::filesystem::path& path);
// Regular files with valid UTF-8 names not starting with ".", in byte order of the name.
std::vector<std::string> list_visible_candidate_files(const std::filesystem::path& folder);
std::optional<std::string> lowercase_file_extension(const std::filesystem::path& path);
// The base name of the copies for a title; the artifact id when nothing readable remains.
std::string visible_file_base_name(std::string_view title, std::string_view artifact_id);

// Swallows every failure: the artifact operation that calls it has already succeeded.
void sync_live_artifact_visible_files(const LiveArtifactRecord& record);

struct ArchiveEntryOptions {
  bool deflate = true;
  Timestamp stamp{};
};

// The archive an export walk writes into; the caller owns it and decides about a partial one.
class ArchiveEntryWriter {
 public:
  virtual ~ArchiveEntryWriter() = default;
  virtual Status write_entry(const std::string& name, std::string bytes,
                             const ArchiveEntryOptions& options) = 0;
};

// Every file below `folder` under its artifact-relative name, depth first in name order;
// links and anything outside the artifact directory are refused. A missing folder adds nothing.
Status add_live_artifact_export_dir(ArchiveEntryWriter& archive, const ArchiveEntryOptions& options,
                                    const std::filesystem::path& artifact_dir,
                                    const std::filesystem::path& folder,
                                    std::vector<std::string>& names);

}  // namespace nuvra::domain::live_artifacts
