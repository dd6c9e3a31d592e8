// Canonical events reach the chat store's ledgers once the wiring has installed them.
#include "wiring/canonical_ledgers.h"

#include <gtest/gtest.h>

#include "domain/chat_store/stream_ledger.h"
#include "invoke/app_handle.h"
#include "runtime/canonical/emit.h"
#include "storage/app_database.h"
#include "storage/migrations.h"
#include "testing/test_environment.h"
#include "wiring/app_migrations.h"

namespace nuvra::wiring {
namespace {

namespace canonical = runtime::canonical;

// Emits one batch of two events for a run that has no row and checks that the refusal of the run
// ledger stops neither the app event nor the session ledger entries. The fixture resets the
// registered migrations before and after each test, so one test's registration does not carry over
// into the next.
class CanonicalLedgersTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    storage::reset_app_migrations_for_testing();
    ASSERT_TRUE(register_all_app_migrations());
  }
  void TearDown() override { storage::reset_app_migrations_for_testing(); }
};

TEST_F(CanonicalLedgersTest, SessionLedgerKeepsEveryEventOfARunTheStoreDoesNotKnow) {
  // The writers must be in place before the first append or emission below.
  install_chat_store_canonical_ledgers();
  invoke::RecordingAppHandle app;
  std::vector<canonical::CanonicalChatEvent> batch = {
      canonical::CanonicalChatEvent{.type = "message.delta", .fields = {{"delta", "hi"}}, .ts = 1},
      canonical::turn_completed_event("stop", std::nullopt, "end_turn", 2)};
  // No chat_runs row: the run ledger refuses (and is logged), the rest still happens.
  EXPECT_EQ(canonical::append_canonical_run_ledger("run-x", batch).error().text(),
            "chat_runs 不存在: run-x");
  canonical::emit_canonical_chat_event(app, "nuvra_runtime", "thread-1", "run-x", "acp", batch);
  // The batch reaches the app as one event, not as one for each of its two entries.
  ASSERT_EQ(app.events().size(), 1u);
  auto c = storage::open_app_database();
  ASSERT_TRUE(c) << c.error().text();
  auto ledgers = domain::chat_store::list_chat_v2_session_ledgers(*c, std::nullopt, 10);
  ASSERT_TRUE(ledgers) << ledgers.error().text();
  ASSERT_EQ(ledgers->size(), 1u);
  EXPECT_EQ((*ledgers)[0].session_id, "thread-1");
  // Both entries of the batch were counted, although the run ledger took neither.
  EXPECT_EQ((*ledgers)[0].event_count, 2);
  EXPECT_EQ((*ledgers)[0].runtime_backend, "acp");
}

}  // namespace
}  // namespace nuvra::wiring
