// get_cli_installation_status and install_desktop_cli as the interface calls them: the real
// `nuvra` answers the version query, the install runs twice and the second changes nothing.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

class CliInstallChannelTest : public testing::DesktopChannelTest {
 protected:
  CliInstallChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  void SetUp() override {
    DesktopChannelTest::SetUp();
    env_.set("NUVRA_RESOURCE_DIR", resources().string());
    env_.set("SHELL", "/bin/bash");
    env_.unset("ZDOTDIR");
    env_.set("PATH", "/usr/bin:/bin");
  }
  fs::path home() const { return temp_path() / "home"; }
  fs::path resources() const { return temp_path() / "res"; }
  fs::path bundled() const {
    return resources() / "runtime-helpers" / "nuvra-cli" / "bin" / "nuvra.exe";
  }
  fs::path launcher() const { return home() / ".local" / "bin" / "nuvra.cmd"; }
};

TEST_F(CliInstallChannelTest, StatusInstallAndRepeat) {
  fs::create_directories(bundled().parent_path());
  fs::create_symlink(NUVRA_CLI_PATH, bundled());
  testing::write_file(home() / ".bashrc", "export A=1\n");
  start_desktop();

  const bj::value before = ok("get_cli_installation_status", bj::object{});
  const bj::object& b = before.as_object();
  std::vector<std::string> keys;
  for (const auto& kv : b) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "desktopVersion", "bundlePath",
                                            "bundleAvailable", "bundleVersion", "launcherPath",
                                            "installed", "conflict", "detectedPath",
                                            "detectedVersion", "detectedManaged", "pathCandidates",
                                            "portable", "pathInstruction", "pathRegistered"}));
  EXPECT_EQ(b.at("bundleVersion"), bj::value("2.9.30"));
  EXPECT_EQ(b.at("installed"), bj::value(false));
  EXPECT_EQ(b.at("detectedPath"), bj::value(nullptr));
  const std::string bin = launcher().parent_path().string();
  EXPECT_EQ(
      b.at("pathInstruction"),
      bj::value("Add " + bin + " to the beginning of your user PATH, then open a new terminal."));

  const bj::value first = ok("install_desktop_cli", bj::object{});
  EXPECT_EQ(first.at("installed"), bj::value(true));
  EXPECT_EQ(first.at("pathRegistered"), bj::value(true));
  EXPECT_EQ(first.at("detectedPath"), bj::value(launcher().string()));
  const std::string launcher_text = testing::read_file(launcher());
  const std::string profile = testing::read_file(home() / ".bashrc");
  EXPECT_EQ(profile, "export A=1\n# >>> Nuvra CLI PATH >>>\nexport PATH='" + bin +
                         "':\"$PATH\"\n# <<< Nuvra CLI PATH <<<\n");

  const bj::value second = ok("install_desktop_cli", bj::object{});
  EXPECT_EQ(second, first);
  EXPECT_EQ(testing::read_file(launcher()), launcher_text);
  EXPECT_EQ(testing::read_file(home() / ".bashrc"), profile);
  const bj::value hive = bj::parse(testing::read_file(standin_root() / "registry" / "HKCU.json"));
  EXPECT_EQ(hive.at("Environment").at("Path").at("data"), bj::value(bin + ";"));
}

TEST_F(CliInstallChannelTest, ForeignLauncherAndReadOnlyRefused) {
  fs::create_directories(bundled().parent_path());
  fs::create_symlink(NUVRA_CLI_PATH, bundled());
  testing::write_file(launcher(), "@echo off\r\necho mine\r\n");
  start_desktop();
  EXPECT_EQ(ok("get_cli_installation_status", bj::object{}).at("conflict"), bj::value(true));
  EXPECT_EQ(refused("install_desktop_cli", bj::object{}), "An unmanaged file already exists at " +
                                                              launcher().string() +
                                                              ". Move it before installing.");
  EXPECT_EQ(testing::read_file(launcher()), "@echo off\r\necho mine\r\n");

  fs::remove(launcher());
  testing::write_file(data_dir() / "state" / "operations" / "system-mode.json",
                      R"({"readOnly":true})");
  EXPECT_NE(refused("install_desktop_cli", bj::object{}).find("cli.install"), std::string::npos);
  EXPECT_FALSE(fs::exists(launcher()));
}

}  // namespace
}  // namespace nuvra
