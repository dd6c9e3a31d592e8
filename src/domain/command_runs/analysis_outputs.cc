// The outputs of analysis runs: the listing of "out", each file's digest, kind and preview,
// the outputs manifest, and reading produced files back for the interface.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <boost/json.hpp>

#include "domain/command_runs/analysis_runtime.h"
#include "storage/atomic_file.h"
#include "utils/hash.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::command_runs {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

constexpr std::size_t kMaxListed = 100;
constexpr int kMaxDepth = 4;
constexpr std::size_t kPreviewBytes = 2'048;
constexpr std::size_t kSourceTextBytes = 524'288;
constexpr std::uint64_t kMaxDataUrlBytes = 4'194'304;
constexpr std::size_t kMaxSourcePaths = 100;

std::optional<std::string> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return std::nullopt;
  return bytes;
}

void walk(const fs::path& dir, int depth, std::vector<fs::path>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (out.size() >= kMaxListed) return;
    const fs::path p = dir / name;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      if (depth < kMaxDepth) walk(p, depth + 1, out);
    } else if (S_ISREG(st.st_mode)) {
      out.push_back(p);
    }
  }
}

std::optional<std::string> relative_below(const fs::path& base, const fs::path& file) {
  auto b = base.begin();
  auto f = file.begin();
  for (; b != base.end(); ++b, ++f) {
    if (b->empty() && std::next(b) == base.end()) break;
    if (f == file.end() || *f != *b) return std::nullopt;
  }
  std::string rel;
  for (; f != file.end(); ++f) {
    if (!rel.empty()) rel += '/';
    rel += f->string();
  }
  return rel;
}

std::string extension_of(std::string_view relative) {
  std::string lower = ascii_lowercase(relative);
  const auto dot = lower.rfind('.');
  return dot == std::string::npos ? lower : lower.substr(dot + 1);
}

std::optional<std::string_view> image_mime(std::string_view relative) {
  const std::string ext = extension_of(relative);
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
  if (ext == "gif") return "image/gif";
  if (ext == "svg") return "image/svg+xml";
  return std::nullopt;
}

// One record of delimiter-separated values from `pos`; none for a malformed one (a quote left
// open), with `pos` past it either way.
std::optional<std::vector<std::string>> next_record(std::string_view text, std::size_t& pos,
                                                    char delimiter) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  bool was_quoted = false;
  while (pos < text.size()) {
    const char c = text[pos++];
    if (quoted) {
      if (c == '"') {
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
      if (!fields.back().empty() && fields.back().back() == '\r') fields.back().pop_back();
      return fields;
    } else {
      fields.back() += c;
    }
  }
  if (quoted) return std::nullopt;
  return fields;
}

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

std::string valid_utf8_prefix(std::string_view bytes) {
  std::size_t end = 0;
  while (end < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[end]);
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || end + n > bytes.size() || !is_valid_utf8(bytes.substr(end, n))) break;
    end += n;
  }
  return std::string(bytes.substr(0, end));
}

std::string_view analysis_output_kind(std::string_view relative_path) {
  const std::string ext = extension_of(relative_path);
  if (ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "webp" || ext == "gif" || ext == "svg")
    return "image";
  if (ext == "json") return "json";
  if (ext == "xlsx") return "workbook";
  if (ext == "html" || ext == "htm") return "html";
  if (ext == "csv" || ext == "tsv") return "table";
  if (ext == "txt" || ext == "md") return "text";
  return "other";
}

std::vector<fs::path> collect_output_files(const fs::path& folder) {
  std::vector<fs::path> out;
  walk(folder, 0, out);
  return out;
}

std::map<std::string, std::string> snapshot_output_digests(const fs::path& out_dir) {
  std::map<std::string, std::string> digests;
  for (const auto& file : collect_output_files(out_dir)) {
    auto bytes = read_bytes(file);
    auto rel = relative_below(out_dir, file);
    if (bytes && rel) digests[*rel] = sha256_hex_of_bytes(*bytes);
  }
  return digests;
}

