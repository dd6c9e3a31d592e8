// The desktop's answers to its command line: which arguments print and end, and which start the
// program.
#include "main/command_line.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nuvra::desktop {
namespace {

// Runs a table of command lines through answer_command_line and checks whether each one starts the
// program or prints and ends. The test body puts a program name before the row's arguments, then
// branches on the sign of the expected exit code. A negative code demands an empty answer and ends
// the test there; otherwise the exit code and a piece of the printed text are compared. New
// behaviour is covered by adding a row, without touching the body.
struct LineCase {
  std::string name;
  std::vector<std::string> args;
  // -1: the program starts (no answer).
  int exit_code;
  // Read only when an answer is expected; rows that start the program return before this is looked
  // at.
  std::string out_contains;
  // GoogleTest finds this by argument-dependent lookup and prints the row's name in failure
  // messages instead of the raw bytes of the struct.
  friend void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }
};

class CommandLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(CommandLineTest, AnswersOrStarts) {
  const LineCase& c = GetParam();
  // The arguments go in as main would see them, program name first, so the row "help" becomes
  // {"nuvra_desktop", "--help"}.
  std::vector<std::string> args = {"nuvra_desktop"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  auto answer = answer_command_line(args);
  if (c.exit_code < 0) {
    // The streamed part is evaluated only when the check fails, which is when an answer exists, so
    // the dereference never touches an empty optional.
    EXPECT_FALSE(answer) << answer->out;
    return;
  }
  // ASSERT rather than EXPECT: it leaves the test at once, and the lines below dereference the
  // answer.
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->exit_code, c.exit_code);
  EXPECT_NE(answer->out.find(c.out_contains), std::string::npos) << answer->out;
}

// Each row's name becomes the test's suffix, so names must be unique and use only letters, digits
// and underscores. The version rows spell out the number and its newline, so they must change
// together with kProductVersion.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineTest,
    ::testing::Values(
        LineCase{"nothing", {}, -1, ""},
        LineCase{"product_link_and_path", {"nuvra://workspace/chat", "/tmp/a b.txt"}, -1, ""},
        LineCase{"launch_flags", {"--nuvra-launch-at-login", "--nuvra-background-work"}, -1, ""},
        LineCase{"payload_mode_with_options",
                 {"--prepare-runtime-payload", "--json", "--source", "msi"},
                 -1,
                 ""},
        LineCase{"joined_source", {"--prepare-runtime-payload", "--source=msi"}, -1, ""},
        // A value is never judged as a flag, whatever it looks like.
        LineCase{"value_that_looks_like_a_flag",
                 {"--prepare-runtime-payload", "--source", "-x"},
                 -1,
                 ""},
        LineCase{"value_that_reads_like_help", {"--standin-ipc", "--help"}, -1, ""},
        LineCase{"test_channel", {"--standin-ipc", "/tmp/s.sock"}, -1, ""},
        LineCase{"quiesce_options",
                 {"--quiesce-update-helpers", "--install-dir", "/opt/n",
                  "--cleanup-bundled-runtime-archives"},
                 -1,
                 ""},
        // Any other argument starts the program: the start reads only the exact flags it knows.
        LineCase{"unknown_flag", {"--bogus-flag"}, -1, ""},
        LineCase{"unknown_short_flag_after_a_link", {"nuvra://x", "-q"}, -1, ""},
        LineCase{"flag_with_a_value_joined", {"--nuvra-launch-at-login=1"}, -1, ""},
        LineCase{"flag_in_capitals", {"--JSON"}, -1, ""},
        LineCase{"joined_flag_beside_a_mode",
                 {"--nuvra-scheduled-tasks-daemon=1", "--prepare-gateway-daemon"},
                 -1,
                 ""},
        LineCase{"help", {"--help"}, 0, "Usage: nuvra_desktop"},
        LineCase{"short_help", {"-h"}, 0, "--prepare-runtime-payload"},
        LineCase{
            "help_beats_a_mode", {"--nuvra-scheduled-tasks-daemon", "--help"}, 0, "NUVRA_DATA_DIR"},
        LineCase{"help_beside_an_unknown_flag", {"--bogus-flag", "--help"}, 0, "Usage:"},
        LineCase{"version", {"--version"}, 0, "nuvra_desktop 2.9.30\n"},
        LineCase{"short_version", {"-V"}, 0, "nuvra_desktop 2.9.30\n"},
        LineCase{"version_after_an_install_folder",
                 {"--install-dir", "/opt/n", "-V"},
                 0,
                 "nuvra_desktop 2.9.30\n"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace nuvra::desktop
