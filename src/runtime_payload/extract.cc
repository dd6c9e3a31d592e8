// Archive unpacking through libarchive's reader and its secure disk writer.
#include "runtime_payload/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "runtime_payload/validation.h"

namespace nuvra::runtime_payload {

namespace fs = std::filesystem;

namespace {

// Streams one archive from a file descriptor through a libarchive reader into a disk writer.
// extract_runtime_payload_archive chooses the reader's format and hands over to unpack_all, which
// rewrites the names of each entry it keeps before the writer sees them and sends file contents
// through copy_data. An entry with an unacceptable name or type is passed over, while a read or
// write error ends the whole unpack. Both loops ask program_ending, so a stop can leave a partly
// filled destination for the caller to discard.
constexpr std::size_t kReadBlock = 1 << 20;

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

// libarchive may have no text for an error, and building a std::string from a null pointer is
// undefined, hence the fallback.
std::string archive_error(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? std::string(text) : std::string("unknown archive error");
}

// The entry's path made relative and checked: none when it is absolute, holds "..", or is
// empty after dropping "." components.
std::optional<fs::path> inside_path(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  fs::path out;
  for (const fs::path& part : fs::path(name)) {
    const std::string text = part.string();
    if (text.empty() || text == ".") continue;
    // Any ".." is refused, even one that would stay inside: "a/../b" yields none, while "./a/./b"
    // yields "a/b".
    if (text == "..") return std::nullopt;
    out /= part;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Only the last component counts: "lib/._x" is such a name, "._x/lib" is not.
bool is_resource_fork_name(const fs::path& relative) {
  const std::string last = relative.filename().string();
  return last.size() >= 2 && last.starts_with("._");
}

// A symbolic link may only point at something inside the destination.
bool link_target_inside(const fs::path& relative, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  // The depth is the number of folders between the destination and the link, since a relative
  // target is resolved from the link's own folder. For "bin/node" it starts at 1, so "../lib/node"
  // goes 0, 1, 2 and passes, while "../../x" reaches -1 and is refused.
  int depth = 0;
  for (const fs::path& part : relative.parent_path()) {
    if (!part.empty() && part != ".") ++depth;
  }
  for (const fs::path& part : fs::path(target)) {
    const std::string text = part.string();
    if (text.empty() || text == ".") continue;
    if (text == "..") {
      // The test is made at every step, not on the final depth, so a target that leaves the
      // destination and comes back in is refused too.
      if (--depth < 0) return false;
    } else {
      ++depth;
    }
  }
  return true;
}

Status copy_data(archive* in, archive* out) {
  const void* buffer = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    // Large members (a runtime's archive inside the payload) are left half-written as well.
    if (program_ending()) return fail(std::string(kHydrateStoppedText));
    const int rc = archive_read_data_block(in, &buffer, &size, &offset);
    if (rc == ARCHIVE_EOF) return ok();
    // libarchive's codes fall as the trouble grows, so a plain warning lets the copy go on and
    // only worse results end it.
    if (rc < ARCHIVE_WARN) return fail(archive_error(in));
    // The block's offset is passed on with it, which keeps the data after a hole in a sparse file
    // at its place.
    if (archive_write_data_block(out, buffer, size, offset) < ARCHIVE_WARN) {
      return fail(archive_error(out));
    }
  }
}

// The values are copied out because the reader reuses its entry for the next header.
struct DeferredDir {
  fs::path path;
  mode_t mode;
  time_t mtime;
};

Status unpack_all(archive* in, const fs::path& destination) {
  std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
  archive_write_disk_set_options(
      out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                     ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_UNLINK);
  std::vector<DeferredDir> dirs;
  archive_entry* entry = nullptr;
  for (;;) {
    // A program that is ending does not wait for the rest of the archive.
    if (program_ending()) return fail(std::string(kHydrateStoppedText));
    const int rc = archive_read_next_header(in, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return fail(archive_error(in));
    const char* raw_name = archive_entry_pathname(entry);
    std::optional<fs::path> relative = inside_path(raw_name != nullptr ? raw_name : "");
    // The contents of a skipped entry need no reading here: the next header read passes over them.
    if (!relative || is_resource_fork_name(*relative)) continue;
    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
      // Files may be written before their folder's entry is applied, because the disk writer
      // creates missing parent folders itself.
      dirs.push_back(
          {destination / *relative, archive_entry_perm(entry), archive_entry_mtime(entry)});
      continue;
    }
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !link_target_inside(*relative, target)) continue;
    } else if (const char* hard = archive_entry_hardlink(entry); hard != nullptr) {
      // A hard link names its target from the archive's root, not from the link's folder, so it
      // gets the same check as an entry name.
      std::optional<fs::path> linked = inside_path(hard);
      if (!linked) continue;
      // Without the destination in front, the link's target would be looked up from the process's
      // working directory.
      archive_entry_set_hardlink(entry, (destination / *linked).c_str());
    } else if (type != AE_IFREG) {
      continue;  // devices, fifos and sockets have no place in a payload
    }
    // The writer works from the path inside the entry, so the checked name has to replace the raw
    // one before the header is written.
    archive_entry_set_pathname(entry, (destination / *relative).c_str());
    const int header = archive_write_header(out.get(), entry);
    if (header < ARCHIVE_WARN) return fail(archive_error(out.get()));
    if (type == AE_IFREG && archive_entry_size(entry) > 0) NUVRA_TRY(copy_data(in, out.get()));
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) return fail(archive_error(out.get()));
  }
  for (const DeferredDir& dir : dirs) {
    // A fresh entry is built for each folder, carrying only path, type, mode and time.
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> made(archive_entry_new(),
                                                                       archive_entry_free);
    archive_entry_set_pathname(made.get(), dir.path.c_str());
    archive_entry_set_filetype(made.get(), AE_IFDIR);
    archive_entry_set_perm(made.get(), dir.mode);
    archive_entry_set_mtime(made.get(), dir.mtime, 0);
    if (archive_write_header(out.get(), made.get()) < ARCHIVE_WARN ||
        archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
      return fail(archive_error(out.get()));
    }
  }
  // The writer is closed explicitly because closing applies pending folder modes and times. Left
  // to the deleter, an error there would be lost.
  if (archive_write_close(out.get()) < ARCHIVE_WARN) return fail(archive_error(out.get()));
  return ok();
}

}  // namespace

