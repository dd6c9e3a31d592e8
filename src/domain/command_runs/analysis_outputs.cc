// The outputs of analysis runs: the listing of "out", each file's digest, kind and preview,
// the outputs manifest, and reading produced files back for the interface.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <boost/json.hpp>

#include "domain/command_runs/analysis_runtime.h"
#include "domain/shared_helpers/analysis_output_files.h"
#include "storage/atomic_file.h"
#include "utils/hash.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::command_runs {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

// The walk stops at this many files in all, not per folder.
constexpr std::size_t kMaxListed = 100;
// The starting folder is depth 0, so "a/b/c/d/file" is listed and "a/b/c/d/e/file" is not.
constexpr int kMaxDepth = 4;
constexpr std::size_t kPreviewBytes = 2'048;
constexpr std::size_t kMaxSourcePaths = 100;

namespace sh = shared_helpers;

// An empty file gives an empty string; none means that it could not be opened or read.
std::optional<std::string> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return std::nullopt;
  return bytes;
}

// Collects regular files depth first. A folder that cannot be opened adds nothing and raises no
// error, so a missing "out" gives an empty list. The handle is closed before going deeper, so
// nested folders do not hold handles open together.
void walk(const fs::path& dir, int depth, std::vector<fs::path>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  // readdir promises no order. Sorting gives a steady listing and also settles which files are
  // kept when the limit cuts it off.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (out.size() >= kMaxListed) return;
    const fs::path p = dir / name;
    struct stat st {};
    // lstat looks at the entry itself, so a link is skipped and never followed out of the folder.
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      if (depth < kMaxDepth) walk(p, depth + 1, out);
    } else if (S_ISREG(st.st_mode)) {
      out.push_back(p);
    }
  }
}

// One record of delimiter-separated values from `pos`; none for a malformed one (a quote left
// open), with `pos` past it either way.
std::optional<std::vector<std::string>> next_record(std::string_view text, std::size_t& pos,
                                                    char delimiter) {
  // Starts with one empty field so that back() is valid; a blank line therefore gives a record of
  // one empty field.
  std::vector<std::string> fields(1);
  bool quoted = false;
  bool was_quoted = false;
  while (pos < text.size()) {
    const char c = text[pos++];
    if (quoted) {
      if (c == '"') {
        // A doubled quote inside a quoted field stands for one quote: "a""b" in quotes reads as
        // a"b. A delimiter or line break in there is plain text.
        if (pos < text.size() && text[pos] == '"') {
          fields.back() += '"';
          ++pos;
        } else {
          quoted = false;
        }
      } else {
        fields.back() += c;
      }
    } else if (c == '"' && fields.back().empty() && !was_quoted) {
      quoted = was_quoted = true;
    } else if (c == delimiter) {
      fields.emplace_back();
      was_quoted = false;
    } else if (c == '\n') {
      // Drops the '\r' of a CRLF line end, which would otherwise stick to the last field.
      if (!fields.back().empty() && fields.back().back() == '\r') fields.back().pop_back();
      return fields;
    } else {
      fields.back() += c;
    }
  }
  // An open quote has swallowed the text up to its end, so the caller's loop finishes after this
  // record.
  if (quoted) return std::nullopt;
  return fields;
}

// Keeps at most 30 fields of 80 characters each, and marks a shortened field with "…".
bj::array clipped(const std::vector<std::string>& record) {
  bj::array out;
  for (std::size_t i = 0; i < record.size() && i < 30; ++i) {
    const std::string_view field = record[i];
    std::string kept(truncate_chars(field, 80));
    if (kept.size() < field.size()) kept += "…";
    out.emplace_back(kept);
  }
  return out;
}

// The first well-formed record gives the columns. The later ones are all counted but only ten are
// kept: a header and 25 lines give 10 rows and a rowCount of 25.
bj::value table_preview(std::string_view bytes, char delimiter) {
  const std::string text = utf8_lossy(bytes);
  std::size_t pos = 0;
  std::optional<bj::array> columns;
  bj::array rows;
  std::uint64_t count = 0;
  while (pos < text.size()) {
    auto record = next_record(text, pos, delimiter);
    if (!record) continue;
    if (!columns) {
      columns = clipped(*record);
      continue;
    }
    ++count;
    if (rows.size() < 10) rows.emplace_back(clipped(*record));
  }
  return bj::object{{"columns", columns ? std::move(*columns) : bj::array{}},
                    {"rows", std::move(rows)},
                    {"rowCount", count}};
}

}  // namespace

