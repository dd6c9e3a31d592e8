// The desktop component through head-less nuvra_desktop's outside test channel: an install from
// a loopback download host whose candidate fails its smoke test and is rejected, with the
// progress events on the channel; the refusal of a spoiled release; and an installed component
// standing after a restart.
#include <signal.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/sandbox/machine/desktop_release_test_support.h"
#include "sandbox_fixture.h"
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
    // The image store's install headroom, whatever this machine's disk holds.
    env_.set("NUVRA_STANDIN_VOLUME_FREE_BYTES", std::to_string(std::uint64_t{64} << 30));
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
  // The component's image store below the desktop's storage root.
  fs::path desktop_store() {
    return data_dir() / "runtime" / "sandbox-vm" / "desktop" / "runtime" / "sandbox-vm";
  }
  std::unique_ptr<testing::FileSite> site_;
  std::string base_;
};

// The VM cannot boot here, so the smoke test fails: the downloaded release is unpacked as the
// candidate and then rejected, and nothing becomes current.
TEST_F(DesktopComponentChannelTest, ACandidateThatFailsItsSmokeTestIsRejected) {
  const auto release = publish(7);
  start_desktop();
  EXPECT_EQ(bj::serialize(ok("sandbox_desktop_component_status", bj::object{})),
            R"({"installed":false,"bytes":0,"installing":false,"storageAvailable":true})");
  EXPECT_EQ(refused("sandbox_desktop_component_install", bj::object{}),
            "workspace_sandbox_unavailable");
  const std::string whole = std::to_string(release.archive.size());
  const std::string sized = R"(,"received":)" + whole + R"(,"total":)" + whole + "}";
  const std::vector<std::string> events = progress();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front(), R"({"stage":"index","received":0,"total":0})");
  EXPECT_EQ(events.back(), R"({"stage":"starting")" + sized);
  EXPECT_NE(std::find(events.begin(), events.end(), R"({"stage":"downloading")" + sized),
            events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), R"({"stage":"checking")" + sized),
            events.end());
  const bj::value state = bj::parse(testing::read_file(desktop_store() / "state.json"));
  EXPECT_EQ(state.at("current"), nullptr);
  EXPECT_EQ(state.at("candidate"), nullptr);
  EXPECT_EQ(state.at("rejectedIdentity"), bj::value(release.identity));
  EXPECT_FALSE(fs::exists(desktop_store() / "images" / "x86_64" / release.identity));
  EXPECT_EQ(ok("sandbox_desktop_component_status", bj::object{}).at("installed"), false);
  // A spoiled newer release is refused before anything is downloaded.
  const auto spoiled = publish(8);
  testing::write_file(spoiled.folder / "manifest.json", "{}");
  EXPECT_EQ(refused("sandbox_desktop_component_install", bj::object{}),
            "sandbox_desktop_component_manifest_mismatch");
  // An index entry that names a key twice does not read: the index is refused as invalid.
  publish(9);
  const fs::path index =
      temp_path() / "site" / "sandbox-vm-windows-desktop" / "release-index.v1.json";
  std::string text = testing::read_file(index);
  const std::size_t entry = text.find(R"("x86_64":{)");
  ASSERT_NE(entry, std::string::npos) << text;
  text.insert(entry + 10, R"("bundleUrl":"x",)");
  testing::write_file(index, text);
  EXPECT_EQ(refused("sandbox_desktop_component_install", bj::object{}),
            "sandbox_desktop_component_index_invalid");
}

TEST_F(DesktopComponentChannelTest, AnInstalledComponentStandsAcrossARestart) {
  const std::string digest = sandbox_vm::testing::write_signed_image(desktop_store(), true, 7);
  testing::write_file(desktop_store() / "state.json",
                      bj::serialize(bj::object{{"schemaVersion", 1},
                                               {"current", bj::object{{"architecture", "x86_64"},
                                                                      {"identity", digest},
                                                                      {"releaseSequence", 7}}},
                                               {"lastKnownGood", nullptr},
                                               {"candidate", nullptr},
                                               {"partial", nullptr},
                                               {"currentBootFailures", 0},
                                               {"rejectedIdentity", nullptr}}));
  // The release on offer is the installed one: the install answers at once.
  testing::write_file(temp_path() / "site" / "sandbox-vm-windows-desktop" / "release-index.v1.json",
                      "{");
  start_desktop();
  const bj::value installed = ok("sandbox_desktop_component_status", bj::object{});
  EXPECT_EQ(installed.at("installed"), true);
  EXPECT_EQ(installed.at("releaseSequence"), 7);
  EXPECT_EQ(refused("sandbox_desktop_component_install", bj::object{}),
            "sandbox_desktop_component_index_invalid");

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
