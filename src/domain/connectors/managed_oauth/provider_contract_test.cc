// The completeness check of managed provider contracts.
#include "domain/connectors/managed_oauth/provider_contract.h"

#include <functional>

#include <gtest/gtest.h>

namespace nuvra::domain::connectors::managed_oauth {
namespace {

// Checks that the ready-made contracts carry their fixed values and pass validation, then that
// spoiling a single field of a sound one makes validation refuse it.
TEST(ManagedOAuthProviderContract, BuildersCarryTheProviderValues) {
  const auto notion = notion_managed_oauth_contract("http://localhost:1458/cb", "app:notion");
  EXPECT_EQ(notion.connector_id, "notion");
  EXPECT_TRUE(notion.refresh_unsupported);
  EXPECT_TRUE(notion.revocation_unsupported);
  const auto vercel = vercel_managed_oauth_contract("http://localhost:1459/cb", "app:vercel");
  EXPECT_EQ(vercel.label, "Vercel");
  EXPECT_FALSE(vercel.refresh_unsupported);
  EXPECT_TRUE(vercel.revocation_unsupported);
  EXPECT_TRUE(validate_managed_oauth_provider_contract(notion));
  EXPECT_TRUE(validate_managed_oauth_provider_contract(vercel));
}

TEST(ManagedOAuthProviderContract, AnyBlankTextOrNoLifetimeIsIncomplete) {
  // Each entry breaks one field and leaves the rest sound, so a refusal can come only from that
  // field. Spaces, a tab and a newline stand beside empty texts because the check trims before it
  // tests.
  const std::vector<std::function<void(ManagedOAuthProviderContract&)>> spoil = {
      [](auto& c) { c.provider_id = ""; },      [](auto& c) { c.instance_id = "   "; },
      [](auto& c) { c.connector_id = "\t"; },   [](auto& c) { c.label = ""; },
      [](auto& c) { c.redirect_uri = " \n"; },  [](auto& c) { c.lifetime_seconds = 0; },
      [](auto& c) { c.lifetime_seconds = -5; },
  };
  for (std::size_t i = 0; i < spoil.size(); ++i) {
    // A fresh contract each round keeps one entry's damage from hiding whether the next is
    // noticed.
    ManagedOAuthProviderContract c = vercel_managed_oauth_contract("http://x/cb", "app:vercel");
    spoil[i](c);
    EXPECT_EQ(validate_managed_oauth_provider_contract(c).error().text(), kContractIncomplete) << i;
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::managed_oauth
