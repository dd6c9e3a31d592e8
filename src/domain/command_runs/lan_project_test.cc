/*
 * Runs snapshots, path checks, guarded writes, the single-file reader and the ignore rules against
 * a real folder tree in a temporary directory. A typical test lays out files below root(), opens
 * the project, compares the result or the exact error text, and after a write looks at the disk
 * again for lost content or leftover transfer files. outside() lies next to the project, so links
 * and ".." have something to reach that must stay unread and unchanged. Order matters: Cargo.toml
 * is noticed on opening, and the handle belongs to the directory that existed then, so loops that
 * wipe root() open the project again. The last test needs the git command as its reference.
 */
#include "domain/command_runs/lan_project.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/hash.h"

namespace nuvra::domain::command_runs {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Fixture with a fresh temporary directory for each test. The project is a subfolder of it rather
// than the directory itself, which leaves room for siblings that are on the same file system but
// not part of the project; hard links could not be made across file systems.
class LanProjectTest : public ::testing::Test {
 protected:
  fs::path root() const { return temp_.path() / "project"; }
  fs::path outside() const { return temp_.path() / "outside"; }
  void put(const std::string& relative, std::string_view bytes) { write_file(root() / relative, bytes); }
  // Creates the root first, so a test may call this without having put any file. The result owns a
  // handle to the directory, so it must be taken again after root() has been removed and rebuilt.
  LanProject open() {
    fs::create_directories(root());
    auto project = open_lan_project(root());
    EXPECT_TRUE(project) << project.error().text();
    return std::move(*project);
  }
  // Opens the project anew on each call, so files put since the last call are seen. A scan that
  // succeeds is reported here and also answers "", which then fails the caller's comparison with
  // the expected text.
  std::string snapshot_error() {
    auto project = open();
    auto snapshot = scan_lan_project(project);
    EXPECT_FALSE(snapshot);
    return snapshot ? "" : snapshot.error().text();
  }
  // Names in the folder of `relative` other than the file itself.
  std::vector<std::string> others_beside(const std::string& relative) {
    const fs::path file = root() / relative;
    std::vector<std::string> names;
    // Looks at one level only and lists folders as well as files. The order is whatever the
    // directory yields, so callers check the count before they use an index.
    for (const auto& entry : fs::directory_iterator(file.parent_path())) {
      if (entry.path().filename() != file.filename()) names.push_back(entry.path().filename());
    }
    return names;
  }
  ::nuvra::testing::TempDir temp_;
};

TEST_F(LanProjectTest, SnapshotDigestsFilesAndHonoursIgnoreAndExclusions) {
  put("README.md", "hello");
  put("src/main.rs", "fn main() {}");
  // These root rules drop debug.log and build/out.bin below.
  put(".gitignore", "*.log\nbuild/\n");
  put("debug.log", "x");
  put("build/out.bin", "x");
  // A nested rule set is asked before the root's, so this negation wins for keep/wanted.log while
  // debug.log at the root stays ignored.
  put("keep/.ignore", "!*.log\n");
  put("keep/wanted.log", "kept");
  // .git itself is excluded from the snapshot, yet its exclude file still supplies rules:
  // secret.txt is missing from the result only because of this line.
  put(".git/info/exclude", "secret.txt\n");
  put(".git/HEAD", "ref");
  put("secret.txt", "x");
  put(".env", "TOKEN=1");
  put(".env.example", "TOKEN=");
  put("node_modules/a/index.js", "x");
  put("web/.next/cache.bin", "x");
  // Besides being an ordinary file of the snapshot, this turns the top-level target folder into
  // build output, which keeps target/debug/app out.
  put("Cargo.toml", "[package]");
  put("target/debug/app", "x");
  put("notes.md.cloud-20260101T000000-abcdef12", "x");
  put("notes.md.cloud-local-0123456789abcdef0123456789abcdef", "x");
  put("docs/Thumbs.db", "x");
  // The upper-case extension, like the capital in "Artifacts" below, shows that exclusions ignore
  // ASCII case.
  put("keys/server.PEM", "x");
  put("Artifacts/app-capsules/a.bin", "x");
  write_file(outside() / "private.txt", "outside");
  // A link among ignored entries is never looked at.
  fs::create_symlink(outside() / "private.txt", root() / "node_modules" / "link.txt");

  // Must come after Cargo.toml has been put, because the flag is set on opening and the scan takes
  // the project as const.
  auto project = open();
  EXPECT_TRUE(project.has_cargo_toml);
  auto snapshot = scan_lan_project(project);
  ASSERT_TRUE(snapshot) << snapshot.error().text();
  auto file = [](std::string_view bytes) {
    return LanScannedFile{sha256_hex_of_bytes(bytes), bytes.size()};
  };
  // The ignore files are content too and travel with the rest. Comparing whole maps means an extra
  // path fails the test just as a missing one does, and each entry has to match in both digest and
  // size.
  const LanSnapshot expected = {
      {".env.example", file("TOKEN=")},
      {".gitignore", file("*.log\nbuild/\n")},
      {"Cargo.toml", file("[package]")},
      {"README.md", file("hello")},
      {"keep/.ignore", file("!*.log\n")},
      {"keep/wanted.log", file("kept")},
      {"src/main.rs", file("fn main() {}")},
  };
  EXPECT_EQ(*snapshot, expected);
}

TEST_F(LanProjectTest, SnapshotHoldsAtMost1024Files) {
  // Padding to four digits makes byte order equal to numeric order, so f/1024.txt, added later,
  // sorts after f/1023.txt and is the one the limit error names.
  for (int i = 0; i < 1024; ++i) put(fmt::format("f/{:04}.txt", i), "x");
  {
    auto project = open();
    auto snapshot = scan_lan_project(project);
    ASSERT_TRUE(snapshot) << snapshot.error().text();
    EXPECT_EQ(snapshot->size(), 1024u);
  }
  put("f/1024.txt", "x");
  EXPECT_EQ(snapshot_error(), "lan_project_limit_1024_files_64_mib: f/1024.txt");
}

// One byte in a.bin plus 67,108,864 in b.bin is one byte over the total. b.bin is also far beyond
// the 512 KiB allowed for a single file, yet the error is the one for the total, so the scan has
// to check the total before the size of the single file.
TEST_F(LanProjectTest, SnapshotHoldsAtMost64MibOfContent) {
  // This one byte is what tips the sum over: b.bin alone would exactly meet the total limit.
  put("a.bin", "x");
  put("b.bin", "");
  // Sparse: the limit is met without writing 64 MiB.
  fs::resize_file(root() / "b.bin", kLanSnapshotMaxBytes);
  EXPECT_EQ(snapshot_error(), "lan_project_limit_1024_files_64_mib: b.bin");
}

TEST_F(LanProjectTest, SnapshotFailures) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string error;
  };
  // When two names clash, the error names the later one in byte order. "README.md" sorts before
  // "Readme.md" as 'E' is 0x45 and 'e' is 0x65; the decomposed "cafe..." sorts before the composed
  // form, whose fourth byte is 0xC3. For a name that is not UTF-8 the error gives the folder,
  // "sub", instead of the name.
  const std::vector<Case> cases = {
      {"case only", {{"docs/README.md", "a"}, {"docs/Readme.md", "b"}},
       "lan_path_not_portable: docs/Readme.md"},
      {"composed and decomposed", {{"caf\xC3\xA9.txt", "a"}, {"cafe\xCC\x81.txt", "b"}},
       "lan_path_not_portable: caf\xC3\xA9.txt"},
      {"folder and file differ in case", {{"Data/x", "a"}, {"data", "b"}},
       "lan_path_not_portable: data"},
      {"not UTF-8 name", {{"sub/bad\xFF.txt", "a"}}, "lan_non_utf8_path: sub"},
      {"reserved character", {{"what?.txt", "a"}}, "lan_path_not_portable: what?.txt"},
      {"ignore file not UTF-8", {{"sub/.gitignore", "\xFF\xFE"}}, "lan_ignore_invalid"},
      {"file over 512 KiB", {{"big.bin", std::string(kLanProjectFileMaxBytes + 1, 'a')}},
       "lan_file_exceeds_512_kib: big.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a clean root the clash of the first case would still be there and decide the later
    // ones. The pairs that differ only in case need a case-sensitive file system to exist side by
    // side.
    fs::remove_all(root());
    for (const auto& [path, bytes] : c.files) put(path, bytes);
    EXPECT_EQ(snapshot_error(), c.error);
  }
}

