// Command path lookup and the adapter-detect cache.
#include "tool_launch/cli_adapters.h"

#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/executable.h"
#include "platform/known_folders.h"
#include "tool_launch/extended_path.h"
#include "tool_launch/tool_runners.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::tool_launch {

namespace fs = std::filesystem;

namespace {

// The first candidate whose metadata can be read.
std::optional<fs::path> first_existing_path(const std::vector<fs::path>& candidates) {
  for (const fs::path& candidate : candidates) {
    std::error_code ec;
    const fs::file_status status = fs::status(candidate, ec);
    if (!ec && fs::exists(status)) return candidate;
  }
  return std::nullopt;
}

// An empty optional means that no detection has stored a list yet; a stored list without entries
// still counts as ready.
struct DetectCache {
  std::mutex mutex;
  std::optional<std::vector<AdapterDetectRecord>> records;
};

DetectCache& detect_cache() {
  // Allocated once and never deleted, so threads still running while the process shuts down do not
  // meet a destroyed mutex.
  static DetectCache* const cache = new DetectCache();
  return *cache;
}

}  // namespace

std::optional<std::string> resolve_cli_command_path(std::string_view command) {
  const std::string cmd(command);
  if (cmd == "nuvra") {
    // When no bundled copy exists, "nuvra" goes on through the same lookup as any other command.
    if (auto exe = platform::current_executable_path()) {
      const fs::path dir = exe->parent_path();
      if (auto found = first_existing_path(
              {dir / "nuvra.exe", dir / "runtime-helpers" / "nuvra-cli" / "bin" / "nuvra.exe",
               dir / "resources" / "runtime-helpers" / "nuvra-cli" / "bin" / "nuvra.exe"})) {
        NUVRA_LOG_INFO(kAdapterDetectLogTarget,
                       "[AdapterDetect] 在 bundled runtime helper 找到 nuvra: {}", found->string());
        return found->string();
      }
    }
  }
  std::vector<fs::path> known;
  if (auto profile = platform::known_folders().profile()) {
    // For "foo" this gives AppData/Roaming/npm/foo.cmd under the profile folder. Without a profile
    // only the nodejs folder below is tried.
    known.push_back(*profile / "AppData" / "Roaming" / "npm" / (cmd + ".cmd"));
    known.push_back(*profile / ".local" / "bin" / (cmd + ".exe"));
  }
  known.push_back(program_files_dir() / "nodejs" / (cmd + ".cmd"));
  if (auto found = first_existing_path(known)) {
    NUVRA_LOG_INFO(kAdapterDetectLogTarget, "[AdapterDetect] 在已知路径找到 {}: {}", cmd,
                   found->string());
    return found->string();
  }
  // Checks the extended PATH, which holds more folders than the inherited one. A miss ends the
  // lookup before "where" is started.
  if (!command_exists_on_path(cmd)) return std::nullopt;
  if (auto out = run_tool_capture_output("where", {cmd}); out && !out->empty()) {
    // Without a line break find returns npos, and substr then takes the whole output.
    const std::string first(trim(out->substr(0, out->find('\n'))));
    std::error_code ec;
    if (!first.empty() && fs::exists(first, ec)) {
      NUVRA_LOG_INFO(kAdapterDetectLogTarget, "[AdapterDetect] 通过 which/where 找到 {}: {}", cmd,
                     first);
      return first;
    }
  }
  // The command is on the extended PATH but "where" gave no usable file, so the bare name is
  // returned and finding the file is left to whoever runs it.
  NUVRA_LOG_INFO(kAdapterDetectLogTarget, "[AdapterDetect] 通过 which/where 找到 {}", cmd);
  return cmd;
}

void store_adapter_detect_cache(std::vector<AdapterDetectRecord> records) {
  DetectCache& cache = detect_cache();
  std::lock_guard lock(cache.mutex);
  cache.records = std::move(records);
}

std::optional<std::vector<AdapterDetectRecord>> cached_adapter_detect() {
  DetectCache& cache = detect_cache();
  std::lock_guard lock(cache.mutex);
  // Returns a copy made under the lock, so a later store cannot change what the caller holds.
  return cache.records;
}

std::vector<AdapterDetectRecord> wait_adapter_detect_cache(std::chrono::nanoseconds timeout) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The cache is read before the deadline is checked, so a list stored during the last sleep is
    // still returned. Sleeps are not shortened: with a time-out of 120 ms the reads come at about
    // 0, 50, 100 and 150 ms. The lock is not held while sleeping, so a store can get in.
    if (auto records = cached_adapter_detect()) return std::move(*records);
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(50ms);
  }
  NUVRA_LOG_INFO(kAdapterDetectLogTarget, "[AdapterDetect] 缓存未就绪（超时 {}ms），返回空列表",
                 std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  return {};
}

void reset_adapter_detect_cache_for_testing() {
  DetectCache& cache = detect_cache();
  std::lock_guard lock(cache.mutex);
  cache.records.reset();
}

}  // namespace nuvra::tool_launch
