// The desktop program's start-up in its fixed order: quiesce check, logging, banner, storage
// layout, head-less modes, managed states, the application context on its own thread, the
// shell with its setup hook and invoke handler, and the event loop until quit or a signal.
#include "main/desktop_main.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <linux/close_range.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "commands/cloud_account/account_readers.h"
#include "commands/cloud_account/device_session_refresh.h"
#include "commands/config/app_config.h"
#include "commands/config/channel_privacy.h"
#include "commands/config/managed_gateway.h"
#include "commands/config/settings_storage.h"
#include "commands/scheduled_tasks/daemon_loop.h"
#include "commands/service/gateway_start.h"
#include "desktop_lifecycle/background_wake.h"
#include "desktop_lifecycle/lifecycle_flags.h"
#include "desktop_lifecycle/quiesce_mode.h"
#include "desktop_lifecycle/usage_analytics.h"
#include "domain/chat_store/granted_attachment_paths.h"
#include "domain/connectors/secret_vault/secret_vault.h"
#include "invoke/command_table.h"
#include "invoke/dispatch.h"
#include "invoke/invocation.h"
#include "invoke/resolver.h"
#include "main/assets/embedded_assets.h"
#include "main/bridge_ports.h"
#include "main/command_line.h"
#include "main/context/application_context.h"
#include "main/context/grants.h"
#include "main/secondary_instance.h"
#include "main/shell/scheme_handler.h"
#include "main/shell/single_instance.h"
#include "main/shell/standin_ipc.h"
#include "platform/executable.h"
#include "runtime_payload/prepare_mode.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/package_identity.h"
#include "storage_plane/roots.h"
#include "tool_launch/gateway_launch.h"
#include "tool_launch/task_scheduler_daemon.h"
#include "utils/background_task.h"
#include "utils/blocking.h"
#include "utils/json_writer.h"
#include "utils/logging.h"
#include "utils/runtime.h"
#include "wiring/app_migrations.h"
#include "wiring/program_wiring.h"