// A link is skipped without an error, unlike a hard-linked file. One case links to a file and one
// to a folder, each with a target that exists and could be read if it were followed.
TEST_F(LanProjectTest, SnapshotSkipsLinksWithoutFollowingThem) {
  write_file(outside() / "private.txt", "outside");
  fs::create_directories(outside() / "dir");
  write_file(outside() / "dir" / "inner.txt", "outside too");
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {outside() / "private.txt", "link.txt"},
      {outside() / "dir", "linked_dir"},
  };
  for (const auto& [target, name] : cases) {
    SCOPED_TRACE(name);
    fs::remove_all(root());
    put("README.md", "hello");
    fs::create_symlink(target, root() / name);
    auto project = open_lan_project(root());
    ASSERT_TRUE(project) << project.error().text();
    auto snapshot = scan_lan_project(*project);
    ASSERT_TRUE(snapshot) << snapshot.error().text();
    // Following linked_dir would add linked_dir/inner.txt, and following link.txt would add a
    // second entry, so a count of one covers both.
    ASSERT_EQ(snapshot->size(), 1u);
    EXPECT_TRUE(snapshot->contains("README.md"));
  }
}

// The second name lies outside the project, where the scan cannot see it; only the link count of
// a.txt gives it away. The refusal ends the whole scan rather than leaving the file out.
TEST_F(LanProjectTest, SnapshotRefusesHardLinkedFiles) {
  put("a.txt", "shared");
  fs::create_hard_link(root() / "a.txt", outside().parent_path() / "elsewhere.txt");
  EXPECT_EQ(snapshot_error(), "lan_project_file_unavailable: a.txt");
}

