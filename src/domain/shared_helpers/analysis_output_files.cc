// Analysis output file records: bounded reads, links refused, proofs compared.
#include "domain/shared_helpers/analysis_output_files.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include <boost/json.hpp>

#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::domain::shared_helpers {
namespace {

namespace fs = std::filesystem;

// A name without a dot is lowered whole, so a file called "json" classifies as "json". Only the
// part after the last dot counts: "a.tar.gz" gives "gz".
std::string lowered_extension(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  return ascii_lowercase(dot == std::string_view::npos ? path : path.substr(dot + 1));
}

// An empty file gives an empty string, while a file that cannot be opened or fails during reading
// gives nothing. Callers rely on that difference.
std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// Sequence length read from the lead byte's high bits. Zero means the byte cannot start a
// character, as with a continuation byte such as 0x80 or with 0xFF.
std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

}  // namespace

// The comparison is purely lexical and resolves neither ".." nor links, so both paths should
// already be canonical. A path equal to the root gives an empty string, not nothing.
std::optional<std::string> relative_slash_path(const fs::path& root, const fs::path& path) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator
    // Comparing whole components keeps "/a/bc/d.txt" from counting as inside "/a/b", which a plain
    // string prefix test would accept.
    if (p == path.end() || *p != *r) return std::nullopt;
    ++p;
  }
  std::string out;
  for (; p != path.end(); ++p) {
    if (p->empty()) continue;
    if (!out.empty()) out.push_back('/');
    out += p->string();
  }
  return out;
}

std::string classify_analysis_output_kind(std::string_view path) {
  const std::string ext = lowered_extension(path);
  if (ext == "md" || ext == "txt") return "text";
  if (ext == "json") return "json";
  if (ext == "html" || ext == "htm") return "html";
  if (ext == "csv" || ext == "tsv") return "table";
  if (ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "webp" || ext == "gif" ||
      ext == "svg")
    return "image";
  if (ext == "xlsx") return "workbook";
  return "other";
}

std::optional<std::string> image_mime_for_path(std::string_view path) {
  const std::string ext = lowered_extension(path);
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
  if (ext == "gif") return "image/gif";
  if (ext == "svg") return "image/svg+xml";
  return std::nullopt;
}

TextPrefix read_text_prefix(std::string_view bytes, std::size_t limit) {
  const std::string_view head = bytes.substr(0, std::min(bytes.size(), limit));
  std::size_t valid = 0;
  while (valid < head.size()) {
    const std::size_t n = utf8_sequence_length(static_cast<unsigned char>(head[valid]));
    // Stops at the first bad or cut character. With limit 3, "ab" plus a two-byte character leaves
    // one byte of that character in the head, so the text is "ab".
    if (n == 0 || valid + n > head.size() || !is_valid_utf8(head.substr(valid, n))) break;
    valid += n;
  }
  // The flag depends on size alone: invalid bytes within the limit shorten the text without
  // setting it.
  return TextPrefix{std::string(head.substr(0, valid)), bytes.size() > limit};
}

std::map<std::string, std::string> read_analysis_outputs_manifest(const fs::path& run_dir) {
  std::map<std::string, std::string> out;
  const std::optional<std::string> text = read_whole(run_dir / ".nuvra" / "outputs.json");
  if (!text) return out;
  Result<boost::json::value> value = json::parse(*text);
  if (!value || !value->is_object()) return out;
  const boost::json::value* outputs = value->get_object().if_contains("outputs");
  if (outputs == nullptr || !outputs->is_object()) return {};
  for (const auto& member : outputs->get_object()) {
    // One value that is not a string discards the entries already gathered, so a manifest is taken
    // whole or not at all.
    if (!member.value().is_string()) return {};
    out.emplace(std::string(member.key()), std::string(member.value().get_string()));
  }
  return out;
}

AnalysisOutputFile describe_analysis_output_file(
    std::string_view listed_path, const fs::path& output_dir,
    const std::optional<fs::path>& canonical_output_dir,
    const std::map<std::string, std::string>& produced) {
  AnalysisOutputFile record;
  record.path = std::string(listed_path);
  const fs::path listed(record.path);
  fs::path candidate;
  if (listed.is_absolute()) {
    candidate = listed;
  } else {
    // Repeated "out/" prefixes are dropped because output_dir already is that folder:
    // "out/out/report.json" and "report.json" name the same file.
    std::string_view rest = listed_path;
    while (rest.starts_with("out/")) rest.remove_prefix(4);
    candidate = output_dir / fs::path(std::string(rest));
  }
  std::error_code ec;
  const fs::path canonical = fs::canonical(candidate, ec);
  // Canonicalising fails for a missing file, and resolves ".." and links for the rest, so the
  // containment test below sees the real location.
  if (ec || !canonical_output_dir) return record;
  const std::optional<std::string> relative = relative_slash_path(*canonical_output_dir, canonical);
  if (!relative) return record;
  // The status is taken from the candidate, because links are already resolved in the canonical
  // path. The folder test also refuses the output folder itself, whose relative path is empty.
  const fs::file_status own = fs::symlink_status(candidate, ec);
  if (ec || fs::is_directory(own) || fs::is_symlink(own)) return record;

  record.relative_path = *relative;
  // The whole file is read even when the preview will be cut, since the hash below covers every
  // byte. If reading fails, the path, kind and produced flag are still filled in.
  const std::optional<std::string> bytes = read_whole(canonical);
  const auto proof = produced.find(*relative);
  record.produced = proof != produced.end();
  record.kind = classify_analysis_output_kind(*relative);
  if (*record.kind == "json" || *record.kind == "text" || *record.kind == "html" ||
      *record.kind == "table") {
    if (bytes) {
      TextPrefix prefix = read_text_prefix(*bytes, kAnalysisOutputTextLimit);
      record.text = std::move(prefix.text);
      record.truncated = prefix.truncated;
    }
  } else if (*record.kind == "image" && bytes && bytes->size() <= kAnalysisOutputImageLimit) {
    if (std::optional<std::string> mime = image_mime_for_path(*relative))
      record.data_url = "data:" + *mime + ";base64," + base64_encode(*bytes);
  }
  // The order of the operands matters: produced is false when the lookup gave end(), and that
  // keeps proof->second from being reached.
  record.unchanged = record.produced && bytes && sha256_hex_of_bytes(*bytes) == proof->second;
  return record;
}

}  // namespace nuvra::domain::shared_helpers
