// Writing a chat session's debug folder.
#include "commands/chat/session_debug_export.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <fmt/core.h>
#include <boost/json/object.hpp>

#include "commands/config/config_paths.h"
#include "domain/chat_store/session_listing.h"
#include "domain/shared_helpers/json_list_steps.h"
#include "invoke/handler_frame.h"
#include "storage/app_database.h"
#include "storage/atomic_file.h"
#include "storage_plane/roots.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"
#include "utils/json_helpers.h"

namespace nuvra::commands::chat {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace cs = domain::chat_store;

namespace {

// Exports one chat session into a folder: a manifest, the messages, copies of the workspace files
// they mention and the live artifacts they carry. Each string in a message's parts, metadata and
// attachments is cut into words, and a word is cleaned, turned into a workspace-relative path,
// looked up, resolved through links and only then copied. Live artifacts are gathered by a second
// walk over the same values. The folder is created first and the JSON documents are written last,
// because the manifest holds counts and names known only after both walks.
constexpr std::string_view kWorkspaceUri = "nuvra://workspace/";
// Passed as the limit when the messages are read and repeated in the manifest as `messageLimit`,
// so a reader can tell that a `messageCount` of 2000 may mean a session cut short.
constexpr std::uint32_t kMessageLimit = 2000;

bool is_ascii_alnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Ordering by key makes a walk give the same result whatever order the members were stored in. The
// pointers lead into `o` itself and hold only while it lives unchanged.
std::vector<const bj::key_value_pair*> sorted_members(const bj::object& o) {
  std::vector<const bj::key_value_pair*> members;
  for (const auto& m : o) members.push_back(&m);
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->key() < b->key(); });
  return members;
}

// Characters that end one word and start the next. `.` and `:` are left out because they occur
// inside names and URLs, as in `a.md:12`; is_token_edge removes them where they merely close a
// sentence.
bool is_token_break(char32_t c) {
  switch (c) {
    case U'(':
    case U')':
    case U',':
    case U';':
    case U'<':
    case U'>':
    case U'[':
    case U']':
    case U'{':
    case U'}':
    case U'"':
    case U'\'':
    case U'`':
      return true;
    default:
      return is_unicode_white_space(c);
  }
}

// Characters stripped from both ends of a word but kept inside it. The full-width comma, colon,
// semicolon and full stop are here and not among the breaks, so `a.md。` loses its last mark while
// a name with such a mark in the middle stays whole.
bool is_token_edge(char32_t c) {
  switch (c) {
    case U'(':
    case U')':
    case U',':
    case U'.':
    case U':':
    case U';':
    case U'<':
    case U'>':
    case U'[':
    case U']':
    case U'{':
    case U'}':
    case U'"':
    case U'\'':
    case U'`':
    case U'\uFF0C':
    case U'\uFF1A':
    case U'\uFF1B':
    case U'\u3002':
      return true;
    default:
      return false;
  }
}

std::u32string scalars_of(std::string_view text) {
  std::u32string out;
  // next_utf8_scalar moves `i` past the character it reads, which is why the loop has no increment
  // of its own.
  for (std::size_t i = 0; i < text.size();) out.push_back(next_utf8_scalar(text, i));
  return out;
}

std::string utf8_of(std::u32string_view scalars) {
  std::string out;
  for (char32_t c : scalars) append_utf8(out, c);
  return out;
}

