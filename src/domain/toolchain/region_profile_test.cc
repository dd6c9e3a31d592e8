#include "domain/toolchain/region_profile.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/fake_oauth_server.h"
#include "testing/test_environment.h"

namespace nuvra::domain::toolchain {
namespace {

using install_settings::default_install_settings;
using install_settings::InstallSettings;

TEST(RegionParsers, TraceAndJsonAnswers) {
  struct Case {
    bool trace;
    std::string body;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {true, "fl=1\nip=1.2.3.4\nloc=cn\nwarp=off\n", "CN"},
      {true, "loc= de \r\n", "DE"},
      {true, "loc=x\nloc=US\n", std::nullopt},  // later lines are not looked at
      {true, "ip=1.2.3.4\n", std::nullopt},
      {true, " loc=US\n", std::nullopt},
      {true, "loc=cnx\n", "CN"},  // a longer value gives its first two characters
      {true, "loc=usa\n", "US"},
      {false, R"({"country":"de"})", "DE"},
      {false, R"({"country_code":7,"countryCode":"jp"})", "JP"},
      {false, R"({"country_code":"us","country":"cn"})", "US"},
      {false, R"({"country":"x","countryCode":"jp"})", std::nullopt},
      {false, R"({"country_code":"deu"})", "DE"},
      {false, R"(["CN"])", std::nullopt},
      {false, "not json", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.trace ? parse_trace_country_code(c.body) : parse_json_country_code(c.body), c.code)
        << c.body;
  }
}

class RegionProbeTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    env_.set("NUVRA_ENDPOINT_REGION_CLOUDFLARE_TRACE", services_.origin() + "/trace");
    env_.set("NUVRA_ENDPOINT_REGION_IPAPI", services_.origin() + "/ipapi");
    env_.set("NUVRA_ENDPOINT_REGION_IPINFO", services_.origin() + "/ipinfo");
  }
  testing::FakeOAuthServer services_;
};

// Every source's answer: nothing routed is a refusal from the fake (404 without a country).
TEST_F(RegionProbeTest, FirstSourceWithACountryAnswers) {
  struct Answer {
    std::string path;
    int status;
    std::string body;
  };
  struct Case {
    std::string name;
    std::vector<Answer> answers;
    std::string code;
    std::string source;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"trace first, nothing else asked",
       {{"/trace", 200, "fl=1\nloc=cn\n"}, {"/ipapi", 200, R"({"country_code":"us"})"}},
       "CN",
       "cloudflare-trace",
       {"/trace"}},
      {"an error status is still read",
       {{"/trace", 200, "ip=1.2.3.4\n"},
        {"/ipapi", 429, R"({"error":true,"country_code":"fr"})"},
        {"/ipinfo", 200, R"({"country":"gb"})"}},
       "FR",
       "ipapi",
       {"/trace", "/ipapi"}},
      {"a one-letter code fails its source even beside a usable country",
       {{"/trace", 500, R"({"error":"down"})"},
        {"/ipapi", 200, R"({"country_code":"d","country":"DE"})"},
        {"/ipinfo", 200, R"({"country":"gb"})"}},
       "GB",
       "ipinfo",
       {"/trace", "/ipapi", "/ipinfo"}},
  };
  for (const Case& c : cases) {
    testing::FakeOAuthServer services;
    env_.set("NUVRA_ENDPOINT_REGION_CLOUDFLARE_TRACE", services.origin() + "/trace");
    env_.set("NUVRA_ENDPOINT_REGION_IPAPI", services.origin() + "/ipapi");
    env_.set("NUVRA_ENDPOINT_REGION_IPINFO", services.origin() + "/ipinfo");
    for (const Answer& a : c.answers) {
      services.route(a.path, {.status = a.status, .content_type = "text/plain", .body = a.body});
    }
    Result<InstallRegionProfile> got = probe_install_region(default_install_settings());
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(got->country_code, c.code) << c.name;
    EXPECT_EQ(got->mainland_china, c.code == "CN") << c.name;
    EXPECT_EQ(got->strict_ssl_recommended, c.code != "CN") << c.name;
    EXPECT_EQ(got->source, c.source) << c.name;
    EXPECT_FALSE(got->applied) << c.name;
    std::vector<std::string> asked;
    for (const auto& request : services.requests()) {
      asked.push_back(request.target);
      EXPECT_EQ(request.method, "GET") << c.name;
      EXPECT_EQ(request.header("User-Agent"), "Nuvra/installer") << c.name;
    }
    EXPECT_EQ(asked, c.asked) << c.name;
  }
}

TEST_F(RegionProbeTest, OnlyTheLastFailureIsReported) {
  services_.route("/trace", {.content_type = "text/plain", .body = "ip=1.2.3.4\n"});
  services_.route("/ipapi", {.body = R"({"ip":"1.2.3.4"})"});
  env_.set("NUVRA_ENDPOINT_REGION_IPINFO", "http://127.0.0.1:1/json");
  Result<InstallRegionProfile> got = probe_install_region(default_install_settings());
  ASSERT_FALSE(got);
  const std::string text = got.error().text();
  EXPECT_TRUE(text.starts_with("无法识别当前网络所在地区: ipinfo request failed: ")) << text;
  EXPECT_EQ(text.find("ipapi"), std::string::npos) << text;
}

TEST_F(RegionProbeTest, AnUnusableProxyStopsBeforeAnyRequest) {
  services_.route("/trace", {.content_type = "text/plain", .body = "loc=US\n"});
  InstallSettings settings = default_install_settings();
  settings.proxy = "gopher://proxy.example";
  Result<InstallRegionProfile> got = probe_install_region(settings);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("HTTP 代理地址无效(gopher://proxy.example): "))
      << got.error().text();
  EXPECT_TRUE(services_.requests().empty());
}

}  // namespace
}  // namespace nuvra::domain::toolchain
