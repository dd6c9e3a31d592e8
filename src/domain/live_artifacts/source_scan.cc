// Folder scans of project-state and media-collection sources, and the export redaction walk.
// Files are never opened: only their own metadata is read, and links are never followed.
#include "domain/live_artifacts/source_scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/json.hpp>

#include "domain/live_artifacts/model.h"
#include "domain/live_artifacts/payload.h"
#include "storage_plane/data_dir.h"
#include "utils/ordered_json.h"
#include "utils/text.h"
#include "utils/paths.h"
#include "utils/json_helpers.h"

namespace nuvra::domain::live_artifacts {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// A source that brings no data of its own is turned into a record by listing its folder, its
// single file or its declared paths. resolve_live_artifact_scanned_source picks the route, and the
// walkers pass one LiveArtifactSourceScan down by reference, which record_entry alone fills, so
// entries, counters and the byte total stay in step. Containment is decided on path components, so
// roots and declared paths are resolved before they are compared. Problems with a single path
// mostly become entries with a status and reason, while an unreadable folder or entry ends the
// whole scan with an error. The redaction walk at the end is separate and edits a JSON value in
// place.
constexpr std::array<std::string_view, 9> kIgnoredFolders = {
    ".git", "node_modules", "dist", "build", ".next", "target", ".turbo", ".vite", "coverage"};

std::string errno_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

// Only the last extension counts and the dot is dropped: "Photo.JPG" gives "jpg", "a.tar.gz" gives
// "gz". A name such as ".gitignore" has no extension for std::filesystem and gives an empty
// string. Lowering is ASCII only, so the result does not depend on the locale.
std::string lower_extension(const fs::path& p) {
  std::string ext = p.extension().string();
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

// The lists hold lower-case names without a dot, matching what lower_extension returns. Whatever
// no list names, a file without an extension included, becomes "file".
std::string kind_by_extension(const fs::path& p) {
  const std::string ext = lower_extension(p);
  auto in = [&](std::initializer_list<std::string_view> list) {
    return std::find(list.begin(), list.end(), ext) != list.end();
  };
  if (in({"png", "jpg", "jpeg", "gif", "svg", "bmp", "webp"})) return "image";
  if (in({"mp4", "mov", "m4v", "avi", "mkv", "webm"})) return "video";
  if (in({"mp3", "wav", "m4a", "aac", "ogg", "flac", "opus"})) return "audio";
  if (in({"md", "mdx", "markdown", "txt", "pdf", "doc", "docx"})) return "document";
  if (in({"js", "ts", "jsx", "tsx", "rs", "py", "go", "sh", "css", "html"})) return "code";
  if (in({"json", "toml", "yaml", "yml"})) return "config";
  return "file";
}

// Kept apart from kind_by_extension, so a new extension may need adding in both: "csv" has a MIME
// type here while its kind is plain "file". An unlisted extension gives nullopt, which is later
// written as null.
std::optional<std::string> mime_by_extension(const fs::path& p) {
  const std::string ext = lower_extension(p);
  if (ext == "md" || ext == "mdx" || ext == "markdown") return "text/markdown";
  if (ext == "csv") return "text/csv";
  if (ext == "tsv") return "text/tab-separated-values";
  if (ext == "json") return "application/json";
  if (ext == "html") return "text/html";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "mp4") return "video/mp4";
  if (ext == "mov") return "video/quicktime";
  if (ext == "mp3") return "audio/mpeg";
  if (ext == "wav") return "audio/wav";
  return std::nullopt;
}

// The comparison subtracts instead of adding, so it cannot overflow itself: with a five below the
// maximum and b = 6, 6 > 5 holds and the maximum is returned. A wrapped total would look small and
// let further files through the byte budget.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Appends one entry and updates every counter with it. The size is added whatever the status, so a
// file skipped for the byte budget still raises the total that later entries are measured against.
void record_entry(LiveArtifactSourceScan& scan, const fs::path& root, const fs::path& path,
                  std::string kind, std::string status, std::optional<std::uint64_t> size,
                  std::optional<std::string> reason) {
  LiveArtifactSourceEntry e;
  e.bytes = size;
  std::string relative;
  bool below = true;
  auto r = root.begin();
  auto p = path.begin();
  // Walks root and path together, component by component. When root runs out first, p stands at
  // the first component below it: root /a/b with /a/b/c/d.txt leaves "c/d.txt". A mismatch, or a
  // path shorter than root, keeps the full path as the relative one.
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) {
      below = false;
      break;
    }
  }
  if (below) {
    for (; p != path.end(); ++p) {
      if (!relative.empty()) relative += '/';
      relative += utf8_lossy(p->string());
    }
  } else {
    relative = utf8_lossy(path.string());
  }
  e.relative_path = relative;
  // The path is empty when the entry is the root itself, as with a source that is a single file.
  // The id then needs a value of its own, while relative_path stays empty.
  e.id = relative.empty() ? "root" : relative;
  e.path = utf8_lossy(path.string());
  e.mime_type = mime_by_extension(path);
  struct stat st {};
  // A path that cannot be read, such as a missing declared file, just leaves modified_at unset;
  // the entry is still recorded.
  if (::stat(path.c_str(), &st) == 0) {
    e.modified_at = live_artifact_timestamp(Timestamp(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  }
  e.reason = std::move(reason);
  e.kind = std::move(kind);
  e.status = std::move(status);
  if (size) scan.total_bytes = saturating_add(scan.total_bytes, *size);
  ++scan.counts_total;
  // These tests read e.status because the status parameter has been moved from by now.
  if (e.status == "missing") ++scan.counts_missing;
  if (e.status == "skipped") ++scan.counts_skipped;
  if (e.status == "blocked") ++scan.counts_blocked;
  scan.entries.push_back(std::move(e));
}

LiveArtifactSourceError source_error_for_scan(const LiveArtifactSourceScan& scan,
                                              std::string_view code, std::string message) {
  return LiveArtifactSourceError{scan.source_type, scan.source_id, std::string(code),
                                 std::move(message), std::nullopt};
}

// The time is taken once, before any entry is read, so the scan summary and the provenance carry
// the same scannedAt.
LiveArtifactSourceScan new_scan(const LiveArtifactSourceDescriptor& d, const fs::path& root) {
  LiveArtifactSourceScan scan;
  scan.source_id = live_artifact_source_key(d, "source");
  scan.source_type = d.type;
  scan.scanned_at = live_artifact_timestamp(now());
  scan.root_path = utf8_lossy(root.string());
  return scan;
}

// Classifies one path and records it; an empty result means it was handled, even if the entry was
// skipped or blocked. It does not descend into folders, which is left to scan_directory.
std::optional<LiveArtifactSourceError> scan_entry(const fs::path& path, const fs::path& root,
                                                  LiveArtifactSourceScan& scan) {
  struct stat own {};
  // lstat describes the link and not its target, which is what lets the next test recognise a
  // link. A failure here is returned as an error and ends the scan, not just this entry.
  if (::lstat(path.c_str(), &own) != 0) {
    return source_error_for_scan(scan, "source_metadata_unavailable",
                                 "source metadata could not be read: " + errno_text(errno));
  }
  const auto size = static_cast<std::uint64_t>(own.st_size);
  if (S_ISLNK(own.st_mode)) {
    record_entry(scan, root, path, "asset", "skipped", size, "symlink_not_followed");
    return std::nullopt;
  }
  // A path that cannot be resolved is tested as it stands. The resolved form serves only the
  // containment test; the entry keeps the path that was passed in.
  fs::path real = canonical_path(path).value_or(path);
  if (!is_within_source_root(real, root)) {
    record_entry(scan, root, path, "asset", "blocked", size, "source_path_escape");
    return std::nullopt;
  }
  const bool folder = S_ISDIR(own.st_mode);
  std::string kind = folder ? "directory" : kind_by_extension(path);
  // Folders add nothing to the byte total, so their own st_size is neither tested here nor passed
  // on below. With a limit of 100 and a total of 90, a 20-byte file gives 110 and is skipped;
  // recording it raises the total to 110, so a 1-byte file after it is skipped as well.
  const std::uint64_t with = folder ? scan.total_bytes : saturating_add(scan.total_bytes, size);
  if (scan.entries.size() >= kScanMaxFiles || with > kScanMaxBytes) {
    scan.truncated = true;
    record_entry(scan, root, path, std::move(kind), "skipped",
                 folder ? std::nullopt : std::optional<std::uint64_t>(size), "budget_exceeded");
    return std::nullopt;
  }
  record_entry(scan, root, path, std::move(kind), "unchanged",
               folder ? std::nullopt : std::optional<std::uint64_t>(size), std::nullopt);
  return std::nullopt;
}

// Walks depth first and records a folder before its contents. The order within a folder is
// whatever the file system yields, so which entries fit before a limit is reached can differ
// between machines.
std::optional<LiveArtifactSourceError> scan_directory(const fs::path& folder, const fs::path& root,
                                                      LiveArtifactSourceScan& scan) {
  if (scan.entries.size() >= kScanMaxFiles) {
    scan.truncated = true;
    return std::nullopt;
  }
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    return source_error_for_scan(scan, "source_scan_failed",
                                 "source directory could not be scanned: " + ec.message());
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      return source_error_for_scan(scan, "source_scan_failed",
                                   "source directory entry could not be read: " + ec.message());
    }
    // Tested with an entry in hand, so truncated is set here only when something was really left
    // out. Each pass records at most one entry before the next test, which keeps the list within
    // kScanMaxFiles.
    if (scan.entries.size() >= kScanMaxFiles) {
      scan.truncated = true;
      return std::nullopt;
    }
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    // Compared before scan_entry and followed by continue, so an ignored folder costs one skipped
    // entry and nothing beneath it is read or counted.
    if (is_valid_utf8(name) &&
        std::find(kIgnoredFolders.begin(), kIgnoredFolders.end(), name) != kIgnoredFolders.end()) {
      record_entry(scan, root, path, "directory", "skipped", std::nullopt, "ignored_directory");
      continue;
    }
    if (auto error = scan_entry(path, root, scan)) return error;
    struct stat own {};
    // scan_entry does not report what it found, so the type is read again. With lstat a link to a
    // folder is not taken for a folder, which keeps the recursion from running in circles through
    // links.
    if (::lstat(path.c_str(), &own) == 0 && S_ISDIR(own.st_mode)) {
      if (auto error = scan_directory(path, root, scan)) return error;
    }
  }
  // A directory_iterator that fails to advance becomes the end iterator, so the loop stops as if
  // the folder were finished. Only ec tells the two apart; without this test a partial listing
  // would pass for a complete one.
  if (ec) {
    return source_error_for_scan(scan, "source_scan_failed",
                                 "source directory entry could not be read: " + ec.message());
  }
  return std::nullopt;
}

