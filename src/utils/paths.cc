// Path segment checks, verbatim-prefix removal and version-number reading.
#include "utils/paths.h"

#include <limits>

namespace nuvra {
namespace {

// Handles path and version text by its characters and components; canonical_path is the one
// function here that asks the file system. The functions share no state and answer bad input with
// false, an empty optional or the unchanged text. find_deepest_base_path relies on path_is_under
// for each base, and that compares components as written, so links and ".." must be resolved
// (canonical_path) before either is called.
bool is_segment_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool is_valid_path_segment(std::string_view segment) {
  // The two dot names would pass the character test below, so they are refused by name; "..." and
  // "a..b" are plain names and go through.
  if (segment.empty() || segment.size() > 256 || segment == "." || segment == "..") return false;
  for (char c : segment) {
    if (!is_segment_char(c)) return false;
  }
  return true;
}

std::string strip_verbatim_path_prefix(std::string_view path) {
  constexpr std::string_view kVerbatim = R"(\\?\)";
  constexpr std::string_view kVerbatimUnc = R"(\\?\UNC\)";
  // Something must follow the prefix: a bare "\\?\UNC\" would shrink to "\\" with no server, so it
  // falls through and comes back whole.
  if (path.starts_with(kVerbatimUnc) && path.size() > kVerbatimUnc.size()) {
    return std::string(R"(\\)") + std::string(path.substr(kVerbatimUnc.size()));
  }
  // A size over 5 makes indexes 4 and 5 readable. "\\?\Volume{1234}\x" keeps its prefix, since the
  // rest alone would read as a relative path.
  if (path.starts_with(kVerbatim) && path.size() > 5 && is_ascii_letter(path[4]) &&
      path[5] == ':') {
    return std::string(path.substr(kVerbatim.size()));
  }
  return std::string(path);
}

std::optional<std::string> file_url(const std::filesystem::path& path) {
  if (!path.is_absolute()) return std::nullopt;
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  // Bytes are taken unsigned so that 0xE4 gives the indexes 14 and 4, "%E4"; a negative char would
  // index kHex out of range.
  for (unsigned char c : path.string()) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 15];
    }
  }
  return url;
}

std::string normalize_os_arch(std::string_view name) {
  if (name == "x86_64") return "x64";
  if (name == "aarch64") return "arm64";
  return std::string(name);
}

std::optional<std::vector<std::uint32_t>> parse_version_numbers(std::string_view version) {
  std::vector<std::uint32_t> numbers;
  while (true) {
    const std::size_t dot = version.find('.');
    const std::string_view piece = version.substr(0, dot);
    std::uint64_t value = 0;
    std::size_t digits = 0;
    while (digits < piece.size() && piece[digits] >= '0' && piece[digits] <= '9') {
      value = value * 10 + static_cast<std::uint64_t>(piece[digits] - '0');
      // Tested after each digit, so `value` stops just past 32 bits and cannot wrap its 64; the
      // test after the loop then sees it is too large.
      if (value > std::numeric_limits<std::uint32_t>::max()) break;
      ++digits;
    }
    if (digits == 0 || value > std::numeric_limits<std::uint32_t>::max()) break;
    numbers.push_back(static_cast<std::uint32_t>(value));
    // In "2026.1.5-beta.1" the piece "5-beta" gives 5 and ends the list. Without a dot, dot + 1
    // would wrap to 0 and the same piece would be read for ever.
    if (digits != piece.size() || dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  if (numbers.empty()) return std::nullopt;
  return numbers;
}

std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path,
                                                    std::string* error) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) {
    if (error) *error = ec.message();
    return std::nullopt;
  }
  return canonical;
}

bool path_is_under(const std::filesystem::path& base, const std::filesystem::path& path) {
  auto b = base.begin();
  auto p = path.begin();
  for (; b != base.end(); ++b, ++p) {
    // A trailing empty component of "a/b/" says nothing.
    if (b->empty()) continue;
    // The end test must come first, as `p` cannot be dereferenced there; a base longer than the
    // path does not hold it.
    if (p == path.end() || *b != *p) return false;
  }
  return true;
}

std::optional<DeepestBasePath> find_deepest_base_path(std::span<const std::filesystem::path> bases,
                                                      const std::filesystem::path& path) {
  std::optional<DeepestBasePath> best;
  for (std::size_t i = 0; i < bases.size(); ++i) {
    if (!path_is_under(bases[i], path)) continue;
    std::size_t components = 0;
    for (const std::filesystem::path& part : bases[i]) components += part.empty() ? 0 : 1;
    // The root counts as a component: "/a/b" has 3. `>=` lets a later base of equal depth replace
    // the earlier one.
    if (!best || components >= best->components) best = DeepestBasePath{i, components};
  }
  return best;
}

}  // namespace nuvra
