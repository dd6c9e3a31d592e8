// A temporary folder for one benchmark, removed with everything in it at the end.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace nuvra_bench {

namespace detail {

struct ExitRemovals {
  std::mutex mutex;
  std::vector<std::filesystem::path> paths;
};

inline ExitRemovals& exit_removals() {
  static ExitRemovals* removals = new ExitRemovals();
  return *removals;
}

inline void remove_folders_left() {
  ExitRemovals& r = exit_removals();
  std::lock_guard lock(r.mutex);
  for (const auto& path : r.paths) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
}

// Many benchmarks keep their set-up (and its folder) to the end on purpose, never destroyed,
// so that no destructor of theirs meets statics already torn down: their folders go when the
// program exits.
inline void remove_at_exit(const std::filesystem::path& path) {
  ExitRemovals& r = exit_removals();
  std::lock_guard lock(r.mutex);
  if (r.paths.empty()) std::atexit(&remove_folders_left);
  r.paths.push_back(path);
}

}  // namespace detail

class BenchDir {
 public:
  // "<temp>/<prefix>-XXXXXX"; a benchmark cannot run without it, so a failure aborts.
  explicit BenchDir(std::string_view prefix) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
    detail::remove_at_exit(path_);
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace nuvra_bench
