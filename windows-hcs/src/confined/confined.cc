/*
 * Gives access to files below a chosen folder without following links or leaving it.
 * open_confined_root walks to the folder, and everything below is opened by name relative to an
 * open parent handle through open_confined_child, which ends in bind_confined_node. A node records
 * its parent, its name and the object's identity. Later operations open the name again and compare
 * identities, so an entry swapped in the meantime is refused. Names have to pass check_entry_name
 * first, and a rename onto an existing file goes through a kernel transaction.
 */
#include "confined/confined.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <fmt/core.h>

#include "platform/kernel_transaction.h"
#include "session_transport/transport.h"
#include "utils/text.h"

namespace nuvra::sandbox_vm {

namespace {

namespace pl = platform;
using pl::FileHandle;
using pl::io_fail;
using pl::io_fail_kind;
using pl::io_ok;
using pl::RelativeAccess;
using pl::RelativeKind;
using pl::RelativeOpen;

// One error for a bad name, a link and a changed object alike, so the caller does not learn which
// check refused it.
std::unexpected<IoError> denied() { return io_fail_kind(IoErrorKind::kPermissionDenied); }

// Decodes one UTF-8 character; false on a malformed sequence.
bool next_code_point(std::string_view text, std::size_t& i, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  // The high bits of the first byte give the length: 0xE2 shifted right by 4 is 14, so three
  // bytes. A stray continuation byte, or one from 0xF8 up, gives 0 and is refused.
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + static_cast<std::size_t>(len) > text.size()) return false;
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) return false;
    c = (c << 6) | (b & 0x3F);
  }
  // The smallest value each length may carry. Bytes C0 AF decode to 0x2F, a slash, but lie below
  // 0x80 and are refused, so a character has one accepted spelling. Surrogates and values above
  // 0x10FFFF are refused too.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  i += static_cast<std::size_t>(len);
  out = c;
  return true;
}

std::array<std::uint8_t, 16> file_id_bytes(const pl::FileIdentity& id) {
  // The 128-bit id little-endian: the inode in the low eight bytes.
  std::array<std::uint8_t, 16> out{};
  // Inode 0x0102 gives 02 01 and then zeros in the low half.
  for (int k = 0; k < 8; ++k) {
    out[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(id.file_id_low >> (8 * k));
    out[static_cast<std::size_t>(8 + k)] = static_cast<std::uint8_t>(id.file_id_high >> (8 * k));
  }
  return out;
}

// The reverse of file_id_bytes, starting at the highest byte of each half. The link count is not
// part of a node and is not filled in.
pl::FileIdentity identity_of(const ConfinedNode& node) {
  pl::FileIdentity id;
  id.volume_serial = node.volume_serial;
  for (int k = 7; k >= 0; --k) {
    id.file_id_low = (id.file_id_low << 8) | node.file_id[static_cast<std::size_t>(k)];
    id.file_id_high = (id.file_id_high << 8) | node.file_id[static_cast<std::size_t>(8 + k)];
  }
  return id;
}

// With neither flag set this would mean reading; the two callers refuse that combination first.
// Append counts only together with write.
RelativeOpen io_mode(bool read, bool write, bool append) {
  RelativeOpen how;
  how.kind = RelativeKind::kFile;
  how.access = read && write ? RelativeAccess::kReadWrite
               : write       ? RelativeAccess::kWrite
                             : RelativeAccess::kRead;
  how.append = write && append;
  return how;
}

// Gives the caller a descriptor that outlives the node's own. Both refer to the same open file and
// so share its position.
IoResult<FileHandle> duplicate(const FileHandle& handle) {
  const int fd = ::fcntl(handle.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return pl::io_fail_errno(errno);
  return FileHandle(fd);
}

// Opens the node's own name again below its parent and proves it is still the same object.
IoResult<NodeRef> reopen_checked(const NodeRef& node, const RelativeOpen& how) {
  // A node without a parent has no name to open again, so it is refused. Nodes from
  // open_confined_root do have a parent, because the walk keeps the folders above.
  if (!node->parent) return denied();
  NUVRA_TRY_LET(NodeRef again, open_confined_child(node->parent, node->entry_name, how));
  if (!again->same_object(*node)) return denied();
  return again;
}

// A path opened inside the transaction, bound with no parent and no name (so a link or a
// hard-linked file is refused).
IoResult<NodeRef> open_transacted_node(const pl::KernelTransaction& transaction,
                                       std::string_view path) {
  NUVRA_TRY_LET(FileHandle handle, transaction.open_transacted_path(path));
  return bind_confined_node(std::move(handle), nullptr, "");
}

}  // namespace

// Accepts a single path component that Windows would take literally: no separators, reserved
// characters or control characters, and no trailing space or dot, which Windows would strip to
// reach another name.
bool check_entry_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.back() == ' ' || name.back() == '.') return false;
  std::size_t units = 0;
  for (std::size_t i = 0; i < name.size();) {
    char32_t c;
    if (!next_code_point(name, i, c)) return false;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    if (c < 0x80 && std::strchr("\"*/:<>?\\|", static_cast<int>(c)) != nullptr) return false;
    // Length is counted in UTF-16 units, where a character from 0x10000 up takes two: 127 such
    // characters make 254 units and pass, 128 make 256 and fail.
    units += c >= 0x10000 ? 2 : 1;
  }
  return units <= 255;
}

