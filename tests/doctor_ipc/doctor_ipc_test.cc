// run_doctor of head-less nuvra_desktop: its checks in their order and JSON form with the
// system's tools and a fake OpenClaw on PATH, and with the real OpenClaw gateway as the
// managed runtime, whose own doctor runs through the program's OpenClaw runner.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/desktop_channel_fixture.h"
#include "tool_launch/testing/gateway_fixture.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

class DoctorIpcTest : public nuvra::testing::DesktopChannelTest {
 protected:
  DoctorIpcTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    DesktopChannelTest::SetUp();
    env_.set("HOME", (temp_path() / "home").string());
    env_.set("OPENCLAW_STATE_DIR", (data_dir() / "openclaw-state").string());
    for (const char* name : {"OPENCLAW_CONFIG_DIR", "CLAWDBOT_STATE_DIR", "OPENCLAW_GATEWAY_PORT",
                             "NUVRA_RENDER_SIDECAR_BIN", "NUVRA_VIDEO_YT_DLP"}) {
      env_.unset(name);
    }
  }
  static std::vector<std::string> names(const bj::value& checks) {
    std::vector<std::string> out;
    for (const auto& c : checks.as_array()) out.emplace_back(c.at("name").as_string());
    return out;
  }
  // The answer of a call that may take as long as OpenClaw's own doctor does.
  bj::value slow_ok(std::string_view command) {
    EXPECT_TRUE(channel().send(
        bj::object{{"id", 900}, {"window", "main"}, {"command", command}, {"args", bj::object{}}}));
    auto answer = channel().next(
        [](const bj::object& o) {
          const auto* id = o.if_contains("id");
          return id && id->is_int64() && id->as_int64() == 900;
        },
        std::chrono::seconds(240));
    EXPECT_TRUE(answer) << command << " did not answer";
    if (!answer) return nullptr;
    EXPECT_TRUE(answer->at("ok").as_bool()) << bj::serialize(*answer);
    return answer->as_object().contains("value") ? answer->at("value") : bj::value(nullptr);
  }
};

TEST_F(DoctorIpcTest, ChecksInTheirOrderWithAFakeOpenClaw) {
  start_desktop();
  const bj::value none = ok("run_doctor", bj::object{});
  ASSERT_TRUE(none.is_array()) << bj::serialize(none);
  // No OpenClaw: no doctor of its own; the program's payload status is always there.
  EXPECT_EQ(names(none),
            (std::vector<std::string>{"OpenClaw 安装", "Node.js", "Python", "Git", "配置文件",
                                      "环境变量", "Nuvra Video Runtime", "Nuvra Runtime Payload",
                                      "Nuvra On-device Capabilities"}));
  const bj::value& first = none.at(0);
  EXPECT_EQ(bj::serialize(first),
            R"({"name":"OpenClaw 安装","passed":false,"message":"OpenClaw 未安装",)"
            R"("suggestion":"运行: npm install -g openclaw"})");
  EXPECT_TRUE(none.at(1).at("suggestion").is_null());
  EXPECT_EQ(none.at(8).at("suggestion"), "Suggested command: nuvra runtime doctor");

  // A system OpenClaw on PATH (nvm's pinned folder comes first on the extended PATH).
  const fs::path bin = temp_path() / "home/.nvm/versions/node/v22.22.0/bin";
  fs::create_directories(bin);
  std::ofstream(bin / "openclaw") << "#!/bin/sh\n[ \"$1\" = doctor ] && echo '✗ Gateway: not "
                                     "reachable' && exit 0\nexit 4\n";
  fs::permissions(bin / "openclaw", fs::perms::owner_all);
  fs::create_directories(data_dir() / "openclaw-state");
  std::ofstream(data_dir() / "openclaw-state" / "env") << "OPENAI_API_KEY=sk-test\n";
  const bj::value with = ok("run_doctor", bj::object{});
  ASSERT_EQ(with.as_array().size(), 10u) << bj::serialize(with);
  EXPECT_EQ(with.at(0).at("passed"), true);
  EXPECT_EQ(with.at(5).at("passed"), true);
  EXPECT_EQ(bj::serialize(with.at(9)),
            R"({"name":"OpenClaw Doctor","passed":false,"message":"✗ Gateway: not reachable\n",)"
            R"("suggestion":null})");
}

// The gateway scripts/setup-gateway installed, as the managed runtime: its doctor runs with
// the managed Node and answers; a fresh state folder has no gateway mode, so it flags itself.
TEST_F(DoctorIpcTest, TheRealOpenClawDoctor) {
  ASSERT_TRUE(tool_launch::testing::install_real_gateway(data_dir()))
      << NUVRA_GATEWAY_RUNTIME << " is not installed: run scripts/setup";
  start_desktop();
  const bj::value checks = slow_ok("run_doctor");
  ASSERT_TRUE(checks.is_array()) << bj::serialize(checks);
  ASSERT_EQ(names(checks).back(), "OpenClaw Doctor") << bj::serialize(checks);
  EXPECT_EQ(checks.at(0).at("message"), "OpenClaw 已安装");
  const std::string message(checks.as_array().back().at("message").as_string());
  EXPECT_NE(message.find("OpenClaw doctor"), std::string::npos) << message;
  EXPECT_EQ(checks.as_array().back().at("passed"), false) << message;
  // The runner gave it the gateway token it keeps in the runtime configuration document.
  EXPECT_TRUE(fs::exists(data_dir() / "state" / "runtime" / "nuvra-runtime-config.json"));
}

}  // namespace
}  // namespace nuvra