TEST_F(LanProjectTest, OpenRefusesWhatIsNotAFolder) {
  EXPECT_EQ(open_lan_project(temp_.path() / "absent").error().text(), "lan_project_unavailable");
  write_file(temp_.path() / "file", "x");
  EXPECT_EQ(open_lan_project(temp_.path() / "file").error().text(), "lan_project_unavailable");
}

TEST_F(LanProjectTest, PathChecks) {
  struct Case {
    std::string path;
    bool valid;
    bool excluded;
  };
  // The two answers are independent. "../x" is invalid but not excluded, while ".env" is valid and
  // excluded, so a caller needs both checks. A component may have 255 bytes but not 256. COM
  // followed by a superscript three counts as a device name, whereas COM0 and COM10 do not;
  // "PROGRA~1" is refused for the digit after its tilde, "a~b" is not. The transfer prefix has to
  // begin the component, which is why "a.nuvra-transfer-1" passes.
  const std::vector<Case> cases = {
      {"src/a.txt", true, false},     {"", false, false},
      {"/abs", false, false},         {"a//b", false, false},
      {"../x", false, false},         {"a\\b", false, false},
      {"c:x", false, false},          {std::string(1025, 'a'), false, false},
      {".env", true, true},           {"app/.env.local", true, true},
      {"app/.env.sample", true, false}, {"x/.ssh/id_rsa", true, true},
      {"web/.next/x", true, true},    {".git/config", true, true},
      {"a.nuvra-transfer-1", true, false}, {".nuvra-transfer-1", true, true},
      {"b.cloud-local-1.txt", true, false}, {"target/x", true, false},
      // Names a Windows peer could not hold.
      {"a/", false, false},           {"a/./b", false, false},
      {"a/..", false, false},         {"nul.txt", false, false},
      {"Aux", false, false},          {"LPT1.log", false, false},
      {"docs/COM\xC2\xB3", false, false}, {"a/PROGRA~1/x", false, false},
      {"dot./x", false, false},       {"space /x", false, false},
      {"tab\tx", false, false},      {"c1\xC2\x85x", false, false},
      {std::string(256, 'a'), false, false}, {std::string(255, 'a'), true, false},
      {"COM10.txt", true, false},     {"con-fig", true, false},
      {"nulls", true, false},         {"COM0", true, false},
      {"a~b/x~", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_valid_lan_path(c.path), c.valid);
    EXPECT_EQ(is_excluded_lan_entry(c.path, false), c.excluded);
  }
  // target counts as build output only with a Cargo.toml, and only at the top level; a source
  // folder called target further down still travels.
  EXPECT_TRUE(is_excluded_lan_entry("target/x", true));
  EXPECT_FALSE(is_excluded_lan_entry("src/target/x", true));
  // Builds "d/d/.../d" with 32 components, the deepest path allowed. At 63 bytes it is far below
  // the length limit, so the refusal of one more component can only come from the depth.
  std::string deep;
  for (int i = 0; i < 32; ++i) deep += (i ? "/d" : "d");
  EXPECT_TRUE(is_valid_lan_path(deep));
  EXPECT_FALSE(is_valid_lan_path(deep + "/d"));
}

