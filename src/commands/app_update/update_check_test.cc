// The update check's rules (manifests, versions, dates, localised notes, mirrors, portable
// manifests) and the check itself against loopback release servers.
#include "commands/app_update/update_check.h"

#include <functional>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "platform/override.h"
#include "platform/package_identity.h"
#include "storage_plane/package_identity.h"
#include "testing/fake_oauth_server.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"

namespace nuvra::commands::app_update {
namespace {

namespace bj = boost::json;
using nuvra::testing::FakeOAuthServer;
using nuvra::testing::OAuthScriptedReply;

// Manifests in these tests offer 3.0.0 or 3.1.0 to be newer than this, or 2.9.30 itself for the
// equal version, which counts as no update.
constexpr std::string_view kRunning = "2.9.30";

// Each row ends in one of three ways: an error, a success holding no update, or a success holding
// the pending release. The second and third differ only in the inner optional.
TEST(UpdateManifest, PlatformEntriesDecideWhatIsOffered) {
  struct Case {
    std::string name, body;
    bool ok;
    std::optional<std::string> url;  // of the pending update, none for "no update"
  };
  // The rows fix an order of lookup: the nsis key beats the plain windows key, and a flat url and
  // signature also serve. An incomplete entry refuses the manifest even when it belongs to another
  // platform and the windows entry is complete. The version is compared before a windows entry is
  // demanded: a manifest with only a linux entry is an error at 3.0.0 but a plain "no update" at
  // 2.9.30.
  const std::vector<Case> cases = {
      {"installer kind key first",
       R"({"version":"3.0.0","platforms":{"windows-x86_64":{"url":"https://h/a","signature":"s"},
          "windows-x86_64-nsis":{"url":"https://h/nsis","signature":"s"}}})",
       true, "https://h/nsis"},
      {"plain key when the kind key is missing",
       R"({"version":"3.0.0","platforms":{"windows-x86_64":{"url":"https://h/a","signature":"s"}}})",
       true, "https://h/a"},
      {"flat url and signature", R"({"version":"3.0.0","url":"https://h/f","signature":"s"})", true,
       "https://h/f"},
      {"no windows entry",
       R"({"version":"3.0.0","platforms":{"linux-x86_64":{"url":"https://h/l","signature":"s"}}})",
       false, std::nullopt},
      {"an entry without signature",
       R"({"version":"3.0.0","platforms":{"windows-x86_64":{"url":"https://h/a","signature":"s"},
          "darwin-aarch64":{"url":"https://h/m"}}})",
       false, std::nullopt},
      {"not newer answers no update whatever the entries",
       R"({"version":"2.9.30","platforms":{"linux-x86_64":{"url":"https://h/l","signature":"s"}}})",
       true, std::nullopt},
      {"bad pub_date", R"({"version":"3.0.0","url":"u","signature":"s","pub_date":"yesterday"})",
       false, std::nullopt},
      {"no version", R"({"url":"u","signature":"s"})", false, std::nullopt},
      {"not json", "<html>", false, std::nullopt},
  };
  for (const Case& c : cases) {
    auto read = read_updater_manifest(c.body, kRunning);
    ASSERT_EQ(read.has_value(), c.ok) << c.name;
    // A refused manifest has no value to look into, so the url column of such a row is never read.
    if (!c.ok) continue;
    // The arrow reaches through the Result, so this asks the optional inside it whether a release
    // was found.
    ASSERT_EQ(read->has_value(), c.url.has_value()) << c.name;
    if (c.url) {
      EXPECT_EQ((*read)->download_url, *c.url) << c.name;
      // The pending update carries the updater's short target name "windows"; the identity needs
      // the longer form, because the release document keys its platforms that way.
      EXPECT_EQ(release_identity(**read).target, "windows-x86_64");
      EXPECT_EQ(release_identity(**read).current_version, kRunning);
    }
  }
}