namespace nuvra::desktop {

namespace fs = std::filesystem;

bool has_flag(std::span<const std::string> args, std::string_view flag) {
  for (const std::string& arg : args) {
    if (arg == flag) return true;
  }
  return false;
}

std::optional<HeadlessMode> select_headless_mode(std::span<const std::string> args) {
  for (const HeadlessModeFlag& entry : kHeadlessModes) {
    if (has_flag(args, entry.flag)) return entry.mode;
  }
  return std::nullopt;
}

void handle_desktop_window_event(const std::shared_ptr<ShellAppHandle>& app,
                                 shell::WindowEvent& event) {
  if (event.kind != shell::WindowEventKind::kCloseRequested || !app) return;
  if (desktop_lifecycle::handle_main_window_close_request(app, event.label)) event.prevent_close();
}

void on_application_window_event(const std::function<void(shell::WindowEvent&)>& lifecycle,
                                 shell::WindowEvent& event) {
  // Files the user handed over may be attached even from outside the attachment folders; they
  // are granted before anything else sees the drop.
  if (event.kind == shell::WindowEventKind::kFilesDropped)
    domain::chat_store::grant_dropped_paths({event.paths.begin(), event.paths.end()});
  if (lifecycle) lifecycle(event);
}

DesktopLaunchOptions read_launch_options(std::span<const std::string> args,
                                         std::chrono::steady_clock::time_point started_at) {
  return DesktopLaunchOptions{
      .started_at = started_at,
      .launch_at_login = has_flag(args, kLaunchAtLoginFlag),
      .background_work = has_flag(args, kBackgroundWorkFlag),
  };
}

std::optional<ModeOutcome> check_installer_quiesce(std::span<const std::string> args) {
  auto outcome = desktop_lifecycle::run_installer_quiesce_mode(args);
  if (!outcome) return std::nullopt;
  return ModeOutcome{.exit_code = outcome->exit_code, .out = std::move(outcome->line)};
}

namespace {

void wire_desktop_program() {
  for (const wiring::FamilyFailure& failure : wiring::wire_program(invoke::app_command_table())) {
    NUVRA_LOG_ERROR(kDesktopLogTarget, "[Startup] {} commands not registered: {}", failure.family,
                    failure.error);
  }
}

}  // namespace

ModeOutcome run_headless_mode(HeadlessMode mode, std::span<const std::string> args) {
  const bool json_output = has_flag(args, kJsonFlag);
  switch (mode) {
    case HeadlessMode::kPrepareRuntimePayload: {
      runtime_payload::PrepareOutcome prepared =
          runtime_payload::run_runtime_payload_prepare_mode(args);
      return ModeOutcome{prepared.exit_code, std::move(prepared.out), std::move(prepared.err)};
    }
    case HeadlessMode::kPrepareGatewayDaemon: {
      NUVRA_LOG_INFO(kDesktopLogTarget,
                     "[GatewayDaemon] Nuvra desktop binary entered installer prepare mode");
      auto prepared = tool_launch::install_gateway_daemon();
      if (!prepared) {
        ModeOutcome outcome{.exit_code = kExitPreparationFailure};
        if (json_output) {
          outcome.out = "{\"supported\":true,\"started\":false,\"error\":" +
                        json::string_text(prepared.error().text()) + "}\n";
        } else {
          outcome.err = "gateway daemon prepare failed: " + prepared.error().text() + "\n";
        }
        return outcome;
      }
      ModeOutcome outcome{.exit_code = 0};
      if (json_output) {
        outcome.out = to_json_text(*prepared, json::Style::kPretty) + "\n";
      } else if (prepared->supported) {
        outcome.out = fmt::format("gateway daemon ready method={} started={} detail={}\n",
                                  prepared->method, prepared->started, prepared->detail);
      } else {
        outcome.out = "gateway daemon skipped: " + prepared->detail + "\n";
      }
      return outcome;
    }
    case HeadlessMode::kScheduledTasksRunOnce:
    case HeadlessMode::kScheduledTasksDaemon: {
      const bool once = mode == HeadlessMode::kScheduledTasksRunOnce;
      NUVRA_LOG_INFO(kDesktopLogTarget, "{}",
                     once ? "[ScheduledTasks] Nuvra desktop binary entered one-shot scheduler mode"
                          : "[ScheduledTasks] Nuvra desktop binary entered OS daemon mode");
      // A run is the same run whichever program ticks it: wired as a normal start is.
      wire_desktop_program();
      // The daemon starts none of the start-up tasks: its wiring is complete here.
      wiring::report_installed_hooks("nuvra_desktop_scheduled_tasks");
      if (Status ran = commands::scheduled_tasks::run_scheduled_task_daemon(once); !ran) {
        NUVRA_LOG_ERROR(kDesktopLogTarget, "[ScheduledTasks] daemon failed: {}", ran.error());
        return ModeOutcome{.exit_code = kExitHeadlessDaemonFailure};
      }
      return ModeOutcome{.exit_code = 0};
    }
    case HeadlessMode::kManagedGatewayDaemon: {
      NUVRA_LOG_INFO(kDesktopLogTarget,
                     "[GatewayDaemon] Nuvra desktop binary entered managed gateway daemon mode");
      if (Status ran = commands::service::run_managed_gateway_daemon(); !ran) {
        NUVRA_LOG_ERROR(kDesktopLogTarget, "[GatewayDaemon] daemon failed: {}", ran.error());
        return ModeOutcome{.exit_code = kExitHeadlessDaemonFailure};
      }
      return ModeOutcome{.exit_code = 0};
    }
  }
  return ModeOutcome{.exit_code = kExitHeadlessDaemonFailure};
}

std::string startup_banner(const std::optional<fs::path>& portable_root) {
  std::string banner = "🚀 Nuvra 启动";
  if (portable_root) banner += " [便携模式] root=" + portable_root->string();
  return banner;
}

// A scheduled-task daemon never makes its data directory again: started after the folder went,
// or finding it gone between the start-up steps, it stops before a step would lay it out anew.
bool daemon_data_dir_gone(std::span<const std::string> args) {
  if (select_headless_mode(args) != HeadlessMode::kScheduledTasksDaemon) return false;
  Status held = commands::scheduled_tasks::hold_daemon_data_dir();
  if (held) return false;
  NUVRA_LOG_ERROR(kDesktopLogTarget, "[ScheduledTasks] daemon failed: {}", held.error());
  return true;
}

namespace {

// Why the data directory cannot be made, in one sentence; none when nothing stands in its way.
std::optional<std::string> why_the_data_dir_cannot_be_made() {
  auto resolved = storage_plane::resolve_data_dir();
  if (!resolved) return std::nullopt;
  const fs::path dir = *resolved;
  std::error_code ec;
  // The nearest of the folder and those above it that exists decides: a file there stops it.
  fs::path at = dir;
  while (!fs::exists(fs::symlink_status(at, ec)) && at.has_relative_path()) at = at.parent_path();
  if (fs::exists(fs::symlink_status(at, ec)) && !fs::is_directory(fs::status(at, ec))) {
    if (at == dir) {
      return fmt::format("The data directory {} cannot be used: it is a file, not a folder.",
                         dir.string());
    }
    return fmt::format("The data directory {} cannot be made: {} is a file, not a folder.",
                       dir.string(), at.string());
  }
  // Nothing is made here: a scheduled-task daemon must not make a removed data directory again.
  if (at != dir && fs::is_directory(fs::status(at, ec)) && ::access(at.c_str(), W_OK | X_OK) != 0) {
    return fmt::format("The data directory {} cannot be made: {} is not yours to write in.",
                       dir.string(), at.string());
  }
  return std::nullopt;
}

}  // namespace

void prepare_storage_layout() {
  if (Status laid_out = storage_plane::prepare_storage_plane_layout(); !laid_out) {
    NUVRA_LOG_ERROR(kDesktopLogTarget,
                    "[StoragePlane] fresh-install layout initialization failed: {}",
                    laid_out.error());
  }
}

void run_upgrade_steps() {
  // The first step is the cloud account's; its code is otherwise installed only with the
  // command families, after these steps, and the step would find no account to clear.
  commands::cloud_account::install_cloud_managed_gateway_account();
  // Every mode reads the account where the libraries below it look for one.
  commands::cloud_account::install_cloud_account_readers();
  if (Result<bool> cleared = commands::config::clear_unmarked_legacy_cloud_session(); !cleared) {
    NUVRA_LOG_WARN(kDesktopLogTarget, "[Upgrade] 云登录会话清理失败: {}", cleared.error());
  }
  if (Result<bool> sanitized = commands::config::sanitize_migrated_channel_privacy(); !sanitized) {
    NUVRA_LOG_WARN(kDesktopLogTarget, "[Upgrade] Legacy 渠道隐私信息清理失败: {}",
                   sanitized.error());
  }
  if (Result<bool> repaired = commands::config::repair_gateway_default_config(); !repaired) {
    NUVRA_LOG_WARN(kDesktopLogTarget, "[Upgrade] Gateway 默认配置修复失败: {}", repaired.error());
  }
  commands::config::migrate_identity_settings();
}

namespace {

extern "C" void* run_thread_work(void* arg) {
  auto* work = static_cast<std::function<void()>*>(arg);
  try {
    (*work)();
  } catch (...) {
    // The work reports through its own result; nothing may unwind past the thread.
  }
  return nullptr;
}

}  // namespace

Status run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> work) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return fail("unable to create thread with 8MiB stack");
  pthread_t thread;
  const bool created = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
                       pthread_create(&thread, &attr, run_thread_work, &work) == 0;
  pthread_attr_destroy(&attr);
  if (!created) return fail("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  return ok();
}

