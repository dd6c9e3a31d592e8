// The ingest engine over local sources. Connection resources are read through connection
// actions, which this engine does not reach yet: such a ref adds its diagnostic and loads
// nothing.
#include "domain/knowledge/knowledge_ingest.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>
#include <boost/json.hpp>

#include "domain/knowledge/connection_action_sources.h"
#include "domain/knowledge/knowledge_embeddings.h"
#include "domain/knowledge/knowledge_ranking.h"
#include "domain/knowledge/knowledge_store.h"
#include "domain/knowledge/knowledge_vector_stores.h"
#include "domain/knowledge/note_reads.h"
#include "storage/rows.h"
#include "storage/sqlite.h"
#include "utils/hash.h"
#include "utils/json_helpers.h"
#include "utils/json_reader.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::knowledge {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Both limits count bytes for one whole ref, shared by every file under it. local_budget picks
// between them: 262,144 bytes when the request names no budget, and at most 2,097,152 when it
// does.
constexpr std::uint64_t kDefaultLocalBytes = 256 * 1024;
constexpr std::uint64_t kMaxLocalBytes = 2 * 1024 * 1024;

// collect_local_text_files applies this to every entry below the top, files included, so dotfiles
// drop out there too. The comparison is case-sensitive: "build" is skipped, "Build" is not.
bool skipped_dir_name(const std::string& name) {
  return name.starts_with(".") || name == "dist" || name == "build" || name == "target" ||
         name == "node_modules";
}

// Decides by extension alone and never opens the file. Case does not matter, so "Notes.MD" passes.
bool is_indexable_text_file(const fs::path& path) {
  static const std::set<std::string> kExtensions = {
      "md",  "rs",  "js",  "ts",  "py",  "txt",  "mdx",  "csv",  "tsv",  "htm",
      "xml", "yml", "jsx", "tsx", "sql", "json", "html", "yaml", "toml", "jsonl"};
  std::string ext = path.extension().string();
  // extension() keeps the dot, so a size below 2 means no extension or a bare dot. "README" and
  // "file." both stop here, which also keeps substr(1) from yielding an empty name to look up.
  if (ext.size() < 2) return false;
  return kExtensions.contains(ascii_lowercase(ext.substr(1)));
}

// Files below `root` in path order, links not followed, hidden and build folders skipped.
std::vector<fs::path> walk_text_files(const fs::path& root, bool markdown_only) {
  std::vector<fs::path> out;
  std::error_code ec;
  // A root that is itself a regular file is returned as it is, without the extension test that
  // entries of a folder go through.
  if (fs::is_regular_file(fs::symlink_status(root, ec))) {
    out.push_back(root);
    return out;
  }
  // A root that cannot be opened sets ec, so the loop never starts and the caller gets an empty
  // list instead of an error.
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  // An error while stepping ends the walk but keeps what was found so far, so the list can be
  // partial.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string name = p.filename().string();
    // The status of the link itself is asked for, so a symlink counts as neither a directory nor a
    // regular file and falls out at the test below.
    const fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(st)) {
      if (skipped_dir_name(name) || (markdown_only && (name == ".trash" || name == ".obsidian"))) {
        // This must run before the next increment, which is the step that would descend into the
        // folder.
        it.disable_recursion_pending();
      }
      continue;
    }
    if (!fs::is_regular_file(st) || name.starts_with(".")) continue;
    const bool wanted = markdown_only ? ascii_lowercase(p.extension().string()) == ".md"
                                      : is_indexable_text_file(p);
    if (wanted) out.push_back(p);
  }
  // Directory iteration has no fixed order. load_vault cuts the list by count and spends its byte
  // budget from the front, so sorting is what makes the same notes win on each run.
  std::sort(out.begin(), out.end());
  return out;
}

// Allocates max_bytes up front, so callers pass the smaller of file size and remaining budget. The
// prefix can end inside a multi-byte character, which is why the bytes pass through utf8_lossy
// before anything treats them as text.
Result<std::string> read_prefix(const fs::path& path, std::uint64_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("failed to read {}: cannot open", path.string());
  std::string bytes(static_cast<std::size_t>(max_bytes), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(max_bytes));
  // A file shorter than max_bytes sets the eof and fail bits, which is normal here. Only the bad
  // bit means a real read error, and gcount then gives the length actually read.
  if (in.bad()) return fail("failed to read {}: read error", path.string());
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return utf8_lossy(bytes);
}

// A caller can raise the budget above the default but not above the cap: a request for 10 MiB gets
// 2 MiB. A budget of 0 reads no file, and load_local_folder then reports that there was no text
// content.
std::uint64_t local_budget(const KnowledgeSourceRequest& r) {
  return r.max_source_bytes ? std::min(*r.max_source_bytes, kMaxLocalBytes) : kDefaultLocalBytes;
}

// Counts files over the whole tree, not per folder, because every level of the recursion appends
// to the same vector.
constexpr std::size_t kLocalFileLimit = 24;

// Depth first, entries in name order, at most 24 text files. Links are never followed (the
// locator itself may be one), so nothing outside the chosen folder is read.
Status collect_local_text_files(const fs::path& path, bool top, std::vector<fs::path>& out) {
  // Checked on entry as well as in the loop below, so a call made with a full list touches the
  // disk no further.
  if (out.size() >= kLocalFileLimit) return ok();
  std::error_code ec;
  const fs::file_status st = top ? fs::status(path, ec) : fs::symlink_status(path, ec);
  // An entry whose status cannot be read is passed over quietly, while a folder that cannot be
  // opened further down fails the whole ref.
  if (ec) return ok();
  if (fs::is_regular_file(st)) {
    // The extension test holds for the locator too. Pointing a ref straight at an image leaves the
    // list empty, and load_local_folder turns that into its "no readable text files" error.
    if (is_indexable_text_file(path)) out.push_back(path);
    return ok();
  }
  if (!fs::is_directory(st)) return ok();
  std::vector<fs::path> entries;
  fs::directory_iterator it(path, ec);
  if (ec) return fail("failed to read directory {}: {}", path.string(), ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("failed to read directory entry: {}", ec.message());
    entries.push_back(it->path());
  }
  // With a limit of 24 files, the order decides which files are taken, so entries are sorted
  // before any is visited. Files and folders are sorted together: "a.md" comes before everything
  // inside "b/".
  std::sort(entries.begin(), entries.end());
  for (const fs::path& entry : entries) {
    if (out.size() >= kLocalFileLimit) break;
    if (skipped_dir_name(entry.filename().string())) continue;
    NUVRA_TRY(collect_local_text_files(entry, false, out));
  }
  return ok();
}