TEST(UpdateManifest, ReleaseDatesRenderWithTheirOffset) {
  // The hour loses its leading zero while minutes and seconds keep theirs. The fraction drops
  // trailing zeros but keeps at least one digit, so .120 becomes .12 and a missing fraction
  // becomes .0. Nine fraction digits are accepted and a tenth is refused, as are a missing offset
  // and month 13.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"2026-01-02T03:04:05Z", "2026-01-02 3:04:05.0 +00:00:00"},
      {"2026-11-12T13:04:05.120+08:00", "2026-11-12 13:04:05.12 +08:00:00"},
      {"2026-11-12T00:00:09.123456789-05:30", "2026-11-12 0:00:09.123456789 -05:30:00"},
      {"2026-11-12T00:00:09", std::nullopt},
      {"2026-13-12T00:00:09Z", std::nullopt},
      {"2026-11-12T00:00:09.1234567891Z", std::nullopt},
  };
  for (const auto& [text, rendered] : cases) EXPECT_EQ(render_release_date(text), rendered) << text;
}

TEST(UpdateManifest, LocalizedNotesAreAllOrNothing) {
  // Text that does not parse reaches the function as a null pointer. The parsed value is a local
  // that outlives the call, so the pointer stays valid while the notes are copied out.
  const auto notes = [](const std::string& text) {
    auto value = json::parse(text);
    return normalize_localized_notes(value ? &*value : nullptr);
  };
  // Spaces around a note are trimmed. The map sorts by tag, so the order in the JSON does not
  // matter.
  EXPECT_EQ(notes(R"({"zh-CN":"  新版本 ","en":"New"})"),
            (std::map<std::string, std::string>{{"en", "New"}, {"zh-CN", "新版本"}}));
  // The tags run from "aa" to "ap" for the sixteen accepted entries, and "aq" makes the
  // seventeenth. The accepted object holds 16 * 3000 = 48000 characters, which shows that the
  // 12001 character refusal below concerns a single note and not their sum.
  bj::object seventeen, sixteen;
  for (int i = 0; i < 17; ++i) {
    const std::string tag = std::string("a") + static_cast<char>('a' + i);
    seventeen[tag] = "x";
    if (i < 16) sixteen[tag] = std::string(3000, 'n');
  }
  EXPECT_FALSE(notes(bj::serialize(seventeen)));
  EXPECT_EQ(notes(bj::serialize(sixteen))->size(), 16u);
  // Each text breaks one rule: a four-letter language, an overlong subtag, a note blank after
  // trimming, no entries, a note that is not a string, an array instead of an object, and a note
  // one character too long.
  for (const std::string& bad :
       std::vector<std::string>{R"({"engl":"x"})", R"({"en-abcdefghijklmnopq":"x"})",
                                R"({"en":"  "})", R"({})", R"({"en":3})", R"(["en"])",
                                bj::serialize(bj::object{{"en", std::string(12001, 'x')}})}) {
    EXPECT_FALSE(notes(bad)) << bad;
  }
}

TEST(UpdateManifest, MirrorOfferingLessThanTheStoredOneIsRefused) {
  AppSelfUpdateInfo mirror;
  mirror.latest_version = "1.4.0";
  AppSelfUpdateInfo stored;
  stored.update_available = true;
  stored.latest_version = "1.5.0";
  // Stored 1.5.0 is on offer and the mirror has only 1.4.0, so taking the mirror's answer would
  // move the user back to a lesser release.
  EXPECT_FALSE(accept_mirror_result(mirror, stored));
  EXPECT_TRUE(accept_mirror_result(mirror, std::nullopt));
  stored.latest_version = "1.3.0";
  EXPECT_TRUE(accept_mirror_result(mirror, stored));
  stored.latest_version = "1.5.0";
  // The stored version is higher again, but it is no longer an available update, so it does not
  // hold the mirror back.
  stored.update_available = false;
  EXPECT_TRUE(accept_mirror_result(mirror, stored));
}