// Records the listed paths without descending: a declared folder gives one "directory" entry and
// none of its contents. Entries appear in the order given and repeats are kept, so a path listed
// twice is counted twice. An error from scan_entry discards what was gathered so far.
std::variant<LiveArtifactSourceScan, LiveArtifactSourceError> scan_paths(
    const LiveArtifactSourceDescriptor& d, const fs::path& root,
    const std::vector<fs::path>& paths) {
  LiveArtifactSourceScan scan = new_scan(d, root);
  for (const fs::path& p : paths) {
    if (scan.entries.size() >= kScanMaxFiles) {
      scan.truncated = true;
      break;
    }
    auto real = canonical_path(p);
    if (!real) {
      // A path that does not resolve becomes a "missing" entry, so the caller can see which
      // declared file was absent while the others are still listed.
      record_entry(scan, root, p, "file", "missing", std::nullopt, "source_missing");
    } else if (is_within_source_root(*real, root)) {
      if (auto error = scan_entry(*real, root, scan)) return *error;
    } else {
      record_entry(scan, root, *real, "file", "blocked", std::nullopt, "source_path_escape");
    }
  }
  return scan;
}

// Accepts a single string, an array of strings, or an array of objects with "path" or, if that is
// absent, "relativePath". Blank strings and other types are passed over silently. Results are
// appended, so several metadata members can feed one list.
void collect_declared(const bj::value& member, std::vector<std::string>& out) {
  if (const auto* s = member.if_string()) {
    if (auto t = trim(*s); !t.empty()) out.emplace_back(t);
    return;
  }
  const auto* a = member.if_array();
  if (!a) return;
  for (const bj::value& e : *a) {
    if (const auto* s = e.if_string()) {
      if (auto t = trim(*s); !t.empty()) out.emplace_back(t);
    } else if (const auto* o = e.if_object()) {
      const bj::value* p = o->if_contains("path");
      if (!p) p = o->if_contains("relativePath");
      if (p && p->is_string()) {
        if (auto t = trim(p->get_string()); !t.empty()) out.emplace_back(t);
      }
    }
  }
}

