#include "platform/credential_entry_claims.h"

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace nuvra::platform {
namespace {

TEST(CredentialEntryClaimTest, AnEntryIsHeldUntilItsClaimIsDropped) {
  {
    auto first = claim_credential_entry("nuvra.skills", "alice");
    ASSERT_TRUE(first);
    auto second = claim_credential_entry("nuvra.skills", "alice");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), CredentialClaimError::kAlreadyClaimed);
    // The key is the pair: the same account of another service, or another account, is free.
    EXPECT_TRUE(claim_credential_entry("nuvra.vault", "alice"));
    EXPECT_TRUE(claim_credential_entry("nuvra.skills", "bob"));
    EXPECT_TRUE(claim_credential_entry("nuvra.skill", "salice"));
  }
  EXPECT_TRUE(claim_credential_entry("nuvra.skills", "alice"));
}

TEST(CredentialEntryClaimTest, AMovedClaimIsReleasedOnceByItsLastHolder) {
  std::optional<CredentialEntryClaim> held;
  {
    auto claim = claim_credential_entry("svc", "moved");
    ASSERT_TRUE(claim);
    held.emplace(std::move(*claim));
  }  // the moved-from claim goes away here and must not free the entry
  EXPECT_EQ(claim_credential_entry("svc", "moved").error(), CredentialClaimError::kAlreadyClaimed);

  // Assigning over a held claim frees the entry it held before.
  auto other = claim_credential_entry("svc", "other");
  ASSERT_TRUE(other);
  *held = std::move(*other);
  EXPECT_EQ(held->key().account, "other");
  EXPECT_TRUE(claim_credential_entry("svc", "moved"));
  EXPECT_FALSE(claim_credential_entry("svc", "other"));
  held.reset();
  EXPECT_TRUE(claim_credential_entry("svc", "other"));
}

TEST(CredentialEntryClaimTest, OfManyTasksRacingForOneEntryExactlyOneHoldsIt) {
  constexpr int kTasks = 8;
  std::atomic<int> won{0};
  std::atomic<int> ready{0};
  std::atomic<int> tried{0};
  std::vector<std::thread> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.emplace_back([&] {
      ready.fetch_add(1);
      while (ready.load() < kTasks) std::this_thread::yield();
      auto claim = claim_credential_entry("svc", "raced");
      if (claim) won.fetch_add(1);
      tried.fetch_add(1);
      // The winner keeps the entry until every task has tried.
      while (claim && tried.load() < kTasks) std::this_thread::yield();
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_TRUE(claim_credential_entry("svc", "raced"));
}

}  // namespace
}  // namespace nuvra::platform
