#include "commands/sandbox/lan/lan_files.h"

#include <set>
#include <unordered_map>

#include <boost/json.hpp>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "domain/command_runs/lan_project.h"
#include "utils/hash.h"

namespace nuvra::commands::sandbox {
namespace {

namespace bj = boost::json;

bool lowercase_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// NFC, then the full lower-case mapping: the key two spellings share on a case-insensitive
// file system.
std::optional<std::string> alias_key(std::string_view prefix) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::nullopt;
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(prefix.data(), static_cast<int32_t>(prefix.size())));
  icu::UnicodeString normal = nfc->normalize(text, status);
  if (U_FAILURE(status)) return std::nullopt;
  normal.toLower(icu::Locale::getRoot());
  std::string out;
  normal.toUTF8String(out);
  return out;
}

std::optional<std::uint64_t> unsigned_size(const bj::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return std::nullopt;
}

}  // namespace

Result<LanFileManifest> parse_lan_manifest(const bj::value& document) {
  const auto invalid = [] { return fail("lan_manifest_invalid"); };
  const bj::value* files = nullptr;
  if (const bj::object* o = document.if_object()) {
    files = o->if_contains("files");
  } else if (const bj::array* a = document.if_array(); a && a->size() == 1) {
    files = &(*a)[0];
  }
  if (!files || !files->is_array()) return invalid();
  const bj::array& entries = files->get_array();
  // Every entry must have its shape before the limits count.
  std::vector<LanFileEntry> parsed;
  parsed.reserve(entries.size());
  for (const bj::value& entry : entries) {
    LanFileEntry out;
    if (const bj::object* o = entry.if_object()) {
      const bj::value* path = o->if_contains("path");
      const bj::value* sha = o->if_contains("sha256");
      const bj::value* size = o->if_contains("size");
      if (!path || !sha || !size || !path->is_string() || !sha->is_string()) return invalid();
      auto n = unsigned_size(*size);
      if (!n) return invalid();
      out = LanFileEntry{std::string(path->get_string()), std::string(sha->get_string()), *n};
    } else if (const bj::array* a = entry.if_array(); a && a->size() == 3) {
      auto n = unsigned_size((*a)[2]);
      if (!(*a)[0].is_string() || !(*a)[1].is_string() || !n) return invalid();
      out = LanFileEntry{std::string((*a)[0].get_string()), std::string((*a)[1].get_string()), *n};
    } else {
      return invalid();
    }
    parsed.push_back(std::move(out));
  }
  if (parsed.size() > kLanMaxFiles) return fail("lan_manifest_limit");

  LanFileManifest manifest;
  std::unordered_map<std::string, std::string> aliases;  // key -> first spelling
  std::uint64_t total = 0;
  for (LanFileEntry& entry : parsed) {
    if (!domain::command_runs::is_valid_lan_path(entry.path) || entry.size > kLanMaxFileBytes ||
        !lowercase_hex64(entry.sha256)) {
      return invalid();
    }
    total += entry.size;
    if (total > kLanMaxTotalBytes) return fail("lan_manifest_limit");
    for (std::size_t end = 0; end != std::string::npos;) {
      end = entry.path.find('/', end + 1);
      const std::string prefix = entry.path.substr(0, end);
      auto key = alias_key(prefix);
      if (!key) return invalid();
      auto [it, inserted] = aliases.emplace(*key, prefix);
      if (!inserted && it->second != prefix) return fail("lan_manifest_path_alias");
    }
    if (manifest.contains(entry.path)) return invalid();
    std::string key = entry.path;
    manifest.emplace(std::move(key), std::move(entry));
  }
  // A file cannot also be a folder of another file.
  for (const auto& [path, entry] : manifest) {
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      if (manifest.contains(path.substr(0, slash))) return invalid();
    }
  }
  return manifest;
}

Result<LanFileManifest> lan_project_manifest(const LanProjectRoot& root) {
  NUVRA_TRY_LET(auto scanned, domain::command_runs::scan_lan_project(root));
  LanFileManifest manifest;
  for (auto& [path, file] : scanned) {
    manifest.emplace(path, LanFileEntry{path, std::move(file.sha256), file.size});
  }
  return manifest;
}

Result<std::string> read_lan_upload_file(const LanProjectRoot& root, std::string_view path,
                                         std::string_view expected_sha256) {
  namespace cr = domain::command_runs;
  const auto unavailable = [&] { return fail("lan_project_file_unavailable: " + std::string(path)); };
  NUVRA_TRY_LET(const bool admitted, cr::check_lan_remote_path(root, path));
  if (!admitted) return fail("lan_upload_policy_changed: " + std::string(path));
  NUVRA_TRY_LET(auto parent, cr::open_lan_parent_dir(root, path, false));
  if (!parent) return unavailable();
  NUVRA_TRY_LET(auto bytes, cr::open_independent_regular_file(parent->dir.fd(), parent->name, path));
  if (!bytes) return unavailable();
  if (sha256_hex_of_bytes(*bytes) != expected_sha256) {
    return fail("lan_upload_file_changed: " + std::string(path));
  }
  return std::move(*bytes);
}

}  // namespace nuvra::commands::sandbox