bj::array collect_analysis_outputs(const fs::path& out_dir,
                                   const std::map<std::string, std::string>& snapshot) {
  bj::array entries;
  for (const auto& file : collect_output_files(out_dir)) {
    auto bytes = read_bytes(file);
    auto rel = relative_below(out_dir, file);
    if (!bytes || !rel) continue;
    const std::string digest = sha256_hex_of_bytes(*bytes);
    const std::string_view kind = analysis_output_kind(*rel);
    const auto before = snapshot.find(*rel);
    bj::value preview = nullptr;
    if (kind == "json" || kind == "text") {
      preview = bj::object{
          {"text", valid_utf8_prefix(std::string_view(*bytes).substr(0, std::min(bytes->size(), kPreviewBytes)))},
          {"truncated", bytes->size() > kPreviewBytes}};
    } else if (kind == "table") {
      preview = table_preview(*bytes, extension_of(*rel) == "tsv" ? '\t' : ',');
    }
    entries.emplace_back(bj::object{{"path", *rel},
                                    {"absolutePath", utf8_lossy(file.string())},
                                    {"bytes", bytes->size()},
                                    {"sha256", digest},
                                    {"kind", kind},
                                    {"changed", before == snapshot.end() || before->second != digest},
                                    {"preview", std::move(preview)}});
  }
  return entries;
}

std::map<std::string, std::string> read_outputs_manifest(const fs::path& run_dir) {
  std::map<std::string, std::string> out;
  auto text = read_bytes(run_dir / ".nuvra" / "outputs.json");
  if (!text) return out;
  boost::system::error_code ec;
  const bj::value doc = bj::parse(*text, ec);
  const auto* o = ec ? nullptr : doc.if_object();
  const auto* outputs = o ? o->if_contains("outputs") : nullptr;
  if (!outputs || !outputs->is_object()) return out;
  for (const auto& [k, v] : outputs->as_object()) {
    if (!v.is_string()) return {};
    out[std::string(k)] = std::string(v.as_string());
  }
  return out;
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
  const fs::path canonical_out = fs::canonical(out_dir, ec);
  const bool out_known = !ec;
  const auto manifest = read_outputs_manifest(location.run_dir);
  bj::array entries;
  for (std::size_t i = 0; i < paths.size() && i < kMaxSourcePaths; ++i) {
    const std::string& given = paths[i];
    bj::object entry{{"path", given},      {"relativePath", nullptr}, {"produced", false},
                     {"unchanged", false}, {"kind", nullptr},         {"text", nullptr},
                     {"truncated", false}, {"dataUrl", nullptr}};
    fs::path resolved;
    if (fs::path(given).is_absolute()) {
      resolved = given;
    } else {
      std::string_view rest = given;
      while (rest.starts_with("out/")) rest.remove_prefix(4);
      resolved = out_dir / std::string(rest);
    }
    std::error_code rec;
    const fs::path canonical = fs::canonical(resolved, rec);
    struct stat st {};
    const bool usable = !rec && out_known && ::lstat(resolved.c_str(), &st) == 0 &&
                        !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode);
    const auto rel = usable ? relative_below(canonical_out, canonical) : std::nullopt;
    if (!rel || rel->empty()) {
      entries.emplace_back(std::move(entry));
      continue;
    }
    const auto bytes = read_bytes(canonical);
    const auto recorded = manifest.find(*rel);
    const bool produced = recorded != manifest.end();
    const std::string_view kind = analysis_output_kind(*rel);
    entry["relativePath"] = *rel;
    entry["produced"] = produced;
    entry["unchanged"] = produced && bytes && sha256_hex_of_bytes(*bytes) == recorded->second;
    entry["kind"] = kind;
    if (bytes && (kind == "json" || kind == "text" || kind == "html" || kind == "table")) {
      entry["text"] = valid_utf8_prefix(std::string_view(*bytes).substr(0, std::min(bytes->size(), kSourceTextBytes)));
      entry["truncated"] = bytes->size() > kSourceTextBytes;
    } else if (bytes && kind == "image" && bytes->size() <= kMaxDataUrlBytes) {
      if (auto mime = image_mime(*rel))
        entry["dataUrl"] = "data:" + std::string(*mime) + ";base64," + base64_encode(*bytes);
    }
    entries.emplace_back(std::move(entry));
  }
  return entries;
}

}  // namespace nuvra::domain::command_runs