shell::InvokeHandler make_invoke_handler(std::function<std::shared_ptr<invoke::AppHandle>()> app,
                                         const invoke::CommandTable& table,
                                         runtime::Runtime& runtime,
                                         std::string application_scheme) {
  return [app = std::move(app), &table, &runtime, scheme = std::move(application_scheme)](
             shell::InvokeRequest request, shell::InvokeReply reply) {
    std::shared_ptr<invoke::AppHandle> handle = app();
    if (!handle) {
      reply.reject_text("the application is not ready");
      return;
    }
    invoke::Payload payload;
    std::optional<std::string> doubled_key_text;
    if (auto* text = std::get_if<std::string>(&request.args)) {
      Result<invoke::Payload> parsed = invoke::payload_from_json_text(*text, &doubled_key_text);
      if (!parsed) {
        reply.reject_text(parsed.error().text());
        return;
      }
      payload = std::move(*parsed);
    } else {
      payload = std::move(std::get<std::vector<std::uint8_t>>(request.args));
    }
    const bool local = invoke::is_local_origin(request.origin, scheme);
    invoke::Invocation invocation{
        .command = request.command,
        .payload = std::move(payload),
        .resolver = invoke::Resolver(request.command,
                                     [reply](invoke::Answer answer) {
                                       if (answer.raw) {
                                         reply.resolve_raw(std::move(*answer.raw));
                                       } else {
                                         reply(answer.ok, std::move(answer.json));
                                       }
                                     }),
        .webview = {.label = request.window_label, .window_label = request.window_label},
        .access = {.origin = std::move(request.origin), .local = local},
        .app = *handle,
        .doubled_key_text = std::move(doubled_key_text),
    };
    invoke::dispatch_invoke_command(std::move(invocation), table, runtime);
  };
}

