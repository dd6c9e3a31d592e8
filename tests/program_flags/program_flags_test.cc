// The three programs on their command lines alone, under a fresh home with no data directory
// named: "--help" and "--version" answer on standard output with 0, nuvra refuses an unknown
// flag on standard error with 2 (tavrel and the desktop ignore one and start; their own process
// tests show that), and none of them starts, creates the default data directory or writes
// anything under the home or the working folder.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/processes.h"
#include "testing/test_environment.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct ProgramRun {
  int exit_code = -1;  // -1: still running after the limit (it started), then killed
  std::string out;
  std::string err;
};

enum class Match { kExact, kStartsWith, kContains };

struct FlagCase {
  std::string name;
  std::string program;
  std::vector<std::string> args;
  int exit_code;
  std::string out;
  Match out_match;
  std::string err;
  Match err_match;
  friend void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }
};

bool matches(const std::string& text, const std::string& wanted, Match how) {
  switch (how) {
    case Match::kExact:
      return text == wanted;
    case Match::kStartsWith:
      return text.starts_with(wanted);
    case Match::kContains:
      return text.find(wanted) != std::string::npos;
  }
  return false;
}

// Every path under `root`, for the message when something was written.
std::string listing(const fs::path& root) {
  std::string all;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    all += it->path().string() + "\n";
  }
  return all;
}

class ProgramFlagsTest : public nuvra::testing::TestEnvironment,
                         public ::testing::WithParamInterface<FlagCase> {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    home_ = temp_path() / "home";
    cwd_ = temp_path() / "cwd";
    fs::create_directories(home_);
    fs::create_directories(cwd_);
  }

  // The program as a person starts it: nothing but HOME tells it where things are.
  ProgramRun run(const std::string& program, const std::vector<std::string>& args) {
    const fs::path out = temp_path() / "out.txt";
    const fs::path err = temp_path() / "err.txt";
    // A program that starts after all must not take the user's port.
    const nuvra::testing::PreparedExec exec(
        program, args, {{"HOME", home_.string()}, {"TAVREL_BIND", "127.0.0.1:0"}},
        {"NUVRA_DATA_DIR", "NUVRA_WORK_ROOT", "NUVRA_STANDIN_ROOT", "TESSAROLY_MANAGER_DIR",
         "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "DISPLAY",
         "WAYLAND_DISPLAY"});
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(cwd_.c_str()) != 0) ::_exit(126);
      const int in = ::open("/dev/null", O_RDONLY);
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(in, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      exec.run();
    }
    ProgramRun r;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        status = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (status != -1) {
      r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    r.out = nuvra::testing::read_file(out);
    r.err = nuvra::testing::read_file(err);
    return r;
  }

  fs::path home_;
  fs::path cwd_;
};

TEST_P(ProgramFlagsTest, AnswersWithoutStartingOrWriting) {
  const FlagCase& c = GetParam();
  const ProgramRun r = run(c.program, c.args);
  EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
  EXPECT_TRUE(matches(r.out, c.out, c.out_match)) << "standard output:\n" << r.out;
  EXPECT_TRUE(matches(r.err, c.err, c.err_match)) << "standard error:\n" << r.err;
  EXPECT_TRUE(fs::is_empty(home_)) << listing(home_);
  EXPECT_TRUE(fs::is_empty(cwd_)) << listing(cwd_);
}

const std::string kDesktop = NUVRA_DESKTOP_PROGRAM;
const std::string kTavrel = NUVRA_TAVREL_PROGRAM;
const std::string kCli = NUVRA_CLI_PROGRAM;
constexpr Match kExact = Match::kExact;
constexpr Match kStarts = Match::kStartsWith;
constexpr Match kHas = Match::kContains;

INSTANTIATE_TEST_SUITE_P(
    Programs, ProgramFlagsTest,
    ::testing::Values(
        FlagCase{"desktop_help", kDesktop, {"--help"}, 0, "Usage: nuvra_desktop", kStarts, "",
                 kExact},
        FlagCase{"desktop_short_help", kDesktop, {"-h"}, 0, "--nuvra-scheduled-tasks-daemon",
                 kHas, "", kExact},
        FlagCase{"desktop_help_with_a_mode", kDesktop, {"--prepare-runtime-payload", "--help"},
                 0, "Usage: nuvra_desktop", kStarts, "", kExact},
        FlagCase{"desktop_version", kDesktop, {"--version"}, 0, "nuvra_desktop 2.9.30\n", kExact,
                 "", kExact},
        // An unknown flag beside help is no reason to start.
        FlagCase{"desktop_help_beside_an_unknown_flag", kDesktop, {"--bogus-flag", "--help"}, 0,
                 "Usage: nuvra_desktop", kStarts, "", kExact},
        FlagCase{"desktop_version_beside_a_joined_flag", kDesktop,
                 {"--nuvra-launch-at-login=1", "-V"}, 0, "nuvra_desktop 2.9.30\n", kExact, "",
                 kExact},
        FlagCase{"tavrel_help", kTavrel, {"--help"}, 0, "Usage: tavrel", kStarts, "", kExact},
        FlagCase{"tavrel_short_help", kTavrel, {"-h"}, 0, "TAVREL_BIND", kHas, "", kExact},
        FlagCase{"tavrel_version", kTavrel, {"--version"}, 0, "tavrel 2.9.30\n", kExact, "",
                 kExact},
        FlagCase{"tavrel_version_beside_an_unknown_flag", kTavrel, {"--port", "9000", "-V"}, 0,
                 "tavrel 2.9.30\n", kExact, "", kExact},
        FlagCase{"nuvra_help", kCli, {"--help"}, 0, "Usage: nuvra", kHas, "", kExact},
        FlagCase{"nuvra_version", kCli, {"--version"}, 0, "nuvra 2.9.30\n", kExact, "", kExact},
        FlagCase{"nuvra_unknown_flag", kCli, {"--bogus-flag"}, 2, "", kExact, "--bogus-flag",
                 kHas},
        FlagCase{"nuvra_unknown_flag_of_a_command", kCli, {"info", "--bogus-flag"}, 2, "",
                 kExact, "--bogus-flag", kHas},
        // A family named without its subcommand lists the ones it has.
        FlagCase{"nuvra_missing_subcommand", kCli, {"skills"}, 2, "", kExact,
                 "A subcommand is required: one of list", kHas},
        FlagCase{"nuvra_config_missing_subcommand", kCli, {"config"}, 2, "", kExact,
                 "A subcommand is required: one of ", kHas}),
    [](const auto& info) { return info.param.name; });

}  // namespace
