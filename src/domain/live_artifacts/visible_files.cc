// Visible copies of live artifact documents and the export folder walk.
#include "domain/live_artifacts/visible_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "utils/text.h"

namespace nuvra::domain::live_artifacts {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Keeps copies of an artifact's documents in the project folder, where they carry readable names,
// and packs export folders into an archive. A sync deletes the copies still matching the index
// "visible-files.json", picks the documents to show, copies them under free names and writes a new
// index. The lookup uses that index to go from a path inside the artifact to its copy. The index
// is the only memory of which project files are copies, so size and time must be recorded from the
// copy itself. The sync passes over file errors, while the export walk stops at the first one.
constexpr std::array<std::string_view, 8> kTitleSuffixes = {"html", "htm", "pptx", "docx",
                                                            "xlsx", "pdf", "md",   "csv"};
// Web pages are absent here, so an HTML file in the exports folder never becomes a visible copy.
constexpr std::array<std::string_view, 6> kExportExtensions = {"pptx", "pdf", "docx",
                                                               "xlsx", "csv", "md"};
// Names run from "Sales.pdf" through "Sales (2).pdf" to "Sales (99).pdf". When all are taken, that
// document gets no copy.
constexpr int kMaxCopyNumber = 99;

// Follows symbolic links and gives none for any failure, so a link without a target counts as
// absent.
std::optional<struct stat> stat_following(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// Milliseconds since the epoch of the last write, none before the epoch.
std::optional<std::uint64_t> modified_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  // Rounds down to whole milliseconds: 12 s and 345678901 ns give 12345. Recording and comparing
  // both go through here, so the rounding cannot make an unchanged file look changed.
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000u +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000u;
}

bool is_white(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

// Letters and all three Unicode number classes count, so a Roman numeral sign or a fraction sign
// is enough.
bool is_alphanumeric(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  if (u_isUAlphabetic(u)) return true;
  const auto type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::vector<char32_t> scalars(std::string_view text) {
  std::vector<char32_t> out;
  // The decoder moves the index forward itself, so the loop has no step of its own.
  for (std::size_t i = 0; i < text.size();) out.push_back(next_utf8_scalar(text, i));
  return out;
}

// Encodes the half-open range from "from" up to but not including "to".
std::string utf8_of(const std::vector<char32_t>& cs, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) append_utf8(out, cs[i]);
  return out;
}

void trim_white(std::vector<char32_t>& cs) {
  while (!cs.empty() && is_white(cs.back())) cs.pop_back();
  std::size_t start = 0;
  while (start < cs.size() && is_white(cs[start])) ++start;
  cs.erase(cs.begin(), cs.begin() + static_cast<std::ptrdiff_t>(start));
}

// Only the text is lowered, so the suffix must be given in lower case.
bool ascii_ends_with_ci(std::string_view text, std::string_view suffix) {
  if (suffix.size() > text.size()) return false;
  return ascii_lowercase(text.substr(text.size() - suffix.size())) == suffix;
}

// Status and kind are checked before any file is opened. Unreadable JSON, or JSON of another
// shape, excludes nothing.
bool excluded_from_visible_files(const LiveArtifactRecord& record, const fs::path& dir) {
  if (record.status == "archived" || record.kind == "live_media_board") return true;
  if (auto provenance = read_live_artifact_json_file(dir / "provenance.json");
      provenance && provenance->is_object()) {
    const bj::object& o = provenance->get_object();
    if (const bj::value* p = o.if_contains("providerId");
        p && p->is_string() && p->get_string() == "nuvra-chrome-extension")
      return true;
    if (const bj::value* k = o.if_contains("sourceKind");
        k && k->is_string() && std::string_view(k->get_string()).starts_with("browser_extension"))
      return true;
  }
  if (auto manifest = read_live_artifact_json_file(dir / "manifest.json")) {
    boost::system::error_code ec;
    // With an error code passed in, a missing step in the path gives null instead of an exception.
    const bj::value* format = manifest->find_pointer("/document/format", ec);
    if (format && format->is_string() && format->get_string() == "nuvra_tool_ui_v1") return true;
  }
  return false;
}

struct Candidate {
  std::string source;
  std::string extension;
};

// Originals come first, a page is used only without originals, and exports then fill in extensions
// not yet present. The order matters because it is also the order of the index.
std::vector<Candidate> collect_candidates(const fs::path& dir) {
  std::vector<Candidate> out;
  const std::vector<std::string> originals = list_visible_candidate_files(dir / "original");
  for (const std::string& name : originals) {
    if (auto ext = lowercase_file_extension(name)) out.push_back({"original/" + name, *ext});
  }
  // Tests the names found and not the candidates made, so an original without an extension still
  // keeps the page from being used.
  if (originals.empty()) {
    // The standalone page is preferred, and the loop stops at the first regular file, so at most
    // one page is shown.
    for (std::string_view page : {"standalone.html", "preview.html"}) {
      auto st = stat_following(dir / page);
      if (st && S_ISREG(st->st_mode)) {
        out.push_back({std::string(page), "html"});
        break;
      }
    }
  }
  for (const std::string& name : list_visible_candidate_files(dir / "exports")) {
    auto ext = lowercase_file_extension(name);
    if (!ext || std::find(kExportExtensions.begin(), kExportExtensions.end(), *ext) ==
                    kExportExtensions.end())
      continue;
    // An original "report.pdf" keeps out every exported PDF, and of two exported PDFs the first by
    // name wins. Originals sharing an extension are all kept.
    if (std::any_of(out.begin(), out.end(),
                    [&](const Candidate& c) { return c.extension == *ext; }))
      continue;
    out.push_back({"exports/" + name, *ext});
  }
  return out;
}

// Deletes a copy only while its size and time still equal the index entry.
void remove_unchanged_copies(const fs::path& dir) {
  for (const VisibleFile& copy : read_live_artifact_visible_files(dir)) {
    auto st = stat_following(copy.path);
    if (!st || S_ISDIR(st->st_mode)) continue;
    const auto ms = modified_ms(*st);
    // Both values must match: a file edited to the same length still has a new time and is kept.
    if (!ms || static_cast<std::uint64_t>(st->st_size) != copy.bytes || *ms != copy.modified_ms)
      continue;  // the user changed it: it is theirs now
    std::error_code ec;
    // A failed removal is passed over; the name then stays taken and the sync moves to the next
    // number.
    fs::remove(copy.path, ec);
  }
}

std::string errno_message(int error) { return std::strerror(error); }

// Goes depth first and appends to "names" in the order written. On failure the names already added
// stay in the list.
Status walk_export_dir(ArchiveEntryWriter& archive, const ArchiveEntryOptions& options,
                       const fs::path& artifact_dir, const fs::path& folder,
                       std::vector<std::string>& names) {
  struct stat own {};
  // Examines the path itself and not what it points to, so a link to a directory is recognised and
  // refused.
  if (::lstat(folder.c_str(), &own) != 0)
    return fail("read live artifact export directory {} failed: {}", folder.string(),
                errno_message(errno));
  if (S_ISLNK(own.st_mode))
    return fail("live artifact export directory must not be a symlink: {}", folder.string());
  if (!S_ISDIR(own.st_mode))
    return fail("live artifact export path must be a directory: {}", folder.string());
  DIR* d = ::opendir(folder.c_str());
  if (!d)
    return fail("read live artifact export directory {} failed: {}", folder.string(),
                errno_message(errno));
  std::vector<std::string> entries;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // therefore cleared before every call.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") entries.emplace_back(name);
    errno = 0;
  }
  // Saved before closedir, which may change errno.
  const int read_error = errno;
  ::closedir(d);
  if (read_error != 0)
    return fail("read live artifact export directory {} failed: {}", folder.string(),
                errno_message(read_error));
  // Directory order is arbitrary; sorting gives the same archive order for the same files.
  std::sort(entries.begin(), entries.end());
  for (const std::string& name : entries) {
    const fs::path entry = folder / name;
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0)
      return fail("read live artifact export entry {} failed: {}", entry.string(),
                  errno_message(errno));
    if (S_ISLNK(st.st_mode))
      return fail("live artifact export entry must not be a symlink: {}", entry.string());
    if (S_ISDIR(st.st_mode)) {
      // A directory adds no entry of its own, so an empty one leaves no trace in the archive.
      NUVRA_TRY(walk_export_dir(archive, options, artifact_dir, entry, names));
      continue;
    }
    // Names are relative to the artifact folder and not the exported one, so a file in its
    // "exports" folder becomes "exports/x.pdf".
    const fs::path relative = entry.lexically_relative(artifact_dir);
    if (relative.empty() || *relative.begin() == "..")
      return fail("live artifact export entry escapes artifact directory: {}", entry.string());
    std::string entry_name = relative.generic_string();
    std::replace(entry_name.begin(), entry_name.end(), '\\', '/');
    auto bytes = read_live_artifact_bytes(entry);
    if (!bytes)
      return fail("read live artifact export entry {} failed: {}", entry.string(),
                  bytes.error().text());
    if (Status s = archive.write_entry(entry_name, std::move(*bytes), options); !s)
      return fail("write live artifact export entry {} failed: {}", entry_name, s.error().text());
    // Added only once the entry is written, so the list matches the archive.
    names.push_back(std::move(entry_name));
  }
  return ok();
}

