// The default and requested kinds of the provider-pool entries that carry them.
#include "domain/shared_helpers/provider_pool_kinds.h"

#include <gtest/gtest.h>

namespace nuvra::domain::shared_helpers {
namespace {

TEST(ProviderPoolKinds, DefaultsAndRequestedKinds) {
  const auto stripe = provider_pool_default_kind_entries("stripe", std::nullopt);
  ASSERT_EQ(stripe.size(), 2u);
  EXPECT_EQ(stripe[0].action, "customer.list");
  EXPECT_EQ(stripe[1].action, "invoice.list");
  EXPECT_EQ(stripe[1].permissions, std::vector<std::string>{"invoices:read"});
  for (const auto& e : stripe) EXPECT_EQ(e.resource_kind, "payments");
  for (const char* p :
       {"whatsapp", "smtp2go", "statuspage", "statuspal", "superchat", "supportbee"}) {
    const auto one = provider_pool_default_kind_entries(p, std::nullopt);
    ASSERT_EQ(one.size(), 1u) << p;
    EXPECT_EQ(one[0].resource_kind, "communication_account") << p;
    EXPECT_EQ(one[0].binding_scopes, (std::vector<std::string>{"organization", "project", "role"}));
    EXPECT_EQ(one[0].credential_mode, "api_key");
    EXPECT_EQ(one[0].risk_level, "low");
  }
  const auto scheduled = provider_pool_default_kind_entries("stripe", std::string("schedule"));
  ASSERT_EQ(scheduled.size(), 2u);
  EXPECT_EQ(scheduled[0].resource_kind, "schedule");
  EXPECT_EQ(scheduled[1].resource_kind, "schedule");
  const auto snow = provider_pool_default_kind_entries("snowflake", std::string(" Odd Kind "));
  ASSERT_EQ(snow.size(), 1u);
  EXPECT_EQ(snow[0].resource_kind, " Odd Kind ");
  EXPECT_EQ(snow[0].permissions, std::vector<std::string>{"metadata:read"});
  EXPECT_TRUE(provider_pool_default_kind_entries("slack", std::nullopt).empty());
}

}  // namespace
}  // namespace nuvra::domain::shared_helpers
