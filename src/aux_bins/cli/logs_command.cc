// Log tail: candidates by modification time, each read through an 8 KiB buffer into a ring.
#include "aux_bins/cli/logs_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <ostream>

#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "desktop_lifecycle/scheduled_task_daemon.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/roots.h"
#include "tool_launch/openclaw.h"
#include "utils/text.h"

namespace nuvra::aux_bins::cli {
namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

// Collects the last non-blank lines of a set of log files and prints them as numbered text or as
// JSON. The paths from log_source_files go to collect_recent_log_lines, which drops whatever is
// not a regular file, sorts the rest by modification time and feeds them one after another through
// stream_file into one shared LineRing. Because the ring forgets its oldest entry first, the files
// have to be streamed oldest first. An error in one file ends the whole tail, and run_logs_command
// then reports it instead of printing a partial list.
constexpr const char* kLogNames[] = {"nuvra-runtime.log",
                                     "nuvra-runtime.err.log",
                                     "runtime-supervisor.log",
                                     "runtime-supervisor.err.log",
                                     "stdout.log",
                                     "stderr.log"};

// Keeps the newest `capacity` lines; the oldest one goes when a new one comes.
class LineRing {
 public:
  explicit LineRing(std::size_t capacity) : capacity_(capacity) {}
  void push(std::string line) {
    // With a capacity of 0 the size test below would match an empty deque, and pop_front on an
    // empty deque is undefined.
    if (capacity_ == 0) return;
    if (lines_.size() == capacity_) lines_.pop_front();
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> take() { return {lines_.begin(), lines_.end()}; }

 private:
  std::size_t capacity_;
  std::deque<std::string> lines_;
};

std::string read_failure(const fs::path& path, std::string_view cause) {
  return fmt::format("Cannot read log {}: {}", path.string(), cause);
}

// Feeds the file's lines (terminators removed) to the ring, reading 8 KiB at a time.
Status stream_file(const fs::path& path, LineRing& ring) {
  // O_NOFOLLOW applies at open time the rule that collect_recent_log_lines checked earlier, so a
  // path that turned into a link in between gives an error.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(read_failure(path, std::strerror(errno)));
  std::string pending;
  char buffer[8192];
  // The check runs on a whole line, not on a chunk, so a multi-byte character split between two
  // reads is not mistaken for bad UTF-8. It also comes before the blank test and the ring, so a
  // bad line fails the file even if newer lines would have pushed it out.
  const auto finish_line = [&](std::string line) -> Status {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!is_valid_utf8(line)) return fail(read_failure(path, "stream did not contain valid UTF-8"));
    if (!is_blank(line)) ring.push(std::move(line));
    return ok();
  };
  Status status = ok();
  while (status) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      status = fail(read_failure(path, std::strerror(errno)));
      break;
    }
    if (n == 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    // For a chunk "ab\ncd", "ab" completes the pending line and "cd" stays in pending until a
    // later read brings its newline. The clear is needed because a moved-from string has no
    // specified content.
    for (std::size_t nl; status && (nl = chunk.find('\n')) != std::string_view::npos;) {
      pending.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      status = finish_line(std::move(pending));
      pending.clear();
    }
    pending.append(chunk);
  }
  ::close(fd);
  // A last line without a newline is still in pending when the file ends, so it is finished here.
  if (status && !pending.empty()) status = finish_line(std::move(pending));
  return status;
}

}  // namespace

std::vector<fs::path> log_source_files(bool compatibility) {
  std::vector<fs::path> files;
  for (const fs::path& dir :
       {storage_plane::observability_dir() / "logs", storage_plane::data_dir() / "logs"}) {
    for (const char* name : kLogNames) files.push_back(dir / name);
  }
  // The one program here that writes log files of its own: the scheduled-task daemon, which
  // keeps running after the desktop quits.
  const fs::path daemon_logs = storage_plane::observability_dir() / "logs";
  files.push_back(daemon_logs / desktop_lifecycle::kScheduledTaskDaemonLog);
  files.push_back(daemon_logs / desktop_lifecycle::kScheduledTaskDaemonErrLog);
  if (compatibility) {
    const fs::path state = tool_launch::openclaw_state_dir();
    for (const char* name :
         {"logs/gateway.log", "logs/gateway.err.log", "stdout.log", "stderr.log"}) {
      files.push_back(state / name);
    }
  }
  return files;
}

