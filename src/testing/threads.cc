// The process's threads, read from the kernel's list of its tasks.
#include "testing/threads.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace nuvra::testing {

std::vector<LiveThread> live_threads() {
  namespace fs = std::filesystem;
  std::vector<LiveThread> threads;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    LiveThread thread{.id = it->path().filename().string(), .name = {}};
    std::getline(std::ifstream(it->path() / "comm"), thread.name);
    threads.push_back(std::move(thread));
  }
  return threads;
}

std::set<std::string> thread_ids_for_baseline() {
  std::thread([] {}).join();
  std::set<std::string> ids;
  for (const LiveThread& t : live_threads()) ids.insert(t.id);
  return ids;
}

std::vector<LiveThread> threads_left_beyond(const std::set<std::string>& baseline,
                                            std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (true) {
    std::vector<LiveThread> left = live_threads();
    std::erase_if(left, [&](const LiveThread& t) { return baseline.contains(t.id); });
    if (left.empty() || std::chrono::steady_clock::now() >= deadline) return left;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool thread_alive(std::string_view name) {
  const std::vector<LiveThread> threads = live_threads();
  return std::any_of(threads.begin(), threads.end(),
                     [name](const LiveThread& t) { return t.name == name; });
}

bool thread_gone(std::string_view name, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (thread_alive(name)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace nuvra::testing
