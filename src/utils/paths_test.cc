// Tests of path segment checks, verbatim prefix removal, architecture names and versions, and
// the deepest holding base and canonical forms.
#include "utils/paths.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/test_environment.h"

namespace nuvra {
namespace {

// Checks the path and version helpers with tables of inputs and expected results, each failure
// printing the input of its row. The rows concentrate on the edges where a helper changes its
// answer, such as length limits, the 32-bit limit and ties. These tables are plain text and need
// no files; the canonical path test at the end builds a real directory tree with a link, because
// resolving needs entries that exist.
TEST(IsValidPathSegmentTest, AcceptsOnlySafeAsciiNames) {
  // The 256 and 257 byte rows stand on either side of the limit. The row with a zero byte gives
  // its length, 3, since the literal alone would stop at "a" and be valid.
  struct Case {
    std::string segment;
    bool expected;
  } cases[] = {
      {"job-1_a.b", true},
      {"a", true},
      {"A.Z.0-9_", true},
      {"a..b", true},
      {"...", true},
      {".hidden", true},
      {std::string(256, 'x'), true},
      {std::string(257, 'x'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"a\\b", false},
      {"../x", false},
      {"C:", false},
      {"a b", false},
      {"name*", false},
      {"中文", false},
      {std::string("a\0b", 3), false},
      {"tab\t", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_path_segment(c.segment), c.expected) << c.segment;
  }
}

// Rows that keep their text each miss a condition of the strip: "\\?\UNC\" has nothing after the
// prefix, "\\?\1:\x" has no letter at index 4, and "\\?\C" is 5 bytes long, one short of the
// shortest drive form "\\?\C:".
TEST(StripVerbatimPathPrefixTest, GivesThePlainDriveOrUncForm) {
  struct Case {
    std::string path;
    std::string expected;
  } cases[] = {
      {R"(\\?\C:\x)", R"(C:\x)"},
      {R"(\\?\d:\work\project)", R"(d:\work\project)"},
      {R"(\\?\C:)", R"(C:)"},
      {R"(\\?\UNC\server\share\dir)", R"(\\server\share\dir)"},
      {R"(\\?\UNC\server)", R"(\\server)"},
      {R"(\\?\UNC\)", R"(\\?\UNC\)"},
      {R"(\\?\Volume{1234}\x)", R"(\\?\Volume{1234}\x)"},
      {R"(\\?\1:\x)", R"(\\?\1:\x)"},
      {R"(\\?\C)", R"(\\?\C)"},
      {R"(\\?\)", R"(\\?\)"},
      {R"(\\.\C:\x)", R"(\\.\C:\x)"},
      {R"(C:\x)", R"(C:\x)"},
      {R"(\\server\share)", R"(\\server\share)"},
      {"/home/user/x", "/home/user/x"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_verbatim_path_prefix(c.path), c.expected) << c.path;
}

// The match is exact and minds case, so "X86_64" comes back as it was.
TEST(NormalizeOsArchTest, MapsTheTwoLinuxNames) {
  struct Case {
    const char* name;
    const char* expected;
  } cases[] = {
      {"x86_64", "x64"}, {"aarch64", "arm64"}, {"arm64", "arm64"},
      {"x86", "x86"},    {"X86_64", "X86_64"}, {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_os_arch(c.name), c.expected) << c.name;
}

// 4294967295 is the largest number read. One more ends the list, which leaves {1} for
// "1.4294967296" but nothing when it is the first piece. Leading zeros do not matter: "007.08"
// gives 7 and 8.
TEST(ParseVersionNumbersTest, ReadsLeadingDottedNumbers) {
  using V = std::vector<std::uint32_t>;
  struct Case {
    std::string text;
    std::optional<V> expected;
  } cases[] = {
      {"1.2.3", V{1, 2, 3}},
      {"10", V{10}},
      {"0.0.0", V{0, 0, 0}},
      {"007.08", V{7, 8}},
      {"4294967295.1", V{4294967295u, 1}},
      {"2026.1.5-beta.1", V{2026, 1, 5}},
      {"1.2.3+build", V{1, 2, 3}},
      {"1.x.3", V{1}},
      {"1..3", V{1}},
      {"1.2.", V{1, 2}},
      {"1.4294967296", V{1}},
      {"", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"beta", std::nullopt},
      {".1", std::nullopt},
      {"4294967296", std::nullopt},
      {" 1.2", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_version_numbers(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace nuvra

namespace nuvra {
namespace {

// Expected counts include the root, so "/a/b" is 3 components deep. The two tie rows hold the same
// bases in swapped order, which shows that the position decides and not the trailing separator.
TEST(FindDeepestBasePathTest, TakesTheDeepestHolderAndTheLaterOnATie) {
  using Paths = std::vector<std::filesystem::path>;
  struct Case {
    Paths bases;
    std::filesystem::path path;
    std::optional<DeepestBasePath> found;
  };
  const Case cases[] = {
      {{"/a", "/a/b", "/x"}, "/a/b/c.png", DeepestBasePath{1, 3}},
      {{"/a/b", "/a"}, "/a/b/c.png", DeepestBasePath{0, 3}},
      // The path itself counts as its own base.
      {{"/a/b/c.png"}, "/a/b/c.png", DeepestBasePath{0, 4}},
      // Whole components only: "/a/bc" is not under "/a/b".
      {{"/a/b"}, "/a/bc/d", std::nullopt},
      {{"/a/b/c"}, "/a/b", std::nullopt},
      // Equal depth: the later base wins; a trailing separator adds no component.
      {{"/a/b", "/a/b/"}, "/a/b/c", DeepestBasePath{1, 3}},
      {{"/a/b/", "/a/b"}, "/a/b/c", DeepestBasePath{1, 3}},
      {{}, "/a", std::nullopt},
      {{"/"}, "/a", DeepestBasePath{0, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_deepest_base_path(c.bases, c.path), c.found) << c.path;
  }
}

}  // namespace
}  // namespace nuvra

namespace nuvra {
namespace {

TEST(CanonicalPathTest, ResolvesLinksAndNamesWhyAMissingPathDoesNot) {
  testing::TempDir dir;
  const auto real = dir.path() / "real";
  std::filesystem::create_directories(real / "inner");
  std::filesystem::create_directory_symlink(real, dir.path() / "link");

  // Goes through the link, down and up again, so both the link and the ".." must be resolved for
  // the result to match.
  const auto through_link = canonical_path(dir.path() / "link" / "inner" / "..");
  ASSERT_TRUE(through_link);
  // The expected side is made canonical too, because the temporary directory may itself be reached
  // through a link.
  EXPECT_EQ(*through_link, std::filesystem::canonical(real));

  std::string why;
  EXPECT_EQ(canonical_path(dir.path() / "missing" / "x", &why), std::nullopt);
  // The wording of the reason comes from the system, so the test asks just that there is one.
  EXPECT_FALSE(why.empty());
  // Without a place for the reason it still just answers nothing.
  EXPECT_EQ(canonical_path(dir.path() / "missing"), std::nullopt);
}

}  // namespace
}  // namespace nuvra
