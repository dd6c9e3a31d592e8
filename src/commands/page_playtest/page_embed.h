// Local pictures and 3D models of a chat run's project handed to the run's page as inline
// data, so the page needs no file access. Only regular files inside the project or the
// session root, within fixed counts and sizes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::page_playtest {

struct PageEmbedInput {
  std::string session_id;
  std::string run_id;
  std::vector<std::string> paths;
};
NUVRA_RECORD(PageEmbedInput, "PageEmbedInput", field("sessionId", &T::session_id),
             field("runId", &T::run_id), field("paths", &T::paths))

struct PageEmbedFileResult {
  std::string path;
  std::optional<std::string> kind;
  std::optional<std::string> data;
  std::optional<std::string> mime_type;
  std::uint64_t bytes = 0;
  std::optional<std::string> error;
};
NUVRA_RECORD(PageEmbedFileResult, "PageEmbedFileResult", field("path", &T::path),
             field("kind", &T::kind), field("data", &T::data), field("mimeType", &T::mime_type),
             field("bytes", &T::bytes), field("error", &T::error))

inline constexpr std::size_t kPageEmbedMaxPaths = 24;
inline constexpr std::uint64_t kPageEmbedMaxFileBytes = 32ull << 20;
inline constexpr std::uint64_t kPageEmbedMaxTotalBytes = 64ull << 20;
inline constexpr std::uint64_t kPageEmbedMaxImageBytes = 12ull << 20;

// "page_embed_no_project" when the run cannot be located; every other problem is the error
// of its path's item.
Result<std::vector<PageEmbedFileResult>> embed_page_files(const PageEmbedInput& input);

Status register_page_embed_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::page_playtest
