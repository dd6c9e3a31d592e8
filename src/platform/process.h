// Child processes: the one spawner every program start goes through (no console window, own
// process group that ends with this process, piped output), the rule that maps a Windows program
// name to the host's, and the stand-ins of the Windows tools (where, tasklist, netstat, wmic and
// taskkill from /proc, schtasks from the Task Scheduler stand-in) that the spawner runs in place of
// those programs.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace nuvra::platform {

// PATH entries are joined with the host's separator.
inline constexpr char kPathListSeparator = ':';

// The CREATE_NO_WINDOW creation flag the callers name; there is no console to hide here.
inline constexpr std::uint32_t kCreateNoWindow = 0x08000000;

struct SpawnRequest {
  std::string program;
  std::vector<std::string> args;
  // Applied to this process's environment: a value sets the variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  // Start from an empty environment instead of this process's.
  bool clear_env = false;
  std::optional<std::filesystem::path> cwd;
  // Standard output and error as pipes; otherwise the null device, this process's own streams
  // (inherit_output), or the open descriptors given (kept and closed by the caller).
  bool capture_output = true;
  bool inherit_output = false;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Standard input as a pipe the parent writes to; otherwise the null device.
  bool stdin_pipe = false;
  std::uint32_t creation_flags = kCreateNoWindow;
  // Left running when this process ends: a program of the user's (a terminal window, an
  // application opened for them) or one the Task Scheduler owns. Every other child, and what
  // it starts in its group, ends with this process however it ends.
  bool outlives_starter = false;
};

// How a process ended: its exit code, or none when a signal ended it.
struct ExitStatus {
  std::optional<int> code;
  // The signal that ended the process, when one did.
  std::optional<int> signal;
  bool success() const { return code && *code == 0; }
};

// "Some(<code>)", or "None" for a process that reported no exit code.
std::string exit_code_text(const ExitStatus& status);

// "exit status: <code>", or "signal: <number>" for a process a signal ended.
std::string exit_status_text(const ExitStatus& status);

// The host's file name of a program: "nuvra" here, "nuvra.exe" on Windows.
std::string host_executable_name(std::string_view program);

// Where a Python virtual environment keeps its interpreter, relative to the environment's
// folder: "bin/python" here, "Scripts\python.exe" on Windows.
std::filesystem::path virtual_env_python();

// A write to a pipe whose reader is gone fails with EPIPE instead of ending this process
// (SIGPIPE is ignored from then on; children the spawner starts get the default back).
void ignore_broken_pipe_signal();

// Windows' PIPE_NOWAIT on an anonymous pipe: writes that the pipe cannot take at once fail
// with EAGAIN instead of waiting.
Status set_pipe_nonblocking(int fd);

// The entries of a PATH value, empty ones left out.
std::vector<std::string_view> split_path_list(std::string_view path_value);

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual int pid() const = 0;
  // The read ends of the output pipes; each can be taken once (-1 after, or when not piped).
  virtual int take_stdout() = 0;
  virtual int take_stderr() = 0;
  // The write end of the input pipe (-1 when not piped or already taken).
  virtual int take_stdin() { return -1; }
  // The exit status when the process has ended, without waiting.
  virtual Result<std::optional<ExitStatus>> try_wait() = 0;
  virtual Result<ExitStatus> wait() = 0;
  // Ends the process and everything in its process group at once.
  virtual Status kill() = 0;
};

class ProcessSpawner {
 public:
  virtual ~ProcessSpawner() = default;
  // The start error is the system's message ("No such file or directory (os error 2)").
  virtual Result<std::unique_ptr<ChildProcess>> spawn(const SpawnRequest& request) = 0;
};

// The spawner in use (a ScopedOverride<ProcessSpawner> replaces it in tests), and the Linux
// one a test replacement can hand real starts to.
ProcessSpawner& process_spawner();
ProcessSpawner& standin_process_spawner();
inline Result<std::unique_ptr<ChildProcess>> spawn_process(const SpawnRequest& request) {
  return process_spawner().spawn(request);
}

// What a finished run wrote and how it ended. `output_left_open` marks a run whose pipes
// were still held open (by a process it started) when the grace time after its exit ran out;
// the buffers then hold what had arrived.
struct CapturedRun {
  std::string out;
  std::string err;
  ExitStatus status;
  bool output_left_open = false;
};

struct CaptureFailure {
  enum class Kind { kStart, kWait, kTimedOut };
  Kind kind = Kind::kStart;
  std::string message;  // the system's text; empty for a time-out
};

inline constexpr std::chrono::milliseconds kCapturePollInterval{10};
inline constexpr std::chrono::milliseconds kCaptureOutputGrace{500};
inline constexpr std::size_t kCaptureReadChunk = 8192;

