// Tests for the process snapshot's path pairing and the snapshot of this test process.
#include "platform/process_control.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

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

// Children started from copies of one program: those sharing an image are each listed with it,
// and one whose file was removed after it started is left out.
TEST(ProcessImageSnapshotTest, ListsEveryProcessOfASharedImageAndDropsRemovedOnes) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::copy_file("/bin/sleep", root / "shared");
  fs::copy_file("/bin/sleep", root / "removed");
  auto spawn = [](const fs::path& program) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(program.c_str(), program.c_str(), "30", nullptr);
      ::_exit(127);
    }
    return pid;
  };
  const std::vector<pid_t> shared = {spawn(root / "shared"), spawn(root / "shared")};
  const pid_t removed = spawn(root / "removed");
  auto image_of = [](const std::vector<ProcessImage>& all, pid_t pid) -> std::optional<fs::path> {
    const auto it = std::ranges::find(all, static_cast<std::uint32_t>(pid), &ProcessImage::pid);
    if (it == all.end()) return std::nullopt;
    return it->exe;
  };
  // Each child runs from its own file before the snapshot is taken (until it has exec'd, a
  // forked child still lists this test program as its image).
  for (int i = 0; i < 2000; ++i) {
    const std::vector<ProcessImage> all = process_image_snapshot();
    if (image_of(all, shared[0]) == root / "shared" && image_of(all, shared[1]) == root / "shared" &&
        image_of(all, removed) == root / "removed") {
      break;
    }
    ::usleep(1000);
  }
  fs::remove(root / "removed");
  const std::vector<ProcessImage> all = process_image_snapshot();
  for (pid_t pid : shared) EXPECT_EQ(image_of(all, pid), root / "shared");
  EXPECT_EQ(image_of(all, removed), std::nullopt);
  for (pid_t pid : {shared[0], shared[1], removed}) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

}  // namespace
}  // namespace nuvra::platform
