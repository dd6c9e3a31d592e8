// The daemon scheme's formats and building blocks, and the gateway daemon.
#include "tool_launch/task_scheduler_daemon.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/core.h>

#include "platform/environment.h"
#include "platform/process.h"
#include "storage/atomic_file.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/package_identity.h"
#include "tool_launch/gateway_launch.h"
#include "tool_launch/openclaw.h"
#include "utils/text.h"

namespace nuvra::tool_launch {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTaskNamespace = "http://schemas.microsoft.com/windows/2004/02/mit/task";
constexpr std::string_view kGatewayDescription = "Nuvra embedded OpenClaw gateway daemon";
constexpr std::string_view kGatewayTokenVariable = "OPENCLAW_GATEWAY_TOKEN";

DaemonReport unsupported_report(std::string_view method, std::string_view detail) {
  return DaemonReport{.supported = false,
                      .method = std::string(method),
                      .installed = false,
                      .started = false,
                      .repaired = false,
                      .detail = std::string(detail)};
}

std::string trimmed(std::string_view text) { return std::string(trim(text)); }

}  // namespace

DaemonReport direct_process_report(std::string_view detail) {
  return unsupported_report("direct_process", detail);
}

DaemonReport app_process_report(std::string_view detail) {
  return unsupported_report("app_process", detail);
}

std::string powershell_single_quote(std::string_view text) {
  std::string out = "'";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'') {
      out += "''";
      continue;
    }
    // U+2018..U+201B: E2 80 98..9B.
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      const std::string_view quote = text.substr(i, 3);
      out.append(quote);
      out.append(quote);
      i += 2;
      continue;
    }
    out += c;
  }
  out += "'";
  return out;
}

Result<std::string> run_schtasks(const std::vector<std::string>& args) {
  platform::SpawnRequest request{.program = "schtasks", .args = args};
  request.creation_flags = platform::kCreateNoWindow;
  auto run = platform::run_captured(request, std::nullopt);
  if (!run) return fail("执行 schtasks 失败: {}", run.error().message);
  if (run->status.success()) return trimmed(utf8_lossy(run->out));
  const std::string err = trimmed(utf8_lossy(run->err));
  if (!err.empty()) return fail(err);
  return fail(trimmed(utf8_lossy(run->out)));
}

Result<bool> write_file_if_changed(const fs::path& path, std::string_view content, bool secret) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail("创建目录失败({}): {}", path.parent_path().string(), ec.message());
  }
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream text;
      text << in.rdbuf();
      const std::string stored = text.str();
      if (is_valid_utf8(stored) && stored == content) {
        if (secret) {
          if (Status narrowed = storage::keep_secret_file_private(path); !narrowed) {
            return fail("写入文件失败({}): {}", path.string(), narrowed.error().text());
          }
        }
        return false;
      }
    }
  }
  // One rename: a reader (the Task Scheduler, a start) never meets half a script.
  if (Status written = secret ? storage::write_secret_file_atomic(path, content)
                              : storage::write_file_atomic(path, content);
      !written) {
    return fail("写入文件失败({}): {}", path.string(), written.error().text());
  }
  return true;
}

std::string resolve_task_principal() {
  platform::SpawnRequest request{.program = "whoami"};
  request.creation_flags = platform::kCreateNoWindow;
  auto run = platform::run_captured(request, std::chrono::seconds(10));
  if (run && run->status.success()) {
    std::string name = trimmed(utf8_lossy(run->out));
    if (!name.empty()) return name;
  }
  std::string user = "User";
  if (auto value = platform::env_raw_text("USERNAME")) user = *value;
  if (auto domain = platform::env_raw_text("USERDOMAIN"); domain && !is_blank(*domain)) {
    return *domain + "\\" + user;
  }
  return user;
}

bool os_daemon_supported() {
  return !storage_plane::portable_root() && !storage_plane::current_package_family();
}

std::string build_daemon_start_script(const TaskDaemonDefinition& definition) {
  std::vector<std::string> lines;
  lines.emplace_back("$ErrorActionPreference = 'Stop'");
  lines.push_back("Set-Location " + powershell_single_quote(definition.working_dir));
  // std::map orders its names byte by byte, as the script's lines must be.
  for (const auto& [name, value] : definition.env) {
    if (name == kGatewayTokenVariable && definition.gateway_token_config) {
      lines.push_back(fmt::format(
          "$env:{} = (Get-Content -Raw -LiteralPath {} | ConvertFrom-Json).gateway.auth.token",
          name, powershell_single_quote(*definition.gateway_token_config)));
      continue;
    }
    lines.push_back(fmt::format("$env:{} = {}", name, powershell_single_quote(value)));
  }
  std::string command = "& " + powershell_single_quote(definition.program);
  for (const std::string& arg : definition.args) command += " " + powershell_single_quote(arg);
  command += " >> " + powershell_single_quote(definition.stdout_log);
  command += " 2>> " + powershell_single_quote(definition.stderr_log);
  lines.push_back(std::move(command));
  lines.emplace_back("exit $LASTEXITCODE");
  std::string script;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) script += "\r\n";
    script += lines[i];
  }
  return script;
}

