// `start_channel_login` of head-less nuvra_desktop through its outside test channel, with the
// fixture OpenClaw as the managed runtime: the plug-in enabled, the sign-in running in a terminal
// window whose output lands in its log, the manual command when no window opens, and the
// channels without a sign-in refused.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <boost/json.hpp>

#include "testing/desktop_channel_fixture.h"
#include "tool_launch/testing/gateway_fixture.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

class ChannelLoginChannelTest : public testing::DesktopChannelTest {
 protected:
  ChannelLoginChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  // The one terminal window log, once the fixture's line is in it.
  std::string window_output() {
    const fs::path folder = standin_root() / "terminal-windows";
    for (int i = 0; i < 500; ++i) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string text = testing::read_file(entry.path());
        if (text.find('\n') != std::string::npos) return text;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
  }
};

TEST_F(ChannelLoginChannelTest, WeChatSignsInThroughTheRuntimeInATerminalWindow) {
  tool_launch::testing::install_fixture_gateway(data_dir());
  start_desktop();
  EXPECT_EQ(ok("start_channel_login", bj::object{{"channelType", "wechat"}}),
            "已在新终端窗口中启动 WeChat 登录，请查看弹出的终端窗口并扫描二维码");
  const fs::path state = data_dir() / "temp" / "openclaw-adapter" / "default";
  EXPECT_EQ(testing::read_file(state / "fixture-plugins.log"), "openclaw-weixin\n");
  const std::string output = window_output();
  EXPECT_NE(output.find("fixture login --channel openclaw-weixin state=" + state.string() +
                        " token=true"),
            std::string::npos)
      << output;
}

TEST_F(ChannelLoginChannelTest, OnlyWeChatAndWhatsAppHaveASignIn) {
  start_desktop();
  // No runtime and no openclaw on the path: no window opens, and the user is told what to run.
  EXPECT_EQ(refused("start_channel_login", bj::object{{"channelType", "whatsapp"}}),
            "Failed to open terminal. Please run manually: openclaw channels login --channel "
            "whatsapp");
  for (const char* type : {"telegram", "WeChat", "whatsapp "}) {
    EXPECT_EQ(refused("start_channel_login", bj::object{{"channelType", type}}),
              std::string("不支持 ") + type + " 的登录向导");
  }
  EXPECT_EQ(refused("start_channel_login", bj::object()),
            "invalid args `channelType` for command `start_channel_login`: command "
            "start_channel_login missing required key channelType");
}

}  // namespace
}  // namespace nuvra
