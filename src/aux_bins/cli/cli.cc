// Entry: daemon switches before parsing, CLI11 for the tree, help and usage errors, the JSON
// parse-error report, logging and the output context, then dispatch.
#include "aux_bins/cli/cli.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "aux_bins/cli/live_artifact_commands.h"
#include "aux_bins/cli/output.h"
#include "aux_bins/cli/version_command.h"
#include "aux_bins/cli/video_shorts.h"
#include "commands/video_editor/ingest_jobs.h"
#include "commands/video_editor/render_worker.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "wiring/app_migrations.h"
#include "wiring/program_wiring.h"

namespace nuvra::aux_bins::cli {
namespace {

constexpr std::string_view kRootAbout =
    "Nuvra CLI — Nuvra Runtime diagnostics, delivery, and headless operations";
constexpr std::string_view kRootFooter =
    "Examples:\n  nuvra info\n  nuvra doctor --json\n  nuvra status --json\n  nuvra runtime "
    "doctor --json\n  nuvra live-artifacts list --limit 25 --json\n  nuvra support bundle "
    "--json\n\nRun nuvra <command> --help for command-specific examples.";

// Refusals of ours that take the parse-error path.
class ArgumentError : public CLI::ParseError {
 public:
  explicit ArgumentError(std::string message)
      : CLI::ParseError("ArgumentError", std::move(message), CLI::ExitCodes::ExtrasError) {}
};

// The global flags are the root's, yet every command takes them: each command's help lists
// them after its own options, so a flag its examples use (`--json`) is named with what it does.
class CommandHelpFormatter : public CLI::Formatter {
 public:
  std::string make_help(const CLI::App* app, std::string name,
                        CLI::AppFormatMode mode) const override {
    std::string help = CLI::Formatter::make_help(app, std::move(name), mode);
    const CLI::App* root = app;
    while (root->get_parent() != nullptr) root = root->get_parent();
    if (root == app || mode == CLI::AppFormatMode::Sub) return help;
    const std::vector<const CLI::Option*> globals =
        root->get_options([root](const CLI::Option* option) {
          return option->nonpositional() && !option->get_group().empty() &&
                 option != root->get_help_ptr() && option != root->get_version_ptr();
        });
    if (globals.empty()) return help;
    // After the command's own options and commands, before the text that follows the help.
    const std::string footer = make_footer(app);
    const std::size_t at = footer.empty() || !help.ends_with("\n" + footer)
                               ? help.size()
                               : help.size() - footer.size() - 1;
    std::string before = help.substr(0, at);
    while (before.ends_with('\n')) before.pop_back();
    std::string group = make_group("Global options", false, globals);
    while (group.starts_with('\n')) group.erase(0, 1);
    return before + "\n\n" + group + help.substr(at);
  }
};

bool has_arg(const std::vector<std::string>& args, std::string_view wanted) {
  return std::find(args.begin(), args.end(), wanted) != args.end();
}

// "--json" typed literally before any "--".
bool json_requested(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--") return false;
    if (args[i] == "--json") return true;
  }
  return false;
}

// Parse errors go the way step 4 of the entry says: help and version print and end with 0;
// others are the JSON error when "--json" was typed, else the parser's own text; code 2.
int report_parse_error(const CLI::App& app, const CLI::ParseError& e,
                       const std::vector<std::string>& args, const CliIo& io) {
  const std::string name = e.get_name();
  if (name == "CallForHelp" || name == "CallForAllHelp" || name == "CallForVersion") {
    app.exit(e, *io.out, *io.err);
    return 0;
  }
  if (json_requested(args)) {
    std::string text = CLI::FailureMessage::simple(&app, e);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const OutputContext json_ctx{true, false, true, io.out, io.err};
    report_cli_error(json_ctx, "invalid_arguments", text, "Run nuvra --help for usage.");
    return 2;
  }
  app.exit(e, *io.out, *io.err);
  return 2;
}

// `nuvra help [COMMAND]...`: the help of the named command, on standard output.
int run_help(CLI::App& root, const std::vector<std::string>& path, const CliIo& io) {
  CLI::App* target = &root;
  std::string prefix;
  for (const std::string& word : path) {
    CLI::App* next = nullptr;
    for (CLI::App* sub : target->get_subcommands([](CLI::App*) { return true; })) {
      if (sub->get_name() == word) next = sub;
    }
    if (next == nullptr) {
      throw ArgumentError("The subcommand " + word + " was not found");
    }
    prefix = prefix.empty() ? target->get_name() : prefix + " " + target->get_name();
    target = next;
  }
  *io.out << target->help(prefix) << std::flush;
  return 0;
}

CLI::App* subcommand_named(CLI::App& app, std::string_view word) {
  for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
    if (sub->check_name(std::string(word))) return sub;
  }
  return nullptr;
}

