/*
 * Checks the state table on its own, then the whole status as read from a test environment's
 * files, ports and variables. The table test calls manager_target_state with all eight input
 * combinations. The fixture tests go through local_manager_target_status twice over: once on an
 * empty environment, once with a fixture gateway, a token file and a real loopback socket in
 * place. Cached storage roots are shared state, so they must be reset after the environment or the
 * installed files change and before a path is asked for.
 */
#include "commands/diagnostics/manager_target_status.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/process.h"
#include "runtime_payload/paths.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/roots.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "tool_launch/openclaw.h"
#include "tool_launch/testing/gateway_fixture.h"

namespace nuvra::commands::diagnostics {
namespace {

namespace fs = std::filesystem;

TEST(ManagerTargetState, TheConfigurationDecidesWhetherAListenerCounts) {
  struct Case {
    bool config, managed, listening;
    std::uint8_t state;
  } cases[] = {
      {true, true, true, kManagerTargetRunning},
      {true, true, false, kManagerTargetInstalled},
      {true, false, true, kManagerTargetInstalled},
      {true, false, false, kManagerTargetInstalled},
      // Without the configuration a listening gateway is still not a set-up target.
      {false, true, true, kManagerTargetInstalled},
      {false, true, false, kManagerTargetInstalled},
      {false, false, true, kManagerTargetNotSetUp},
      {false, false, false, kManagerTargetNotSetUp},
  };
  // The streamed flags name the failing row, for instance 101 for config and listening without
  // managed.
  for (const Case& c : cases) {
    EXPECT_EQ(manager_target_state(c.config, c.managed, c.listening), c.state)
        << c.config << c.managed << c.listening;
  }
}

// A TCP socket listening on 127.0.0.1 at a port of the system's choosing.
class LoopbackListener {
 public:
  // Port 0 in the zeroed address lets the system pick a free port, so parallel test runs do not
  // collide. getsockname then reads back which one it chose.
  LoopbackListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The conditions short-circuit in the order the socket calls need; the first failure leaves
    // port_ at 0, which the test asserts against.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      close();
      return;
    }
    // The address holds the port in network byte order.
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackListener() { close(); }
  std::uint16_t port() const { return port_; }
  // May be called twice: the test closes early and the destructor closes again, and fd_ at -1
  // makes the second call do nothing.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

class ManagerTargetStatusTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // Roots cached by an earlier test would point into that test's directories.
    storage_plane::reset_caches_for_testing();
    // Values from the shell that runs the tests must not reach the code under test.
    for (const char* name : {"OPENCLAW_STATE_DIR", "CLAWDBOT_STATE_DIR", "OPENCLAW_CONFIG_DIR"}) {
      env_.unset(name);
    }
    env_.set("PATH", "/usr/bin:/bin");
  }
};

// The listening flag is not asserted, as another process may hold the default port; without
// configuration and command the state is NotSetUp either way.
TEST_F(ManagerTargetStatusTest, ANewMachineIsNotSetUp) {
  const std::vector<ManagerTargetStatus> all = local_manager_target_status();
  ASSERT_EQ(all.size(), 1u);
  const ManagerTargetStatus& s = all.front();
  EXPECT_EQ(s.id, "manager-local");
  EXPECT_EQ(s.label, "Local Nuvra");
  EXPECT_EQ(s.data_dir, storage_plane::data_dir().string());
  EXPECT_EQ(s.runtime_dir, runtime_payload::gateway_runtime_dir().string());
  EXPECT_EQ(s.state_dir, storage_plane::runtime_state_dir().string());
  EXPECT_EQ(s.logs_dir, storage_plane::observability_dir().string() + "/logs");
  EXPECT_EQ(s.version, std::nullopt);
  EXPECT_TRUE(s.checked_at.ends_with("+00:00")) << s.checked_at;
  EXPECT_EQ(s.state, kManagerTargetNotSetUp);
}

TEST_F(ManagerTargetStatusTest, ASetUpTargetWithItsGatewayListeningIsRunning) {
  tool_launch::testing::install_fixture_gateway(data_dir());
  storage_plane::reset_caches_for_testing();  // the runtime root is now the fixture's
  // Both files are needed for Running. The token file only has to exist here, since the state does
  // not depend on its content.
  testing::write_file(runtime_payload::bundled_openclaw_cmd(), "@echo off\n");
  testing::write_file(tool_launch::gateway_token_file(), "{}");
  LoopbackListener listener;
  ASSERT_NE(listener.port(), 0);
  // Points the port lookup at the socket above, which must already be listening.
  env_.set("OPENCLAW_GATEWAY_PORT", std::to_string(listener.port()));

  const ManagerTargetStatus s = local_manager_target_status().front();
  EXPECT_EQ(s.version, "2026.9.6");
  // The socket belongs to the test itself, so the process found on the port is this one.
  EXPECT_EQ(s.pid, platform::current_process_id());
  EXPECT_TRUE(s.listening);
  EXPECT_EQ(s.state, kManagerTargetRunning);

  // The same target with its gateway gone is only installed.
  listener.close();
  const ManagerTargetStatus stopped = local_manager_target_status().front();
  EXPECT_FALSE(stopped.listening);
  EXPECT_EQ(stopped.pid, std::nullopt);
  EXPECT_EQ(stopped.state, kManagerTargetInstalled);
}

}  // namespace
}  // namespace nuvra::commands::diagnostics
