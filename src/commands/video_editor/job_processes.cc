// Per-job tool process tables and worker thread counts.
#include "commands/video_editor/job_processes.h"

#include "platform/process.h"

namespace nuvra::commands::video_editor {

// Keeps the pids of the tools each job runs and counts the workers under way, each behind its own
// mutex. A pid enters when its tool starts and leaves by forget or stop, whichever comes first. A
// job without pids has no entry, so the job list names just those with tools to end.
void JobProcessTable::track(std::string_view job_id, int pid) {
  std::lock_guard lock(mutex_);
  auto it = pids_.find(job_id);
  if (it == pids_.end()) it = pids_.emplace(std::string(job_id), std::vector<int>{}).first;
  it->second.push_back(pid);
}

void JobProcessTable::forget(std::string_view job_id, int pid) {
  std::lock_guard lock(mutex_);
  auto it = pids_.find(job_id);
  if (it == pids_.end()) return;
  std::erase(it->second, pid);
  if (it->second.empty()) pids_.erase(it);
}

std::vector<std::string> JobProcessTable::jobs() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [id, pids] : pids_) out.push_back(id);
  return out;
}

void JobProcessTable::stop(std::string_view job_id) {
  std::vector<int> pids;
  {
    std::lock_guard lock(mutex_);
    auto it = pids_.find(job_id);
    if (it == pids_.end()) return;
    // Taken out under the lock and killed after it, so a slow taskkill does not block other jobs,
    // and a second stop finds nothing.
    pids = std::move(it->second);
    pids_.erase(it);
  }
  for (int pid : pids) {
    platform::SpawnRequest kill;
    kill.program = "taskkill";
    kill.args = {"/PID", std::to_string(pid), "/T", "/F"};
    (void)platform::run_captured(kill, std::chrono::seconds(30));
  }
}

void WorkerCount::started() {
  std::lock_guard guard(mutex_);
  ++running_;
}

void WorkerCount::ended() {
  std::lock_guard guard(mutex_);
  --running_;
  ended_.notify_all();
}

bool WorkerCount::wait(std::chrono::milliseconds timeout) {
  std::unique_lock guard(mutex_);
  // The count is tested before sleeping, so a zero timeout simply reports whether workers remain.
  return ended_.wait_for(guard, timeout, [&] { return running_ == 0; });
}

}  // namespace nuvra::commands::video_editor