// Where the words of a command line lead in the tree: the last command they name, the first
// word that stands where a subcommand must and names none, and the first option that no
// command on the way knows. CLI11 hands such words up through the fallthrough chain and ends
// with "A subcommand is required", which hides the typo; the walk finds it so the error can
// name it.
struct SubcommandWalk {
  CLI::App* reached = nullptr;
  std::optional<std::string> unknown;
  std::optional<std::string> unknown_option;
};

SubcommandWalk walk_subcommands(CLI::App& root, const std::vector<std::string>& args) {
  SubcommandWalk walk;
  CLI::App* at = &root;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--") break;
    if (word.size() > 1 && word[0] == '-') {
      const std::string name = word.substr(0, word.find('='));
      const CLI::Option* opt = nullptr;
      for (CLI::App* app = at; app != nullptr && opt == nullptr; app = app->get_parent()) {
        opt = app->get_option_no_throw(name);
      }
      if (opt == nullptr) {
        if (!walk.unknown_option) walk.unknown_option = word;
        continue;
      }
      // A detached value belongs to its option.
      if (name == word && word.rfind("--", 0) == 0 && opt->get_items_expected_max() > 0) ++i;
      continue;
    }
    if (at->get_subcommands([](CLI::App*) { return true; }).empty()) break;
    CLI::App* next = subcommand_named(*at, word);
    if (next == nullptr) {
      walk.unknown = word;
      break;
    }
    at = next;
    if (next->get_prefix_command()) break;
  }
  walk.reached = at;
  return walk;
}

// "A subcommand is required" with the names the command offers, so the reader need not ask
// for the help to learn them.
std::string missing_subcommand_text(const CLI::App& command) {
  std::string names;
  for (const CLI::App* sub : command.get_subcommands([](const CLI::App*) { return true; })) {
    if (!names.empty()) names += ", ";
    names += sub->get_name();
  }
  return names.empty() ? std::string("A subcommand is required")
                       : "A subcommand is required: one of " + names;
}

}  // namespace

std::unique_ptr<CLI::App> build_cli_root(Cli& cli) {
  auto root = std::make_unique<CLI::App>(std::string(kRootAbout), "nuvra");
  // Set first: the commands added below take it over.
  root->formatter(std::make_shared<CommandHelpFormatter>());
  root->set_version_flag("-V,--version", "nuvra " + std::string(kCliVersion));
  // Global flags: subcommands hand options they do not know up to the root.
  root->fallthrough();
  root->add_flag("--json", cli.json, "Output machine-readable JSON");
  root->add_flag("--no-color", cli.no_color, "Disable ANSI color");
  root->add_flag("--verbose", cli.verbose, "Write debug logs to stderr");
  root->add_flag("--no-input", cli.no_input,
                 "Disable interactive input; recommended for Agent/CI/headless scripts");

  // In the order of the top-level command list.
  add_ui_command(*root, cli.ui);
  root->add_subcommand("version", "Print version");
  add_cloud_account_commands(*root, cli.login);
  add_doctor_command(*root, cli.doctor);
  add_status_command(*root, cli.status);
  add_logs_command(*root, cli.logs);
  add_info_command(*root, cli.info);
  add_config_command(*root, cli.config);
  add_completions_command(*root, cli.completions);
  add_skills_command(*root, cli.skills);
  add_workflow_command(*root, cli.workflow);
  add_ops_command(*root, cli.ops);
  add_opc_command(*root, cli.opc);
  add_dashboard_command(*root);
  add_provider_auth_command(*root, cli.provider_auth);
  add_scheduled_tasks_command(*root, cli.scheduled_tasks);
  add_runtime_command(*root, cli.runtime);
  add_domain_packs_command(*root, cli.domain_packs);
  add_support_command(*root, cli.support);
  add_live_artifacts_command(*root, cli.grammar);
  add_video_command(*root, cli.grammar);
  root->add_subcommand("update", "Check for app updates");
  CLI::App* help =
      root->add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help->add_option("command", cli.help_path, "The subcommand whose help to print")
      ->type_name("COMMAND");

  // Set last, so that subcommands do not inherit them.
  root->require_subcommand(1);
  root->footer(std::string(kRootFooter));
  return root;
}

