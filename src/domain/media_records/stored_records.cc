// The LAN manifest checks.
#include "domain/media_records/stored_records.h"

#include <map>
#include <set>

namespace nuvra::domain::media_records {
namespace {

constexpr std::size_t kMaxLanEntries = 1024;
// At 512 KiB a file, 128 full-size files reach the 64 MiB total exactly, so that limit can stop a
// list long before it has 1,024 entries.
constexpr std::uint64_t kMaxLanFileBytes = 524'288;
constexpr std::uint64_t kMaxLanTotalBytes = 67'108'864;

// Folds ASCII letters only; bytes of other scripts pass unchanged, so names differing only in
// non-ASCII case count as different.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_lower_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The directory parts of a path ("a", "a/b" of "a/b/c") and the path itself.
std::vector<std::string_view> prefixes(std::string_view path) {
  // The views point into the caller's path and must not outlive it.
  std::vector<std::string_view> out;
  for (std::size_t at = path.find('/'); at != std::string_view::npos; at = path.find('/', at + 1)) {
    out.push_back(path.substr(0, at));
  }
  out.push_back(path);
  return out;
}

}  // namespace

bool lan_path_valid(std::string_view path) {
  if (path.empty() || path.size() > 1024) return false;
  for (char c : path) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f || c == '\\') return false;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty part also catches a leading, trailing or doubled slash, as in "/a", "a/" and
    // "a//b".
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Status check_lan_manifest(const LanFileList& list) {
  if (list.files.size() > kMaxLanEntries) return fail("lan_manifest_limit");
  std::uint64_t total = 0;
  std::map<std::string, std::string, std::less<>> spellings;  // lower-cased -> as first met
  std::set<std::string, std::less<>> paths;
  for (const LanFileEntry& entry : list.files) {
    if (!lan_path_valid(entry.path) || entry.size > kMaxLanFileBytes ||
        !is_lower_hex64(entry.sha256)) {
      return fail("lan_manifest_invalid");
    }
    // The sum cannot wrap: the entry's size was checked just above, and the total is checked after
    // each addition.
    total += entry.size;
    if (total > kMaxLanTotalBytes) return fail("lan_manifest_limit");
    for (std::string_view prefix : prefixes(entry.path)) {
      // With "A/x" and then "a/y", the prefix "a" meets the stored "A" and fails, since both would
      // name one directory where case is ignored.
      auto [it, added] = spellings.emplace(ascii_lower(prefix), std::string(prefix));
      if (!added && it->second != prefix) return fail("lan_manifest_path_alias");
    }
    // An exact repeat passes the spelling check, so it is caught here.
    if (!paths.insert(entry.path).second) return fail("lan_manifest_invalid");
  }
  // This needs the full set, because file "a" may be listed after "a/b".
  for (const std::string& path : paths) {
    for (std::string_view prefix : prefixes(path)) {
      if (prefix.size() < path.size() && paths.contains(prefix)) return fail("lan_manifest_invalid");
    }
  }
  return {};
}

Result<LanFileList> read_lan_manifest(const boost::json::value& reply) {
  auto read = from_json_value<LanFileList>(reply);
  if (!read) return fail("lan_manifest_invalid");
  NUVRA_TRY(check_lan_manifest(*read));
  return std::move(*read);
}

}  // namespace nuvra::domain::media_records
