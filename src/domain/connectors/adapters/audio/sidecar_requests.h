// The local runtime's sidecar exchanges: each synthesis and each transcription runs on an
// operating-system thread of its own, so a slow sidecar never holds a thread the rest of the
// program shares.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "utils/error.h"

namespace nuvra::domain::connectors::adapters::audio {

// Runs `work` on a new thread and waits for it: its outcome unchanged, "创建本地 sidecar 请求
// runtime 失败: {cause}" when no thread can be started, and `abnormal_text` (followed by what
// was thrown, when `with_cause`) when the work ends abnormally.
template <class T>
Result<T> run_on_thread_of_its_own(std::function<Result<T>()> work, std::string_view abnormal_text,
                                   bool with_cause) {
  std::optional<Result<T>> outcome;
  std::string abnormal;
  try {
    std::thread worker([&] {
      try {
        outcome.emplace(work());
      } catch (const std::exception& e) {
        abnormal = e.what();
      } catch (...) {
        abnormal = "unknown failure";
      }
    });
    worker.join();
  } catch (const std::system_error& e) {
    return fail(std::string("创建本地 sidecar 请求 runtime 失败: ") + e.what());
  }
  if (!outcome) return fail(std::string(abnormal_text) + (with_cause ? abnormal : ""));
  return std::move(*outcome);
}

// A synthesis or a transcription of the sidecar on its own thread; one that throws becomes
// "本地 sidecar 请求线程异常退出".
template <class T>
Result<T> run_local_sidecar_request(std::function<Result<T>()> request) {
  return run_on_thread_of_its_own<T>(std::move(request), "本地 sidecar 请求线程异常退出", false);
}

}  // namespace nuvra::domain::connectors::adapters::audio