// Joins all chosen files of one ref into a single source, each under a heading with its path. The
// files therefore share one id and one content hash, and a change to any of them makes
// refresh_knowledge_index cut the whole source again.
Result<LoadedKnowledgeSource> load_local_folder(const KnowledgeSourceRequest& r,
                                                const std::string& kind, const std::string& ref) {
  const fs::path root(ref);
  std::error_code ec;
  if (!fs::exists(root, ec)) return fail("opt-in local path does not exist");
  const std::uint64_t budget = local_budget(r);
  std::vector<fs::path> files;
  NUVRA_TRY(collect_local_text_files(root, true, files));
  if (files.empty()) return fail("no readable text files were found under the opt-in path");
  std::uint64_t taken = 0;
  std::string joined;
  std::size_t sections = 0;
  for (const fs::path& f : files) {
    // Files are served in order until the budget is gone. With 262,144 bytes, a first file of
    // 200,000 and a second of 100,000, the second contributes its first 62,144 bytes and the loop
    // then stops.
    if (taken >= budget) break;
    std::error_code size_ec;
    const std::uintmax_t size = fs::file_size(f, size_ec);
    if (!size_ec && size == 0) continue;
    // When the size is unknown, the file may use all that is left. Otherwise the smaller of the
    // two keeps read_prefix from allocating more than the file needs.
    const std::uint64_t want =
        size_ec ? budget - taken : std::min<std::uint64_t>(budget - taken, size);
    NUVRA_TRY_LET(std::string text, read_prefix(f, want));
    if (text.empty()) continue;
    // The budget is charged with the bytes asked for, not with the length of the converted text.
    // The headings and blank lines added below are not charged, so the joined text can be somewhat
    // longer than the budget.
    taken += want;
    // The counter rises only for files that gave text, so it puts separators between sections and
    // also ends up as fileCount in the provenance.
    if (sections++ > 0) joined += "\n\n";
    joined += fmt::format("## {}\n{}", f.string(), text);
  }
  // Each section brings its own heading, so the text is blank only when no file contributed one.
  if (is_blank(joined)) return fail("selected local files had no text content");
  // Resolving links and dot segments gives one path for different spellings of the same folder,
  // and the id below is hashed from it. Without this, "docs" and "docs/../docs" would become two
  // sources.
  fs::path canonical = fs::canonical(root, ec);
  if (ec) canonical = root;
  const std::string path = canonical.string();
  LoadedKnowledgeSource s;
  // The kind is part of the id, so the same folder loaded as local_folder and as project_directory
  // stays two separate sources.
  s.id = fmt::format("{}-{}", kind, fnv1a64(path));
  s.source_kind = kind;
  const std::string last = canonical.filename().string();
  // The root directory has no last component, and a file name need not be valid UTF-8. In both
  // cases the ref as given serves as title.
  s.title = !last.empty() && is_valid_utf8(last) ? last : ref;
  s.text = std::move(joined);
  s.uri = "file://" + path;
  s.resource_id = path;
  s.metadata = bj::object{{"sourceKind", kind}, {"path", path}, {"optIn", true}};
  // resourceRef keeps the ref as the request gave it, while path holds the resolved one, so a
  // citation can be traced back to either.
  s.provenance = bj::object{{"sourceKind", kind},    {"resourceRef", ref}, {"path", path},
                            {"fileCount", sections}, {"maxBytes", budget}, {"optIn", true}};
  return s;
}

// A vault has its own budget, both default and ceiling, because each note becomes a source of its
// own instead of being joined as in load_local_folder.
constexpr std::uint64_t kVaultBytes = 16 * 1024 * 1024;
constexpr std::size_t kVaultNoteLimit = 2000;

// Removes every layer of double quotes first and then every layer of single quotes. So "'x'"
// becomes x, while '"x"' keeps its inner double quotes. A lone quote character is shorter than 2
// and stays.
std::string unquote(std::string_view text) {
  std::string_view t = trim(text);
  auto strip = [&](char q) {
    while (t.size() >= 2 && t.front() == q && t.back() == q) t = t.substr(1, t.size() - 2);
  };
  strip('"');
  strip('\'');
  return std::string(trim(t));
}

// Reads a small subset of YAML: true, false and null in any case, a flat bracketed list, and
// otherwise a string. Numbers stay strings, so 2024 becomes "2024", and a quoted "true" is a
// string because the quotes are still present when the words are compared.
bj::value parse_front_matter_value(std::string_view text) {
  const std::string_view t = trim(text);
  const std::string lower = ascii_lowercase(t);
  if (lower == "true") return true;
  if (lower == "false") return false;
  if (lower == "null") return nullptr;
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
    bj::array items;
    std::string_view inside = t.substr(1, t.size() - 2);
    while (true) {
      const auto comma = inside.find(',');
      // With no comma left, substr takes the rest, so the last item is handled before the loop
      // ends. Items are always strings, and empty ones are dropped: [a, , b] gives a and b, and []
      // gives an empty array.
      std::string item = unquote(inside.substr(0, comma));
      if (!item.empty()) items.emplace_back(item);
      if (comma == std::string_view::npos) break;
      inside.remove_prefix(comma + 1);
    }
    return items;
  }
  return bj::value(unquote(t));
}

