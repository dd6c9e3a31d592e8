// The status file: members in their fixed order, replaced whole, its folder recreated, and the
// process facts read from the process table.
#include "runtime/desktop_observation/desktop_observation.h"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/roots.h"
#include "testing/test_environment.h"

namespace nuvra::runtime::desktop_observation {
namespace {

namespace fs = std::filesystem;

class DesktopObservationTest : public nuvra::testing::TestEnvironment {
 protected:
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
};

TEST_F(DesktopObservationTest, TheFileIsReplacedWholeAndItsFolderComesBack) {
  const auto info = platform::query_process_info(platform::current_process_id());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->executable, fs::read_symlink("/proc/self/exe"));
  EXPECT_GT(info->started_at_seconds, 1700000000u);
  EXPECT_FALSE(platform::query_process_info(0x7ffffff0u));

  DesktopRuntimeStatus status = observe_desktop_runtime(platform::current_process_id(),
                                                        info->started_at_seconds, info->executable);
  EXPECT_EQ(status.data_dir, storage_plane::data_dir().string());
  ASSERT_TRUE(write_desktop_runtime_status(status));
  const std::string text = read(desktop_runtime_status_path());
  EXPECT_THAT(text, ::testing::MatchesRegex(
                        R"(\{"schemaVersion":1,"desktopVersion":"2\.9\.30","dataDir":".*",)"
                        R"("pid":[0-9]+,"processStartedAt":[0-9]+,"executable":".*",)"
                        R"("observedAtMs":[0-9]+,"worker":"[a-z_]+","provider":"[a-z_]+",)"
                        R"("restartCount":[0-9]+,"lastErrorPresent":(true|false)\})"));

  fs::remove_all(storage_plane::observability_dir());
  status.last_error_present = true;
  ASSERT_TRUE(write_desktop_runtime_status(status));
  EXPECT_THAT(read(desktop_runtime_status_path()),
              ::testing::EndsWith(R"("lastErrorPresent":true})"));
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(storage_plane::observability_dir())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);  // no temporary file left behind

  status.executable = "/bin/\xff";
  EXPECT_FALSE(write_desktop_runtime_status(status));
  EXPECT_THAT(read(desktop_runtime_status_path()),
              ::testing::EndsWith(R"("lastErrorPresent":true})"));
}

}  // namespace
}  // namespace nuvra::runtime::desktop_observation
