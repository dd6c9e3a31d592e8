// The local runtime's sidecar exchanges: each synthesis and each transcription runs on an
// operating-system thread of its own, so a slow sidecar never holds a thread the rest of the
// program shares.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "utils/error.h"

namespace nuvra::domain::connectors::adapters::audio {

// Runs `request` (a synthesis or a transcription of the sidecar) on a new thread and waits for it:
// its outcome unchanged, "创建本地 sidecar 请求 runtime 失败: {cause}" when no thread can be
// started, and the provider's own failure text (naming what was thrown) when the request ends
// abnormally.
template <class T>
Result<T> run_local_sidecar_request(std::function<Result<T>()> request) {
  std::optional<Result<T>> outcome;
  std::string abnormal;
  try {
    std::thread worker([&] {
      try {
        outcome.emplace(request());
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
  if (!outcome) return fail("本地 sidecar 请求异常结束: " + abnormal);
  return std::move(*outcome);
}

}  // namespace nuvra::domain::connectors::adapters::audio
