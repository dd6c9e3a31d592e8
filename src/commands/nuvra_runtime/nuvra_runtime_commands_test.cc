// The supervisor's commands through the real table and handler frame.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/nuvra_runtime_supervisor/supervisor.h"
#include "testing/commands/command_harness.h"
#include "testing/test_environment.h"

namespace nuvra::commands::nuvra_runtime {
namespace {

namespace sup = runtime::supervisor;
using namespace std::chrono_literals;

class NuvraRuntimeCommandsTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    sup::reset_runtime_supervisor_for_testing();
    sup::set_worker_launch_override(sup::WorkerLaunchOverride{
        NUVRA_CLI_PATH, {"runtime", "serve", "--protocol", "acp", "--stdio", "--mode", "echo"}});
  }
  void TearDown() override {
    sup::reset_runtime_supervisor_for_testing();
    sup::set_worker_launch_override(std::nullopt);
  }
};

TEST_F(NuvraRuntimeCommandsTest, WarmStartRequestAndStatus) {
  nuvra::testing::CommandHarness harness;
  auto status = harness.call("nuvra_runtime_warm_status");
  ASSERT_TRUE(status.ok) << status.json;
  EXPECT_TRUE(status.json.starts_with(
      R"({"schemaVersion":1,"supervisor":"running","worker":"cold","provider":"unknown")"));

  auto started = harness.call("nuvra_runtime_warm_start", R"({"reason":"manual"})");
  ASSERT_TRUE(started.ok) << started.json;
  EXPECT_NE(started.json.find(R"("worker":"warming")"), std::string::npos);
  // A second warm start while warming launches nothing and reports the same state.
  auto again = harness.call("nuvra_runtime_warm_start");
  ASSERT_TRUE(again.ok);
  for (int i = 0;
       i < 500 && harness.call("nuvra_runtime_warm_status").json.find(R"("worker":"warm")") ==
                      std::string::npos;
       ++i) {
    std::this_thread::sleep_for(10ms);
  }

  auto created = harness.call(
      "nuvra_runtime_acp_request",
      R"({"input":{"method":" session/new ","params":{"cwd":"/tmp","_meta":{"nuvraRunEnvelope":{"run":{"runId":"r"}}}}}})");
  ASSERT_TRUE(created.ok) << created.json;
  EXPECT_NE(created.json.find("sessionId"), std::string::npos);

  auto refused =
      harness.call("nuvra_runtime_acp_request", R"({"input":{"method":"session/update"}})");
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.error(),
            "Nuvra Runtime Supervisor ACP bridge does not allow method: session/update");

  auto private_id = harness.call("nuvra_runtime_acp_respond",
                                 R"({"input":{"id":"nuvra-private-credential:abc","result":{}}})");
  ASSERT_FALSE(private_id.ok);
  EXPECT_EQ(private_id.error(), "Private runtime response IDs are not public ACP responses.");
}

TEST_F(NuvraRuntimeCommandsTest, RequestInputNeedsAMethod) {
  nuvra::testing::CommandHarness harness;
  auto missing = harness.call("nuvra_runtime_acp_request", R"({"input":{"params":{}}})");
  ASSERT_FALSE(missing.ok);
  EXPECT_NE(missing.error().find("method"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace nuvra::commands::nuvra_runtime
