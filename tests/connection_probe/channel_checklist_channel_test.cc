// The channel regression checklist through head-less nuvra_desktop's outside test channel: the
// ten channels saved with test values, reloaded, tested, cleared and checked, the user's own
// values kept and put back, and the report file equal to the answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"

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
    // Every channel keeps what its save was given, the ones whose OpenClaw plugin is not
    // installed included: saved, reloaded, cleared and found empty.
    EXPECT_EQ(item.at("corePassed").as_bool(), true) << bj::serialize(item);
    EXPECT_EQ(item.at("steps").at(1).at("message"), "配置重载成功") << bj::serialize(item);
    EXPECT_EQ(item.at("steps").at(4).at("passed"), true) << bj::serialize(item);
    EXPECT_EQ(item.at("testMessage"), item.at("steps").at(2).at("message"));
  }
  EXPECT_EQ(report.at("overallPassed"), true);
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

// A channel whose OpenClaw plugin is not installed keeps its save: the listing shows it, the
// document holds it under its channel key, and its plugin is enabled for when it is installed.
TEST_F(ChannelChecklistChannelTest, ASaveOfAChannelWithoutItsPluginIsKept) {
  start_desktop();
  struct Case {
    std::string id;
    std::string key;
    std::string plugin;
  };
  for (const Case& c : std::vector<Case>{{"qqbot", "qqbot", "openclaw-qqbot"},
                                         {"imessage", "imessage", "imessage"},
                                         {"wechat", "openclaw-weixin", "openclaw-weixin"},
                                         {"whatsapp", "whatsapp", "whatsapp"},
                                         {"feishu", "feishu", "feishu"}}) {
    ASSERT_EQ(ok("save_channel_config",
                 bj::object{{"channel",
                             {{"id", c.id},
                              {"channel_type", c.id},
                              {"enabled", true},
                              {"config", {{"appId", "123456789"}, {"dmPolicy", "pairing"}}}}}})
                  .as_string(),
              c.id + " 配置已保存");
    const bj::value listing = ok("get_channels_config", bj::object());
    const bj::value* shown = listed(listing, c.id);
    ASSERT_NE(shown, nullptr) << c.id;
    EXPECT_EQ(shown->at("enabled"), true) << c.id;
    EXPECT_EQ(shown->at("config").at("appId"), "123456789") << bj::serialize(*shown);
    EXPECT_EQ(shown->at("config").at("dmPolicy"), "pairing") << bj::serialize(*shown);
    const bj::value stored = bj::parse(
        testing::read_file(data_dir() / "state" / "runtime" / "nuvra-runtime-config.json"));
    EXPECT_EQ(stored.at("channels").at(c.key).at("appId"), "123456789") << c.id;
    EXPECT_EQ(stored.at("plugins").at("entries").at(c.plugin).at("enabled"), true) << c.id;
  }
}

}  // namespace
}  // namespace nuvra
