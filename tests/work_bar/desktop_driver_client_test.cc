// The desktop's own driver client (the one computer use calls) against the running work bar:
// what the client sends is what the work bar serves, and the receipts read back as the client
// expects them.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "commands/computer_use/work_bar_driver.h"
#include "testing/files.h"
#include "testing/polling.h"
#include "testing/processes.h"
#include "testing/test_environment.h"
#include "testing/test_ports.h"

namespace nuvra {
namespace {
namespace bj = boost::json;
namespace cu = commands::computer_use;
namespace fs = std::filesystem;

class DesktopDriverClientTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    if (getenv("NUVRA_XVFB_MISSING")) GTEST_SKIP() << "no Xvfb";
    env_.set("NUVRA_WORK_BAR_IPC_ADDR", "127.0.0.1:" + std::to_string(testing::free_loopback_port()));
    env_.set("FIXTURE_LOG", (temp_path() / "fixture.log").string());
    bar_ = testing::spawn_program_logged(NUVRA_WORK_BAR_PROGRAM, {}, (temp_path() / "bar.log").string());
    fixture_ = testing::spawn_program_logged(NUVRA_WORK_BAR_FIXTURE, {}, (temp_path() / "fx.log").string());
    ASSERT_TRUE(testing::eventually([&] { return cu::probe_work_bar_permissions().has_value(); }));
    // The fixture's button is known to the accessibility bus once it can be pressed.
    ASSERT_TRUE(testing::eventually([&] {
      auto observed = cu::connect_work_bar_driver(
          "desktop.window.observe", bj::object{{"targetPid", static_cast<std::int64_t>(fixture_)}});
      if (!observed) return false;
      signature_ = std::string(observed->at("observation").at("window").at("windowSignature").as_string());
      for (const auto& c : observed->at("observation").at("uiaChildren").as_array())
        if (c.at("elementId") == "uia:50000:0:Press_Me" && c.at("supportedPatterns").at("invoke").as_bool())
          return true;
      return false;
    }));
  }
  void TearDown() override {
    for (pid_t pid : {bar_, fixture_}) {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        testing::wait_exit_code(pid);
      }
    }
  }
  std::string fixture_lines() {
    return testing::read_file_if_present(temp_path() / "fixture.log").value_or("");
  }
  cu::DriverTarget target() const { return {std::nullopt, static_cast<std::int32_t>(fixture_)}; }

  pid_t bar_ = -1;
  pid_t fixture_ = -1;
  std::string signature_;
};

TEST_F(DesktopDriverClientTest, ElementTextAndPointerActionsReadBackAsReceipts) {
  const auto probe = cu::probe_work_bar_permissions();
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->at("driver").at("inputDesktop").at("isDefault"), true);

  cu::ElementRequest click{target(), "state-1", "uia:50000:0:Press_Me", signature_, std::nullopt};
  auto clicked = cu::send_work_bar_element_click(click);
  ASSERT_TRUE(clicked) << clicked.error().text();
  EXPECT_EQ(clicked->strategy, "uia_invoke");
  EXPECT_EQ(clicked->verified, true);
  EXPECT_EQ(clicked->window_signature, signature_);
  EXPECT_TRUE(testing::eventually([&] { return fixture_lines().find("clicked") != std::string::npos; }));

  cu::ElementRequest entry{target(), "state-1", "uia:50004:0:name-field", signature_, std::nullopt};
  auto set = cu::send_work_bar_element_set_value(entry, "Grace");
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_TRUE(testing::eventually([&] { return fixture_lines().find("entry Grace") != std::string::npos; }));

  auto typed = cu::send_work_bar_text_input(target(), " Hopper", false);
  ASSERT_TRUE(typed) << typed.error().text();
  EXPECT_EQ(typed->scalar_count, 7u);
  EXPECT_EQ(typed->strategy, "windows_work_bar_send_input_text");

  auto hotkey = cu::send_work_bar_hotkey(target(), "A", {"Shift"});
  ASSERT_TRUE(hotkey) << hotkey.error().text();
  EXPECT_EQ(hotkey->key, "A");
  EXPECT_EQ(hotkey->modifiers, std::vector<std::string>{"shift"});

  // A stale signature is the client's refusal with the work bar's code.
  cu::ElementRequest stale = click;
  stale.expected_window_signature += "-old";
  auto refused = cu::send_work_bar_element_click(stale);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, cu::WorkBarDriverError::Kind::kRefusal);
  EXPECT_EQ(refused.error().code, "stale_observation");

  // Points outside the window are refused before any button goes down.
  auto outside = cu::send_work_bar_coordinate_click(target(), {-40, 10}, {-40, 10}, "left", 1);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().code, "hit_test_outside_target_rect");
}

}  // namespace
}  // namespace nuvra
