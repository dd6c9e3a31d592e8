// The update check over scripted endpoints (channels, ordering, every pass-over) and once as a
// process against manifests served on loopback.
#include "aux_bins/cli/update_command.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "testing/fake_model_server.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/semver.h"

namespace nuvra::aux_bins::cli {
namespace {

// Checks how release versions are ordered, then the update check on canned replies, then the whole
// command against a loopback server. Scripted answers by URL and keeps the order of requests,
// while setup_for builds an installation that is neither packaged nor portable. The check tests
// read both the returned info and the recorded URLs, since which endpoint is asked first, or
// whether one is asked at all, belongs to the rule.
TEST(UpdateVersions, PrecedenceAfterTrimmingAndLeadingV) {
  struct Case {
    std::string candidate;
    bool newer;
  };
  // Candidates are compared with 2.9.30. Space and repeated leading v are dropped, and in 2.10.0
  // the 10 beats 9 as a number. Build metadata does not affect the order; 2.9.31-beta.1 is ahead
  // by its higher core, while 2.9.30-rc.1 precedes its own release. Two-part, non-numeric and
  // zero-padded texts are not semantic versions, so they are not newer.
  for (const Case& c : std::vector<Case>{{"v2.9.31", true},
                                         {" vv2.10.0 ", true},
                                         {"2.9.30", false},
                                         {"2.9.30+build.7", false},
                                         {"2.9.31-beta.1", true},
                                         {"2.9.30-rc.1", false},
                                         {"3.0", false},
                                         {"latest", false},
                                         {"02.9.31", false}}) {
    EXPECT_EQ(is_newer_version(c.candidate, "2.9.30"), c.newer) << c.candidate;
  }
  // Numeric pre-release fields compare as numbers, so 10 follows 9 where text order would reverse
  // them. With equal leading fields the longer list is the later version.
  EXPECT_TRUE(is_newer_version("1.0.0-alpha.10", "1.0.0-alpha.9"));
  EXPECT_TRUE(is_newer_version("1.0.0-beta", "1.0.0-alpha.1"));
  EXPECT_TRUE(is_newer_version("1.0.0-alpha.1", "1.0.0-alpha"));
}

struct Scripted {
  std::map<std::string, UpdateFetchReply> replies;
  std::vector<std::string> asked;
  // The returned function keeps a pointer to this object, so the Scripted must outlive it.
  UpdateFetch fetch() {
    return [this](const std::string& url) {
      asked.push_back(url);
      auto it = replies.find(url);
      // A URL without a scripted reply gets status 0 and a failure text, the shape of a transport
      // failure.
      return it == replies.end() ? UpdateFetchReply{0, "", "refused"} : it->second;
    };
  }
};

UpdateCheckSetup setup_for(std::vector<std::string> endpoints) {
  UpdateCheckSetup s;
  s.endpoints = std::move(endpoints);
  // Matches the host of the tests' dl.example.com URLs, which makes those the global channel.
  s.global_host = "dl.example.com";
  return s;
}

TEST(UpdateCheck, GlobalEndpointsFirstAndEachChannelsRule) {
  const std::string cn = "https://cn.example.com/m.json";
  const std::string global = "https://dl.example.com/m.json";
  struct Case {
    std::string name;
    std::map<std::string, UpdateFetchReply> replies;
    bool configured, available;
    std::optional<std::string> source;
  };
  // In the first case 9.0.0 on cn would win if it were used, so no update means that the equal
  // global version settled the check. The others make global fail by status, by body or by
  // version, and then test what cn must supply.
  const std::vector<Case> cases = {
      {"equal on global is accepted",
       {{global, {200, R"({"version":"2.9.30"})", {}}}, {cn, {200, R"({"version":"9.0.0"})", {}}}},
       true,
       false,
       "global"},
      {"equal on cn is passed over",
       {{global, {503, "", {}}}, {cn, {200, R"({"version":"2.9.30"})", {}}}},
       false,
       false,
       std::nullopt},
      {"newer on cn after a failing global",
       {{global, {200, "not json", {}}}, {cn, {200, R"({"version":"v2.9.31","notes":"n"})", {}}}},
       true,
       true,
       "cn"},
      {"no semantic version anywhere",
       {{global, {200, R"({"version":"latest"})", {}}}, {cn, {200, R"({"nope":1})", {}}}},
       false,
       false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    Scripted s;
    s.replies = c.replies;
    // cn is listed first, so seeing global asked first shows that the check reorders the list.
    const AppSelfUpdateInfo info = check_app_update(setup_for({cn, global}), s.fetch(), "2.9.30");
    EXPECT_EQ(info.configured, c.configured) << c.name;
    EXPECT_EQ(info.update_available, c.available) << c.name;
    EXPECT_EQ(info.update_source, c.source) << c.name;
    ASSERT_FALSE(s.asked.empty());
    EXPECT_EQ(s.asked[0], global) << c.name;
    if (!c.configured) {
      EXPECT_EQ(info.error,
                "Update check failed: all update endpoints were unreachable. "
                "Configure HTTP/HTTPS proxy and try again.");
    }
  }
}

TEST(UpdateCheck, PackagedAndPortableInstallations) {
  Scripted s;
  UpdateCheckSetup packaged = setup_for({"https://dl.example.com/m.json"});
  // A packaged installation is answered without a request, although an endpoint is configured.
  packaged.packaged = true;
  const AppSelfUpdateInfo store = check_app_update(packaged, s.fetch(), "2.9.30");
  EXPECT_EQ(store.update_source, "microsoft_store");
  EXPECT_TRUE(s.asked.empty());

  UpdateCheckSetup portable = setup_for({});
  // Portable, not installable, with a hint. portable_endpoints is still unset, and that gives the
  // unsupported platform error.
  portable.support = {true, false, "hint"};
  const AppSelfUpdateInfo unsupported = check_app_update(portable, s.fetch(), "2.9.30");
  EXPECT_EQ(unsupported.error,
            "Portable update check failed: unsupported platform or architecture.");
  EXPECT_TRUE(unsupported.portable_mode);
  EXPECT_EQ(unsupported.action_hint, "hint");

  // The general list is empty, so the version found below can come only from the portable list.
  portable.portable_endpoints = std::vector<std::string>{"https://dl.example.com/p.json"};
  s.replies["https://dl.example.com/p.json"] = {
      200, R"({"version":"2.10.0","url":"https://dl.example.com/p.zip"})", {}};
  const AppSelfUpdateInfo found = check_app_update(portable, s.fetch(), "2.9.30");
  EXPECT_TRUE(found.update_available);
  EXPECT_EQ(found.download_url, "https://dl.example.com/p.zip");
  EXPECT_FALSE(found.install_supported);
}

class UpdateCommandTest : public testing::TestEnvironment {};

TEST_F(UpdateCommandTest, ReadsManifestsServedOnLoopback) {
  testing::FakeModelServer server;
  server.respond_with([](const testing::RecordedModelRequest& r) {
    testing::FakeModelReply reply;
    reply.content_type = "application/json";
    if (r.target == "/down.json") {
      reply.status = 500;
      reply.pieces = {"{}"};
    } else {
      reply.pieces = {R"({"version":"v2.9.31","notes":"Fixes","pub_date":"2026-12-01",)"
                      R"("notes_localized":{"zh":"修复"}})"};
    }
    return reply;
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  // The space after the comma must not become part of the second URL. The failing endpoint comes
  // first, so the check has to move on, which makes the two requests counted below.
  env_.set("NUVRA_UPDATE_ENDPOINTS", base + "/down.json, " + base + "/up.json");
  std::ostringstream out, err;
  const OutputContext ctx{true, false, true, &out, &err};
  ASSERT_EQ(run_update_command(ctx), 0) << err.str();
  auto info = json::parse(out.str());
  ASSERT_TRUE(info.has_value()) << out.str();
  // Holds only while the running version is below 2.9.31.
  EXPECT_EQ(info->at("updateAvailable"), true);
  EXPECT_EQ(info->at("latestVersion"), "v2.9.31");
  EXPECT_EQ(info->at("releaseNotesLocalized").at("zh"), "修复");
  EXPECT_EQ(info->at("updateSource"), "cn");
  EXPECT_EQ(server.requests().size(), 2u);

  std::ostringstream text, text_err;
  const OutputContext plain{false, false, true, &text, &text_err};
  ASSERT_EQ(run_update_command(plain), 0);
  // The banner heading ends in an empty line, and one more comes before the first row.
  EXPECT_TRUE(text.str().starts_with("\nnuvra / App Update\n\n\n  current:          "))
      << text.str();
  EXPECT_NE(text.str().find("\n  latest:           v2.9.31 (update available)\n"),
            std::string::npos)
      << text.str();
}

}  // namespace
}  // namespace nuvra::aux_bins::cli
