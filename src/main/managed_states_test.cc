// Tests for the managed states: where they point and that the shell hands them out.
#include "main/managed_states.h"

#include <gtest/gtest.h>

#include "domain/operations/system_mode.h"
#include "main/shell/shell.h"
#include "storage_plane/data_dir.h"
#include "testing/test_environment.h"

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
  DesktopManagedStates states = create_managed_states();
  ASSERT_NE(states.operations, nullptr);
  {
    auto guard = states.operations->lock();
    ASSERT_TRUE(guard);
    EXPECT_EQ(guard->path(), data_dir() / "operations-system-mode.json");
  }

  shell::ShellBuilder builder;
  builder.kind(shell::ShellKind::kHeadless);
  register_managed_states(builder, states);
  auto shell = builder.build();
  ASSERT_TRUE(shell) << shell.error().text();
  EXPECT_EQ((*shell)->state<domain::operations::OperationsState>(), states.operations);
}

}  // namespace
}  // namespace nuvra::desktop