TEST(UpdateManifest, PortableManifestNamesAndDownloadAddress) {
  // Architecture names are translated for the file name: x86_64 becomes x64 and aarch64 becomes
  // arm64. The result depends on the pair, since aarch64 has a manifest on macos but none on
  // windows.
  EXPECT_EQ(portable_manifest_name("windows", "x86_64"), "latest-windows-x64.json");
  EXPECT_EQ(portable_manifest_name("macos", "aarch64"), "latest-macos-arm64.json");
  EXPECT_EQ(portable_manifest_name("windows", "aarch64"), std::nullopt);
  // The global address is a textual prefix of the cn one. A host test that only compared prefixes
  // would take the mirror for the global host, and the mirror case below would then wrongly get an
  // answer.
  const UpdateHosts hosts{"https://dl.example", "https://dl.example.cn", "https://cloud"};
  PortableReleaseManifest manifest;
  manifest.version = "v2.0.0";
  manifest.file = "Nuvra 2.0.0.zip";
  auto global = portable_update_info("https://dl.example/portable/latest-windows-x64.json", "1.9.0",
                                     manifest, std::nullopt, hosts);
  ASSERT_TRUE(global);
  EXPECT_TRUE(global->update_available);
  // The leading "v" is kept for display but ignored in comparison: "v2.0.0" is newer than 1.9.0
  // and equal to 2.0.0.
  EXPECT_EQ(global->latest_version, "v2.0.0");
  // The file name takes the place of the manifest's name in its URL, with the space escaped as
  // %20.
  EXPECT_EQ(global->download_url, "https://dl.example/portable/Nuvra%202.0.0.zip");
  EXPECT_EQ(global->update_source, "global");
  EXPECT_TRUE(global->portable_mode);
  EXPECT_FALSE(global->install_supported);
  // Not newer: the global host still answers, a mirror is passed over.
  auto same = portable_update_info("https://dl.example/portable/latest-windows-x64.json", "2.0.0",
                                   manifest, std::nullopt, hosts);
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->update_available);
  EXPECT_FALSE(portable_update_info("https://dl.example.cn/portable/latest-windows-x64.json",
                                    "2.0.0", manifest, std::nullopt, hosts));
  // A version that cannot be compared gives no info even from the global host, which does answer
  // for a release that is merely not newer.
  manifest.version = "two";
  EXPECT_FALSE(portable_update_info("https://dl.example/portable/latest-windows-x64.json", "1.9.0",
                                    manifest, std::nullopt, hosts));
}