// Works on path strings alone and needs no fixture or files.
TEST(LanExclusions, WhatNeverTravels) {
  struct Case {
    std::string path;
    bool build_output;
    bool excluded;
  };
  // A conflict copy is recognised by its exact ending: eight digits, 'T', six digits, '-' and
  // eight hex digits. Seven or nine hex digits, a 'g' among them or an 'x' in the date leave an
  // ordinary file that travels. The ".cloud-local-" form wants exactly 32 hex digits in either
  // case, so 31 do not count. Folder names must match as whole components: "app-capsules2" is not
  // "app-capsules".
  const std::vector<Case> cases = {
      {"src/.env.local", false, true},
      {"config/.ENV", false, true},
      {"src/.env.example", false, false},
      {".env.Template", false, false},
      {"Node_Modules/x.js", false, true},
      {"a/b/__pycache__/c.pyc", false, true},
      {"a/.git/config", false, true},
      {"docs/Thumbs.db", false, true},
      {"x/.DS_Store", false, true},
      {"sub/project.nuvra.json", false, true},
      {"keys/server.PEM", false, true},
      {"a/cert.p12", false, true},
      {"a/id_ed25519", false, true},
      {"a/id_ed25519.pub", false, false},
      {"target/debug/app", true, true},
      {"target", true, true},
      {"target/debug/app", false, false},
      {"lib/target/x", true, false},
      {"artifacts/app-capsules", false, true},
      {"ARTIFACTS/APP-CAPSULES/x", false, true},
      {"artifacts/app-capsules2/x", false, false},
      {".nuvra/vm-desktop/x", false, true},
      {"report.docx.cloud-20250101T090000-1a2b3c4d", false, true},
      {"notes.cloud-2025010xT090000-1a2b3c4d", false, false},
      {"notes.cloud-20250101T090000-1a2b3c4", false, false},
      {"notes.cloud-20250101T090000-1a2b3c4d5", false, false},
      {"notes.cloud-20250101T090000-1a2b3c4g", false, false},
      {"a.cloud-local-0123456789abcdef0123456789ABCDEF", false, true},
      {"a.cloud-local-0123456789abcdef0123456789abcde", false, false},
      // Once ".cloud-local-" is there, only its own form counts.
      {"a.cloud-local-x.cloud-20250101T090000-1a2b3c4d", false, false},
      {".nuvra-transfer-", false, true},
      {".nuvra-transfer", false, false},
      {"src/main.rs", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_excluded_lan_entry(c.path, c.build_output), c.excluded);
  }
}

TEST_F(LanProjectTest, ConflictCopyNamesAndBounds) {
  fs::create_directories(root() / "docs");
  auto project = open();
  // The copy is written relative to this handle. The relative path passed along with it only
  // shapes the answer.
  platform::FileHandle docs(::openat(project.root.fd(), "docs", O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(docs.is_open());

  // Without content there is nothing to preserve, so the path comes back unchanged and the folder
  // stays empty.
  auto same = write_lan_conflict_copy(docs.fd(), "a.txt", "docs/a.txt", std::nullopt);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, "docs/a.txt");
  EXPECT_TRUE(fs::is_empty(root() / "docs"));

  auto copy = write_lan_conflict_copy(docs.fd(), "report.docx", "docs/report.docx", "body");
  ASSERT_TRUE(copy) << copy.error().text();
  const std::string name = fs::path(*copy).filename().string();
  EXPECT_EQ(*copy, "docs/" + name);
  // The suffix has 31 bytes: ".cloud-" is 7, the UTC time 15, the dash 1 and the hex digits 8.
  ASSERT_EQ(name.size(), std::string("report.docx").size() + 31);
  EXPECT_TRUE(name.starts_with("report.docx.cloud-"));
  // "report.docx" takes 11 bytes and ".cloud-" 7, so the date fills 18 to 25, 'T' is at 26, the
  // time at 27 to 32 and the dash at 33.
  EXPECT_EQ(name[26], 'T');
  EXPECT_EQ(name[33], '-');
  EXPECT_TRUE(is_excluded_lan_entry(*copy, false));
  EXPECT_EQ(read_file(root() / *copy), "body");

  // Three-byte characters: a cut at 224 bytes would split one.
  std::string long_name;
  while (long_name.size() < 300) long_name += "\xE6\x96\x87";
  // "elsewhere" does not end with the name, so the answer is the copy's bare file name, which the
  // checks below measure directly.
  auto cut = write_lan_conflict_copy(docs.fd(), long_name, "elsewhere", "x");
  ASSERT_TRUE(cut) << cut.error().text();
  EXPECT_LE(cut->size(), 255u);
  // 255 less the 31 of the suffix leaves 224 bytes for the name. 74 whole characters take 222 of
  // them, which gives 253 in total.
  EXPECT_GE(cut->size(), 253u);
  EXPECT_EQ((cut->size() - 31) % 3, 0u);
  EXPECT_TRUE(long_name.starts_with(cut->substr(0, cut->size() - 31)));
  EXPECT_EQ(read_file(root() / "docs" / *cut), "x");
  // Only the copies and no transfer file are left.
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(root() / "docs")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".nuvra-transfer-"));
    ++entries;
  }
  // One copy of report.docx and one of the long name; the call without content has added none.
  EXPECT_EQ(entries, 2u);
}

