// The install settings as the interface reads and saves them through head-less nuvra_desktop:
// the stored file compared byte for byte after every load and save.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/install_settings/install_settings.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/fake_oauth_server.h"
#include "testing/files.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace is = domain::install_settings;

// Drives a running desktop process over its command channel and checks two things per command: the
// reply and the exact bytes left in the settings file. Expected texts come from the production
// renderer, so a change to the default values moves both sides together, while normalisation rules
// are spelled out here as literals. Tests usually start the desktop, plant a file, issue a command
// and read the file back; the kill test plants the file first. The region tests add a local HTTP
// server whose address must be in the environment before the desktop starts.
const std::string kMirror = "https://registry.npmmirror.com";

class InstallSettingsChannelTest : public testing::DesktopChannelTest {
 protected:
  InstallSettingsChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  fs::path file() const { return data_dir() / "state" / "install-settings.json"; }
  void store(const std::string& text) { testing::write_file(file(), text); }
  std::string stored() const { return testing::read_file(file()); }

  // The record as the desktop renders it, from the defaults with `change` applied.
  template <class Change>
  static std::string rendered(Change change) {
    // The mirror address is set before the change runs, so a case that names only a preset still
    // expects this address, and a case with its own address overrides it.
    is::InstallSettings s;
    s.registry_url = kMirror;
    change(s);
    return is::render_install_settings(s);
  }
  // Replies are compared as parsed JSON, where key order and spacing do not count; the file itself
  // is compared as text, where they do.
  static bj::value as_value(const std::string& rendered_text) { return bj::parse(rendered_text); }
};

TEST_F(InstallSettingsChannelTest, LoadingNormalisesAndWritesBackOnlyWhatChanged) {
  start_desktop();
  EXPECT_EQ(ok("get_install_settings", bj::object{}), as_value(rendered([](auto&) {})));
  EXPECT_FALSE(fs::exists(file())) << "reading creates no file";

  // Reply and file are kept apart because they can differ: for "{}" the reply is the full default
  // record, yet the file stays "{}".
  struct Case {
    std::string stored;
    std::string want_file;  // after the load
    std::string want_reply;
  };
  const std::string defaults = rendered([](auto&) {});
  const std::string tencent = rendered([](is::InstallSettings& s) {
    s.registry_preset = "tencent";
    s.registry_url = "https://mirrors.cloud.tencent.com/npm/";
  });
  // A blank address under the custom preset falls back to the default mirror, while the preset
  // itself stays "custom".
  const std::string custom_blank = rendered([](is::InstallSettings& s) {
    s.registry_preset = "custom";
  });
  // The spaces around this name are part of the case: it must come back exactly as stored, whereas
  // "openclaw@latest" and an empty name are replaced by the default.
  const std::string spaced_pin = rendered([](is::InstallSettings& s) {
    s.package_name = " openclaw@2026.3.13 ";
  });
  const std::string npmjs_proxy = rendered([](is::InstallSettings& s) {
    s.registry_preset = "npmjs";
    s.registry_url = "https://registry.npmjs.org";
    s.proxy = " http://127.0.0.1:9 ";
  });
  const Case cases[] = {
      {"{}", "{}", defaults},
      {R"({"registryPreset":"tencent"})", tencent, tencent},
      {R"({"registryPreset":"custom","registryUrl":"  "})", custom_blank, custom_blank},
      {R"({"packageName":"openclaw@latest","extraKey":true})", defaults, defaults},
      {R"({"packageName":""})", defaults, defaults},
      {spaced_pin, spaced_pin, spaced_pin},
      {R"({"registryPreset":"npmjs","registryUrl":"https://x.example","proxy":" http://127.0.0.1:9 "})",
       npmjs_proxy, npmjs_proxy},
      // Unreadable texts give the defaults and stay as they are.
      {R"({"strictSsl":"false"})", R"({"strictSsl":"false"})", defaults},
      {R"({"packageName":null,"proxy":"http://p"})", R"({"packageName":null,"proxy":"http://p"})",
       defaults},
      {"{\"proxy\":\"a\",", "{\"proxy\":\"a\",", defaults},
  };
  // One desktop serves the whole table while the file changes underneath it, so a load that
  // answered from memory instead of rereading the file would fail here.
  for (const Case& c : cases) {
    store(c.stored);
    EXPECT_EQ(ok("get_install_settings", bj::object{}), as_value(c.want_reply)) << c.stored;
    EXPECT_EQ(stored(), c.want_file) << c.stored;
  }
}