TEST(ReleaseAnnouncement, OnlyTheDocumentOfThisExactReleaseIsShown) {
  const UpdateHosts hosts{"https://dl.example", "https://dl.example.cn", "https://cloud"};
  // The package address here is on the cn host while the document below names the global one. The
  // pair is accepted, so the two addresses need not share a host.
  const ReleaseIdentity identity{"3.0.0", "2.9.30", "windows-x86_64",
                                 "https://dl.example.cn/desktop/update/3.0.0/Nuvra.exe", "sig"};
  // A SHA-256 digest written in hex has 64 characters.
  const std::string sha(64, 'a');
  // Builds a fresh, acceptable document on each call and lets the caller alter it, so no change
  // leaks from one case into the next. Version and digest stand in both the release and the
  // announcement, and the cases below make the copies disagree.
  const auto document = [&](std::function<void(bj::object&)> change) {
    bj::object doc{
        {"schemaVersion", 1},
        {"release",
         bj::object{
             {"version", "3.0.0"},
             {"manifestSha256", sha},
             {"platforms",
              bj::object{{"windows-x86_64",
                          bj::object{{"updater", bj::object{{"signature", "sig"},
                                                            {"url",
                                                             "https://dl.example/desktop/update/"
                                                             "3.0.0/Nuvra.exe"}}}}}}}}},
        {"announcement", bj::object{{"id", "a1"},
                                    {"version", "3.0.0"},
                                    {"manifestSha256", sha},
                                    {"titleZh", "新版本"},
                                    {"titleEn", "New"},
                                    {"bodyZh", "正文"},
                                    {"bodyEn", "Body"},
                                    {"publishedAt", "2026-12-01"}}}};
    change(doc);
    return bj::value(doc);
  };
  // The unaltered document must pass first; otherwise the refusals below could come from a fault
  // in the base document.
  auto shown = validate_release_announcement(document([](bj::object&) {}), identity, hosts);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->title_en, "New");
  // From the document's text, the announcement is read from its own text: a key it names twice
  // refuses it, while a key the document itself names twice keeps its last value.
  const std::string text = bj::serialize(document([](bj::object&) {}));
  const auto from_text = [&](const std::string& t) {
    return validate_release_announcement(bj::parse(t), identity, hosts, t).has_value();
  };
  EXPECT_TRUE(from_text(text));
  // Dropping the opening brace from the text lets the new prefix supply it, giving an object whose
  // key "x" occurs twice at the top level, outside the announcement.
  EXPECT_TRUE(from_text(R"({"x":1,"x":2,)" + text.substr(1)));
  std::string doubled = text;
  // The replaced piece is 15 characters long: 9 for the quoted key, 1 for the colon and 5 for the
  // quoted value. As "New" still comes last, the parsed document is the same as the accepted one,
  // and only the text can reveal the double key.
  doubled.replace(doubled.find(R"("titleEn":"New")"), 15, R"("titleEn":"Old","titleEn":"New")");
  EXPECT_FALSE(from_text(doubled)) << doubled;
  // Each row spoils one property of the accepted document, so its refusal can be traced to that
  // rule.
  const std::vector<std::pair<std::string, std::function<void(bj::object&)>>> refusals = {
      {"schema as text", [](bj::object& d) { d["schemaVersion"] = "1"; }},
      {"schema as float", [](bj::object& d) { d["schemaVersion"] = 1.0; }},
      {"other version", [](bj::object& d) { d["announcement"].as_object()["version"] = "3.0.1"; }},
      {"digest differs",
       [&](bj::object& d) {
         d["announcement"].as_object()["manifestSha256"] = std::string(64, 'b');
       }},
      {"short digest",
       [&](bj::object& d) {
         // Both copies are shortened alike, so they still agree and only the digest's form can
         // cause the refusal.
         d["release"].as_object()["manifestSha256"] = "abc";
         d["announcement"].as_object()["manifestSha256"] = "abc";
       }},
      {"other signature",
       [](bj::object& d) {
         d["release"].at_pointer("/platforms/windows-x86_64/updater").as_object()["signature"] =
             "x";
       }},
      {"package elsewhere",
       [](bj::object& d) {
         d["release"].at_pointer("/platforms/windows-x86_64/updater").as_object()["url"] =
             "https://evil.example/desktop/update/3.0.0/Nuvra.exe";
       }},
      {"package with a query",
       [](bj::object& d) {
         d["release"].at_pointer("/platforms/windows-x86_64/updater").as_object()["url"] =
             "https://dl.example/desktop/update/3.0.0/Nuvra.exe?x=1";
       }},
      {"empty id", [](bj::object& d) { d["announcement"].as_object()["id"] = ""; }},
  };
  for (const auto& [name, change] : refusals) {
    EXPECT_FALSE(validate_release_announcement(document(change), identity, hosts)) << name;
  }
  // The linux target needs the "linux-beta/" folder before the version, a folder the windows
  // addresses do not have.
  EXPECT_TRUE(is_release_package_url("https://dl.example/desktop/update/linux-beta/3.0.0/n",
                                     "3.0.0", "linux-x86_64", hosts));
  EXPECT_FALSE(is_release_package_url("http://dl.example/desktop/update/3.0.0/n", "3.0.0",
                                      "windows-x86_64", hosts));
  // Port 443 is what https uses anyway, yet writing it out is enough to refuse the address.
  EXPECT_FALSE(is_release_package_url("https://dl.example:443/desktop/update/3.0.0/n", "3.0.0",
                                      "windows-x86_64", hosts));
}

