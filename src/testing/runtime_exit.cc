// Linked into every test program: once its last test has ended, the shared runtime is stopped
// and its threads joined, as each program does before it returns, so no blocking job a test
// started is still running while the program's static objects (the logger among them) go away.
#include <gtest/gtest.h>

#include "utils/runtime.h"

namespace nuvra::testing {
namespace {

class SharedRuntimeStop : public ::testing::Environment {
 public:
  void TearDown() override { runtime::Runtime::shared().stop(); }
};

[[maybe_unused]] ::testing::Environment* const installed =
    ::testing::AddGlobalTestEnvironment(new SharedRuntimeStop);

}  // namespace
}  // namespace nuvra::testing
