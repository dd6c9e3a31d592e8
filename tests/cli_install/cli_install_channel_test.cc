// get_cli_installation_status and install_desktop_cli as the interface calls them: the real
// `nuvra` answers the version query, where the resources carry it and beside the desktop as an
// installation ships it; the install runs twice and the second changes nothing; the launcher
// the user's shell finds runs the program.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Runs the real desktop program against a home and a resource folder inside the test's temporary
// directory. Both tests lay out files first, then start the desktop and call its commands.
class CliInstallChannelTest : public testing::DesktopChannelTest {
 protected:
  CliInstallChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  // The base comes first because the paths below lie in its temporary directory. SHELL selects
  // bash, whose .bashrc the tests then read. PATH is reduced to system folders, so a `nuvra`
  // installed elsewhere on the machine is not picked up and the launcher's folder is not on it
  // yet.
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
    return resources() / "runtime-helpers" / "nuvra-cli" / "bin" / "nuvra";
  }
  fs::path launcher() const { return home() / ".local" / "bin" / "nuvra"; }
  // The launcher run by a shell with `args`; its standard output.
  std::string run_launcher(const std::string& args) {
    // The quotes keep a path with blanks in one piece. `args` is left unquoted so that the shell
    // splits it into words.
    const std::string command = "'" + launcher().string() + "' " + args;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    // This text is not JSON, so the parse in the caller fails instead of taking it for an answer.
    if (pipe == nullptr) return "<popen failed>";
    std::string out;
    char buffer[256];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    // Only the output is returned; the exit code of the launcher is not looked at.
    return out;
  }
  void check_status_install_and_repeat(const fs::path& cli);
  // The desktop program started from a folder of its own, with nothing beside it.
  void run_the_desktop_alone() {
    // With no `nuvra` in the same folder, the desktop has to fall back on the one in the
    // resources.
    const fs::path app = temp_path() / "app";
    fs::create_directories(app);
    std::error_code ec;
    // A hard link does not lead back to the build folder the way a symbolic one would. It cannot
    // cross file systems, so a copy is made if linking fails.
    fs::create_hard_link(NUVRA_DESKTOP_PROGRAM, app / "nuvra_desktop", ec);
    if (ec) fs::copy_file(NUVRA_DESKTOP_PROGRAM, app / "nuvra_desktop");
    // Has to be set before start_desktop, and it stays set for the rest of the test.
    program_ = (app / "nuvra_desktop").string();
  }
};

