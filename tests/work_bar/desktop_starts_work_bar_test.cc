// nuvra_desktop with the built NuvraWorkBarNative beside it: the desktop starts it, wakes its
// panel with "show" and stops it when it quits.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <boost/json.hpp>

#include "platform/process.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/loopback_client.h"
#include "testing/polling.h"
#include "testing/test_ports.h"

namespace nuvra {
namespace {
namespace bj = boost::json;
using namespace std::chrono_literals;

class DesktopWorkBarTest : public testing::DesktopChannelTest {
 protected:
  DesktopWorkBarTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    DesktopChannelTest::SetUp();
    if (std::getenv("NUVRA_XVFB_MISSING") || display == nullptr) GTEST_SKIP() << "no display";
    // The work bar inherits the desktop's display.
    env_.set("DISPLAY", display);
    port_ = testing::free_loopback_port();
    env_.set("NUVRA_WORK_BAR_IPC_ADDR", "127.0.0.1:" + std::to_string(port_));
  }
  std::string exchange(std::string_view line) {
    const int fd = testing::connect_loopback(port_);
    if (fd < 0) return {};
    testing::send_all(fd, line);
    const testing::Received r = testing::receive_until_closed(fd, 10s);
    ::close(fd);
    return r.bytes;
  }
  bj::array panels() {
    const std::string reply = exchange(R"({"schemaVersion":1,"command":"desktop.window.list"})" "\n");
    if (reply.empty()) return {};
    bj::array out;
    const bj::value listed = bj::parse(reply);
    for (const auto& w : listed.at("windows").as_array())
      if (w.at("title") == "Nuvra Work Bar") out.push_back(w);
    return out;
  }
  int port_ = 0;
};

TEST_F(DesktopWorkBarTest, TheDesktopStartsShowsAndStopsTheWorkBar) {
  start_desktop();
  ASSERT_TRUE(testing::eventually(
      [&] { return exchange("probe\n") == "{\"ok\":true,\"schemaVersion\":1,\"status\":\"ready\"}\n"; }))
      << testing::read_file(log_);
  EXPECT_TRUE(panels().empty()) << "the panel starts hidden";

  EXPECT_TRUE(ok(0, "show_quick_entry_window", bj::object{}).is_null());
  ASSERT_TRUE(testing::eventually([&] { return !panels().empty(); })) << testing::read_file(log_);
  const auto bar = static_cast<std::uint32_t>(panels()[0].at("processId").to_number<std::int64_t>());
  EXPECT_TRUE(platform::process_alive(bar));

  (void)call(0, "quit_nuvra", bj::object{});
  EXPECT_EQ(testing::wait_exit_code(pid_), 0) << testing::read_file(log_);
  pid_ = -1;
  // The desktop waited for it: it is gone by the time the desktop has ended.
  EXPECT_FALSE(platform::process_alive(bar));
  EXPECT_EQ(exchange("probe\n"), "");
}

}  // namespace
}  // namespace nuvra