// Turns each `%XX` into its byte, so `My%20Files` becomes `My Files`. One bad escape rejects the
// whole text instead of being kept as it stands: `x%G1.md` fails on the `G`.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // Both hex digits must lie inside the text. For `a%4`, `i` is 1 and 1 + 2 reaches the size 3,
    // so the escape is incomplete.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex(text[i + 1]);
    const int lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // Checked after decoding, since an escape such as `%FF` can produce bytes that are not UTF-8
  // although the input was.
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::string_view media_type_of(const fs::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  // The bounds match the shortest and longest entries of the table, `md` and `markdown`; a longer
  // extension added there needs the upper bound raised as well.
  if (ext.size() < 2 || ext.size() > 8) return "application/octet-stream";
  ext = ascii_lowercase(ext);
  static const std::vector<std::pair<std::vector<std::string_view>, std::string_view>> table = {
      {{"md", "mdx", "markdown"}, "text/markdown"},
      {{"htm", "html"}, "text/html"},
      {{"svg"}, "image/svg+xml"},
      {{"png"}, "image/png"},
      {{"jpg", "jpeg"}, "image/jpeg"},
      {{"gif"}, "image/gif"},
      {{"webp"}, "image/webp"},
      {{"mp4"}, "video/mp4"},
      {{"mov"}, "video/quicktime"},
      {{"pdf"}, "application/pdf"},
      {{"json"}, "application/json"},
      {{"js", "ts", "py", "rs", "go", "sh", "txt", "log", "csv", "tsv", "css", "jsx", "tsx", "sql",
        "diff", "patch"},
       "text/plain"},
  };
  for (const auto& [exts, type] : table) {
    if (std::find(exts.begin(), exts.end(), ext) != exts.end()) return type;
  }
  return "application/octet-stream";
}

// Inside `root` (both canonical), component by component.
std::optional<fs::path> below(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    // Whole components are compared. With the root `/w`, the path `/work/a.md` fails at `work`,
    // where a plain text prefix would have matched. A path shorter than the root fails too.
    if (p == path.end() || *r != *p) return std::nullopt;
  }
  fs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  // The path is the root itself, so there is nothing below it to name.
  if (rest.empty()) return std::nullopt;
  return rest;
}

