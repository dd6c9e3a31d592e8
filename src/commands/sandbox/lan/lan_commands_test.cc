// The LAN commands through the real command table: their argument records and the answers
// without a session, as cases.
#include "commands/sandbox/lan/lan_commands.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "testing/commands/command_cases.h"

namespace nuvra::commands::sandbox {
namespace {

namespace fs = std::filesystem;

class SandboxLanCommandsTest : public nuvra::testing::CommandTest {};

TEST_F(SandboxLanCommandsTest, Cases) {
  run_cases(fs::path(NUVRA_SANDBOX_LAN_TESTDATA) / "lan.cases");
}

}  // namespace
}  // namespace nuvra::commands::sandbox
