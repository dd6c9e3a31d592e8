// The device authorization gate: state bounds, the settings counter a claim notes, retired
// states (32 kept, each once), the claim of a retired state, generations across claims and
// resets, the owner lock a reset keeps, dropping a used-up claim, the generation check of a
// commit, and 16 threads claiming and retiring at once.
#include "domain/connectors/auth/device_auth_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "domain/connectors/auth/cloud_account_seam.h"
#include "platform/override.h"
#include "storage/cloud_auth_lock.h"
#include "testing/test_environment.h"

namespace nuvra::domain::connectors::auth {
namespace {

class DeviceAuthGateTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    reset_device_auth_gate_for_testing();
  }
};

TEST_F(DeviceAuthGateTest, StatesAreOneTo256Bytes) {
  for (const std::string& bad : {std::string(), std::string(257, 's')}) {
    EXPECT_EQ(claim_device_authorization(bad, "c").error().text(),
              "cloud_device_auth_invalid_state");
    EXPECT_EQ(retire_device_authorization_state(bad).error().text(),
              "cloud_device_auth_invalid_state");
  }
  auto claimed = claim_device_authorization(std::string(256, 's'), "companion");
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->companion, "companion");
  EXPECT_EQ(claimed->settings_counter, 0u);
}

// The claim notes the counter of the settings stored at that moment, so a later account change
// can be told apart.
TEST_F(DeviceAuthGateTest, AClaimCarriesTheStoredSettingsCounter) {
  class Counted final : public CloudAccountSettingsReader {
   public:
    std::uint64_t cloud_account_settings_counter() const override { return counter; }
    std::uint64_t counter = 41;
  } account;
  platform::ScopedOverride<const CloudAccountSettingsReader> installed(account);
  auto first = claim_device_authorization("s1", "c");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->settings_counter, 41u);
  account.counter = 42;
  auto second = claim_device_authorization("s2", "c");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->settings_counter, 42u);
}

TEST_F(DeviceAuthGateTest, ARetiredStateIsNeverClaimedAgainWhileItIsKept) {
  auto first = claim_device_authorization("s1", "c1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->generation, 1u);
  ASSERT_TRUE(retire_device_authorization_state("s1"));
  ASSERT_TRUE(retire_device_authorization_state("s1"));
  EXPECT_EQ(claim_device_authorization("s1", "c1").error().text(), "cloud_device_auth_cancelled");
  {
    auto guard = lock_device_auth_gate();
    ASSERT_TRUE(guard);
    EXPECT_FALSE(guard->pending());
    EXPECT_EQ(guard->generation(), 1u);  // a refused claim changes nothing
  }
  // 32 further states push the first one out of the queue; retiring "s1" twice kept one entry,
  // so the 32nd newcomer is what frees it.
  for (int i = 0; i < 31; ++i)
    ASSERT_TRUE(retire_device_authorization_state("r" + std::to_string(i)));
  EXPECT_FALSE(claim_device_authorization("s1", "c"));
  ASSERT_TRUE(retire_device_authorization_state("r31"));
  EXPECT_TRUE(claim_device_authorization("s1", "c"));
}

TEST_F(DeviceAuthGateTest, ClaimsResetsAndRetirementsOfOtherStates) {
  ASSERT_TRUE(claim_device_authorization("a", "1"));
  auto second = claim_device_authorization("b", "2");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->generation, 2u);
  ASSERT_TRUE(retire_device_authorization_state("zzz"));
  {
    auto guard = lock_device_auth_gate();
    ASSERT_TRUE(guard && guard->pending());
    EXPECT_EQ(guard->pending()->state, "b");
  }
  {
    auto reset = reset_device_auth_gate();
    ASSERT_TRUE(reset);
    EXPECT_TRUE(reset->holds_owner_lock());
    EXPECT_EQ(reset->generation(), 3u);
    EXPECT_FALSE(reset->pending());
    // Another thread finds the owner lock taken while the reset's guard lives.
    std::string other;
    std::thread([&] {
      auto held = storage::try_acquire_cloud_auth_owner_lock();
      other = held ? "acquired" : held.error().text();
    }).join();
    EXPECT_EQ(other, storage::kCloudAccountBusy);
  }
  auto third = claim_device_authorization("c", "3");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->generation, 4u);
}

// A used-up sign-in is dropped only while it is still the newest claim; nothing else moves.
TEST_F(DeviceAuthGateTest, DroppingAPendingClaimNeedsItsGeneration) {
  auto first = claim_device_authorization("a", "1");
  auto second = claim_device_authorization("b", "2");
  ASSERT_TRUE(first && second);
  {
    auto guard = acquire_device_auth_owner_lock();
    ASSERT_TRUE(guard);
    guard->drop_pending(first->generation);
    ASSERT_TRUE(guard->pending());
    EXPECT_EQ(guard->pending()->state, "b");
    guard->drop_pending(second->generation);
    EXPECT_FALSE(guard->pending());
    EXPECT_EQ(guard->generation(), second->generation);
  }
  // Dropping does not retire: the state can be claimed again.
  EXPECT_TRUE(claim_device_authorization("b", "2"));
}

// A commit computed from a snapshot before a claim or a reset of this process is refused;
// a retirement and a dropped claim leave the generation alone.
TEST_F(DeviceAuthGateTest, ACommitChecksTheGenerationItsSnapshotRead) {
  std::uint64_t expected = 0;
  {
    auto guard = acquire_device_auth_owner_lock();
    ASSERT_TRUE(guard);
    expected = guard->generation();
  }
  ASSERT_TRUE(retire_device_authorization_state("gone"));
  {
    auto guard = acquire_device_auth_owner_lock();
    ASSERT_TRUE(guard);
    EXPECT_TRUE(check_device_session_generation(*guard, expected));
  }
  for (const bool by_reset : {false, true}) {
    if (by_reset) {
      ASSERT_TRUE(reset_device_auth_gate());
    } else {
      ASSERT_TRUE(claim_device_authorization("fresh", "c"));
    }
    auto guard = acquire_device_auth_owner_lock();
    ASSERT_TRUE(guard);
    EXPECT_EQ(check_device_session_generation(*guard, expected).error().text(),
              "cloud_device_session_changed")
        << by_reset;
    expected = guard->generation();
    EXPECT_TRUE(check_device_session_generation(*guard, expected));
  }
}

TEST_F(DeviceAuthGateTest, SixteenThreadsClaimAndRetire) {
  std::atomic<int> claimed{0};
  std::atomic<int> cancelled{0};
  std::mutex seen_mutex;
  std::set<std::uint64_t> generations;
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const std::string state = "state-" + std::to_string((t * 7 + i) % 40);
        if (auto c = claim_device_authorization(state, "x")) {
          ++claimed;
          std::lock_guard lock(seen_mutex);
          EXPECT_TRUE(generations.insert(c->generation).second);
        } else {
          EXPECT_EQ(c.error().text(), "cloud_device_auth_cancelled");
          ++cancelled;
        }
        EXPECT_TRUE(retire_device_authorization_state(state));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(claimed + cancelled, 320);
  auto guard = lock_device_auth_gate();
  ASSERT_TRUE(guard);
  // Every successful claim took one generation of its own.
  EXPECT_EQ(guard->generation(), static_cast<std::uint64_t>(claimed.load()));
}

}  // namespace
}  // namespace nuvra::domain::connectors::auth