// "total" covers every recorded entry, folders and skipped ones included. A scan is not compared
// with an earlier one here, so added, changed and removed are fixed at 0.
bj::object counts_of(const LiveArtifactSourceScan& scan) {
  return bj::object{{"total", scan.counts_total},
                    {"added", 0},
                    {"changed", 0},
                    {"removed", 0},
                    {"missing", scan.counts_missing},
                    {"skipped", scan.counts_skipped},
                    {"blocked", scan.counts_blocked}};
}

// maxFiles limits recorded entries of every kind, not just regular files. truncated tells a reader
// that the lists may be incomplete.
bj::object budget_of(const LiveArtifactSourceScan& scan) {
  return bj::object{{"maxFiles", kScanMaxFiles},
                    {"maxBytes", kScanMaxBytes},
                    {"checksumMaxBytes", kScanChecksumMaxBytes},
                    {"truncated", scan.truncated}};
}

// Local absolute path prefixes whose strings never leave the machine: the macOS and Windows
// folders, the Linux home, root and temporary folders, and the data directory.
bool is_local_path_text(std::string_view s) {
  // Compares the start of the text only, with case. substr shortens itself to the text's length,
  // so a text shorter than the prefix simply does not match.
  for (std::string_view prefix :
       {"/Users/", "/private/", "/var/", "C:\\", "\\\\", "/home/", "/root/", "/tmp/"}) {
    if (s.substr(0, prefix.size()) == prefix) return true;
  }
  const std::string data = storage_plane::data_dir().string();
  // The character after the prefix must be a slash or the end of the text: with a data directory
  // /srv/app, "/srv/app/x" matches and "/srv/apple" does not. The empty test matters because an
  // empty prefix would match every text that starts with a slash.
  if (!data.empty() && s.substr(0, data.size()) == data &&
      (s.size() == data.size() || s[data.size()] == '/')) {
    return true;
  }
  return false;
}

