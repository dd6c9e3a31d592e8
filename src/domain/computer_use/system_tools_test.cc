// Tool probes against small scripts on the search path, the search path itself, install
// routes and command specifications.
#include "domain/computer_use/system_tools.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::domain::computer_use {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Checks probing with real child processes: the fixture puts a scratch folder of shell scripts
// first on PATH and makes its parent the home directory. Search-path cases vary the inherited PATH
// and inspect the prepared request without starting anything. Routes and specifications are tested
// without the fixture, since they need neither scripts nor a changed environment.
class SystemToolsTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    // Comes first because the lines below already use the base fixture's temp_path() and env_.
    TestEnvironment::SetUp();
    bin_ = temp_path() / "home" / "bin";
    env_.set("HOME", (temp_path() / "home").string());
    // The old PATH is kept behind the scratch folder, since the probes still need the system's own
    // which and sh.
    const char* path = std::getenv("PATH");
    env_.set("PATH", bin_.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  }
  // The execute bit has to be set after writing; without it the lookup would not report the
  // script.
  void tool(const std::string& name, const std::string& body) {
    nuvra::testing::write_file(bin_ / name, "#!/bin/sh\n" + body + "\n");
    ::chmod((bin_ / name).c_str(), 0755);
  }
  fs::path bin_;
};

TEST_F(SystemToolsTest, ProbesFindToolsAndTheirVersions) {
  // Prints two lines, of which only the first may reach the record.
  tool("nuvratool", R"(echo "nuvratool 1.2.3"; printf 'second line\r\n')");
  // Exits with 3 on "--version" and answers only "-v", which forces the second attempt. The
  // carriage return before the newline must not end up in "v9".
  tool("shorttool", R"([ "$1" = "-v" ] && printf 'v9\r\nmore\n' && exit 0; exit 3)");
  // Succeeds but leaves standard output empty, so it is installed with a null version.
  tool("quiettool", R"(echo "on stderr" >&2)");
  // The format pads a zero to 300 digits, well past the limit of 180 characters.
  tool("longtool", "printf '%0300d\\n' 0");
  const auto probe = [](std::string_view name) {
    return probe_system_tool(HostPlatform::kLinux, name);
  };
  // HOME is the parent of the scripts' folder, so the label starts with "~".
  EXPECT_EQ(probe("nuvratool"), (bj::object{{"name", "nuvratool"},
                                            {"installed", true},
                                            {"pathLabel", "~/bin/nuvratool"},
                                            {"version", "nuvratool 1.2.3"}}));
  EXPECT_EQ(probe("shorttool").at("version"), "v9");
  EXPECT_EQ(probe("quiettool").at("version"), nullptr);
  EXPECT_EQ(probe("quiettool").at("installed"), true);
  EXPECT_EQ(probe("longtool").at("version").as_string().size(), 180u);
  EXPECT_EQ(probe("surely-not-a-tool-here"), (bj::object{{"name", "surely-not-a-tool-here"},
                                                         {"installed", false},
                                                         {"pathLabel", nullptr},
                                                         {"version", nullptr}}));
  // A path outside the home folder keeps its full text.
  EXPECT_EQ(probe("sh").at("pathLabel").as_string().front(), '/');
}

