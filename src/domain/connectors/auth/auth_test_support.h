// Test support of the registry's tests: a data directory per test, a clock the test moves, the
// registry file read and written directly, and entries built in a line.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/auth/cloud_account_seam.h"
#include "platform/override.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/time.h"

namespace nuvra::domain::connectors::auth::test_support {

namespace fs = std::filesystem;

// Fixture for tests of code that reads and writes the registry file. Each test starts at a fixed
// instant, gets the registry's path once its environment is set up, and then loads, saves or
// inspects the file there. Signing in puts a fake behind the cloud account seam, which the test
// can go on changing. The time parser dereferences its result unchecked, so it takes only valid
// RFC 3339 text.
inline Timestamp at(std::string_view text) { return *parse_rfc3339(text); }

// The cloud account's settings as a test sets them.
class FakeCloudAccount final : public CloudAccountSettingsReader {
 public:
  CloudAccountSettings load_cloud_account_with_migration() const override { return settings; }
  std::uint64_t cloud_account_settings_counter() const override { return counter; }
  CloudAccountSettings settings;
  std::uint64_t counter = 0;
};

class RegistryTest : public nuvra::testing::TestEnvironment {
 protected:
  // Starts one hour after the updated_at that entry() writes, so a stamp taken from this clock
  // differs from an untouched entry's.
  RegistryTest() : clock_(at("2026-03-01T10:00:00+00:00")), scoped_clock_(clock_) {}
  void SetUp() override {
    TestEnvironment::SetUp();
    // Resolved once; sign_in() does not refresh it.
    location_ = resolve_connection_auth_registry_path();
  }
  // The account every later registry call reads.
  void sign_in(bool verified, std::string account_id) {
    cloud_.settings = CloudAccountSettings{verified, std::move(account_id)};
    // Only the first call installs the fake; later calls replace its settings and leave its
    // counter alone.
    if (!installed_) installed_.emplace(cloud_);
  }

  ConnectionAuthRegistry load() {
    auto registry = load_connection_auth_registry(location_);
    // A failed load marks the test failed but still returns an empty registry, so the test runs
    // on.
    EXPECT_TRUE(registry) << (registry ? "" : registry.error().text());
    return registry ? *registry : ConnectionAuthRegistry{};
  }
  void save(const ConnectionAuthRegistry& registry) {
    ASSERT_TRUE(save_connection_auth_registry(location_.path, registry));
  }
  std::string file_text() const { return nuvra::testing::read_file(location_.path); }
  ino_t inode() const {
    struct stat info {};
    // A failed stat gives 0, so two failures compare equal.
    return ::stat(location_.path.c_str(), &info) == 0 ? info.st_ino : 0;
  }

  static ConnectionAuthState entry(std::string id, ConnectionLifecycleState lifecycle,
                                   std::uint64_t generation, std::string auth_kind = "oauth") {
    ConnectionAuthState state;
    state.instance_id = id;
    state.connector_id = "c";
    state.auth_kind = std::move(auth_kind);
    state.lifecycle_state = lifecycle;
    state.generation = generation;
    state.updated_at = "2026-03-01T09:00:00+00:00";
    return state;
  }

  // Members are destroyed in reverse order, so each override ends before the clock or reader it
  // was built from.
  ManualClock clock_;
  ScopedClockForTesting scoped_clock_;
  ConnectionAuthRegistryLocation location_;
  FakeCloudAccount cloud_;
  std::optional<platform::ScopedOverride<const CloudAccountSettingsReader>> installed_;
};

}  // namespace nuvra::domain::connectors::auth::test_support
