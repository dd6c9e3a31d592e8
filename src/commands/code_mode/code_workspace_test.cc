// The code workspace bodies on real folders and real git repositories: the path rule, the
// snapshot's walk, git status and signals, directory pages, diffs, file reads, opening a
// path through the shell stand-in, and a session's worktree.
#include "commands/code_mode/code_workspace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "commands/code_mode/code_sessions.h"
#include "platform/shell_open.h"
#include "storage/app_database.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::code_mode {
namespace {

namespace fs = std::filesystem;

// Checks the workspace functions by their exact results: paths, statuses and error texts are
// compared in full, and nested records often as JSON text. The pure text rules run from tables of
// cases without touching a disk. The other workspace tests share a fixture that makes a fresh root
// folder and a fixed git identity, after which each test fills the tree, calls one function and
// compares. Many steps build on files, links or commits left by earlier steps of the same test, so
// their order matters. The last tests cover code session file names, stored output references and
// the ledger projection.
struct PathCase {
  std::string text;
  std::string expect;  // normalised path, or the error after "!"
};

class NormalizePath : public ::testing::TestWithParam<PathCase> {};

TEST_P(NormalizePath, NormalisesOrRefusesBeforeAnyFileAccess) {
  auto got = normalize_code_workspace_path(GetParam().text);
  // A leading "!" in the table marks an expected error, and substr(1) drops it before the
  // comparison. The ASSERT in each branch stops the test before error() is read from a success or
  // a value from a failure.
  if (GetParam().expect.starts_with("!")) {
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().text(), GetParam().expect.substr(1));
  } else {
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, GetParam().expect);
  }
}

// "/src\main.cc" loses its leading separator and has its backslash turned into "/". "a/../b" is
// refused although it would resolve inside the root, because a ".." part is never folded away.
// "./." holds only "." parts, so nothing is left and it fails like an empty path.
INSTANTIATE_TEST_SUITE_P(
    Rule, NormalizePath,
    ::testing::Values(PathCase{"/src\\main.cc", "src/main.cc"}, PathCase{"a//./b/", "a/b"},
                      PathCase{"  a/b  ", "a/b"},
                      PathCase{"a/../b", "!code workspace file path escapes workspace"},
                      PathCase{"C:\\x", "!code workspace file path must be relative"},
                      PathCase{"a:b", "!code workspace file path must be relative"},
                      PathCase{"   ", "!code workspace file path is required"},
                      PathCase{"/", "!code workspace file path is required"},
                      PathCase{"./.", "!code workspace file path is required"}));

// Keeps the workspace in a "repo" folder one level below the temporary folder, so a test can place
// files beside it that are outside the workspace yet still inside the test's own area.
class CodeWorkspaceTest : public nuvra::testing::TestEnvironment {
 protected:
  // The base set-up has to come first, since temp_path() and env_ belong to it. The four identity
  // variables let git commit without any configuration.
  void SetUp() override {
    TestEnvironment::SetUp();
    root_ = temp_path() / "repo";
    fs::create_directories(root_);
    env_.set("GIT_AUTHOR_NAME", "t");
    env_.set("GIT_AUTHOR_EMAIL", "t@example.com");
    env_.set("GIT_COMMITTER_NAME", "t");
    env_.set("GIT_COMMITTER_EMAIL", "t@example.com");
    // Makes git skip the system-wide configuration, while the HOME below hides the user's own
    // ~/.gitconfig. Otherwise a setting on the machine, such as one for renames or untracked
    // files, could change the expected status and diff output.
    env_.set("GIT_CONFIG_NOSYSTEM", "1");
    env_.set("HOME", temp_path().string());
  }
  // The name must not start with "/", because joining an absolute path would replace root_.
  // Callers such as put("src/a.cc") never create the parent folder and rely on write_file for it.
  void put(const std::string& relative, std::string_view text = "x\n") {
    nuvra::testing::write_file(root_ / relative, text);
  }
  // Runs through the shell with all output discarded, so the command text in the assertion is the
  // only clue to a failure. A failed ASSERT here leaves only this helper; the calling test goes
  // on.
  void git(const std::string& args) {
    const std::string command =
        fmt::format("cd '{}' && git {} >/dev/null 2>&1", root_.string(), args);
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  // A limit that is not given stays unset, so the function's own default applies, which differs
  // from passing 0. The check is an EXPECT because ASSERT cannot be used in a function that
  // returns a value; on an error the test continues with an empty snapshot.
  CodeWorkspaceSnapshot snapshot(std::optional<std::uint64_t> depth = {},
                                 std::optional<std::uint64_t> files = {}) {
    CodeModeListWorkspaceSnapshotInput in{root_};
    if (depth) in.max_depth = Usize{*depth};
    if (files) in.max_files = Usize{*files};
    auto got = list_code_workspace_snapshot(in);
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : CodeWorkspaceSnapshot{};
  }
  // Keeps the order of the entries, so comparing the result checks the sorting as well as the
  // content.
  static std::vector<std::string> paths(const std::vector<CodeWorkspaceEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.path);
    return out;
  }
  // put, git and snapshot all read this at the time of the call, so a test may point it at another
  // folder to start with an empty tree.
  fs::path root_;
};