// Whether anything answers to the path, links followed; a cheap test before resolving it.
bool exists_here(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The names in the workspace's top folder, read once: most words of a session are single
// names, and one listing answers them all where each would otherwise cost a stat.
class TopFolderNames {
 public:
  explicit TopFolderNames(const fs::path& folder) : folder_(folder) {}

  // Paths of several components go to stat, single names to the listing. The listing knows names
  // only, so a link whose target is gone still counts as present here; resolving the path
  // afterwards turns it away.
  bool exists(const fs::path& relative) {
    if (std::distance(relative.begin(), relative.end()) != 1)
      return exists_here(folder_ / relative);
    if (!read_) read();
    // When the folder could not be opened, the empty set says nothing about its contents, so each
    // name falls back to its own stat.
    if (!listed_) return exists_here(folder_ / relative);
    return names_.contains(relative.native());
  }

 private:
  void read() {
    // Set before the attempt, so a folder that cannot be opened is tried once and not again for
    // every word.
    read_ = true;
    DIR* d = ::opendir(folder_.c_str());
    if (d == nullptr) return;
    while (const dirent* e = ::readdir(d)) names_.emplace(e->d_name);
    ::closedir(d);
    listed_ = true;
  }

  fs::path folder_;
  bool read_ = false;
  bool listed_ = false;
  std::unordered_set<std::string> names_;
};

// A missing key, a value that is not a string and a blank string all count as absent, which lets
// callers chain fallbacks.
std::optional<std::string> trimmed_text(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  const std::string_view t = trim(v->as_string());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Walks arrays and objects to any depth, looking for objects that hold an object under
// `liveArtifact`. An entry is added before those found deeper in the same object, and the walk
// goes on into `liveArtifact` itself, so nested ones are reached as well.
void collect_live_artifacts(const bj::value& value, const cs::ChatMessageRecord& message,
                            std::vector<bj::object>& out) {
  if (const bj::array* a = value.if_array()) {
    for (const bj::value& e : *a) collect_live_artifacts(e, message, out);
    return;
  }
  const bj::object* o = value.if_object();
  if (o == nullptr) return;
  if (const bj::value* live = o->if_contains("liveArtifact"); live && live->is_object()) {
    const bj::object& la = live->as_object();
    // The enclosing object's ids win over those inside `liveArtifact`, and at each level
    // `artifactId` wins over `id`.
    std::optional<std::string> id = trimmed_text(*o, "artifactId");
    if (!id) id = trimmed_text(*o, "id");
    if (!id) id = trimmed_text(la, "artifactId");
    if (!id) id = trimmed_text(la, "id");
    const auto manifest = trimmed_text(la, "manifestPath");
    const auto preview = trimmed_text(la, "previewPath");
    const auto workspace = trimmed_text(la, "workspaceId");
    // An entry needs something that identifies or locates it. `{"liveArtifact":{"title":"none"}}`
    // has none of the four and is left out.
    if (id || manifest || preview || workspace) {
      bj::object entry{{"kind", "live_artifact"},
                       {"messageId", message.message_id},
                       {"messageRole", message.role},
                       {"messageSource", message.source},
                       {"runId", text_or_null(message.run_id)},
                       {"artifactId", text_or_null(id)},
                       {"artifactKind", text_or_null(trimmed_text(*o, "kind"))},
                       {"title", text_or_null(trimmed_text(*o, "title"))}};
      // Absent fields are written as null instead of being dropped, so the entries all have the
      // same keys.
      for (std::string_view key : {"workspaceId", "projectId", "sessionId", "turnId",
                                   "refreshStatus", "previewPath", "manifestPath", "sourceSummary",
                                   "lastRefreshedAt", "originDeviceId", "originDeviceLabel"}) {
        entry[key] = text_or_null(trimmed_text(la, key));
      }
      out.push_back(std::move(entry));
    }
  }
  for (const auto* m : sorted_members(*o)) collect_live_artifacts(m->value(), message, out);
}

// Creates the parent folders first, so a caller can name a file under `artifacts` before that
// folder exists. The status returned is that of the write, with the path put in front of its
// error.
Status write_debug_text_file(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (Status s = storage::write_file_atomic(path, text); !s) {
    return fail("Failed to write {}: {}", path.string(), s.error());
  }
  return ok();
}

Status write_debug_json_file(const fs::path& path, const bj::value& value) {
  return write_debug_text_file(path, json::write(value, json::Style::kPretty));
}

std::string folder_date(const std::optional<cs::ChatThreadRecord>& thread) {
  // The date as the thread's own timestamp writes it, in its own offset.
  if (thread && parse_rfc3339(thread->created_at) && thread->created_at.size() >= 10) {
    // The offsets 2, 5 and 8 rely on the `YYYY-MM-DD` start that the parse above has confirmed:
    // `2031-04-09` gives `310409`.
    const std::string_view t = thread->created_at;
    return fmt::format("{}{}{}", t.substr(2, 2), t.substr(5, 2), t.substr(8, 2));
  }
  // Without a usable thread date the folder carries the day of the export, so exporting such a
  // session on another day makes another folder.
  const std::string today = format_rfc3339(now());
  return fmt::format("{}{}{}", today.substr(2, 2), today.substr(5, 2), today.substr(8, 2));
}

}  // namespace

std::string session_debug_slug(std::string_view text) {
  std::string out;
  bool dash = false;
  // The size is tested before a character is added, so a multi-byte letter is never split and the
  // result may end a little past 80: with 79 bytes in place, a two-byte `ü` makes 81.
  for (std::size_t i = 0; i < text.size() && out.size() < 80;) {
    const char32_t c = next_utf8_scalar(text, i);
    if (is_ascii_alnum(c)) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      dash = false;
    } else if (c >= 0x80 && is_unicode_alphanumeric(c)) {
      append_utf8(out, c);
      dash = false;
    } else if (!dash) {
      out.push_back('-');
      dash = true;
    }
  }
  // Leading punctuation leaves one `-`, and so can the end of the text or the cut at 80; both are
  // dropped here. Text without a letter or digit holds at most that one `-` and becomes `session`.
  const std::size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return "session";
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

std::optional<std::vector<std::string>> normalize_session_relative_path(std::string_view text) {
  std::string s(text);
  // Done before the split, so `docs\a.md` gives the same segments as `docs/a.md` and a `..`
  // between backslashes is recognised as a segment.
  std::replace(s.begin(), s.end(), '\\', '/');
  std::string_view t = trim(s);
  while (t.starts_with("./")) t.remove_prefix(2);
  while (t.starts_with('/')) t.remove_prefix(1);
  // The `./` prefixes go first and the slashes second, with no second round: `././/docs/a.md` ends
  // as `docs/a.md`, while `/./a` keeps its `.` segment and is refused below.
  if (t.empty()) return std::nullopt;
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = t.find('/', start);
    const std::string_view seg =
        t.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Refusing `..` keeps the joined path from climbing out of the workspace by its text; links
    // are dealt with where the path is resolved. A trailing slash yields an empty last segment, so
    // `a/` is refused too.
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    segments.emplace_back(seg);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

// Only the last component is judged, so `dir.md/notes` has no extension, and letter case does not
// matter. The part after the last dot must match a listed extension exactly.
bool has_known_artifact_extension(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  static const std::set<std::string, std::less<>> known = {
      "md",   "js",   "ts",   "py",   "rs",   "go",    "sh",      "htm",  "mdx",  "txt",
      "log",  "yml",  "xml",  "css",  "jsx",  "tsx",   "sql",     "pdf",  "doc",  "odt",
      "xls",  "csv",  "tsv",  "ppt",  "png",  "jpg",   "gif",     "svg",  "bmp",  "mp4",
      "mov",  "m4v",  "avi",  "mkv",  "html", "json",  "yaml",    "toml", "diff", "docx",
      "xlsx", "pptx", "jpeg", "webp", "webm", "patch", "markdown"};
  return known.contains(ascii_lowercase(name.substr(dot + 1)));
}

// Strips the edges, then drops a line anchor or line number, then rejects foreign URLs. The edges
// must go first, since in `a.md:12,` the comma would hide the digits. A leading `.` is an edge as
// well: `./docs/a.md` leaves as `/docs/a.md`, which the export reads from the workspace's root.
std::optional<std::string> clean_file_reference_token(std::string_view token) {
  std::string out;
  if (is_valid_utf8(token)) {
    // Edges are cut in place: every word of a message passes here, and a copy into scalars
    // and back cost more than the rest of the cleaning.
    std::string_view t = token;
    while (!t.empty()) {
      std::size_t next = 0;
      if (!is_token_edge(next_utf8_scalar(t, next))) break;
      t.remove_prefix(next);
    }
    while (!t.empty()) {
      // Steps back over UTF-8 continuation bytes to the lead byte, so a multi-byte mark such as
      // `。` is read and cut whole.
      std::size_t last = t.size() - 1;
      while (last > 0 && (static_cast<unsigned char>(t[last]) & 0xC0) == 0x80) --last;
      std::size_t at = last;
      if (!is_token_edge(next_utf8_scalar(t, at))) break;
      t.remove_suffix(t.size() - last);
    }
    out.assign(trim(t));
  } else {
    // Bytes that are not valid UTF-8 cannot be stepped through backwards this way, so the token is
    // decoded to scalars, trimmed at both ends and encoded again.
    std::u32string t = scalars_of(token);
    while (!t.empty() && is_token_edge(t.front())) t.erase(t.begin());
    while (!t.empty() && is_token_edge(t.back())) t.pop_back();
    out.assign(trim(utf8_of(t)));
  }
  // The anchor is searched in a lower-cased copy and its byte position applied to `out`, which
  // keeps its own case. `a.ts#L12C4` is cut to `a.ts`; in `a.ts#L12-L20` the rest is `12-l20`,
  // whose `-` and `l` leave the token whole.
  const std::string lower = ascii_lowercase(out);
  if (const std::size_t anchor = lower.find("#l"); anchor != std::string::npos) {
    const std::string_view rest = std::string_view(lower).substr(anchor + 2);
    const bool line_anchor = !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) {
      return (c >= '0' && c <= '9') || c == 'c';
    });
    if (line_anchor) out.resize(anchor);
  }
  // Only the last colon is looked at. `notes.txt:12` becomes `notes.txt`, but in `notes.txt:12:5`
  // the part before the last colon ends in `.txt:12`, which is no known extension, so nothing is
  // cut.
  if (const std::size_t colon = out.rfind(':'); colon != std::string::npos) {
    const std::string_view rest = std::string_view(out).substr(colon + 1);
    const bool digits = !rest.empty() && std::all_of(rest.begin(), rest.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; });
    if (digits && has_known_artifact_extension(std::string_view(out).substr(0, colon))) {
      out.resize(colon);
    }
  }
  if (out.empty()) return std::nullopt;
  if (out.find("://") != std::string::npos && !out.starts_with(kWorkspaceUri)) return std::nullopt;
  return out;
}

