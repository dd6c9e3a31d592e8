// The Task Scheduler stand-in: `schtasks` answered from a task folder under the stand-in root
// (task definition, enabled flag, the process group of a running instance), and the PowerShell
// stand-in that runs the start script a task's action names.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.h"

namespace nuvra::platform {

struct ToolOutput;

// "<stand-in root>/task-scheduler".
std::filesystem::path task_scheduler_root();

// The folder of a task path ("\Nuvra\ScheduledTasks" is <root>/Nuvra/ScheduledTasks); none for
// a path without components or with one that is not a plain folder name.
std::optional<std::filesystem::path> task_folder(std::string_view task_path);

// Starting a task's action can be turned off for a test process and what it starts (the
// variable NUVRA_STANDIN_TASK_SCHEDULER_RUNS set to "0"): /Run then answers as Windows does,
// and the task's last result says that nothing was started.
bool task_actions_enabled();

// schtasks /Create /TN <name> /XML <file> /F, /Change /TN <name> /ENABLE|/DISABLE, /Run /TN,
// /End /TN, /Query /TN and /Delete /TN <name> /F, with schtasks' texts and exit codes.
ToolOutput run_schtasks_standin(const std::vector<std::string>& args);

// The stand-in's logon of the user: every enabled task with an enabled logon trigger is run as
// /Run runs it (one already running is left alone). Answers the names of those tasks.
std::vector<std::string> log_on_task_scheduler();

// What a start script of the daemon grammar runs: the folder, the variables it sets over the
// caller's environment (nullopt removes one), the program with its arguments and the two logs
// it appends to.
struct StartScriptAction {
  std::filesystem::path working_dir;
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::string program;
  std::vector<std::string> args;
  std::string stdout_path;
  std::string stderr_path;
};

// The five-line grammar: "$ErrorActionPreference = 'Stop'", "Set-Location '<dir>'", one
// "$env:<NAME> = '<value>'" line per variable (or the gateway token read from the OpenClaw
// configuration), "& '<program>' '<arg>'... >> '<out>' 2>> '<err>'", "exit $LASTEXITCODE".
// Lines end with CR LF or LF. Anything else is refused with the line it stopped at.
Result<StartScriptAction> parse_start_script(std::string_view text);

// Reads one PowerShell single-quoted literal at `pos` (the apostrophe or a typographic single
// quote, a doubled quote standing for one) and moves `pos` past it; none when there is none.
std::optional<std::string> read_powershell_single_quoted(std::string_view text, std::size_t& pos);

}  // namespace nuvra::platform
