// One local MCP server on its standard streams: the command line and environment, the program
// lookup on the search path, the process started without a console window in a process group
// of its own (which dies with the session), the last lines of its standard error, and the
// handshake under the caller's time limit. Errors carry one of four codes and, once the
// process ran, its last log lines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/mcp/mcp_client.h"
#include "domain/mcp/mcp_records.h"
#include "platform/process.h"

namespace nuvra::domain::mcp {

inline constexpr std::string_view kStdioLogTarget = "nuvra::commands::mcp::stdio_session";
inline constexpr std::size_t kStderrLinesKept = 24;
inline constexpr std::size_t kStderrLineChars = 400;
inline constexpr std::size_t kStderrTailLines = 4;
inline constexpr std::size_t kStderrTailChars = 600;

// The most recent standard-error lines of one server, shared by its reader and whoever formats
// an error for it.
class McpStderrLines {
 public:
  void push(std::string line);
  std::vector<std::string> last(std::size_t count) const;
  // The reader reached the end of the pipe.
  void finish();
  // Waits up to `span` for the reader to finish: after a process ended, its last lines may
  // still be in the pipe.
  bool wait_finished(std::chrono::milliseconds span) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable finished_changed_;
  std::deque<std::string> lines_;
  bool finished_ = false;
};

// An entry of the process-wide set of live server processes; the quit path ends them all.
class McpProcessGuard {
 public:
  McpProcessGuard() = default;
  explicit McpProcessGuard(std::optional<std::uint32_t> pid) : pid_(pid) {}
  std::optional<std::uint32_t> pid() const { return pid_; }
  std::optional<std::uint32_t> take() { return std::exchange(pid_, std::nullopt); }

 private:
  std::optional<std::uint32_t> pid_;
};
McpProcessGuard register_mcp_process(std::optional<std::uint32_t> pid);
void release_mcp_process(McpProcessGuard& guard);
// The live set as it stands (tests).
std::vector<std::uint32_t> live_mcp_processes();
// Kills the process group of every live server and empties the set.
void terminate_live_mcp_processes();

// The JSON-RPC line transport over a child's pipes: one thread reads standard output and
// routes answers to the waiting requests, answers the server's pings and refuses its other
// requests. Ended by cancel(), or by itself when the process closes its output.
class StdioMcpTransport final : public McpPeer,
                                public std::enable_shared_from_this<StdioMcpTransport> {
 public:
  ~StdioMcpTransport() override;
  McpReply request(std::string_view method, std::optional<boost::json::object> params,
                   McpDeadline deadline) override;
  Status notify(std::string_view method, std::optional<boost::json::object> params) override;
  bool can_send() const override;
  // The service loop still runs and nobody cancelled it.
  bool alive() const;
  // Kills the process group, closes the pipes, waits for the reader and reaps the process.
  // Pending requests fail as closed. Idempotent.
  void cancel();
  std::optional<std::uint32_t> pid() const { return pid_; }

  struct Impl;

 private:
  friend Result<std::shared_ptr<StdioMcpTransport>> start_stdio_transport(
      std::unique_ptr<platform::ChildProcess> child, std::optional<std::uint32_t> pid);
  explicit StdioMcpTransport(std::unique_ptr<Impl> impl, std::optional<std::uint32_t> pid);
  std::unique_ptr<Impl> impl_;
  std::optional<std::uint32_t> pid_;
};

// Takes the child's pipes and starts the reader.
Result<std::shared_ptr<StdioMcpTransport>> start_stdio_transport(
    std::unique_ptr<platform::ChildProcess> child, std::optional<std::uint32_t> pid);

// A running session: its process entry, its transport and its log lines.
struct McpStdioSession {
  McpProcessGuard process;
  std::shared_ptr<StdioMcpTransport> service;
  std::shared_ptr<McpStderrLines> stderr_lines;
  McpServerInfo server_info;
};

struct McpStdioStartError {
  std::string message;
  std::string code;  // "missing_command", "spawn_failed", "timeout", "handshake_failed"
};

// A command ready to start.
struct McpStdioCommand {
  std::string program;
  std::vector<std::string> args;
  std::uint32_t creation_flags = platform::kCreateNoWindow;
  std::optional<std::filesystem::path> working_directory;
  std::map<std::string, std::optional<std::string>> env;
};

std::expected<McpStdioSession, McpStdioStartError> start_mcp_stdio_session(
    std::chrono::seconds start_timeout, const McpServer& server);

McpStdioCommand build_mcp_stdio_command(std::string_view command, const McpServer& server);

// The first regular file among the candidates of `name` in each absolute directory, in order;
// relative directories are skipped. A candidate is the name with ".exe", ".cmd" and ".bat" (the
// runtime payload keeps those names), here preceded by the name itself, as this host's
// programs have no extension.
std::optional<std::filesystem::path> find_program_in_dirs(
    std::string_view name, const std::vector<std::filesystem::path>& dirs);

// A bare name without extension (no "/", "\" or ":") looked up by find_program_in_dirs in the
// directories of the search path, then in the extra directories.
std::optional<std::filesystem::path> resolve_program_on_path(
    std::string_view name, std::optional<std::string_view> search_path,
    const std::vector<std::filesystem::path>& extra_dirs);

// Starts the reader of the standard-error pipe (taking the descriptor) on a thread of its own.
void spawn_mcp_stderr_reader(int fd, std::string server_name,
                             std::shared_ptr<McpStderrLines> lines);

// "<message> The server's last log lines: <last four, ' | ', redacted, at most 600>", or the
// message alone when the server wrote nothing.
std::string append_stderr_tail(std::string message, const McpStderrLines& lines);

// Tests: the extra directory the lookup searches after the PATH entries (the Node runtime's).
void set_mcp_node_runtime_dir_for_testing(std::optional<std::filesystem::path> dir);

}  // namespace nuvra::domain::mcp