// Recurses through arrays and objects and splits each string into words. Keys, numbers, booleans
// and null add nothing. Repeated mentions are kept; the export drops them.
void collect_session_file_references(const bj::value& value, std::vector<std::string>& out) {
  if (const bj::array* a = value.if_array()) {
    for (const bj::value& e : *a) collect_session_file_references(e, out);
  } else if (const bj::object* o = value.if_object()) {
    for (const auto* m : sorted_members(*o)) collect_session_file_references(m->value(), out);
  } else if (const bj::string* s = value.if_string()) {
    if (is_blank(*s)) return;
    const std::string_view view(*s);
    if (is_valid_utf8(view)) {
      // Tokens are cut from the text itself: valid UTF-8 reads back byte for byte.
      std::size_t start = 0;
      // Empty ranges are skipped; neighbouring breaks leave one, such as the comma and the space
      // in `a.md, b.md`.
      auto flush_range = [&](std::size_t end) {
        if (end > start) {
          if (auto cleaned = clean_file_reference_token(view.substr(start, end - start))) {
            out.push_back(std::move(*cleaned));
          }
        }
      };
      for (std::size_t i = 0; i < view.size();) {
        // `at` is where the character begins and `i` ends up behind it, so the word stops before
        // the break and the next one starts after it, however many bytes the break takes.
        const std::size_t at = i;
        if (is_token_break(next_utf8_scalar(view, i))) {
          flush_range(at);
          start = i;
        }
      }
      // The last word has no break after it and would be lost without this call.
      flush_range(view.size());
      return;
    }
    const std::u32string text = scalars_of(*s);
    std::u32string token;
    auto flush = [&] {
      if (!token.empty()) {
        if (auto cleaned = clean_file_reference_token(utf8_of(token))) out.push_back(*cleaned);
      }
      token.clear();
    };
    for (char32_t c : text) {
      if (is_token_break(c)) {
        flush();
      } else {
        token.push_back(c);
      }
    }
    flush();
  }
}

