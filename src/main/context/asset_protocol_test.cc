// Tests of the asset protocol scope: the 18 globs against real folders, traversal, the
// development-checkout globs, and the 403 / 404 / 200 answers.
#include "main/context/asset_protocol.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/context/application_config.h"
#include "testing/test_environment.h"

namespace nuvra::context {
namespace {

namespace fs = std::filesystem;

class AssetScopeTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    root_ = fs::weakly_canonical(temp_path());
    dirs_.home = root_ / "home";
    dirs_.temp = root_ / "tmp";
    dirs_.app_data = root_ / "roaming" / "com.nuvra.app";
    dirs_.working_dir = root_ / "checkout" / "desktop";
    fs::create_directories(dirs_.home);
    fs::create_directories(dirs_.temp);
    fs::create_directories(dirs_.app_data);
    fs::create_directories(dirs_.working_dir / ".nuvra" / "artifacts");
  }

  std::string path(std::string_view var, std::string_view rest) const {
    const fs::path* base = dirs_.folder(var);
    const fs::path folder = base ? *base : dirs_.working_dir;
    return folder.string() + std::string(rest);
  }

  AssetScope scope() const { return AssetScope(asset_protocol_scope(), dirs_); }

  fs::path root_;
  BaseDirectories dirs_;
};

TEST_F(AssetScopeTest, AllowsOnlyTheGlobbedFolders) {
  struct Case {
    std::string_view var;
    std::string_view rest;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"$HOME", "/Nuvra/Projects/alpha/Exports/cut.mp4", true},
      {"$HOME", "/Nuvra/Projects/clients/alpha/Exports/deep/cut.mp4", true},
      {"$HOME", "/Nuvra/Projects/alpha/Notes/cut.mp4", false},
      {"$HOME", "/Nuvra/Projects/Exports/cut.mp4", true},
      {"$HOME", "/Nuvra/Projects/alpha/Exports", false},
      {"$HOME", "/Nuvra/Projects/alpha/References/Images/ref.png", true},
      {"$HOME", "/Nuvra/Projects/alpha/References/Docs/ref.pdf", false},
      // Media exactly two folder levels below worktrees.
      {"$HOME", "/.Nuvra/worktrees/repo/branch/.nuvra/artifacts/media/clip.mp4", true},
      {"$HOME", "/.Nuvra/worktrees/repo/.nuvra/artifacts/media/clip.mp4", false},
      {"$HOME", "/.Nuvra/worktrees/a/b/c/.nuvra/artifacts/media/clip.mp4", false},
      {"$HOME", "/.Nuvra/worktrees/repo/branch/.nuvra/artifacts/clip.mp4", false},
      {"$TEMP", "/shot.png", true},
      {"$TEMP", "/a/b/c/d/e/shot.png", true},
      {"$HOME", "/.Nuvra/cache/board-covers/c.webp", true},
      {"$HOME", "/.Nuvra/cache/other/c.webp", false},
      {"$HOME", "/.nuvra/workspaces/w/x/.nuvra/artifacts/a.png", true},
      {"$HOME", "/.Nuvra/workspaces/w/.nuvra/artifacts/a.png", true},
      {"$HOME", "/.NUVRA/workspaces/w/.nuvra/artifacts/a.png", false},
      {"$APPDATA", "/.nuvra/artifacts/a.png", true},
      {"$APPDATA", "/deep/er/.nuvra/artifacts/a.png", true},
      {"$APPDATA", "/secrets/key", false},
      {"$HOME", "/.ssh/id_ed25519", false},
      // Spellings that climb out of an allowed folder.
      {"$TEMP", "/../home/.ssh/id_ed25519", false},
      {"$HOME", "/Nuvra/Projects/a/Exports/../../../../.ssh/id", false},
      {"$HOME", "/Nuvra/Projects/a/Exports/./x/../cut.mp4", true},
      // The development checkout's own artifacts, by the two relative globs.
      {"", "/.nuvra/artifacts/dev.png", true},
      {"", "/.nuvra/other/dev.png", false},
  };
  const AssetScope s = scope();
  for (const Case& c : cases) {
    const std::string p = path(c.var, c.rest);
    EXPECT_EQ(s.check(p).has_value(), c.allowed) << c.var << c.rest;
  }
  EXPECT_FALSE(s.check("relative/shot.png").has_value());
  EXPECT_EQ(s.check(path("$HOME", "/.ssh/id")).error().text(),
            "asset protocol not configured to allow the path: " + path("$HOME", "/.ssh/id"));
}

