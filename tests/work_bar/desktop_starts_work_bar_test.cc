// nuvra_desktop with the built NuvraWorkBarNative beside it: the desktop starts it, wakes its
// panel with "show" and stops it when it quits.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "platform/desktop_windows/desktop_windows.h"
#include "platform/host_processes.h"
#include "platform/process.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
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
    const std::string reply = exchange(R"({"schemaVersion":1,"command":"desktop.window.list"})"
                                       "\n");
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
  ASSERT_TRUE(testing::eventually([&] {
    return exchange("probe\n") == "{\"ok\":true,\"schemaVersion\":1,\"status\":\"ready\"}\n";
  })) << testing::read_file(log_);
  EXPECT_TRUE(panels().empty()) << "the panel starts hidden";

  EXPECT_TRUE(ok(0, "show_quick_entry_window", bj::object{}).is_null());
  ASSERT_TRUE(testing::eventually([&] { return !panels().empty(); })) << testing::read_file(log_);
  const auto bar =
      static_cast<std::uint32_t>(panels()[0].at("processId").to_number<std::int64_t>());
  EXPECT_TRUE(platform::process_alive(bar));

  (void)call(0, "quit_nuvra", bj::object{});
  EXPECT_EQ(testing::wait_exit_code(pid_), 0) << testing::read_file(log_);
  pid_ = -1;
  // The desktop waited for it: it is gone by the time the desktop has ended.
  EXPECT_FALSE(platform::process_alive(bar));
  EXPECT_EQ(exchange("probe\n"), "");
}

// The configured port is already held when the desktop starts its work bar: by a listener that
// never answers (another desktop's busy work bar) or by one that answers every command (another
// user's idle one). The desktop gives its own a port of its own and shows that one, warning of
// nothing; the other listener hears nothing from it.
TEST_F(DesktopWorkBarTest, TheQuickEntryShowsThisDesktopsOwnWorkBarWhenItsPortIsTaken) {
  const struct {
    std::string name;
    bool answers;
  } rows[] = {{"a silent listener", false}, {"another work bar", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const testing::LoopbackListener foreign;
    ASSERT_TRUE(foreign.ok());
    env_.set("NUVRA_WORK_BAR_IPC_ADDR", "127.0.0.1:" + std::to_string(foreign.port()));
    std::atomic<bool> done{false};
    std::atomic<int> heard{0};
    std::thread listener([&] {
      std::vector<int> held;
      while (!done.load()) {
        pollfd p{foreign.fd(), POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        const int c = ::accept(foreign.fd(), nullptr, nullptr);
        if (c < 0) continue;
        ++heard;
        if (row.answers) {
          const std::string ok = "{\"ok\":true,\"schemaVersion\":1,\"status\":\"show\"}\n";
          (void)::write(c, ok.data(), ok.size());
          ::close(c);
        } else {
          held.push_back(c);
        }
      }
      for (int c : held) ::close(c);
    });
    start_desktop();
    // The desktop's own work bar, started with the desktop.
    std::optional<std::uint32_t> own;
    const bool started = testing::eventually([&] {
      for (const auto& p : platform::list_host_processes_named({"NuvraWorkBarNative.exe"})) {
        if (p.parent_pid && *p.parent_pid == static_cast<std::uint32_t>(pid_)) own = p.pid;
      }
      return own.has_value();
    });
    EXPECT_TRUE(started) << testing::read_file(log_);
    // It was given a port of its own, and answers there.
    std::string own_address;
    if (own) {
      const std::string environ =
          testing::read_file_if_present("/proc/" + std::to_string(*own) + "/environ").value_or("");
      constexpr std::string_view kKey = "NUVRA_WORK_BAR_IPC_ADDR=";
      if (const auto at = environ.find(kKey); at != std::string::npos) {
        const auto from = at + kKey.size();
        own_address = environ.substr(from, environ.find('\0', from) - from);
      }
    }
    ASSERT_FALSE(own_address.empty());
    EXPECT_NE(own_address, "127.0.0.1:" + std::to_string(foreign.port()));
    const int own_port = std::stoi(own_address.substr(own_address.rfind(':') + 1));
    EXPECT_TRUE(testing::eventually([&] {
      const int fd = testing::connect_loopback(static_cast<std::uint16_t>(own_port));
      if (fd < 0) return false;
      testing::send_all(fd, "probe\n");
      const testing::Received r = testing::receive_until_closed(fd, 10s);
      ::close(fd);
      return r.bytes == "{\"ok\":true,\"schemaVersion\":1,\"status\":\"ready\"}\n";
    }));
    EXPECT_TRUE(ok(0, "show_quick_entry_window", bj::object{}).is_null());
    const bool shown = testing::eventually([&] {
      for (platform::WindowHandle w : platform::top_level_windows()) {
        if (platform::window_title(w) == "Nuvra Work Bar" && platform::is_window_visible(w) &&
            own && platform::window_process_id(w) == *own) {
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(shown) << "this desktop's work bar did not show";
    EXPECT_EQ(heard.load(), 0) << "the desktop talked to a work bar that is not its own";
    const std::string log = testing::read_file(log_);
    EXPECT_EQ(log.find("IPC unavailable before launch"), std::string::npos) << log;
    EXPECT_EQ(log.find("falling back to WebView"), std::string::npos) << log;
    (void)call(0, "quit_nuvra", bj::object{});
    EXPECT_EQ(testing::wait_exit_code(pid_), 0);
    pid_ = -1;
    EXPECT_TRUE(!own || !platform::process_alive(*own));
    EXPECT_EQ(heard.load(), 0) << "the quit went to a work bar that is not its own";
    done = true;
    listener.join();
  }
}

}  // namespace
}  // namespace nuvra
