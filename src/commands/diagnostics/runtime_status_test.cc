// The DeepSeek Official provider authentication item: not connected, ready, billing and an
// unavailable route, from the connection and the route's health.
#include "commands/diagnostics/runtime_status.h"

#include <gtest/gtest.h>

namespace nuvra::commands::diagnostics {
namespace {

namespace rt = runtime::nuvra_runtime;
using S = rt::RouteHealthState;

// Runs a table of cases through deepseek_provider_auth_item and compares the id, status, reason
// code and message of the item it returns. Each case pairs the connection flag with an optional
// route health record. A missing connection blocks the item even over a healthy route; once
// connected, only requires-action and cooling-down among the tested states block it. Within
// requires-action, either the kind "billing" or HTTP 402 gives the billing reason, while cooling
// down gives the unavailable route even with both.
TEST(DeepseekProviderAuthItem, FollowsTheConnectionThenTheRouteHealth) {
  const std::string ready = "DeepSeek Official 已通过 Nuvra Provider Auth 连接";
  const std::string billing =
      "DeepSeek Official 已连接，但最近真实请求返回 HTTP 402；请补充额度并在模型设置中重新测试连接";
  const std::string unavailable =
      "DeepSeek Official 已连接，但模型路由暂不可用；请在模型设置中重新测试连接";
  struct Case {
    const char* what;
    bool connected;
    // Unset means that there is no health record at all, which differs from a record in state
    // kUnknown; both end as ready when connected.
    std::optional<S> state;
    std::optional<std::string> error_kind;
    std::optional<std::uint16_t> http_status;
    std::string status;
    std::optional<std::string> code;
    std::string message;
  } cases[] = {
      {"not connected, healthy route", false, S::kHealthy, std::nullopt, std::nullopt, "blocked",
       "provider_auth_not_connected", "DeepSeek Official 尚未以受管 API Key 连接"},
      {"no route health", true, std::nullopt, std::nullopt, std::nullopt, "ready", std::nullopt,
       ready},
      {"unknown", true, S::kUnknown, "billing", 402, "ready", std::nullopt, ready},
      {"healthy", true, S::kHealthy, std::nullopt, std::nullopt, "ready", std::nullopt, ready},
      {"needs billing", true, S::kRequiresAction, "billing", std::nullopt, "blocked",
       "provider_billing_required", billing},
      {"402 of another kind", true, S::kRequiresAction, "auth", 402, "blocked",
       "provider_billing_required", billing},
      {"needs action otherwise", true, S::kRequiresAction, "auth", 401, "blocked",
       "provider_route_unavailable", unavailable},
      {"cooling down with 402", true, S::kCoolingDown, "billing", 402, "blocked",
       "provider_route_unavailable", unavailable},
  };
  for (const Case& c : cases) {
    std::optional<rt::RouteHealthRecord> health;
    // error_kind and http_status reach the item only along with a state; a case without one passes
    // a null record.
    if (c.state) {
      health.emplace();
      health->state = *c.state;
      health->error_kind = c.error_kind;
      health->http_status = c.http_status;
    }
    const LiveModelReadinessStage item =
        deepseek_provider_auth_item(c.connected, health ? &*health : nullptr);
    EXPECT_EQ(item.id, "provider_auth") << c.what;
    EXPECT_EQ(item.status, c.status) << c.what;
    EXPECT_EQ(item.reason_code, c.code) << c.what;
    EXPECT_EQ(item.detail, c.message) << c.what;
  }
}

}  // namespace
}  // namespace nuvra::commands::diagnostics