TEST_F(AssetScopeTest, RelativeGlobsMatchNothingAwayFromACheckout) {
  dirs_.working_dir = root_ / "elsewhere";
  fs::create_directories(dirs_.working_dir);
  EXPECT_FALSE(
      scope().check((dirs_.working_dir / ".nuvra/artifacts/dev.png").string()).has_value());
}

TEST_F(AssetScopeTest, AnswersForbiddenMissingAndFound) {
  const fs::path file = dirs_.temp / "clip" / "frame.png";
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << "\x89PNG\r\n\x1a\nrest";
  const AssetScope s = scope();
  const std::string origin = "http://nuvra-app.localhost";

  AssetFileResponse found = serve_asset_file(s, file.string(), origin);
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(std::string(found.body.begin(), found.body.end()), "\x89PNG\r\n\x1a\nrest");
  EXPECT_EQ(found.headers.front(),
            (std::pair<std::string, std::string>{"Access-Control-Allow-Origin", origin}));

  AssetFileResponse missing = serve_asset_file(s, (dirs_.temp / "none.png").string(), origin);
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(missing.body.empty());

  const fs::path secret = dirs_.home / "secret.txt";
  std::ofstream(secret) << "key";
  AssetFileResponse refused = serve_asset_file(s, secret.string(), origin);
  EXPECT_EQ(refused.status, 403);
  EXPECT_TRUE(refused.body.empty());
  EXPECT_EQ(refused.headers.front().second, origin);

  // A folder that matches is not a file.
  EXPECT_EQ(serve_asset_file(s, (dirs_.temp / "clip").string(), origin).status, 404);
}

TEST_F(AssetScopeTest, LinkFromAnAllowedFolderToAnotherIsRefused) {
  const fs::path secret = dirs_.home / "secret.txt";
  std::ofstream(secret) << "key";
  fs::create_symlink(secret, dirs_.temp / "innocent.png");
  AssetFileResponse answer =
      serve_asset_file(scope(), (dirs_.temp / "innocent.png").string(), "http://x");
  EXPECT_EQ(answer.status, 403);
  EXPECT_TRUE(answer.body.empty());
}

TEST(PathPatternTest, WildcardsStayWithinOneComponent) {
  BaseDirectories dirs;
  dirs.home = "/home/u";
  struct Case {
    std::string_view pattern;
    std::string_view path;
    bool matches;
  };
  for (const Case& c : std::vector<Case>{
           {"$HOME/*.png", "/home/u/a.png", true},
           {"$HOME/*.png", "/home/u/d/a.png", false},
           {"$HOME/a?c", "/home/u/abc", true},
           {"$HOME/a?c", "/home/u/ac", false},
           {"$HOME/**", "/home/u", false},
           {"$HOME/**", "/home/u/x", true},
           {"$HOME", "/home/u", true},
           {"$HOME", "/home/u/x", false},
           {"$HOME/**/x", "/home/u/x", true},
           {"$HOME/**/x", "/home/u/a/b/x", true},
           {"$HOME/**/x", "/home/u/a/b/y", false},
           {"$APPDATA/**", "/x", false},
           {"$UNKNOWN/**", "/home/u/x", false},
           {"/etc/*", "/etc/passwd", true},
       }) {
    EXPECT_EQ(PathPattern::compile(c.pattern, dirs).matches(c.path), c.matches)
        << c.pattern << " " << c.path;
  }
}

TEST(PathPatternTest, BaseFolderCharactersAreLiteral) {
  BaseDirectories dirs;
  dirs.home = "/home/*";
  EXPECT_TRUE(PathPattern::compile("$HOME/a", dirs).matches("/home/*/a"));
  EXPECT_FALSE(PathPattern::compile("$HOME/a", dirs).matches("/home/other/a"));
}

}  // namespace
}  // namespace nuvra::context