TEST(CodeWorkspaceEntryTest, JoinsThePrefixAndNamesTheKind) {
  // An empty prefix must add no separator: "" and "src" give "src", not "/src".
  const struct {
    const char* prefix;
    const char* name;
    bool folder;
    CodeWorkspaceEntry out;
  } cases[] = {
      {"", "src", true, {"src", "directory"}},
      {"", "README.md", false, {"README.md", "file"}},
      {"src/app", "main.cc", false, {"src/app/main.cc", "file"}},
      {"src", "lib", true, {"src/lib", "directory"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_workspace_entry(c.prefix, c.name, c.folder), c.out) << c.prefix << " " << c.name;
  }
}

TEST_F(CodeWorkspaceTest, SnapshotLimitsAndTruncation) {
  // With top.txt this makes 2001 files against a default limit of 1500. The zero-padded numbers
  // make byte order equal to numeric order, so f0000 is sure to come first.
  for (int i = 0; i < 2000; ++i) put(fmt::format("many/f{:04}.txt", i));
  put("top.txt");
  auto full = snapshot();
  EXPECT_EQ(full.files.size(), 1500u);
  EXPECT_TRUE(full.truncated);
  EXPECT_EQ(full.files.front().path, "many/f0000.txt");
  // A limit of 0 is raised to 1 rather than meaning no files or no limit.
  EXPECT_EQ(snapshot({}, 0).files.size(), 1u);
  // Depth 0 reads only the root's own entries. The folder "many" is left unentered, and that alone
  // sets truncated, although the single listed file is far below the file limit.
  auto shallow = snapshot(0);
  EXPECT_EQ(paths(shallow.files), std::vector<std::string>{"top.txt"});
  EXPECT_TRUE(shallow.truncated);
  EXPECT_FALSE(shallow.git.present);
  EXPECT_EQ(shallow.code_profile.kind, "files");
}

TEST_F(CodeWorkspaceTest, SnapshotSkipsIgnoredFoldersAndLinksAndReadsGit) {
  git("init -q -b main");
  put("src/a.cc");
  // This file and dist/out.js are committed along with the rest, so they do not appear as git
  // changes either; the ignore rule itself acts only on the listing.
  put("src/node_modules/x.js");
  put("dist/out.js");
  put("old.txt", "old\n");
  // The member "n" is a number and "name" is not one of the summarised keys, so only "build"
  // survives in the JSON compared below.
  put("package.json", R"({"scripts":{"build":"make","n":3},"name":"x"})");
  git("add -A");
  git("commit -q -m one");
  git("mv old.txt new.txt");
  put("untracked.txt");
  fs::create_directories(temp_path() / "outside");
  nuvra::testing::write_file(temp_path() / "outside" / "secret.txt", "s");
  // The target is a real folder with a file in it, so a walk that followed links would list
  // link/secret.txt.
  fs::create_directory_symlink(temp_path() / "outside", root_ / "link");

  auto s = snapshot();
  // The root's .git folder is listed as an entry of its own, but nothing inside it is.
  EXPECT_EQ(paths(s.files), (std::vector<std::string>{".git", "new.txt", "package.json", "src/a.cc",
                                                      "untracked.txt"}));
  EXPECT_EQ(s.files.front().kind, "directory");
  EXPECT_FALSE(s.truncated);
  ASSERT_TRUE(s.git.present);
  EXPECT_EQ(s.git.branch, "main");
  // The staged rename once, under its new name; git reports the link itself as untracked.
  std::vector<std::string> changed;
  for (const auto& f : s.git.changed_files) changed.push_back(f.status + " " + f.path);
  EXPECT_EQ(changed, (std::vector<std::string>{"R new.txt", "?? link", "?? untracked.txt"}));
  EXPECT_EQ(s.code_profile.kind, "code");
  EXPECT_EQ(s.code_profile.signals, (std::vector<std::string>{".git", "package.json"}));
  ASSERT_TRUE(s.package_json);
  EXPECT_EQ(to_json_text(*s.package_json), R"({"scripts":{"build":"make"}})");

  // On a detached HEAD git prints "HEAD (no branch)" in the header, which has to become an absent
  // branch and not a branch of that name.
  git("checkout -q --detach HEAD");
  EXPECT_FALSE(snapshot().git.branch);
  // Unreadable JSON only drops the package summary. The helper's own check still requires the
  // snapshot as a whole to succeed.
  put("package.json", "{nope");
  EXPECT_FALSE(snapshot().package_json);
}

// Porcelain output as git may print it: the first record is always the header, short records
// and blank paths are passed over, a rename or copy (in either column) hides its source record.
TEST(WorkspaceListingEntryTest, IgnoredNamesAndLinksAreNotListed) {
  nuvra::testing::TempDir dir;
  const fs::path root = dir.path();
  // The ignored names are matched with case: "node_modules" is hidden, while "Node_Modules" is
  // listed as an ordinary folder.
  for (const char* folder : {"node_modules", "Node_Modules", "src", ".git", "dist", "build",
                             "target", "coverage", "__pycache__", ".cache"}) {
    fs::create_directories(root / folder);
  }
  nuvra::testing::write_file(root / "README.md", "x");
  nuvra::testing::write_file(root / ".env", "x");
  fs::create_directory_symlink(root / "src", root / "src-link");
  fs::create_symlink(root / "README.md", root / "readme-link");
  // The target never exists. Creating a link does not check its target, so this gives an entry
  // that is a link and nothing else.
  fs::create_symlink(root / "gone", root / "dangling");
  struct Case {
    const char* name;
    std::optional<std::pair<std::string, bool>> listed;
  };
  // A leading dot does not hide a name by itself, as .env shows. The entry function also refuses
  // .git, even though a snapshot lists the root's .git folder.
  const Case cases[] = {
      {"node_modules", std::nullopt},
      {"Node_Modules", std::pair<std::string, bool>{"Node_Modules", true}},
      {"src", std::pair<std::string, bool>{"src", true}},
      {"README.md", std::pair<std::string, bool>{"README.md", false}},
      {".env", std::pair<std::string, bool>{".env", false}},
      {".git", std::nullopt},
      {"dist", std::nullopt},
      {"build", std::nullopt},
      {"target", std::nullopt},
      {"coverage", std::nullopt},
      {"__pycache__", std::nullopt},
      {".cache", std::nullopt},
      {"src-link", std::nullopt},
      {"readme-link", std::nullopt},
      {"dangling", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(workspace_listing_entry(fs::directory_entry(root / c.name)), c.listed) << c.name;
  }
}

TEST(CodeWorkspaceGitStatusOutput, HeaderEntriesAndMovedSources) {
  using namespace std::string_literals;
  // The inputs need the s suffix: a plain literal turned into a string would end at the first zero
  // byte, leaving only the header. A record that starts with a digit from 0 to 7 must not follow
  // \0 directly in a literal, since the digit would be read as part of the escape.
  struct Case {
    std::string out;
    std::string written;
  };
  // In the fourth case the header has no branch text, "abc" is too short for two status columns, a
  // space and a path, and " M" has only blanks for a path, so "A  x" alone yields a file. In the
  // fifth, R in the first column and C in the second each swallow the next record, which keeps
  // old.txt and orig.txt out. The invalid byte \xff becomes U+FFFD, written as EF BF BD.
  const Case cases[] = {
      {"## main...origin/main [ahead 1]\0 M a.txt\0"s,
       R"({"present":true,"branch":"main","changedFiles":[{"path":"a.txt","status":"M"}]})"},
      {"## HEAD (no branch)\0?? n.txt\0"s,
       R"({"present":true,"branch":null,"changedFiles":[{"path":"n.txt","status":"??"}]})"},
      // Not a header git would write, yet it is still the header and never a file.
      {" M first.txt\0 M second.txt\0"s,
       R"({"present":true,"branch":null,"changedFiles":[{"path":"second.txt","status":"M"}]})"},
      {"## \0abc\0 M    \0A  x\0"s,
       R"({"present":true,"branch":null,"changedFiles":[{"path":"x","status":"A"}]})"},
      {"## b\0R  new.txt\0old.txt\0 C copy.txt\0orig.txt\0 M z\0"s,
       R"({"present":true,"branch":"b","changedFiles":[{"path":"new.txt","status":"R"},)"
       R"({"path":"copy.txt","status":"C"},{"path":"z","status":"M"}]})"},
      {"## b\0?? bad\xff.txt\0"s,
       "{\"present\":true,\"branch\":\"b\",\"changedFiles\":[{\"path\":\"bad\xEF\xBF\xBD.txt\","
       "\"status\":\"??\"}]}"},
      {""s, R"({"present":true,"branch":null,"changedFiles":[]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_json_text(parse_git_status_output(c.out)), c.written) << c.out;
  }
}

TEST_F(CodeWorkspaceTest, PackageJsonKeepsStringMembersInNameOrder) {
  // "dependencies" is an array and "scripts" has no string member, so both are left out entirely
  // instead of being written as empty objects.
  put("package.json",
      R"({"devDependencies":{"zeta":"1","alpha":"2"},"dependencies":[],"scripts":{"n":1}})");
  auto s = snapshot();
  ASSERT_TRUE(s.package_json);
  EXPECT_EQ(to_json_text(*s.package_json), R"({"devDependencies":{"alpha":"2","zeta":"1"}})");
  // In turn: not an object, a string that is not valid UTF-8, no value at all, and a second value
  // after the first. Each gives no summary.
  for (const char* text : {"[1]", "{\"scripts\":{\"a\":\"\xff\"}}", "", "{} {}"}) {
    put("package.json", text);
    EXPECT_FALSE(snapshot().package_json) << text;
  }
  // An object without any of the three keys is still a summary, written as {}.
  put("package.json", R"({"name":"x"})");
  ASSERT_TRUE(snapshot().package_json);
  EXPECT_EQ(to_json_text(*snapshot().package_json), "{}");
}

// What the walk lists and whether it says it was cut short, folder by folder.
TEST_F(CodeWorkspaceTest, WalkListingsAndTruncation) {
  // An unset depth or max_files leaves the default limit in force, so a case can test one limit at
  // a time.
  struct Case {
    std::vector<std::string> files;  // a trailing "/" makes an empty folder
    std::optional<std::uint64_t> depth, max_files;
    std::vector<std::string> listed;
    bool truncated;
  };
  // At depth 2 the walk enters a and a/b but not a/b/c, so d.txt is missing and the result counts
  // as cut; depth 3 reaches it. With a limit of 2, "x/1" and "x/2" fill the list and only the
  // leftover "y" makes it truncated; exactly two files do not. An empty unentered "src/" still
  // counts as a cut.
  const Case cases[] = {
      // A ".git" file, as in a linked worktree, is a file and counts.
      {{".git", "a.txt"}, {}, 1, {".git"}, true},
      // An ignored folder is never entered, so a shallow walk is not cut by it.
      {{"node_modules/x.js", "target/", "b.txt"}, 0, {}, {"b.txt"}, false},
      {{"src/", "b.txt"}, 0, {}, {"b.txt"}, true},
      // A nested ".git" folder is just ignored; only the root's is listed.
      {{"sub/.git/config", "sub/c.txt"}, {}, {}, {"sub/c.txt"}, false},
      // Depth counts folders below the root; contents sit where their folder sorts.
      {{"a/b/c/d.txt", "a/b/e.txt", "a0.txt"}, 2, {}, {"a/b/e.txt", "a0.txt"}, true},
      {{"a/b/c/d.txt", "a/b/e.txt", "a0.txt"},
       3,
       {},
       {"a/b/c/d.txt", "a/b/e.txt", "a0.txt"},
       false},
      {{"x/1", "x/2", "y"}, {}, 2, {"x/1", "x/2"}, true},
      {{"x/1", "x/2"}, {}, 2, {"x/1", "x/2"}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own folder, so files from earlier cases cannot leak into the listing, and
    // the number in its name tells which case failed.
    root_ = temp_path() / fmt::format("walk-{}", n++);
    for (const std::string& f : c.files) {
      if (f.ends_with('/')) {
        fs::create_directories(root_ / f);
      } else {
        put(f);
      }
    }
    auto s = snapshot(c.depth, c.max_files);
    EXPECT_EQ(paths(s.files), c.listed) << root_;
    EXPECT_EQ(s.truncated, c.truncated) << root_;
  }
}

TEST_F(CodeWorkspaceTest, ASolutionFileIsASignal) {
  // The signal is the file's own name, and it alone turns the profile from "files" to "code"
  // without a git repository.
  put("App.sln");
  auto s = snapshot();
  EXPECT_EQ(s.code_profile.signals, std::vector<std::string>{"App.sln"});
  EXPECT_EQ(s.code_profile.kind, "code");
  EXPECT_EQ(to_json_text(s.git), R"({"present":false,"branch":null,"changedFiles":[]})");
}

TEST_F(CodeWorkspaceTest, DirectoryPagesAndCursors) {
  for (const char* name : {"a", "b", "c"}) put(fmt::format("d/{}.txt", name));
  put("d/node_modules/x");
  fs::create_directories(root_ / "d" / "sub");
  // Asks for "/d/" each time, while the page reports "d": the path passes through the same
  // normalising rule before it is returned and used as a prefix.
  auto page = [&](std::optional<std::string> cursor, std::uint64_t size) {
    CodeModeListWorkspaceDirectoryInput in{root_, std::string("/d/"), cursor, Usize{size}};
    auto got = list_code_workspace_directory(in);
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : CodeWorkspaceDirectoryPage{};
  };
  // A page size of 0 is raised to 1. The cursor is the bare name of the last entry returned,
  // "a.txt", and not its path "d/a.txt".
  auto first = page(std::nullopt, 0);
  EXPECT_EQ(to_json_text(first),
            R"({"path":"d","entries":[{"path":"d/a.txt","kind":"file"}],"nextCursor":"a.txt"})");
  // The listing resumes strictly after the cursor, so a.txt is not repeated, and the ignored
  // node_modules folder takes no place in the page.
  auto rest = page(std::string("a.txt"), 1000);
  EXPECT_EQ(paths(rest.entries), (std::vector<std::string>{"d/b.txt", "d/c.txt", "d/sub"}));
  EXPECT_EQ(rest.entries.back().kind, "directory");
  EXPECT_FALSE(rest.next_cursor);
  // A cursor need not name an existing entry. "zzz" sorts after every name here, so the page is
  // empty and not an error.
  EXPECT_TRUE(page(std::string("zzz"), 5).entries.empty());
  EXPECT_FALSE(page(std::string("b.txt"), 2).next_cursor);  // ends exactly at the last

  // A cursor must be a single entry name, so a separator is refused, and so is a name of 513
  // characters.
  for (std::string bad : {std::string("a/b"), std::string(513, 'x')}) {
    auto refused = list_code_workspace_directory({root_, std::nullopt, bad, std::nullopt});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "code workspace directory cursor is invalid");
  }
  // "up" is harmless as text and passes the path rule, so only a check of the resolved location
  // can notice that it leads to the root's parent.
  fs::create_directory_symlink(temp_path(), root_ / "up");
  auto escaped =
      list_code_workspace_directory({root_, std::string("up"), std::nullopt, std::nullopt});
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().text(), "code workspace directory path escapes workspace");
  auto file =
      list_code_workspace_directory({root_, std::string("d/a.txt"), std::nullopt, std::nullopt});
  EXPECT_EQ(file.error().text(), "code workspace path is not a directory(d/a.txt)");
  // A blank path means the root here, whereas normalize_code_workspace_path itself refuses blank
  // text.
  auto root_page =
      list_code_workspace_directory({root_, std::string("  "), std::nullopt, std::nullopt});
  ASSERT_TRUE(root_page);
  EXPECT_EQ(paths(root_page->entries), std::vector<std::string>{"d"});  // the link is left out
}

TEST_F(CodeWorkspaceTest, DiffsOfTrackedUntrackedAndLargeFiles) {
  git("init -q");
  put("kept.txt", "same\n");
  git("add -A");
  git("commit -q -m one");
  // Written after the commit, so git does not track it. A plain git diff leaves such files out,
  // yet the patch must show the content as added lines.
  put("fresh.txt", "new line\n");
  auto untracked = read_code_workspace_git_diff({root_, "fresh.txt", std::nullopt});
  ASSERT_TRUE(untracked) << untracked.error().text();
  EXPECT_NE(untracked->patch.find("+new line"), std::string::npos) << untracked->patch;
  auto unchanged = read_code_workspace_git_diff({root_, "/kept.txt", std::nullopt});
  ASSERT_TRUE(unchanged) << unchanged.error().text();
  EXPECT_EQ(to_json_text(*unchanged), R"({"path":"kept.txt","patch":""})");
  put("kept.txt", "changed\n");
  auto changed = read_code_workspace_git_diff({root_, "kept.txt", std::nullopt});
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->patch.find("-same\n+changed"), std::string::npos) << changed->patch;
  // A limit of 0 is raised to 1, as the message shows. A patch over the limit is refused with its
  // full size and not cut short.
  auto tiny = read_code_workspace_git_diff({root_, "kept.txt", 0});
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.error().text(), fmt::format("code workspace git diff is too large({} > 1 bytes)",
                                             changed->patch.size()));
  // The added text alone is 2,200,001 bytes, more than 2 * 1024 * 1024 = 2,097,152. The caller's
  // limit of 5,000,000 is lowered to that ceiling, so the read still fails.
  put("big.txt", std::string(2200000, 'a') + "\n");
  auto big = read_code_workspace_git_diff({root_, "big.txt", 5000000});
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().text().ends_with(" > 2097152 bytes)")) << big.error().text();
}