TEST_F(InstallSettingsChannelTest, SavingNormalisesWritesAndRefusesBadInput) {
  start_desktop();
  const bj::value saved = ok("save_install_settings",
                             bj::object{{"settings", bj::object{{"packageName", "openclaw@1.0.0"},
                                                                {"registryPreset", "tsinghua"},
                                                                {"registryUrl", "ignored"},
                                                                {"proxy", "http://127.0.0.1:7"},
                                                                {"unknown", 1}}}});
  EXPECT_EQ(saved, "安装设置已保存，并已应用到当前进程网络环境");
  const std::string want = rendered([](is::InstallSettings& s) {
    s.registry_preset = "tsinghua";
    s.registry_url = "https://mirrors.tuna.tsinghua.edu.cn/npm/";
    s.proxy = "http://127.0.0.1:7";
  });
  EXPECT_EQ(stored(), want);
  EXPECT_EQ(ok("get_install_settings", bj::object{}), as_value(want));

  // A value of the wrong type or a null where none is allowed: refused, the file unchanged.
  for (bj::object bad : {bj::object{{"strictSsl", "false"}}, bj::object{{"registryUrl", nullptr}}}) {
    const std::string error = refused("save_install_settings", bj::object{{"settings", bad}});
    EXPECT_NE(error, "<ok>");
    EXPECT_NE(error.find("settings"), std::string::npos) << error;
  }
  // Leaving out the settings argument altogether is also refused, with an error that names it.
  EXPECT_EQ(refused("save_install_settings", bj::object{}).find("settings") != std::string::npos,
            true);
  EXPECT_EQ(stored(), want);

  // Read-only mode: the guard's refusal, nothing written.
  testing::write_file(data_dir() / "state" / "operations" / "system-mode.json",
                      R"({"readOnly":true})");
  EXPECT_EQ(refused("save_install_settings", bj::object{{"settings", bj::object{}}}),
            "当前处于只读模式，已阻止写操作: installer.save_install_settings");
  EXPECT_EQ(stored(), want);
}

TEST_F(InstallSettingsChannelTest, ASaveCutShortLeavesOneOfTheTwoVersions) {
  const std::string first = rendered([](is::InstallSettings& s) { s.proxy = "http://a:1"; });
  const std::string second = rendered([](is::InstallSettings& s) { s.proxy = "http://b:2"; });
  // Even rounds go from the first text to the second and odd rounds go back, so the old and new
  // contents differ in every round and the save has something to replace.
  for (int round = 0; round < 20; ++round) {
    store(round % 2 ? second : first);
    start_desktop();
    const std::string next = round % 2 ? "http://a:1" : "http://b:2";
    // Sent without waiting for the answer; the kill lands at a later moment each round.
    channel().send(bj::object{{"id", round + 1000},
                              {"window", "main"},
                              {"command", "save_install_settings"},
                              {"args", bj::object{{"settings", bj::object{{"proxy", next}}}}}});
    // The delay grows from 0 to 5700 microseconds over the twenty rounds. SIGKILL cannot be
    // caught, so the process gets no chance to finish or tidy up a half-done write.
    std::this_thread::sleep_for(std::chrono::microseconds(round * 300));
    ::kill(pid_, SIGKILL);
    (void)testing::wait_exit_code(pid_);
    // A reaped process number can be reused by the system, so the field must not go on naming it.
    pid_ = -1;
    // Read only after the process has ended, when it can no longer change the file. Either version
    // passes, since the kill may land before or after the save takes effect; an empty, truncated
    // or mixed text fails.
    const std::string now = stored();
    EXPECT_TRUE(now == first || now == second) << "round " << round << ": " << now;
  }
}


class RegionChannelTest : public InstallSettingsChannelTest {
 protected:
  // A child process takes its environment at launch, so these addresses are set here, before a
  // test calls start_desktop. The middle service points at a port expected to refuse connections,
  // which makes a lookup that gets nothing from the trace move on to ipinfo.
  void SetUp() override {
    InstallSettingsChannelTest::SetUp();
    env_.set("NUVRA_ENDPOINT_REGION_CLOUDFLARE_TRACE", services_.origin() + "/trace");
    env_.set("NUVRA_ENDPOINT_REGION_IPAPI", "http://127.0.0.1:1/unreachable");
    env_.set("NUVRA_ENDPOINT_REGION_IPINFO", services_.origin() + "/ipinfo");
  }
  // May be called again while the desktop runs, to make it appear to be on another network. By
  // default ipinfo answers an empty object, which holds no country.
  void answer(std::string trace, std::string ipinfo = "{}") {
    services_.route("/trace", {.content_type = "text/plain", .body = std::move(trace)});
    services_.route("/ipinfo", {.body = std::move(ipinfo)});
  }
  // Both flags follow from the code: "CN" gives mainlandChina true and strictSslRecommended false,
  // "DE" the reverse. An empty optional compares unequal to "CN", so it counts as outside the
  // mainland. The last argument says whether this very call changed the settings.
  static bj::value profile(std::optional<std::string> code, std::string source, bool applied) {
    const bool cn = code == "CN";
    return bj::object{{"countryCode", code ? bj::value(*code) : bj::value(nullptr)},
                      {"mainlandChina", cn},
                      {"strictSslRecommended", !cn},
                      {"source", source},
                      {"applied", applied}};
  }
  testing::FakeOAuthServer services_;
};

