/*
 * Binds the installer's command names to their handlers and holds the few handlers too long to sit
 * inline. The rest pass their arguments on to the toolchain and install functions and hand back
 * what those return. Handlers that install or change something usually begin with the read-only
 * guard, named after the command, so a refusal returns before any work starts. Trouble reaches the
 * caller in two forms: an error Result, or an ordinary InstallResult whose success is false. What
 * the handlers share is the stored install settings, which one command saves, the region step
 * configures and the preflight reads, so the order of those calls matters.
 */
#include "commands/installer/installer_commands.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "commands/installer/cli_install.h"
#include "desktop_lifecycle/system_proxy.h"
#include "domain/install_settings/install_settings.h"
#include "domain/openclaw_install/install_failure_report.h"
#include "domain/openclaw_install/managed_install.h"
#include "domain/toolchain/agent_cli_install.h"
#include "domain/toolchain/environment_check.h"
#include "domain/toolchain/install_network.h"
#include "domain/toolchain/installer_doctor.h"
#include "domain/toolchain/installer_report.h"
#include "domain/toolchain/node_runtime.h"
#include "domain/toolchain/openclaw_update.h"
#include "domain/toolchain/region_profile.h"
#include "domain/toolchain/tool_installers.h"
#include "invoke/handler_frame.h"
#include "runtime_payload/paths.h"
#include "storage/manager_audit_log.h"
#include "storage/read_only_guard.h"
#include "tool_launch/extended_path.h"
#include "utils/logging.h"
#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::commands::installer {

