// The version rules of the OpenClaw update: digits of version texts, the pinned version and the
// package name of a spec, and which version is newer.
#include "domain/toolchain/openclaw_update.h"

#include <gtest/gtest.h>

namespace nuvra::domain::toolchain {
namespace {

using Text = std::optional<std::string>;

TEST(OpenClawUpdateRules, SpecsAndDigits) {
  const struct {
    std::string_view spec;
    Text pinned;
    Text name;
  } cases[] = {
      {"openclaw@2026.3.13", "2026.3.13", "openclaw"},
      {"  openclaw@2026.3.13 ", "2026.3.13", "openclaw"},
      {"openclaw@latest", std::nullopt, "openclaw"},
      {"openclaw", std::nullopt, "openclaw"},
      {"@scope/pkg@^1.2.0", "1.2.0", "@scope/pkg"},
      {"@scope/pkg@latest", std::nullopt, "@scope/pkg"},
      {"@scope/pkg", std::nullopt, "@scope/pkg"},
      {"@scope", std::nullopt, std::nullopt},
      {"@2026.1.1", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pinned_version_from_spec(c.spec), c.pinned) << c.spec;
    EXPECT_EQ(package_name_from_spec(c.spec), c.name) << c.spec;
  }
  EXPECT_EQ(extract_version_digits("OpenClaw 2026.3.13 (abc1234)"), "2026.3.13");
  EXPECT_EQ(extract_version_digits("v22.1.0-rc"), "22.1.0");
  EXPECT_EQ(extract_version_digits("dev"), std::nullopt);
}

TEST(OpenClawUpdateRules, Newer) {
  const struct {
    std::string_view current, latest;
    bool newer;
  } cases[] = {
      {"2026.2.1", "2026.3.13", true},       {"OpenClaw 2026.3.13 (abc1234)", "2026.3.13", false},
      {"2026.3", "2026.3.0", false},         {"2026.3.0", "2026.3", false},
      {"2026.10.0", "2026.9.9", false},      {"2026.9.9", "2026.10.0", true},
      {"2026.3.13.1", "2026.3.13.9", false}, {"dev", "2026.3.13", false},
      {"2026.3.13", "latest", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_version_newer(c.current, c.latest), c.newer) << c.current << " vs " << c.latest;
  }
}

}  // namespace
}  // namespace nuvra::domain::toolchain
