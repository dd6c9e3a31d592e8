#include "domain/install_settings/install_settings.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::domain::install_settings {
namespace {

const std::string kMirror = "https://registry.npmmirror.com";
const std::string kTencent = "https://mirrors.cloud.tencent.com/npm/";
const std::string kNpmjs = "https://registry.npmjs.org";

class InstallSettingsTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    for (const char* name : {"NUVRA_ENDPOINT_NPM_NPMMIRROR", "NUVRA_ENDPOINT_NPM_TENCENT",
                             "NUVRA_ENDPOINT_NPM_TSINGHUA", "NUVRA_ENDPOINT_NPM_NPMJS"}) {
      env_.unset(name);
    }
  }
  void store(const std::string& text) { testing::write_file(install_settings_file(), text); }
  std::string stored() { return testing::read_file(install_settings_file()); }
};

TEST(InstallSettingsNormalisation, TableOfCases) {
  struct Case {
    std::string preset, url, package;
    std::string want_preset, want_url, want_package;
  };
  const std::string pinned = "openclaw@2026.3.13";
  const Case cases[] = {
      {"tencent", kMirror, pinned, "tencent", kTencent, pinned},
      {" tencent ", kMirror, pinned, " tencent ", kTencent, pinned},  // keeps its spaces
      {"Tencent", "x", pinned, "Tencent", kMirror, pinned},           // ids are case-sensitive
      {"custom", "  ", pinned, "custom", kMirror, pinned},
      {"custom", "https://my.example/npm", pinned, "custom", "https://my.example/npm", pinned},
      {" custom", "https://my.example/npm", pinned, " custom", kMirror, pinned},
      {"npmjs", "https://other.example", pinned, "npmjs", kNpmjs, pinned},
      {"", "x", pinned, "npmmirror", kMirror, pinned},
      {"unknown", "x", pinned, "unknown", kMirror, pinned},
      {"npmmirror", kMirror, "openclaw@2026.1.1", "npmmirror", kMirror, pinned},
      {"npmmirror", kMirror, "", "npmmirror", kMirror, pinned},
      {"npmmirror", kMirror, " openclaw@2026.3.13 ", "npmmirror", kMirror, " openclaw@2026.3.13 "},
  };
  for (const Case& c : cases) {
    InstallSettings s = default_install_settings();
    s.registry_preset = c.preset;
    s.registry_url = c.url;
    s.package_name = c.package;
    s.proxy = " http://p:1 ";
    normalize_install_settings(s);
    EXPECT_EQ(s.registry_preset, c.want_preset) << c.preset;
    EXPECT_EQ(s.registry_url, c.want_url) << c.preset << " / " << c.url;
    EXPECT_EQ(s.package_name, c.want_package) << c.package;
    EXPECT_EQ(s.proxy, " http://p:1 ") << "proxies are never touched";
  }
}

TEST(InstallSettingsReading, TableOfTexts) {
  struct Case {
    std::string text;
    bool readable;
  };
  const Case cases[] = {
      {"{}", true},
      {R"({"proxy":null,"offlinePackagePath":null,"regionHintMainlandChina":null})", true},
      {R"({"unknownKey":[1,2]})", true},
      {R"({"packageName":null})", false},
      {R"({"registryUrl":null})", false},
      {R"({"strictSsl":"false"})", false},
      {R"({"strictSsl":null})", false},
      {R"({"autoRegionProfileApplied":1})", false},
      {R"({"proxy":"a","proxy":"b"})", false},
      {"[]", false},
      {"{} {}", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_install_settings(c.text).has_value(), c.readable) << c.text;
  }
}

TEST(InstallSettingsWriting, ElevenKeysInOrderPrettyWithoutTrailingBreak) {
  InstallSettings s = default_install_settings();
  s.proxy = "http://127.0.0.1:8080";
  EXPECT_EQ(render_install_settings(s),
            "{\n"
            "  \"packageName\": \"openclaw@2026.3.13\",\n"
            "  \"registryPreset\": \"npmmirror\",\n"
            "  \"registryUrl\": \"https://registry.npmmirror.com\",\n"
            "  \"proxy\": \"http://127.0.0.1:8080\",\n"
            "  \"httpsProxy\": null,\n"
            "  \"noProxy\": null,\n"
            "  \"strictSsl\": true,\n"
            "  \"offlinePackagePath\": null,\n"
            "  \"autoRegionProfileApplied\": false,\n"
            "  \"regionHintCountry\": null,\n"
            "  \"regionHintMainlandChina\": null\n"
            "}");
  auto back = parse_install_settings(render_install_settings(s));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, s);
}