Status extract_runtime_payload_archive(const fs::path& archive_path, std::string_view format,
                                       const fs::path& destination) {
  const bool tar = format == "tar.gz";
  // The match is exact, so "tgz" or "ZIP" is refused before the archive is opened.
  if (!tar && format != "zip") return fail("不支持的 runtime payload 压缩格式: {}", format);
  const std::string kind = tar ? "tar" : "zip";
  const int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return fail("打开 runtime payload {} 失败({}): {} (os error {})", kind, archive_path.string(),
                std::strerror(errno), errno);
  }
  std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
  if (tar) {
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    archive_read_support_format_gnutar(in.get());
  } else {
    // This zip reader works from the central directory at the end of the file, so it needs a
    // descriptor that can seek.
    archive_read_support_format_zip_seekable(in.get());
  }
  const int opened = archive_read_open_fd(in.get(), fd, kReadBlock);
  Status result = ok();
  if (opened != ARCHIVE_OK) {
    result = tar ? fail("解压 runtime payload tar.gz 失败({}): {}", archive_path.string(),
                        archive_error(in.get()))
                 : fail("读取 runtime payload zip 失败({}): {}", archive_path.string(),
                        archive_error(in.get()));
  } else if (Status unpacked = unpack_all(in.get(), destination); !unpacked) {
    result = fail("解压 runtime payload {} 失败({}): {}", tar ? "tar.gz" : "zip",
                  archive_path.string(), unpacked.error());
  }
  // libarchive does not close a descriptor it was given, so it is closed here, after the reader
  // that may still use it is gone.
  in.reset();
  ::close(fd);
  return result;
}

}  // namespace nuvra::runtime_payload
