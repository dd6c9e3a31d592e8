// The clean-up candidates, their digests and the plan document.
#include "domain/command_runs/cleanup_plan.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/command_runs/internal_commands.h"
#include "domain/computer_use/system_tools.h"
#include "platform/environment.h"
#include "utils/hash.h"
#include "utils/text.h"

namespace nuvra::domain::command_runs {
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Finds what could be cleaned up in caches, Downloads and trash, gives each find a digest, and
// builds the plan shown for approval. collect_cleanup_candidates joins the three inspections in a
// fixed order; build_cleanup_plan adds totals, disk figures and the protected folders. Nothing
// here deletes. A digest is derived from the state on disk, so approval works by collecting again
// and comparing: a change to what goes into a digest or to the scan limits invalidates digests
// handed out earlier.
constexpr std::uint64_t kLargeDownload = 10'485'760;

// Writes eight bytes, lowest first, whatever the host's byte order, so digests do not depend on
// it: 258 becomes 02 01 followed by six zero bytes.
void append_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

struct CacheLocation {
  fs::path folder;
  std::string label;
  bool execution_supported;
};

// The label is what the user sees, while the folder is what gets scanned. TMP is consulted only
// when TEMP is absent, and a missing variable just drops its location. A platform outside the
// three named ones still gets .cache listed, but marked as not executable.
std::vector<CacheLocation> cache_locations(std::string_view platform, const fs::path& home) {
  if (platform == "macos")
    return {{home / "Library" / "Caches", "Library/Caches/*", true},
            {home / ".cache", ".cache/*", true}};
  if (platform == "linux") return {{home / ".cache", ".cache/*", true}};
  if (platform == "windows") {
    std::vector<CacheLocation> out;
    auto temp = platform::env_raw_text("TEMP");
    if (!temp) temp = platform::env_raw_text("TMP");
    if (temp) out.push_back({fs::path(*temp), "%TEMP%/*", true});
    if (auto local = platform::env_raw_text("LOCALAPPDATA"))
      out.push_back({fs::path(*local) / "Temp", "%LOCALAPPDATA%/Temp/*", true});
    return out;
  }
  return {{home / ".cache", ".cache/*", false}};
}

// Pairs a folder name with the reason it is protected. These go into the plan's blocked list and
// never become candidates themselves.
std::vector<std::pair<std::string, std::string>> dangerous_locations(std::string_view platform) {
  std::vector<std::pair<std::string, std::string>> out{{"Desktop", "user_workspace"},
                                                       {"Documents", "user_documents"},
                                                       {"Pictures", "photo_library_risk"},
                                                       {"Movies", "media_library_risk"},
                                                       {"Nuvra/Projects", "nuvra_project_work"},
                                                       {".ssh", "secret_material"},
                                                       {".gnupg", "secret_material"}};
  if (platform == "macos") out.emplace_back("Library/Mobile Documents", "icloud_documents");
  if (platform == "windows") {
    out.emplace_back("OneDrive", "cloud_documents");
    out.emplace_back("AppData/Roaming", "application_state");
  }
  if (platform == "linux" || platform == "unsupported") {
    out.emplace_back(".config", "application_state");
    out.emplace_back(".local/share", "application_state");
  }
  return out;
}

std::string truncated_label(const std::string& label, bool truncated) {
  return truncated ? fmt::format("{} (scan truncated)", label) : label;
}

// Keeps only ASCII letters and digits of the last extension, in lower case: "Report.PDF" gives
// ".pdf" and "a.tar.gz" gives ".gz". A bare dot, invalid UTF-8 or an extension with nothing left
// gives an empty string.
std::string extension_part(const fs::path& file) {
  const std::string ext = file.extension().string();
  if (ext.size() < 2 || !is_valid_utf8(ext)) return "";
  std::string out;
  for (unsigned char c : ext.substr(1))
    if (std::isalnum(c) && c < 0x80) out.push_back(static_cast<char>(std::tolower(c)));
  return out.empty() ? "" : "." + out;
}

}  // namespace

// Leaves out the path on purpose of display: callers get the label and name a candidate by its
// digest.
bj::object cleanup_candidate_json(const CleanupCandidate& c) {
  return bj::object{{"digest", c.digest},
                    {"kind", c.kind},
                    {"risk", c.risk},
                    {"label", c.label},
                    {"sizeBytes", c.size_bytes},
                    {"operation", c.operation},
                    {"executionSupported", c.execution_supported}};
}

