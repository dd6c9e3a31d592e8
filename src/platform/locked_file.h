// A file opened for reading and appending under an exclusive whole-file lock that waits until
// it is granted (the stand-in for LockFileEx over the whole range: flock). The lock belongs to
// this object's open handle and goes with it, also when the process dies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace nuvra::platform {

class LockedFile {
 public:
  LockedFile() = default;
  LockedFile(LockedFile&& other) noexcept;
  LockedFile& operator=(LockedFile&& other) noexcept;
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  ~LockedFile();

  // Creates the file when missing. Errors are the system's text.
  static Result<LockedFile> open_exclusive(const std::filesystem::path& path);
  // The same under a shared lock, which readers of one file hold side by side.
  static Result<LockedFile> open_shared(const std::filesystem::path& path);
  // The exclusive lock only when it is free now: none while another handle (of this or
  // another process) holds the file locked.
  static Result<std::optional<LockedFile>> try_open_exclusive(const std::filesystem::path& path);

  bool is_open() const { return fd_ >= 0; }
  Result<std::uint64_t> size() const;
  // Reads `length` bytes at `offset` (fewer at the end of the file).
  Result<std::string> read_at(std::uint64_t offset, std::size_t length) const;
  // Appends and flushes the bytes to the disk.
  Status append_synced(std::string_view bytes);
  // Cuts the file back to `length` bytes and flushes.
  Status truncate_synced(std::uint64_t length);
  void close();

 private:
  explicit LockedFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace nuvra::platform