CliIo process_io() {
  CliIo io;
  io.out = &std::cout;
  io.err = &std::cerr;
  io.stdin_is_terminal = ::isatty(STDIN_FILENO) == 1;
  io.stdout_is_terminal = ::isatty(STDOUT_FILENO) == 1;
  io.no_color_env = std::getenv("NO_COLOR") != nullptr;
  return io;
}

int run_cli_command(const std::vector<std::string>& args, const CliIo& io) {
  // The command bodies reach the same services as in the desktop (the signed-in cloud account
  // of the model settings, the connection road of live artifact sources, ...).
  wiring::install_program_services();
  // Its terminal chats, run cancels and validations answer as the desktop's.
  wiring::install_run_services();
  // `video render-shorts` renders in this process, as the desktop does.
  commands::video_editor::install_render_job_store();
  // `video shorts` ingests its source in this process too.
  commands::video_editor::install_video_ingest_runner();
  if (!args.empty()) {
    if (has_arg(args, kRunOnceSwitch)) return run_scheduled_task_daemon_switch(true);
    if (has_arg(args, kDaemonSwitch)) return run_scheduled_task_daemon_switch(false);
  }
  Cli cli;
  std::unique_ptr<CLI::App> root = build_cli_root(cli);
  if (args.size() <= 1) {
    *io.err << root->help() << std::flush;
    return 2;
  }
  // A family named with nothing after it shows its help (a parse failure).
  if (args.size() == 2 && (args[1] == "live-artifacts" || args[1] == "live-artifact" ||
                           args[1] == "video" || args[1] == "dashboard")) {
    const std::string family =
        args[1] == "video" || args[1] == "dashboard" ? args[1] : "live-artifacts";
    *io.err << root->get_subcommand(family)->help("nuvra") << std::flush;
    return 2;
  }
  try {
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (!is_valid_utf8(args[i])) {
        throw ArgumentError("Argument " + std::to_string(i) +
                            " is not valid UTF-8: " + utf8_lossy(args[i]));
      }
    }
    // Words after "--" are positionals. CLI11 would hand them up to the root as options
    // again, so they are kept from it: only `help` takes positionals.
    const auto dashes = std::find(args.begin() + 1, args.end(), "--");
    std::vector<std::string> reversed(std::make_reverse_iterator(dashes), args.rend() - 1);
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--") break;
      if (args[i] == "live-artifacts" || args[i] == "live-artifact" || args[i] == "video") {
        refuse_detached_hyphen_values(
            *root->get_subcommand(args[i] == "video" ? "video" : "live-artifacts"), args, i + 1);
        break;
      }
    }
    root->parse(reversed);
    if (dashes != args.end() && dashes + 1 != args.end()) {
      std::vector<std::string> trailing(dashes + 1, args.end());
      if (root->get_subcommands().front()->get_name() != "help") throw CLI::ExtrasError(trailing);
      cli.help_path.insert(cli.help_path.end(), trailing.begin(), trailing.end());
    }
  } catch (const CLI::ParseError& e) {
    if (std::string(e.get_name()) == "RequiredError") {
      SubcommandWalk walk = walk_subcommands(*root, args);
      if (walk.unknown) {
        return report_parse_error(*root, ArgumentError("Unknown subcommand: " + *walk.unknown),
                                  args, io);
      }
      if (walk.unknown_option) {
        return report_parse_error(*root, CLI::ExtrasError({*walk.unknown_option}), args, io);
      }
      // The root's own refusal stays as it is: a bare `nuvra` prints the whole help anyway.
      if (std::string(e.what()).starts_with("A subcommand is required") &&
          walk.reached != nullptr && walk.reached != root.get()) {
        return report_parse_error(*root, ArgumentError(missing_subcommand_text(*walk.reached)),
                                  args, io);
      }
    }
    return report_parse_error(*root, e, args, io);
  }

  if (cli.verbose) {
    log::init_from_env("debug");
  } else {
    log::init_silent();
  }
  const OutputContext ctx{cli.json, !cli.no_color && !io.no_color_env && io.stdout_is_terminal,
                          cli.no_input || !io.stdin_is_terminal, io.out, io.err};

  // Every store's steps are in the one list before any database is opened; registering opens
  // nothing, so the read-only commands still leave a fresh data directory untouched.
  (void)wiring::register_all_app_migrations();
  wiring::report_installed_hooks("nuvra");
  const CLI::App* chosen = root->get_subcommands().front();
  const std::string name = chosen->get_name();
  if (name == "version") return print_version(ctx);
  if (name == "completions") {
    *io.out << completion_script(*root, cli.completions.shell) << std::flush;
    return 0;
  }
  if (name == "login") return run_cloud_login(ctx, cli.login.no_browser, cli.no_input);
  if (name == "whoami") return run_cloud_whoami(ctx);
  if (name == "logout") return run_cloud_logout(ctx);
  if (name == "doctor") return run_doctor_command(cli.doctor, ctx);
  if (name == "ui") return run_terminal_home(cli.ui, ctx, io.stdout_is_terminal);
  if (name == "status") return run_status_command(cli.status, ctx);
  if (name == "info") return run_info_command(cli.info, ctx);
  if (name == "logs") return run_logs_command(cli.logs, ctx);
  if (name == "config") {
    read_config_subcommand(*chosen, cli.config);
    return run_config_command(cli.config, ctx);
  }
  if (name == "support") return run_support_command(cli.support, ctx);
  if (name == "skills") {
    read_skills_subcommand(*chosen, cli.skills);
    return run_skills_command(cli.skills, ctx);
  }
  if (name == "workflow") {
    read_workflow_subcommand(*chosen, cli.workflow);
    return run_workflow_command(cli.workflow, ctx);
  }
  if (name == "opc") {
    read_opc_subcommand(*chosen, cli.opc);
    return run_opc_command(cli.opc, ctx);
  }
  if (name == "provider-auth") {
    read_provider_auth_subcommand(*chosen, cli.provider_auth);
    return run_provider_auth_command(cli.provider_auth, ctx);
  }
  if (name == "update") return run_update_command(ctx);
  if (name == "domain-packs") return run_domain_packs_command(cli.domain_packs, ctx);
  if (name == "dashboard") return run_dashboard_command(*chosen, ctx);
  if (name == "ops") {
    read_ops_subcommand(*chosen, cli.ops);
    return run_ops_command(cli.ops, ctx);
  }
  if (name == "scheduled-tasks") {
    read_scheduled_tasks_subcommand(*chosen, cli.scheduled_tasks);
    return run_scheduled_tasks_command(cli.scheduled_tasks, ctx);
  }
  if (name == "live-artifacts") {
    read_live_artifacts_subcommand(*chosen, cli.grammar);
    return run_live_artifacts_command(cli.grammar.live_artifacts, ctx);
  }
  if (name == "video") {
    read_video_subcommand(*chosen, cli.grammar);
    return run_video_command(cli.grammar.video, ctx);
  }
  if (name == "runtime") {
    read_runtime_subcommand(*chosen, cli.runtime);
    return run_runtime_command(cli.runtime, ctx);
  }
  try {
    return run_help(*root, cli.help_path, io);
  } catch (const CLI::ParseError& e) {
    return report_parse_error(*root, e, args, io);
  }
}

}  // namespace nuvra::aux_bins::cli