namespace {

// The defaults are the "not detected" answer. The flag records that a proxy setting was read and
// is not worked out from the two addresses, so a reader should test each address on its own.
struct SystemProxyInfo {
  bool detected = false;
  std::optional<std::string> http_proxy;
  std::optional<std::string> https_proxy;
};
NUVRA_RECORD(SystemProxyInfo, "SystemProxyInfo", field("detected", &T::detected),
             field("httpProxy", &T::http_proxy), field("httpsProxy", &T::https_proxy));

namespace settings = domain::install_settings;
namespace toolchain = domain::toolchain;

// In a step, message is the text for a person and error is a fixed code that a caller can compare.
struct QuickSetupStep {
  std::string step;
  std::uint8_t progress = 0;
  std::string message;
  std::optional<std::string> error;
};
NUVRA_RECORD(QuickSetupStep, "QuickSetupStep", field("step", &T::step),
             field("progress", &T::progress), field("message", &T::message),
             field("error", &T::error));

// The environment status is filled in even when success is false, so the page can show the
// machine's state beside the refusal.
struct QuickSetupResult {
  bool success = false;
  std::vector<QuickSetupStep> steps;
  toolchain::EnvironmentStatus final_status;
};
NUVRA_RECORD(QuickSetupResult, "QuickSetupResult", field("success", &T::success),
             field("steps", &T::steps), field("finalStatus", &T::final_status));

// States that the settings were saved and also applied to this process's network environment, so
// it may be returned only after both steps are done.
inline constexpr std::string_view kSettingsSaved = "安装设置已保存，并已应用到当前进程网络环境";

// The guard, the conversion, the normalizing, the write and the proxy update run in this order,
// and a refused guard or a failed write returns at once. A failed write therefore leaves the
// process's proxy environment as it was.
Result<std::string> save_install_settings(settings::InstallSettingsInput input) {
  NUVRA_TRY(storage::guard_read_only_write("installer.save_install_settings"));
  settings::InstallSettings record = settings::from_input(std::move(input));
  // Changes the record in place before it is used, so the stored settings and the applied proxy
  // come from the same normalized values.
  settings::normalize_install_settings(record);
  NUVRA_TRY(settings::write_install_settings(record));
  // Must follow the write: applied earlier, a failed save would leave the process using a proxy
  // that was not stored.
  settings::apply_install_proxy_env(record);
  return std::string(kSettingsSaved);
}

// Prepares the install and then leaves the work and its result to run_install_openclaw_task. Only
// the guard can stop it before that call; the region step cannot.
Result<domain::openclaw_install::InstallResult> install_openclaw() {
  NUVRA_TRY(storage::guard_read_only_write("installer.install_openclaw"));
  NUVRA_LOG_INFO(settings::kLogTarget, "[安装OpenClaw] 开始安装 OpenClaw...");
  // Written after the guard and before the work, so a refused request adds no line here, while an
  // install that fails later still has its request on record.
  storage::append_manager_audit_line("installer.install_openclaw.request",
                                     "request=install_openclaw");
  // Runs before the task so that the install starts from region settings already in place. A
  // failure is only logged as a warning, and the install goes on.
  if (auto region = toolchain::configure_install_settings_from_region(); !region) {
    NUVRA_LOG_WARN(settings::kLogTarget, "[安装OpenClaw] 地域安装策略自动识别失败: {}",
                   region.error().text());
  }
  return domain::openclaw_install::run_install_openclaw_task();
}

// Installs nothing: an outside adapter is connected instead; the environment is still reported.
Result<QuickSetupResult> quick_setup_openclaw() {
  NUVRA_TRY(storage::guard_read_only_write("installer.quick_setup_openclaw"));
  storage::append_manager_audit_line("installer.quick_setup.request",
                                     "request=quick_setup_openclaw");
  // Returned as a normal value, so callers must look at success. The single step has progress 100
  // although nothing was set up: the number says the sequence is over, not that it worked. The
  // environment is checked while this result is built, after the audit line.
  return QuickSetupResult{
      .success = false,
      .steps = {{.step = "external_adapter_required",
                 .progress = 100,
                 .message = "Nuvra 社区版不再安装或初始化 OpenClaw Gateway；请在 App Connections "
                            "中显式连接外部 ACP 适配器。",
                 .error = "managed_openclaw_gateway_removed"}},
      .final_status = toolchain::check_environment()};
}

// Gathers three inputs, the environment, the stored settings and the network check, and lets
// build_install_preflight turn them into the checklist.
Result<toolchain::InstallPreflight> get_install_preflight() {
  // A failed region probe leaves the settings as they are and does not stop the checklist.
  (void)toolchain::configure_install_settings_from_region();
  const toolchain::EnvironmentStatus environment = toolchain::check_environment();
  // Loaded after the region step, so the checklist is built from the settings as that step left
  // them. Loading them first could show values that are already out of date.
  const settings::InstallSettings stored = settings::load_install_settings();
  const toolchain::InstallNetworkCheck network = toolchain::test_install_network();
  return toolchain::build_install_preflight(environment, stored, network);
}

// The program no longer sets up a gateway of its own; an outside adapter is connected instead.
Result<domain::openclaw_install::InstallResult> init_openclaw_config() {
  // In read-only mode the caller gets the guard's error instead of the refusal below.
  NUVRA_TRY(storage::guard_read_only_write("installer.init_openclaw_config"));
  // The refusal is a value with success false, not an error Result. Its error code is the same one
  // quick_setup_openclaw puts in its step, so a caller can treat both alike.
  return domain::openclaw_install::InstallResult{
      .success = false,
      .message = "Nuvra 不再初始化内置 OpenClaw Gateway。请显式连接外部 ACP 适配器。",
      .error = "managed_openclaw_gateway_removed"};
}

// Changes no access rights: creates the runtime directory and proves a file can be written.
Result<domain::openclaw_install::InstallResult> repair_runtime_permissions() {
  // Only a refused guard gives an error Result from here on; a directory that cannot be created or
  // written comes back as an InstallResult with success false.
  NUVRA_TRY(storage::guard_read_only_write("installer.repair_runtime_permissions"));
  const std::filesystem::path dir = runtime_payload::gateway_runtime_dir();
  std::error_code ec;
  // The error_code overload reports failure through ec instead of throwing. Its return value is
  // false for a directory that already exists, which is no failure, so ec is what gets tested.
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return domain::openclaw_install::InstallResult{
        .success = false,
        .message = "修复运行时目录权限失败",
        .error = fmt::format("创建目录失败: {}", ec.message())};
  }
  // A directory that already exists passes the creation step even if it refuses writes, hence this
  // second test. Its error field carries the path rather than a reason.
  if (!domain::openclaw_install::is_dir_writable(dir)) {
    return domain::openclaw_install::InstallResult{
        .success = false, .message = "运行时目录仍不可写", .error = dir.string()};
  }
  return domain::openclaw_install::InstallResult{.success = true,
                                                 .message = "运行时目录权限修复完成"};
}

}  // namespace