// Adds up file sizes without following links below or at the root, and returns the total with a
// flag that is true when the entry limit stopped the scan. A root that cannot be read gives 0 and
// false, which the callers treat as nothing to offer.
std::pair<std::uint64_t, bool> scan_directory_size(const fs::path& root, std::size_t entry_limit) {
  std::error_code ec;
  (void)fs::status(root, ec);
  if (ec) return {0, false};
  std::vector<std::pair<fs::path, int>> stack{{root, 0}};
  std::size_t visited = 0;
  std::uint64_t total = 0;
  while (!stack.empty()) {
    // Tested only while entries are still waiting, so a tree with exactly entry_limit entries is
    // complete, not truncated.
    if (visited >= entry_limit) return {total, true};
    auto [path, depth] = std::move(stack.back());
    stack.pop_back();
    const auto status = fs::symlink_status(path, ec);
    if (ec) continue;
    ++visited;
    if (fs::is_symlink(status)) continue;
    if (fs::is_directory(status)) {
      // The root is depth 0, so folders down to depth 3 are listed and files at depth 4 still
      // count; a folder at depth 4 is visited but not opened.
      if (depth > 3) continue;
      fs::directory_iterator it(path, ec), end;
      // An error during listing ends this folder only; entries already pushed are still measured.
      for (; !ec && it != end; it.increment(ec)) stack.emplace_back(it->path(), depth + 1);
      ec.clear();
      continue;
    }
    const auto size = fs::file_size(path, ec);
    if (!ec) total = saturating_add(total, size);
  }
  return {total, false};
}

// Hashes kind, path, size and modification time in whole seconds. Growing or rewriting a file
// therefore gives a new digest, and an approval of the old one no longer matches. The time is left
// out when it cannot be read or lies before 1970.
std::string cleanup_candidate_digest(std::string_view kind, const fs::path& path,
                                     std::uint64_t size) {
  std::string bytes(kind);
  // The zero byte keeps the fields apart; without it, "ab" with "c" and "a" with "bc" would hash
  // alike.
  bytes.push_back('\0');
  bytes += path.string();
  bytes.push_back('\0');
  append_u64(bytes, size);
  std::error_code ec;
  const auto written = fs::last_write_time(path, ec);
  if (!ec) {
    const auto since = std::chrono::file_clock::to_sys(written).time_since_epoch();
    if (since.count() >= 0)
      append_u64(bytes, static_cast<std::uint64_t>(
                            std::chrono::duration_cast<std::chrono::seconds>(since).count()));
  }
  return sha256_hex_of_bytes(bytes);
}

// The order of the candidates counts, so the list should come from collect_cleanup_candidates,
// which sorts it. Labels are not covered directly.
std::string cleanup_plan_digest(const std::vector<CleanupCandidate>& candidates) {
  std::string bytes;
  for (const auto& c : candidates) {
    bytes += c.digest;
    append_u64(bytes, c.size_bytes);
    bytes += c.risk;
  }
  return sha256_hex_of_bytes(bytes);
}