// Turns an open handle into a node, reading type, link count and identity from the handle itself
// and not from a path, so they describe the object that was really opened.
IoResult<NodeRef> bind_confined_node(FileHandle handle, NodeRef parent, std::string entry_name) {
  NUVRA_TRY_LET(pl::EntryStatus status, pl::entry_status(handle));
  if (status.is_reparse_point) return denied();
  // A file with a second hard link could also be reached from outside the folder. Directories are
  // exempt, as their link count follows from their subfolders.
  if (!status.is_directory && status.identity.links != 1) return denied();
  auto node = std::make_shared<ConfinedNode>();
  node->entry_name = std::move(entry_name);
  node->handle = std::move(handle);
  // Holding the parent keeps the chain of folder handles open for as long as the node lives.
  node->parent = std::move(parent);
  node->volume_serial = status.identity.volume_serial;
  node->file_id = file_id_bytes(status.identity);
  node->is_directory = status.is_directory;
  return NodeRef(std::move(node));
}

// Opens relative to the folder's handle, so renaming a folder higher up does not lead the open
// elsewhere. Name and folder are checked before the file system is touched.
IoResult<NodeRef> open_confined_child(const NodeRef& folder, std::string_view name,
                                      const RelativeOpen& how) {
  if (!folder || !folder->is_directory || !check_entry_name(name)) return denied();
  NUVRA_TRY_LET(FileHandle handle, pl::open_relative(folder->handle, name, how));
  return bind_confined_node(std::move(handle), folder, std::string(name));
}

IoResult<NodeRef> open_confined_root(std::string_view path) {
  // The stand-in's "drive" is the file system root: only an absolute path on it, and not the
  // root itself.
  if (path.empty() || path.front() != '/') return denied();
  NUVRA_TRY_LET(FileHandle root_handle, pl::open_file_system_root());
  NUVRA_TRY_LET(NodeRef node, bind_confined_node(std::move(root_handle), nullptr, ""));
  std::vector<std::string_view> parts;
  // Empty parts and "." are dropped, so "/a//./b" gives "a" and "b"; "/" alone gives nothing and
  // is refused below.
  for (std::size_t i = 0; i <= path.size();) {
    const std::size_t end = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, end - i);
    if (!part.empty() && part != ".") parts.push_back(part);
    i = end + 1;
  }
  if (parts.empty()) return denied();
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (parts[k] == "..") return denied();
    RelativeOpen how;
    how.kind = RelativeKind::kDirectory;
    // The way down to the root may cross mounts; no other open in this code sets this to false.
    how.same_mount = false;
    // Each step becomes the parent of the next, so a link anywhere on the path is refused and not
    // just at its end.
    NUVRA_TRY_ASSIGN(node, open_confined_child(node, parts[k], how));
  }
  return node;
}

// The volume serial as 16 hex digits, then the id as 32 with the highest byte first, so inode 0x2a
// ends in "002a".
std::string confined_identity(const ConfinedNode& node) {
  std::string id;
  for (int k = 15; k >= 0; --k)
    id += fmt::format("{:02x}", node.file_id[static_cast<std::size_t>(k)]);
  return fmt::format("windows:{:016x}:{}", node.volume_serial, id);
}

// Opens the file's name a second time and insists on the same object, which catches a name
// replaced after the first open. The node returned is the newer one; directories pass through as
// they are.
IoResult<NodeRef> recheck_confined_file(const NodeRef& folder, NodeRef node) {
  if (node->is_directory) return node;
  RelativeOpen how;
  how.kind = RelativeKind::kFile;
  NUVRA_TRY_LET(NodeRef again, open_confined_child(folder, node->entry_name, how));
  if (!again->same_object(*node)) return denied();
  return again;
}

IoResult<NodeRef> lookup_confined_child(const NodeRef& folder, std::string_view name) {
  // The default options do not ask for a file or a folder, so a lookup finds either.
  NUVRA_TRY_LET(NodeRef node, open_confined_child(folder, name, {}));
  return recheck_confined_file(folder, std::move(node));
}

