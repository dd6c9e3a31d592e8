#include "domain/openclaw_install/install_failure_report.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/time.h"

namespace nuvra::domain::openclaw_install {
namespace {

namespace fs = std::filesystem;

TEST(RedactNpmProxyArg, HidesOnlyTheUserInformation) {
  struct Case {
    std::string arg, want;
  };
  const Case cases[] = {
      {"--proxy=http://bob:pw@proxy.example:8080",
       "--proxy=http://[redacted-secret]@proxy.example:8080"},
      {"--https-proxy=https://token@p.example/path?q=a@b",
       "--https-proxy=https://[redacted-secret]@p.example/path?q=a@b"},
      {"--proxy=http://a@b:pw@p.example", "--proxy=http://[redacted-secret]@p.example"},
      {"--proxy=user:pw@10.0.0.1:3128", "--proxy=[redacted-secret]@10.0.0.1:3128"},
      {"--proxy=http://proxy.example:8080/x@y", "--proxy=http://proxy.example:8080/x@y"},
      {"--proxy=http://proxy.example:8080", "--proxy=http://proxy.example:8080"},
      {"--registry=https://u:p@registry.example", "--registry=https://u:p@registry.example"},
      {"--noproxy=http://u@x", "--noproxy=http://u@x"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_npm_proxy_arg(c.arg), c.want) << c.arg;
}

class InstallFailureReportTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    clock_.set(Timestamp(std::chrono::sys_days(std::chrono::year(2026) / 3 / 7)) +
               std::chrono::hours(9) + std::chrono::minutes(41) + std::chrono::seconds(5) +
               std::chrono::milliseconds(120));
  }

  static InstallFailure failure() {
    InstallFailure f;
    f.headline = "OpenClaw 安装失败";
    f.detail = "  npm exploded  ";
    f.settings.registry_url = "https://registry.npmmirror.com";
    f.settings.proxy = "http://bob:pw@proxy.example:8080";
    f.settings.offline_package_path = "/tmp/openclaw.tgz";
    f.package_spec = "openclaw@2026.3.13";
    f.runtime_dir = "/rt/runtime";
    f.managed_path = "/rt/runtime/node_modules/.bin/openclaw.cmd";
    f.attempts.push_back(InstallAttemptLog{
        .registry_preset = "npmmirror",
        .registry_url = "https://registry.npmmirror.com",
        .npm_args = {"install", "--proxy=http://bob:pw@proxy.example:8080", "openclaw@2026.3.13"},
        .success = false,
        .mapped_error = "网络错误",
        .raw_error = "ECONNREFUSED",
    });
    return f;
  }

  fs::path reports() const { return data_dir() / "reports"; }

  ManualClock clock_;
  ScopedClockForTesting scoped_clock_{clock_};
};

TEST_F(InstallFailureReportTest, WritesThePrettyReportAndNamesItInTheResult) {
  const InstallResult result = write_install_failure_report(failure());
  const fs::path file = reports() / "install-openclaw-failure-20260307094105.json";
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "OpenClaw 安装失败");
  EXPECT_EQ(result.error, "  npm exploded  \n诊断日志: " + file.string());

  const std::string text = testing::read_file(file);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.find("bob:pw"), std::string::npos) << "the proxy password reached the report";
  EXPECT_TRUE(text.starts_with("{\n  \"generatedAt\": \"2026-03-07T09:41:05.120+00:00\",\n"))
      << text;

  auto read = read_install_openclaw_failure_report(file.string());
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->os, "windows");
  EXPECT_EQ(read->package_spec, "openclaw@2026.3.13");
  EXPECT_EQ(read->settings.offline_package_path, "/tmp/openclaw.tgz");
  ASSERT_EQ(read->attempts.size(), 1u);
  EXPECT_EQ(read->attempts[0].npm_args[1], "--proxy=http://[redacted-secret]@proxy.example:8080");
  EXPECT_EQ(read->attempts[0].raw_output, std::nullopt);
  // The keys of the file in their order.
  const auto object = boost::json::parse(text).as_object();
  std::vector<std::string> keys;
  for (const auto& member : object) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"generatedAt", "message", "os", "runtimeDir",
                                            "managedPath", "packageSpec", "usingOfflinePackage",
                                            "settings", "attempts"}));
}

TEST_F(InstallFailureReportTest, ASecondFailureInTheSameSecondKeepsTheFirstReport) {
  InstallFailure first = failure();
  InstallFailure second = failure();
  second.headline = "second";
  second.detail = " \n\t";
  ASSERT_TRUE(write_install_failure_report(first).error);
  const std::string first_text =
      testing::read_file(reports() / "install-openclaw-failure-20260307094105.json");
  const InstallResult again = write_install_failure_report(second);
  const InstallResult third = write_install_failure_report(second);
  const fs::path second_file = reports() / "install-openclaw-failure-20260307094105-2.json";
  EXPECT_EQ(again.error, "诊断日志: " + second_file.string()) << "a blank detail adds no line";
  EXPECT_EQ(third.error,
            "诊断日志: " + (reports() / "install-openclaw-failure-20260307094105-3.json").string());
  EXPECT_EQ(testing::read_file(reports() / "install-openclaw-failure-20260307094105.json"),
            first_text);
  auto read = read_install_openclaw_failure_report(second_file.string());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->message, "second");
}