TEST_F(CodeWorkspaceTest, FileReadsAreConfinedAndSized) {
  // 3 + 1 + 3 = 7 bytes, and two lines, because the last piece counts without a line feed.
  put("notes.md", "one\ntwo");
  auto read = read_code_workspace_file({root_, "notes.md", std::nullopt});
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(to_json_text(*read),
            R"({"path":"notes.md","byteLength":7,"lineCount":2,"content":"one\ntwo"})");
  EXPECT_EQ(read_code_workspace_file({root_, "notes.md", 3}).error().text(),
            "code workspace file is too large(7 > 3 bytes)");
  // The link may be made before its target, but the target must exist by the time of the read, so
  // that the refusal is about the escape and not about a missing file.
  fs::create_symlink(temp_path() / "outside.txt", root_ / "out.txt");
  nuvra::testing::write_file(temp_path() / "outside.txt", "s");
  EXPECT_EQ(read_code_workspace_file({root_, "out.txt", std::nullopt}).error().text(),
            "code workspace file path escapes workspace");
  fs::create_directories(root_ / "dir");
  EXPECT_EQ(read_code_workspace_file({root_, "dir", std::nullopt}).error().text(),
            "code workspace path is not a file(dir)");
  EXPECT_EQ(
      read_code_workspace_file({temp_path() / "none", "a", std::nullopt}).error().text(),
      fmt::format("code workspace root is not a directory({})", (temp_path() / "none").string()));
}

