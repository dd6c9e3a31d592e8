// Registration, stop and status of the scheduled-task daemon's task.
#include "desktop_lifecycle/scheduled_task_daemon.h"

#include <system_error>

#include <fmt/core.h>

#include "platform/environment.h"
#include "platform/executable.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/package_identity.h"
#include "storage_plane/roots.h"
#include "utils/hash.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::desktop_lifecycle {

namespace fs = std::filesystem;
namespace tl = tool_launch;

namespace {

constexpr std::string_view kStartupLog = "nuvra_desktop";
constexpr std::string_view kDescription = "Nuvra scheduled task daemon";

bool packaged() { return storage_plane::current_package_family().has_value(); }
bool portable() { return storage_plane::portable_root().has_value(); }

}  // namespace

std::string scheduled_task_daemon_name(const fs::path& data_dir) {
  const fs::path identity = storage_plane::data_dir_identity(data_dir);
  if (identity == storage_plane::data_dir_identity(storage_plane::profile_data_dir())) {
    return std::string(kScheduledTaskDaemonName);
  }
  return fmt::format("{}-{}", kScheduledTaskDaemonName,
                     sha256_hex_bytes(utf8_lossy(identity.string())).substr(0, 16));
}

ScheduledTaskDaemonStatus app_process_daemon_status(std::string_view detail) {
  return tl::app_process_report(detail);
}

Result<ScheduledTaskDaemonStatus> ensure_scheduled_task_daemon() {
  if (packaged()) return app_process_daemon_status(tl::kMsixDaemonDetail);
  if (portable())
    return app_process_daemon_status("portable mode uses app-owned scheduled task loop");
  return register_scheduled_task_daemon(true);
}

Result<ScheduledTaskDaemonStatus> register_scheduled_task_daemon(bool start) {
  auto program = platform::current_executable_path();
  if (!program) return fail("定位 Nuvra 可执行文件失败: {}", program.error());
  const fs::path data = storage_plane::data_dir();
  const fs::path logs = storage_plane::observability_dir() / "logs";
  std::error_code ec;
  fs::create_directories(logs, ec);
  if (ec) return fail("创建 Nuvra 计划任务日志目录失败: {}", ec.message());
  fs::create_directories(data, ec);
  if (ec) return fail("创建 Nuvra 数据目录失败({}): {}", data.string(), ec.message());
  const std::string data_text = utf8_lossy(data.string());
  std::string task_name = scheduled_task_daemon_name(data);
  tl::TaskDaemonDefinition definition{
      .task_name = task_name,
      .description = std::string(kDescription),
      .program = utf8_lossy(program->string()),
      .args = {std::string(kScheduledTaskDaemonFlag)},
      .working_dir = data_text,
      .env = {{"NUVRA_DATA_DIR", data_text},
              {"TESSAROLY_MANAGER_DIR", data_text},
              {"NUVRA_SCHEDULED_TASK_DAEMON", "1"}},
      .stdout_log = utf8_lossy((logs / kScheduledTaskDaemonLog).string()),
      .stderr_log = utf8_lossy((logs / kScheduledTaskDaemonErrLog).string()),
  };
  if (platform::env_raw_text("NUVRA_DOGFOOD_DISABLE_KEYCHAIN") == "1") {
    definition.env["NUVRA_DOGFOOD_DISABLE_KEYCHAIN"] = "1";
  }
  const fs::path folder = data / "scheduled-task-daemon";
  fs::create_directories(folder, ec);
  if (ec) return fail("创建计划任务 daemon 目录失败: {}", ec.message());
  return tl::register_task_daemon(definition, folder, "start-scheduled-tasks.ps1",
                                  "nuvra-scheduled-tasks-task.xml", start, std::move(task_name));
}

ScheduledTaskDaemonStatus stop_scheduled_task_daemon() {
  if (packaged()) return app_process_daemon_status(tl::kMsixDaemonDetail);
  if (portable()) {
    return app_process_daemon_status("portable mode has no OS-level scheduled task daemon to stop");
  }
  return tl::stop_task_daemon(scheduled_task_daemon_name(storage_plane::data_dir()));
}

Result<std::string> delete_scheduled_task_daemon_task(std::string_view task_name) {
  if (packaged() || portable()) return std::string("no OS-level scheduled task daemon");
  return tl::run_schtasks({"/Delete", "/TN", std::string(task_name), "/F"});
}

ScheduledTaskDaemonStatus query_scheduled_task_daemon_status() {
  if (packaged()) return app_process_daemon_status(tl::kMsixDaemonDetail);
  if (portable())
    return app_process_daemon_status("portable mode has no OS-level scheduled task daemon");
  const std::string task_name = scheduled_task_daemon_name(storage_plane::data_dir());
  auto queried = tl::run_schtasks({"/Query", "/TN", task_name});
  ScheduledTaskDaemonStatus status{.supported = true, .method = "windows_scheduled_task"};
  if (!queried) {
    status.detail = queried.error().text();
    return status;
  }
  status.installed = true;
  status.detail = task_name;
  status.started = ascii_lowercase(*queried).find("running") != std::string::npos ||
                   queried->find("正在运行") != std::string::npos;
  return status;
}

void log_scheduled_task_daemon_startup(const Result<ScheduledTaskDaemonStatus>& outcome) {
  if (!outcome) {
    NUVRA_LOG_WARN(kStartupLog, "[Startup] scheduled task OS daemon repair/start failed: {}",
                   outcome.error());
  } else if (outcome->supported) {
    NUVRA_LOG_INFO(kStartupLog,
                   "[Startup] scheduled task OS daemon ready method={} started={} repaired={} "
                   "detail={}",
                   outcome->method, outcome->started, outcome->repaired, outcome->detail);
  } else {
    NUVRA_LOG_INFO(kStartupLog, "[Startup] scheduled task OS daemon skipped: {}", outcome->detail);
  }
}

}  // namespace nuvra::desktop_lifecycle
