// Starting helper programs as child processes: a new process group that ends with this process,
// an optional standard-input pipe the parent keeps, output to the null device, and
// terminate-then-wait.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "utils/error.h"

namespace nuvra::platform {

struct ChildSpec {
  std::filesystem::path program;
  std::vector<std::string> args;
  // Added to (or replacing in) this process's environment.
  std::vector<std::pair<std::string, std::string>> env;
  // The parent keeps the write end of the child's standard input.
  bool stdin_pipe = false;
  // Standard output and error go to the null device.
  bool null_output = true;
  // Windows' CREATE_NO_WINDOW; there is no console window to hide here.
  bool no_window = false;
  // Standard input from the null device (without a pipe it is otherwise inherited).
  bool null_input = false;
};

// A started child. Dropping it closes the standard-input pipe but leaves the process running
// (until this process ends).
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // True once the child has exited (it is then reaped); does not wait.
  Result<bool> try_wait();
  // Kills the child (SIGKILL); a child that already exited is not an error.
  Status terminate();
  // Waits for the child to end and reaps it.
  Status wait();
  // How a reaped child ended: "exit status: <code>" or "signal: <number>"; empty before.
  std::string exit_status_text() const;

 private:
  friend Result<ChildProcess> spawn_child(const ChildSpec& spec);
  ChildProcess(pid_t pid, int stdin_fd) : pid_(pid), stdin_fd_(stdin_fd) {}
  void close_stdin();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// Errors: the system's message for the pipe or the start.
Result<ChildProcess> spawn_child(const ChildSpec& spec);

}  // namespace nuvra::platform