TEST_F(CodeWorkspaceTest, OpeningGoesThroughTheShellAndRefusesUnknownTargets) {
  put("run.bat");
  put("doc.txt");
  // The shell receives resolved paths, so the expected text must be resolved too; the temporary
  // folder may itself sit behind a link.
  const fs::path canonical = fs::canonical(root_);
  auto opened = [&]() {
    return nuvra::testing::read_file(platform::shell_sink_dir() / "opened.jsonl");
  };
  // A blank target id opens the file with its default application.
  ASSERT_TRUE(open_code_workspace_path({root_, std::string("doc.txt"), "  "}));
  EXPECT_NE(opened().find(R"("verb":"open","path":")" + (canonical / "doc.txt").string()),
            std::string::npos)
      << opened();
  // Opening a batch file would run it, so even "default_app" only selects it in the file manager
  // through "/select,".
  ASSERT_TRUE(open_code_workspace_path({root_, std::string("run.bat"), "default_app"}));
  EXPECT_NE(opened().find("/select," + (canonical / "run.bat").string()), std::string::npos);
  // Without a path the root folder is the sole argument and is shown itself, not selected in its
  // parent.
  ASSERT_TRUE(open_code_workspace_path({root_, std::nullopt, "finder"}));
  EXPECT_NE(opened().find(R"("args":[")" + canonical.string() + R"("])"), std::string::npos);

  nuvra::testing::write_file(platform::shell_sink_dir() / "exit-code-next", "3");
  EXPECT_EQ(open_code_workspace_path({root_, std::string("doc.txt"), "finder"}).error().text(),
            fmt::format("reveal code workspace path failed({}): exit code Some(3)",
                        (canonical / "doc.txt").string()));
  // ShellExecuteW reports success with values above 32, so 2 has to come back as a failure.
  nuvra::testing::write_file(platform::shell_sink_dir() / "result-next", "2");
  EXPECT_EQ(
      open_code_workspace_path({root_, std::string("doc.txt"), ""}).error().text(),
      fmt::format("打开文件失败({}): ShellExecuteW failed (2)", (canonical / "doc.txt").string()));
  // "vscode" is a known id that cannot be used here, while " VSCode " is unknown: blanks are
  // trimmed but case matters, and the message shows the trimmed id.
  EXPECT_EQ(open_code_workspace_path({root_, std::nullopt, "vscode"}).error().text(),
            "code workspace open targets are not available on this platform yet");
  EXPECT_EQ(open_code_workspace_path({root_, std::nullopt, " VSCode "}).error().text(),
            "unsupported code workspace open target(VSCode)");
  EXPECT_EQ(open_code_workspace_path({root_, std::string("../x"), "finder"}).error().text(),
            "code workspace file path escapes workspace");
}

