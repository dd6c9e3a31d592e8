// Test support for the connection commands: a data directory with every store's app.db steps,
// a fresh projection freshness record, and the vault and path caches reset after each test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "commands/connectors/oauth_callback.h"

#include "commands/connectors/projection_reads.h"
#include "domain/connectors/secret_vault/secret_vault.h"
#include "storage/migrations.h"
#include "storage_plane/data_dir.h"
#include "testing/test_environment.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::connectors {

class ConnectionsTest : public nuvra::testing::TestEnvironment {
 protected:
  // Aborts the callback task under `key` and waits until it has ended, so that it never
  // reaches an application handle the test has dropped.
  static void end_task(ConnectionOAuthRuntimeState& runtime, const std::string& key) {
    std::shared_ptr<OAuthCallbackTask> task = runtime.find(key);
    if (!task) return;
    runtime.cancel(key);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!task->finished() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void SetUp() override {
    TestEnvironment::SetUp();
    storage::reset_app_migrations_for_testing();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    reset_connection_projection_freshness_for_testing();
  }
  void TearDown() override {
    storage::reset_app_migrations_for_testing();
    storage_plane::reset_caches_for_testing();
    domain::connectors::secret_vault::reset_connection_vault_session_for_testing();
  }
};

}  // namespace nuvra::commands::connectors
