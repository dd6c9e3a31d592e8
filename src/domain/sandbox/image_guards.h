// The guards of every path the sandbox image store reads, creates, moves or deletes: real
// folders only, direct children only, paths below a root walked without links, folder chains
// held open from the drive root down, files held open with one hard link, and removal that
// takes a link away as a link and never follows it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_handle.h"
#include "platform/volume_info.h"
#include "proto/sandbox_image.h"

namespace nuvra::sandbox {

// The kinds of the whole image package, shared with the service.
using SandboxImageErrorKind = sandbox_image::SandboxImageError;
// FILE_PERSISTENT_ACLS: the volume is an NTFS-like one.
bool has_persistent_acls(const std::filesystem::path& folder);
bool is_persistent_acl_file_system(const platform::VolumeFacts& facts);

// The kind's name ("StoreStateInvalid").
std::string_view image_error_kind_name(SandboxImageErrorKind kind);

template <class T>
using ImageResult = std::expected<T, SandboxImageErrorKind>;
using ImageStatus = ImageResult<void>;

// "not found" and "not a directory" are StoreStateInvalid; every other error is StoreIo.
SandboxImageErrorKind map_io_error_kind(int err);

// Which rule a metadata failure of require_real_directory follows: the store's own folders
// (any failure is StoreIo) or the folders of an image (map_io_error_kind).
enum class GuardSide { kStore, kVerification };

ImageStatus require_real_directory(const std::filesystem::path& path, GuardSide side);
// `path`'s parent equals `dir` component by component; lying deeper below is not enough.
ImageStatus require_direct_child(const std::filesystem::path& dir, const std::filesystem::path& path);

enum class ChildDirectory { kPresent, kAbsent };
// The child folder of a real folder: present, absent, or created (one level) when `create`.
ImageResult<ChildDirectory> ensure_child_directory(const std::filesystem::path& dir,
                                                   const std::filesystem::path& child, bool create);

// Removes the direct child `path` of `dir`: a folder with everything in it, anything else as
// the single entry it is. Links inside are removed as links, never followed. Missing: ok.
// A failed removal leaves the system error of its first failing step in `os_error`, if given.
ImageStatus remove_store_entry(const std::filesystem::path& dir, const std::filesystem::path& path,
                               int* os_error = nullptr);

// `path` lies below `root` through entries that are no links, and is itself neither a link nor
// a folder.
ImageStatus require_path_within(const std::filesystem::path& root, const std::filesystem::path& path);

// Open handles of the folders from the drive root down, kept while the caller works in them
// (and, for open_pinned_file, the file last).
class ImageDirectoryPin {
 public:
  ImageDirectoryPin() = default;
  ImageDirectoryPin(ImageDirectoryPin&&) = default;
  ImageDirectoryPin& operator=(ImageDirectoryPin&&) = default;
  const std::vector<platform::FileHandle>& handles() const { return handles_; }
  // The last handle: the pinned folder, or the pinned file.
  const platform::FileHandle& last() const { return handles_.back(); }

 private:
  friend ImageResult<ImageDirectoryPin> pin_directory_chain(const std::filesystem::path& path);
  friend ImageResult<ImageDirectoryPin> open_pinned_file(const std::filesystem::path& path);
  std::vector<platform::FileHandle> handles_;
};

// An absolute path of normal components, each a valid name (UTF-8, no ":", no trailing space
// or dot), every folder on the way a real one, on a volume with persistent ACLs.
ImageResult<ImageDirectoryPin> pin_directory_chain(const std::filesystem::path& path);

// The parent chain pinned, then the file opened for reading as itself: a plain file with
// exactly one hard link.
ImageResult<ImageDirectoryPin> open_pinned_file(const std::filesystem::path& path);

}  // namespace nuvra::sandbox