TEST_F(CodeWorkspaceTest, AWorktreeIsFoundByThreadOrSessionKey) {
  // The migrations create the chat_threads table, so they must run before the rows are inserted.
  ASSERT_TRUE(wiring::register_all_app_migrations());
  {
    auto c = storage::open_app_database();
    ASSERT_TRUE(c) << c.error().text();
    // Doubled braces are how fmt writes a literal brace. The result goes into the INSERT below as
    // an argument, so its own braces are not interpreted a second time.
    const std::string worktree = fmt::format(
        R"({{"codeWorktree":{{"path":"{}","branch":"feature","sourceRoot":"/src","projectId":"p",)"
        R"("baseRef":null,"createdAt":"t","approvalId":null}}}})",
        root_.string());
    ASSERT_TRUE(c->exec(fmt::format(
        "INSERT INTO chat_threads (thread_id, source_session_key, source, title, metadata_json, "
        "created_at, updated_at) VALUES ('t1', 'key-1', 'chat_v2', 'T', '{}', 'a', 'a'), "
        "('t2', 'key-2', 'chat_v2', 'T', "
        "'{{\"codeWorktree\":{{\"path\":\"rel\",\"branch\":\"b\"}}}}', 'a', 'a')",
        worktree)));
  }
  // The blanks are trimmed for the lookup only; session_id returns the caller's text unchanged.
  // The key matches source_session_key, while "t2" further down matches thread_id.
  auto found = get_code_session_worktree("  key-1 ");
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->session_id, "  key-1 ");
  ASSERT_TRUE(found->worktree);
  EXPECT_EQ(found->worktree->branch, "feature");
  // True because SetUp created root_, the folder that the stored path names.
  EXPECT_TRUE(found->exists);
  // The stored path "rel" is not absolute, so the record counts as no worktree; the lookup itself
  // still succeeds.
  auto invalid = get_code_session_worktree("t2");
  ASSERT_TRUE(invalid);
  EXPECT_EQ(to_json_text(*invalid), R"({"sessionId":"t2","worktree":null,"exists":false})");
}

