// What the installer quiesce needs of other processes, in the shape of the Windows calls it
// stands for: a snapshot of processes with their final executable paths (Toolhelp plus
// QueryFullProcessImageName), the owner of a process's token (user SID and session id), and a
// process opened to be terminated and waited for.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "utils/error.h"

namespace nuvra::platform {

struct ProcessImage {
  std::uint32_t pid = 0;
  // The canonical path of its executable.
  std::filesystem::path exe;
};

// The pid with the canonical form of its executable path; none when there is no path or it
// cannot be made canonical.
std::optional<ProcessImage> canonical_path_pair(std::uint32_t pid,
                                                const std::optional<std::filesystem::path>& path);

// Every process whose executable path can be read and made canonical, in pid order.
std::vector<ProcessImage> process_image_snapshot();

struct ProcessOwner {
  // The binary security identifier of the token's user.
  std::vector<std::uint8_t> sid;
  std::uint32_t session = 0;
};

// Stand-in: the SID is S-1-5-21-<a>-<b>-<c>-<effective uid> (a, b, c from the machine id); the
// session is the audit session when the kernel keeps one, else the POSIX session. Errors are
// the "Cannot query component owner: ..." and "Cannot read component session: ..." texts.
Result<ProcessOwner> process_owner(std::uint32_t pid);
Result<ProcessOwner> current_process_owner();

// A process opened for termination, waiting and a limited query (a pidfd here).
class OpenedProcess {
 public:
  ~OpenedProcess();
  OpenedProcess(const OpenedProcess&) = delete;
  OpenedProcess& operator=(const OpenedProcess&) = delete;

  // The system's message when the process cannot be opened.
  static Result<std::unique_ptr<OpenedProcess>> open(std::uint32_t pid);

  std::uint32_t pid() const { return pid_; }
  // Whether it has ended (a wait with no time).
  Result<bool> exited();
  // Waits up to `limit`; true once it has ended.
  Result<bool> wait_for_exit(std::chrono::milliseconds limit);
  // QueryFullProcessImageName: its executable's path as the system reports it.
  Result<std::filesystem::path> image_name() const;
  // TerminateProcess (SIGKILL here; the exit code cannot be chosen).
  Status terminate();

 private:
  OpenedProcess(std::uint32_t pid, int fd) : pid_(pid), fd_(fd) {}
  std::uint32_t pid_;
  int fd_;
};

}  // namespace nuvra::platform
