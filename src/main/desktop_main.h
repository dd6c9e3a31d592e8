// The desktop program's entry: its command line, the order in which it starts, the head-less
// modes it hands over to, and the windowed application on the shell.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "main/setup_hook.h"
#include "main/shell/shell.h"
#include "utils/error.h"

namespace nuvra::invoke {
class AppHandle;
class CommandTable;
}  // namespace nuvra::invoke
namespace nuvra::runtime {
class Runtime;
}

namespace nuvra::context {
struct ApplicationContext;
}  // namespace nuvra::context
namespace nuvra::wiring {
struct ManagedState;
}

namespace nuvra::desktop {

inline constexpr int kExitHeadlessDaemonFailure = 1;
inline constexpr int kExitPreparationFailure = 20;
inline constexpr int kExitQuiesceFailure = 21;
inline constexpr int kExitContextFailure = 101;
// A windowed start that stops: no context thread, or a shell that cannot be built.
inline constexpr int kExitStartupStopped = 1;

inline constexpr std::size_t kContextThreadStackBytes = 8 * 1024 * 1024;

inline constexpr std::string_view kLaunchAtLoginFlag = "--nuvra-launch-at-login";
inline constexpr std::string_view kBackgroundWorkFlag = "--nuvra-background-work";
inline constexpr std::string_view kJsonFlag = "--json";

enum class HeadlessMode {
  kPrepareRuntimePayload,
  kPrepareGatewayDaemon,
  kScheduledTasksRunOnce,
  kScheduledTasksDaemon,
  kManagedGatewayDaemon,
};

struct HeadlessModeFlag {
  HeadlessMode mode;
  std::string_view flag;
};

// In order of precedence: the first one present wins.
inline constexpr std::array<HeadlessModeFlag, 5> kHeadlessModes = {{
    {HeadlessMode::kPrepareRuntimePayload, "--prepare-runtime-payload"},
    {HeadlessMode::kPrepareGatewayDaemon, "--prepare-gateway-daemon"},
    {HeadlessMode::kScheduledTasksRunOnce, "--nuvra-scheduled-tasks-run-once"},
    {HeadlessMode::kScheduledTasksDaemon, "--nuvra-scheduled-tasks-daemon"},
    {HeadlessMode::kManagedGatewayDaemon, "--nuvra-managed-gateway-daemon"},
}};

// Exact match anywhere in the list (the program path included): same bytes, same length.
bool has_flag(std::span<const std::string> args, std::string_view flag);

std::optional<HeadlessMode> select_headless_mode(std::span<const std::string> args);

// The window-event hook of the shell: dropped files join the user-granted paths first, then
// every event, whatever its kind, goes on to the desktop lifecycle's handler.
void on_application_window_event(const std::function<void(shell::WindowEvent&)>& lifecycle,
                                 shell::WindowEvent& event);
// The desktop lifecycle's part: a close request of the main window may keep it open.
void handle_desktop_window_event(const std::shared_ptr<ShellAppHandle>& app,
                                 shell::WindowEvent& event);

DesktopLaunchOptions read_launch_options(std::span<const std::string> args,
                                         std::chrono::steady_clock::time_point started_at);

// What a mode writes and the code the process ends with.
struct ModeOutcome {
  int exit_code = 0;
  std::string out;
  std::string err;
};

// The installer quiesce mode, before anything else (logging included): nullopt when the
// arguments do not ask for it; otherwise its one JSON line and exit code (0 or 21).
std::optional<ModeOutcome> check_installer_quiesce(std::span<const std::string> args);

// The head-less modes: the runtime payload and gateway daemon preparations, the scheduled-task
// daemon (one scan, or the loop until the process is ended) and the managed gateway daemon.
ModeOutcome run_headless_mode(HeadlessMode mode, std::span<const std::string> args);

// "🚀 Nuvra 启动", with " [便携模式] root=<root>" for a portable installation.
std::string startup_banner(const std::optional<std::filesystem::path>& portable_root);

// Creates the storage roots; a failure is logged ("[StoragePlane] fresh-install layout
// initialization failed: ...") and start-up goes on.
void prepare_storage_layout();

// The upgrade steps of the configuration, in their order; each failure is logged as a warning
// ("[Upgrade] ...") and start-up goes on.
void run_upgrade_steps();

// Runs `work` on a new thread with a stack of `stack_bytes` and waits for it. Error
// "unable to create thread with 8MiB stack" when the thread cannot be started.
Status run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> work);

// The shell's invoke handler: turns a request into an invocation for the dispatcher, with the
// application from `app` (asked at each call). A call whose arguments are not JSON is
// rejected with the reader's error.
shell::InvokeHandler make_invoke_handler(std::function<std::shared_ptr<invoke::AppHandle>()> app,
                                         const invoke::CommandTable& table,
                                         runtime::Runtime& runtime, std::string application_scheme);

// Hands the wiring's managed states to the shell, in their order.
void register_managed_states(shell::ShellBuilder& builder,
                             std::span<const wiring::ManagedState> states);

// The windows the application context creates, as the program hands them to the shell, and
// the application's icon when it is installed beside the program.
shell::ShellConfig shell_config(const context::ApplicationContext& context);

// The whole program: `args` is every argument, the program path first. Returns the exit code.
int desktop_main(std::vector<std::string> args);

}  // namespace nuvra::desktop
