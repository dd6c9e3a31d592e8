// Test support for files a test makes unreadable: root reads and lists any file whatever its
// mode, so such a test drops that right from its thread while it runs.
#pragma once

#include <cstdint>

namespace nuvra::testing {

// While this lives, the calling thread runs without the two capabilities that override file
// modes, as an ordinary user would; nothing changes for a process without them. Only work done on
// this thread is affected.
class WithoutFileModeOverride {
 public:
  WithoutFileModeOverride();
  ~WithoutFileModeOverride();
  WithoutFileModeOverride(const WithoutFileModeOverride&) = delete;
  WithoutFileModeOverride& operator=(const WithoutFileModeOverride&) = delete;

  // False when the capabilities could not be dropped.
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  bool dropped_ = false;
  std::uint32_t saved_[2] = {0, 0};
};

}  // namespace nuvra::testing
