// Searching one workspace folder: its files by an optional glob, or the lines matching a
// regular expression. The ignore-aware walk is ripgrep's file listing; matching, limits and
// excerpts are ours.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::lean_workspace_search {

struct LeanWorkspaceSearchInput {
  std::string workspace_root;
  std::optional<std::string> path, glob, pattern;
  std::optional<bool> ignore_case;
  std::optional<std::uint32_t> limit;
};
NUVRA_RECORD(LeanWorkspaceSearchInput, "LeanWorkspaceSearchInput",
             field("workspaceRoot", &T::workspace_root), field("path", &T::path),
             field("glob", &T::glob), field("pattern", &T::pattern),
             field("ignoreCase", &T::ignore_case), field("limit", &T::limit))

struct LeanWorkspaceHit {
  std::string path;
  std::uint64_t line = 0;
  std::string text;
  friend bool operator==(const LeanWorkspaceHit&, const LeanWorkspaceHit&) = default;
};
NUVRA_RECORD(LeanWorkspaceHit, "LeanWorkspaceHit", field("path", &T::path), field("line", &T::line),
             field("text", &T::text))

struct LeanWorkspaceSearchOutput {
  std::vector<std::string> files;
  std::vector<LeanWorkspaceHit> hits;
  bool truncated = false;
  std::uint64_t files_scanned = 0;
  std::uint64_t skipped_large = 0;
};
NUVRA_RECORD(LeanWorkspaceSearchOutput, "LeanWorkspaceSearchOutput", field("files", &T::files),
             field("hits", &T::hits), field("truncated", &T::truncated),
             field("filesScanned", &T::files_scanned), field("skippedLarge", &T::skipped_large))

inline constexpr std::uint64_t kMaxFilesExamined = 200000;
inline constexpr std::uintmax_t kMaxContentFileBytes = 2097152;
inline constexpr std::size_t kMaxHitChars = 300;

// The line text a hit shows: the whole line when short, else 300 characters around the match
// with "…" marks. `match_start` is the match's byte offset in `line`.
std::string hit_excerpt(std::string_view line, std::size_t match_start);

Result<LeanWorkspaceSearchOutput> lean_workspace_search(const LeanWorkspaceSearchInput& input);

Status register_lean_workspace_search_commands(invoke::CommandTable& table);
invoke::CommandFamily lean_workspace_search_command_family();

}  // namespace nuvra::commands::lean_workspace_search