// Starts the request and waits for it: polls every 10 ms, reads both pipes on threads of
// their own in chunks of 8192 bytes, and after the exit gives the pipes at most 500 ms (and
// never past the deadline) before answering with what they held. At the deadline the process
// group is killed and reaped, and the answer is kTimedOut. No time-out: wait for the end.
[[nodiscard]] std::expected<CapturedRun, CaptureFailure> run_captured(
    const SpawnRequest& request, std::optional<std::chrono::milliseconds> timeout);
// The same, with `on_started` given the child's pid once it runs and before any waiting, so
// that a caller can end the run from another thread.
[[nodiscard]] std::expected<CapturedRun, CaptureFailure> run_captured(
    const SpawnRequest& request, std::optional<std::chrono::milliseconds> timeout,
    const std::function<void(int pid)>& on_started);

// The names to look for on PATH for a Windows program name: the name itself, then, for a bare
// name ending in ".exe", ".cmd" or ".bat" (any case), the name without it. A path is only
// itself.
std::vector<std::string> host_program_candidates(std::string_view program);

// Finds `program` for a child whose PATH is `path_value`: a name with a "/" is taken as it
// stands, a bare name is searched in each PATH entry by host_program_candidates. None when
// nothing executable is found.
std::optional<std::filesystem::path> find_program(std::string_view program,
                                                  std::string_view path_value);

// The entries of `path_value` that are directories, each directory once (an entry that
// reaches an earlier entry's directory again, by a repeat or through a link, is left out),
// joined with the list separator. The `where` search over it finds the same first match as
// over `path_value`, with fewer file lookups.
std::string distinct_directory_path(std::string_view path_value);

// The search `where` makes for one name: the executable files in the PATH entries of
// `path_value`, in order, trying the host_program_candidates of the name in each (one file per
// entry), at most `limit` of them. Nothing for a name starting with "/", which `where` does
// not search.
std::vector<std::filesystem::path> where_matches(std::string_view name, std::string_view path_value,
                                                 std::size_t limit);

// The `where` search as this process runs it, for the `where` stand-in and for callers that
// only need its answer (a ScopedOverride<CommandLocator> replaces it in tests).
class CommandLocator {
 public:
  virtual ~CommandLocator() = default;
  virtual std::vector<std::filesystem::path> matches(std::string_view name,
                                                     std::string_view path_value,
                                                     std::size_t limit) = 0;
};
CommandLocator& command_locator();
// The first line `where <name>` would print for a child whose PATH is `path_value`.
std::optional<std::filesystem::path> where_first_match(std::string_view name,
                                                       std::string_view path_value);

// The Windows tools the spawner answers itself; `program` may carry ".exe" and any case.
bool is_standin_tool(std::string_view program);

// What a stand-in tool prints and its exit code.
struct ToolOutput {
  int exit_code = 0;
  std::string out;
  std::string err;
};

// Runs a stand-in tool in this process. `path_value` is the child's PATH (for `where`).
ToolOutput run_standin_tool(std::string_view program, const std::vector<std::string>& args,
                            std::string_view path_value);

// Process liveness: kill(pid, 0) answers (EPERM counts as alive) and the process is not a
// zombie.
bool process_alive(std::uint32_t pid);

// Removes, with what they hold, the folders "<prefix><pid>-..." in the system's temporary
// folder that processes left when they ended: only this user's own folders (no links), and
// only where no process of that number runs, or one that started after the folder last
// changed (the number was handed on).
void remove_temp_folders_of_ended_processes(std::string_view prefix);

// The pids of every descendant of `pid`, children before grandchildren.
std::vector<int> process_descendants(int pid);

// The decimal id of this process.
std::uint32_t current_process_id();

// What the process table says of one process: when it started (seconds since the Unix epoch)
// and its executable. None when no such process is visible.
struct ProcessInfo {
  std::uint64_t started_at_seconds = 0;
  std::filesystem::path executable;
};
std::optional<ProcessInfo> query_process_info(std::uint32_t pid);

// One process of the machine as the process table shows it; arguments that cannot be read
// leave the list empty.
struct ProcessTableEntry {
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> parent_pid;
  std::vector<std::string> args;
};

// One snapshot of every visible process (/proc here).
std::vector<ProcessTableEntry> process_table_snapshot();

// Asks the process to end (SIGTERM here); true when the request was accepted.
bool terminate_process_gracefully(std::uint32_t pid);

// Ends a process the spawner started and everything in its process group at once (SIGKILL to
// the group it leads; the process alone when it leads none).
void kill_process_group(std::uint32_t pid);
// Ends what is left of a process group whose leader has already been reaped (Windows' closing
// of a kill-on-close job); never signals a lone process of that number.
void end_process_group(std::uint32_t pgid);

}  // namespace nuvra::platform
