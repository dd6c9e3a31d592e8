// Open file and folder handles with the Windows semantics the sandbox service relies on:
// opening an entry itself without following a reparse point (stand-in: a symbolic link is a
// reparse point with the name-surrogate tag), create-new files flushed to the disk, file
// identities (volume serial and file id: st_dev and st_ino), deleting an entry relative to an
// open folder, and the write-through rename that never replaces (renameat2 with
// RENAME_NOREPLACE, then fsync of the file and of its folder).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "platform/io_error.h"
#include "platform/wait.h"

namespace nuvra::platform {

inline constexpr std::uint32_t kReparseTagSymlink = 0xA000000C;
inline constexpr std::uint32_t kReparseTagNameSurrogate = 0x20000000;

struct EntryAttributes {
  bool is_directory = false;
  bool is_reparse_point = false;
  std::uint32_t reparse_tag = 0;
};

// Volume serial, file id and link count of an open object. Folders count one link: Linux counts
// their sub-folders' ".." entries, which are not links in the Windows sense.
struct FileIdentity {
  std::uint64_t volume_serial = 0;
  std::uint64_t file_id_high = 0;
  std::uint64_t file_id_low = 0;
  std::uint32_t links = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
  // "<16 hex>-<32 hex>".
  std::string text() const;
};

class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { close(); }

  // The entry itself, a reparse point not followed, for reading its attributes and protection.
  static IoResult<FileHandle> open_entry_no_follow(const std::filesystem::path& path);
  // A folder, not through a reparse point.
  static IoResult<FileHandle> open_directory(const std::filesystem::path& path);
  // An existing file for reading.
  static IoResult<FileHandle> open_read(const std::filesystem::path& path);
  // A new file for reading and writing; ERROR_ALREADY_EXISTS (183) when the name is taken.
  static IoResult<FileHandle> create_new(const std::filesystem::path& path);
  // For appending, created when missing, not emptied.
  static IoResult<FileHandle> open_append(const std::filesystem::path& path);

  // A handle of its own on standard input (0), output (1) or error (2).
  static IoResult<FileHandle> standard_stream(int which);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  NativeHandle handle() const { return fd_; }
  void close();

  IoResult<EntryAttributes> attributes() const;
  IoResult<FileIdentity> identity() const;
  IoResult<std::uint64_t> size() const;
  IoStatus set_length(std::uint64_t length);
  IoStatus write_all(std::string_view bytes);
  // Reads what is there (waiting for at least one byte); 0 at the end.
  IoResult<std::size_t> read_some(char* out, std::size_t size);
  // Exactly `size` bytes; the end first is "failed to fill whole buffer".
  IoStatus read_exact(char* out, std::size_t size);
  // Reads the whole file from its start, refusing more than `limit` bytes.
  IoResult<std::string> read_all(std::size_t limit) const;
  // FlushFileBuffers.
  IoStatus flush();
  // Deletes `name` inside this open folder; a name that is already gone counts as deleted.
  IoStatus delete_child(std::string_view name) const;

 private:
  int fd_ = -1;
};

// The attributes of the entry at `path` itself.
IoResult<EntryAttributes> entry_attributes_no_follow(const std::filesystem::path& path);

// MoveFileExW with MOVEFILE_WRITE_THROUGH only: fails (ERROR_ALREADY_EXISTS) when `to`
// exists, and returns once the move is on the disk.
IoStatus rename_write_through(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace nuvra::platform
