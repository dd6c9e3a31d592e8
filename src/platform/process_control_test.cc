// Tests for the process snapshot's path pairing and the snapshot of this test process.
#include "platform/process_control.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::platform {
namespace {

namespace fs = std::filesystem;
using nuvra::testing::TempDir;

TEST(CanonicalPathPairTest, PairsOnlyPathsThatResolve) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  nuvra::testing::write_file(root / "bin" / "tool", "");
  fs::create_directory_symlink(root / "bin", root / "linked");
  struct Case {
    const char* name;
    std::optional<fs::path> path;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {"plain file", root / "bin" / "tool", root / "bin" / "tool"},
      {"through a link", root / "linked" / "tool", root / "bin" / "tool"},
      {"dot segments", root / "bin" / ".." / "bin" / "." / "tool", root / "bin" / "tool"},
      {"missing file", root / "bin" / "gone", std::nullopt},
      {"kernel marker of a removed image", root / "bin" / "tool (deleted)", std::nullopt},
      {"no path", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<ProcessImage> pair = canonical_path_pair(42, c.path);
    ASSERT_EQ(pair.has_value(), c.expected.has_value());
    if (pair) {
      EXPECT_EQ(pair->pid, 42u);
      EXPECT_EQ(pair->exe, *c.expected);
    }
  }
}

TEST(ProcessImageSnapshotTest, ListsThisProcessWithItsCanonicalImage) {
  const std::vector<ProcessImage> all = process_image_snapshot();
  EXPECT_TRUE(std::ranges::is_sorted(all, {}, &ProcessImage::pid));
  const auto self = std::ranges::find(all, static_cast<std::uint32_t>(::getpid()),
                                      &ProcessImage::pid);
  ASSERT_NE(self, all.end());
  EXPECT_EQ(self->exe, fs::canonical("/proc/self/exe"));
}

}  // namespace
}  // namespace nuvra::platform