IoResult<NodeRef> create_confined_directory(const NodeRef& folder, std::string_view name) {
  if (!folder || !folder->is_directory || !check_entry_name(name)) return denied();
  // The new folder is then opened by name like an existing one, so a link put in its place
  // meanwhile is refused.
  NUVRA_TRY(pl::make_directory_relative(folder->handle, name));
  RelativeOpen how;
  how.kind = RelativeKind::kDirectory;
  return open_confined_child(folder, name, how);
}

IoResult<CreatedFile> create_confined_file(const NodeRef& folder, std::string_view name, bool read,
                                           bool write, bool append) {
  if (!read && !write) return denied();
  RelativeOpen how = io_mode(read, write, append);
  how.create = true;
  NUVRA_TRY_LET(NodeRef created, open_confined_child(folder, name, how));
  // Taken from the handle that created the file, before created is moved away. The recheck then
  // proves that the name still leads to that same file.
  NUVRA_TRY_LET(FileHandle io, duplicate(created->handle));
  NUVRA_TRY_LET(NodeRef checked, recheck_confined_file(folder, std::move(created)));
  return CreatedFile{std::move(checked), std::move(io)};
}

// Returns a fresh handle with the access asked for. Truncating needs write access, and asking for
// neither reading nor writing is refused.
IoResult<FileHandle> open_confined_file_io(const NodeRef& node, bool read, bool write,
                                           bool truncate, bool append) {
  if (node->is_directory || (truncate && !write) || (!read && !write)) return denied();
  NUVRA_TRY_LET(NodeRef again, reopen_checked(node, io_mode(read, write, append)));
  NUVRA_TRY_LET(FileHandle io, duplicate(again->handle));
  // Cut after the identity check, so a file swapped in under the name is not emptied.
  if (truncate) NUVRA_TRY(io.set_length(0));
  return io;
}

// A file is opened again by name, which also applies the link checks anew; a folder is read
// through the handle it already holds.
IoResult<NodeMetadata> confined_node_metadata(const NodeRef& node) {
  NodeRef source = node;
  if (!node->is_directory) {
    RelativeOpen how;
    how.kind = RelativeKind::kFile;
    NUVRA_TRY_ASSIGN(source, reopen_checked(node, how));
  }
  NUVRA_TRY_LET(pl::EntryStatus st, pl::entry_status(source->handle));
  NodeMetadata out;
  out.is_directory = st.is_directory;
  out.read_only = st.read_only;
  out.mode = st.mode;
  out.links = st.identity.links;
  out.size = st.size;
  out.created_ns = st.created_ns;
  out.accessed_ns = st.accessed_ns;
  out.written_ns = st.written_ns;
  return out;
}

IoStatus set_confined_node_times(const NodeRef& node, std::optional<std::int64_t> accessed_ns,
                                 std::optional<std::int64_t> written_ns) {
  NUVRA_TRY_LET(NodeRef again, reopen_checked(node, {}));
  // Comes after the reopening, so a call without times still reports a node that has been
  // replaced. A single missing time is passed on as -1.
  if (!accessed_ns && !written_ns) return io_ok();
  return pl::set_file_times(again->handle, accessed_ns.value_or(-1), written_ns.value_or(-1));
}

// Lists through a freshly opened handle. Exceeding the limit is an error and not a shortened list:
// with a limit of 3, a fourth usable entry fails the call.
IoResult<std::vector<DirectoryEntry>> read_confined_directory(const NodeRef& folder,
                                                              std::size_t limit) {
  if (!folder->is_directory) return denied();
  RelativeOpen how;
  how.kind = RelativeKind::kDirectory;
  how.access = RelativeAccess::kRead;
  NUVRA_TRY_LET(NodeRef again, reopen_checked(folder, how));
  // fdopendir takes over the descriptor and closedir closes it, so it gets a copy and the node
  // keeps its own.
  const int listing = ::fcntl(again->handle.fd(), F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return pl::io_fail_errno(errno);
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(listing);
    return pl::io_fail_errno(err);
  }
  // Closes the stream on each of the returns below.
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};
  std::vector<DirectoryEntry> out;
  for (;;) {
    // readdir returns null both at the end and on failure; errno, cleared beforehand, tells the
    // two apart.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) return pl::io_fail_errno(errno);
      break;
    }
    const std::string_view name(e->d_name);
    // Drops "." and "..", as well as names that open_confined_child would refuse, so the listing
    // offers no entry that fails on its name.
    if (!check_entry_name(name)) continue;
    unsigned char type = e->d_type;
    // Some file systems do not report the type, so it is looked up without following a link. An
    // entry that has vanished by then is skipped.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_LNK) continue;
    // Links and unusable names were skipped above and do not count towards the limit.
    if (out.size() >= limit)
      return io_fail(IoError::other(std::string(kDirectoryEntryLimitMessage)));
    DirectoryEntry entry;
    entry.name = std::string(name);
    entry.volume_serial = folder->volume_serial;
    // The listing supplies the inode number, which fills the low half; the high half is 0.
    entry.file_id = file_id_bytes(pl::FileIdentity{0, 0, e->d_ino, 0});
    entry.is_directory = type == DT_DIR;
    out.push_back(std::move(entry));
  }
  return out;
}