namespace {

// SIGINT and SIGTERM end the event loop cleanly. The handler only writes the signal number
// to a pipe; a thread of ours reads it and asks the shell to quit. No signal mask is changed,
// so programs started later inherit the defaults.
int g_signal_pipe_write = -1;

extern "C" void on_termination_signal(int signal_number) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal_number);
  [[maybe_unused]] ssize_t written = ::write(g_signal_pipe_write, &byte, 1);
  errno = saved;
}

class TerminationSignals {
 public:
  explicit TerminationSignals(std::function<void(int)> on_signal) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      NUVRA_LOG_WARN(kDesktopLogTarget,
                     "[DesktopLifecycle] cannot watch for termination signals: pipe failed");
      return;
    }
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    g_signal_pipe_write = write_fd_;
    thread_ = std::thread([this, on_signal = std::move(on_signal)] {
      unsigned char byte = 0;
      while (true) {
        const ssize_t n = ::read(read_fd_, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || byte == 0) return;
        NUVRA_LOG_INFO(kDesktopLogTarget, "[DesktopLifecycle] received {}; quitting",
                       byte == SIGINT ? "SIGINT" : "SIGTERM");
        on_signal(byte);
      }
    });
    struct sigaction action = {};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &old_int_);
    ::sigaction(SIGTERM, &action, &old_term_);
    installed_ = true;
  }

  ~TerminationSignals() {
    if (installed_) {
      ::sigaction(SIGINT, &old_int_, nullptr);
      ::sigaction(SIGTERM, &old_term_, nullptr);
    }
    if (write_fd_ >= 0) {
      const unsigned char stop = 0;
      [[maybe_unused]] ssize_t written = ::write(write_fd_, &stop, 1);
    }
    if (thread_.joinable()) thread_.join();
    g_signal_pipe_write = -1;
    if (read_fd_ >= 0) ::close(read_fd_);
    if (write_fd_ >= 0) ::close(write_fd_);
  }

  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
  bool installed_ = false;
  struct sigaction old_int_ = {};
  struct sigaction old_term_ = {};
  std::thread thread_;
};

