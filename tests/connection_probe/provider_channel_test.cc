// A provider saved through the settings commands shows as the connection "ai-provider:<key>"
// with its model as a resource; its test is recorded on the instance and survives a restart.
#include <signal.h>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/desktop_channel_fixture.h"
#include "testing/fake_model_server.h"

namespace nuvra {
namespace {

namespace bj = boost::json;

class ProviderChannelTest : public testing::DesktopChannelTest {
 protected:
  ProviderChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  static const bj::value* find_id(const bj::value& list, std::string_view id) {
    for (const bj::value& item : list.as_array()) {
      if (item.at("id").as_string() == id) return &item;
    }
    return nullptr;
  }
  void restart() {
    ::kill(pid_, SIGTERM);
    (void)testing::wait_exit_code(pid_);
    pid_ = 0;
    start_desktop();
  }
  testing::FakeModelServer fake_;
};

TEST_F(ProviderChannelTest, ASavedProviderIsAConnectionWhoseTestIsKept) {
  start_desktop();
  const bj::value saved =
      ok(0, "save_provider",
         bj::object{{"providerName", "fake"},
                    {"baseUrl", fake_.base_url()},
                    {"apiKey", "sk-proc-1"},
                    {"apiType", "openai-completions"},
                    {"models", bj::array{bj::object{{"id", "m1"}, {"name", "Model One"}}}}});
  EXPECT_EQ(saved, "Provider fake 已保存");

  const bj::value list = ok(0, "connection_list_instances", bj::object());
  const bj::value* instance = find_id(list, "ai-provider:fake");
  ASSERT_NE(instance, nullptr) << bj::serialize(list);
  EXPECT_EQ(instance->at("connectorId"), "ai-providers");
  EXPECT_EQ(instance->at("status"), "configured");
  EXPECT_EQ(instance->at("configSummary"), "1 configured model");
  EXPECT_EQ(bj::serialize(list).find("sk-proc-1"), std::string::npos);
  const bj::value resources =
      ok(0, "connection_list_resources",
         bj::object{{"query", bj::object{{"instanceId", "ai-provider:fake"}}}});
  ASSERT_EQ(resources.as_array().size(), 1u) << bj::serialize(resources);
  EXPECT_EQ(resources.at(0).at("id"), "ai-provider:fake:model:m1");

  const bj::value tested =
      ok(0, "connection_test_instance", bj::object{{"instanceId", "ai-provider:fake"}});
  EXPECT_EQ(tested.at("lastTestResult").at("success"), true);
  EXPECT_EQ(refused("connection_test_instance", bj::object{{"instanceId", "ai-provider:none"}}),
            "连接实例不存在: ai-provider:none");

  restart();
  const bj::value again =
      ok(0, "connection_get_instance", bj::object{{"instanceId", "ai-provider:fake"}});
  EXPECT_EQ(again.at("lastTestResult"), tested.at("lastTestResult"));
  EXPECT_EQ(again.at("lastTestedAt"), tested.at("lastTestedAt"));
  // The check itself needs no provider round trip.
  EXPECT_TRUE(fake_.requests().empty());
}

}  // namespace
}  // namespace nuvra
