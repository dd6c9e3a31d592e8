// Background work kept alive across logons through the Task Scheduler: the report every daemon
// operation returns, the start script and task XML formats, the building blocks that write and
// register them (XML escaping, PowerShell quoting, schtasks, write-if-changed, the principal),
// and the gateway daemon (\Nuvra\Gateway). The scheduled-task daemon uses the same pieces from
// the desktop lifecycle.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/markup.h"
#include "utils/record.h"

namespace nuvra::tool_launch {

inline constexpr std::string_view kGatewayTaskName = "\\Nuvra\\Gateway";
inline constexpr std::string_view kMsixDaemonDetail =
    "This MSIX candidate runs scheduled tasks only while Nuvra is running. OS login startup and "
    "wake are not enabled.";

// The result of every daemon operation. The desktop's scheduled-task daemon status is the same
// record: its `os_daemon` is `supported` and its `registered` is `installed`.
struct DaemonReport {
  bool supported = false;
  std::string method;
  bool installed = false;
  bool started = false;
  bool repaired = false;
  std::string detail;
};
NUVRA_RECORD(DaemonReport, "DaemonReport", field("supported", &T::supported),
             field("method", &T::method), field("installed", &T::installed),
             field("started", &T::started), field("repaired", &T::repaired),
             field("detail", &T::detail))

// The not-supported forms: every flag false.
DaemonReport direct_process_report(std::string_view detail);
DaemonReport app_process_report(std::string_view detail);

using nuvra::xml_escape;
// Single quotes around the text; the apostrophe and U+2018..U+201B are written twice.
std::string powershell_single_quote(std::string_view text);

// schtasks with the arguments, no console window: the trimmed output after exit code 0, else
// the trimmed error output (the output when that is empty); "执行 schtasks 失败: <cause>" when
// it cannot start.
Result<std::string> run_schtasks(const std::vector<std::string>& args);

// Whether the file was written: nothing is written when it already holds these bytes. The
// parent folders are created ("创建目录失败(<parent>): <cause>"); the bytes replace the file
// in one rename ("写入文件失败(<path>): <cause>"). A `secret` file (a start script carries the
// gateway's environment, keys included) is the user's alone from its first byte, and one left
// wider by an earlier version is narrowed even when its bytes stay.
Result<bool> write_file_if_changed(const std::filesystem::path& path, std::string_view content,
                                   bool secret = false);

// whoami's output when it succeeds with text, else [USERDOMAIN\]USERNAME, or "User".
std::string resolve_task_principal();

// Neither packaged nor portable.
bool os_daemon_supported();

// One task of the scheme: what its start script runs and how its definition describes it.
struct TaskDaemonDefinition {
  std::string task_name;
  std::string description;
  std::string program;
  std::vector<std::string> args;
  std::string working_dir;
  std::map<std::string, std::string> env;
  std::string stdout_log;
  std::string stderr_log;
  // The configuration file from which the script reads OPENCLAW_GATEWAY_TOKEN when it runs,
  // so the token itself is never written into the script.
  std::optional<std::string> gateway_token_config;
};

// CR LF between lines, none after the last; variables in byte order of their names.
std::string build_daemon_start_script(const TaskDaemonDefinition& definition);
// LF line ends, two spaces a level, a final LF.
std::string build_daemon_task_xml(const TaskDaemonDefinition& definition,
                                  std::string_view principal, std::string_view script_path);

// Writes the two files into `folder` (which exists), registers the task from the XML, enables
// it and, with `start`, runs it. The report's detail is `detail`.
Result<DaemonReport> register_task_daemon(const TaskDaemonDefinition& definition,
                                          const std::filesystem::path& folder,
                                          std::string_view script_file, std::string_view xml_file,
                                          bool start, std::string detail);

// /Change /DISABLE and /End, outcomes ignored: the supported report with `detail`.
DaemonReport stop_task_daemon(std::string_view task_name);

Result<DaemonReport> install_gateway_daemon();
Result<DaemonReport> register_gateway_daemon(bool start);
DaemonReport stop_gateway_daemon();
DaemonReport gateway_daemon_status();

}  // namespace nuvra::tool_launch
