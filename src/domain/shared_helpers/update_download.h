// One resumable update download: the partial file, its lock file held for the whole session
// (the only guard between two downloaders) and the verified resume state beside it.
#pragma once

#include <filesystem>
#include <optional>

#include "domain/shared_helpers/update_cache_files.h"
#include "utils/error.h"

namespace nuvra::domain::shared_helpers {

inline constexpr std::uint64_t kMaxPartialUpdateBytes = 2147483648ull;

// The stored resume state, only when it belongs to `identity` and the partial file's first
// bytes still match its digest; anything else (absent, over 16,384 bytes, unparsable, other
// identity, out of bounds, a shorter file, a different digest) is none.
std::optional<Checkpoint> load_partial_update_state(const std::filesystem::path& partial_path,
                                                    const ReleaseIdentity& identity,
                                                    int partial_fd);

// Nothing downloaded yet: the digest is that of empty data.
Checkpoint fresh_partial_update_state(const ReleaseIdentity& identity);

// Success when nothing is there or a regular file is; a folder or a link is refused.
Status check_partial_update_file_path(const std::filesystem::path& path);

class PartialUpdateDownload {
 public:
  PartialUpdateDownload(const PartialUpdateDownload&) = delete;
  PartialUpdateDownload& operator=(const PartialUpdateDownload&) = delete;
  PartialUpdateDownload(PartialUpdateDownload&& other) noexcept;
  PartialUpdateDownload& operator=(PartialUpdateDownload&& other) noexcept;
  // Closing the lock file releases the lock.
  ~PartialUpdateDownload();

  const std::filesystem::path& path() const { return path_; }
  const ReleaseIdentity& identity() const { return identity_; }
  const Checkpoint& state() const { return state_; }
  // Positioned at the resume offset.
  int partial_fd() const { return partial_fd_; }

 private:
  friend Result<PartialUpdateDownload> open_partial_update_download(
      const std::filesystem::path& partial_path, const ReleaseIdentity& identity);
  PartialUpdateDownload() = default;
  void close_files();

  std::filesystem::path path_;
  ReleaseIdentity identity_;
  Checkpoint state_;
  int partial_fd_ = -1;
  int lock_fd_ = -1;
};

// Blocking. "Another process is downloading this update" when the lock is held elsewhere (or
// by another session of this process); the partial file is cut back to its verified length.
Result<PartialUpdateDownload> open_partial_update_download(
    const std::filesystem::path& partial_path, const ReleaseIdentity& identity);

}  // namespace nuvra::domain::shared_helpers
