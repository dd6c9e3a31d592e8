/*
 * Supplies the current time in milliseconds, trims a caller's queue of start times and words the
 * refusal.
 */
#include "domain/workflow/start_rate_window.h"

#include <chrono>

#include <fmt/format.h>

#include "utils/time.h"

namespace nuvra::domain::workflow {

std::int64_t start_rate_clock_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
}

// Needs the queue oldest first, because it stops at the first time still inside the window. With a
// window of 60000, a start exactly 60000 ms old is dropped.
std::size_t prune_start_window(std::deque<std::int64_t>& starts, std::int64_t now_ms,
                               std::int64_t window_ms) {
  while (!starts.empty() && now_ms - window_ms >= starts.front()) starts.pop_front();
  return starts.size();
}

std::string start_rate_refusal_message(std::string_view key, std::uint64_t wait_ms) {
  // Rounded up without overflowing at the top of the range.
  const std::uint64_t seconds = wait_ms / 1000 + (wait_ms % 1000 != 0 ? 1 : 0);
  return fmt::format("执行资源繁忙：{} 启动过于频繁，本次请求按统一规则直接拒绝，请在 {} 秒后重试",
                     key, seconds);
}

}  // namespace nuvra::domain::workflow
