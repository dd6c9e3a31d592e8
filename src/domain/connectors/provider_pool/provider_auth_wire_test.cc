// The provider sign-in enumerations' wire texts and the row conversion's first failure.
#include "domain/connectors/provider_pool/provider_auth_wire.h"

#include <gtest/gtest.h>

namespace nuvra::domain::connectors::provider_pool {
namespace {

// Checks the enum texts and the conversion of records to rows. The first test compares enum values
// with literal texts, so a renamed text fails here before it reaches stored rows. The second
// converts two valid records, then adds an invalid one and expects the whole conversion to fail.
TEST(ProviderAuthWireTest, EveryValueHasItsText) {
  EXPECT_EQ(*provider_auth_enum_wire_text(ProviderAuthMode::kApiKey), "api_key");
  EXPECT_EQ(*provider_auth_enum_wire_text(ProviderAuthMode::kOauth), "oauth");
  EXPECT_EQ(*provider_auth_enum_wire_text(ProviderLifecycleState::kRefreshing), "refreshing");
  EXPECT_EQ(*provider_auth_enum_wire_text(ProviderLifecycleState::kTokenExpired), "token_expired");
  // Lists all seven projection states; the two enumerations above are only sampled. A new state
  // needs a line here.
  const std::pair<ProviderRuntimeProjectionState, std::string> projection[] = {
      {ProviderRuntimeProjectionState::kNeedsLogin, "needs_login"},
      {ProviderRuntimeProjectionState::kPending, "pending"},
      {ProviderRuntimeProjectionState::kConnected, "connected"},
      {ProviderRuntimeProjectionState::kTokenExpired, "token_expired"},
      {ProviderRuntimeProjectionState::kProviderUnavailable, "provider_unavailable"},
      {ProviderRuntimeProjectionState::kProjectionFailed, "projection_failed"},
      {ProviderRuntimeProjectionState::kError, "error"},
  };
  for (const auto& [value, text] : projection) {
    EXPECT_EQ(*provider_auth_enum_wire_text(value), text);
  }
}

TEST(ProviderAuthWireTest, RowsStopAtTheFirstFailure) {
  // The first record signs in with a different kind than its default, so swapping the two columns
  // would show.
  std::vector<ProviderAuthStateRecord> records = {
      {"openai", ProviderAuthMode::kOauth, ProviderAuthMode::kApiKey,
       ProviderLifecycleState::kConnected, ProviderRuntimeProjectionState::kConnected},
      {"anthropic", ProviderAuthMode::kApiKey, ProviderAuthMode::kApiKey,
       ProviderLifecycleState::kError, ProviderRuntimeProjectionState::kProjectionFailed},
  };
  auto rows = provider_auth_state_rows(records);
  // Must be an ASSERT, since the lines below dereference rows.
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0],
            (ProviderAuthStateRow{"openai", "oauth", "api_key", "connected", "connected"}));
  EXPECT_EQ((*rows)[1].projection_state, "projection_failed");

  // A value outside the enumeration has no text: the third record ends the conversion.
  records.push_back({"broken", ProviderAuthMode::kApiKey, ProviderAuthMode::kApiKey,
                     static_cast<ProviderLifecycleState>(42),
                     ProviderRuntimeProjectionState::kPending});
  // A valid record behind the broken one: skipping the bad record and carrying on would be
  // noticed, because the call must fail as a whole.
  records.push_back(records[0]);
  auto failed = provider_auth_state_rows(records);
  ASSERT_FALSE(failed);
  // It serialises as null, not as a text.
  EXPECT_EQ(failed.error().text(), "provider auth enum 未序列化为字符串");
}

}  // namespace
}  // namespace nuvra::domain::connectors::provider_pool