// The listed parts match anywhere in the name, so both "accessToken" and "tokenCount" are
// redacted. "raw", "body" and "headers" must be the whole name, and "path" must end it: "rootPath"
// is redacted, "paths" is not. Case is ignored for ASCII letters.
bool is_redacted_member(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view part :
       {"authorization", "cookie", "credential", "password", "secret", "token"}) {
    if (lower.find(part) != std::string::npos) return true;
  }
  if (lower == "raw" || lower == "body" || lower == "headers") return true;
  // The length test comes first because size() - 4 would wrap around for a shorter name.
  return lower.size() >= 4 && lower.compare(lower.size() - 4, 4, "path") == 0;
}

}  // namespace

// True for the root itself and anything below it. Comparing components rather than characters
// keeps /a/bc out of /a/b. Nothing is resolved here, so ".." and links count as ordinary names,
// and an empty root contains every path.
bool is_within_source_root(const fs::path& path, const fs::path& root) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// The first candidate present wins, even if it is blank: a path of spaces returns an empty string
// and the metadata is not consulted. The caller treats that empty string like no root at all.
std::optional<std::string> live_artifact_source_scan_root(const LiveArtifactSourceDescriptor& d) {
  if (d.path) return std::string(trim(*d.path));
  if (d.metadata_json && d.metadata_json->is_object()) {
    const auto& m = d.metadata_json->get_object();
    for (std::string_view key :
         {"sourceDirectory", "source_directory", "projectDirectory", "projectRoot", "folderPath"}) {
      const bj::value* v = m.if_contains(key);
      if (v && v->is_string()) return std::string(trim(v->get_string()));
    }
  }
  return std::nullopt;
}

// Takes only regular results. A folder recorded as "unchanged" appears neither here nor in the
// skipped list, so a folder "sub" holding a.txt gives a total of 2 but one item.
bj::array live_artifact_source_item_values(const std::vector<LiveArtifactSourceEntry>& entries) {
  bj::array out;
  for (const auto& e : entries) {
    if (e.status != "unchanged" || e.kind == "directory") continue;
    out.emplace_back(bj::object{{"id", e.id},
                                {"path", e.path},
                                {"relativePath", e.relative_path},
                                {"kind", e.kind},
                                {"mimeType", text_or_null(e.mime_type)},
                                {"bytes", e.bytes ? bj::value(*e.bytes) : bj::value(nullptr)},
                                {"modifiedAt", text_or_null(e.modified_at)}});
  }
  return out;
}

