// The desktop handle cell: refused until a desktop stores its handle, then that handle.
#include "domain/workflow_capabilities/desktop_handle.h"

#include <gtest/gtest.h>

#include "invoke/app_handle.h"

namespace nuvra::domain::workflow_capabilities {
namespace {

// Checks the cell's refusal while empty and then that it returns the very object stored, by
// comparing addresses.
TEST(DesktopHandleTest, RefusedWithoutADesktopThenTheStoredHandle) {
  // The cell is process-wide, so it is emptied first in case something stored a handle earlier.
  register_workflow_desktop_handle(nullptr);
  auto none = workflow_desktop_handle();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), (CapabilityStepError{"computer_gui_desktop_unavailable",
                                               "Workflow Computer Use requires the Nuvra desktop "
                                               "app."}));
  auto app = std::make_shared<invoke::RecordingAppHandle>();
  register_workflow_desktop_handle(app);
  auto stored = workflow_desktop_handle();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->get(), app.get());
  // Emptied again so that no later test finds this handle.
  register_workflow_desktop_handle(nullptr);
}

}  // namespace
}  // namespace nuvra::domain::workflow_capabilities
