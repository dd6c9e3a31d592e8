// The preflight checklist and the installer doctor built from given findings, and the
// certificate-error test.
#include "domain/toolchain/install_network.h"

#include <gtest/gtest.h>

#include "domain/toolchain/installer_doctor.h"
#include "runtime_payload/paths.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::domain::toolchain {
namespace {

namespace fs = std::filesystem;
namespace is = install_settings;

// Matching ignores case, and a failed host lookup or an empty text is not taken for a certificate
// problem.
TEST(CertificateError, RecognisedTexts) {
  const struct {
    std::string_view text;
    bool certificate;
  } cases[] = {
      {"npm ERR! code SELF_SIGNED_CERT_IN_CHAIN", true},
      {"unable to get local issuer certificate", true},
      {"Certificate has expired", true},
      {"getaddrinfo ENOTFOUND registry.example", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_certificate_error(c.text), c.certificate) << c.text;
}

// Builds findings by hand, so the tests need neither npm nor a network. Each test starts from a
// complete environment and spoils just the part it is about.
class PreflightTest : public testing::TestEnvironment {
 protected:
  // The OpenClaw fields and the environment's own ready flag keep their defaults, because the
  // preflight does not read them and works out its verdict from its own checks.
  EnvironmentStatus everything_present() const {
    EnvironmentStatus e;
    e.node_installed = e.node_version_ok = e.npm_installed = e.python_installed = true;
    e.git_installed = e.runtime_dir_writable = true;
    e.node_version = "v22.12.0";
    e.npm_version = "10.9.0";
    e.python_version = "Python 3.11.2";
    e.git_version = "git version 2.39.5";
    return e;
  }
  InstallNetworkCheck reachable() const {
    return {.registry_url = "https://r.example/", .reachable = true, .latency_ms = 120};
  }
  // The preflight ignores this suggestion and shows its own fixed network hint; the installer
  // doctor is the one that passes a suggestion on.
  InstallNetworkCheck unreachable(std::string error) const {
    return {.registry_url = "https://r.example/",
            .reachable = false,
            .latency_ms = 8001,
            .error = std::move(error),
            .suggestion = "换源"};
  }
  // The result refers into the given preflight, so it is valid just as long as that object lives
  // and is not reassigned.
  static const InstallPreflightCheck& by_id(const InstallPreflight& p, std::string_view id) {
    for (const auto& c : p.checks) {
      if (c.id == id) return c;
    }
    // A static object gives the failure path something valid to refer to. ADD_FAILURE marks the
    // test as failed but lets it run on, so the caller still reads the returned value.
    static const InstallPreflightCheck none;
    ADD_FAILURE() << "no check " << id;
    return none;
  }
};

TEST_F(PreflightTest, EverythingPresentIsReady) {
  const InstallPreflight p =
      build_install_preflight(everything_present(), is::default_install_settings(), reachable());
  std::vector<std::string> ids;
  for (const auto& c : p.checks) ids.push_back(c.id);
  // Comparing the whole list pins the order as well as the set of checks.
  EXPECT_EQ(ids,
            (std::vector<std::string>{"nodejs", "npm", "python", "network", "ssl_cert",
                                      "runtime_write", "external_acp", "git", "offline_path"}));
  EXPECT_TRUE(p.ready);
  EXPECT_EQ(by_id(p, "network").message, "https://r.example/ (120ms)");
  EXPECT_EQ(by_id(p, "network").action_hint, std::nullopt);
  // The Node.js hint is present although the check passed, unlike the network hint, which is
  // dropped on success.
  EXPECT_EQ(by_id(p, "nodejs").action_hint, "点击“安装 Node.js”或使用系统包管理器安装 Node.js 22+");
  EXPECT_EQ(by_id(p, "runtime_write").message, runtime_payload::gateway_runtime_dir().string());
  EXPECT_EQ(by_id(p, "ssl_cert").message, "严格 SSL：开启");
  EXPECT_EQ(by_id(p, "offline_path"),
            (InstallPreflightCheck{"offline_path", "离线包路径有效性", true, false,
                                   "未配置离线包路径", std::nullopt, false}));
}

TEST_F(PreflightTest, ACertificateFailureOffersTurningStrictSslOff) {
  is::InstallSettings s = is::default_install_settings();
  const InstallNetworkCheck n = unreachable("npm ERR! unable to get local issuer certificate");
  InstallPreflight p = build_install_preflight(everything_present(), s, n);
  // The network check is what blocks here: no offline package is set, so it is required. The
  // certificate check fails as well but is not a required one.
  EXPECT_FALSE(p.ready);
  EXPECT_FALSE(by_id(p, "network").passed);
  EXPECT_EQ(by_id(p, "network").action_hint,
            "点击“自动切换来源”重试 npmmirror / tencent / tsinghua / npmjs。");
  EXPECT_EQ(by_id(p, "ssl_cert"),
            (InstallPreflightCheck{"ssl_cert", "证书校验策略", false, false, "严格 SSL：开启",
                                   "检测到证书相关错误，可临时关闭严格 SSL 后重试安装。", true}));
  // The error text stays the same and strict SSL alone changes, which shows that the certificate
  // check depends on both. The network check still fails.
  s.strict_ssl = false;
  p = build_install_preflight(everything_present(), s, n);
  EXPECT_TRUE(by_id(p, "ssl_cert").passed);
  EXPECT_EQ(by_id(p, "ssl_cert").message, "严格 SSL：关闭");
  EXPECT_FALSE(by_id(p, "ssl_cert").auto_fix_supported);
}

TEST_F(PreflightTest, AnExistingOfflinePackageMakesTheNetworkOptional) {
  const fs::path package = temp_path() / "openclaw.tgz";
  testing::write_file(package, "x");
  is::InstallSettings s = is::default_install_settings();
  // The surrounding blanks must not keep the file from being found, yet they have to reappear
  // unchanged in the message.
  s.offline_package_path = "  " + package.string() + " ";
  InstallPreflight p = build_install_preflight(everything_present(), s, unreachable("ETIMEDOUT"));
  EXPECT_TRUE(p.ready);
  EXPECT_FALSE(by_id(p, "network").required);
  EXPECT_TRUE(by_id(p, "offline_path").passed);
  EXPECT_EQ(by_id(p, "offline_path").message, *s.offline_package_path) << "shown as stored";

  // A configured path is not enough to relax the network check; the file has to exist. With it
  // missing, the same failed ping blocks the installation again.
  s.offline_package_path = (temp_path() / "missing.tgz").string();
  p = build_install_preflight(everything_present(), s, unreachable("ETIMEDOUT"));
  EXPECT_FALSE(p.ready);
  EXPECT_TRUE(by_id(p, "network").required);
  EXPECT_FALSE(by_id(p, "offline_path").passed);
  EXPECT_TRUE(by_id(p, "offline_path").auto_fix_supported);
  EXPECT_EQ(by_id(p, "offline_path").action_hint,
            "离线包路径不存在，可点击“清理离线路径”回退到在线安装。");
}

TEST_F(PreflightTest, OnlyRequiredChecksDecide) {
  EnvironmentStatus e = everything_present();
  // Python and Git are both reported as failed, but neither is required, so the verdict stays
  // true. Clearing the versions brings out the fallback messages.
  e.python_installed = e.git_installed = false;
  e.python_version.reset();
  e.git_version.reset();
  InstallPreflight p = build_install_preflight(e, is::default_install_settings(), reachable());
  EXPECT_TRUE(p.ready);
  EXPECT_EQ(by_id(p, "python").message, "未检测到 Python 3");
  EXPECT_EQ(by_id(p, "git").message, "未检测到 Git");

  // Starting again from a complete environment leaves the old Node.js version as the sole reason
  // for the verdict to turn false.
  e = everything_present();
  e.node_version = "v21.0.0";
  e.node_version_ok = false;
  p = build_install_preflight(e, is::default_install_settings(), reachable());
  EXPECT_FALSE(p.ready);
  EXPECT_EQ(by_id(p, "nodejs").message, "v21.0.0");
}

TEST_F(PreflightTest, TheInstallerDoctorsEightChecks) {
  EnvironmentStatus e = everything_present();
  e.node_version = "v21.7.3";
  e.node_version_ok = false;
  is::InstallSettings s = is::default_install_settings();
  // Three blanks are trimmed to nothing, so the offline check passes as not configured instead of
  // testing a path.
  s.offline_package_path = "   ";
  InstallNetworkCheck n = unreachable("ETIMEDOUT");
  // Without a suggestion from the ping, the failed network check has none to show, since the
  // doctor adds no text of its own there.
  n.suggestion = std::nullopt;
  // The npm version is left unset on purpose of the message check below, where it must appear as
  // "unknown" next to the known node version.
  const EmbeddedNodeRuntimeStatus r{.installed = true, .node_version = "v22.12.0"};
  const auto checks = installer_doctor_checks(e, s, n, r);
  // The entries below are read by position, so a wrong count has to end the test first.
  ASSERT_EQ(checks.size(), 8u);
  EXPECT_EQ(checks[0],
            (diagnostics::DoctorCheck{"Node.js 可用性", "v21.7.3",
                                      "安装 Node.js 22+ 或导入内置 Node Runtime", false}));
  EXPECT_EQ(checks[3], (diagnostics::DoctorCheck{"安装源连通性", "https://r.example/ (8001ms)",
                                                 std::nullopt, false}));
  EXPECT_EQ(checks[5],
            (diagnostics::DoctorCheck{"内置 Node Runtime", "node: v22.12.0 | npm: unknown",
                                      std::nullopt, true}));
  EXPECT_EQ(checks[6],
            (diagnostics::DoctorCheck{"离线包路径", "未配置离线包路径", std::nullopt, true}));
  // The managed flag was never set in the environment, so this check fails and the absent version
  // is replaced by the fallback text.
  EXPECT_EQ(checks[7], (diagnostics::DoctorCheck{"OpenClaw 应用内安装", "未安装",
                                                 "点击安装 OpenClaw（应用内）完成初始化", false}));
}

}  // namespace
}  // namespace nuvra::domain::toolchain
