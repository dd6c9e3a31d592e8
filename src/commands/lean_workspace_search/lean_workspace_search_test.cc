// The workspace search over a fixture tree with the real ripgrep walk: ignore rules outside a
// repository, excluded folders, binaries, large files, limits, excerpts and path checks.
#include "commands/lean_workspace_search/lean_workspace_search.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::commands::lean_workspace_search {
namespace {

namespace fs = std::filesystem;

// Builds one tree in which nearly every file stands for one rule of the walk or the matcher. Six
// files pass the listing, and the tests rely on that number, so a file added here changes several
// expectations.
class LeanWorkspaceSearchTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    root_ = temp_path() / "ws";
    put(".gitignore", "ignored.txt\nbuild/\n");
    put("ignored.txt", "needle\n");
    put("build/out.txt", "needle\n");
    put("node_modules/x.js", "needle\n");
    put(".git/config", "needle\n");
    // Neither named in .gitignore nor in an excluded folder: it is left out because ripgrep skips
    // hidden files by default.
    put(".hidden", "needle\n");
    put("a/messages/model-input-1.json", "needle\n");
    put("a/model-input-1.json", "needle\n");
    put("a/messages/model-input-1.txt", "needle\n");
    // Holds one match in each letter case, and two carriage returns before a line feed to check
    // that all of them are removed.
    put("b.txt", "first\nNeedle here\r\r\nneedle again\n");
    // The length is given because a plain literal would end at the NUL: 6 bytes, the NUL and 4
    // more make 11.
    put("bin.dat", std::string("needle\0rest", 11));
    // 3 MiB is above the content limit of 2 MiB, so the file is listed by name but not read for
    // matches.
    put("big.txt", std::string(3 * 1024 * 1024, 'n'));
    put("src/main.cc", "int needle = 1;\n");
  }
  void put(const std::string& rel, const std::string& bytes) {
    testing::write_file(root_ / rel, bytes);
  }
  LeanWorkspaceSearchInput in(std::optional<std::string> pattern = {}) {
    LeanWorkspaceSearchInput i;
    i.workspace_root = root_.string();
    i.pattern = std::move(pattern);
    return i;
  }
  // A failed search is recorded and replaced by an empty output, so the checks that follow can
  // still run.
  LeanWorkspaceSearchOutput run(const LeanWorkspaceSearchInput& i) {
    auto out = lean_workspace_search(i);
    EXPECT_TRUE(out) << out.error().text();
    return out ? *out : LeanWorkspaceSearchOutput{};
  }

  fs::path root_;
};

TEST(HitExcerpt, LongLinesAreCutAroundTheMatch) {
  const std::string line(500, 'x');
  EXPECT_EQ(hit_excerpt("short", 0), "short");
  EXPECT_EQ(hit_excerpt(line, 50), std::string(300, 'x') + "\u2026");
  EXPECT_EQ(hit_excerpt(line, 400), "\u2026" + std::string(200, 'x') + "\u2026");
  // The edge of the 100 leading characters: at 100 the excerpt starts with the line, at 101 one
  // character is dropped and the leading mark appears.
  EXPECT_EQ(hit_excerpt(line, 100), std::string(300, 'x') + "\u2026");
  EXPECT_EQ(hit_excerpt(line, 101), "\u2026" + std::string(300, 'x') + "\u2026");
  // Counted in characters: 400 two-byte letters, match at the 250th.
  std::string wide;
  for (int i = 0; i < 400; ++i) wide += "\xc3\xa9";
  std::string expected = "\u2026";
  for (int i = 0; i < 250; ++i) expected += "\xc3\xa9";
  // Byte 500 is character 250. 150 characters are skipped, and the remaining 250 fit within the
  // 300 allowed.
  EXPECT_EQ(hit_excerpt(wide, 500), expected + "\u2026");
}

// The excluded files all contain the search word as well, so the same tree shows in the content
// test that they are not read either.
TEST_F(LeanWorkspaceSearchTest, ListingHonoursIgnoreRulesAndExclusions) {
  auto out = run(in());
  EXPECT_EQ(out.files,
            (std::vector<std::string>{"a/messages/model-input-1.txt", "a/model-input-1.json",
                                      "b.txt", "big.txt", "bin.dat", "src/main.cc"}));
  EXPECT_EQ(out.files_scanned, 6u);
  EXPECT_FALSE(out.truncated);
  EXPECT_EQ(out.skipped_large, 0u);
  EXPECT_EQ(run(in()).files, out.files);  // the same order every run
}

