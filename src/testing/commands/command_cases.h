// The command test runner: a family's exact-text cases as a data file, run in order through
// the command harness against one data directory (in the spirit of sqllogictest and lit).
//
// One directive a line; blank lines and lines starting with `#` are skipped:
//   file <path> <JSON string>    writes the string to <path> under the data directory
//   window <label>               the calling window of the next call (else "main")
//   origin <url>                 the page of the next call (else the program's own call)
//   call <command> [<JSON>]      makes the call; the arguments are "{}" when left out
//   answer <JSON text>           the call answered with exactly this text
//   error <text>                 the call was refused with exactly this text
//   event <name> [<JSON text>]   the call's next emitted event ("null" payload when left out)
//   absent <path>                nothing exists at <path> under the data directory
// Every call is followed by its `answer` or `error`; a call emits exactly the events listed
// after it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "testing/commands/command_harness.h"
#include "testing/test_environment.h"

namespace nuvra::testing {

struct CaseFailure {
  std::string file;
  int line = 0;
  std::string message;
};

// Runs the cases of `file`; each failure names the line of the directive that failed.
std::vector<CaseFailure> run_command_cases(const std::filesystem::path& file,
                                           CommandHarness& harness,
                                           const std::filesystem::path& data_dir);

// A test of a command family: its own data directory and a harness made inside it.
class CommandTest : public TestEnvironment {
 protected:
  void SetUp() override;

  CommandHarness& harness() { return *harness_; }
  CommandOutcome call(std::string command, std::string args = "{}") {
    return harness_->call(std::move(command), std::move(args));
  }
  // Runs a case file; every failure is reported at its file and line.
  void run_cases(const std::filesystem::path& file);

 private:
  std::unique_ptr<CommandHarness> harness_;
};

}  // namespace nuvra::testing
