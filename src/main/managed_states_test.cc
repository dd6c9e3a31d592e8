// Tests for the managed states the desktop takes from the wiring: where they point and that
// the shell hands them out.
#include <gtest/gtest.h>

#include "domain/operations/system_mode.h"
#include "main/desktop_main.h"
#include "main/shell/shell.h"
#include "storage_plane/data_dir.h"
#include "testing/test_environment.h"
#include "wiring/program_wiring.h"

namespace nuvra::desktop {
namespace {

class ManagedStatesTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    storage_plane::reset_caches_for_testing();
  }
};

TEST_F(ManagedStatesTest, OperationsStateIsSharedThroughTheShell) {
  std::vector<wiring::ManagedState> states = wiring::create_managed_states();
  std::shared_ptr<domain::operations::OperationsState> operations;
  for (const wiring::ManagedState& state : states) {
    // The static cast checks nothing at run time; this comparison with the declared type is what
    // makes it valid.
    if (state.declared.type == typeid(domain::operations::OperationsState)) {
      operations = std::static_pointer_cast<domain::operations::OperationsState>(state.value);
    }
  }
  // Stays null when the wiring lists no state of this type, and the test must stop here before the
  // pointer is used.
  ASSERT_NE(operations, nullptr);
  {
    // The guard lives only in this block, so the state is unlocked again before the shell is
    // built.
    auto guard = operations->lock();
    ASSERT_TRUE(guard);
    EXPECT_EQ(guard->path(), data_dir() / "operations-system-mode.json");
  }

  shell::ShellBuilder builder;
  builder.kind(shell::ShellKind::kHeadless);
  register_managed_states(builder, states);
  auto shell = builder.build();
  ASSERT_TRUE(shell) << shell.error().text();
  // Compares pointers, not contents: the shell has to hand out the very object the wiring created,
  // since a second instance would have its own lock.
  EXPECT_EQ((*shell)->state<domain::operations::OperationsState>(), operations);
}

}  // namespace
}  // namespace nuvra::desktop
