// The managed gateway daemon mode of the built nuvra_desktop: the gateway runs in the
// foreground in the data directory, and its exit decides the program's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process.h"
#include "testing/test_environment.h"
#include "tool_launch/testing/gateway_fixture.h"

namespace nuvra {
namespace {

using ::testing::HasSubstr;

class GatewayDaemonModeTest : public nuvra::testing::TestEnvironment {
 protected:
  platform::CapturedRun run_daemon(const std::string& mode) {
    platform::SpawnRequest request{.program = NUVRA_DESKTOP_PROGRAM,
                                   .args = {"--nuvra-managed-gateway-daemon"}};
    request.env["FIXTURE_GATEWAY_MODE"] = mode;
    request.env["HOME"] = (temp_path() / "home").string();
    request.env["INVOCATION_ID"] = "from-the-service-manager";
    auto run = platform::run_captured(request, std::chrono::seconds(60));
    EXPECT_TRUE(run);
    return run ? *run : platform::CapturedRun{};
  }
};

TEST_F(GatewayDaemonModeTest, ExitCodes) {
  platform::CapturedRun missing = run_daemon("exit:0");
  EXPECT_EQ(missing.status.code, 1);
  EXPECT_THAT(missing.out + missing.err,
              HasSubstr("[GatewayDaemon] daemon failed: 缺少内置 Node Runtime: "));

  tool_launch::testing::install_fixture_gateway(data_dir());
  platform::CapturedRun failed = run_daemon("exit:3");
  EXPECT_EQ(failed.status.code, 1);
  EXPECT_THAT(
      failed.out + failed.err,
      HasSubstr("[GatewayDaemon] Nuvra desktop binary entered managed gateway daemon mode"));
  EXPECT_THAT(failed.out + failed.err,
              HasSubstr("[GatewayDaemon] daemon failed: gateway daemon 退出异常: 3"));

  platform::CapturedRun clean = run_daemon("exit:0");
  EXPECT_EQ(clean.status.code, 0) << clean.out << clean.err;
}

}  // namespace
}  // namespace nuvra
