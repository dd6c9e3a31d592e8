// Zip directories through libzip (no entry data is decompressed), tar headers through
// libarchive, plain or gzip-compressed.
#include "domain/command_runs/archive_listing.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <zip.h>

#include <boost/json.hpp>

#include "utils/text.h"

namespace nuvra::domain::command_runs {
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Hard limit for both readers: an archive with exactly 10,000 entries is listed, one with 10,001
// is refused outright rather than cut short.
constexpr std::size_t kMaxEntries = 10'000;
// Limits only the output. entryCount and uncompressedBytes still cover the whole archive, so
// 10,000 entries give entryCount 10,000, 2,000 listed items and truncated set to true.
constexpr std::size_t kListedEntries = 2'000;
// 512 * 1024 * 1024 bytes, compared with the sum of the sizes the entries declare. A total equal
// to the limit passes and one byte more is refused.
constexpr std::uint64_t kMaxBytes = 536'870'912;

using Listing = std::expected<bj::object, std::string>;

// One accepted entry in the form shared by both readers, so that document() need not know which
// format it came from.
struct Entry {
  // Kept as the reader returned it; the conversion for JSON happens in document().
  std::string path;
  std::uint64_t size = 0;
  bool directory = false;
};

// Compares whole path components instead of string prefixes, so /ws2/a.zip is not taken to be
// inside /ws: "ws2" and "ws" differ as components. The root counts as inside itself. Nothing is
// normalized here, so both paths must already be canonical, or a ".." in the child would be
// matched as an ordinary name.
bool inside(const fs::path& child, const fs::path& root) {
  auto c = child.begin();
  // The walk is driven by the root. A child that runs out first is a parent or a shorter path and
  // fails, and that test has to come before *c is read.
  for (auto r = root.begin(); r != root.end(); ++r, ++c)
    if (c == child.end() || *c != *r) return false;
  return true;
}

// Clamps instead of wrapping, because a wrapped total could come out small and slip under
// kMaxBytes. UINT64_MAX - b cannot underflow, which makes the comparison itself overflow-free.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Builds the result object for both formats. The total is passed in because the readers have
// already summed it for their budget check.
Listing document(const fs::path& archive, const std::vector<Entry>& entries, std::uint64_t total) {
  // Names go through utf8_lossy since zip names are read as raw bytes and need not be valid UTF-8,
  // while JSON text has to be.
  bj::array listed;
  for (std::size_t i = 0; i < entries.size() && i < kListedEntries; ++i)
    listed.emplace_back(bj::object{{"path", utf8_lossy(entries[i].path)},
                                   {"sizeBytes", entries[i].size},
                                   {"directory", entries[i].directory}});
  // Only the file name of the archive is reported, not its full path. Exactly 2,000 entries are
  // not truncated; 2,001 are.
  return bj::object{
      {"schemaVersion", 1},           {"kind", "archive.list"},
      {"status", "completed"},        {"archiveLabel", utf8_lossy(archive.filename().string())},
      {"entryCount", entries.size()}, {"uncompressedBytes", total},
      {"entries", std::move(listed)}, {"truncated", entries.size() > kListedEntries}};
}

// Not absolute, no NUL, and never climbing above where it starts.
bool joins_safely(std::string_view name) {
  if (name.find('\0') != std::string_view::npos || name.starts_with('/') || name.starts_with('\\'))
    return false;
  // Depth below the starting directory after each component. "a/../b" goes 1, 0, 1 and passes;
  // "a/../../b" goes 1, 0, -1 and fails at the second "..", even though a later component would
  // bring it back up.
  int depth = 0;
  for (const auto& part : fs::path(std::string(name))) {
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (part != "." && !part.empty()) {
      ++depth;
    }
  }
  return true;
}

// Lists a zip from its directory. Entries are checked one by one and the first one that breaks a
// rule fails the whole listing, so a caller gets either a complete result or an error, not a
// partial list.
Listing list_zip(const fs::path& archive) {
  int error = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &error);
  if (!zip) {
    // With no archive handle to ask, the message has to be built from the bare error code. The
    // text is copied into a std::string before zip_error_fini, which may free the buffer behind
    // it.
    zip_error_t e;
    zip_error_init_with_code(&e, error);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    // A file that cannot be opened at all is the system's failure; the rest is the reader's.
    if (error == ZIP_ER_OPEN || error == ZIP_ER_READ)
      return std::unexpected("archive_open_failed:" + text);
    return std::unexpected("archive_zip_invalid:" + text);
  }
  // Releases the archive on every return below. zip_discard drops the handle without writing
  // anything back. Return values that use zip_strerror are built before this destructor runs, so
  // the text is copied while the handle is still alive.
  struct Closer {
    zip_t* z;
    ~Closer() { zip_discard(z); }
  } closer{zip};
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  if (count < 0) return std::unexpected(std::string("archive_zip_invalid:") + zip_strerror(zip));
  // Checked before the loop, so an oversized archive costs no per-entry work. The cast is valid
  // because negative counts have already returned.
  if (static_cast<std::uint64_t>(count) > kMaxEntries)
    return std::unexpected(std::string("archive_entry_budget_exceeded"));
  std::vector<Entry> entries;
  std::uint64_t total = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    // Opened only to learn whether the entry can be read, then closed without reading from it. An
    // encrypted entry fails here because no password is set, and is reported as
    // archive_zip_entry_invalid.
    zip_file_t* file = zip_fopen_index(zip, i, 0);
    if (!file)
      return std::unexpected(std::string("archive_zip_entry_invalid:") + zip_strerror(zip));
    zip_fclose(file);
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    // For entries made on Unix, the file mode sits in the upper 16 bits of the external
    // attributes. A symlink with mode 0120777 is stored as 0xA1FF0000; shifting right by 16 gives
    // back 0xA1FF, which S_ISLNK recognizes.
    if (zip_file_get_external_attributes(zip, i, 0, &system, &attributes) == 0 &&
        system == ZIP_OPSYS_UNIX && S_ISLNK(attributes >> 16))
      return std::unexpected(std::string("archive_link_entry_denied"));
    zip_stat_t stat;
    zip_stat_init(&stat);
    // ZIP_FL_ENC_RAW returns the name bytes as stored, without libzip converting them, so the
    // checks below see what the archive really holds. The valid mask says which fields libzip
    // filled in; an entry without a name is refused.
    if (zip_stat_index(zip, i, ZIP_FL_ENC_RAW, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME))
      return std::unexpected(std::string("archive_zip_entry_invalid:") + zip_strerror(zip));
    const std::string name = stat.name;
    // Two checks with the same error code. This one rejects names that climb above their start;
    // the next is stricter and also refuses "a/b/../c.txt", which stays inside.
    if (!joins_safely(name)) return std::unexpected(std::string("archive_path_escape"));
    if (auto checked = check_archive_entry_path(name); !checked)
      return std::unexpected(checked.error());
    // A size that libzip does not report counts as zero towards the total and is listed as zero.
    const std::uint64_t size = (stat.valid & ZIP_STAT_SIZE) ? stat.size : 0;
    total = saturating_add(total, size);
    // Tested after each addition, so the listing stops at the entry that crosses the limit.
    if (total > kMaxBytes) return std::unexpected(std::string("archive_size_budget_exceeded"));
    // Zip has no entry type to ask here, so a trailing separator is what marks a directory.
    entries.push_back(Entry{name, size, name.ends_with('/') || name.ends_with('\\')});
  }
  return document(archive, entries, total);
}