std::vector<fs::path> collect_output_files(const fs::path& folder) {
  std::vector<fs::path> out;
  walk(folder, 0, out);
  return out;
}

// Gives the path relative to `base` with "/" separators, and the SHA-256 of the content; none when
// either cannot be had.
std::optional<std::pair<std::string, std::string>> fingerprint_output_file(const fs::path& base,
                                                                           fs::path file) {
  auto bytes = read_bytes(file);
  if (!bytes) return std::nullopt;
  auto rel = sh::relative_slash_path(base, file);
  if (!rel) return std::nullopt;
  return std::pair{std::move(*rel), sha256_hex_of_bytes(*bytes)};
}

// Keyed by the same relative path that collect_analysis_outputs looks up. run_analysis takes this
// before the script starts; a file that is unreadable or beyond the listing limit is missing here
// and counts as changed if it is listed later.
std::map<std::string, std::string> snapshot_output_digests(const fs::path& out_dir) {
  std::map<std::string, std::string> digests;
  for (auto& file : collect_output_files(out_dir)) {
    if (auto print = fingerprint_output_file(out_dir, std::move(file))) {
      digests.insert_or_assign(std::move(print->first), std::move(print->second));
    }
  }
  return digests;
}

bj::array collect_analysis_outputs(const fs::path& out_dir,
                                   const std::map<std::string, std::string>& snapshot) {
  bj::array entries;
  for (const auto& file : collect_output_files(out_dir)) {
    auto bytes = read_bytes(file);
    auto rel = sh::relative_slash_path(out_dir, file);
    // A file that vanished or became unreadable since the listing is left out rather than failing
    // the whole collection.
    if (!bytes || !rel) continue;
    const std::string digest = sha256_hex_of_bytes(*bytes);
    const std::string kind = sh::classify_analysis_output_kind(*rel);
    const auto before = snapshot.find(*rel);
    // Stays null for kinds other than json, text and table.
    bj::value preview = nullptr;
    if (kind == "json" || kind == "text") {
      auto prefix = sh::read_text_prefix(*bytes, kPreviewBytes);
      preview = bj::object{{"text", std::move(prefix.text)}, {"truncated", prefix.truncated}};
    } else if (kind == "table") {
      preview = table_preview(*bytes, ascii_lowercase(*rel).ends_with(".tsv") ? '\t' : ',');
    }
    AnalysisRunFile entry;
    entry.path = *rel;
    entry.absolute_path = utf8_lossy(file.string());
    entry.bytes = bytes->size();
    entry.sha256 = digest;
    entry.kind = kind;
    // Judged by content and not by time: a file rewritten with the same bytes is unchanged, and
    // one missing from the snapshot is changed.
    entry.changed = before == snapshot.end() || before->second != digest;
    entry.preview = std::move(preview);
    entries.emplace_back(to_json_value(entry));
  }
  return entries;
}

std::map<std::string, std::string> read_outputs_manifest(const fs::path& run_dir) {
  return sh::read_analysis_outputs_manifest(run_dir);
}

void write_outputs_manifest(const fs::path& run_dir, const std::map<std::string, std::string>& outputs) {
  bj::object map;
  for (const auto& [k, v] : outputs) map[k] = v;
  const bj::value doc = bj::object{{"outputs", std::move(map)}, {"policyId", kAnalysisPolicyId},
                                   {"schemaVersion", 1}};
  // Written beside and renamed in, so a kill never leaves a cut manifest.
  (void)storage::write_file_atomic(run_dir / ".nuvra" / "outputs.json",
                                       json::write(doc, json::Style::kPretty));
}

Result<bj::array> read_analysis_sources(const AnalysisRunScope& scope,
                                        const std::vector<std::string>& paths) {
  NUVRA_TRY_LET(auto location, resolve_chat_analysis_location(trim(scope.session_id), trim(scope.run_id)));
  const fs::path out_dir = location.run_dir / "out";
  std::error_code ec;
  // Fails when "out" does not exist; the files are then described without a canonical folder.
  const fs::path canonical_out = fs::canonical(out_dir, ec);
  const bool out_known = !ec;
  const auto manifest = read_outputs_manifest(location.run_dir);
  bj::array entries;
  // Paths after the first hundred get no entry, so the result can be shorter than the request.
  for (std::size_t i = 0; i < paths.size() && i < kMaxSourcePaths; ++i)
    entries.emplace_back(to_json_value(sh::describe_analysis_output_file(
        paths[i], out_dir, out_known ? std::optional<fs::path>(canonical_out) : std::nullopt,
        manifest)));
  return entries;
}

}  // namespace nuvra::domain::command_runs
