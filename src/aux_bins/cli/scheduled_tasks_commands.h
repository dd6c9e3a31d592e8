// `nuvra scheduled-tasks` (alias `tasks`): the task and run lists, the confirmation of an
// ambiguous channel delivery, one due-task scan, the daemon in the foreground, and the status,
// repair and stop of the operating-system daemon; and the two head-less daemon switches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "aux_bins/cli/output.h"

namespace CLI {
class App;
}

namespace nuvra::aux_bins::cli {

struct ScheduledTasksArgs {
  enum class Sub {
    kList,
    kRuns,
    kConfirmDelivery,
    kRunDue,
    kDaemon,
    kDaemonStatus,
    kDaemonRepair,
    kDaemonStop
  };
  Sub sub = Sub::kList;
  std::optional<std::string> status;
  std::optional<std::string> task_id;
  std::string run_id;
  std::uint32_t list_limit = 50;
  std::uint32_t runs_limit = 40;
  std::uint32_t due_limit = 8;
  std::uint64_t poll_seconds = 30;
  bool confirm = false;
  bool dry_run = false;
};

CLI::App* add_scheduled_tasks_command(CLI::App& root, ScheduledTasksArgs& args);
void read_scheduled_tasks_subcommand(const CLI::App& command, ScheduledTasksArgs& args);
int run_scheduled_tasks_command(const ScheduledTasksArgs& args, const OutputContext& ctx);

// "--nuvra-scheduled-tasks-run-once" (one scan, exit 0 or 1) and
// "--nuvra-scheduled-tasks-daemon" (the loop; it does not end by itself).
int run_scheduled_task_daemon_switch(bool run_once);

}  // namespace nuvra::aux_bins::cli
