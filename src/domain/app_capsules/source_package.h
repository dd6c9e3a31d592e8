// The files a deployment uploads from a capsule's source folder: a walk that honours
// gitignore-style files (the provider's own ignore file first, then ".ignore", then the git
// ones), drops dependency, cache, tool and secret entries, and stops at the first file past a
// limit. Only metadata is read; contents are read later by the deployment clients.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace nuvra::domain::app_capsules {

struct SourcePackageLimits {
  std::uint64_t max_files = 0;
  std::uint64_t max_total_bytes = 0;
  std::uint64_t max_file_bytes = 0;
};
inline constexpr SourcePackageLimits kStandardSourcePackageLimits{15'000, 104'857'600, 104'857'600};

struct SourcePackageFile {
  std::string relative_path;  // "/" separated
  std::filesystem::path absolute_path;
  std::uint64_t size_bytes = 0;
};

struct SourcePackage {
  std::vector<SourcePackageFile> files;  // byte-wise by relative path
  std::uint64_t total_bytes = 0;
};

struct SourceWalkEntry {
  std::filesystem::path path;
  std::size_t depth = 0;  // 1 for an entry directly below the root
  bool is_dir = false;
  bool is_symlink = false;
  // The path's file name when the caller has it at hand; empty: taken from the path.
  std::string_view name;
};

// False drops the entry (a dropped folder is not entered).
bool include_source_package_entry(const std::filesystem::path& root, bool root_has_cargo_toml,
                                  const SourceWalkEntry& entry);

Result<SourcePackage> collect_app_source_package(const std::filesystem::path& root,
                                                 const SourcePackageLimits& limits,
                                                 std::string_view ignore_file_name);
Result<SourcePackage> single_file_source_package(const std::filesystem::path& file,
                                                 std::string_view upload_name);

// One gitignore pattern against a path relative to the ignore file's folder; exposed for tests.
struct IgnoreRule {
  std::string pattern;  // without "!", the leading "/" and the trailing "/"
  bool negated = false;
  bool dir_only = false;
  bool anchored = false;  // held a "/" before its end: matches from the folder, not any depth
};
// The rules of one ignore file's text; comments and blank lines are skipped.
std::vector<IgnoreRule> parse_ignore_rules(std::string_view text);
bool ignore_rule_matches(const IgnoreRule& rule, std::string_view relative_path, bool is_dir);
// False for a pattern git can never match: an unclosed "[" class or a lone trailing backslash.
bool is_valid_ignore_pattern(std::string_view pattern);

}  // namespace nuvra::domain::app_capsules
