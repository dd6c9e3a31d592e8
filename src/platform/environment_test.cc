// Tests for reading environment variables as trimmed Unicode text.
#include "platform/environment.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/test_environment.h"

namespace nuvra::platform {
namespace {

// One row of the table: `name` becomes part of the test's name, `raw` goes into the probe
// variable, and `expected` is nullopt where the variable must count as unset.
struct EnvCase {
  const char* name;
  const char* raw;  // nullptr: variable absent
  std::optional<std::string> expected;
};

class EnvTextTest : public ::testing::TestWithParam<EnvCase> {};

TEST_P(EnvTextTest, ReadsTrimmedTextOrUnset) {
  nuvra::testing::ScopedEnv env;
  const EnvCase& c = GetParam();
  if (c.raw) {
    env.set("NUVRA_ENV_TEXT_PROBE", c.raw);
  } else {
    // Removed explicitly, since the process running the tests may have inherited the variable.
    env.unset("NUVRA_ENV_TEXT_PROBE");
  }
  // Optionals are compared, so an empty string returned in place of nullopt would fail.
  EXPECT_EQ(env_text("NUVRA_ENV_TEXT_PROBE"), c.expected);
}

// The blank rows end as nullopt through trimming, the last four through the UTF-8 check. Among
// those, C0 AF is "/" spread over two bytes, ED A0 80 would be the surrogate U+D800, and E6 95
// lacks the third byte of its character. Row names may hold only letters, digits and underscores
// and must differ, as gtest builds test names from them.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnvTextTest,
    ::testing::Values(EnvCase{"absent", nullptr, std::nullopt}, EnvCase{"empty", "", std::nullopt},
                      EnvCase{"only_ascii_space", " \t\r\n ", std::nullopt},
                      EnvCase{"only_unicode_space", "\u3000\u00a0\u2003", std::nullopt},
                      EnvCase{"plain", "/srv/nuvra", "/srv/nuvra"},
                      EnvCase{"trimmed", "  /srv/nuvra data\t", "/srv/nuvra data"},
                      EnvCase{"unicode_space_trimmed", "\u3000/srv/d\u00a0", "/srv/d"},
                      EnvCase{"relative_kept", " ./rel ", "./rel"},
                      EnvCase{"non_ascii_kept", " /home/zoë/数据 ", "/home/zoë/数据"},
                      EnvCase{"invalid_utf8", "/srv/\xff\xfe", std::nullopt},
                      EnvCase{"overlong_encoding", "/srv/\xc0\xaf", std::nullopt},
                      EnvCase{"encoded_surrogate", "/srv/\xed\xa0\x80", std::nullopt},
                      EnvCase{"truncated_sequence", "/srv/\xe6\x95", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The host's tool folders stand as given unless the stand-in names others; a set but empty
// stand-in leaves none.
TEST(ToolSearchFoldersTest, TheStandInReplacesTheHostFolders) {
  const std::vector<std::string> usual{"/usr/local/bin", "/usr/bin"};
  // In the third row the leading, doubled and trailing colons produce empty pieces, which must
  // vanish while the order of the two folders stays. The first and last rows differ only in unset
  // against empty: nullopt keeps the usual folders, "" gives an empty list.
  const struct {
    std::optional<std::string> standin;
    std::vector<std::string> folders;
  } cases[] = {
      {std::nullopt, usual},
      {"/tmp/bin", {"/tmp/bin"}},
      {"::/tmp/a::/tmp/b:", {"/tmp/a", "/tmp/b"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    nuvra::testing::ScopedEnv env;
    if (c.standin) {
      env.set("NUVRA_STANDIN_TOOL_FOLDERS", *c.standin);
    } else {
      env.unset("NUVRA_STANDIN_TOOL_FOLDERS");
    }
    EXPECT_EQ(tool_search_folders(usual), c.folders) << c.standin.value_or("(unset)");
  }
}

}  // namespace
}  // namespace nuvra::platform
