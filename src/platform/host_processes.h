// The host's process list (/proc here): what diagnostics show of each process and what the
// desktop's status file records of itself, from one reader so both sides agree on start times
// and executable paths.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nuvra::platform {

struct HostProcess {
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> parent_pid;
  // None when the process list cannot tell it (another user's process, a kernel thread).
  std::optional<std::filesystem::path> executable;
  std::vector<std::string> args;
  // The process's name as a task list shows it: its executable's file name, else the kernel's
  // short task name.
  std::string name;
  // Processor time used so far, user and system together.
  double cpu_seconds = 0;
  std::uint64_t resident_bytes = 0;
  // Seconds since the Unix epoch.
  std::uint64_t start_time_seconds = 0;
  std::uint64_t run_time_seconds = 0;
};

// One snapshot of every visible process, ascending by pid.
std::vector<HostProcess> list_host_processes();
// The same snapshot limited to processes whose executable's file name is one of `names`; the
// others are passed over after one link read.
std::vector<HostProcess> list_host_processes_named(const std::vector<std::string>& names);
// One process refreshed on its own; none when it is not visible.
std::optional<HostProcess> read_host_process(std::uint32_t pid);
// The operating system's version as the process list's host reports it ("6 (6.1.0-18-amd64)":
// the major version, then the full release), or none.
std::optional<std::string> host_os_version();

// The machine as a person knows it, for reports shown to the user (the stand-ins answer
// "windows" to the code that needs a Windows target; this never does): the kernel's name in
// lower case ("linux"), or none.
std::optional<std::string> host_os_name();
// The distribution's name from os-release and the kernel release ("Debian GNU/Linux 12
// (bookworm), kernel 6.1.0-18-amd64"); the kernel alone without os-release; none without either.
std::optional<std::string> host_os_description();

}  // namespace nuvra::platform