// Where a quit request goes: the shell once it exists, else kept until it does.
class QuitTarget {
 public:
  void request() {
    std::lock_guard lock(mutex_);
    requested_ = true;
    if (shell_ != nullptr) shell_->quit(0);
  }
  void attach(shell::Shell* shell) {
    std::lock_guard lock(mutex_);
    shell_ = shell;
    if (shell_ != nullptr && requested_) shell_->quit(0);
  }

 private:
  std::mutex mutex_;
  shell::Shell* shell_ = nullptr;
  bool requested_ = false;
};

void write_out(const ModeOutcome& outcome) {
  if (!outcome.out.empty()) {
    std::fwrite(outcome.out.data(), 1, outcome.out.size(), stdout);
    std::fflush(stdout);
  }
  if (!outcome.err.empty()) {
    std::fwrite(outcome.err.data(), 1, outcome.err.size(), stderr);
    std::fflush(stderr);
  }
}

// The path after --standin-ipc, when the flag is given with one.
std::optional<std::string> standin_ipc_path(std::span<const std::string> args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == shell::kStandinIpcFlag) return args[i + 1];
  }
  return std::nullopt;
}

// The working directory as text, for a hand-off.
std::string current_dir_text() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// The data directory this launch opens, written as the running instance compares it.
fs::path launch_data_dir() {
  auto dir = storage_plane::resolve_data_dir();
  return dir ? storage_plane::data_dir_identity(*dir) : fs::path();
}

// A second launch ends at once; without a word it would look like a start that did nothing,
// and a launch for another data directory would pass the running window off as that folder's.
// A launch for another data directory did not do what was asked: false.
bool say_what_the_running_one_shows(const fs::path& asked, const std::vector<std::string>& args) {
  const std::optional<fs::path> running = shell::SingleInstance::running_data_dir();
  if (running && !asked.empty() && storage_plane::data_dir_identity(*running) != asked) {
    std::printf(
        "Nuvra is already open with the data directory %s, so that window is shown.\n"
        "Only one Nuvra runs at a time: quit it first to open %s.\n",
        running->c_str(), asked.c_str());
    std::fflush(stdout);
    return false;
  } else if (std::any_of(args.begin(), args.end(),
                         [](const std::string& arg) { return is_product_url(arg); })) {
    std::printf(
        "Nuvra was already running with this data directory, so the link was handed to it.\n");
  } else {
    std::printf(
        "Nuvra was already running with this data directory, so its window was brought "
        "forward.\n");
  }
  std::fflush(stdout);
  return true;
}

// One instance per user; a later launch hands its arguments over and ends with the exit code
// given here, before it has made anything in the data directory it asked for.
std::expected<std::unique_ptr<shell::SingleInstance>, int> take_single_instance(
    const std::vector<std::string>& args) {
  const fs::path data_dir = launch_data_dir();
  auto acquired = shell::SingleInstance::acquire({args, current_dir_text()}, data_dir);
  if (!acquired) {
    std::fprintf(stderr, "%s\n", acquired.error().text().c_str());
    return std::unexpected(kExitStartupStopped);
  }
  if (!*acquired) {
    return std::unexpected(say_what_the_running_one_shows(data_dir, args) ? 0
                                                                          : kExitStartupStopped);
  }
  return std::move(*acquired);
}

// Whether a `nuvra:` link is among the arguments after the program's name.
bool has_link_argument(const std::vector<std::string>& args) {
  return std::any_of(args.begin() + (args.empty() ? 0 : 1), args.end(),
                     [](const std::string& arg) { return is_product_url(arg); });
}

