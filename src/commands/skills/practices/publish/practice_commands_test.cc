// The practice commands through the command table, against company rows of fixed ids.
#include "commands/skills/practices/publish/practice_commands.h"

#include <gtest/gtest.h>

#include "commands/skills/practices/practice_test_fixture.h"

namespace nuvra::commands::skills::practices::publish {
namespace {

class PracticeCommandsTest : public practices::testing::PracticeTest {
 protected:
  void SetUp() override {
    PracticeTest::SetUp();
    add_project("p1", "Live");
    add_project("p-old", "Gone", true);
    add_personal_agent("r1", "resident");
  }
};

TEST_F(PracticeCommandsTest, Cases) { run_cases(NUVRA_PRACTICE_CASES); }

}  // namespace
}  // namespace nuvra::commands::skills::practices::publish
