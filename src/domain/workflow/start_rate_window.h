// The start-rate window of execution resources: the clock, the pruning of one key's queue of
// recent start times, and the refusal text (it begins with the execution-resource-busy prefix).
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace nuvra::domain::workflow {

// Unix milliseconds of the installed clock, the fraction of a millisecond cut off.
std::int64_t start_rate_clock_millis();

// Drops the times at least one window old from the front; the number of times left.
std::size_t prune_start_window(std::deque<std::int64_t>& starts, std::int64_t now_ms,
                               std::int64_t window_ms);

// "执行资源繁忙：{key} 启动过于频繁，本次请求按统一规则直接拒绝，请在 {seconds} 秒后重试",
// the wait rounded up to whole seconds.
std::string start_rate_refusal_message(std::string_view key, std::uint64_t wait_ms);

}  // namespace nuvra::domain::workflow
