// Configuration patches of connected connections and the database host-key pin.
#include "domain/connectors/auth/connection_config_patch.h"

#include <gtest/gtest.h>

#include "domain/connectors/auth/auth_test_support.h"

namespace nuvra::domain::connectors::auth {
namespace {

using test_support::RegistryTest;
using L = ConnectionLifecycleState;

// Checks that an accepted patch changes just the named key and the time stamp, and that a refused
// one leaves the file's text as it was. Entries are saved straight to the registry, patched
// through the public functions and judged by reading the file again. The helper's defaults build
// an entry that is accepted; each stored entry meant to be refused departs from them in one
// respect.
class ConfigPatchTest : public RegistryTest {
 protected:
  // A connected database entry with a snapshot holding an old pin and a host.
  void database_entry(std::string id, L lifecycle = L::kConnected, bool snapshot = true,
                      std::string connector = "database", bool credential = true) {
    // Loads first, so entries from earlier calls stay in the file.
    ConnectionAuthRegistry registry = load();
    ConnectionAuthState state = entry(id, lifecycle, 1, "api-key");
    state.connector_id = std::move(connector);
    if (snapshot) {
      state.auth = ConnectionAuthSnapshot{};
      state.auth->connection_config = {{"host", "db.internal"}, {"sshHostKeyPinned", "old"}};
      // Without a snapshot there is nowhere to put a credential, so the flag then has no effect.
      if (credential) state.auth->secret_ref = secret_vault::ConnectionSecretRef{"s-" + id, "t"};
    }
    registry.connections[id] = state;
    save(registry);
  }
};

TEST_F(ConfigPatchTest, ThePinReplacesTheOldOneAndKeepsEveryOtherValue) {
  database_entry("db1");
  // The entry was stamped 09:00, so finding 12:00 at the end shows that the patch wrote the time.
  clock_.set(test_support::at("2026-03-01T12:00:00+00:00"));
  ASSERT_TRUE(pin_database_ssh_host_key("db1", "ssh-ed25519 AAAA"));
  const ConnectionAuthRegistry registry = load();
  const ConnectionAuthState& state = registry.connections.at("db1");
  EXPECT_EQ(state.auth->connection_config,
            (std::map<std::string, std::string>{{"host", "db.internal"},
                                                {"sshHostKeyPinned", "ssh-ed25519 AAAA"}}));
  EXPECT_EQ(state.updated_at, now_rfc3339());

  ASSERT_TRUE(
      update_connection_config_values(location_, "db1", "database", {{"host", std::nullopt}}));
  EXPECT_FALSE(load().connections.at("db1").auth->connection_config.contains("host"));
}

TEST_F(ConfigPatchTest, AnythingButAConnectedDatabaseEntryIsRefusedAndNothingWritten) {
  // Each id fails a different condition: the connector, the lifecycle, the snapshot, the
  // credential, and for "missing" the lookup itself.
  database_entry("other", L::kConnected, true, "postgres-like");
  database_entry("expired", L::kTokenExpired);
  database_entry("bare", L::kConnected, false);
  database_entry("uncredentialed", L::kConnected, true, "database", false);
  // Read after the last setup save, so any difference later comes from the patches.
  const std::string before = file_text();
  for (const char* id : {"other", "expired", "bare", "uncredentialed", "missing"}) {
    auto r = pin_database_ssh_host_key(id, "pin");
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().text(), "This connection is not connected.") << id;
  }
  EXPECT_EQ(file_text(), before);
}

}  // namespace
}  // namespace nuvra::domain::connectors::auth
