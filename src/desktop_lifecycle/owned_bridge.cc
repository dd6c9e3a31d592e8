// Supervision of the owned tavrel on its own thread, sharing one slot with the quit paths,
// which join that thread.
#include "desktop_lifecycle/owned_bridge.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop_lifecycle/lifecycle_flags.h"
#include "platform/child_process.h"
#include "platform/executable.h"
#include "utils/ids.h"
#include "utils/logging.h"

namespace nuvra::desktop_lifecycle {

namespace fs = std::filesystem;

namespace {

struct BridgeSlot {
  std::mutex mutex;
  std::optional<platform::ChildProcess> child;
  // Wakes the sleeping supervisor when the program quits.
  std::condition_variable wake;
  // The supervision threads started and not yet joined; the quit joins them, so none is left
  // running while the process's statics go away.
  std::mutex threads_mutex;
  std::vector<std::thread> threads;
};

// Created on first use and never destroyed: the quit paths may reach it late in the exit.
std::atomic<BridgeSlot*> g_slot{nullptr};

BridgeSlot& slot() {
  static BridgeSlot* created = [] {
    auto* s = new BridgeSlot();
    g_slot.store(s);
    return s;
  }();
  return *created;
}

bool stopped_for_now() { return app_quitting().load() || update_install_in_progress().load(); }

void check_and_start(BridgeSlot& s, const fs::path& exe) {
  if (s.child) {
    Result<bool> exited = s.child->try_wait();
    if (exited && !*exited) return;
    platform::ChildProcess old = std::move(*s.child);
    s.child.reset();
    (void)old.terminate();
    (void)old.wait();
  }
  platform::ChildSpec spec{
      .program = exe,
      .args = {"--desktop-managed", new_uuid_v4()},
      .env = {{"TAVREL_BIND", std::string(kOwnedBridgeBind)}},
      .stdin_pipe = true,
      .null_output = true,
      .no_window = true,
  };
  Result<platform::ChildProcess> child = platform::spawn_child(spec);
  if (!child) {
    NUVRA_LOG_WARN(kLifecycleLogTarget, "[BrowserUse] tavrel bridge launch failed: {}",
                   child.error());
    return;
  }
  NUVRA_LOG_INFO(kLifecycleLogTarget, "[BrowserUse] started owned tavrel bridge pid={}",
                 child->pid());
  s.child = std::move(*child);
}

// Wakes the supervisors and ends the owned tavrel (kill, then wait), emptying the slot.
void stop_owned_child(BridgeSlot& s) {
  std::lock_guard lock(s.mutex);
  s.wake.notify_all();
  if (!s.child) return;
  platform::ChildProcess child = std::move(*s.child);
  s.child.reset();
  if (Status killed = child.terminate(); !killed) {
    NUVRA_LOG_WARN(kLifecycleLogTarget, "[DesktopLifecycle] owned tavrel stop failed: {}",
                   killed.error());
  }
  if (Status waited = child.wait(); !waited) {
    NUVRA_LOG_WARN(kLifecycleLogTarget, "[DesktopLifecycle] owned tavrel wait failed: {}",
                   waited.error());
  }
}

}  // namespace

std::vector<fs::path> tavrel_exe_candidates(const fs::path& exe_dir) {
  return {
      exe_dir / "../Resources/runtime-helpers/nuvra-cli/bin" / "tavrel",
      exe_dir / "resources" / "runtime-helpers" / "nuvra-cli" / "bin" / "tavrel",
      exe_dir / "tavrel",
  };
}

std::optional<fs::path> locate_tavrel_exe() {
  Result<fs::path> exe = platform::current_executable_path();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  for (const fs::path& candidate : tavrel_exe_candidates(exe->parent_path())) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

void supervise_tavrel_bridge(std::chrono::milliseconds interval) {
  std::optional<fs::path> exe = locate_tavrel_exe();
  if (!exe) {
    NUVRA_LOG_WARN(kLifecycleLogTarget, "[BrowserUse] bundled tavrel bridge is unavailable");
    return;
  }
  BridgeSlot& s = slot();
  while (!app_quitting().load()) {
    std::unique_lock lock(s.mutex);
    // The flags are read again under the lock, so a quit or update that began meanwhile wins.
    if (!stopped_for_now()) check_and_start(s, *exe);
    s.wake.wait_for(lock, interval, [] { return app_quitting().load(); });
  }
}

void start_tavrel_bridge_supervisor() {
  BridgeSlot& s = slot();
  try {
    std::lock_guard lock(s.threads_mutex);
    s.threads.emplace_back([] {
      // The kernel keeps 15 characters of a thread name.
      pthread_setname_np(pthread_self(), "nuvra-tavrel-br");
      supervise_tavrel_bridge();
    });
  } catch (const std::exception& e) {
    NUVRA_LOG_WARN(kLifecycleLogTarget, "[BrowserUse] bridge supervisor failed: {}", e.what());
  }
}

void stop_owned_manager_service() {
  BridgeSlot* s = g_slot.load();
  if (s == nullptr) return;
  stop_owned_child(*s);
  if (!app_quitting().load()) return;
  // Quitting: each supervisor has been woken, sees the flag and ends within one check.
  std::vector<std::thread> ending;
  {
    std::lock_guard lock(s->threads_mutex);
    ending.swap(s->threads);
  }
  for (std::thread& thread : ending) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else if (thread.joinable()) {
      thread.join();
    }
  }
}

}  // namespace nuvra::desktop_lifecycle