TEST_F(LanProjectTest, WriteCreatesANewFileAndItsFolders) {
  auto project = open();
  // With neither a baseline nor a local file there is no unseen version, so this is a plain
  // creation, and the missing parent folders are made on the way.
  auto written = apply_lan_file_change(project, "src/new/a.txt", std::nullopt, "fresh");
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(*written, std::nullopt);
  EXPECT_EQ(read_file(root() / "src/new/a.txt"), "fresh");
  // The transfer file must be gone once the content is in place under its final name.
  EXPECT_TRUE(others_beside("src/new/a.txt").empty());
}

TEST_F(LanProjectTest, WriteWithMatchingBaseReplacesAndKeepsTheMode) {
  put("a.sh", "old");
  // Mode 0700 has to survive the replacement; a file newly created with ordinary default
  // permissions would have no execute bit and so fail the check below.
  fs::permissions(root() / "a.sh", fs::perms::owner_all);
  auto project = open();
  auto written = apply_lan_file_change(project, "a.sh", sha256_hex_of_bytes("old"), "new");
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(*written, std::nullopt);
  EXPECT_EQ(read_file(root() / "a.sh"), "new");
  EXPECT_EQ(fs::status(root() / "a.sh").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(others_beside("a.sh").empty());

  // The baseline is now the digest of "new". With the digest of "old" the removal would count as a
  // conflict and the file would stay.
  auto removed = apply_lan_file_change(project, "a.sh", sha256_hex_of_bytes("new"), std::nullopt);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(*removed, std::nullopt);
  EXPECT_FALSE(fs::exists(root() / "a.sh"));
  EXPECT_TRUE(fs::is_empty(root()));
}

TEST_F(LanProjectTest, WriteNeverOverwritesAnUnseenLocalVersion) {
  struct Case {
    std::string name;
    std::optional<std::string> base;
  };
  // An absent baseline means the peer knew of no such file, so finding one locally is as much a
  // conflict as a digest that differs.
  const std::vector<Case> cases = {
      {"stale base", sha256_hex_of_bytes("what the peer saw")},
      {"no base for an existing file", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    put("docs/notes.md", "local edit");
    auto project = open();
    auto written = apply_lan_file_change(project, "docs/notes.md", c.base, "incoming");
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(read_file(root() / "docs/notes.md"), "local edit");
    const auto others = others_beside("docs/notes.md");
    ASSERT_EQ(others.size(), 1u);
    EXPECT_TRUE(others[0].starts_with("notes.md.cloud-")) << others[0];
    EXPECT_EQ(read_file(root() / "docs" / others[0]), "incoming");
    // The answer is relative to the project, folder included, so it can be shown or looked up
    // without knowing where the copy was put.
    EXPECT_EQ(*written, std::optional<std::string>("docs/" + others[0]));
    // The copy itself never travels back.
    EXPECT_TRUE(is_excluded_lan_entry(**written, false));
  }
}

// A removal brings no content, so no copy is made. Answering the path itself is how the caller
// tells a refused removal from a completed one, which answers nothing.
TEST_F(LanProjectTest, ARemovalOfAnUnseenLocalVersionKeepsItAndNamesIt) {
  put("notes.md", "local edit");
  auto project = open();
  auto removed =
      apply_lan_file_change(project, "notes.md", sha256_hex_of_bytes("what the peer saw"),
                            std::nullopt);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(*removed, std::optional<std::string>("notes.md"));
  EXPECT_EQ(read_file(root() / "notes.md"), "local edit");
  EXPECT_TRUE(others_beside("notes.md").empty());
}

TEST_F(LanProjectTest, WritesThatLeaveTheProjectUnchanged) {
  struct Case {
    std::string name;
    std::string path;
    std::optional<std::string> base;
    std::optional<std::string> content;
  };
  put("same.txt", "same");
  put(".gitignore", "*.log\nignored/\n");
  // All of these succeed without reporting a conflict. Equal content wins over a stale baseline,
  // ignored and excluded paths are dropped without an error, and a removal whose target is already
  // gone has nothing left to do.
  const std::vector<Case> cases = {
      {"identical content", "same.txt", sha256_hex_of_bytes("other"), "same"},
      {"ignored file", "x.log", std::nullopt, "x"},
      {"inside an ignored folder", "ignored/deep/x.txt", std::nullopt, "x"},
      {"excluded secret", "config/.env", std::nullopt, "TOKEN=1"},
      {"removal below a missing folder", "nowhere/x.txt", sha256_hex_of_bytes("x"), std::nullopt},
      {"removal of a missing file", "gone.txt", std::nullopt, std::nullopt},
  };
  // One project serves all cases, because a case that changed anything would show up in the final
  // listing.
  auto project = open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto written = apply_lan_file_change(project, c.path, c.base, c.content);
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(*written, std::nullopt);
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(root())) {
    names.push_back(entry.path().lexically_relative(root()).generic_string());
  }
  std::sort(names.begin(), names.end());
  // The walk lists folders too, so this also proves that config, ignored and nowhere were not
  // created along the way to a refused or needless change.
  EXPECT_EQ(names, (std::vector<std::string>{".gitignore", "same.txt"}));
  EXPECT_EQ(read_file(root() / "same.txt"), "same");
}

TEST_F(LanProjectTest, WriteRefusesBadPathsAliasesAndLinks) {
  put("SRC/a.txt", "local");
  // The link's target has to exist, or the write could fail just because the link dangles.
  fs::create_directories(outside());
  fs::create_symlink(outside(), root() / "out");
  auto project = open();
  struct Case {
    std::string path;
    std::string error;
  };
  // "src" differs only in case from the existing "SRC" and is refused, since creating it would
  // leave two folders that a case-insensitive peer cannot tell apart. A link as parent folder
  // fails even though its target is a real directory. The last two paths are rejected by their
  // form.
  const std::vector<Case> cases = {
      {"src/a.txt", "lan_path_alias: src/a.txt"},
      {"out/a.txt", "lan_project_file_unavailable: out/a.txt"},
      {"../escape.txt", "lan_remote_path_invalid"},
      {"a:b.txt", "lan_remote_path_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto written = apply_lan_file_change(project, c.path, std::nullopt, "incoming");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), c.error);
  }
  // An error text alone does not prove that nothing was written, so the places each path could
  // have reached are checked as well. "../escape.txt" would land directly in the temporary
  // directory.
  EXPECT_TRUE(fs::is_empty(outside()));
  EXPECT_FALSE(fs::exists(temp_.path() / "escape.txt"));
  EXPECT_EQ(read_file(root() / "SRC/a.txt"), "local");
}

// Calls the writer directly, without the baseline comparison that apply_lan_file_change makes
// first. The writer must itself refuse a taken name, which covers a file that appears between that
// comparison and the write, and must clear away its transfer file on failure too.
TEST_F(LanProjectTest, AtomicWriteNeverReplacesAnExistingFile) {
  put("a.txt", "local");
  auto project = open();
  auto written = write_lan_project_file(project.root.fd(), "a.txt", "incoming", 0644);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "lan_project_file_unavailable: a.txt");
  EXPECT_EQ(read_file(root() / "a.txt"), "local");
  EXPECT_TRUE(others_beside("a.txt").empty());
}

// The careful reader on its own: what a guest may and may not make the host send.
TEST_F(LanProjectTest, IndependentFileReader) {
  // Exactly 524,288 bytes are accepted; the file below, one byte longer, is not.
  put("exact.bin", std::string(kLanProjectFileMaxBytes, 'a'));
  put("over.bin", std::string(kLanProjectFileMaxBytes + 1, 'a'));
  put("linked.txt", "two names");
  // Both names are inside the project and the file is still refused: the link count matters, not
  // where the other name lies.
  fs::create_hard_link(root() / "linked.txt", root() / "second-name.txt");
  put("target.txt", "inside");
  fs::create_symlink("target.txt", root() / "link.txt");
  write_file(outside() / "secret.txt", "outside");
  fs::create_directory_symlink(outside(), root() / "out");
  fs::create_directories(root() / "folder");
  put("sub/nested.txt", "nested");
  struct Case {
    std::string name;
    std::optional<std::string> bytes;  // nothing: the file counts as missing
    std::string error;                 // empty: a value
  };
  // Errors carry the display name "shown", not the name that was opened. The outside file is tried
  // through "..", through a linked folder and by absolute path, and all three fail alike. Only a
  // name that does not exist gives success without a value.
  const std::vector<Case> cases = {
      {"exact.bin", std::string(kLanProjectFileMaxBytes, 'a'), ""},
      {"over.bin", std::nullopt, "lan_file_exceeds_512_kib: shown"},
      {"linked.txt", std::nullopt, "lan_project_file_unavailable: shown"},
      {"link.txt", std::nullopt, "lan_project_file_unavailable: shown"},
      {"folder", std::nullopt, "lan_project_file_unavailable: shown"},
      {"absent.txt", std::nullopt, ""},
      {"sub/nested.txt", "nested", ""},
      {"../outside/secret.txt", std::nullopt, "lan_project_file_unavailable: shown"},
      {"out/secret.txt", std::nullopt, "lan_project_file_unavailable: shown"},
      {(outside() / "secret.txt").string(), std::nullopt, "lan_project_file_unavailable: shown"},
  };
  auto project = open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = open_independent_regular_file(project.root.fd(), c.name, "shown");
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    // Compares optionals, so a missing file matches only a case without bytes, and an empty file
    // would not pass for a missing one.
    EXPECT_EQ(*got, c.bytes);
  }
}