// Lists a tar by walking its headers in order, with the same limits and error codes as list_zip. A
// tar has no directory to give a count up front, so the entry limit is applied while reading.
Listing list_tar(const fs::path& file) {
  struct archive* reader = archive_read_new();
  struct Closer {
    struct archive* a;
    ~Closer() { archive_read_free(a); }
  } closer{reader};
  // Only these are enabled, so other formats and compressions fail to be recognized. libarchive
  // picks the filter from the content, so a gzip-compressed file named .tar is read as well.
  archive_read_support_format_tar(reader);
  archive_read_support_filter_gzip(reader);
  archive_read_support_filter_none(reader);
  // Read in blocks of 64 KiB. The error text may be null, and constructing a string from null is
  // undefined, hence the fallback to an empty one.
  if (archive_read_open_filename(reader, file.c_str(), 64 * 1024) != ARCHIVE_OK)
    return std::unexpected(std::string("archive_open_failed:") +
                           (archive_error_string(reader) ? archive_error_string(reader) : ""));
  std::vector<Entry> entries;
  std::uint64_t total = 0;
  while (true) {
    struct archive_entry* entry = nullptr;
    // Moves past any unread data of the previous entry. The entry object belongs to the reader and
    // is reused by the next call, so whatever is kept must be copied out in this iteration.
    const int status = archive_read_next_header(reader, &entry);
    if (status == ARCHIVE_EOF) break;
    // libarchive's failure codes are negative and grow more negative with severity. ARCHIVE_WARN
    // itself is let through, as the entry is still usable; only worse results end the listing.
    if (status < ARCHIVE_WARN)
      return std::unexpected(std::string("archive_tar_entry_invalid:") +
                             (archive_error_string(reader) ? archive_error_string(reader) : ""));
    // Runs before the entry is stored: with 10,000 already held, one more header is enough to
    // refuse the archive.
    if (entries.size() >= kMaxEntries)
      return std::unexpected(std::string("archive_entry_budget_exceeded"));
    // Only regular files and directories are accepted. Devices and FIFOs are therefore refused
    // too, under the same code as links.
    const auto type = archive_entry_filetype(entry);
    // Hard links carry a regular type with a link target; they are links all the same.
    if ((type != AE_IFREG && type != AE_IFDIR) || archive_entry_hardlink(entry) != nullptr)
      return std::unexpected(std::string("archive_link_entry_denied"));
    // Null when libarchive cannot express the name in UTF-8. Unlike zip names, a tar name that is
    // not valid UTF-8 is an error and not repaired for display.
    const char* path = archive_entry_pathname_utf8(entry);
    if (!path || !is_valid_utf8(path))
      return std::unexpected(std::string("archive_tar_path_invalid:the entry name is not UTF-8"));
    if (auto checked = check_archive_entry_path(path); !checked)
      return std::unexpected(checked.error());
    // The size is signed in libarchive. A negative one is raised to 0 first, since casting -1 to
    // unsigned would give a huge number.
    const auto size =
        static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
    total = saturating_add(total, size);
    if (total > kMaxBytes) return std::unexpected(std::string("archive_size_budget_exceeded"));
    entries.push_back(Entry{path, size, type == AE_IFDIR});
  }
  return document(file, entries, total);
}

}  // namespace

