// The process's threads, read from the kernel's list of its tasks.
#include "testing/threads.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "testing/polling.h"

namespace nuvra::testing {

// Reads the process's threads from /proc/self/task and builds the checks for leftover threads on
// that list. A test takes a baseline of ids before its work and hands it to threads_left_beyond
// afterwards, while thread_gone watches for one name; both read the list afresh on each look.
std::vector<LiveThread> live_threads() {
  namespace fs = std::filesystem;
  std::vector<LiveThread> threads;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    LiveThread thread{.id = it->path().filename().string(), .name = {}};
    // A thread that ends between the listing and this read leaves the name empty; its id still
    // goes into the list.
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

std::vector<LiveThread> threads_left_beyond(const std::set<std::string>& baseline) {
  std::vector<LiveThread> left;
  (void)eventually([&] {
    // Assigned anew on each look, so the result is what the last look saw, not a sum of all looks.
    left = live_threads();
    std::erase_if(left, [&](const LiveThread& t) { return baseline.contains(t.id); });
    return left.empty();
  });
  return left;
}

bool thread_alive(std::string_view name) {
  const std::vector<LiveThread> threads = live_threads();
  return std::any_of(threads.begin(), threads.end(),
                     [name](const LiveThread& t) { return t.name == name; });
}

bool thread_gone(std::string_view name) {
  return eventually([name] { return !thread_alive(name); });
}

}  // namespace nuvra::testing