// Whether `path` begins with `base`, component by component.
bool starts_with_components(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator
    // Whole components are compared, so "/a/live-12" does not begin with "/a/live-1" although its
    // text does.
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

}  // namespace

// Accepts paths ending in ".nuvra/live/<name>" by their names alone, without looking at the disk.
// The equality checks end the search at the root, which is its own parent.
bool is_project_live_artifact_dir(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty() || parent == path) return false;
  const fs::path grandparent = parent.parent_path();
  if (grandparent.empty() || grandparent == parent) return false;
  return parent.filename() == "live" && grandparent.filename() == ".nuvra";
}

// Climbs from the path to the enclosing artifact folder, then looks up the remaining part, such as
// "original/report.docx", among the index's sources.
std::optional<fs::path> find_live_artifact_visible_file(const fs::path& path) {
  fs::path folder = path;
  while (!is_project_live_artifact_dir(folder)) {
    const fs::path parent = folder.parent_path();
    if (parent.empty() || parent == folder) return std::nullopt;
    folder = parent;
  }
  std::string rest = path.lexically_relative(folder).generic_string();
  // The artifact folder itself gives ".", which is cleared and equals no source that the sync
  // writes.
  if (rest == ".") rest.clear();
  std::replace(rest.begin(), rest.end(), '\\', '/');
  const std::vector<VisibleFile> files = read_live_artifact_visible_files(folder);
  if (files.empty()) return std::nullopt;
  // The index keeps each copy's artifact name as its source and the copy itself as its path.
  auto page = [](std::string_view name) { return name == "standalone.html" || name == "preview.html"; };
  const VisibleFile* taken = nullptr;
  for (const VisibleFile& file : files) {
    // Only one of the two pages is ever copied, so a request for either one is answered with the
    // copy of the other.
    if (file.source == rest || (page(rest) && page(file.source))) {
      taken = &file;
      break;
    }
  }
  // The manifest stands for the whole artifact and leads to the first copy. The list is known not
  // to be empty here.
  if (taken == nullptr && rest == "manifest.json") taken = &files.front();
  if (taken == nullptr) return std::nullopt;
  std::error_code ec;
  // The user may have moved or deleted the copy since the index was written.
  if (!fs::is_regular_file(taken->path, ec)) return std::nullopt;
  return fs::path(taken->path);
}