std::vector<CleanupCandidate> inspect_cache_candidates(std::string_view platform,
                                                       const fs::path& home) {
  std::vector<CleanupCandidate> out;
  for (const auto& location : cache_locations(platform, home)) {
    // The size covers files of any age, while execution removes only those at least 7 days old, so
    // the bytes released can be far fewer than the plan shows.
    const auto [total, truncated] = scan_directory_size(location.folder, 8'000);
    // A missing folder and one holding no bytes look the same here, and neither is offered.
    if (total == 0) continue;
    out.push_back(CleanupCandidate{
        cleanup_candidate_digest("safe_cache", location.folder, total),
        truncated_label(location.label, truncated), location.folder, "safe_cache", "safe_cache",
        "delete_rebuildable_cache_files_older_than_7_days", total, location.execution_supported});
  }
  return out;
}

std::vector<CleanupCandidate> inspect_downloads_candidates(const fs::path& home) {
  std::vector<CleanupCandidate> out;
  std::error_code ec;
  fs::directory_iterator it(home / "Downloads", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    // Asks about the entry itself, so a link to a large file elsewhere is not offered. Subfolders
    // are not searched.
    const auto status = it->symlink_status(entry_ec);
    if (entry_ec || fs::is_directory(status) || fs::is_symlink(status)) continue;
    const auto size = it->file_size(entry_ec);
    // A file of exactly 10,485,760 bytes (10 MiB) is included.
    if (entry_ec || size < kLargeDownload) continue;
    const fs::path file = it->path();
    std::error_code size_ec;
    const auto followed = fs::file_size(file, size_ec);
    // Hides the real file name behind eight hex digits, as in "Downloads/file-1a2b3c4d.pdf". The
    // kind "label" makes this a different hash from the candidate's own digest, so the digits
    // cannot be used to look the candidate up.
    const std::string label =
        "Downloads/file-" +
        cleanup_candidate_digest("label", file, size_ec ? 0 : followed).substr(0, 8) +
        extension_part(file);
    out.push_back(CleanupCandidate{cleanup_candidate_digest("downloads_file", file, size), label,
                                   file, "downloads_file", "review_required",
                                   "delete_selected_download_file", size, true});
  }
  // Sorting must come before the cut to 12, or the files kept would depend on the order of the
  // directory listing rather than on size.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.size_bytes > b.size_bytes; });
  if (out.size() > 12) out.resize(12);
  return out;
}

// Offers the trash for review only: each candidate built here has execution support off. A
// platform without a known location yields an empty list.
std::vector<CleanupCandidate> inspect_trash_candidates(std::string_view platform,
                                                       const fs::path& home) {
  std::optional<std::pair<fs::path, std::string>> location;
  if (platform == "macos") location = {home / ".Trash", "Trash/*"};
  if (platform == "linux")
    location = {home / ".local" / "share" / "Trash" / "files", "Trash/files/*"};
  if (platform == "windows") location = {fs::path("shell:RecycleBinFolder"), "Recycle Bin/*"};
  if (!location) return {};
  std::error_code ec;
  (void)fs::status(location->first, ec);
  // Reached when the location cannot be read. On macOS and Linux that means nothing to offer; on
  // Windows an entry of size 0 and without a path is returned instead.
  if (ec) {
    if (location->second != "Recycle Bin/*") return {};
    // The recycle bin is a shell name, not a folder: it is only ever offered for review.
    return {CleanupCandidate{cleanup_candidate_digest("trash_review", "shell:RecycleBinFolder", 0),
                             "Recycle Bin/*", std::nullopt, "trash_review", "review_required",
                             "review_trash_before_emptying", 0, false}};
  }
  const auto [total, truncated] = scan_directory_size(location->first, 4'000);
  if (total == 0) return {};
  return {CleanupCandidate{cleanup_candidate_digest("trash_review", location->first, total),
                           truncated_label(location->second, truncated), location->first,
                           "trash_review", "review_required", "review_trash_before_emptying", total,
                           false}};
}

std::vector<CleanupCandidate> collect_cleanup_candidates(std::string_view platform,
                                                         const fs::path& home) {
  auto all = inspect_cache_candidates(platform, home);
  for (auto& c : inspect_downloads_candidates(home)) all.push_back(std::move(c));
  for (auto& c : inspect_trash_candidates(platform, home)) all.push_back(std::move(c));
  // Largest first, then by label. Directory listings have no set order, so the label tie-break is
  // what lets two runs over the same files give the same plan digest; Downloads labels differ by
  // path even when sizes are equal.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    if (a.size_bytes != b.size_bytes) return a.size_bytes > b.size_bytes;
    return a.label < b.label;
  });
  return all;
}

bj::object build_cleanup_plan(std::string_view platform, const fs::path& home,
                              std::string_view kind) {
  const auto candidates = collect_cleanup_candidates(platform, home);
  std::uint64_t safe = 0, review = 0;
  bj::array listed;
  for (const auto& c : candidates) {
    (c.risk == "safe_cache" ? safe : review) += c.size_bytes;
    listed.emplace_back(cleanup_candidate_json(c));
  }
  bj::array blocked = computer_use::protected_folder_records(dangerous_locations(platform));
  // Read before blocked is moved into the document below, after which its size could no longer be
  // relied on.
  const std::size_t blocked_count = blocked.size();
  // The summary splits bytes by risk: anything other than "safe_cache" counts as needing review.
  // The plan digest is computed from the same sorted list that fills "candidates", so the two
  // describe one inspection.
  return bj::object{{"schemaVersion", 1},
                    {"kind", kind},
                    {"status", "completed"},
                    {"platform", platform},
                    {"disk", inspect_home_volume(platform, home)},
                    {"planDigest", cleanup_plan_digest(candidates)},
                    {"summary", bj::object{{"candidateCount", candidates.size()},
                                           {"safeCacheBytes", safe},
                                           {"reviewRequiredBytes", review},
                                           {"dangerousBlockedCount", blocked_count}}},
                    {"candidates", std::move(listed)},
                    {"dangerousBlocked", std::move(blocked)},
                    {"executeRequiresApproval", true}};
}

}  // namespace nuvra::domain::command_runs