TEST_F(LeanWorkspaceSearchTest, ContentModeCountsAndSkips) {
  auto out = run(in("needle"));
  std::vector<std::string> hit_files;
  for (const auto& h : out.hits) hit_files.push_back(h.path + ":" + std::to_string(h.line));
  EXPECT_EQ(hit_files,
            (std::vector<std::string>{"a/messages/model-input-1.txt:1", "a/model-input-1.json:1",
                                      "b.txt:3", "src/main.cc:1"}));
  EXPECT_EQ(out.skipped_large, 1u);
  EXPECT_EQ(out.files_scanned, 6u);  // the large and the binary file are counted

  auto folded = in("needle");
  folded.ignore_case = true;
  folded.path = "b.txt";
  auto b = run(folded);
  ASSERT_EQ(b.hits.size(), 2u);
  EXPECT_EQ(b.hits[0].text, "Needle here");  // trailing carriage returns dropped
  EXPECT_EQ(b.hits[1].line, 3u);

  // The pattern is not trimmed as the path and glob are, so one blank is a real search. The line
  // has several blanks but gives one hit.
  auto space = in(" ");
  space.path = "src";
  EXPECT_EQ(run(space).hits.size(), 1u);
}

TEST_F(LeanWorkspaceSearchTest, LimitsAndTruncation) {
  auto two = in("needle");
  two.path = "b.txt";
  two.ignore_case = true;
  two.limit = 2;
  EXPECT_FALSE(run(two).truncated);  // exactly two matches
  // Over the whole tree the two files under a/ fill the limit, and the next match, in b.txt, sets
  // the flag.
  two.path.reset();
  auto more = run(two);
  EXPECT_TRUE(more.truncated);
  EXPECT_EQ(more.hits.size(), 2u);

  struct Case {
    std::uint32_t limit;
    std::size_t files;
    bool truncated;
  } cases[] = {{0, 1, true}, {6, 6, false}, {10000, 6, false}};
  for (const Case& c : cases) {
    auto i = in();
    i.limit = c.limit;
    auto out = run(i);
    EXPECT_EQ(out.files.size(), c.files) << c.limit;
    EXPECT_EQ(out.truncated, c.truncated) << c.limit;
  }
}

TEST_F(LeanWorkspaceSearchTest, PathsGlobsAndErrors) {
  // A dot, blanks and an empty path all mean the whole workspace.
  for (std::string p : {".", "   ", ""}) {
    auto i = in();
    i.path = p;
    EXPECT_EQ(run(i).files.size(), 6u) << "[" << p << "]";
  }
  auto src = in();
  src.path = "src";
  EXPECT_EQ(run(src).files, std::vector<std::string>{"src/main.cc"});
  auto glob = in();
  // A matching glob overrides the ignore files, as ripgrep's own -g does; an ignored folder is
  // still not entered.
  glob.glob = "*.txt";
  EXPECT_EQ(run(glob).files, (std::vector<std::string>{"a/messages/model-input-1.txt", "b.txt",
                                                       "big.txt", "ignored.txt"}));
  // A negated glob only takes files away, so unlike the one above it does not bring the ignored
  // file back.
  glob.glob = "!*.txt";
  EXPECT_EQ(run(glob).files,
            (std::vector<std::string>{"a/model-input-1.json", "bin.dat", "src/main.cc"}));

  // The folder has to exist beside the workspace; otherwise the two outside cases would fail as
  // missing paths before the containment check.
  testing::write_file(temp_path() / "outside" / "f.txt", "x");
  struct Case {
    std::string root, path, pattern, glob, error;
  } cases[] = {
      {"/no/such/root", "", "", "", "workspace_search_root_invalid"},
      {root_.string(), "missing", "", "", "workspace_search_path_missing"},
      {root_.string(), (temp_path() / "outside").string(), "", "",
       "workspace_search_path_outside_workspace"},
      {root_.string(), "../outside", "", "", "workspace_search_path_outside_workspace"},
      {root_.string(), "", "(?=x)", "", "workspace_search_pattern_invalid: "},
      {root_.string(), "", "(a", "", "workspace_search_pattern_invalid: "},
      {root_.string(), "", "", "[", "workspace_search_glob_invalid: "},
  };
  for (const Case& c : cases) {
    LeanWorkspaceSearchInput i;
    i.workspace_root = c.root;
    // Empty columns leave the option unset, so each row reaches just the check it is meant for.
    if (!c.path.empty()) i.path = c.path;
    if (!c.pattern.empty()) i.pattern = c.pattern;
    if (!c.glob.empty()) i.glob = c.glob;
    auto out = lean_workspace_search(i);
    ASSERT_FALSE(out) << c.error;
    EXPECT_EQ(out.error().text().substr(0, c.error.size()), c.error);
    // A code ending in a colon and a blank promises a detail, so some text has to follow it.
    if (c.error.ends_with(": ")) {
      EXPECT_GT(out.error().text().size(), c.error.size());
    }
  }
}

TEST_F(LeanWorkspaceSearchTest, LinksAreNotFollowed) {
  testing::write_file(temp_path() / "elsewhere" / "secret.txt", "needle\n");
  // One link leads to a folder outside the workspace and the other to a file inside it. Both must
  // stay out, so the target's place makes no difference.
  fs::create_directory_symlink(temp_path() / "elsewhere", root_ / "linked");
  fs::create_symlink(root_ / "b.txt", root_ / "b-link.txt");
  auto out = run(in());
  for (const auto& f : out.files) {
    EXPECT_EQ(f.find("linked"), std::string::npos) << f;
    EXPECT_NE(f, "b-link.txt");
  }
}

}  // namespace
}  // namespace nuvra::commands::lean_workspace_search
