// The granted attachment path set: canonical forms, vanished files, and emptying when full.
#include "domain/chat_store/granted_attachment_paths.h"

#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/test_environment.h"

namespace nuvra::domain::chat_store {
namespace {
namespace fs = std::filesystem;

// Checks the process-wide path set through its public functions, using real files because only
// paths that resolve are kept. The set outlives each test, so it is emptied before and after;
// otherwise counts would carry over.
class GrantedAttachmentPathsTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    forget_granted_attachment_paths_for_testing();
    // Lookups compare with stored canonical paths, so expected paths must start from a canonical
    // folder.
    dir_ = fs::canonical(temp_path());
  }
  void TearDown() override { forget_granted_attachment_paths_for_testing(); }
  fs::path file(const std::string& name) {
    std::ofstream(dir_ / name) << "x";
    return dir_ / name;
  }
  // n distinct files granted one by one
  void fill(std::size_t n) {
    std::vector<fs::path> batch;
    for (std::size_t i = 0; i < n; ++i) batch.push_back(file("f" + std::to_string(i)));
    grant_staged_attachment_paths(batch);
  }
  fs::path dir_;
};

TEST_F(GrantedAttachmentPathsTest, KeepsCanonicalFormsOnce) {
  const fs::path report = file("report.pdf");
  fs::create_directories(dir_ / "sub");
  fs::create_symlink(report, dir_ / "link.pdf");
  // The first three arguments resolve to report.pdf and collapse into one entry; the vanished file
  // is passed over.
  grant_dropped_paths(
      {dir_ / "sub" / ".." / "." / "report.pdf", dir_ / "link.pdf", report, dir_ / "vanished.txt"});
  EXPECT_EQ(granted_attachment_path_count(), 1u);
  EXPECT_TRUE(is_granted_attachment_path(report));
  // A lookup doesn't resolve its argument, so the link's own path is not found although its target
  // is granted.
  EXPECT_FALSE(is_granted_attachment_path(dir_ / "link.pdf"));
  EXPECT_FALSE(is_granted_attachment_path(dir_ / "vanished.txt"));
  grant_dropped_paths({dir_ / "gone"});
  EXPECT_EQ(granted_attachment_path_count(), 1u);
}

TEST_F(GrantedAttachmentPathsTest, AFullSetIsEmptiedBeforeTheNextPath) {
  fill(kGrantedAttachmentPathLimit);
  EXPECT_EQ(granted_attachment_path_count(), 512u);
  // Even a path already held empties a full set first.
  grant_dropped_paths({dir_ / "f7"});
  EXPECT_EQ(granted_attachment_path_count(), 1u);
  EXPECT_TRUE(is_granted_attachment_path(dir_ / "f7"));
  EXPECT_FALSE(is_granted_attachment_path(dir_ / "f8"));

  forget_granted_attachment_paths_for_testing();
  fill(511);
  // With 511 held, "a" makes 512. "b" then finds the set full and empties it, "a" included, and
  // "c" joins "b", leaving two.
  grant_dropped_paths({file("a"), file("b"), file("c")});
  EXPECT_EQ(granted_attachment_path_count(), 2u);
  EXPECT_FALSE(is_granted_attachment_path(dir_ / "a"));
  EXPECT_TRUE(is_granted_attachment_path(dir_ / "b"));
  EXPECT_TRUE(is_granted_attachment_path(dir_ / "c"));
}

TEST_F(GrantedAttachmentPathsTest, GrantsFromManyThreadsAreAllKept) {
  std::vector<fs::path> left, right;
  // Two batches of 200 stay under the limit of 512, so a lower count would mean lost inserts and
  // not an emptied set.
  for (int i = 0; i < 200; ++i) {
    left.push_back(file("l" + std::to_string(i)));
    right.push_back(file("r" + std::to_string(i)));
  }
  std::thread a([&] { grant_dropped_paths(left); });
  std::thread b([&] { grant_staged_attachment_paths(right); });
  a.join();
  b.join();
  EXPECT_EQ(granted_attachment_path_count(), 400u);
}

}  // namespace
}  // namespace nuvra::domain::chat_store
