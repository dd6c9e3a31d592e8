#include "domain/browser_extension/target_descriptor.h"

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "domain/browser_extension/domain_rules.h"
#include "platform/environment.h"
#include "platform/known_folders.h"
#include "utils/json_reader.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::browser_extension {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

constexpr std::uintmax_t kMaxSearchedFileBytes = 2'000'000;
constexpr std::size_t kProfileFileBudget = 24;

struct BrowserRoot {
  std::vector<std::string_view> parts;
  std::string_view display_name;
};

BrowserRoot browser_root(const std::optional<std::string>& family) {
  const std::string f = family ? ascii_lowercase(*family) : std::string();
  if (f == "chromium") return {{"Chromium", "User Data"}, "Chromium"};
  if (f == "brave") return {{"BraveSoftware", "Brave-Browser", "User Data"}, "Brave"};
  if (f == "edge") return {{"Microsoft", "Edge", "User Data"}, "Microsoft Edge"};
  if (f == "opera") return {{"Google", "Chrome", "User Data"}, "Opera"};
  return {{"Google", "Chrome", "User Data"}, "Google Chrome"};
}

std::vector<fs::path> profile_roots(const BrowserRoot& root) {
  std::vector<fs::path> roots;
  if (auto listed = platform::env_text("NUVRA_CHROME_PROFILE_ROOTS")) {
    std::string_view rest = *listed;
    while (true) {
      const std::size_t cut = rest.find(';');
      const std::string_view piece = trim(rest.substr(0, cut));
      if (!piece.empty()) roots.emplace_back(std::string(piece));
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
    if (!roots.empty()) return roots;
  }
  std::optional<fs::path> local;
  if (auto value = platform::env_text("LOCALAPPDATA")) {
    local = fs::path(*value);
  } else if (auto profile = platform::known_folders().profile()) {
    local = *profile / "AppData" / "Local";
  }
  if (!local) return roots;
  fs::path path = *local;
  for (std::string_view part : root.parts) path /= std::string(part);
  roots.push_back(std::move(path));
  return roots;
}

std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct FoundProfile {
  std::string directory;
  std::string display_name;
};

std::optional<FoundProfile> find_profile(const fs::path& root, std::string_view extension_id,
                                         std::string_view instance_id) {
  std::vector<std::string> candidates;
  std::optional<bj::object> info_cache;
  if (auto text = read_small_file(root / "Local State")) {
    if (auto parsed = json::parse(*text)) {
      std::error_code pointer_ec;
      if (const bj::value* cache = parsed->find_pointer("/profile/info_cache", pointer_ec);
          cache && cache->is_object()) {
        info_cache = cache->as_object();
        for (const auto& entry : *info_cache) candidates.emplace_back(entry.key());
      }
    }
  }
  if (std::ranges::find(candidates, "Default") == candidates.end()) {
    candidates.emplace_back("Default");
  }
  for (const std::string& profile : candidates) {
    const fs::path storage =
        root / profile / "Local Extension Settings" / std::string(extension_id);
    std::error_code ec;
    if (!fs::is_directory(storage, ec)) continue;
    if (!directory_contains_bytes(storage, instance_id, kProfileFileBudget)) continue;
    FoundProfile found{profile, profile};
    const bj::value* info = info_cache ? info_cache->if_contains(profile) : nullptr;
    if (info && info->is_object()) {
      for (std::string_view key : {"name", "shortcut_name", "user_name"}) {
        const bj::value* v = info->as_object().if_contains(key);
        if (v == nullptr) continue;
        if (v->is_string() && !is_blank(v->as_string())) {
          found.display_name = std::string(trim(v->as_string()));
        }
        break;
      }
    }
    return found;
  }
  return std::nullopt;
}

std::string generated_target_id(const BrowserTargetDescriptor& d) {
  std::string raw = d.extension_instance_id.value_or("extension") + ":" +
                    (d.window_id ? std::to_string(*d.window_id) : std::string("window")) + ":" +
                    (d.tab_id ? std::to_string(*d.tab_id) : std::string("tab"));
  // One "-" for each character, so a letter beyond ASCII is one "-" whatever its length.
  std::string cleaned;
  for (std::size_t i = 0; i < raw.size();) {
    const char c = raw[i];
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                      (c >= '0' && c <= '9') || c == '_';
    cleaned += keep ? c : '-';
    (void)next_utf8_scalar(raw, i);
  }
  raw = std::move(cleaned);
  const std::size_t first = raw.find_first_not_of('-');
  if (first == std::string::npos) return "btd-";
  const std::size_t last = raw.find_last_not_of('-');
  return "btd-" + raw.substr(first, last - first + 1);
}

}  // namespace

bool directory_contains_bytes(const fs::path& folder, std::string_view bytes,
                              std::size_t file_budget) {
  if (bytes.empty() || file_budget == 0) return false;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  std::size_t examined = 0;
  for (const auto& entry : it) {
    if (examined >= file_budget) break;
    std::error_code type_ec;
    if (entry.is_directory(type_ec)) {
      if (directory_contains_bytes(entry.path(), bytes, file_budget - examined)) return true;
      continue;
    }
    std::error_code size_ec;
    const std::uintmax_t size = entry.file_size(size_ec);
    if (!size_ec && size > kMaxSearchedFileBytes) continue;
    ++examined;
    if (auto content = read_small_file(entry.path());
        content && content->find(bytes) != std::string::npos) {
      return true;
    }
  }
  return false;
}

BrowserTargetDescriptor complete_target_descriptor(BrowserTargetDescriptor d) {
  const std::string now = now_rfc3339();
  if (is_blank(d.provider_id)) d.provider_id = "nuvra-chrome-extension";
  if (is_blank(d.target_id)) d.target_id = generated_target_id(d);
  if (!d.domain && d.url) d.domain = normalize_url_host(*d.url);
  d.connected = true;
  d.last_seen_at = now;
  if (d.profile_resolved) {
    if (!d.resolved_at) d.resolved_at = now;
    return d;
  }
  std::optional<FoundProfile> found;
  const auto instance = trimmed_non_blank_owned(d.extension_instance_id);
  const auto extension = trimmed_non_blank_owned(d.extension_id);
  const BrowserRoot root = browser_root(d.browser_family);
  if (instance && extension) {
    for (const fs::path& dir : profile_roots(root)) {
      found = find_profile(dir, *extension, *instance);
      if (found) break;
    }
  }
  if (!found) {
    d.profile_resolved = false;
    d.profile_resolution_source = "unresolved";
    d.profile_resolution_error =
        "Extension instance was not found in local Chrome profile storage.";
    return d;
  }
  d.profile_directory = found->directory;
  d.profile_display_name = found->display_name;
  d.browser_display_name = std::string(root.display_name);
  d.profile_resolved = true;
  d.profile_resolution_source = "chrome_local_extension_settings";
  d.profile_resolution_error.reset();
  d.resolved_at = now;
  return d;
}

}  // namespace nuvra::domain::browser_extension