// A missing, unreadable or malformed index reads as no copies, so callers need no error path.
std::vector<VisibleFile> read_live_artifact_visible_files(const fs::path& artifact_dir) {
  auto text = read_live_artifact_text_file(artifact_dir / "visible-files.json");
  if (!text) return {};
  auto record = from_json_text<VisibleFilesRecord>(*text);
  return record ? std::move(record->files) : std::vector<VisibleFile>{};
}

// Returns sorted names of regular files, leaving out hidden names, invalid UTF-8, directories and
// links. A folder that cannot be opened gives an empty list.
std::vector<std::string> list_visible_candidate_files(const fs::path& folder) {
  std::vector<std::string> names;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.empty() || name.front() == '.' || !is_valid_utf8(name)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// "Report.PDF" gives "pdf" and "a.tar.gz" gives "gz"; a name ending in a dot gives none.
std::optional<std::string> lowercase_file_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  if (!is_valid_utf8(name)) return std::nullopt;
  const auto dot = name.rfind('.');
  // A leading dot alone names a hidden file, not an extension.
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  return ascii_lowercase(std::string_view(name).substr(dot + 1));
}

// Turns "Q1/Q2: Sales.html" into "Q1-Q2- Sales": forbidden characters become dashes, white space
// is collapsed and one known suffix is dropped, since the caller adds the extension. An invalid
// UTF-8 title ends up as the artifact id.
std::string visible_file_base_name(std::string_view title, std::string_view artifact_id) {
  std::string cleaned;
  for (char32_t c : scalars(is_valid_utf8(title) ? title : std::string_view())) {
    if (std::u32string_view(U"\"*/:<>?\\|").find(c) != std::u32string_view::npos) c = U'-';
    // Control characters become spaces before the split below, so a line break in a title ends as
    // one space.
    if (c < 32 || (c >= 127 && c <= 159)) c = U' ';
    append_utf8(cleaned, c);
  }
  // Split at white space and join with single spaces.
  std::vector<char32_t> cs = scalars(cleaned);
  std::vector<char32_t> joined;
  bool pending_space = false;
  for (char32_t c : cs) {
    if (is_white(c)) {
      // A space is owed only after some text, which drops leading white space; one still owed at
      // the end is never written.
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) joined.push_back(U' ');
    pending_space = false;
    joined.push_back(c);
  }
  std::string name = utf8_of(joined, 0, joined.size());
  for (std::string_view suffix : kTitleSuffixes) {
    const std::string dotted = "." + std::string(suffix);
    // The strict comparison keeps a title that is nothing but ".html" from becoming empty. Only
    // one suffix goes, so "a.pdf.html" becomes "a.pdf".
    if (dotted.size() < name.size() && ascii_ends_with_ci(name, dotted)) {
      name.resize(name.size() - dotted.size());
      break;
    }
  }
  cs = scalars(name);
  // Counts characters and not bytes, so none is cut in half. Trimming follows because the cut may
  // leave a space at the end.
  if (cs.size() > 80) cs.resize(80);
  trim_white(cs);
  while (!cs.empty() && cs.front() == U'.') cs.erase(cs.begin());
  while (!cs.empty() && cs.back() == U'.') cs.pop_back();
  // Removing dots can uncover spaces, as in "... Sales", so the ends are trimmed again.
  trim_white(cs);
  // A title such as "***" has become "---", which names nothing, so the id is used.
  if (std::none_of(cs.begin(), cs.end(), is_alphanumeric)) return std::string(artifact_id);
  return utf8_of(cs, 0, cs.size());
}