// Runs the real check against two loopback servers, one for each download host. The addresses go
// through environment settings that are read at each use, so setting them before a test body is
// enough. GoogleTest builds a new fixture for each test, so the request logs start empty.
class UpdateCheckTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    env_.set("NUVRA_ENDPOINT_UPDATE_GLOBAL", global_.origin());
    env_.set("NUVRA_ENDPOINT_UPDATE_CN", cn_.origin());
    env_.set("NUVRA_ENDPOINT_NUVRA_CLOUD", global_.origin());
    // A proxy set on the developer's machine could catch the loopback requests, so both spellings
    // of each variable are cleared.
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                             "all_proxy", "NO_PROXY", "no_proxy"}) {
      env_.unset(name);
    }
  }
  // Switching it off writes an empty object, so a missing hint must count as not mainland.
  void mainland(bool on) {
    nuvra::testing::write_file(data_dir() / "state" / "install-settings.json",
                               on ? R"({"regionHintMainlandChina":true})" : "{}");
  }
  static OAuthScriptedReply manifest(const std::string& version) {
    return {200, "application/json",
            R"({"version":")" + version +
                R"(","notes":"n","pub_date":"2026-01-02T03:04:05Z","platforms":{"windows-x86_64":)"
                R"({"url":"https://dl/desktop/update/)" +
                version + R"(/p.exe","signature":"sig"}}})"};
  }
  FakeOAuthServer global_;
  FakeOAuthServer cn_;
};

TEST_F(UpdateCheckTest, GlobalChannelFirstAndTheMirrorOnlyForMainland) {
  mainland(false);
  global_.route("/desktop/update/latest.json", manifest("3.0.0"));
  auto found = check_app_update(kRunning, std::nullopt);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_TRUE(found->info.update_available);
  EXPECT_EQ(found->info.update_source, "global");
  EXPECT_EQ(found->info.release_date, "2026-01-02 3:04:05.0 +00:00:00");
  ASSERT_TRUE(found->pending);
  EXPECT_EQ(found->pending->signature, "sig");
  // An answer from the global host ends the search before the mirror's turn.
  EXPECT_TRUE(cn_.requests().empty());

  // Global down, not mainland: the mirror is never asked.
  global_.route("/desktop/update/latest.json", {503, "text/plain", "down"});
  auto failed = check_app_update(kRunning, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), kAllEndpointsUnreachable);
  EXPECT_TRUE(cn_.requests().empty());

  // The global route still answers 503 from the step above, so a mainland installation now falls
  // through to the mirror.
  mainland(true);
  cn_.route("/desktop/update/latest.json", manifest("3.1.0"));
  auto mirrored = check_app_update(kRunning, std::nullopt);
  ASSERT_TRUE(mirrored);
  EXPECT_EQ(mirrored->info.update_source, "cn");
  EXPECT_EQ(mirrored->info.latest_version, "3.1.0");
  // The stored state already offers more than the mirror.
  AppSelfUpdateInfo stored;
  // The mirror still offers 3.1.0, which is less than this 3.2.0, so its answer is skipped. No
  // source remains, and the check ends with the same error as when no host answers.
  stored.update_available = true;
  stored.latest_version = "3.2.0";
  auto refused = check_app_update(kRunning, stored);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kAllEndpointsUnreachable);
}

