// Test support for files a test makes unreadable.
#include "testing/file_modes.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace nuvra::testing {

namespace {

// Capabilities are per thread; the raw calls keep libcap out of the test support.
bool read_capabilities(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capget, &header, data) == 0;
}

bool write_capabilities(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Both bits are below 32, in the first word.
constexpr std::uint32_t kModeOverride = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

}  // namespace

WithoutFileModeOverride::WithoutFileModeOverride() {
  __user_cap_data_struct data[2]{};
  if (!read_capabilities(data)) return;
  saved_[0] = data[0].effective;
  saved_[1] = data[1].effective;
  if ((data[0].effective & kModeOverride) == 0) {
    ok_ = true;
    return;
  }
  data[0].effective &= ~kModeOverride;
  ok_ = dropped_ = write_capabilities(data);
}

WithoutFileModeOverride::~WithoutFileModeOverride() {
  if (!dropped_) return;
  __user_cap_data_struct data[2]{};
  if (!read_capabilities(data)) return;
  data[0].effective = saved_[0];
  data[1].effective = saved_[1];
  (void)write_capabilities(data);
}

}  // namespace nuvra::testing