// Holds every status but "unchanged", so missing and blocked entries are listed here too, told
// apart by status and reason.
bj::array live_artifact_source_skipped_values(const std::vector<LiveArtifactSourceEntry>& entries) {
  bj::array out;
  for (const auto& e : entries) {
    if (e.status == "unchanged") continue;
    out.emplace_back(bj::object{{"path", e.path},
                                {"relativePath", e.relative_path},
                                {"kind", e.kind},
                                {"status", e.status},
                                {"reason", text_or_null(e.reason)}});
  }
  return out;
}

namespace {

// A folder's data is a free value, written sorted, but for its entry lists: each entry keeps the
// key order its kind lays out.
OrderedJson folder_source_data(bj::object data) {
  for (auto& member : data) {
    const std::string_view key = member.key();
    // "items" and "files" are the list names the resolver uses. An entry list under a new name
    // must be added here, or its entries would go through to_ordered_json and lose their laid-out
    // key order.
    if (key != "items" && key != "files" && key != "skipped") {
      member.value() = to_ordered_json(member.value());
    }
  }
  return sorted_members(std::move(data));
}

}  // namespace

// Tries the cheapest answer first: data given directly or through the context, then a scan.
// Without either data or a root, it falls back to the same bounded resolver, so the disk is read
// only when a root is named.
SourceOutcome resolve_live_artifact_scanned_source(const LiveArtifactSourceDescriptor& d,
                                                   const bj::value& context,
                                                   std::string_view default_label) {
  if (d.data_json || lookup_source_context_data(d, context)) {
    return resolve_bounded_source_data(d, context, default_label, false);
  }
  const std::optional<std::string> root_text = live_artifact_source_scan_root(d);
  if (!root_text || root_text->empty()) {
    return resolve_bounded_source_data(d, context, default_label, false);
  }
  std::string why;
  // The root is resolved first because later containment tests compare its components with those
  // of resolved paths.
  const auto root = canonical_path(*root_text, &why);
  if (!root) {
    return source_error_for_descriptor(d, "source_root_unavailable",
                                       "source root could not be read: " + why);
  }
  std::error_code ec;
  // A failed status call does not throw with ec. It yields a type that is neither file nor
  // directory, so it ends in the last branch as an unavailable root.
  const fs::file_status st = fs::status(*root, ec);
  std::variant<LiveArtifactSourceScan, LiveArtifactSourceError> scanned;
  if (fs::is_regular_file(st)) {
    // The file serves as both root and only path, so it passes the containment test and gets the
    // id "root". Paths declared in the metadata are not looked at in this case.
    scanned = scan_paths(d, *root, {*root});
  } else if (fs::is_directory(st)) {
    std::vector<std::string> declared;
    if (d.metadata_json && d.metadata_json->is_object()) {
      const auto& m = d.metadata_json->get_object();
      // All these members are read and merged, not just the first one found. If they yield at
      // least one path, only those paths are scanned; otherwise the whole folder is walked.
      for (std::string_view key : {"sourcePaths", "source_paths", "paths", "filePaths", "files",
                                   "projectFilePaths", "mediaPaths", "assetPaths"}) {
        if (const bj::value* v = m.if_contains(key)) collect_declared(*v, declared);
      }
    }
    if (!declared.empty()) {
      std::vector<fs::path> paths;
      for (const std::string& text : declared) {
        // Relative texts are taken from the root: with root /p, "src/a.ts" becomes /p/src/a.ts.
        // "../x" resolves to /x, and that one path makes the whole source fail instead of becoming
        // a blocked entry.
        fs::path joined = fs::path(text).is_absolute() ? fs::path(text) : *root / text;
        if (auto real = canonical_path(joined)) {
          if (!is_within_source_root(*real, *root)) {
            return source_error_for_descriptor(d, "source_path_escape",
                                               "declared source path escapes the source root");
          }
          paths.push_back(*real);
        } else {
          // Kept unresolved on purpose, so that scan_paths can report it as missing.
          paths.push_back(joined);
        }
      }
      scanned = scan_paths(d, *root, paths);
    } else {
      LiveArtifactSourceScan scan = new_scan(d, *root);
      if (auto error = scan_directory(*root, *root, scan)) {
        scanned = *error;
      } else {
        scanned = std::move(scan);
      }
    }
  } else {
    return source_error_for_descriptor(d, "source_root_unavailable",
                                       "source root is neither a file nor a directory");
  }
  if (auto* error = std::get_if<LiveArtifactSourceError>(&scanned)) return *error;
  const LiveArtifactSourceScan& scan = std::get<LiveArtifactSourceScan>(scanned);
  const std::string type(trim(d.type));
  bj::object scan_summary{
      {"scannedAt", scan.scanned_at}, {"counts", counts_of(scan)}, {"budget", budget_of(scan)}};
  bj::object data;
  // The trimmed type only chooses the layout, "items" with a collection id or "files" with a
  // project id; any type but this one gets the second. The record and provenance keep d.type as it
  // came.
  if (type == "media_asset_collection") {
    data = bj::object{{"collectionId", text_or_null(d.collection_id)},
                      {"rootPath", scan.root_path},
                      {"items", live_artifact_source_item_values(scan.entries)},
                      {"skipped", live_artifact_source_skipped_values(scan.entries)},
                      {"scan", scan_summary}};
  } else {
    data = bj::object{{"projectId", text_or_null(d.project_id)},
                      {"rootPath", scan.root_path},
                      {"files", live_artifact_source_item_values(scan.entries)},
                      {"skipped", live_artifact_source_skipped_values(scan.entries)},
                      {"scan", scan_summary}};
  }
  OrderedJson data_value = folder_source_data(std::move(data));
  // Checked in its final form, before the record is built and the value moved into it. Data that
  // fails gives an error for the source, not a shortened list.
  if (Status valid = validate_live_artifact_payload(data_value, "scannedSourceData"); !valid) {
    return source_error_for_descriptor(d, "source_data_invalid", valid.error().text());
  }
  LiveArtifactSourceRecord record;
  record.source_type = d.type;
  record.source_id = scan.source_id;
  record.label = d.label ? *d.label : std::string(default_label);
  record.status = "resolved";
  record.data_json = std::move(data_value);
  record.provenance_json = bj::object{{"sourceType", d.type},
                                      {"sourceId", scan.source_id},
                                      {"refreshPermission", text_or_null(d.refresh_permission)},
                                      {"projectId", text_or_null(d.project_id)},
                                      {"collectionId", text_or_null(d.collection_id)},
                                      {"rootPath", scan.root_path},
                                      {"scannedAt", scan.scanned_at},
                                      {"counts", counts_of(scan)},
                                      {"budget", budget_of(scan)}};
  record.output_mapping = d.output_mapping;
  return record;
}