// Accepts the shapes tags are written in: a string split at commas, or an array whose elements are
// taken the same way. "#work, home" gives work and home. Booleans and nulls add nothing, and empty
// pieces are left for note_tags to drop.
void collect_front_matter_tags(const bj::value& v, std::vector<std::string>& tags) {
  if (v.is_string()) {
    std::string_view rest = v.as_string();
    while (true) {
      const auto comma = rest.find(',');
      std::string_view piece = trim(rest.substr(0, comma));
      while (!piece.empty() && piece.front() == '#') piece.remove_prefix(1);
      tags.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  } else if (v.is_array()) {
    for (const bj::value& e : v.as_array()) collect_front_matter_tags(e, tags);
  }
}

// The front matter object and the body of a note.
std::pair<bj::object, std::string> split_front_matter(const std::string& text) {
  // The lines below are views into text, so text must stay unchanged until the body has been
  // built. Only the scan skips a byte order mark; the early returns hand back the text with it.
  std::string_view scan = text;
  while (scan.starts_with("\xEF\xBB\xBF")) scan.remove_prefix(3);
  std::vector<std::string_view> lines;
  // The bound is <= so that a text ending in a newline yields a final empty line. "a\n" becomes
  // "a" and "", and joining them with newlines later restores the ending.
  for (std::size_t start = 0; start <= scan.size();) {
    std::size_t end = scan.find('\n', start);
    if (end == std::string_view::npos) end = scan.size();
    std::string_view line = scan.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  // Front matter counts only when the very first line is the fence. A "---" further down is an
  // ordinary rule in the body.
  if (lines.empty() || trim(lines[0]) != "---") return {bj::object(), text};
  std::size_t close = 1;
  while (close < lines.size() && trim(lines[close]) != "---") ++close;
  // A fence that is never closed is not front matter, so the whole text is kept as body and
  // nothing is lost.
  if (close >= lines.size()) return {bj::object(), text};
  bj::object front;
  // Holds the key whose value was empty and which may be followed by "- item" lines. It is set
  // when such a key is read and cleared by the first line that is neither an item, blank nor a
  // comment.
  std::optional<std::string> open_key;
  for (std::size_t i = 1; i < close; ++i) {
    // Trimming drops the indentation, so nesting is not represented: a key indented below another
    // is stored at the top level like any other.
    const std::string_view line = trim(lines[i]);
    if (line.empty() || line.starts_with('#')) continue;
    if (open_key) {
      if (line.starts_with("- ")) {
        bj::value* list = front.if_contains(*open_key);
        if (list && list->is_array())
          list->as_array().push_back(parse_front_matter_value(line.substr(2)));
        // An item line is consumed here even if it contains a colon, so "- a: b" becomes the list
        // item "a: b" and not a new key.
        continue;
      }
      open_key.reset();
    }
    // Only the first colon separates key and value, so "time: 10:30" gives the key time with the
    // value "10:30". Lines without a colon are ignored.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key(trim(line.substr(0, colon)));
    if (key.empty()) continue;
    const std::string_view value = trim(line.substr(colon + 1));
    if (value.empty()) {
      // The empty array is stored at once, so a key with nothing after it stays in the object as
      // an empty list. A repeated key replaces the earlier value.
      front[key] = bj::array();
      open_key = key;
    } else {
      front[key] = parse_front_matter_value(value);
    }
  }
  std::string body;
  for (std::size_t i = close + 1; i < lines.size(); ++i) {
    // The newline goes before each line but the first, so none is added at the end. Carriage
    // returns were removed while splitting, so a body behind front matter always has plain
    // newlines.
    if (i > close + 1) body += '\n';
    body += lines[i];
  }
  return {std::move(front), std::move(body)};
}

// Merges the tags of the front matter with those written in the body. Comparison is exact, so
// "Work" and "work" remain two tags.
std::vector<std::string> note_tags(const bj::object& front, const std::string& body) {
  std::vector<std::string> tags;
  for (std::string_view key : {"tags", "tag"}) {
    if (const bj::value* v = front.if_contains(key)) collect_front_matter_tags(*v, tags);
  }
  // The hash must open the text being scanned or follow white space or an opening bracket, so
  // "issue#4" gives no tag. A heading such as "# Title" gives none either, because a tag character
  // must follow the hash directly.
  static const re2::RE2 kTag(R"((?:^|[\s\(\[\{])#([\p{L}\p{N}_/-]+))");
  re2::StringPiece input(body);
  std::string tag;
  while (re2::RE2::FindAndConsume(&input, kTag, &tag)) {
    // Slashes are allowed inside for nested tags but not at the ends: "#area/home/" becomes
    // "area/home", and "#/" becomes empty and is dropped.
    std::string_view t = tag;
    while (!t.empty() && t.front() == '/') t.remove_prefix(1);
    while (!t.empty() && t.back() == '/') t.remove_suffix(1);
    if (!t.empty()) tags.emplace_back(t);
  }
  std::vector<std::string> out;
  // Front matter tags arrive only partly cleaned, so both sources pass through one last trim, and
  // whatever ends up empty is removed.
  for (const std::string& raw : tags) {
    std::string_view t = trim(raw);
    while (!t.empty() && t.front() == '#') t.remove_prefix(1);
    if (!t.empty()) out.emplace_back(t);
  }
  // unique removes only neighbours, so the sort has to come first. It also gives metadata and
  // provenance a stable tag order.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Collects links in the order they appear. "[[Plan#Goals|the plan]]" gives target "Plan#Goals",
// path "Plan" and alias "the plan"; without a bar, the alias is null.
bj::array note_wikilinks(const std::string& body) {
  static const re2::RE2 kLink(R"((!?)\[\[([^\]]+)\]\])");
  re2::StringPiece input(body);
  std::string bang, inner_text;
  std::set<std::string> seen;
  bj::array out;
  while (re2::RE2::FindAndConsume(&input, kLink, &bang, &inner_text)) {
    // The pattern captures the optional exclamation mark so that embeds can be recognised and left
    // out. Without that group, "![[image]]" would match as an ordinary link.
    if (bang == "!") continue;
    const std::string_view inner = trim(inner_text);
    if (inner.empty()) continue;
    std::string_view target = inner;
    std::optional<std::string_view> alias;
    if (const auto bar = inner.find('|'); bar != std::string_view::npos) {
      target = trim(inner.substr(0, bar));
      alias = trim(inner.substr(bar + 1));
    }
    // The path is the target without its heading or block part. A link such as "[[#Goals]]" points
    // inside its own note, leaves an empty path and is skipped.
    const std::string_view path = trim(target.substr(0, target.find_first_of("#^")));
    if (path.empty()) continue;
    // A repeat is the same target with the same alias. The same note linked under two aliases is
    // therefore kept twice.
    if (!seen.insert(fmt::format("{}|{}", target, alias.value_or(""))).second) continue;
    out.push_back(
        bj::object{{"target", target},
                   {"path", path},
                   {"alias", alias && !alias->empty() ? bj::value(*alias) : bj::value(nullptr)}});
  }
  return out;
}

// Turns each note into its own source, so on a refresh an edited note is cut again while the
// others can keep their chunks. An unreadable note fails the whole vault, whereas an empty one is
// only skipped.
Result<std::vector<LoadedKnowledgeSource>> load_vault(const KnowledgeSourceRequest& r,
                                                      const std::string& vault) {
  std::error_code ec;
  const fs::file_status st = fs::status(fs::path(vault), ec);
  if (ec || !fs::exists(st)) return fail("opt-in Obsidian vault path does not exist");
  if (!fs::is_directory(st)) return fail("Obsidian vault source must be a directory");
  // The relative paths and the ids of the notes are computed from this root, so it is resolved
  // once before the walk and the notes found below it share its prefix.
  fs::path root = fs::canonical(fs::path(vault), ec);
  if (ec) root = fs::path(vault);
  std::vector<fs::path> notes = walk_text_files(root, true);
  if (notes.empty()) return fail("no Markdown notes were found under the selected Obsidian vault");
  // The list is already sorted by path, so the cut keeps the first 2000 paths and is the same on
  // each run.
  if (notes.size() > kVaultNoteLimit) notes.resize(kVaultNoteLimit);
  const std::uint64_t budget =
      r.max_source_bytes ? std::min(*r.max_source_bytes, kVaultBytes) : kVaultBytes;
  std::uint64_t taken = 0;
  std::vector<LoadedKnowledgeSource> out;
  for (const fs::path& note : notes) {
    if (taken >= budget) break;
    std::error_code size_ec;
    const std::uintmax_t size = fs::file_size(note, size_ec);
    if (!size_ec && size == 0) continue;
    // The same accounting as in load_local_folder: the last note that fits only in part is cut at
    // the remaining budget, and later notes are not read.
    const std::uint64_t want =
        size_ec ? budget - taken : std::min<std::uint64_t>(budget - taken, size);
    auto read = read_prefix(note, want);
    if (!read) return fail("failed to read Obsidian note {}: cannot open", note.string());
    taken += want;
    if (read->empty()) continue;
    auto [front, body] = split_front_matter(*read);
    const fs::path relative = note.lexically_relative(root);
    // A path that does not lie below the root would start with ".." and is replaced by the full
    // path, so the id never rests on an empty or climbing relative path.
    std::string relative_path =
        utf8_lossy(relative.empty() || relative.native().starts_with("..") ? note.string()
                                                                           : relative.string());
    // Forward slashes keep the relative path, and the id hashed from it, in one form whichever
    // separator the platform uses.
    std::replace(relative_path.begin(), relative_path.end(), '\\', '/');
    const std::vector<std::string> tags = note_tags(front, body);
    bj::array tag_list;
    for (const std::string& t : tags) tag_list.emplace_back(t);
    bj::array links = note_wikilinks(body);
    // The title is the first that is present of: front matter title, front matter name, file name
    // without extension, relative path. The last one serves file names that are not valid UTF-8.
    std::optional<std::string> title = json_object_trimmed_string(bj::value(front), "title");
    if (!title) title = json_object_trimmed_string(bj::value(front), "name");
    if (!title) {
      const std::string stem = note.stem().string();
      title = is_valid_utf8(stem) ? stem : relative_path;
    }
    bj::array keys;
    std::vector<std::string> sorted_keys;
    for (const auto& kv : front) sorted_keys.emplace_back(kv.key());
    // The keys are sorted so that provenance does not change when someone only reorders the front
    // matter.
    std::sort(sorted_keys.begin(), sorted_keys.end());
    for (const std::string& k : sorted_keys) keys.emplace_back(k);
    LoadedKnowledgeSource s;
    const std::string path = note.string();
    // The id comes from the location alone: editing a note keeps its id, while renaming or moving
    // it produces a new source.
    s.id = fmt::format("obsidian_vault-{}",
                       fnv1a64(fmt::format("{}:{}", root.string(), relative_path)));
    s.source_kind = "obsidian_vault";
    s.title = *title;
    // The title is written into the text, so it is chunked and embedded with the body and counts
    // towards the content hash. A note holding only front matter still yields its title line.
    s.text = std::string(trim(fmt::format("# {}\n\n{}", *title, trim(body))));
    s.uri = "file://" + path;
    s.resource_id = path;
    // The tag and link lists are copied here because the provenance below moves them away, so the
    // two assignments must stay in this order. Metadata carries the full front matter values,
    // provenance only their key names.
    s.metadata = bj::object{{"sourceKind", "obsidian_vault"},
                            {"vaultPath", root.string()},
                            {"relativePath", relative_path},
                            {"frontmatter", front},
                            {"tags", tag_list},
                            {"wikilinks", links}};
    s.provenance = bj::object{{"sourceKind", "obsidian_vault"},
                              {"resourceRef", vault},
                              {"path", path},
                              {"relativePath", relative_path},
                              {"vaultPath", root.string()},
                              {"frontmatterKeys", std::move(keys)},
                              {"tags", std::move(tag_list)},
                              {"wikilinks", std::move(links)},
                              {"optIn", true}};
    out.push_back(std::move(s));
  }
  if (out.empty()) return fail("selected Obsidian vault had no readable Markdown note content");
  return out;
}

// ref is taken by value because id is a view into it, and that view is used until the source is
// built.
Result<LoadedKnowledgeSource> load_note(storage::Connection& c, std::string ref) {
  std::string_view id = trim(ref);
  // parse_knowledge_source_ref has already removed one kind prefix. This handles a second one, so
  // "nuvra_note:note:42" and "note:42" both lead to the id 42.
  if (id.starts_with("note:")) id = trim(id.substr(5));
  if (id.empty()) return fail("Nuvra Note id is required.");
  NUVRA_TRY_LET(auto note, get_nuvra_note(c, id));
  if (!note) return fail("Nuvra Note {} was not found.", id);
  if (note->archived_at) return fail("Nuvra Note {} is archived.", id);
  if (is_blank(note->body) && is_blank(note->summary)) {
    return fail("Nuvra Note {} has no indexable body.", id);
  }
  LoadedKnowledgeSource s;
  // This id depends on the note alone. refresh_knowledge_index appends a hash of the index id
  // before anything is stored.
  s.id = fmt::format("nuvra_note-{}", fnv1a64(id));
  s.source_kind = "nuvra_note";
  s.title = note->title;
  // The summary stands in only when the body is blank. The check above has ensured that at least
  // one of them has text.
  s.text = std::string(trim(is_blank(note->body) ? note->summary : note->body));
  s.uri = fmt::format("nuvra://notes/{}", id);
  // The note store stands as the document's connector, so citations name where it came from.
  s.connector_id = "nuvra_notes";
  s.resource_id = std::string(id);
  const bj::value project = note->project_id ? bj::value(*note->project_id) : bj::value(nullptr);
  s.metadata = bj::object{{"noteId", id},
                          {"noteSourceKind", note->source_kind},
                          {"projectId", project},
                          {"sourceKind", "nuvra_note"},
                          {"sourceRefs", note->source_refs_json},
                          {"tags", note->tags_json}};
  // The body is indexed, but neither it nor the referenced content goes into provenance.
  s.provenance = bj::object{{"noteId", id},
                            {"noteSourceKind", note->source_kind},
                            {"projectId", project},
                            {"redaction", bj::object{{"rawNoteBodyIncludedInIndex", true},
                                                     {"rawNoteBodyIncludedInProvenance", false},
                                                     {"sourceRefsRawContentIncluded", false}}},
                            {"sourceKind", "nuvra_note"}};
  return s;
}

}  // namespace

// Maps the spellings a user may type to one kind: "Google Docs" becomes google_docs and then
// google_drive. An unknown word comes back in its cleaned form and not as an error, so callers
// that need a known kind must check it themselves. Blank input gives nothing.
std::optional<std::string> normalize_knowledge_source_kind(std::string_view kind) {
  std::string k = ascii_lowercase(trim(kind));
  // The alias keys are written with underscores, so the separators must be replaced before the
  // lookup.
  for (char& ch : k) {
    if (ch == '-' || ch == '.' || ch == ' ') ch = '_';
  }
  if (k.empty()) return std::nullopt;
  static const std::map<std::string, std::string> kAliases = {
      {"web", "web_docs"},
      {"website", "web_docs"},
      {"web_site", "web_docs"},
      {"docs_site", "web_docs"},
      {"docs", "google_drive"},
      {"drive", "google_drive"},
      {"google", "google_drive"},
      {"google_docs", "google_drive"},
      {"mail", "gmail"},
      {"google_mail", "gmail"},
      {"note", "nuvra_note"},
      {"notes", "nuvra_note"},
      {"nuvra_notes", "nuvra_note"},
      {"local", "local_folder"},
      {"local_file", "local_folder"},
      {"vault", "obsidian_vault"},
      {"obsidian", "obsidian_vault"},
      {"slack", "channel_history"},
      {"channel", "channel_history"},
      {"telegram", "channel_history"},
      {"project", "project_directory"},
      {"workspace", "project_directory"},
      {"snapshot", "inline"},
      {"inline_snapshot", "inline"},
  };
  if (auto it = kAliases.find(k); it != kAliases.end()) return it->second;
  return k;
}

std::optional<std::string> metadata_source_kind(const bj::value& metadata) {
  if (!metadata.is_object()) return std::nullopt;
  for (const char* key : {"sourceKind", "source_kind"}) {
    const bj::value* v = metadata.as_object().if_contains(key);
    if (!v) continue;
    // The first key that is present decides. If sourceKind exists but is not a string, source_kind
    // is not consulted.
    if (!v->is_string()) return std::nullopt;
    return normalize_knowledge_source_kind(v->as_string());
  }
  return std::nullopt;
}

// Splits "kind:rest" when the prefix is a known kind, and otherwise keeps the whole text as the
// ref. "slack:general" gives channel_history and "general"; plain "general" takes the default
// kind, or google_drive when there is none.
KnowledgeSourceRef parse_knowledge_source_ref(std::string_view reference,
                                              const std::optional<std::string>& default_kind) {
  static const std::set<std::string, std::less<>> kKinds = {
      "web_docs",          "google_drive", "gmail",          "notion",
      "nuvra_note",        "local_folder", "obsidian_vault", "channel_history",
      "project_directory", "inline"};
  const std::string_view ref = trim(reference);
  // Only the first colon is looked at, and one followed by "//" belongs to a URL scheme. Without
  // that test, the scheme of a web address could be read as a kind.
  if (auto colon = ref.find(':');
      colon != std::string_view::npos && ref.substr(colon + 1, 2) != "//") {
    auto prefix = normalize_knowledge_source_kind(ref.substr(0, colon));
    // Normalizing lets unknown words through, so this membership test is what keeps "C:\docs" or
    // "Title: part two" whole instead of cutting them at the colon.
    if (prefix && kKinds.contains(*prefix)) {
      return {*prefix, std::string(trim(ref.substr(colon + 1)))};
    }
  }
  std::optional<std::string> kind =
      default_kind ? normalize_knowledge_source_kind(*default_kind) : std::nullopt;
  return {kind.value_or("google_drive"), std::string(ref)};
}

// Loads inline texts first and then the refs, in request order. No failure stops it: each one
// becomes a diagnostic and the remaining sources still load, so the caller has to look at both the
// result and the diagnostics.
std::vector<LoadedKnowledgeSource> load_knowledge_sources(storage::Connection& c,
                                                          const KnowledgeSourceRequest& r,
                                                          std::vector<std::string>& diagnostics) {
  std::vector<LoadedKnowledgeSource> out;
  const std::optional<std::string> request_kind =
      r.source_kind ? normalize_knowledge_source_kind(*r.source_kind) : std::nullopt;
  std::size_t n = 0;
  for (const KnowledgeInlineSourceInput& in : r.sources) {
    // Counted before the blank check, so numbers follow the position in the request. If the second
    // of three texts is blank, the third is still "inline-3", and its id does not shift between
    // refreshes.
    ++n;
    if (is_blank(in.text)) {
      diagnostics.push_back(fmt::format("Inline source {} has no text and was skipped.", n));
      continue;
    }
    std::optional<std::string> kind;
    // The kind is the first that yields a value: the source's own field, its metadata, the
    // request, then "inline". A blank field normalizes to nothing and falls through to the next.
    if (in.source_kind) kind = normalize_knowledge_source_kind(*in.source_kind);
    if (!kind && in.metadata_json) kind = metadata_source_kind(*in.metadata_json);
    if (!kind) kind = request_kind;
    LoadedKnowledgeSource s;
    s.source_kind = kind.value_or("inline");
    s.id = in.source_id && !is_blank(*in.source_id) ? std::string(trim(*in.source_id))
                                                    : fmt::format("inline-{}", n);
    s.title = in.title && !is_blank(*in.title) ? std::string(trim(*in.title))
                                               : fmt::format("Inline source {}", n);
    s.text = std::string(trim(in.text));
    s.uri = in.uri;
    s.connector_id = in.connector_id;
    s.resource_id = in.resource_id;
    s.metadata = in.metadata_json ? *in.metadata_json : bj::value(bj::object());
    // Metadata given by the caller doubles as provenance. Otherwise a small record is made in
    // which sourceIndex counts from 0, while the ids and titles above count from 1.
    s.provenance =
        in.metadata_json
            ? *in.metadata_json
            : bj::value(bj::object{{"sourceIndex", n - 1}, {"sourceKind", s.source_kind}});
    out.push_back(std::move(s));
  }
  for (const std::string& raw : r.source_resource_refs) {
    if (is_blank(raw)) continue;
    // The kind named by the request is only a default here; a known prefix on the ref itself wins.
    auto [kind, ref] = parse_knowledge_source_ref(raw, request_kind);
    auto note = [&](const std::string& error) {
      diagnostics.push_back(fmt::format("Unable to load {} source {}: {}", kind, ref, error));
    };
    if (kind == "local_folder" || kind == "project_directory") {
      auto loaded = load_local_folder(r, kind, ref);
      loaded ? out.push_back(std::move(*loaded)) : note(loaded.error().text());
    } else if (kind == "obsidian_vault") {
      auto loaded = load_vault(r, ref);
      if (!loaded) {
        note(loaded.error().text());
      } else {
        // A vault is the one kind that can add several sources for a single ref. If it fails, it
        // adds one diagnostic and no notes.
        for (auto& s : *loaded) out.push_back(std::move(s));
      }
    } else if (kind == "nuvra_note") {
      auto loaded = load_note(c, ref);
      loaded ? out.push_back(std::move(*loaded)) : note(loaded.error().text());
    } else {
      auto loaded = read_connection_action_source(r, kind, ref);
      loaded ? out.push_back(std::move(*loaded)) : note(loaded.error().text());
    }
  }
  return out;
}

// Missing or unusable settings fall back to the defaults of ChunkingParams. The result always has
// a size from 80 to 8000 and an overlap below that size, which the chunk loop needs to move
// forward.
ChunkingParams knowledge_chunking_params(const bj::value* metadata) {
  ChunkingParams p;
  const bj::value* settings = nullptr;
  if (metadata && metadata->is_object()) {
    // A top-level chunking entry hides the one under retrievalPolicy, even when it is not an
    // object; in that case the defaults apply.
    settings = metadata->as_object().if_contains("chunking");
    if (!settings) {
      const bj::value* policy = metadata->as_object().if_contains("retrievalPolicy");
      if (policy && policy->is_object()) settings = policy->as_object().if_contains("chunking");
    }
  }
  if (!settings || !settings->is_object()) return p;
  const bj::object& o = settings->as_object();
  // The first name wins if present, even when its value is unusable. Negative numbers, fractions
  // and strings count as not set.
  auto whole = [&](const char* a, const char* b) -> std::optional<std::uint64_t> {
    const bj::value* v = o.if_contains(a);
    if (!v) v = o.if_contains(b);
    if (!v) return std::nullopt;
    // Boost.JSON holds an integer as either signed or unsigned, depending on how the value was
    // made, so both forms have to be accepted.
    if (v->is_uint64()) return v->as_uint64();
    if (v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
    return std::nullopt;
  };
  if (auto size = whole("targetChars", "target_chars"))
    p.size = std::clamp<std::uint64_t>(*size, 80, 8000);
  if (auto overlap = whole("overlapChars", "overlap_chars")) p.overlap = *overlap;
  // The size must be settled first because it bounds the overlap. Size 80 with overlap 500 gives
  // 79, and size 8000 with overlap 5000 gives 1000.
  p.overlap = std::min<std::uint64_t>(std::min<std::uint64_t>(p.overlap, p.size - 1), 1000);
  return p;
}

std::vector<PendingKnowledgeChunk> chunk_loaded_sources(
    const std::vector<LoadedKnowledgeSource>& sources, std::uint64_t size, std::uint64_t overlap) {
  // The limits are applied again so that a direct caller with other numbers cannot cause an
  // overlap as large as the size, which would keep the loop below in place.
  size = std::clamp<std::uint64_t>(size, 80, 8000);
  overlap = std::min<std::uint64_t>(std::min<std::uint64_t>(overlap, size - 1), 1000);
  std::vector<PendingKnowledgeChunk> out;
  for (const LoadedKnowledgeSource& s : sources) {
    std::vector<std::size_t> starts;  // byte offset of each scalar value, and the end
    for (std::size_t i = 0; i < s.text.size();) {
      starts.push_back(i);
      (void)next_utf8_scalar(s.text, i);
    }
    // Taken before the end offset is appended, so length counts characters and starts[length] is a
    // valid index. Size and overlap are therefore measured in Unicode scalars, not bytes, and a
    // cut never falls inside one.
    const std::uint64_t length = starts.size();
    starts.push_back(s.text.size());
    std::uint64_t start = 0, index = 0;
    // With 250 characters, size 100 and overlap 20, the chunks are 0-100, 80-180 and 160-250. An
    // empty text gives no chunk.
    while (start < length) {
      const std::uint64_t end = std::min(start + size, length);
      PendingKnowledgeChunk chunk;
      // The chunk points into the caller's vector, which must stay alive and unmoved for as long
      // as the chunks are used.
      chunk.source = &s;
      chunk.text = s.text.substr(starts[start], starts[end] - starts[start]);
      chunk.tokens = tokenize_knowledge_query_text(chunk.text);
      chunk.vector = local_hash_embedding(chunk.text);
      chunk.chunk_index = index++;
      out.push_back(std::move(chunk));
      // Stops once the text end is reached. Otherwise a further chunk would hold nothing but the
      // overlap of the last one. Past this line end equals start + size, so the next start is at
      // least one further on.
      if (start + size >= length) break;
      start = end - overlap;
    }
  }
  return out;
}

KnowledgeSourceWriteRecord source_from_loaded(const LoadedKnowledgeSource& s) {
  KnowledgeSourceWriteRecord w;
  w.id = s.id;
  w.source_kind = s.source_kind;
  w.title = s.title;
  w.text = s.text;
  w.uri = s.uri;
  w.connector_id = s.connector_id;
  w.resource_id = s.resource_id;
  // Prefers the resource id and uses the URI only when there is none; with neither, the reference
  // stays unset.
  w.source_ref = s.resource_id ? s.resource_id : s.uri;
  w.metadata = s.metadata;
  w.provenance = s.provenance;
  return w;
}

// Every freshly cut chunk leaves here with a local embedding and is labelled so.
// refresh_knowledge_index later swaps in the remote vector and labels where it has one.
KnowledgeChunkWriteRecord chunk_from_pending(const PendingKnowledgeChunk& c) {
  KnowledgeChunkWriteRecord w;
  w.source_id = c.source->id;
  w.title = c.source->title;
  w.uri = c.source->uri;
  w.connector_id = c.source->connector_id;
  w.resource_id = c.source->resource_id;
  w.text = c.text;
  w.embedding_provider = std::string(kLocalEmbeddingProvider);
  w.embedding_model = std::string(kLocalEmbeddingModel);
  bj::array vector;
  for (float f : c.vector) vector.emplace_back(static_cast<double>(f));
  w.embedding_vector = std::move(vector);
  w.chunk_index = static_cast<std::int64_t>(c.chunk_index);
  w.token_count = static_cast<std::int64_t>(c.tokens.size());
  w.provenance = bj::object{{"backend", "nuvra_local"},
                            {"chunkIndex", c.chunk_index},
                            {"embeddingModel", kLocalEmbeddingModel},
                            {"embeddingProvider", kLocalEmbeddingProvider},
                            {"source", c.source->provenance},
                            {"sourceKind", c.source->source_kind}};
  return w;
}

// Carries the stored vector along with its provider and model labels, so an unchanged source needs
// no new embedding and the check for a matching provider still works on the next refresh.
KnowledgeChunkWriteRecord chunk_from_stored(const KnowledgeIndexChunkRecord& c) {
  KnowledgeChunkWriteRecord w;
  w.source_id = c.source_id;
  w.title = c.title;
  w.text = c.text;
  w.uri = c.uri;
  w.embedding_provider = c.embedding_provider;
  w.embedding_model = c.embedding_model;
  w.connector_id = c.connector_id;
  w.resource_id = c.resource_id;
  w.embedding_vector = c.embedding_vector_json;
  w.provenance = c.provenance_json;
  w.chunk_index = c.chunk_index;
  w.token_count = c.token_count;
  return w;
}

// Loads the sources, plans the chunks, does the network work, then replaces the index and its base
// in one transaction. The plan is run a second time inside that transaction if network work was
// needed, since the stored index may have changed in the meantime.
Result<KnowledgeIndexIngestResult> refresh_knowledge_index(storage::Connection& c,
                                                           const KnowledgeIndexIngestInput& in) {
  const auto began = std::chrono::steady_clock::now();
  KnowledgeIndexIngestResult result;
  std::optional<std::string> base_id;
  if (in.knowledge_base_id && !is_blank(*in.knowledge_base_id)) {
    base_id = std::string(trim(*in.knowledge_base_id));
  }
  // An explicit index id wins, then the base id, so a base and its index normally share one id. A
  // new id is made only when neither is given.
  const std::string index_id = in.index_id ? *in.index_id
                               : base_id   ? *base_id
                                           : new_knowledge_id("kb-index-");
  const std::string title = in.title && !is_blank(*in.title) ? std::string(trim(*in.title))
                                                             : "Imported Organization Knowledge";
  // An index names its backend; Qdrant settings alone do not make one.
  const std::string backend = normalize_vector_store_backend(in.backend, false);

  // Without metadata of its own, an ingest of a base runs with the base's metadata, so its
  // chunking, policies, evaluation cases and watch record are neither ignored nor dropped.
  std::optional<bj::value> metadata = in.metadata_json;
  // Metadata passed in replaces the base's metadata as a whole; the two are not merged.
  if (!metadata && base_id) {
    NUVRA_TRY_LET(auto existing, get_knowledge_base(c, *base_id));
    if (existing && existing->metadata_json.is_object() &&
        !existing->metadata_json.as_object().empty()) {
      metadata = existing->metadata_json;
    }
  }

  KnowledgeSourceRequest request;
  request.sources = in.sources.value_or(std::vector<KnowledgeInlineSourceInput>{});
  request.source_kind = in.source_kind;
  request.source_query = in.source_query;
  request.source_resource_refs = in.source_resource_refs.value_or(std::vector<std::string>{});
  request.role_id = in.role_id;
  request.project_id = in.project_id;
  request.scope_kind = in.scope_kind;
  request.scope_id = in.scope_id;
  request.target_instance_id = in.target_instance_id;
  request.max_source_bytes = in.max_source_bytes;
  std::vector<LoadedKnowledgeSource> loaded =
      load_knowledge_sources(c, request, result.diagnostics);
  for (LoadedKnowledgeSource& s : loaded) {
    // The same note can be part of several indexes. Adding a hash of the index id gives each index
    // its own source row for it. The id is trimmed first, as in the reuse lookup, so surrounding
    // spaces do not change the result.
    if (s.source_kind == "nuvra_note") s.id += fmt::format("-{:016x}", fnv1a64(trim(index_id)));
  }
  const bool refs_requested =
      std::any_of(request.source_resource_refs.begin(), request.source_resource_refs.end(),
                  [](const std::string& r) { return !is_blank(r); });
  // True only when refs were asked for and nothing at all was loaded; a single inline text is
  // enough to make it false. The refresh goes on regardless, and the flag later sets the readiness
  // of the base.
  const bool refs_unloaded = refs_requested && loaded.empty();
  if (refs_unloaded) {
    result.diagnostics.push_back(
        "No requested source refs could be loaded; Knowledge Base needs a connected or reachable "
        "source before it can be refreshed.");
  }

  const ChunkingParams chunking = knowledge_chunking_params(metadata ? &*metadata : nullptr);
  const std::optional<KnowledgeEmbeddingConfig> embedding =
      knowledge_retrieval_config(metadata ? &*metadata : nullptr);
  // The chunks to write, together with counts for the diagnostics and the run summary: unchanged
  // counts sources, reused counts their chunks.
  struct Plan {
    std::vector<KnowledgeChunkWriteRecord> chunks;
    std::size_t unchanged = 0, reused = 0;
  };
  // Unchanged sources (same content hash, and with an embedding configuration the same
  // provider and model on every chunk) keep their stored chunks; the rest are cut again.
  auto plan = [&]() -> Result<Plan> {
    Plan p;
    // The store keeps the id trimmed, so the reuse lookup must trim it too.
    const std::string stored_id(trim(index_id));
    NUVRA_TRY_LET(auto stored_sources, list_knowledge_index_sources(c, stored_id));
    NUVRA_TRY_LET(auto stored_chunks, list_knowledge_index_chunks(c, stored_id));
    std::map<std::string, std::string> stored_hash;
    for (const auto& s : stored_sources) stored_hash[s.id] = s.content_hash;
    std::vector<LoadedKnowledgeSource> changed;
    for (const LoadedKnowledgeSource& s : loaded) {
      auto h = stored_hash.find(s.id);
      std::vector<const KnowledgeIndexChunkRecord*> own;
      // The chunks are looked up only when the id is known and the text has the same hash. In
      // every other case own stays empty, which sends the source to be cut again.
      if (h != stored_hash.end() && h->second == sha256_hex_bytes(s.text)) {
        for (const auto& ch : stored_chunks) {
          if (ch.source_id == s.id) own.push_back(&ch);
        }
      }
      // An empty own has to be ruled out first, because all_of is true for an empty range and the
      // source would be kept without chunks.
      const bool usable =
          !own.empty() && (!embedding || std::all_of(own.begin(), own.end(), [&](auto* ch) {
            return ch->embedding_provider == embedding->provider &&
                   ch->embedding_model == embedding->model;
          }));
      if (usable) {
        ++p.unchanged;
        p.reused += own.size();
        for (auto* ch : own) p.chunks.push_back(chunk_from_stored(*ch));
      } else {
        changed.push_back(s);
      }
    }
    // The pending chunks point into changed, so that vector is complete before this call and is
    // not touched during the loop.
    for (const PendingKnowledgeChunk& pending :
         chunk_loaded_sources(changed, chunking.size, chunking.overlap)) {
      p.chunks.push_back(chunk_from_pending(pending));
    }
    return p;
  };

  // A remote provider is asked before the write transaction opens, so no database writer
  // waits on the network; the vectors are then matched to the chunks by their text.
  std::optional<std::string> embedding_notice;
  // The pointers refer to elements of asked, so asked must not grow or be reassigned once this map
  // is filled.
  std::map<std::string, const KnowledgeChunkWriteRecord*> embedded;
  std::vector<KnowledgeChunkWriteRecord> asked;
  const bool remote_embedding = embedding && embedding->provider != kLocalEmbeddingProvider;
  const bool external = is_external_vector_adapter(backend);
  std::optional<VectorUpsertOutcome> upsert;
  if (remote_embedding || external) {
    NUVRA_TRY_LET(Plan first, plan());
    asked = std::move(first.chunks);
    if (remote_embedding) {
      embedding_notice = embed_knowledge_chunks(embedding, asked);
      for (const KnowledgeChunkWriteRecord& ch : asked) {
        // Only chunks that now carry the configured provider and model are entered. One that still
        // has its local vector after the call is left out and is stored with that local vector.
        if (ch.embedding_provider == embedding->provider && ch.embedding_model == embedding->model)
          embedded.emplace(ch.text, &ch);
      }
    }
    // The outside store gets the chunks as embedded, also before any lock is taken.
    if (external) {
      upsert = upsert_external_vectors(
          vector_store_settings_in_effect(in.vector_store, in.qdrant, backend, in.scope_kind,
                                          in.scope_id),
          asked);
    }
  }

  // From here on one transaction: the stored index is read, replaced and its base written
  // together, so a kill or a concurrent refresh never leaves a base and its index apart.
  auto tx = storage::Transaction::immediate(c);
  if (!tx) return fail("启动 Knowledge Index 事务失败: {}", tx.error());
  // Planned again under the lock, because another refresh may have changed the stored index since
  // the first plan. The counts reported below come from this run.
  NUVRA_TRY_LET(Plan planned, plan());
  std::vector<KnowledgeChunkWriteRecord> chunks = std::move(planned.chunks);
  const std::size_t unchanged = planned.unchanged, reused = planned.reused;
  for (KnowledgeChunkWriteRecord& ch : chunks) {
    auto e = embedded.find(ch.text);
    // Chunks with no remote vector, or already labelled with the provider, stay as they are.
    // embedding can be dereferenced here because the map has entries only when a remote provider
    // is configured, and the first test has already ruled out an empty map.
    if (e == embedded.end() || ch.embedding_provider == embedding->provider) continue;
    ch.embedding_vector = e->second->embedding_vector;
    ch.embedding_provider = e->second->embedding_provider;
    ch.embedding_model = e->second->embedding_model;
    // The labels were also written into the provenance when the chunk was cut, so they are
    // replaced there as well. Otherwise a chunk would name one model in its fields and another in
    // its provenance.
    if (ch.provenance.is_object()) {
      ch.provenance.as_object()["embeddingProvider"] = *ch.embedding_provider;
      ch.provenance.as_object()["embeddingModel"] = *ch.embedding_model;
    }
  }
  if (unchanged > 0) {
    result.diagnostics.push_back(fmt::format(
        "Incremental refresh reused {} chunk(s) from {} unchanged source(s).", reused, unchanged));
  }
  if (embedding_notice) result.diagnostics.push_back(*embedding_notice);

  if (upsert) {
    for (const std::string& d : upsert->diagnostics) result.diagnostics.push_back(d);
  }
  const bool upsert_succeeded = upsert && upsert->status == "succeeded";

  // Metadata goes through redact_embedding_secret before it is stored. Chunking and embedding
  // settings were read from the unredacted form earlier, so this step has to stay after them.
  bj::value index_metadata = metadata
                                 ? *redact_embedding_secret(&*metadata)
                                 : bj::value(bj::object{{"ingestMode", "minimal_persistent_index"},
                                                        {"runner", "nuvra_local"}});

  KnowledgeIndexWriteRequest write;
  write.title = title;
  write.backend = backend;
  write.index_id = index_id;
  write.scope_kind = in.scope_kind;
  write.scope_id = in.scope_id;
  write.index_metadata = index_metadata;
  for (const LoadedKnowledgeSource& s : loaded) write.sources.push_back(source_from_loaded(s));
  // Taken before the move on the next line, which empties the vector.
  const std::size_t chunk_count = chunks.size();
  write.chunks = std::move(chunks);
  // Measured before the store call because it is part of the summary being stored. It covers
  // loading, planning and embedding, but not the write itself.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - began)
                           .count();
  // The chunking numbers are those in effect after clamping, not the ones requested. An ingest
  // without an outside vector store records the upsert status "none".
  write.run_summary = bj::object{
      {"backend", backend},
      {"chunkCount", chunk_count},
      {"chunking", bj::object{{"overlapChars", chunking.overlap}, {"targetChars", chunking.size}}},
      {"externalVectorUpsert",
       upsert ? upsert->status_document : bj::value(bj::object{{"status", "none"}})},
      {"indexDurationMs", elapsed},
      {"reusedChunkCount", reused},
      {"sourceCount", loaded.size()},
      {"unchangedSourceCount", unchanged}};
  NUVRA_TRY_LET(StoredKnowledgeIndex stored, store_knowledge_index(c, write));
  result.index = std::move(stored.index);
  result.refresh_run = std::move(stored.refresh_run);

  if (base_id) {
    // The fields are copied from the stored index and not from the input, so the base shows
    // exactly what was written.
    KnowledgeBaseUpsertRequest b;
    b.id = base_id;
    b.title = result.index.title;
    b.backend = result.index.backend;
    b.scope_kind = result.index.scope_kind;
    b.scope_id = result.index.scope_id;
    b.source_count = result.index.source_count;
    b.chunk_count = result.index.chunk_count;
    b.last_refreshed_at = result.index.last_refreshed_at;
    b.last_error = result.index.last_error;
    b.metadata = result.index.metadata_json;
    b.index_id = result.index.id;
    b.lifecycle_status = "indexed";
    // Unloaded refs take precedence. Otherwise the base is ready when no outside store was
    // involved or its upsert succeeded. The lifecycle stays "indexed" in all three cases, since
    // the local index has been written either way.
    b.readiness_status = refs_unloaded                   ? "needs_connection"
                         : (!upsert || upsert_succeeded) ? "ready"
                                                         : "not_configured";
    NUVRA_TRY_LET(KnowledgeBaseRecord base, upsert_knowledge_base(c, b));
    result.knowledge_base = std::move(base);
  } else {
    // With no base named in the input, an existing base stored under the index id is returned as
    // it stands and is not updated.
    NUVRA_TRY_ASSIGN(result.knowledge_base, get_knowledge_base(c, result.index.id));
  }
  // The result is handed out only after the commit has succeeded, so a caller never sees an index
  // that was not kept.
  if (Status s = tx->commit(); !s) return fail("提交 Knowledge Index 事务失败: {}", s.error());
  return result;
}

}  // namespace nuvra::domain::knowledge
