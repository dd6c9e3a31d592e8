/*
 * Checks the parts of the managed install that need no npm run: building arguments, collecting
 * registry candidates, mapping error texts and probing a directory. The first two tests work on
 * plain values. The error map test runs in an environment fixture because one message contains a
 * preset URL, and the directory test needs a temporary folder. Expected texts are compared in
 * full, so a reworded message must be changed here too.
 */
#include "domain/openclaw_install/managed_install.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/test_environment.h"

namespace nuvra::domain::openclaw_install {
namespace {

namespace fs = std::filesystem;
using install_settings::InstallSettings;
using Args = std::vector<std::string>;

TEST(AppendNpmNetworkArgs, AddsTrimmedValuesInOrder) {
  struct Case {
    InstallSettings settings;
    Args want;
  };
  InstallSettings all;
  all.registry_url = " https://r.example/ ";
  all.proxy = " http://p.example:8080 ";
  all.https_proxy = "http://u:pw@h.example";
  all.no_proxy = "localhost";
  all.strict_ssl = false;
  // Blank in several ways, with spaces, a tab and an empty text, all of which must add no
  // argument.
  InstallSettings blank;
  blank.registry_url = "  ";
  blank.proxy = "   ";
  blank.https_proxy = "";
  blank.no_proxy = "\t";
  // The last case pins that default settings leave npm's arguments alone, including no
  // --strict-ssl.
  const Case cases[] = {
      {all,
       {"install", "--registry", "https://r.example/", "--proxy=http://p.example:8080",
        "--https-proxy=http://u:pw@h.example", "--noproxy=localhost", "--strict-ssl=false"}},
      {blank, {"install"}},
      {InstallSettings{}, {"install"}},
  };
  for (const Case& c : cases) EXPECT_EQ(append_npm_network_args({"install"}, c.settings), c.want);
}

// Of the four pushes only the second is dropped, because its URL equals the first one's exactly.
// The other two differ in letter case and in the trailing slash, which leaves three entries.
TEST(PushRegistryCandidate, KeepsTheFirstOfEachExactUrl) {
  InstallSettings base;
  base.registry_preset = "custom";
  base.registry_url = "https://mine.example/";
  base.proxy = "http://p.example";
  std::vector<InstallSettings> list;
  push_registry_candidate(list, base, base.registry_preset, base.registry_url);
  push_registry_candidate(list, base, "npmmirror", "https://mine.example/");
  push_registry_candidate(list, base, "npmmirror", "https://MINE.example/");
  push_registry_candidate(list, base, "tencent", "https://mine.example");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].registry_preset, "custom");
  EXPECT_EQ(list[1].registry_preset, "npmmirror");
  EXPECT_EQ(list[1].registry_url, "https://MINE.example/");
  EXPECT_EQ(list[2].registry_url, "https://mine.example");
  EXPECT_EQ(list[2].proxy, "http://p.example") << "a candidate is a full copy";
}

class MapNpmInstallErrorTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // Without this a value set on the developer's machine could replace the npmjs address that the
    // expected 404 message spells out.
    env_.unset("NUVRA_ENDPOINT_NPM_NPMJS");
  }
};

TEST_F(MapNpmInstallErrorTest, FirstMatchingRowDecides) {
  InstallSettings mirror;
  mirror.registry_url = "https://m.example/";
  InstallSettings official;
  official.registry_url = "https://registry.npmjs.org";
  struct Case {
    std::string error;
    const InstallSettings* candidate;
    std::string want;
  };
  // The mixed-case inputs show that matching ignores case. "Network down; EACCES too" fits two
  // checks and pins their order, and the last case pins that unknown text passes through
  // unchanged.
  const Case cases[] = {
      {"npm ERR! syscall spawn git", &mirror,
       "安装依赖时缺少 Git。请先安装 Git（Windows 可在一键检测里点“安装 Git”）后重试。"},
      {"npm error 404 Not Found - GET x", &mirror,
       "当前镜像源未收录 openclaw 包。当前源: https://m.example/。建议切换到官方 npm 源 "
       "https://registry.npmjs.org 后重试。"},
      {"npm ERR! code E404", &official,
       "官方 npm 源中也未找到 openclaw 包。请检查包名是否正确，或确认该版本是否已发布。"},
      {"getaddrinfo ENOTFOUND x.invalid", &mirror,
       "无法解析 npm 源域名。当前源: https://m.example/。建议切换到 npmmirror 或配置代理。"},
      {"Network down; EACCES too", &mirror,
       "网络连接 npm 源超时或失败。当前源: https://m.example/。建议检查网络/代理后重试。"},
      {"SELF_SIGNED_CERT_IN_CHAIN", &mirror,
       "证书校验失败。可在安装设置中关闭严格 SSL（仅在可信网络下）或导入企业证书。"},
      {"EPERM: operation not permitted", &mirror,
       "权限不足，无法写入运行时目录。请检查当前用户目录权限。"},
      {"Something Else Entirely", &mirror, "Something Else Entirely"},
  };
  for (const Case& c : cases) EXPECT_EQ(map_npm_install_error(c.error, *c.candidate), c.want);
}

class WritableDirTest : public testing::TestEnvironment {};

TEST_F(WritableDirTest, ProbesAndLeavesNoFileBehind) {
  // Two missing levels, so the probe has to create both.
  const fs::path dir = temp_path() / "a" / "b";
  EXPECT_TRUE(is_dir_writable(dir));
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_FALSE(fs::exists(dir / ".write-test"));
  fs::create_directories(temp_path() / "ro");
  fs::permissions(temp_path() / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  // Root may write despite the permission bits, so the refusal can be expected only for other
  // users.
  if (::geteuid() != 0) {
    EXPECT_FALSE(is_dir_writable(temp_path() / "ro"));
  }
  // Gives the owner full access again, so that the folder does not stay read-only for whatever
  // removes it.
  fs::permissions(temp_path() / "ro", fs::perms::owner_all);
  const fs::path file = temp_path() / "plain";
  { std::ofstream(file) << "x"; }
  // A regular file stands where a parent directory is needed, so creating the directory fails
  // before any probe is written.
  EXPECT_FALSE(is_dir_writable(file / "sub"));
}

}  // namespace
}  // namespace nuvra::domain::openclaw_install