// Turns the archivePath input into a canonical path to a regular file under cwd. The error tells
// how far it got: input missing or blank, cwd not resolvable, file not resolvable, then wrong type
// or wrong place.
std::expected<fs::path, std::string> resolve_archive_file(const fs::path& cwd,
                                                          const bj::value& input) {
  // Input that is not an object leaves both pointers null and ends in the same error as a missing
  // key.
  const auto* o = input.if_object();
  const auto* v = o ? o->if_contains("archivePath") : nullptr;
  if (!v || !v->is_string() || is_blank(v->get_string()))
    return std::unexpected(std::string("archive_file_required"));
  std::error_code ec;
  const fs::path root = fs::canonical(cwd, ec);
  if (ec) return std::unexpected(std::string("command_cwd_missing"));
  // canonical() follows symlinks and removes "..", so the check below judges where the file really
  // is. An absolute archivePath replaces root in the join and is still accepted if it lies inside.
  const fs::path file =
      fs::canonical(root / std::string(trim(std::string_view(v->get_string()))), ec);
  if (ec) return std::unexpected(std::string("archive_file_missing"));
  // A directory named like an archive and a file outside the root share one error code. Both sides
  // are canonical here, as inside() requires.
  if (fs::symlink_status(file, ec).type() != fs::file_type::regular || !inside(file, root))
    return std::unexpected(std::string("archive_file_outside_workspace"));
  return file;
}

// Purely lexical and never touches the disk. On success the path comes back unchanged, so callers
// may look only at whether there is an error.
std::expected<fs::path, std::string> check_archive_entry_path(const fs::path& entry) {
  // The drive test looks only at the second character, so "a:b" is refused as well as "C:/x". The
  // length test before it keeps text[1] in range.
  const std::string text = entry.string();
  bool any = false;
  // A drive prefix ("C:") or a backslash share is not a plain name either.
  if (text.empty() || text.starts_with('/') || text.starts_with('\\') ||
      (text.size() >= 2 && text[1] == ':'))
    return std::unexpected(std::string("archive_path_escape"));
  bool first = true;
  for (const auto& part : entry) {
    const std::string p = part.string();
    if (p.empty()) continue;  // the trailing slash of a directory
    if (p == ".." || (first && p == "."))
      return std::unexpected(std::string("archive_path_escape"));
    if (p == ".") return std::unexpected(std::string("archive_path_escape"));
    first = false;
    any = true;
  }
  if (!any) return std::unexpected(std::string("archive_path_escape"));
  return entry;
}

// Resolves the file first and then picks the reader by extension, so a missing file is reported as
// missing even when its extension is unsupported.
std::expected<bj::object, std::string> list_archive_entries(const bj::value& input,
                                                            const fs::path& cwd) {
  auto archive = resolve_archive_file(cwd, input);
  if (!archive) return std::unexpected(archive.error());
  // Taken from the resolved path: a symlink x.zip to data.tar in the same workspace is read as a
  // tar. Lowercasing lets BACKUP.TGZ match.
  const std::string name = lowercase_unicode(archive->filename().string());
  if (name.ends_with(".zip")) return list_zip(*archive);
  if (name.ends_with(".tar") || name.ends_with(".tar.gz") || name.ends_with(".tgz"))
    return list_tar(*archive);
  // Also reached by a plain ".gz", which need not hold a tar.
  return std::unexpected(std::string("archive_format_not_supported"));
}

}  // namespace nuvra::domain::command_runs