std::string build_daemon_task_xml(const TaskDaemonDefinition& definition,
                                  std::string_view principal, std::string_view script_path) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<Task version=\"1.4\" xmlns=\"{}\">\n"
      "  <RegistrationInfo>\n"
      "    <Author>Nuvra</Author>\n"
      "    <Description>{}</Description>\n"
      "    <URI>{}</URI>\n"
      "  </RegistrationInfo>\n"
      "  <Triggers>\n"
      "    <LogonTrigger>\n"
      "      <Enabled>true</Enabled>\n"
      "    </LogonTrigger>\n"
      "  </Triggers>\n"
      "  <Principals>\n"
      "    <Principal id=\"Author\">\n"
      "      <UserId>{}</UserId>\n"
      "      <LogonType>InteractiveToken</LogonType>\n"
      "      <RunLevel>LeastPrivilege</RunLevel>\n"
      "    </Principal>\n"
      "  </Principals>\n"
      "  <Settings>\n"
      "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
      "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
      "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
      "    <AllowHardTerminate>true</AllowHardTerminate>\n"
      "    <StartWhenAvailable>true</StartWhenAvailable>\n"
      "    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\n"
      "    <Enabled>true</Enabled>\n"
      "    <Hidden>false</Hidden>\n"
      "    <RunOnlyIfIdle>false</RunOnlyIfIdle>\n"
      "    <WakeToRun>false</WakeToRun>\n"
      "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n"
      "    <RestartOnFailure>\n"
      "      <Interval>PT1M</Interval>\n"
      "      <Count>999</Count>\n"
      "    </RestartOnFailure>\n"
      "  </Settings>\n"
      "  <Actions Context=\"Author\">\n"
      "    <Exec>\n"
      "      <Command>powershell.exe</Command>\n"
      "      <Arguments>-NoProfile -ExecutionPolicy Bypass -File &quot;{}&quot;</Arguments>\n"
      "      <WorkingDirectory>{}</WorkingDirectory>\n"
      "    </Exec>\n"
      "  </Actions>\n"
      "</Task>\n",
      kTaskNamespace, definition.description, xml_escape(definition.task_name),
      xml_escape(principal), xml_escape(script_path), xml_escape(definition.working_dir));
}

Result<DaemonReport> register_task_daemon(const TaskDaemonDefinition& definition,
                                          const fs::path& folder, std::string_view script_file,
                                          std::string_view xml_file, bool start,
                                          std::string detail) {
  const fs::path script_path = folder / std::string(script_file);
  const fs::path xml_path = folder / std::string(xml_file);
  NUVRA_TRY_LET(bool script_changed,
                write_file_if_changed(script_path, build_daemon_start_script(definition), true));
  const std::string principal = resolve_task_principal();
  NUVRA_TRY_LET(
      bool xml_changed,
      write_file_if_changed(xml_path, build_daemon_task_xml(definition, principal,
                                                            utf8_lossy(script_path.string()))));
  NUVRA_TRY(run_schtasks(
      {"/Create", "/TN", definition.task_name, "/XML", utf8_lossy(xml_path.string()), "/F"}));
  (void)run_schtasks({"/Change", "/TN", definition.task_name, "/ENABLE"});
  if (start) NUVRA_TRY(run_schtasks({"/Run", "/TN", definition.task_name}));
  return DaemonReport{.supported = true,
                      .method = "windows_scheduled_task",
                      .installed = true,
                      .started = start,
                      .repaired = script_changed || xml_changed,
                      .detail = std::move(detail)};
}

DaemonReport stop_task_daemon(std::string_view task_name) {
  (void)run_schtasks({"/Change", "/TN", std::string(task_name), "/DISABLE"});
  (void)run_schtasks({"/End", "/TN", std::string(task_name)});
  return DaemonReport{.supported = true,
                      .method = "windows_scheduled_task",
                      .installed = true,
                      .started = false,
                      .repaired = false,
                      .detail = std::string(task_name)};
}

Result<DaemonReport> register_gateway_daemon(bool start) {
  NUVRA_TRY_LET(GatewayDaemonCommand command, build_gateway_daemon_command());
  const fs::path folder = storage_plane::data_dir() / "gateway-daemon";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("创建 gateway daemon 目录失败: {}", ec.message());
  TaskDaemonDefinition definition{
      .task_name = std::string(kGatewayTaskName),
      .description = std::string(kGatewayDescription),
      .program = command.program,
      .args = command.args,
      .working_dir = utf8_lossy(command.working_dir.string()),
      .env = {command.env.begin(), command.env.end()},
      .stdout_log = command.stdout_log,
      .stderr_log = command.stderr_log,
      .gateway_token_config = utf8_lossy(openclaw_config_file().string()),
  };
  const fs::path xml_path = folder / "nuvra-gateway-task.xml";
  return register_task_daemon(definition, folder, "start-gateway.ps1", "nuvra-gateway-task.xml",
                              start, utf8_lossy(xml_path.string()));
}

Result<DaemonReport> install_gateway_daemon() {
  if (storage_plane::current_package_family()) return direct_process_report(kMsixDaemonDetail);
  if (storage_plane::portable_root()) {
    return direct_process_report("portable mode uses app-owned background process");
  }
  if (!bundled_openclaw_entry_exists()) {
    return direct_process_report("OpenClaw is not bundled with this Nuvra build");
  }
  return register_gateway_daemon(true);
}

DaemonReport stop_gateway_daemon() {
  if (storage_plane::current_package_family()) return direct_process_report(kMsixDaemonDetail);
  if (storage_plane::portable_root()) {
    return direct_process_report("portable mode has no OS-level daemon to stop");
  }
  return stop_task_daemon(kGatewayTaskName);
}

DaemonReport gateway_daemon_status() {
  if (storage_plane::current_package_family()) return direct_process_report(kMsixDaemonDetail);
  if (storage_plane::portable_root()) {
    return direct_process_report("portable mode uses app-owned background process");
  }
  return direct_process_report("current daemon inspection is not implemented for Windows");
}

}  // namespace nuvra::tool_launch
