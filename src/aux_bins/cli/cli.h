// The life of one `nuvra` invocation after process start: the daemon switches, the command
// tree, the global options, the output context and the one command that runs.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "aux_bins/cli/cloud_account_commands.h"
#include "aux_bins/cli/command_grammar.h"
#include "aux_bins/cli/completions.h"
#include "aux_bins/cli/config_command.h"
#include "aux_bins/cli/dashboard_command.h"
#include "aux_bins/cli/diagnostics_commands.h"
#include "aux_bins/cli/domain_packs_command.h"
#include "aux_bins/cli/logs_command.h"
#include "aux_bins/cli/opc_commands.h"
#include "aux_bins/cli/ops_commands.h"
#include "aux_bins/cli/provider_auth_harness.h"
#include "aux_bins/cli/runtime_commands.h"
#include "aux_bins/cli/scheduled_tasks_commands.h"
#include "aux_bins/cli/skills_commands.h"
#include "aux_bins/cli/support_bundle.h"
#include "aux_bins/cli/terminal_home.h"
#include "aux_bins/cli/update_command.h"
#include "aux_bins/cli/workflow_commands.h"

namespace CLI {
class App;
}

namespace nuvra::aux_bins::cli {

inline constexpr std::string_view kRunOnceSwitch = "--nuvra-scheduled-tasks-run-once";
inline constexpr std::string_view kDaemonSwitch = "--nuvra-scheduled-tasks-daemon";

// The parsed command line. Families of later commands add their variants here.
struct Cli {
  bool json = false;
  bool no_color = false;
  bool verbose = false;
  bool no_input = false;
  enum class Command { kVersion, kScheduledTasks, kRuntime, kHelp };
  Command command = Command::kHelp;
  ScheduledTasksArgs scheduled_tasks;
  RuntimeArgs runtime;
  DiagnosticsArgs doctor, status, info;
  LogsArgs logs;
  ConfigArgs config;
  SupportArgs support;
  CompletionsArgs completions;
  DomainPacksArgs domain_packs;
  OpsArgs ops;
  OpcArgs opc;
  ProviderAuthArgs provider_auth;
  SkillsArgs skills;
  WorkflowArgs workflow;
  CommandGrammar grammar;
  UiArgs ui;
  LoginArgs login;
  std::vector<std::string> help_path;
};

// The root with every declared subcommand, its values bound to `cli`.
std::unique_ptr<CLI::App> build_cli_root(Cli& cli);

// What the process gives the dispatcher: its streams and the facts about them.
struct CliIo {
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  bool stdin_is_terminal = false;
  bool stdout_is_terminal = false;
  // NO_COLOR is present (any value, the empty one included).
  bool no_color_env = false;
};
CliIo process_io();

// The exit code of the invocation; `args` starts with the program path.
int run_cli_command(const std::vector<std::string>& args, const CliIo& io);

}  // namespace nuvra::aux_bins::cli
