// The recursive folder copy: refusals of the source, links left out, a target that already
// holds files, and entries of the target that stand in the way.
#include "storage/folder_copy.h"

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::storage {
namespace {

namespace fs = std::filesystem;

using testing::read_file;
using testing::write_file;

// Sources, targets and link destinations of a test are built below one temporary folder, so paths
// from at() can be compared with the paths in error texts.
class FolderCopyTest : public ::testing::Test {
 protected:
  fs::path at(std::string_view name) const { return dir_.path() / std::string(name); }
  testing::TempDir dir_;
};

TEST_F(FolderCopyTest, SourceRefusals) {
  write_file(at("file.txt"), "x");
  fs::create_directories(at("real"));
  fs::create_directory_symlink(at("real"), at("dir-link"));
  fs::create_symlink(at("nowhere"), at("dangling"));
  const struct {
    std::string source;
    std::string error;  // empty: copied
  } cases[] = {
      {"missing", "Source directory does not exist: " + at("missing").string()},
      {"dangling", "Source directory does not exist: " + at("dangling").string()},
      {"file.txt", "Source path is not a directory: " + at("file.txt").string()},
      {"dir-link", ""},  // the source itself is followed
  };
  // A case has a target of its own, such as "out-missing", so the folder made by the dir-link case
  // cannot hide a target wrongly made by a refused one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    Status copied = copy_dir_recursive(at(c.source), at("out-" + c.source));
    EXPECT_EQ(copied ? std::string() : copied.error().text(), c.error);
    // Holds the order of steps in the copy: the source is checked before the target is created.
    EXPECT_EQ(fs::exists(at("out-" + c.source)), c.error.empty()) << "nothing made on refusal";
  }
}

// The target starts with one file the source also has and one it lacks, so overwriting and keeping
// are both seen in a single copy.
TEST_F(FolderCopyTest, CopiesTheTreeWithoutLinksAndKeepsOtherTargetFiles) {
  const fs::path src = at("src");
  write_file(src / "a.txt", "new a");
  write_file(src / "sub" / "deep" / "b.txt", "b");
  fs::create_directories(src / "empty");
  write_file(at("outside") / "secret.txt", "secret");
  fs::create_symlink(at("outside") / "secret.txt", src / "file-link");
  fs::create_directory_symlink(at("outside"), src / "sub" / "dir-link");
  const fs::path out = at("out");
  write_file(out / "a.txt", "old a");
  write_file(out / "keep.txt", "keep");

  ASSERT_TRUE(copy_dir_recursive(src, out));
  EXPECT_EQ(read_file(out / "a.txt"), "new a");
  EXPECT_EQ(read_file(out / "keep.txt"), "keep");
  EXPECT_EQ(read_file(out / "sub" / "deep" / "b.txt"), "b");
  // An empty folder arrives too, because the recursive call creates its target before reading any
  // entries.
  EXPECT_TRUE(fs::is_directory(out / "empty"));
  // symlink_status also finds a link that was copied as a link, even a dangling one, which a plain
  // exists would follow and miss.
  for (const fs::path& link : {out / "file-link", out / "sub" / "dir-link"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << link;
  }
  EXPECT_EQ(read_file(at("outside") / "secret.txt"), "secret");
}

// The same small tree is blocked at three depths: at the file, at the sub-folder and at the target
// itself.
TEST_F(FolderCopyTest, TargetEntriesInTheWayFailTheCopy) {
  const fs::path src = at("src");
  write_file(src / "only" / "one.txt", "1");
  // A folder where a file goes, and a file where a folder goes.
  fs::create_directories(at("out1") / "only" / "one.txt");
  // Here the outer call accepts out2 and the recursive call for "only" fails, so the message
  // matches that of "taken", where the first call already fails.
  write_file(at("out2") / "only", "file");
  write_file(at("taken"), "file");
  const struct {
    fs::path target;
    std::string prefix;
  } cases[] = {
      {at("out1"), "Failed to copy file: "},
      {at("out2"), "Failed to create target directory: "},
      {at("taken"), "Failed to create target directory: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.string());
    Status copied = copy_dir_recursive(src, c.target);
    ASSERT_FALSE(copied);
    EXPECT_TRUE(copied.error().text().starts_with(c.prefix)) << copied.error().text();
  }
  // A blocking file must survive the failed copy with its content unchanged.
  EXPECT_EQ(read_file(at("out2") / "only"), "file");
  EXPECT_EQ(read_file(at("taken")), "file");
}

}  // namespace
}  // namespace nuvra::storage
