// The scheduled-tasks family: grammar, bodies, headings and exit codes.
#include "aux_bins/cli/scheduled_tasks_commands.h"

#include <algorithm>

#include <fmt/core.h>
#include <CLI/CLI.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "aux_bins/cli/gates.h"
#include "commands/scheduled_tasks/daemon_loop.h"
#include "commands/scheduled_tasks/delivery_escalation.h"
#include "commands/scheduled_tasks/scheduled_task_commands.h"
#include "desktop_lifecycle/scheduled_task_daemon.h"
#include "domain/scheduled_tasks/task_store.h"
#include "invoke/command_table.h"
#include "utils/logging.h"
#include "wiring/app_migrations.h"
#include "wiring/program_wiring.h"

namespace nuvra::aux_bins::cli {
namespace {

namespace bj = boost::json;
namespace st = domain::scheduled_tasks;
namespace sc = commands::scheduled_tasks;
namespace dl = desktop_lifecycle;

constexpr std::string_view kStartupTarget = "nuvra::startup";
constexpr std::string_view kFooter =
    "Examples:\n  nuvra scheduled-tasks list --limit 50 --json\n  nuvra scheduled-tasks runs "
    "--limit 20 --json\n  nuvra scheduled-tasks confirm-delivery --run-id <run-id> --confirm "
    "--json\n  nuvra scheduled-tasks daemon-stop --confirm";

// Every program registers the whole migration list before it opens app.db (a clash is kept by
// the list and fails every open with its text); one that runs scheduled tasks is wired as the
// desktop is, since a run is the same run whichever program ticks it.
void prepare_scheduled_task_reads() { (void)wiring::register_all_app_migrations(); }

void prepare_scheduled_task_work() {
  prepare_scheduled_task_reads();
  for (const wiring::FamilyFailure& failure : wiring::wire_program(invoke::app_command_table())) {
    NUVRA_LOG_ERROR(kStartupTarget, "[Startup] {} commands not registered: {}", failure.family,
                    failure.error);
  }
  wiring::report_installed_hooks("nuvra_scheduled_tasks");
}

template <class T>
Result<bj::value> array_of(const Result<std::vector<T>>& items, std::size_t limit) {
  if (!items) return fail(items.error());
  bj::array out;
  for (std::size_t i = 0; i < items->size() && i < limit; ++i) {
    out.push_back(to_json_value((*items)[i]));
  }
  return bj::value(std::move(out));
}

int print_status(const OutputContext& ctx, const dl::ScheduledTaskDaemonStatus& status) {
  return emit_command_result(ctx, "Scheduled Task Daemon", to_json_value(status));
}

int run_list(const ScheduledTasksArgs& args, const OutputContext& ctx) {
  prepare_scheduled_task_reads();
  const std::size_t limit =
      args.list_limit == 0 ? 1 : std::min<std::uint32_t>(args.list_limit, 1000);
  std::optional<std::string_view> status;
  if (args.status) status = *args.status;
  return emit_command_result(ctx, "Scheduled Tasks",
                             array_of(st::list_scheduled_tasks(status), limit));
}

int run_runs(const ScheduledTasksArgs& args, const OutputContext& ctx) {
  prepare_scheduled_task_reads();
  return emit_command_result(
      ctx, "Scheduled Task Runs",
      array_of(sc::list_visible_scheduled_task_runs(args.task_id, args.runs_limit), 200));
}

int run_confirm_delivery(const ScheduledTasksArgs& args, const OutputContext& ctx) {
  if (!args.confirm) {
    return require_confirm(
        ctx, "scheduled-tasks confirm-delivery",
        fmt::format("nuvra scheduled-tasks confirm-delivery --run-id {} --confirm", args.run_id));
  }
  prepare_scheduled_task_work();
  auto reconciled = sc::confirm_ambiguous_delivery(args.run_id);
  Result<bj::value> result = reconciled ? Result<bj::value>(to_json_value(*reconciled))
                                        : Result<bj::value>(fail(reconciled.error()));
  return emit_command_result(ctx, "Scheduled Task Delivery Reconciliation", result);
}

int run_due(const ScheduledTasksArgs& args, const OutputContext& ctx) {
  if (args.dry_run) {
    return emit_command_result(
        ctx, "Scheduled Task Scan Preview",
        dry_run_preview("scheduled-tasks.run-due", bj::object{{"limit", args.due_limit}}));
  }
  prepare_scheduled_task_work();
  auto executed = sc::run_scheduled_task_daemon_tick(args.due_limit);
  Result<bj::value> result = executed ? Result<bj::value>(bj::object{{"executed", *executed}})
                                      : Result<bj::value>(fail(executed.error()));
  return emit_command_result(ctx, "Scheduled Task Scan", result);
}

int run_daemon(const ScheduledTasksArgs& args, const OutputContext& ctx) {
  // Held before the wiring touches the folder: a daemon never lays out a removed one anew.
  if (Status held = sc::hold_daemon_data_dir(); !held) {
    return report_cli_error(ctx, "command_failed", held.error().text());
  }
  prepare_scheduled_task_work();
  const std::uint64_t poll = std::clamp<std::uint64_t>(args.poll_seconds, 5, 3600);
  Status ran = sc::run_scheduled_task_daemon(false, std::chrono::seconds(poll));
  if (!ran) return report_cli_error(ctx, "command_failed", ran.error().text());
  return 0;
}

int run_daemon_repair(const ScheduledTasksArgs& args, const OutputContext& ctx) {
  if (args.dry_run) {
    return emit_command_result(ctx, "Scheduled Task Daemon Preview",
                               dry_run_preview("scheduled-tasks.daemon-repair", bj::object()));
  }
  auto repaired = dl::ensure_scheduled_task_daemon();
  if (!repaired) return report_cli_error(ctx, "command_failed", repaired.error().text());
  return print_status(ctx, *repaired);
}

int run_daemon_stop(const ScheduledTasksArgs& args, const OutputContext& ctx) {
  if (args.dry_run) {
    return emit_command_result(ctx, "Scheduled Task Daemon Preview",
                               dry_run_preview("scheduled-tasks.daemon-stop", bj::object()));
  }
  if (!args.confirm) {
    return require_confirm(ctx, "scheduled-tasks daemon-stop",
                           "nuvra scheduled-tasks daemon-stop --confirm");
  }
  return print_status(ctx, dl::stop_scheduled_task_daemon());
}

}  // namespace

CLI::App* add_scheduled_tasks_command(CLI::App& root, ScheduledTasksArgs& args) {
  CLI::App* tasks = root.add_subcommand("scheduled-tasks", "Manage scheduled tasks");
  tasks->alias("tasks");
  tasks->footer(std::string(kFooter));

  CLI::App* list = tasks->add_subcommand("list", "List scheduled tasks");
  list->add_option("--status", args.status,
                   "Filter by status: active / paused / completed / disabled")
      ->type_name("STATUS");
  list->add_option("--limit", args.list_limit, "Maximum number of records to return")
      ->type_name("LIMIT")
      ->capture_default_str();

  CLI::App* runs = tasks->add_subcommand("runs", "List scheduled task runs");
  runs->add_option("--task-id", args.task_id, "Filter by task ID")->type_name("TASK_ID");
  runs->add_option("--limit", args.runs_limit, "Maximum number of records to return")
      ->type_name("LIMIT")
      ->capture_default_str();

  CLI::App* confirm = tasks->add_subcommand(
      "confirm-delivery",
      "Reconcile an ambiguous Channel delivery after the user confirms receipt");
  confirm->add_option("--run-id", args.run_id, "Ambiguous scheduled task run ID")
      ->required()
      ->type_name("RUN_ID");
  confirm->add_flag("--confirm", args.confirm,
                    "Confirm the user observed the original delivery; this never retries the send");

  CLI::App* due = tasks->add_subcommand("run-due", "Run one due-task scan");
  due->add_option("--limit", args.due_limit, "Maximum due tasks to run")
      ->type_name("LIMIT")
      ->capture_default_str();
  due->add_flag("--dry-run", args.dry_run, "Preview the scan without running tasks");

  CLI::App* daemon =
      tasks->add_subcommand("daemon", "Start scheduled task daemon in the foreground");
  daemon->add_option("--poll-seconds", args.poll_seconds, "Poll interval in seconds")
      ->type_name("POLL_SECONDS")
      ->capture_default_str();

  tasks->add_subcommand("daemon-status", "Show OS-level scheduled task daemon status");
  CLI::App* repair =
      tasks->add_subcommand("daemon-repair", "Install or repair OS-level scheduled task daemon");
  repair->add_flag("--dry-run", args.dry_run, "Preview the repair without applying it");
  CLI::App* stop = tasks->add_subcommand("daemon-stop", "Stop OS-level scheduled task daemon");
  stop->add_flag("--dry-run", args.dry_run, "Preview the stop without applying it");
  stop->add_flag("--confirm", args.confirm, "Confirm daemon stop");

  tasks->require_subcommand(1);
  return tasks;
}

void read_scheduled_tasks_subcommand(const CLI::App& command, ScheduledTasksArgs& args) {
  using Sub = ScheduledTasksArgs::Sub;
  const auto chosen = command.get_subcommands();
  const std::string name = chosen.empty() ? std::string() : chosen.front()->get_name();
  args.sub = name == "runs"               ? Sub::kRuns
             : name == "confirm-delivery" ? Sub::kConfirmDelivery
             : name == "run-due"          ? Sub::kRunDue
             : name == "daemon"           ? Sub::kDaemon
             : name == "daemon-status"    ? Sub::kDaemonStatus
             : name == "daemon-repair"    ? Sub::kDaemonRepair
             : name == "daemon-stop"      ? Sub::kDaemonStop
                                          : Sub::kList;
}

int run_scheduled_tasks_command(const ScheduledTasksArgs& args, const OutputContext& ctx) {
  using Sub = ScheduledTasksArgs::Sub;
  switch (args.sub) {
    case Sub::kList:
      return run_list(args, ctx);
    case Sub::kRuns:
      return run_runs(args, ctx);
    case Sub::kConfirmDelivery:
      return run_confirm_delivery(args, ctx);
    case Sub::kRunDue:
      return run_due(args, ctx);
    case Sub::kDaemon:
      return run_daemon(args, ctx);
    case Sub::kDaemonStatus:
      return print_status(ctx, dl::query_scheduled_task_daemon_status());
    case Sub::kDaemonRepair:
      return run_daemon_repair(args, ctx);
    case Sub::kDaemonStop:
      return run_daemon_stop(args, ctx);
  }
  return 1;
}

int run_scheduled_task_daemon_switch(bool run_once) {
  log::init_from_env("info");
  if (Status held = run_once ? ok() : sc::hold_daemon_data_dir(); !held) {
    NUVRA_LOG_ERROR(kStartupTarget, "[ScheduledTasks] daemon failed: {}", held.error());
    return 1;
  }
  prepare_scheduled_task_work();
  if (run_once) {
    auto executed = sc::run_scheduled_task_daemon_tick(sc::kDaemonTickLimit);
    if (!executed) {
      NUVRA_LOG_ERROR(kStartupTarget, "[ScheduledTasks] one-shot daemon failed: {}",
                      executed.error());
      return 1;
    }
    NUVRA_LOG_INFO(kStartupTarget, "[ScheduledTasks] one-shot daemon executed {} tasks", *executed);
    return 0;
  }
  if (Status ran = sc::run_scheduled_task_daemon(false, sc::kDaemonPollInterval); !ran) {
    NUVRA_LOG_ERROR(kStartupTarget, "[ScheduledTasks] daemon failed: {}", ran.error());
    return 1;
  }
  return 0;
}

}  // namespace nuvra::aux_bins::cli
