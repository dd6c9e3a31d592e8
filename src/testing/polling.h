// Test support for work that finishes on another thread: poll until it shows.
#pragma once

#include <chrono>
#include <thread>

#include "testing/time_scale.h"

namespace nuvra::testing {

// Polls until `done` holds; false after a generous deadline so a fault fails, not hangs.
template <class Pred>
bool eventually(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(10));
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

}  // namespace nuvra::testing
