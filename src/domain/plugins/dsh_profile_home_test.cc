// The DSH home from DSH_HOME or the profile folder, and the YAML front matter of a DSH skill:
// the opening and closing markers, real YAML scalars, and the two keys it demands.
#include "domain/plugins/dsh_profile_home.h"

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::domain::plugins {
namespace {

using Pair = std::pair<std::string, std::string>;

TEST(DshSkillFrontMatter, MarkersScalarsAndKeys) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<Pair> expected;
  } cases[] = {
      {"plain", "---\nname: Writer\ndescription: Writes things\n---\nBody", Pair{"Writer", "Writes things"}},
      {"blanks after the marker", "--- \t\nname: a\ndescription: b\n---\n", Pair{"a", "b"}},
      {"windows line ends", "---\r\nname: a\r\ndescription: b\r\n---\r\nBody", Pair{"a", "b"}},
      {"quoted and trimmed", "---\nname: ' Spaced '\ndescription: \"two\\nlines\"\n---", Pair{"Spaced", "two\nlines"}},
      {"folded", "---\nname: n\ndescription: >\n  first part\n  second part\n---\n", Pair{"n", "first part second part"}},
      {"literal", "---\nname: n\ndescription: |\n  one\n  two\n---\n", Pair{"n", "one\ntwo"}},
      {"key after the marker", "---name: a\ndescription: b\n---\n", std::nullopt},
      {"no opening marker", "name: a\ndescription: b\n---\n", std::nullopt},
      {"no closing marker", "---\nname: a\ndescription: b\n", std::nullopt},
      {"no description", "---\nname: a\n---\n", std::nullopt},
      {"description a list", "---\nname: a\ndescription:\n  - x\n---\n", std::nullopt},
      {"name a number", "---\nname: 42\ndescription: b\n---\n", std::nullopt},
      {"name a boolean", "---\nname: true\ndescription: b\n---\n", std::nullopt},
      {"blank description", "---\nname: a\ndescription: '  '\n---\n", std::nullopt},
      {"not a mapping", "---\n- a\n- b\n---\n", std::nullopt},
      {"yaml error", "---\nname: [a\ndescription: b\n---\n", std::nullopt},
      {"key twice", "---\nname: a\nname: c\ndescription: b\n---\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_dsh_skill_frontmatter(c.text), c.expected) << c.name;
}

class DshHomeTest : public nuvra::testing::TestEnvironment {};

TEST_F(DshHomeTest, FromTheVariableOrTheProfileFolder) {
  env_.set("DSH_HOME", "relative/dsh");
  EXPECT_EQ(dsh_home_dir(), std::filesystem::path("relative/dsh"));
  env_.set("DSH_HOME", "");
  auto home = dsh_home_dir();
  ASSERT_TRUE(home);
  EXPECT_EQ(home->filename(), ".dsh");
  env_.unset("DSH_HOME");
  EXPECT_EQ(dsh_home_dir(), home);
}

// Only real folders with readable, visible names are profiles; links, files, dot folders and
// names that are not UTF-8 are passed over, and a home without "profiles" has none.
TEST_F(DshHomeTest, ProfilesAreTheRealVisibleFoldersInByteOrder) {
  namespace fs = std::filesystem;
  const fs::path home = temp_path() / "dsh";
  const fs::path profiles = home / "profiles";
  EXPECT_TRUE(list_harness_profiles(home).empty());
  for (const char* name : {"work", "Zed", ".hidden", "\xff\xfe", "b\xc3\xa9ta"}) {
    fs::create_directories(profiles / name);
  }
  nuvra::testing::write_file(profiles / "notes", "a file");
  fs::create_directory_symlink(profiles / "work", profiles / "linked");
  EXPECT_EQ(list_harness_profiles(home),
            (std::vector<std::string>{"Zed", "b\xc3\xa9ta", "work"}));
}

}  // namespace
}  // namespace nuvra::domain::plugins
