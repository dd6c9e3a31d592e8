// The registration platform gate: shut by default as on Windows, open with the stand-in on.
#include "domain/video_editor/project_delivery_evidence/registration_gate.h"

#include <gtest/gtest.h>

#include "testing/test_environment.h"

namespace nuvra::domain::video_editor::project_delivery_evidence {
namespace {

class RegistrationGateTest : public nuvra::testing::TestEnvironment {};

TEST_F(RegistrationGateTest, RefusesUntilTheStandInIsSwitchedOn) {
  env_.unset("NUVRA_STANDIN_REGISTRATION_PLATFORM");
  EXPECT_EQ(require_registration_platform().error().text(), kRegistrationPlatformUnsupported);
  env_.set("NUVRA_STANDIN_REGISTRATION_PLATFORM", "yes");
  EXPECT_FALSE(require_registration_platform());
  env_.set("NUVRA_STANDIN_REGISTRATION_PLATFORM", "1");
  EXPECT_TRUE(require_registration_platform());
}

}  // namespace
}  // namespace nuvra::domain::video_editor::project_delivery_evidence
