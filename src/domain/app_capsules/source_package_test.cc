// The source package walk: gitignore rules held against git itself, the ignore-file
// precedence, the entry filter, the limits at and past their edge, and the byte-wise order.
#include "domain/app_capsules/source_package.h"

#include <cstdio>
#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::domain::app_capsules {
namespace {

namespace fs = std::filesystem;
using nuvra::testing::write_file;

// Keeps the package's order, which the sorting test depends on.
std::vector<std::string> paths_of(const SourcePackage& package) {
  std::vector<std::string> out;
  for (const auto& f : package.files) out.push_back(f.relative_path);
  return out;
}

// Collects into a set, so callers compare which files were kept and not their order. A failed walk
// is reported and gives an empty set, which lets the test go on to its next comparison.
std::set<std::string> collected(const fs::path& root, std::string_view ignore = ".vercelignore") {
  auto package = collect_app_source_package(root, kStandardSourcePackageLimits, ignore);
  // The streamed message is evaluated only when the check fails, so `error()` is not called on a
  // good result.
  EXPECT_TRUE(package) << package.error().text();
  if (!package) return {};
  const auto paths = paths_of(*package);
  return {paths.begin(), paths.end()};
}

// Returns the command's standard output. The exit status is dropped, so a command that cannot be
// started or prints nothing looks the same: an empty string.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  pclose(pipe);
  return out;
}

class SourcePackageTest : public nuvra::testing::TestEnvironment {
 protected:
  fs::path tree(std::string name, const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path root = temp_path() / name;
    // Creates the root even when `files` is empty, which the "big" and "empty" trees need.
    fs::create_directories(root);
    for (const auto& [path, text] : files) write_file(root / path, text);
    return root;
  }
};

// git decides which files it would keep; the walk must agree file for file.
TEST_F(SourcePackageTest, GitignoreRulesAgreeWithGit) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
  };
  // Each case gets its own folder and repository, so rules cannot leak from one to the next. The
  // trees hold files that a rule should hit beside near misses, such as "file-out" for "out/" and
  // "qab.x" for "q?.x".
  const std::vector<Case> cases = {
      {"basename", {{".gitignore", "*.log\n"}, {"a.log", ""}, {"sub/b.log", ""}, {"c.txt", ""}}},
      {"anchored",
       {{".gitignore", "/top.txt\nsub/mid.txt\n"},
        {"top.txt", ""},
        {"sub/top.txt", ""},
        {"sub/mid.txt", ""},
        {"x/sub/mid.txt", ""}}},
      {"negation",
       {{".gitignore", "*.txt\n!keep.txt\n"}, {"a.txt", ""}, {"keep.txt", ""}, {"d/keep.txt", ""}}},
      {"dir-only", {{".gitignore", "out/\n"}, {"out/a", ""}, {"sub/out/b", ""}, {"file-out", ""}}},
      {"double-star",
       {{".gitignore", "**/gen/*.js\nlogs/**\na/**/z\n"},
        {"gen/x.js", ""},
        {"p/q/gen/y.js", ""},
        {"gen/keep.ts", ""},
        {"logs/1/2", ""},
        {"a/z", ""},
        {"a/b/c/z", ""},
        {"a/b/y", ""}}},
      {"nested-override",
       {{".gitignore", "*.md\n"},
        {"sub/.gitignore", "!*.md\n"},
        {"top.md", ""},
        {"sub/inner.md", ""}}},
      {"excluded-parent",
       {{".gitignore", "build/\n!build/keep.txt\n"}, {"build/keep.txt", ""}, {"kept.txt", ""}}},
      {"classes-and-escapes",
       {{".gitignore", "file[0-2].c\n\\#hash\nq?.x\n# comment\n\nsp\\ \n"},
        {"file1.c", ""},
        {"file5.c", ""},
        {"#hash", ""},
        {"qa.x", ""},
        {"qab.x", ""},
        {"sp ", ""},
        {"sp", ""}}},
  };
  for (const Case& c : cases) {
    const fs::path root = tree(c.name, c.files);
    // Git needs a repository before it can list files. The `.git` folder this creates is not in
    // git's listing, and the walk drops it by name, so it does not disturb the comparison.
    ASSERT_EQ(std::system(("git -C '" + root.string() + "' init -q").c_str()), 0);
    // Nothing was added to the index, so the files arrive as untracked ones (-o), less those the
    // standard ignore files exclude.
    const std::string listed =
        run("git -C '" + root.string() + "' ls-files -co --exclude-standard");
    std::set<std::string> expected;
    std::size_t start = 0;
    while (start < listed.size()) {
      const std::size_t end = listed.find('\n', start);
      // Without a further newline `end` is npos, and the oversized length makes `substr` run to
      // the end of the text. The last step then sets `start` to the size and ends the loop.
      std::string line = listed.substr(start, end - start);
      if (!line.empty() && line.front() == '"') line = line.substr(1, line.size() - 2);
      if (!line.empty()) expected.insert(line);
      start = end == std::string::npos ? listed.size() : end + 1;
    }
    // git quotes a name with a trailing blank only when asked; our own list is the truth here.
    EXPECT_EQ(collected(root), expected) << c.name;
  }
}

