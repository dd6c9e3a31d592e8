// Test deadlines stretched for slow builds: the sanitizer presets set one factor
// (NUVRA_TEST_TIME_SCALE) that every wait of the test support and CTest's timeouts are scaled by.
#pragma once

#include <chrono>

namespace nuvra::testing {

// 1 in plain builds.
int time_scale();

// `limit` stretched by the build's factor: how long a test may wait for something to happen.
template <class Rep, class Period>
std::chrono::duration<Rep, Period> scaled(std::chrono::duration<Rep, Period> limit) {
  return limit * time_scale();
}

}  // namespace nuvra::testing