// A desktop the system started for a link (a link opened anywhere, or the work bar's hand-off)
// has no terminal of its own: its standard error is that of whoever opened the link, or
// nothing. Its log, and what the programs it starts print, then go where `make run` puts them
// and `nuvra logs` reads them, so they are there for the user to read.
void keep_link_launch_log(const std::vector<std::string>& args) {
  if (!has_link_argument(args)) return;
  // Nothing of the opener's terminal is kept: it reads nothing and is written nothing.
  if (const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); null_fd >= 0) {
    (void)::dup2(null_fd, STDIN_FILENO);
    ::close(null_fd);
  }
  const fs::path logs = storage_plane::observability_dir() / "logs";
  std::error_code ec;
  fs::create_directories(logs, ec);
  const fs::path file = logs / "stderr.log";
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    NUVRA_LOG_WARN(kDesktopLogTarget, "[Startup] the log cannot go to {}: {}", file.string(),
                   std::strerror(errno));
    return;
  }
  std::fflush(stderr);
  std::fflush(stdout);
  // The copies on descriptors 1 and 2 are inherited by the programs the desktop starts.
  const bool moved =
      ::dup2(fd, STDOUT_FILENO) == STDOUT_FILENO && ::dup2(fd, STDERR_FILENO) == STDERR_FILENO;
  const int dup_errno = errno;
  ::close(fd);
  if (!moved) {
    NUVRA_LOG_WARN(kDesktopLogTarget, "[Startup] the log cannot go to {}: {}", file.string(),
                   std::strerror(dup_errno));
    return;
  }
  // The lines before this one went to the old standard error; the banner opens this run here.
  NUVRA_LOG_INFO(kDesktopLogTarget, "{}", startup_banner(storage_plane::portable_root()));
}

// Starts the program again in this process with the same arguments. Every descriptor is
// closed on the exec, so the new image finds the instance lock, the test channel's socket and
// the databases free.
void relaunch_self(const std::vector<std::string>& args) {
  auto exe = platform::current_executable_path();
  if (!exe || args.empty()) {
    NUVRA_LOG_ERROR(kDesktopLogTarget, "[DesktopLifecycle] relaunch failed: {}",
                    exe ? std::string("no arguments") : exe.error().text());
    return;
  }
  std::fflush(nullptr);
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(exe->c_str(), argv.data());
  NUVRA_LOG_ERROR(kDesktopLogTarget, "[DesktopLifecycle] relaunch failed: {}",
                  std::strerror(errno));
}

