// The link rewrite of a staged SKILL.md: which links bring their file along, which become
// "${PLUGIN_ROOT}/" paths and which stay as written, and the package path rules under it.
#include "commands/plugin_import_plan/skill_links.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::commands::plugin_import_plan {
namespace {

namespace fs = std::filesystem;

// An empty path and none are different answers: "../" from "commands" lands on the package root,
// while "../../above.md" climbs past it.
TEST(PackageRelativePath, JoinsOntoTheBaseAndStaysInsideThePackage) {
  const struct {
    const char* base;
    const char* link;
    std::optional<fs::path> expected;
  } cases[] = {
      {"commands", "../docs/a.md", fs::path("docs/a.md")},
      {"skills/jot", "../../x/./y.md", fs::path("x/y.md")},
      {"skills/jot", "./notes.md", fs::path("skills/jot/notes.md")},
      {"commands", "../", fs::path()},
      {"commands", "../../above.md", std::nullopt},
      {"commands", "/etc/passwd", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_package_relative_path(c.base, c.link), c.expected)
        << c.base << " + " << c.link;
  }
}

// Lays out a package beside a staged folder in the temporary path, with one entry for each way a
// link can be accepted or refused.
class SkillLinksTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    root_ = temp_path() / "pkg";
    staged_ = temp_path() / "staged";
    testing::write_file(root_ / "docs" / "guide.md", "guide");
    // One byte over the limit, the smallest size that is refused.
    testing::write_file(root_ / "docs" / "big.md", std::string(kSkillLinkedFileMaxBytes + 1, 'x'));
    fs::create_directories(root_ / "docs" / "dir");
    testing::write_file(temp_path() / "secret.md", "outside");
    // The link's own path lies inside the package but its target does not, so a check on names
    // alone would accept it.
    fs::create_symlink(temp_path() / "secret.md", root_ / "docs" / "link.md");
  }
  // Stages the text, runs the import and returns what SKILL.md holds afterwards. The package needs
  // no "commands" folder, since the skill's path only supplies the base that links are joined
  // onto.
  std::string rewrite(const std::string& text, const fs::path& relative = "commands/tidy.md") {
    testing::write_file(staged_ / "SKILL.md", text);
    Status done = import_plugin_skill_files(root_, relative, staged_);
    EXPECT_TRUE(done) << done.error().text();
    return testing::read_file(staged_ / "SKILL.md");
  }
  fs::path root_, staged_;
};

// The expected texts are the result of both passes. A link the first pass refuses may still become
// a "${PLUGIN_ROOT}/" path in the second, which accepts folders and files of any size as long as
// they resolve inside the package.
TEST_F(SkillLinksTest, EachLinkBringsItsFileOrStaysAsWritten) {
  const struct {
    const char* what;
    const char* text;
    const char* expected;
  } cases[] = {
      {"a small package file, with its fragment", "[g](../docs/guide.md#setup)",
       "[g](package/docs/guide.md#setup)"},
      {"a file above the package", "[o](../../secret.md)", "[o](../../secret.md)"},
      {"a link leading out of the package", "[l](../docs/link.md)", "[l](../docs/link.md)"},
      {"a file that is not there", "[n](../docs/none.md)", "[n](../docs/none.md)"},
      // Not brought along, but still a path of the package.
      {"a folder", "[d](../docs/dir)", "[d](${PLUGIN_ROOT}/docs/dir)"},
      {"a file above the size limit", "[b](../docs/big.md)", "[b](${PLUGIN_ROOT}/docs/big.md)"},
      {"a bare path ending a sentence", "Read ../docs/guide.md.",
       "Read ${PLUGIN_ROOT}/docs/guide.md."},
      {"a link without its closing bracket", "[g](../docs/guide.md",
       "[g](${PLUGIN_ROOT}/docs/guide.md"},
      {"nothing above the folder", "[s](./steps.md) and docs/guide.md",
       "[s](./steps.md) and docs/guide.md"},
  };
  for (const auto& c : cases) {
    // A "package" folder left by an earlier case would spoil the check below that a copy exists
    // only when a link points at it.
    fs::remove_all(staged_);
    const std::string out = rewrite(c.text);
    EXPECT_EQ(out, c.expected) << c.what;
    // A file is copied exactly when a link was made to point at the copy.
    EXPECT_EQ(fs::exists(staged_ / "package"), out.find("](package/") != std::string::npos)
        << c.what;
  }
  // The cases above check only that the folder exists; this one checks the place and content of
  // the copy.
  fs::remove_all(staged_);
  rewrite("[g](../docs/guide.md)");
  EXPECT_EQ(testing::read_file(staged_ / "package" / "docs" / "guide.md"), "guide");
}

// The 65th link is past the limit, so the link pass leaves it alone and the bare pass then turns
// it into a "${PLUGIN_ROOT}/" path.
TEST_F(SkillLinksTest, OnlySixtyFourLinksOfAFileAreRewritten) {
  std::string text;
  for (int i = 0; i < 65; ++i) text += "[g](../docs/guide.md)\n";
  const std::string out = rewrite(text);
  std::size_t brought = 0;
  // Searching on from one past the last hit counts each rewritten link once.
  for (std::size_t at = out.find("](package/"); at != std::string::npos;
       at = out.find("](package/", at + 1)) {
    ++brought;
  }
  EXPECT_EQ(brought, 64u);
  EXPECT_TRUE(out.ends_with("[g](${PLUGIN_ROOT}/docs/guide.md)\n")) << out;
}

// "tidy.md" has no parent folder, so its text comes back untouched and nothing is copied, although
// the linked file exists in the package.
TEST_F(SkillLinksTest, ASkillAtTheTopOfThePackageAndAMissingSkillFile) {
  const std::string text = "[g](../docs/guide.md)";
  EXPECT_EQ(rewrite(text, "tidy.md"), text);
  EXPECT_FALSE(fs::exists(staged_ / "package"));
  fs::remove_all(staged_);
  // The staged folder exists but holds no SKILL.md, which is an error and not an empty skill.
  fs::create_directories(staged_);
  EXPECT_FALSE(import_plugin_skill_files(root_, "commands/tidy.md", staged_));
  EXPECT_FALSE(import_plugin_skill_files(temp_path() / "gone", "commands/tidy.md", staged_));
}

}  // namespace
}  // namespace nuvra::commands::plugin_import_plan