TEST_F(InstallSettingsTest, LoadWritesBackOnlyWhenNormalisationChangedAField) {
  EXPECT_EQ(load_install_settings(), default_install_settings());
  EXPECT_FALSE(std::filesystem::exists(install_settings_file())) << "no file is created";

  store("{}");
  EXPECT_EQ(load_install_settings(), default_install_settings());
  EXPECT_EQ(stored(), "{}");

  store(R"({"strictSsl":"false"})");
  EXPECT_EQ(load_install_settings(), default_install_settings());
  EXPECT_EQ(stored(), R"({"strictSsl":"false"})") << "an unreadable file stays";

  store(R"({"registryPreset":"tencent","extra":1})");
  InstallSettings want = default_install_settings();
  want.registry_preset = "tencent";
  want.registry_url = kTencent;
  EXPECT_EQ(load_install_settings(), want);
  EXPECT_EQ(stored(), render_install_settings(want)) << "written back, the extra key lost";
}

TEST_F(InstallSettingsTest, NetworkViewIgnoresTheInstallersKeys) {
  store(R"({"packageName":null,"proxy":"http://p:1","strictSsl":false})");
  EXPECT_EQ(load_install_settings(), default_install_settings());
  const InstallProxySettings view = load_install_proxy_settings();
  EXPECT_EQ(view.proxy, "http://p:1");
  EXPECT_EQ(view.strict_ssl, false);
  store("not json");
  EXPECT_EQ(load_install_proxy_settings(), InstallProxySettings{});
}

TEST_F(InstallSettingsTest, ProxyEnvironmentFollowsTheSettings) {
  auto get = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? v : "<unset>";
  };
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                           "all_proxy", "NO_PROXY", "no_proxy"}) {
    env_.unset(name);
  }
  InstallSettings s = default_install_settings();
  s.proxy = " http://p:1 ";
  s.no_proxy = "localhost";
  apply_install_proxy_env(s);
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                           "all_proxy"}) {
    EXPECT_EQ(get(name), "http://p:1") << name;
  }
  EXPECT_EQ(get("no_proxy"), "localhost");

  s.https_proxy = "http://s:2";
  apply_install_proxy_env(s);
  EXPECT_EQ(get("HTTP_PROXY"), "http://p:1");
  EXPECT_EQ(get("all_proxy"), "http://s:2");

  s.proxy = "";
  s.https_proxy.reset();
  s.no_proxy = "  ";
  apply_install_proxy_env(s);
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                           "all_proxy", "NO_PROXY", "no_proxy"}) {
    EXPECT_EQ(get(name), "<unset>") << name;
  }
}

// Another process saving over and over while this one reads the network view: every read is
// one of the two saved versions, never a torn file read as the defaults.
TEST_F(InstallSettingsTest, ReadersNeverSeeATornSaveFromAnotherProcess) {
  InstallSettings a = default_install_settings();
  a.proxy = "http://proxy-a.example:8080";
  a.https_proxy = "http://proxy-a.example:8443";
  a.strict_ssl = false;
  InstallSettings b = default_install_settings();
  b.proxy = "http://proxy-b.example:3128";
  b.no_proxy = std::string(4096, 'n');  // a longer file widens the window of a torn write
  b.region_hint_mainland_china = true;
  ASSERT_TRUE(write_install_settings(a));
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    for (bool flip = false;; flip = !flip) (void)write_install_settings(flip ? a : b);
  }
  const InstallProxySettings view_a = proxy_view(a);
  const InstallProxySettings view_b = proxy_view(b);
  int seen_b = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int round = 0; round < 500 || (seen_b == 0 && std::chrono::steady_clock::now() < until);
       ++round) {
    const InstallProxySettings read = load_install_proxy_settings();
    const bool whole = read == view_a || read == view_b;
    if (!whole) {
      ::kill(writer, SIGKILL);
      ::waitpid(writer, nullptr, 0);
      FAIL() << "round " << round << " read a torn file: proxy="
             << read.proxy.value_or("<none>");
    }
    seen_b += read == view_b ? 1 : 0;
  }
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  EXPECT_GT(seen_b, 0) << "the writer's saves were seen";
}

}  // namespace
}  // namespace nuvra::domain::install_settings
