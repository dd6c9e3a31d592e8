// The channel regression checklist through head-less nuvra_desktop's outside test channel: the
// ten channels saved with test values, reloaded, tested, cleared and checked, the user's own
// values kept and put back, and the report file equal to the answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include "testing/desktop_channel_fixture.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

class ChannelChecklistChannelTest : public testing::DesktopChannelTest {
 protected:
  ChannelChecklistChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    DesktopChannelTest::SetUp();
    // The Telegram test reaches a closed loopback port instead of the public API.
    env_.set("NUVRA_ENDPOINT_TELEGRAM_API", "http://127.0.0.1:1");
  }
  const bj::value* listed(const bj::value& list, std::string_view id) {
    for (const bj::value& c : list.as_array()) {
      if (c.at("id").as_string() == id) return &c;
    }
    return nullptr;
  }
};

TEST_F(ChannelChecklistChannelTest, EveryChannelIsCheckedAndPutBack) {
  start_desktop();
  ASSERT_EQ(
      ok("save_channel_config", bj::object{{"channel",
                                            {{"id", "discord"},
                                             {"channel_type", "discord"},
                                             {"enabled", true},
                                             {"config", {{"botToken", "my-own-discord-token"}}}}}})
          .as_string(),
      "discord 配置已保存");
  const bj::value report = ok("run_channel_regression_checklist", bj::object());
  const bj::array& items = report.at("items").as_array();
  ASSERT_EQ(items.size(), 10u) << bj::serialize(report);
  for (const bj::value& item : items) {
    std::vector<std::string> names;
    for (const bj::value& step : item.at("steps").as_array()) {
      names.emplace_back(step.at("name").as_string());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"save", "reload", "test", "clear", "verify_clear"}))
        << bj::serialize(item);
    // Without their OpenClaw plugin installed, the load drops the channels that need one, so
    // their reload finds the settings gone; the clear and its check still hold.
    const std::string id(item.at("channelId").as_string());
    const bool needs_plugin =
        id == "feishu" || id == "imessage" || id == "qqbot" || id == "whatsapp" || id == "wechat";
    EXPECT_EQ(item.at("corePassed").as_bool(), !needs_plugin) << bj::serialize(item);
    if (needs_plugin) {
      EXPECT_EQ(item.at("steps").at(1).at("message"), "重载后缺少配置项或未启用");
      EXPECT_EQ(item.at("steps").at(2).at("message"), "跳过渠道测试（保存/重载未通过）");
    }
    EXPECT_EQ(item.at("steps").at(4).at("passed"), true) << bj::serialize(item);
    EXPECT_EQ(item.at("testMessage"), item.at("steps").at(2).at("message"));
  }
  bool all = true;
  for (const bj::value& item : items) all = all && item.at("corePassed").as_bool();
  EXPECT_EQ(report.at("overallPassed").as_bool(), all);
  const fs::path path(std::string(report.at("reportPath").as_string()));
  EXPECT_EQ(path.parent_path(), data_dir() / "reports");
  EXPECT_TRUE(path.filename().string().starts_with("channel-regression-"));
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(bj::parse(text), report);
  EXPECT_NE(text.find("\n  \"overallPassed\""), std::string::npos);

  // The user's own channel is back with its own value; the others are empty again.
  const bj::value after = ok("get_channels_config", bj::object());
  const bj::value* discord = listed(after, "discord");
  ASSERT_NE(discord, nullptr);
  EXPECT_EQ(discord->at("config").at("botToken"), "my-own-discord-token");
  EXPECT_FALSE(discord->at("config").as_object().contains("testChannelId"));
  const bj::value* qq = listed(after, "qqbot");
  ASSERT_NE(qq, nullptr);
  EXPECT_EQ(qq->at("enabled"), false);
  EXPECT_TRUE(qq->at("config").as_object().empty()) << bj::serialize(*qq);
}

}  // namespace
}  // namespace nuvra