// Each registration is wrapped in NUVRA_TRY, so the first one that fails ends the function and the
// commands after it are not added. Apart from the tool installers in the loop below, the handlers
// capture nothing and so depend on no local of this function.
Status register_installer_commands(invoke::CommandTable& table) {
  // Never fails: no proxy, or one that cannot be read, is "not detected".
  NUVRA_TRY(invoke::add_blocking_command(
      table, "detect_system_proxy", "installer.detect_system_proxy", [] {
        SystemProxyInfo info;
        if (auto proxy = desktop_lifecycle::read_system_proxy()) {
          info.detected = true;
          info.http_proxy = proxy->http;
          info.https_proxy = proxy->https;
        }
        return info;
      }));
  NUVRA_TRY(invoke::add_blocking_command(table, "get_install_settings",
                                         "installer.get_install_settings",
                                         [] { return settings::load_install_settings(); }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "save_install_settings", "installer.save_install_settings",
      [](settings::InstallSettingsInput input) { return save_install_settings(std::move(input)); },
      invoke::json_arg<settings::InstallSettingsInput>("settings")));
  // Only reports a profile: the stored settings are handed to the probe and its answer is
  // returned. The next command configures the settings as well, which is why that one has a guard.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "detect_install_region_profile", "installer.detect_install_region_profile",
      []() -> Result<toolchain::InstallRegionProfile> {
        return toolchain::probe_install_region(settings::load_install_settings());
      }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "auto_configure_install_settings_by_region",
      "installer.auto_configure_install_settings_by_region",
      []() -> Result<toolchain::InstallRegionProfile> {
        NUVRA_TRY(
            storage::guard_read_only_write("installer.auto_configure_install_settings_by_region"));
        return toolchain::configure_install_settings_from_region();
      }));
  NUVRA_TRY(invoke::add_blocking_command(table, "install_openclaw", "installer.install_openclaw",
                                         [] { return install_openclaw(); }));
  // This command and the next are added as sync commands, which are given no operation name here.
  // The names appear only in the guards inside their handlers.
  NUVRA_TRY(invoke::add_sync_command(table, "init_openclaw_config",
                                     [] { return init_openclaw_config(); }));
  NUVRA_TRY(invoke::add_sync_command(table, "repair_runtime_permissions",
                                     [] { return repair_runtime_permissions(); }));
  // A read: no read-only guard, no log or audit line.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "read_install_openclaw_failure_report",
      "installer.read_install_openclaw_failure_report",
      [](std::string report_path) {
        return domain::openclaw_install::read_install_openclaw_failure_report(report_path);
      },
      invoke::json_arg<std::string>("reportPath")));
  NUVRA_TRY(invoke::add_blocking_command(table, "check_environment", "installer.check_environment",
                                         [] { return toolchain::check_environment(); }));
  NUVRA_TRY(invoke::add_blocking_command(table, "quick_setup_openclaw",
                                         "installer.quick_setup_openclaw",
                                         [] { return quick_setup_openclaw(); }));
  NUVRA_TRY(invoke::add_blocking_command(table, "test_install_network",
                                         "installer.test_install_network",
                                         [] { return toolchain::test_install_network(); }));
  NUVRA_TRY(invoke::add_blocking_command(table, "get_install_preflight",
                                         "installer.get_install_preflight",
                                         [] { return get_install_preflight(); }));
  NUVRA_TRY(invoke::add_blocking_command(table, "get_embedded_node_runtime_status",
                                         "installer.get_embedded_node_runtime_status",
                                         [] { return toolchain::embedded_node_runtime_status(); }));
  NUVRA_TRY(
      invoke::add_blocking_command(table, "run_installer_doctor", "installer.run_installer_doctor",
                                   [] { return toolchain::collect_installer_doctor_checks(); }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "import_embedded_node_runtime_from_dir",
      "installer.import_embedded_node_runtime_from_dir",
      [](std::string source_dir) -> Result<domain::openclaw_install::InstallResult> {
        NUVRA_TRY(
            storage::guard_read_only_write("installer.import_embedded_node_runtime_from_dir"));
        // Surrounding whitespace is removed first, so " /opt/node " is imported as "/opt/node". A
        // blank argument becomes an empty string and is still passed on, leaving the import to
        // answer for it.
        return toolchain::import_node_runtime_from_dir(std::string(trim(source_dir)));
      },
      invoke::json_arg<std::string>("sourceDir")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "import_embedded_node_runtime_from_archive",
      "installer.import_embedded_node_runtime_from_archive",
      [](std::string archive_path) -> Result<domain::openclaw_install::InstallResult> {
        NUVRA_TRY(
            storage::guard_read_only_write("installer.import_embedded_node_runtime_from_archive"));
        return toolchain::import_node_runtime_from_archive(std::string(trim(archive_path)));
      },
      invoke::json_arg<std::string>("archivePath")));
  // No read-only guard: the export writes only into the reports folder.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "export_installer_report", "installer.export_installer_report",
      [](std::optional<std::string> note) -> Result<std::string> {
        // An absent note is accepted and passed on as such. The export returns a filesystem path,
        // which is turned into a string because that is what this command answers with.
        NUVRA_TRY_LET(auto path, toolchain::export_installer_report(std::move(note)));
        return path.string();
      },
      invoke::json_arg<std::optional<std::string>>("note")));
  NUVRA_TRY(invoke::add_blocking_command(table, "check_openclaw_update",
                                         "installer.check_openclaw_update",
                                         [] { return toolchain::check_openclaw_update(); }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "update_openclaw", "installer.update_openclaw",
      []() -> Result<domain::openclaw_install::InstallResult> {
        NUVRA_TRY(storage::guard_read_only_write("installer.update_openclaw"));
        return toolchain::update_openclaw();
      }));
  // The JSON arguments fill the handler's parameters in the order they are listed, so agentId has
  // to stay ahead of packageSpec. Both are strings, and a swap would still compile.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "install_local_agent_cli", "installer.install_local_agent_cli",
      [](std::string agent_id,
         std::string package_spec) -> Result<domain::openclaw_install::InstallResult> {
        NUVRA_TRY(storage::guard_read_only_write("installer.install_local_agent_cli"));
        return toolchain::install_local_agent_cli(agent_id, package_spec);
      },
      invoke::json_arg<std::string>("agentId"), invoke::json_arg<std::string>("packageSpec")));
  using ToolInstall = domain::openclaw_install::InstallResult (*)(std::string_view);
  // The three tool installers have the same signature, so one loop registers them all and a
  // further tool of that shape needs only another row. They return a plain InstallResult, so a
  // failed install shows in its success field and only the guard produces an error Result.
  for (const auto& [name, install] :
       {std::pair<std::string_view, ToolInstall>{"install_git", toolchain::install_git},
        std::pair<std::string_view, ToolInstall>{"install_nodejs", toolchain::install_nodejs},
        std::pair<std::string_view, ToolInstall>{"install_python", toolchain::install_python}}) {
    // Builds the name used for both the registration and the guard, for example
    // "installer.install_git" from "install_git", so the two cannot drift apart.
    const std::string operation = fmt::format("installer.{}", name);
    // The handler captures operation and install by copy because it is called long after this pass
    // of the loop has ended. A reference to operation would then point to a destroyed string.
    NUVRA_TRY(invoke::add_blocking_command(
        table, std::string(name), operation,
        [operation, install]() -> Result<domain::openclaw_install::InstallResult> {
          NUVRA_TRY(storage::guard_read_only_write(operation));
          return install(runtime_payload::platform_os_name());
        }));
  }
  NUVRA_TRY(invoke::add_blocking_command(
      table, "open_install_terminal", "installer.open_install_terminal",
      [](std::string install_type) -> Result<std::string> {
        NUVRA_TRY(storage::guard_read_only_write("installer.open_install_terminal"));
        return toolchain::open_install_terminal(install_type);
      },
      invoke::json_arg<std::string>("installType")));
  // The page shows the PATH the install terminals and every other tool child are given.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "get_shell_extended_path", "installer.get_shell_extended_path",
      []() -> Result<std::string> { return tool_launch::get_shell_extended_path(); }));
  // Adds the commands of cli_install.h to the same table, so this one function registers the whole
  // family. A failure there is returned like those above.
  NUVRA_TRY(register_cli_install_commands(table));
  return ok();
}

// Describes the family for whoever assembles the command table. The states list is empty because
// the handlers share no object of their own and ask the called functions for current values each
// time.
invoke::CommandFamily installer_command_family() {
  return invoke::CommandFamily{
      .name = "installer",
      .register_commands = register_installer_commands,
      .states = {},
  };
}

}  // namespace nuvra::commands::installer
