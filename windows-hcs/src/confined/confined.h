// File operations that cannot leave one folder tree, the confined root: a name is always one
// checked entry name, every open is relative to an open folder and passes through no link or
// mount, hard-linked files are refused, a node is opened again by name and compared with its
// identity before use, and a rename that replaces runs inside a kernel transaction. The
// workspace share, the helper and the machine store use them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_handle.h"
#include "platform/relative_file.h"

namespace nuvra::sandbox_vm {

using platform::IoError;
using platform::IoErrorKind;
using platform::IoResult;
using platform::IoStatus;

// One opened folder or file; never changed after it is made, shared between its users and its
// children. Holding a node keeps the chain of folders up to the file system root open.
struct ConfinedNode {
  std::string entry_name;  // empty for the file system root
  platform::FileHandle handle;
  std::shared_ptr<const ConfinedNode> parent;
  std::uint64_t volume_serial = 0;
  std::array<std::uint8_t, 16> file_id{};
  bool is_directory = false;

  bool same_object(const ConfinedNode& other) const {
    return volume_serial == other.volume_serial && file_id == other.file_id;
  }
};
using NodeRef = std::shared_ptr<const ConfinedNode>;

struct DirectoryEntry {
  std::string name;
  std::uint64_t volume_serial = 0;
  std::array<std::uint8_t, 16> file_id{};
  bool is_directory = false;
};

struct NodeMetadata {
  bool is_directory = false;
  bool read_only = false;
  std::uint32_t mode = 0;
  std::uint32_t links = 0;
  std::uint64_t size = 0;
  std::int64_t created_ns = 0;
  std::int64_t accessed_ns = 0;
  std::int64_t written_ns = 0;
};

inline constexpr std::string_view kDirectoryEntryLimitMessage = "project directory entry limit";

// Not empty, not "." or "..", not ending in a space or ".", no control characters (below U+0020,
// U+007F..U+009F), none of " * / : < > ? \ |, at most 255 UTF-16 units.
bool check_entry_name(std::string_view name);

// The folder named by an absolute path, walked down one name at a time from the file system root.
IoResult<NodeRef> open_confined_root(std::string_view path);
// "windows:" + 16 hex digits of the volume serial + ":" + 32 of the file id.
std::string confined_identity(const ConfinedNode& node);

// Binds an open handle to a node; a link, or a file with other than one link, is refused.
IoResult<NodeRef> bind_confined_node(platform::FileHandle handle, NodeRef parent,
                                     std::string entry_name);
IoResult<NodeRef> open_confined_child(const NodeRef& folder, std::string_view name,
                                      const platform::RelativeOpen& how);
// A folder as it is; a file opened again by its name in `folder` and proved the same object.
IoResult<NodeRef> recheck_confined_file(const NodeRef& folder, NodeRef node);

IoResult<NodeRef> lookup_confined_child(const NodeRef& folder, std::string_view name);
IoResult<NodeRef> create_confined_directory(const NodeRef& folder, std::string_view name);
struct CreatedFile {
  NodeRef node;
  platform::FileHandle io;
};
IoResult<CreatedFile> create_confined_file(const NodeRef& folder, std::string_view name, bool read,
                                           bool write, bool append);
IoResult<platform::FileHandle> open_confined_file_io(const NodeRef& node, bool read, bool write,
                                                     bool truncate, bool append);
IoResult<NodeMetadata> confined_node_metadata(const NodeRef& node);
// Sets the times given (nanoseconds since 1970); the creation time never.
IoStatus set_confined_node_times(const NodeRef& node, std::optional<std::int64_t> accessed_ns,
                                 std::optional<std::int64_t> written_ns);
// The folder's entries in the order the file system gives them, links and names failing
// check_entry_name left out; more than `limit` is "project directory entry limit".
IoResult<std::vector<DirectoryEntry>> read_confined_directory(const NodeRef& folder,
                                                              std::size_t limit);
// A file name only; a folder is never deleted here.
IoStatus delete_confined_file(const NodeRef& folder, std::string_view name);
// Files only. An existing target is replaced, all or nothing, when it is a plain file with the
// same owner, group and mode and not read-only; onto itself is no change.
IoStatus rename_confined_entry(const NodeRef& from_folder, std::string_view from_name,
                               const NodeRef& to_folder, std::string_view to_name);
IoResult<platform::VolumeSpace> confined_volume_space(const NodeRef& node);

}  // namespace nuvra::sandbox_vm