TEST_F(RegionChannelTest, TheConfigurationRunsOnceAndKeepsTheRegistry) {
  start_desktop();
  // The lower-case "cn" must be reported as "CN".
  answer("ip=1.2.3.4\nloc=cn\n");
  EXPECT_EQ(ok("detect_install_region_profile", bj::object{}),
            profile("CN", "cloudflare-trace", false));
  EXPECT_FALSE(fs::exists(file())) << "detecting writes nothing";

  store(R"({"registryPreset":"tencent"})");
  EXPECT_EQ(ok("auto_configure_install_settings_by_region", bj::object{}),
            profile("CN", "cloudflare-trace", true));
  // The region turns strict SSL off and records the hint, but the tencent preset chosen earlier
  // survives; its address is filled in by the usual normalisation.
  const std::string configured = rendered([](is::InstallSettings& s) {
    s.registry_preset = "tencent";
    s.registry_url = "https://mirrors.cloud.tencent.com/npm/";
    s.strict_ssl = false;
    s.auto_region_profile_applied = true;
    s.region_hint_country = "CN";
    s.region_hint_mainland_china = true;
  });
  EXPECT_EQ(stored(), configured);
  const auto requests = services_.requests_to("/trace");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().header("User-Agent"), "Nuvra/installer");

  // Once applied, later calls only report, even from another network.
  answer("loc=US\n");
  EXPECT_EQ(ok("auto_configure_install_settings_by_region", bj::object{}),
            profile("US", "cloudflare-trace", false));
  // The reply now says US, yet the file still holds the CN hint and strict SSL off, because the
  // applied flag stored by the first call blocks a second change.
  EXPECT_EQ(stored(), configured);
}

TEST_F(RegionChannelTest, AStrictSslTurnedOffStaysOffAndTheLaterServicesAreAsked) {
  start_desktop();
  store(R"({"strictSsl":false})");
  // The trace has no loc line, so the answer has to come from ipinfo. There country_code is a
  // number and is passed over in favour of countryCode, whose "de" is upper-cased.
  answer("ip=1.2.3.4\n", R"({"country_code":7,"countryCode":"de"})");
  EXPECT_EQ(ok("auto_configure_install_settings_by_region", bj::object{}),
            profile("DE", "ipinfo", true));
  // The profile for DE recommends strict SSL, but configuring does not switch it back on when the
  // stored settings have it off.
  EXPECT_EQ(stored(), rendered([](is::InstallSettings& s) {
              s.strict_ssl = false;
              s.auto_region_profile_applied = true;
              s.region_hint_country = "DE";
              s.region_hint_mainland_china = false;
            }));
}

TEST_F(RegionChannelTest, NoCountryCodeOrReadOnlyWritesNothing) {
  start_desktop();
  store("{}");
  answer("ip=1.2.3.4\n", R"({"ip":"1.2.3.4"})");
  // Both commands fail alike when no service yields a country, and the error carries the reason
  // from ipinfo, the last one asked.
  for (const char* command : {"detect_install_region_profile",
                              "auto_configure_install_settings_by_region"}) {
    EXPECT_EQ(refused(command, bj::object{}),
              "无法识别当前网络所在地区: ipinfo returned no country code");
  }
  EXPECT_EQ(stored(), "{}");

  testing::write_file(data_dir() / "state" / "operations" / "system-mode.json",
                      R"({"readOnly":true})");
  // The calls above have already reached the server, so the count is taken here and compared
  // afterwards: the read-only guard must refuse before a lookup starts, not merely before the
  // write.
  const std::size_t asked = services_.requests().size();
  EXPECT_EQ(refused("auto_configure_install_settings_by_region", bj::object{}),
            "当前处于只读模式，已阻止写操作: installer.auto_configure_install_settings_by_region");
  EXPECT_EQ(services_.requests().size(), asked) << "nothing is probed";
  EXPECT_EQ(stored(), "{}");
}

}  // namespace
}  // namespace nuvra