// Fails on a blank key before the database is opened, and later on the first database, folder,
// copy or write error; what was written by then stays in the folder. A mention that leads to no
// usable file is skipped and is not an error.
Result<bj::value> export_chat_session_debug_dir(std::string_view source_session_key) {
  const std::string key(trim(source_session_key));
  if (key.empty()) return fail("chat source_session_key cannot be empty");
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(auto threads, cs::query_chat_threads(c, 1000));
  // Stays empty when no thread has this key. The export still goes on: the title falls back to the
  // key, the date to today, and the manifest's `thread` is null.
  std::optional<cs::ChatThreadRecord> thread;
  for (auto& t : threads) {
    if (t.source_session_key == key) {
      thread = std::move(t);
      break;
    }
  }
  NUVRA_TRY_LET(auto messages, cs::list_chat_messages_by_session_key(c, key, kMessageLimit));
  // Taken once, so the manifest, the other documents and the answer carry the same time.
  const std::string generated_at = format_rfc3339(now());

  const std::string title =
      thread && !trim(thread->title).empty() ? std::string(trim(thread->title)) : key;
  // With a usable thread date and an unchanged title this gives the same name each time, so a
  // repeated export writes into the same folder.
  const fs::path workspace = config::workspace_dir();
  const fs::path dir = workspace / "sessions" /
                       fmt::format("{}-{}-{}", folder_date(thread), session_debug_slug(title),
                                   session_debug_slug(key));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return fail("Failed to create chat session debug directory ({}): {}", dir.string(),
                ec.message());
  }
  // Resolved paths are compared with this one, so its own links must be resolved too; otherwise a
  // workspace reached through a link would seem to contain none of its files. It follows the
  // folder's creation because `fs::canonical` needs an existing path.
  fs::path root = fs::canonical(workspace, ec);
  if (ec) root = workspace;

  bj::array files;
  std::set<std::string> seen;
  std::unordered_set<std::string> tried;
  std::size_t candidates = 0;
  TopFolderNames top(workspace);
  for (const cs::ChatMessageRecord& m : messages) {
    std::vector<std::string> refs;
    collect_session_file_references(m.parts_json, refs);
    collect_session_file_references(m.metadata_json, refs);
    if (m.attachments_json) collect_session_file_references(*m.attachments_json, refs);
    for (const std::string& ref : refs) {
      // The same mention always resolves the same way; words recur in every message.
      if (!tried.insert(ref).second) continue;
      // A word such as `data:image/png` has no `://`, so the cleaning lets it through and it is
      // stopped here.
      if (ref.starts_with("http://") || ref.starts_with("https://") || ref.starts_with("data:"))
        continue;
      fs::path source;
      fs::path relative;
      bool absolute = false;  // an absolute path inside the workspace, already found there
      if (ref.starts_with(kWorkspaceUri)) {
        // Decoded before it is split, so an escaped `%2e%2e` meets the same segment checks as a
        // plain `..`. This form can also name a file with a space, which a plain mention would be
        // cut at.
        auto decoded = percent_decode(std::string_view(ref).substr(kWorkspaceUri.size()));
        if (!decoded) continue;
        auto segments = normalize_session_relative_path(*decoded);
        if (!segments) continue;
        for (const auto& s : *segments) relative /= s;
        source = workspace / relative;
      } else if (auto inside = fs::path(ref).is_absolute() && exists_here(ref)
                                   ? below(root, fs::canonical(fs::path(ref), ec))
                                   : std::nullopt;
                 inside && !ec) {
        // Comes from the resolved path, so an absolute mention that runs through a link is
        // recorded under its target's place in the workspace.
        relative = *inside;
        source = fs::path(ref);
        absolute = true;
      } else {
        // Not an absolute path inside the workspace: a leading "/" is read as the
        // workspace's own root, as the interface writes such mentions.
        auto segments = normalize_session_relative_path(ref);
        if (!segments) continue;
        for (const auto& s : *segments) relative /= s;
        source = workspace / relative;
      }
      const std::string relative_text = relative.generic_string();
      // Recorded before the file is looked for, so a path that names nothing is also tested just
      // once.
      if (relative_text.empty() || !seen.insert(relative_text).second) continue;
      // Links are resolved before the check, so one that leads out of the workspace is
      // never followed.
      // Most words of a message name nothing: the top folder's listing or one stat turns them
      // away before the walk of every folder that resolving a path costs.
      if (!absolute && !top.exists(relative)) continue;
      const fs::path canonical = fs::canonical(source, ec);
      // Folders fail the regular-file test, so the word `docs` copies nothing. A link to a file
      // outside resolves to a path that is not below `root` and is skipped.
      if (ec || !fs::is_regular_file(canonical, ec) || !below(root, canonical)) continue;
      const fs::path copy = dir / "artifacts" / "files" / relative;
      fs::create_directories(copy.parent_path(), ec);
      if (ec) {
        return fail("Failed to create artifact debug directory ({}): {}",
                    copy.parent_path().string(), ec.message());
      }
      // Without overwriting, a second export into the same folder would fail on the copies already
      // there.
      fs::copy_file(canonical, copy, fs::copy_options::overwrite_existing, ec);
      if (ec) {
        return fail("Failed to copy chat artifact into debug directory ({} -> {}): {}",
                    canonical.string(), copy.string(), ec.message());
      }
      // A failed size query does not stop the export; `bytes` is then written as 0.
      const auto size = fs::file_size(copy, ec);
      const std::string name = ascii_lowercase(relative.filename().string());
      // Judged by the file's own name in any letter case; its folder and contents play no part.
      const bool candidate = name == "app.html" || name == "index.html" || name == "dashboard.html";
      candidates += candidate ? 1 : 0;
      files.push_back(bj::object{{"kind", "file_snapshot"},
                                 {"relativePath", relative_text},
                                 {"sourcePath", canonical.string()},
                                 {"debugCopyPath", copy.string()},
                                 {"bytes", ec ? 0 : size},
                                 {"mediaType", media_type_of(relative)},
                                 {"liveArtifactCandidate", candidate}});
    }
  }

  std::vector<bj::object> found;
  for (const cs::ChatMessageRecord& m : messages) {
    collect_live_artifacts(m.parts_json, m, found);
    collect_live_artifacts(m.metadata_json, m, found);
    if (m.attachments_json) collect_live_artifacts(*m.attachments_json, m, found);
  }
  bj::array found_items;
  // Entries of all messages are put in one list before duplicates are removed, so an artifact
  // repeated in a later message can be matched with its first appearance.
  for (bj::object& entry : found) found_items.emplace_back(std::move(entry));
  bj::array live;
  for (bj::value& entry : domain::shared_helpers::dedupe_chat_export_artifacts(found_items)) {
    live.push_back(std::move(entry));
  }

  // These two conditions must match those of the writes below, so that the list names just the
  // documents this export produces.
  bj::array names{"manifest.json", "messages.json"};
  if (!files.empty()) names.push_back("artifacts/files.json");
  if (!live.empty()) names.push_back("artifacts/live-artifacts.json");
  bj::object manifest{
      {"artifactCount", files.size()},
      {"files", names},
      {"generatedAt", generated_at},
      {"kind", "chat_session_debug_dir"},
      {"messageCount", messages.size()},
      {"messageLimit", kMessageLimit},
      {"note",
       "Local diagnostic directory for locating one Nuvra chat session. SQLite remains the "
       "source of truth."},
      {"product", "Nuvra"},
      {"promotedLiveArtifactCount", live.size()},
      {"promotionCandidateCount", candidates},
      {"schemaVersion", 2},
      {"sessionDir", dir.string()},
      {"sourceSessionKey", key},
      {"sqlitePath", storage_plane::app_db_path().string()},
      {"thread", thread ? to_json_value(*thread) : bj::value(nullptr)}};
  NUVRA_TRY(write_debug_json_file(dir / "manifest.json", manifest));
  {
    // Written as it goes, keys ascending as for the other documents: one value holding every
    // message first cost a second copy of the whole session.
    std::string text;
    // The writer gets its keys by hand, so their order here is the order in the file. The tests
    // compare this text with json::write of the same document, and a key added out of order would
    // break that.
    json::Writer w(text, json::Style::kPretty);
    w.begin_object();
    w.key("generatedAt");
    w.string(generated_at);
    w.key("messages");
    w.begin_array();
    for (const auto& m : messages) w.value(to_json_value(m));
    w.end_array();
    w.key("schemaVersion");
    w.int64(2);
    w.key("sourceSessionKey");
    w.string(key);
    w.end_object();
    NUVRA_TRY(write_debug_text_file(dir / "messages.json", text));
  }
  // Counted before the arrays are moved into their documents, because the answer at the end still
  // needs the numbers.
  const std::size_t file_count = files.size();
  const std::size_t live_count = live.size();
  if (!files.empty()) {
    NUVRA_TRY(write_debug_json_file(dir / "artifacts" / "files.json",
                                    bj::object{{"schemaVersion", 2},
                                               {"generatedAt", generated_at},
                                               {"sourceSessionKey", key},
                                               {"workspaceRoot", workspace.string()},
                                               {"files", std::move(files)}}));
  }
  if (!live.empty()) {
    NUVRA_TRY(write_debug_json_file(dir / "artifacts" / "live-artifacts.json",
                                    bj::object{{"schemaVersion", 2},
                                               {"generatedAt", generated_at},
                                               {"sourceSessionKey", key},
                                               {"liveArtifacts", std::move(live)}}));
  }
  return bj::value(bj::object{{"sessionDebugDir", true},
                              {"sourceSessionKey", key},
                              {"path", dir.string()},
                              {"files", names},
                              {"artifactCount", file_count},
                              {"promotionCandidateCount", candidates},
                              {"promotedLiveArtifactCount", live_count},
                              {"generatedAt", generated_at},
                              {"schemaVersion", 2}});
}

Status register_session_debug_export_commands(invoke::CommandTable& table) {
  // The handlers added through `bare` answer a missing argument with the sentence alone.
  invoke::CommandTable bare = table.bare_lookup_failures();
  // The key is passed on as it came; trimming and the blank check happen in the export.
  return invoke::add_sync_command(
      bare, "export_chat_session_debug_dir",
      [](std::string key) { return export_chat_session_debug_dir(key); },
      invoke::json_arg<std::string>("sourceSessionKey"));
}

}  // namespace nuvra::commands::chat
