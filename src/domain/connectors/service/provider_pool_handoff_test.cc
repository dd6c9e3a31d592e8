// The executor's hand-off of a provider-pool pair to the provider pool itself: the readiness
// fixture comes back as a completed result, a live call without a connection is refused with
// the pool's own text, and a pair no table knows is not taken.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/connectors/service/action_executor.h"
#include "domain/connectors/service/service_test_support.h"
#include "testing/test_environment.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace bj = boost::json;

class ProviderPoolHandoffTest : public nuvra::testing::TestEnvironment {};

TEST_F(ProviderPoolHandoffTest, ThePoolRunsItsPairs) {
  const auto env = test_support::env_with_config();
  ExecuteConnectionCapabilityInput request;
  request.capability_id = "doc.list";
  auto route = test_support::route_of("coda", "doc.list", "app:coda");
  route.instance.display_name = "Coda";
  auto fixture = execute_connection_action(
      env, request, route, bj::object{{"providerPoolFixture", true}, {"query", "q"}});
  ASSERT_TRUE(fixture) << fixture.error().message;
  EXPECT_EQ(fixture->status, "completed");
  EXPECT_EQ(fixture->message,
            "Coda read-only capability returned a bounded fixture observation for q.");
  EXPECT_EQ(fixture->detail_json.at("executorMode"), "deterministic_readiness_fixture");
  EXPECT_EQ(fixture->output_json.at("rawConnectorPayloadIncluded"), false);
  auto live = execute_connection_action(env, request, route, bj::object());
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error().message,
            "[provider_connection_missing] Coda provider-pool action doc.list: App Connections "
            "grant is required.");
  request.capability_id = "doc.read";
  auto unknown = execute_connection_action(
      env, request, test_support::route_of("coda", "doc.read", "app:coda"), bj::object());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "连接执行暂不支持 coda/doc.read");
}

}  // namespace
}  // namespace nuvra::domain::connectors::service