TEST_F(LanProjectTest, IgnoreFileLoading) {
  // The first line is a good pattern, but one bad line rejects the whole file, so its valid rules
  // are not applied in part.
  put("bad-utf8", "ok\n\xFF\n");
  put("open-class", "*.log\n[ab\n");
  put("trailing-backslash", "name\\\n");
  put("fine", "# comment\n\n*.o\n!keep.o\n/build/\n");
  // A single long comment that would parse to no rules at all; the reader's size limit refuses it
  // first, and its error comes through unchanged.
  put("big", std::string(kLanProjectFileMaxBytes + 1, '#'));
  fs::create_symlink("fine", root() / "linked");
  auto project = open();
  for (std::string_view name : {"bad-utf8", "open-class", "trailing-backslash"}) {
    auto got = load_lan_ignore_file(root(), project.root.fd(), "sub", name);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().text(), "lan_ignore_invalid") << name;
  }
  // The handle decides which file is read, here one in the root. "sub" is only the folder the
  // rules are rooted at, and it supplies the prefix of the path in the error.
  EXPECT_EQ(load_lan_ignore_file(root(), project.root.fd(), "sub", "big").error().text(),
            "lan_file_exceeds_512_kib: sub/big");
  EXPECT_EQ(load_lan_ignore_file(root(), project.root.fd(), "sub", "linked").error().text(),
            "lan_project_file_unavailable: sub/linked");
  auto missing = load_lan_ignore_file(root(), project.root.fd(), "sub", ".gitignore");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto fine = load_lan_ignore_file(root(), project.root.fd(), "sub", "fine");
  ASSERT_TRUE(fine && *fine);
  EXPECT_EQ((*fine)->base, "sub");
  // Five lines give three rules, as the comment and the blank line are dropped. "/build/" is the
  // third: its leading slash anchors it and its trailing slash limits it to folders.
  ASSERT_EQ((*fine)->rules.size(), 3u);
  EXPECT_TRUE((*fine)->rules[1].negated);
  EXPECT_TRUE((*fine)->rules[2].dir_only && (*fine)->rules[2].anchored);
}