TEST_F(UpdateCheckTest, NoUpdateAnswersAndTheMirrorThatKnowsNone) {
  mainland(true);
  // A 204 from the global host is a full answer meaning no update, so the mirror is not asked even
  // though the installation is mainland.
  global_.route("/desktop/update/latest.json", {204, "text/plain", ""});
  auto none = check_app_update(kRunning, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->info.update_available);
  EXPECT_TRUE(none->info.configured);
  EXPECT_EQ(none->info.update_source, "global");
  EXPECT_FALSE(none->pending);
  EXPECT_TRUE(cn_.requests().empty());

  global_.route("/desktop/update/latest.json", {500, "text/plain", "x"});
  // The mirror offers just the running version. Unlike the global host it cannot settle that there
  // is no update, so the check fails instead of reporting the copy as current.
  cn_.route("/desktop/update/latest.json", manifest("2.9.30"));
  auto failed = check_app_update(kRunning, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), kAllEndpointsUnreachable);
}

TEST_F(UpdateCheckTest, ExplicitProxyOnlyForAnAbsoluteUrl) {
  const auto proxy_with = [&](const std::string& settings) {
    nuvra::testing::write_file(data_dir() / "state" / "install-settings.json", settings);
    return updater_proxy_url();
  };
  EXPECT_EQ(proxy_with(R"({"proxy":" http://p:1 "})"), "http://p:1");
  // When both keys are set, httpsProxy wins over proxy.
  EXPECT_EQ(proxy_with(R"({"proxy":"http://p:1","httpsProxy":"http://s:2"})"), "http://s:2");
  // A blank httpsProxy still takes precedence, so the usable proxy value is not fallen back on and
  // the result is none.
  EXPECT_EQ(proxy_with(R"({"proxy":"http://p:1","httpsProxy":" "})"), std::nullopt);
  EXPECT_EQ(proxy_with(R"({"proxy":"p:1:x y"})"), std::nullopt);
  EXPECT_EQ(proxy_with("not json"), std::nullopt);
}

TEST_F(UpdateCheckTest, ReleaseDocumentWithinItsLimit) {
  global_.route("/api/desktop/releases/current", {200, "application/json", R"({"a":1})"});
  auto doc = fetch_release_document();
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc, R"({"a":1})");
  // The body is valid JSON sent with status 200 but is 70002 bytes long, over the limit of 65536,
  // so size alone refuses it.
  global_.route("/api/desktop/releases/current",
                {200, "application/json", "\"" + std::string(70000, 'x') + "\""});
  EXPECT_FALSE(fetch_release_document());
  // The body is the one accepted above; only the redirect status makes the fetch give nothing.
  global_.route("/api/desktop/releases/current",
                {302, "application/json", R"({"a":1})", {}, {{"Location", "/elsewhere"}}});
  EXPECT_FALSE(fetch_release_document());
}

TEST_F(UpdateCheckTest, StoreManagedCopyAsksNobody) {
  // A newer release is on offer and the mainland hint is set, so a check that ignored the store
  // identity would leave requests in the logs.
  global_.route("/desktop/update/latest.json", manifest("3.0.0"));
  mainland(true);
  auto identity = platform::StandinPackageIdentity::packaged(u"Nuvra.Desktop_abcdefghjk123");
  platform::ScopedOverride<platform::PackageIdentity> packaged(identity);
  storage_plane::reset_package_caches_for_testing();
  auto got = check_app_update(kRunning, std::nullopt);
  storage_plane::reset_package_caches_for_testing();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_FALSE(got->pending);
  EXPECT_EQ(got->info.update_source, "microsoft_store");
  // A store copy counts as configured although it cannot install updates itself; the hint tells
  // the user where to get them.
  EXPECT_TRUE(got->info.configured);
  EXPECT_FALSE(got->info.update_available);
  EXPECT_FALSE(got->info.install_supported);
  EXPECT_EQ(
      got->info.action_hint,
      "Updates are managed by Microsoft Store. Open Microsoft Store > Library > Get updates.");
  EXPECT_TRUE(global_.requests().empty());
  EXPECT_TRUE(cn_.requests().empty());
}

}  // namespace
}  // namespace nuvra::commands::app_update
