// The desktop component installed through head-less nuvra_desktop's outside test channel from a
// loopback download host: the answer, the progress events on the channel, the refusal of a
// spoiled release that keeps what was installed, and the install standing after a restart.
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/sandbox/machine/desktop_release_test_support.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/file_site.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

class DesktopComponentChannelTest : public testing::DesktopChannelTest {
 protected:
  DesktopComponentChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    DesktopChannelTest::SetUp();
    site_ = std::make_unique<testing::FileSite>(temp_path() / "site");
    base_ = "http://127.0.0.1:" + std::to_string(site_->port());
    env_.set("NUVRA_ENDPOINT_SANDBOX_DOWNLOAD", base_);
  }
  commands::sandbox::release_fixture::Published publish(std::uint64_t sequence) {
    return commands::sandbox::release_fixture::publish_desktop_release(
        temp_path() / "site", temp_path() / "src", base_, sequence);
  }
  // The progress payloads seen on the channel so far.
  std::vector<std::string> progress() {
    std::vector<std::string> out;
    for (const auto& line : channel().seen) {
      const auto* o = line.if_object();
      const auto* event = o ? o->if_contains("event") : nullptr;
      if (!event || *event != "sandbox-desktop-component-progress") continue;
      const bj::value& p = o->at("payload");
      out.push_back(p.is_string() ? bj::serialize(bj::parse(p.as_string())) : bj::serialize(p));
    }
    return out;
  }
  std::unique_ptr<testing::FileSite> site_;
  std::string base_;
};

TEST_F(DesktopComponentChannelTest, InstallsFromTheHostAndKeepsItAcrossARestart) {
  const auto release = publish(7);
  start_desktop();
  EXPECT_EQ(bj::serialize(ok("sandbox_desktop_component_status", bj::object{})),
            R"({"installed":false,"releaseSequence":null,"bytes":0,"installing":false,"storageAvailable":true})");
  const bj::value installed = ok("sandbox_desktop_component_install", bj::object{});
  ASSERT_TRUE(installed.is_object()) << testing::read_file(log_);
  EXPECT_EQ(installed.at("installed"), true);
  EXPECT_EQ(installed.at("releaseSequence"), 7);
  EXPECT_EQ(installed.at("installing"), false);
  const std::vector<std::string> events = progress();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), R"({"stage":"index","received":0,"total":0})");
  EXPECT_EQ(events.back(), R"({"stage":"done","received":0,"total":0})");
  const std::string whole = std::to_string(release.archive.size());
  EXPECT_NE(std::find(events.begin(), events.end(),
                      R"({"stage":"downloading","received":)" + whole + R"(,"total":)" + whole + "}"),
            events.end());

  // A spoiled newer release is refused and the installed one stays.
  const auto spoiled = publish(8);
  testing::write_file(spoiled.folder / "manifest.json", "{}");
  EXPECT_EQ(refused("sandbox_desktop_component_install", bj::object{}),
            "sandbox_desktop_component_manifest_mismatch");

  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  pid_ = -1;
  start_desktop();
  const bj::value again = ok("sandbox_desktop_component_status", bj::object{});
  EXPECT_EQ(again.at("installed"), true);
  EXPECT_EQ(again.at("releaseSequence"), 7);
  EXPECT_EQ(again.at("bytes"), installed.at("bytes"));
  // The machine commands see the installed component.
  EXPECT_EQ(ok("sandbox_machine_create", bj::object{}).at("exists"), true);
}

}  // namespace
}  // namespace nuvra