// The windowed application, from the managed states to the end of the event loop.
int run_windowed(const std::vector<std::string>& args, const DesktopLaunchOptions& options,
                 const std::optional<std::string>& ipc_path,
                 std::unique_ptr<shell::SingleInstance> instance) {
  // Watched from here on, so a signal that comes while the shell is still being built is
  // kept and ends the loop as soon as it exists.
  QuitTarget quit_target;
  TerminationSignals signals([&quit_target](int) { quit_target.request(); });

  wire_desktop_program();
  shell::ShellBuilder builder;
  register_managed_states(builder, wiring::create_managed_states());
  // The outside test channel plays the web interface of a head-less shell.
  std::unique_ptr<shell::StandinIpcServer> ipc;
  if (ipc_path) {
    auto listening = shell::StandinIpcServer::listen(*ipc_path);
    if (!listening) {
      std::fprintf(stderr, "%s\n", listening.error().text().c_str());
      return kExitStartupStopped;
    }
    ipc = std::move(*listening);
    builder.kind(shell::ShellKind::kHeadless)
        .event_sink(
            [server = ipc.get()](const shell::EmittedEvent& event) { server->broadcast(event); });
  }

  std::optional<Result<context::ApplicationContext>> built;
  if (Status thread = run_on_thread_with_stack(
          kContextThreadStackBytes,
          [&built] {
            built.emplace(context::build_application_context(assets::embedded_asset_provider()));
          });
      !thread) {
    std::fprintf(stderr, "%s\n", thread.error().text().c_str());
    return kExitStartupStopped;
  }
  if (!built || !*built) {
    std::fprintf(stderr, "the generated application context failed during its creation: %s\n",
                 built ? built->error().text().c_str() : "its thread ended without a result");
    return kExitContextFailure;
  }
  const context::ApplicationContext context = std::move(**built);

  auto app = std::make_shared<std::shared_ptr<ShellAppHandle>>();
  const context::GrantTable& grants =
      context.grants != nullptr ? *context.grants : context::application_grants();
  // A packaged installation gets no autostart entry (nor an updater).
  if (!storage_plane::current_package_family()) {
    builder.autostart(shell::AutostartConfig{{std::string(kLaunchAtLoginFlag)}});
  }
  // Usage analytics, when the build has its settings; delivered every minute and at exit.
  if (auto analytics = desktop_lifecycle::built_in_analytics_config()) {
    auto client = std::make_shared<desktop_lifecycle::UsageAnalyticsClient>(*analytics);
    builder.manage(client);
    (void)start_background_task_once(
        "aptabase-flush", std::chrono::seconds(60), [client] { return client->flush(); },
        "[Telemetry] analytics delivery failed: ");
  }
  builder.launch_args(args).on_window_event([app](shell::Shell&, shell::WindowEvent& event) {
    on_application_window_event(
        [app](shell::WindowEvent& e) { handle_desktop_window_event(*app, e); }, event);
  });
  builder.config(shell_config(context))
      .assets(std::make_shared<const assets::AssetResolver>(context.asset_resolver()))
      .access_check(context::invoke_access_check(grants))
      .setup([app, options](shell::Shell& shell) {
        *app = std::make_shared<ShellAppHandle>(shell);
        return run_desktop_setup(shell, *app, options);
      })
      .invoke_handler(make_invoke_handler([app] { return *app; }, invoke::app_command_table(),
                                          runtime::Runtime::shared(),
                                          std::string(context::kApplicationScheme)));

  auto shell = builder.build();
  if (!shell) {
    std::fprintf(stderr, "运行应用失败: %s\n", shell.error().text().c_str());
    return kExitStartupStopped;
  }
  if ((*shell)->headless()) {
    NUVRA_LOG_INFO(kDesktopLogTarget,
                   "[DesktopLifecycle] no display: running without a window until SIGINT or "
                   "SIGTERM");
  }

  // The deep-link facility makes this program the desktop's handler of its links, so a link
  // opened anywhere reaches it; nobody waits for it.
  (void)run_blocking(
      "deep_link_scheme_register",
      [] { return shell::register_scheme_handler(context::kDeepLinkScheme); },
      [](Status registered) {
        if (!registered) {
          NUVRA_LOG_WARN(kDesktopLogTarget, "[DeepLink] the {}: scheme was not registered: {}",
                         context::kDeepLinkScheme, registered.error());
        }
      });

  quit_target.attach(shell->get());
  if (ipc) ipc->attach(shell->get());
  // Hand-offs that came during start-up are delivered now, in order.
  instance->attach([app](shell::SecondLaunch launch) {
    if (*app) forward_secondary_instance(*app, launch.argv, launch.cwd);
  });
  const int exit_code = (*shell)->run();
  instance->stop();
  if (ipc) ipc->stop();
  quit_target.attach(nullptr);
  end_desktop_work(shell->get(), app->get());
  if (desktop_lifecycle::app_relaunch_requested()) relaunch_self(args);
  return exit_code;
}

}  // namespace

void register_managed_states(shell::ShellBuilder& builder,
                             std::span<const wiring::ManagedState> states) {
  for (const wiring::ManagedState& state : states) {
    builder.manage_erased(state.declared.type, state.value);
  }
}

shell::ShellConfig shell_config(const context::ApplicationContext& context) {
  shell::ShellConfig config;
  config.scheme = std::string(context::kApplicationScheme);
  config.link_scheme = std::string(context::kDeepLinkScheme);
  for (const context::WindowConfig& window : context.config.app.windows) {
    if (!window.create) continue;
    config.windows.push_back(shell::WindowConfig{
        .label = window.label,
        .title = window.title,
        .width = static_cast<int>(window.width),
        .height = static_cast<int>(window.height),
        .min_width = static_cast<int>(window.min_width.value_or(0)),
        .min_height = static_cast<int>(window.min_height.value_or(0)),
        .center = window.center,
        .resizable = window.resizable,
        .visible = window.visible,
        .url = window.url,
    });
  }
  // Installed beside the program with its other resources.
  if (auto program = platform::current_executable_path()) {
    const std::filesystem::path icon = program->parent_path() / "resources" / "icons" / "nuvra.png";
    std::error_code ec;
    if (std::filesystem::is_regular_file(icon, ec)) config.icon = icon.string();
  }
  return config;
}

