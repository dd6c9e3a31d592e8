// The tool processes of background jobs, kept per job so a cancel can end them, and the count of
// worker threads still running.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::commands::video_editor {

class JobProcessTable {
 public:
  void track(std::string_view job_id, int pid);
  void forget(std::string_view job_id, int pid);
  // Ids of the jobs that have a tool process right now.
  std::vector<std::string> jobs() const;
  // Takes the job's processes out of the table and ends each with its process tree; a job
  // without any is a no-op.
  void stop(std::string_view job_id);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<int>, std::less<>> pids_;
};

class WorkerCount {
 public:
  void started();
  void ended();
  // Whether every started worker ended within `timeout`.
  bool wait(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  int running_ = 0;
};

}  // namespace nuvra::commands::video_editor