TEST(CodeFileName, OneDashPerCharacterAndAFallback) {
  // An accented letter takes two bytes in UTF-8 but gives one dash, while each invalid byte gives
  // its own, so \xff\xfe becomes "--". Dashes at the ends are trimmed, and a name left empty falls
  // back. The literal is split before "b" because b is a hex digit and would otherwise extend the
  // \xfe escape.
  const std::pair<std::string, std::string> cases[] = {
      {"a/b c", "a-b-c"},
      {" s_1 ", "s_1"},
      {"a..b", "a--b"},
      {"a\u00e9b", "a-b"},
      {"\u65e5\u672c-x", "x"},
      {"a\xff\xfe"
       "b",
       "a--b"},
      {"---", "code-session"},
      {"\u00e9\u00e8", "code-session"},
      {"", "code-session"},
  };
  for (const auto& [id, name] : cases) {
    EXPECT_EQ(code_file_name(id, "code-session"), name) << id;
  }
}

TEST_F(CodeWorkspaceTest, OutputReferencesAndTheLedgerProjection) {
  // The id " s/1 " is trimmed and cleaned to "s-1" and "ref 1" to "ref-1", giving
  // sessions/s-1/outputs/ref-1.txt. The project slug is what adds the second, preview copy.
  CodeModeWriteOutputRefContentInput write{.session_id = " s/1 ",
                                           .project_slug = std::string("My Project"),
                                           .output_ref = {.id = "ref 1", .kind = "command_stderr"},
                                           .content = "a\nb\n"};
  auto written = code_mode_write_output_ref_content(write);
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_TRUE(
      written->internal_path.ends_with("/code-session-output-refs/sessions/s-1/outputs/ref-1.txt"))
      << written->internal_path;
  ASSERT_TRUE(written->project_visible_path);
  EXPECT_TRUE(
      written->project_visible_path->ends_with("/CodeSessions/s-1/outputs/ref-1.preview.txt"));
  EXPECT_EQ(written->line_count, 2u);
  EXPECT_FALSE(written->content);

  // The kind differs from the "command_stderr" used for writing, yet the same text is found, so
  // both kinds share one file. "reviewable_diff" does not, and its read fails.
  CodeModeReadOutputRefContentInput read{.session_id = "s/1",
                                         .output_ref = {.id = "ref 1", .kind = "command_stdout"}};
  auto back = code_mode_read_output_ref_content(read);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->content, "a\nb\n");
  read.output_ref.kind = "reviewable_diff";
  EXPECT_TRUE(code_mode_read_output_ref_content(read).error().text().starts_with(
      "read code mode output ref failed("));
  // Without its own file, the project's preview copy is read.
  fs::remove(written->internal_path);
  // The kind has to be set back after the failed read, and the slug is needed to find the preview
  // copy inside the project.
  read.output_ref.kind = "command_stdout";
  read.project_slug = "My Project";
  auto copy = code_mode_read_output_ref_content(read);
  ASSERT_TRUE(copy) << copy.error().text();
  EXPECT_EQ(copy->content, "a\nb\n");

  // Each value becomes one line of compact JSON ended by a line feed, so the string keeps its
  // quotes and null is written out.
  CodeModeWriteSessionJsonlProjectionInput projection{
      .session_id = "s1",
      .project_id = "p1",
      .project_slug = std::string("My Project"),
      .lines = {boost::json::object{{"a", 1}}, boost::json::value("t"), boost::json::value(3),
                boost::json::value(nullptr)}};
  auto p = code_mode_write_session_jsonl_projection(projection);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(nuvra::testing::read_file(p->ledger_path), "{\"a\":1}\n\"t\"\n3\nnull\n");
  ASSERT_TRUE(p->manifest_path);
  // No title was given, so the manifest falls back to "Code session". The space after the colon
  // shows that it is written in an indented style, unlike the ledger lines.
  EXPECT_NE(nuvra::testing::read_file(*p->manifest_path).find("\"title\": \"Code session\""),
            std::string::npos);
  // Without lines the ledger is empty and the call still succeeds; without a slug there is no copy
  // in a project.
  auto bare = code_mode_write_session_jsonl_projection({.session_id = "s2", .project_id = "p"});
  ASSERT_TRUE(bare);
  EXPECT_EQ(nuvra::testing::read_file(bare->ledger_path), "");
  EXPECT_FALSE(bare->project_ledger_path);
}

}  // namespace
}  // namespace nuvra::commands::code_mode
