// Disk clean-up inspection: cache folders, large Downloads files and the trash as candidates
// addressed by content-free digests, the never-touched locations, and the plan built from
// them. Nothing here reads file contents or reports a full path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

namespace nuvra::domain::command_runs {

struct CleanupCandidate {
  std::string digest;
  std::string label;
  std::optional<std::filesystem::path> path;
  std::string kind;  // "safe_cache", "downloads_file", "trash_review"
  std::string risk;  // "safe_cache", "review_required"
  std::string operation;
  std::uint64_t size_bytes = 0;
  bool execution_supported = false;
};

boost::json::object cleanup_candidate_json(const CleanupCandidate& candidate);

// Bytes of the files at most four levels below `root`, links never followed; truncated when
// `entry_limit` entries were visited first.
std::pair<std::uint64_t, bool> scan_directory_size(const std::filesystem::path& root,
                                                   std::size_t entry_limit);
std::string cleanup_candidate_digest(std::string_view kind, const std::filesystem::path& path,
                                     std::uint64_t size);
std::string cleanup_plan_digest(const std::vector<CleanupCandidate>& candidates);

std::vector<CleanupCandidate> inspect_cache_candidates(std::string_view platform,
                                                       const std::filesystem::path& home);
std::vector<CleanupCandidate> inspect_downloads_candidates(const std::filesystem::path& home);
std::vector<CleanupCandidate> inspect_trash_candidates(std::string_view platform,
                                                       const std::filesystem::path& home);
std::vector<CleanupCandidate> collect_cleanup_candidates(std::string_view platform,
                                                         const std::filesystem::path& home);
boost::json::object build_cleanup_plan(std::string_view platform, const std::filesystem::path& home,
                                       std::string_view kind);

}  // namespace nuvra::domain::command_runs
