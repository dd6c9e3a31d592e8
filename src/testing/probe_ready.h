// For probe programs that tests start with testing::start_ready_probe: the signal that the
// probe's start-up is over and its work begins.
#pragma once

#include <unistd.h>

#include <cstdlib>

namespace nuvra::testing {

// The environment variable that names the descriptor.
inline constexpr const char* kProbeReadyFd = "NUVRA_PROBE_READY_FD";

// Writes the byte the starting test waits for; nothing when the probe was started otherwise.
inline void say_probe_ready() {
  const char* fd = std::getenv(kProbeReadyFd);
  if (fd == nullptr) return;
  const int n = std::atoi(fd);
  (void)!::write(n, "r", 1);
  ::close(n);
}

}  // namespace nuvra::testing