TEST_F(CliInstallChannelTest, StatusInstallAndRepeat) {
  struct Case {
    const char* name;
    std::function<fs::path()> place;  // puts the CLI in place, gives its path
  };
  // The order matters: the second case changes the program that is started, while the first needs
  // the one from the build folder.
  const Case cases[] = {
      // The build puts `nuvra` beside the desktop program, as an installation does.
      {"beside the desktop", [] { return fs::path(NUVRA_CLI_PATH); }},
      {"in the resources",
       [&] {
         run_the_desktop_alone();
         fs::create_directories(bundled().parent_path());
         // The path of the link is returned, not its target, and the status has to report that
         // same path as bundlePath.
         fs::create_symlink(NUVRA_CLI_PATH, bundled());
         return bundled();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The desktop of the previous case is stopped before its files are removed. Resetting pid_
    // marks that none is running.
    if (pid_ > 0) {
      (void)testing::stop_program(pid_, std::chrono::seconds(10));
      pid_ = -1;
    }
    fs::remove_all(home());
    fs::remove_all(resources());
    fs::remove_all(standin_root() / "registry");
    // Placed only after the clean-up, which would otherwise delete the CLI just put into the
    // resources.
    const fs::path cli = c.place();
    check_status_install_and_repeat(cli);
  }
}

// Expects a home without a launcher. Runs the status, the install and a second install, and
// compares the files after each install.
void CliInstallChannelTest::check_status_install_and_repeat(const fs::path& cli) {
  // Existing content, to show that the install adds to the profile and does not replace it.
  testing::write_file(home() / ".bashrc", "export A=1\n");
  start_desktop();

  const bj::value before = ok("get_cli_installation_status", bj::object{});
  const bj::object& b = before.as_object();
  std::vector<std::string> keys;
  for (const auto& kv : b) keys.emplace_back(kv.key());
  // Compared as a list, so the order of the keys counts as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "desktopVersion", "bundlePath",
                                            "bundleAvailable", "bundleVersion", "launcherPath",
                                            "installed", "conflict", "detectedPath",
                                            "detectedVersion", "detectedManaged", "pathCandidates",
                                            "portable", "pathInstruction", "pathRegistered"}));
  EXPECT_EQ(b.at("bundlePath"), bj::value(cli.string()));
  EXPECT_EQ(b.at("bundleAvailable"), bj::value(true));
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
  // Before the install this was null; now the launcher is found, although its folder was not on
  // the PATH given in SetUp.
  EXPECT_EQ(first.at("detectedPath"), bj::value(launcher().string()));
  const std::string launcher_text = testing::read_file(launcher());
  // The user's shell runs the launcher, and the program answers through it.
  const bj::value answered = bj::parse(run_launcher("version --json"));
  EXPECT_EQ(answered.at("version"), bj::value("2.9.30"));
  const std::string profile = testing::read_file(home() / ".bashrc");
  // The folder comes first, so this launcher wins over others on the PATH. "$PATH" is written
  // literally and expanded when the shell reads the profile.
  EXPECT_EQ(profile, "export A=1\n# >>> Nuvra CLI PATH >>>\nexport PATH='" + bin +
                         "':\"$PATH\"\n# <<< Nuvra CLI PATH <<<\n");

  const bj::value second = ok("install_desktop_cli", bj::object{});
  // The whole reply is compared, and the checks below do the same for the launcher and the
  // profile, which must not gain a second block.
  EXPECT_EQ(second, first);
  EXPECT_EQ(testing::read_file(launcher()), launcher_text);
  EXPECT_EQ(testing::read_file(home() / ".bashrc"), profile);
  const bj::value hive = bj::parse(testing::read_file(standin_root() / "registry" / "HKCU.json"));
  // One entry after two installs: the folder was not added to the registry value again.
  EXPECT_EQ(hive.at("Environment").at("Path").at("data"), bj::value(bin + ";"));
}

TEST_F(CliInstallChannelTest, ForeignLauncherAndReadOnlyRefused) {
  fs::create_directories(bundled().parent_path());
  fs::create_symlink(NUVRA_CLI_PATH, bundled());
  // A script that the install did not write, at the very place where the launcher belongs.
  testing::write_file(launcher(), "#!/bin/sh\necho mine\n");
  start_desktop();
  EXPECT_EQ(ok("get_cli_installation_status", bj::object{}).at("conflict"), bj::value(true));
  EXPECT_EQ(refused("install_desktop_cli", bj::object{}), "An unmanaged file already exists at " +
                                                              launcher().string() +
                                                              ". Move it before installing.");
  // The refusal left the user's script as it was.
  EXPECT_EQ(testing::read_file(launcher()), "#!/bin/sh\necho mine\n");

  // With the foreign file gone, the next refusal can only come from the read-only mode.
  fs::remove(launcher());
  // Written while the desktop is already running, so the mode has to be read when the install is
  // requested, not just at the start.
  testing::write_file(data_dir() / "state" / "operations" / "system-mode.json",
                      R"({"readOnly":true})");
  EXPECT_NE(refused("install_desktop_cli", bj::object{}).find("cli.install"), std::string::npos);
  // The refusal comes before anything is written.
  EXPECT_FALSE(fs::exists(launcher()));
}

}  // namespace
}  // namespace nuvra
