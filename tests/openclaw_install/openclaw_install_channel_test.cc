// The report of a failed OpenClaw install as the interface reads it through head-less
// nuvra_desktop: written by the installer's writer into the test's data directory, read back
// whole, and refused when the path leads outside the reports folder or the file is damaged.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/openclaw_install/install_failure_report.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace oi = domain::openclaw_install;

class FailureReportChannelTest : public testing::DesktopChannelTest {
 protected:
  FailureReportChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  // A report as a failed install leaves it, in this test's data directory.
  fs::path write_report() {
    oi::InstallFailure failure;
    failure.headline = "OpenClaw 安装失败：所有 npm 源均失败";
    failure.detail = "npm ERR! 404";
    failure.settings.registry_url = "http://127.0.0.1:9/";
    failure.package_spec = "openclaw@2026.3.13";
    failure.runtime_dir = "/rt/runtime";
    failure.managed_path = "/rt/runtime/node_modules/.bin/openclaw.cmd";
    failure.attempts.push_back(oi::InstallAttemptLog{
        .registry_preset = "npmmirror",
        .registry_url = "http://127.0.0.1:9/",
        .npm_args = {"install", "--https-proxy=http://u:secret@127.0.0.1:3128", "openclaw"},
        .success = false,
        .mapped_error = "npm 包不存在",
        .raw_error = "npm ERR! 404",
    });
    const oi::InstallResult result = oi::write_install_failure_report(failure);
    const std::string prefix = "npm ERR! 404\n诊断日志: ";
    EXPECT_TRUE(result.error && result.error->starts_with(prefix));
    return result.error ? fs::path(result.error->substr(prefix.size())) : fs::path();
  }
  static bj::object args(const fs::path& path) { return {{"reportPath", path.string()}}; }
};

TEST_F(FailureReportChannelTest, ReadsAReportBackAndRefusesOthersFromOutside) {
  const fs::path report = write_report();
  ASSERT_EQ(report.parent_path(), data_dir() / "reports");
  start_desktop();

  const bj::value answer = ok("read_install_openclaw_failure_report", args(report));
  std::vector<std::string> keys;
  for (const auto& member : answer.as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"generatedAt", "message", "os", "runtimeDir",
                                            "managedPath", "packageSpec", "usingOfflinePackage",
                                            "settings", "attempts"}));
  EXPECT_EQ(answer.at("message"), "OpenClaw 安装失败：所有 npm 源均失败");
  const bj::value& attempt = answer.at("attempts").at(0);
  EXPECT_EQ(attempt.at("npmArgs").at(1), "--https-proxy=http://[redacted-secret]@127.0.0.1:3128");
  EXPECT_TRUE(attempt.at("rawOutput").is_null());
  EXPECT_TRUE(answer.at("settings").at("offlinePackagePath").is_null());

  const fs::path elsewhere = temp_path() / "copy.json";
  fs::copy_file(report, elsewhere);
  fs::create_symlink(elsewhere, data_dir() / "reports" / "link.json");
  const std::string outside = "失败报告路径不在允许的 reports 目录中";
  EXPECT_EQ(refused("read_install_openclaw_failure_report", args(elsewhere)), outside);
  EXPECT_EQ(refused("read_install_openclaw_failure_report",
                    args(data_dir() / "reports" / ".." / ".." / "copy.json")),
            outside);
  EXPECT_EQ(
      refused("read_install_openclaw_failure_report", args(data_dir() / "reports" / "link.json")),
      outside);

  bj::object damaged = bj::parse(testing::read_file(report)).as_object();
  damaged.erase("attempts");
  const fs::path broken = data_dir() / "reports" / "broken.json";
  testing::write_file(broken, bj::serialize(damaged));
  EXPECT_TRUE(refused("read_install_openclaw_failure_report", args(broken))
                  .starts_with("解析失败报告失败: missing field `attempts`"));
  EXPECT_TRUE(
      refused("read_install_openclaw_failure_report", args(data_dir() / "reports" / "gone.json"))
          .starts_with("读取失败报告路径失败: "));
  EXPECT_TRUE(refused("read_install_openclaw_failure_report", bj::object{})
                  .starts_with("invalid args `reportPath` for command "
                               "`read_install_openclaw_failure_report`"));
}

TEST_F(FailureReportChannelTest, AMissingReportsFolderIsCreatedAndNothingElseChanges) {
  start_desktop();
  ASSERT_FALSE(fs::exists(data_dir() / "reports"));
  const fs::path stray = temp_path() / "stray.json";
  testing::write_file(stray, "{}");
  EXPECT_EQ(refused("read_install_openclaw_failure_report", args(stray)),
            "失败报告路径不在允许的 reports 目录中");
  EXPECT_TRUE(fs::is_directory(data_dir() / "reports"));
  EXPECT_TRUE(fs::is_empty(data_dir() / "reports"));
}

}  // namespace
}  // namespace nuvra