// Changes the value in place and appends the location of each replacement to redacted. Starting
// from an empty path, {"files": [{"path": "a.txt", "label": "/tmp/x"}]} records "files[0].label",
// replaced for its text, then "files[0].path", replaced for its name. Numbers, booleans and null
// are kept unless their member's name is redacted.
void redact_live_artifact_export_value(bj::value& value, const std::string& path,
                                       std::vector<std::string>& redacted) {
  if (auto* s = value.if_string()) {
    if (is_local_path_text(std::string_view(*s))) {
      value = "[redacted-path]";
      redacted.push_back(path);
    }
    return;
  }
  if (auto* a = value.if_array()) {
    for (std::size_t i = 0; i < a->size(); ++i) {
      redact_live_artifact_export_value((*a)[i], path + "[" + std::to_string(i) + "]", redacted);
    }
    return;
  }
  if (auto* o = value.if_object()) {
    std::vector<std::string> names;
    for (const auto& kv : *o) names.emplace_back(kv.key());
    // The names are copied and sorted so that redacted comes out in the same order however the
    // object's members were arranged.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const std::string child = path.empty() ? name : path + "." + name;
      // The name is tested before the value, so a matching member is replaced whole, whatever its
      // type. Nothing inside it is visited, and it adds a single location.
      if (is_redacted_member(name)) {
        (*o)[name] = "[redacted]";
        redacted.push_back(child);
      } else {
        redact_live_artifact_export_value((*o)[name], child, redacted);
      }
    }
  }
}

}  // namespace nuvra::domain::live_artifacts