// Answers -1 when the command did not exit normally, so that a git killed by a signal cannot be
// mistaken for an answer of 0 or 1.
int run_status(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// git decides for every path whether it is ignored; a LAN sync must agree path for path.
TEST_F(LanProjectTest, IgnoreRulesAgreeWithGitCheckIgnore) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> ignore_files;
    std::vector<std::string> paths;
  };
  // Most paths exist only as strings, so "sub/out" is judged as a file and "out/" does not match
  // it, while "sub/out/b" is ignored through its folder. "build/keep.txt" stays ignored despite
  // its negation, because the folder above it is already ignored. "!keep.bak" in .gitignore beats
  // "*.bak" in the repository's exclude file, since the latter is consulted with lower precedence.
  const std::vector<Case> cases = {
      {"basename at any depth", {{".gitignore", "*.log\n"}}, {"a.log", "x/y/b.log", "c.txt"}},
      {"anchored by a slash",
       {{".gitignore", "/top.txt\ndoc/*.txt\n"}},
       {"top.txt", "sub/top.txt", "doc/a.txt", "doc/deep/a.txt", "x/doc/a.txt"}},
      {"negation re-includes a file",
       {{".gitignore", "*.txt\n!keep.txt\n"}},
       {"a.txt", "keep.txt", "d/keep.txt", "d/other.txt"}},
      {"directory only",
       {{".gitignore", "out/\n"}},
       {"out/a", "sub/out/b", "file-out", "sub/out"}},
      {"double stars",
       {{".gitignore", "**/gen/*.js\nlogs/**\na/**/z\nx**y\n"}},
       {"gen/x.js", "p/q/gen/y.js", "gen/keep.ts", "logs/1/2", "a/z", "a/b/c/z", "a/b/y",
        "xfooy", "x/y"}},
      {"nested file overrides the root",
       {{".gitignore", "*.md\n"}, {"sub/.gitignore", "!*.md\n/only-here\n"}},
       {"top.md", "sub/inner.md", "sub/deeper/inner.md", "sub/only-here", "only-here",
        "sub/x/only-here"}},
      {"excluded parent cannot be re-included",
       {{".gitignore", "build/\n!build/keep.txt\n"}},
       {"build/keep.txt", "kept.txt"}},
      {"classes, escapes and blanks",
       {{".gitignore", "file[0-2].c\n[!a]*.tmp\n\\#hash\n\\!bang\nq?.x\n# comment\n\ntrail   \n"}},
       {"file1.c", "file5.c", "b.tmp", "a.tmp", "#hash", "!bang", "qa.x", "qab.x", "trail",
        "# comment"}},
      {"repository exclude beneath the ignore files",
       {{".git/info/exclude", "*.bak\nlocal/\n"}, {".gitignore", "!keep.bak\n"}},
       {"a.bak", "keep.bak", "sub/x.bak", "local/f", "sub/local/f"}},
      {"last matching line wins",
       {{".gitignore", "!x.dat\n*.dat\n"}, {"sub/.gitignore", "*.dat\n!x.dat\n"}},
       {"x.dat", "y.dat", "sub/x.dat", "sub/y.dat"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    fs::create_directories(root());
    // check-ignore needs a repository, and the repository has to be there before the case puts its
    // own .git/info/exclude into it.
    ASSERT_EQ(run_status("git -C '" + root().string() + "' init -q"), 0);
    for (const auto& [path, text] : c.ignore_files) put(path, text);
    auto project = open();
    for (const std::string& path : c.paths) {
      // Exit code 0 means ignored and 1 not ignored; --no-index keeps the index out of the
      // decision. The single quotes keep the shell from interpreting '#', '!' and spaces in the
      // paths.
      const int git = run_status("git -C '" + root().string() + "' check-ignore -q --no-index '" +
                                 path + "'");
      // Any other code is a failure of git, which must not be read as "not ignored".
      ASSERT_TRUE(git == 0 || git == 1) << path;
      auto wanted = check_lan_remote_path(project, path);
      ASSERT_TRUE(wanted) << path << ": " << wanted.error().text();
      // The senses are opposite: check_lan_remote_path answers true for a path that may travel,
      // which is git's exit code 1.
      EXPECT_EQ(*wanted, git == 1) << path;
    }
  }
}

}  // namespace
}  // namespace nuvra::domain::command_runs
