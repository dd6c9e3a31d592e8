// Desktop observation thread and status file.
#include "runtime/desktop_observation/desktop_observation.h"

#include <mutex>
#include <thread>

#include "platform/process.h"
#include "runtime/nuvra_runtime/worker_loop.h"
#include "runtime/nuvra_runtime_supervisor/supervisor.h"
#include "storage/atomic_file.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/roots.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::runtime::desktop_observation {

namespace fs = std::filesystem;

fs::path desktop_runtime_status_path() {
  return storage_plane::observability_dir() / std::string(kStatusFileName);
}

Status write_desktop_runtime_status(const DesktopRuntimeStatus& status) {
  const fs::path path = desktop_runtime_status_path();
  if (!path.has_parent_path()) return fail("Invalid observation path");
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("create {} failed: {}", path.parent_path().string(), ec.message());
  if (!is_valid_utf8(status.executable) || !is_valid_utf8(status.data_dir)) {
    return fail("serialize {} failed: path is not valid UTF-8", path.string());
  }
  return storage::write_file_atomic(path, to_json_text(status));
}

DesktopRuntimeStatus observe_desktop_runtime(std::uint32_t pid, std::uint64_t started_at,
                                             const fs::path& executable) {
  const supervisor::RuntimeStatusSnapshot snapshot = supervisor::runtime_status_snapshot();
  return DesktopRuntimeStatus{.desktop_version = std::string(nuvra_runtime::kRuntimeVersion),
                              .data_dir = storage_plane::data_dir().string(),
                              .pid = pid,
                              .process_started_at = started_at,
                              .executable = executable.string(),
                              .observed_at_ms = now_epoch_millis(),
                              .worker = snapshot.worker,
                              .provider = snapshot.provider,
                              .restart_count = snapshot.restart_count,
                              .last_error_present = snapshot.last_error.has_value()};
}

void start_desktop_observation() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread([] {
      const std::uint32_t pid = platform::current_process_id();
      const auto info = platform::query_process_info(pid);
      if (!info) return;
      while (true) {
        const DesktopRuntimeStatus status =
            observe_desktop_runtime(pid, info->started_at_seconds, info->executable);
        if (Status written = write_desktop_runtime_status(status); !written) {
          NUVRA_LOG_DEBUG(kObservationLogTarget, "Desktop observation unavailable: {}",
                          written.error().text());
        }
        std::this_thread::sleep_for(std::chrono::seconds(5));
      }
    }).detach();
  });
}

}  // namespace nuvra::runtime::desktop_observation