TEST_F(SourcePackageTest, ProviderIgnoreFileComesFirstAndFiltersDropSecretsAndCaches) {
  // The entries come in pairs that pin down one rule each: kept.log and other.log show `.ignore`
  // overruling `.gitignore`, and "target" is dropped at the root but kept under "crates". Two
  // provider files in one tree show that only the one asked for is applied.
  const fs::path root = tree("app", {{".vercelignore", "dist/\n"},
                                     {".railwayignore", "docs/\n"},
                                     {".ignore", "!kept.log\n"},
                                     {".gitignore", "*.log\n"},
                                     {"dist/app.js", ""},
                                     {"docs/a.md", ""},
                                     {"kept.log", ""},
                                     {"other.log", ""},
                                     {".env", "SECRET=1"},
                                     {".env.local", ""},
                                     {".env.example", ""},
                                     {".npmrc", ""},
                                     {"web/node_modules/x/index.js", ""},
                                     {"Cargo.toml", ""},
                                     {"target/debug/bin", ""},
                                     {"crates/target/keep.rs", ""},
                                     {"Artifacts/app-capsules/c/manifest.json", ""},
                                     {"Artifacts/other.txt", ""}});
  fs::create_directories(temp_path() / "outside");
  write_file(temp_path() / "outside" / "secret.txt", "x");
  // The link points to a folder outside the root. Neither "linked" nor "linked/secret.txt" is in
  // the expected sets, so links must be left out and not followed.
  fs::create_symlink(temp_path() / "outside", root / "linked");
  write_file(temp_path() / ".gitignore", "*.md\n");  // above the root: not read
  const std::set<std::string> common = {".env.example",
                                        ".gitignore",
                                        ".ignore",
                                        ".npmrc",
                                        ".railwayignore",
                                        ".vercelignore",
                                        "Artifacts/other.txt",
                                        "Cargo.toml",
                                        "crates/target/keep.rs",
                                        "kept.log"};
  std::set<std::string> vercel = common, railway = common;
  // With `.vercelignore` in force "dist/" is dropped and docs/a.md stays. With `.railwayignore` it
  // is the other way round, because the other provider's file is then uploaded like any file but
  // not read for rules.
  vercel.insert("docs/a.md");
  railway.insert("dist/app.js");
  EXPECT_EQ(collected(root, ".vercelignore"), vercel);
  EXPECT_EQ(collected(root, ".railwayignore"), railway);
}