Result<std::vector<std::string>> collect_recent_log_lines(const std::vector<fs::path>& files,
                                                          std::size_t count) {
  // Returns before any file is looked at, so an unreadable log cannot fail a request for zero
  // lines.
  if (count == 0) return std::vector<std::string>{};
  struct Candidate {
    std::optional<fs::file_time_type> modified;
    fs::path path;
  };
  std::vector<Candidate> kept;
  for (const fs::path& path : files) {
    std::error_code ec;
    // Not followed: a link named like one of our logs must not show a file from elsewhere.
    const fs::file_status st = fs::symlink_status(path, ec);
    if (ec || !fs::is_regular_file(st)) continue;
    Candidate c{std::nullopt, path};
    const auto time = fs::last_write_time(path, ec);
    // A file whose time cannot be read is kept without one. It sorts before the dated files, so
    // its lines are the first to leave the ring.
    if (!ec) c.modified = time;
    kept.push_back(std::move(c));
  }
  // Equal times fall back to the path, which keeps the output independent of the order of the
  // input list.
  std::stable_sort(kept.begin(), kept.end(), [](const Candidate& a, const Candidate& b) {
    if (a.modified != b.modified) {
      if (!a.modified) return true;
      if (!b.modified) return false;
      return *a.modified < *b.modified;
    }
    return a.path < b.path;
  });
  LineRing ring(count);
  for (const Candidate& c : kept) NUVRA_TRY(stream_file(c.path, ring));
  return ring.take();
}

void add_logs_command(CLI::App& root, LogsArgs& args) {
  CLI::App* logs = root.add_subcommand("logs", "Show recent Nuvra Runtime and application logs");
  logs->footer("Examples:\n  nuvra logs -n 100\n  nuvra logs --limit 200 --json");
  // default_str sets only the help text; the working default of 100 is the initial value in
  // LogsArgs.
  logs->add_option("-n,--lines", args.lines, "Number of lines to show")
      ->type_name("LINES")
      ->default_str("100");
  // The older spelling still answers but is not shown.
  logs->add_option("--limit", args.lines, "")->group("");
  logs->add_flag("--compatibility", args.compatibility, "Include legacy OpenClaw gateway logs");
}

int run_logs_command(const LogsArgs& args, const OutputContext& ctx) {
  // Only the upper end is bounded: 5000 becomes 1000, while 0 stays 0 and prints "No logs." The
  // title shows this bound, not the number of lines found.
  const std::uint32_t n = std::min(args.lines, kMaxLogLines);
  auto lines = collect_recent_log_lines(log_source_files(args.compatibility), n);
  if (!lines) return report_cli_error(ctx, "command_failed", lines.error().text());
  if (ctx.json) {
    bj::array list;
    for (const std::string& line : *lines) list.emplace_back(line);
    *ctx.out << pretty_json_line(bj::object{{"lines", std::move(list)}}) << std::flush;
    return 0;
  }
  std::ostream& out = *ctx.out;
  print_section_title(out, fmt::format("Logs (last {} lines)", n), ctx.color);
  out << "\n";
  if (lines->empty()) out << "  No logs.\n";
  std::size_t number = 0;
  for (const std::string& line : *lines) {
    // Four columns are enough for the largest number, kMaxLogLines.
    const std::string label = fmt::format("{:>4}", ++number);
    out << "  " << (ctx.color ? "\x1b[2m" + label + "\x1b[0m" : label) << " "
        << sanitize_terminal_text(line) << "\n";
  }
  out << std::flush;
  return 0;
}

}  // namespace nuvra::aux_bins::cli
