// Three file-system checks shared by several features: the synced temporary file of an atomic
// replacement, whether two paths name one place, and whether a folder holds documents rather
// than a software project.
#pragma once

#include <filesystem>
#include <string_view>

#include "utils/error.h"

namespace nuvra {

// A temporary file beside its target, already holding its bytes on disk. It is deleted when
// dropped unless `persist` moved it over the target.
class SyncedTempFile {
 public:
  SyncedTempFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  SyncedTempFile(SyncedTempFile&& other) noexcept;
  SyncedTempFile& operator=(SyncedTempFile&&) = delete;
  SyncedTempFile(const SyncedTempFile&) = delete;
  ~SyncedTempFile();

  const std::filesystem::path& path() const { return path_; }
  // Renamed over `target`; the file is the caller's no longer.
  Status persist(const std::filesystem::path& target);

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// ".tmp" and six random characters in the target's folder, written and flushed to disk.
Result<SyncedTempFile> write_synced_temp_file_beside(const std::filesystem::path& target,
                                                     std::string_view bytes);

// Both paths resolve to the same canonical path; false when either does not resolve.
bool same_canonical_path(const std::filesystem::path& a, const std::filesystem::path& b);

// False for a folder with a project marker (".git", "package.json", ...), an IDE project entry,
// or at least 3 source files making up 40 % or more of its first 400 files; true otherwise,
// including a folder that cannot be listed.
bool looks_like_document_folder(const std::filesystem::path& folder);

}  // namespace nuvra
