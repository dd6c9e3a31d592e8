// The hydrate's one mutual exclusion: the lock file <data>/locks/runtime-payload.lock, made
// with create-new and holding "pid=" and "created_at_ms=" lines. A lock whose holder is gone
// (asked through tasklist) or that is older than 899 s is removed and taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "utils/error.h"

namespace nuvra::runtime_payload {

inline constexpr std::chrono::seconds kLockStaleAfter{899};
inline constexpr std::string_view kLockBusyPrefix =
    "runtime payload 正在进行修复或安装，请稍后重试: ";

// Removes the lock file (errors ignored), then closes it, when it goes away.
class RuntimePayloadLockGuard {
 public:
  RuntimePayloadLockGuard(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  RuntimePayloadLockGuard(RuntimePayloadLockGuard&& other) noexcept;
  RuntimePayloadLockGuard& operator=(RuntimePayloadLockGuard&&) = delete;
  RuntimePayloadLockGuard(const RuntimePayloadLockGuard&) = delete;
  ~RuntimePayloadLockGuard();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// The holder's pid from the lock text: the first line that begins with "pid=", trimmed, as an
// unsigned 32-bit decimal; none otherwise.
std::optional<std::uint32_t> lock_owner_pid(std::string_view text);

// Whether tasklist reports the process: it ran, exited 0, and printed the pid without
// "No tasks are running".
bool lock_owner_alive(std::uint32_t pid);

Result<RuntimePayloadLockGuard> acquire_runtime_payload_lock(const std::filesystem::path& path);

}  // namespace nuvra::runtime_payload