// Old copies go first, so an untouched "Sales.html" frees its name and the new copy does not
// become "Sales (2).html".
void sync_live_artifact_visible_files(const LiveArtifactRecord& record) {
  if (!record.manifest_path) return;
  const fs::path dir = fs::path(*record.manifest_path).parent_path();
  if (dir.empty() || !is_project_live_artifact_dir(dir)) return;
  // Three steps up lead from the artifact folder through "live" and ".nuvra" to the project
  // folder.
  const fs::path project = dir.parent_path().parent_path().parent_path();
  remove_unchanged_copies(dir);

  std::vector<VisibleFile> made;
  // An excluded artifact still had its unchanged copies removed above and loses its index below,
  // which is how archiving clears the project folder.
  if (!excluded_from_visible_files(record, dir)) {
    const std::string base = visible_file_base_name(record.title, record.artifact_id);
    for (const Candidate& c : collect_candidates(dir)) {
      std::optional<fs::path> target;
      for (int n = 1; n <= kMaxCopyNumber && !target; ++n) {
        const fs::path name = project / (n == 1 ? fmt::format("{}.{}", base, c.extension)
                                                : fmt::format("{} ({}).{}", base, n, c.extension));
        // Checks the disk and also the copies made in this run, so two documents with the same
        // extension get different numbers.
        const bool taken = stat_following(name).has_value() ||
                           std::any_of(made.begin(), made.end(), [&](const VisibleFile& f) {
                             return f.path == name.string();
                           });
        if (!taken) target = name;
      }
      if (!target) continue;
      std::error_code ec;
      fs::create_directories(project, ec);
      if (ec) continue;
      fs::copy_file(dir / c.source, *target, fs::copy_options::overwrite_existing, ec);
      if (ec) continue;
      // Measures the copy and not the source, because the next sync compares these values with the
      // copy.
      auto st = stat_following(*target);
      if (!st) continue;
      const auto ms = modified_ms(*st);
      if (!ms) continue;
      made.push_back({target->string(), c.source, static_cast<std::uint64_t>(st->st_size), *ms});
    }
  }
  const fs::path index = dir / "visible-files.json";
  // Without copies the index is removed, so a lookup finds nothing.
  if (made.empty()) {
    std::error_code ec;
    fs::remove(index, ec);
    return;
  }
  std::error_code ec;
  if (fs::is_directory(dir, ec))
    (void)write_live_artifact_record(index, VisibleFilesRecord{std::move(made)});
}

// An absent folder is a success that adds nothing. One that exists must lie under the artifact
// folder, since entry names are made relative to it.
Status add_live_artifact_export_dir(ArchiveEntryWriter& archive, const ArchiveEntryOptions& options,
                                    const fs::path& artifact_dir, const fs::path& folder,
                                    std::vector<std::string>& names) {
  if (!stat_following(folder)) return ok();
  if (!starts_with_components(folder, artifact_dir))
    return fail("live artifact export directory escapes artifact directory: {}", folder.string());
  return walk_export_dir(archive, options, artifact_dir, folder, names);
}

}  // namespace nuvra::domain::live_artifacts