TEST_F(InstallFailureReportTest, AnUnwritableReportOnlyChangesTheLastLine) {
  fs::create_directories(data_dir());
  testing::write_file(reports(), "a file where the folder should be");
  const InstallResult result = write_install_failure_report(failure());
  EXPECT_FALSE(result.success);
  ASSERT_TRUE(result.error);
  EXPECT_TRUE(result.error->starts_with("  npm exploded  \n诊断日志写入失败: 创建报告目录失败: "))
      << *result.error;
}

TEST_F(InstallFailureReportTest, TheReaderStaysInsideTheReportsFolder) {
  const InstallResult result = write_install_failure_report(failure());
  const fs::path inside = reports() / "install-openclaw-failure-20260307094105.json";
  const fs::path outside_dir = temp_path() / "elsewhere";
  fs::create_directories(outside_dir);
  fs::copy_file(inside, outside_dir / "copy.json");
  fs::create_symlink(outside_dir / "copy.json", reports() / "link.json");
  fs::create_directories(reports() / "nested");
  testing::write_file(reports() / "nested" / "r.json", testing::read_file(inside));
  fs::create_directories(data_dir() / "reports-old");
  fs::copy_file(inside, data_dir() / "reports-old" / "r.json");

  const std::string refused = "失败报告路径不在允许的 reports 目录中";
  struct Case {
    fs::path path;
    std::string want_error;  // empty: reads
  };
  const Case cases[] = {
      {inside, ""},
      {reports() / "nested" / ".." / inside.filename(), ""},
      {reports() / "nested" / "r.json", ""},
      {outside_dir / "copy.json", refused},
      {reports() / ".." / ".." / "elsewhere" / "copy.json", refused},
      {reports() / "link.json", refused},
      {data_dir() / "reports-old" / "r.json", refused},
      {reports(), refused},
  };
  for (const Case& c : cases) {
    auto read = read_install_openclaw_failure_report(c.path.string());
    if (c.want_error.empty()) {
      EXPECT_TRUE(read) << c.path << ": " << read.error().text();
    } else {
      ASSERT_FALSE(read) << c.path;
      EXPECT_EQ(read.error().text(), c.want_error) << c.path;
    }
  }
  auto missing = read_install_openclaw_failure_report((reports() / "none.json").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("读取失败报告路径失败: "));
}

TEST_F(InstallFailureReportTest, ReadsByTheRecordRules) {
  fs::create_directories(reports());
  const std::string settings =
      R"({"packageName":"p","registryPreset":"npmjs","registryUrl":"u","strictSsl":false})";
  const std::string attempt =
      R"({"registryPreset":"npmjs","registryUrl":"u","npmArgs":["install"],"success":false})";
  const std::string head =
      R"("generatedAt":"t","message":"m","os":"windows","runtimeDir":"r","managedPath":"c",)"
      R"("packageSpec":"p","usingOfflinePackage":false,)";
  struct Case {
    std::string text;
    std::string want_error_start;  // empty: reads
  };
  const Case cases[] = {
      {"{" + head + R"("settings":)" + settings + R"(,"attempts":[)" + attempt + "],\"x\":1}", ""},
      {R"(["t","m","windows","r","c","p",true,["p","npmjs","u",true,null],[]])", ""},
      {"{" + head + R"("settings":)" + settings + "}",
       "解析失败报告失败: missing field `attempts`"},
      {"{" + head + R"("settings":)" + settings + R"(,"attempts":[],"attempts":[]})",
       "解析失败报告失败: duplicate field `attempts`"},
      {"{" + head + R"("settings":{"packageName":"p"},"attempts":[]})",
       "解析失败报告失败: missing field `registryPreset`"},
      {"not json", "解析失败报告失败: "},
      {"{\"message\":\"\xff\"}", "读取失败报告内容失败: "},
  };
  for (const Case& c : cases) {
    const fs::path file = reports() / "case.json";
    testing::write_file(file, c.text);
    auto read = read_install_openclaw_failure_report(file.string());
    if (c.want_error_start.empty()) {
      ASSERT_TRUE(read) << c.text << ": " << read.error().text();
      if (!read->attempts.empty()) {
        EXPECT_EQ(read->attempts[0].raw_output, std::nullopt);
        EXPECT_EQ(read->attempts[0].mapped_error, std::nullopt);
      }
      EXPECT_EQ(read->settings.offline_package_path, std::nullopt);
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_TRUE(read.error().text().starts_with(c.want_error_start)) << read.error().text();
    }
  }
}

}  // namespace
}  // namespace nuvra::domain::openclaw_install