TEST_F(SystemToolsTest, SearchPaths) {
  struct Case {
    HostPlatform platform;
    std::optional<std::string> inherited;
    std::optional<std::string> path;  // none: inherited left as it is
  };
  // In the first case the inherited pair of "/usr/bin" collapses to one, yet it remains beside the
  // leading "/usr/bin" because "/bin" stands between them. In the second, the inherited "/bin"
  // merges with the last leading folder and the trailing separator adds nothing.
  const Case cases[] = {
      {HostPlatform::kMacos, "/usr/bin:/usr/bin:/sbin",
       "/usr/local/go/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/bin:/sbin"},
      {HostPlatform::kLinux,
       "/bin:/opt/x:", "/usr/local/go/bin:/usr/local/bin:/usr/bin:/bin:/opt/x"},
      {HostPlatform::kWindows, "C:\\a;C:\\a;C:\\b", "C:\\a;C:\\b"},
      // Equal as paths, not as texts.
      {HostPlatform::kLinux, "/opt/x:/opt/x/:/opt//x:/opt/./x:/opt/y",
       "/usr/local/go/bin:/usr/local/bin:/usr/bin:/bin:/opt/x:/opt/y"},
      {HostPlatform::kWindows, std::nullopt, ""},
      {HostPlatform::kLinux, std::nullopt, "/usr/local/go/bin:/usr/local/bin:/usr/bin:/bin"},
  };
  for (const Case& c : cases) {
    if (c.inherited) {
      env_.set("PATH", *c.inherited);
    } else {
      // An absent PATH takes a different branch from an empty one, so it is unset rather than set
      // to "".
      env_.unset("PATH");
    }
    platform::SpawnRequest request;
    apply_tool_search_path(c.platform, request);
    // Asserted because at() on the next line throws when the key is missing.
    ASSERT_TRUE(request.env.contains("PATH")) << c.inherited.value_or("-");
    EXPECT_EQ(request.env.at("PATH"), c.path) << c.inherited.value_or("-");
  }
}

TEST(SystemToolRoutesTest, RoutesAndSpecs) {
  EXPECT_EQ(tool_install_route(HostPlatform::kMacos, "brew", false).at("kind"), "manual_download");
  EXPECT_EQ(tool_install_route(HostPlatform::kMacos, "git", false).at("kind"), "system_prompt");
  EXPECT_EQ(tool_install_route(HostPlatform::kMacos, "go", false).at("kind"), "homebrew_candidate");
  // The same name gets Homebrew's own route on macOS, but no special treatment here.
  EXPECT_EQ(tool_install_route(HostPlatform::kWindows, "brew", false).at("kind"), "winget_plan");
  const bj::object linux_route = tool_install_route(HostPlatform::kLinux, "go", false);
  EXPECT_EQ(linux_route.at("packageManagers"), (bj::array{"apt", "dnf", "pacman"}));
  EXPECT_FALSE(tool_install_route(HostPlatform::kWindows, "go", false).contains("packageManagers"));
  const bj::object unsupported = tool_install_route(HostPlatform::kUnsupported, "go", false);
  EXPECT_EQ(unsupported.at("policyId"), nullptr);
  // Being installed overrides each platform's advice, including that of the unsupported one.
  for (HostPlatform p : {HostPlatform::kMacos, HostPlatform::kLinux, HostPlatform::kWindows,
                         HostPlatform::kUnsupported}) {
    const bj::object route = tool_install_route(p, "brew", true);
    EXPECT_EQ(route.at("kind"), "none");
    EXPECT_EQ(route.at("policyId"), nullptr);
  }
  EXPECT_EQ(system_command_spec(HostPlatform::kLinux, "go", {"test", "./..."}),
            (SystemCommandSpec{"/usr/bin/env", {"go", "test", "./..."}}));
  EXPECT_EQ(system_command_spec(HostPlatform::kWindows, "go", {"test", "./..."}),
            (SystemCommandSpec{"go", {"test", "./..."}}));
  // An empty command line still gives something to start: the "empty" verb.
  EXPECT_EQ(system_command_for_argv(HostPlatform::kLinux, {}),
            (SystemCommandSpec{"/usr/bin/env", {"nuvra-system-empty"}}));
  EXPECT_EQ(system_command_for_argv(HostPlatform::kWindows, {"cargo", "build"}),
            (SystemCommandSpec{"cargo", {"build"}}));
  // Only the arguments are compared, since the program is the path of whichever executable runs
  // this test.
  EXPECT_EQ(desktop_system_verb_spec(HostPlatform::kWindows, "empty").arguments,
            std::vector<std::string>{"nuvra-system-empty"});
  EXPECT_EQ(protected_folder_records({{".ssh", "credentials"}}),
            (bj::array{bj::object{{"label", ".ssh"},
                                  {"risk", "dangerous_blocked"},
                                  {"reason", "credentials"},
                                  {"executionSupported", false}}}));
  EXPECT_EQ(host_platform_text(host_platform()), "linux");
}

}  // namespace
}  // namespace nuvra::domain::computer_use
