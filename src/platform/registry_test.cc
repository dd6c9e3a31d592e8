// The HKLM hive of the registry stand-in as RegGetValueW callers see it.
#include "platform/registry.h"

#include <gtest/gtest.h>

#include "testing/test_environment.h"

namespace nuvra::platform {
namespace {

class RegistryHklmTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    env_.set("NUVRA_STANDIN_ROOT", standin_root().string());
  }
  void seed(RegistryValue::Type type, std::string text) {
    RegistryValue v;
    v.type = type;
    v.text = std::move(text);
    // ASSERT_TRUE in a helper leaves only the helper, so after a failed seed the test body still
    // runs on.
    ASSERT_TRUE(
        set_registry_value(RegistryHive::kLocalMachine, "SOFTWARE\\Nuvra\\SandboxVM", "OwnerSid", v)
            .has_value());
  }
};

TEST_F(RegistryHklmTest, ReadsASzValueIgnoringTheCaseOfItsPath) {
  seed(RegistryValue::Type::kSz, "S-1-5-21-1-2-3-4");
  auto read =
      read_registry_sz(RegistryHive::kLocalMachine, "software\\NUVRA\\sandboxvm", "ownersid", 384);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  // The terminating zero is part of the returned string, so it must be added to the expected text.
  EXPECT_EQ(*read, std::u16string(u"S-1-5-21-1-2-3-4") + u'\0');
}

TEST_F(RegistryHklmTest, RefusesWithTheWindowsCodes) {
  // Nothing has been seeded yet, so the key itself is missing.
  EXPECT_EQ(
      read_registry_sz(RegistryHive::kLocalMachine, "SOFTWARE\\Nuvra\\SandboxVM", "OwnerSid", 384)
          .error()
          .os_code(),
      2u);
  // Each seed overwrites the same value, so the checks depend on their order.
  seed(RegistryValue::Type::kExpandSz, "S-1-5-21-1-2-3-4");
  EXPECT_EQ(
      read_registry_sz(RegistryHive::kLocalMachine, "SOFTWARE\\Nuvra\\SandboxVM", "OwnerSid", 384)
          .error()
          .os_code(),
      1630u);
  // 191 characters and the terminator are 192 units, or 384 bytes: exactly the buffer.
  seed(RegistryValue::Type::kSz, std::string(191, 'x'));
  EXPECT_TRUE(
      read_registry_sz(RegistryHive::kLocalMachine, "SOFTWARE\\Nuvra\\SandboxVM", "OwnerSid", 384)
          .has_value());
  // One character more needs 386 bytes and no longer fits.
  seed(RegistryValue::Type::kSz, std::string(192, 'x'));
  auto too_long =
      read_registry_sz(RegistryHive::kLocalMachine, "SOFTWARE\\Nuvra\\SandboxVM", "OwnerSid", 384);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().display(), "More data is available. (os error 234)");
}

}  // namespace
}  // namespace nuvra::platform