int desktop_main(std::vector<std::string> args) {
  if (auto quiesce = check_installer_quiesce(args)) {
    write_out(*quiesce);
    return quiesce->exit_code;
  }
  // Help and version are answered before any file is touched.
  if (auto answer = answer_command_line(args)) {
    write_out(ModeOutcome{.exit_code = answer->exit_code, .out = std::move(answer->out)});
    return answer->exit_code;
  }
  const auto started_at = std::chrono::steady_clock::now();

  log::init_from_env();
  // A desktop started for a link opens its log file with the banner (below), not the terminal
  // of whoever opened the link.
  const bool window_launch = !select_headless_mode(args);
  if (!window_launch || !has_link_argument(args)) {
    NUVRA_LOG_INFO(kDesktopLogTarget, "{}", startup_banner(storage_plane::portable_root()));
  }
  // Takes the vault pass phrase out of the environment before any child can inherit it.
  (void)domain::connectors::secret_vault::init_connection_vault_session();
  // A clash is kept by the list and fails every open of app.db with its text.
  if (Status migrations = wiring::register_all_app_migrations(); !migrations) {
    NUVRA_LOG_ERROR(kDesktopLogTarget, "[Startup] app.db migration list refused: {}",
                    migrations.error());
  }

  // A window's launch learns first whether a desktop already runs.
  std::unique_ptr<shell::SingleInstance> instance;
  if (window_launch) {
    auto taken = take_single_instance(args);
    if (!taken) return taken.error();
    instance = std::move(*taken);
    keep_link_launch_log(args);
    // From here on this desktop's log is written where the data directory keeps it (what
    // `make run` waits for before it names that log).
    if (auto dir = storage_plane::resolve_data_dir()) {
      NUVRA_LOG_INFO(kDesktopLogTarget, "[Startup] this desktop holds the data directory {}",
                     dir->string());
    }
  }

  // A data directory that cannot be made is said once, in one sentence before the failures it
  // causes; every refused call carries it too, so the window says it as well.
  if (std::optional<std::string> why = why_the_data_dir_cannot_be_made()) {
    NUVRA_LOG_ERROR(kDesktopLogTarget, "{}", *why);
    invoke::set_rejection_preface(*why);
  }

  if (daemon_data_dir_gone(args)) return kExitHeadlessDaemonFailure;
  prepare_storage_layout();
  if (daemon_data_dir_gone(args)) return kExitHeadlessDaemonFailure;
  run_upgrade_steps();

  const DesktopLaunchOptions options = read_launch_options(args, started_at);
  if (auto mode = select_headless_mode(args)) {
    // The daemon's gateway goes with it: SIGINT or SIGTERM ask the gateway to end, and the
    // daemon returns as it exits.
    std::optional<TerminationSignals> daemon_signals;
    if (*mode == HeadlessMode::kManagedGatewayDaemon) {
      daemon_signals.emplace([](int) { tool_launch::request_gateway_daemon_stop(); });
    }
    ModeOutcome outcome = run_headless_mode(*mode, args);
    write_out(outcome);
    return outcome.exit_code;
  }
  if (Status bridge = check_msix_bridge_ports(); !bridge) {
    std::fprintf(stderr, "%s\n", msix_bridge_conflict_message(bridge.error()).c_str());
    return kExitStartupStopped;
  }
  return run_windowed(args, options, standin_ipc_path(args), std::move(instance));
}

}  // namespace nuvra::desktop