IoStatus delete_confined_file(const NodeRef& folder, std::string_view name) {
  RelativeOpen how;
  how.kind = RelativeKind::kFile;
  // Refuses a folder, a link or a hard-linked file before anything is removed.
  NUVRA_TRY_LET(NodeRef file, open_confined_child(folder, name, how));
  // The name is removed, not the object: whatever another process put there meanwhile stays
  // inside the folder, and a folder is refused by unlinkat itself.
  return pl::unlink_relative(folder->handle, name);
}

// Tries a plain rename first, which succeeds when the target name is free. Only when that name is
// taken does the replacement below start; other errors go back to the caller.
IoStatus rename_confined_entry(const NodeRef& from_folder, std::string_view from_name,
                               const NodeRef& to_folder, std::string_view to_name) {
  if (!to_folder || !to_folder->is_directory || !check_entry_name(to_name)) return denied();
  RelativeOpen how;
  how.kind = RelativeKind::kFile;
  NUVRA_TRY_LET(NodeRef source, open_confined_child(from_folder, from_name, how));
  auto renamed = pl::rename_relative(from_folder->handle, from_name, to_folder->handle, to_name);
  if (renamed || renamed.error().kind() != IoErrorKind::kAlreadyExists) return renamed;

  NUVRA_TRY_LET(NodeRef target, lookup_confined_child(to_folder, to_name));
  // A folder is not replaced by a file. If both names already lead to the same object, there is
  // nothing to do and the call succeeds.
  if (target->is_directory) return denied();
  if (target->same_object(*source)) return io_ok();
  NUVRA_TRY_LET(pl::KernelTransaction transaction,
                pl::KernelTransaction::create(std::chrono::milliseconds(5'000)));
  // Both folders and both files again by their final paths inside the transaction, each proved
  // the object met above; whatever fails from here on leaves the transaction uncommitted.
  NUVRA_TRY_LET(std::string to_folder_path, pl::final_volume_path(to_folder->handle));
  NUVRA_TRY_LET(NodeRef tx_to_folder, open_transacted_node(transaction, to_folder_path));
  NUVRA_TRY_LET(std::string from_folder_path, pl::final_volume_path(from_folder->handle));
  NUVRA_TRY_LET(NodeRef tx_from_folder, open_transacted_node(transaction, from_folder_path));
  NUVRA_TRY_LET(NodeRef tx_source,
                open_transacted_node(transaction, from_folder_path + "/" + std::string(from_name)));
  NUVRA_TRY_LET(NodeRef tx_target,
                open_transacted_node(transaction, to_folder_path + "/" + std::string(to_name)));
  if (!tx_to_folder->same_object(*to_folder) || !tx_source->same_object(*source) ||
      !tx_target->same_object(*target) || tx_source->is_directory || tx_target->is_directory)
    return denied();
  NUVRA_TRY_LET(pl::EntryStatus target_status, pl::entry_status(tx_target->handle));
  // A read-only target is not overwritten, even though the folder's own permissions might allow
  // it.
  if (target_status.read_only) return denied();
  NUVRA_TRY_LET(pl::EntryStatus source_status, pl::entry_status(tx_source->handle));
  // The owner, group and mode stand for the security descriptor the replacement must share.
  if (source_status.owner != target_status.owner || source_status.group != target_status.group ||
      source_status.mode != target_status.mode)
    return denied();
  // The identities come from the nodes opened inside the transaction, after they were compared
  // with the ones met before.
  NUVRA_TRY(transaction.stage_replace(from_folder->handle, std::string(from_name),
                                      identity_of(*tx_source), to_folder->handle,
                                      std::string(to_name), identity_of(*tx_target)));
  return transaction.commit();
}

// Asks for the space through the folder's path, which is read from the open handle and so follows
// a rename.
IoResult<platform::VolumeSpace> confined_volume_space(const NodeRef& node) {
  NUVRA_TRY_LET(std::string path, pl::final_volume_path(node->handle));
  // The limit counts UTF-16 units, not bytes, and is tested before the slash is added.
  if (pl::utf16_units(path) > pl::kFinalPathUnits - 2)
    return io_fail(IoError::os(pl::win32::kFilenameExcedRange));
  if (!path.ends_with('/')) path += '/';
  return pl::disk_free_space(path);
}

}  // namespace nuvra::sandbox_vm
