// `nuvra logs`: the last lines of the runtime and application log files, streamed through a
// bounded ring so a large log never sits in memory whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "aux_bins/cli/output.h"
#include "utils/error.h"

namespace CLI {
class App;
}

namespace nuvra::aux_bins::cli {

inline constexpr std::uint32_t kMaxLogLines = 1000;

struct LogsArgs {
  std::uint32_t lines = 100;
  bool compatibility = false;
};

// The candidate files in their fixed order: the observability logs, the data directory's logs
// and, with `compatibility`, the legacy gateway's four.
std::vector<std::filesystem::path> log_source_files(bool compatibility);

// The last `count` non-blank lines over `files` read oldest-modified first; a file that cannot
// be opened or holds a line that is not UTF-8 fails with "Cannot read log <path>: <cause>".
Result<std::vector<std::string>> collect_recent_log_lines(
    const std::vector<std::filesystem::path>& files, std::size_t count);

void add_logs_command(CLI::App& root, LogsArgs& args);
int run_logs_command(const LogsArgs& args, const OutputContext& ctx);

}  // namespace nuvra::aux_bins::cli