TEST_F(SourcePackageTest, LimitsHoldAtTheirEdgeAndFailOnePast) {
  // Three files with 5 + 5 + 1 = 11 bytes, the largest having 5, so the limits {3, 11, 5} are met
  // exactly.
  const fs::path root = tree("limits", {{"a", "12345"}, {"b", "12345"}, {"c", "1"}});
  struct Case {
    SourcePackageLimits limits;
    std::string error;  // empty: accepted
  };
  // Each refused case lowers one limit of the accepted one by a single step. Limits of 10 or 11
  // bytes appear as "1 MB" in the messages because sizes are rounded up.
  const Case cases[] = {
      {{3, 11, 5}, ""},
      {{2, 11, 5},
       "[source_package_too_large] The project has more than 2 files or 1 MB to upload. Add "
       "build output and data folders to .gitignore or .vercelignore."},
      {{3, 10, 5},
       "[source_package_too_large] The project has more than 3 files or 1 MB to upload. Add "
       "build output and data folders to .gitignore or .vercelignore."},
      {{3, 11, 4},
       "[source_package_too_large] a is 1 MB; the largest file Nuvra can publish is "
       "1 MB. Add it to .gitignore or .vercelignore if the app does not need it."},
  };
  for (const Case& c : cases) {
    auto got = collect_app_source_package(root, c.limits, ".vercelignore");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->total_bytes, 11u);
    } else {
      ASSERT_FALSE(got);
      // The walk order is free, so the file named may be any that is too big.
      if (c.error.find(" is 1 MB;") != std::string::npos) {
        // Both "a" and "b" exceed 4 bytes, and the listing order decides which comes first, so the
        // text is compared from " is 1 MB;" onwards. The other messages name no file and are
        // compared whole.
        EXPECT_TRUE(got.error().text().ends_with(c.error.substr(c.error.find(" is 1 MB;"))))
            << got.error().text();
      } else {
        EXPECT_EQ(got.error().text(), c.error);
      }
    }
  }
  // Megabytes round up: one byte past 100 MiB is 101.
  const fs::path big = tree("big", {});
  {
    std::FILE* f = std::fopen((big / "blob").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Seeking to 104'857'600 and writing one byte gives a file of 104'857'601 bytes without
    // writing the rest.
    ASSERT_EQ(std::fseek(f, 104'857'600, SEEK_SET), 0);
    std::fputc(0, f);
    std::fclose(f);
  }
  // The file breaks both the per-file and the total limit, which are equal. The per-file check
  // runs first, so its message is the one expected.
  EXPECT_EQ(collect_app_source_package(big, kStandardSourcePackageLimits, ".railwayignore")
                .error()
                .text(),
            "[source_package_too_large] blob is 101 MB; the largest file Nuvra can publish is 100 "
            "MB. Add it to .gitignore or .railwayignore if the app does not need it.");
  // One byte less puts the file exactly on both limits, and the same folder is accepted.
  fs::resize_file(big / "blob", 104'857'600);
  EXPECT_TRUE(collect_app_source_package(big, kStandardSourcePackageLimits, ".railwayignore"));
}

TEST_F(SourcePackageTest, FilesSortByteWiseAndSingleFilePackagesNameTheirUpload) {
  // "-" is 0x2D, "/" is 0x2F and "b" is 0x62, so the three names differ at their second byte and
  // sort in that order. The slash counts as an ordinary byte, which places a nested file between
  // two files of the root.
  const fs::path root = tree("order", {{"ab.txt", ""}, {"a/b.txt", "xy"}, {"a-b.txt", ""}});
  auto package = collect_app_source_package(root, kStandardSourcePackageLimits, ".vercelignore");
  ASSERT_TRUE(package);
  EXPECT_EQ(paths_of(*package), (std::vector<std::string>{"a-b.txt", "a/b.txt", "ab.txt"}));
  // A folder without files is a success with an empty list, not an error.
  EXPECT_TRUE(collect_app_source_package(tree("empty", {}), kStandardSourcePackageLimits, ".x")
                  ->files.empty());
  // The file on disk is b.txt, so finding "index.html" in the package shows that the upload name
  // replaces it.
  auto one = single_file_source_package(root / "a" / "b.txt", "index.html");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->files.at(0).relative_path, "index.html");
  EXPECT_EQ(one->total_bytes, 2u);
  // Only the start is checked, because the reason after the colon comes from the system and its
  // wording can differ.
  EXPECT_TRUE(single_file_source_package(root / "none", "index.html")
                  .error()
                  .text()
                  .starts_with("Could not read index.html: "));
}

}  // namespace
}  // namespace nuvra::domain::app_capsules
