// Completion scripts over the real tree: every top-level command and global flag in each of
// the five, and the bash one run by bash itself on typed words.
#include "aux_bins/cli/completions.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <CLI/CLI.hpp>

#include "aux_bins/cli/cli.h"
#include "testing/test_environment.h"

namespace nuvra::aux_bins::cli {
namespace {

// Spelled out by hand instead of read from the tree, so a command that drops out of build_cli_root
// fails the test rather than shortening the list.
const std::vector<std::string> kTopLevel = {
    "ui",       "version",      "login",   "whoami",         "logout",        "doctor",
    "status",   "logs",         "info",    "config",         "completions",   "skills",
    "workflow", "ops",          "opc",     "dashboard",      "provider-auth", "scheduled-tasks",
    "runtime",  "domain-packs", "support", "live-artifacts", "video",         "update"};

TEST(CompletionScripts, EveryShellKnowsEveryCommandAndGlobalFlag) {
  Cli cli;
  const auto root = build_cli_root(cli);
  for (const std::string shell : {"bash", "elvish", "fish", "powershell", "zsh"}) {
    const std::string script = completion_script(*root, shell);
    ASSERT_FALSE(script.empty()) << shell;
    for (const std::string& command : kTopLevel) {
      EXPECT_NE(script.find(command), std::string::npos) << shell << ": " << command;
    }
    // Flags are named without their dashes because the search is for a bare substring, however a
    // shell's script spells the option.
    for (const std::string flag : {"json", "no-color", "verbose", "no-input"}) {
      EXPECT_NE(script.find(flag), std::string::npos) << shell << ": " << flag;
    }
  }
  EXPECT_TRUE(completion_script(*root, "tcsh").empty());
}

// What bash offers for the typed words (the last one being completed).
std::string bash_offers(const std::string& script_path, const std::string& words) {
  // The last typed word is the one being completed: `nuvra --json config s` makes four COMP_WORDS,
  // so COMP_CWORD is 3. The whole program sits in single quotes, so neither the path nor the words
  // may contain one.
  const std::string command = "bash -c 'source " + script_path + "; COMP_WORDS=(" + words +
                              "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _nuvra; echo "
                              "\"${COMPREPLY[*]}\"'";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  if (pipe) ::pclose(pipe);
  // echo ends its line even with no offers; dropping that newline lets "nothing offered" compare
  // equal to an empty string.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(CompletionScripts, BashCompletesWordsAtEveryDepth) {
  testing::TempDir temp;
  Cli cli;
  const auto root = build_cli_root(cli);
  const std::string path = (temp.path() / "nuvra.bash").string();
  // The temporary stream closes at the end of this statement, so the script is on disk before bash
  // sources it.
  std::ofstream(path) << completion_script(*root, "bash");
  struct Case {
    std::string words, offered;
  };
  // `live-artifact` and `workflows` differ from the spellings in kTopLevel, so these rows also
  // check that the script follows other accepted names down to their subcommands.
  const std::vector<Case> cases = {
      {"nuvra con", "config"},
      {"nuvra --json config s", "set"},
      {"nuvra config set a b --dr", "--dry-run"},
      {"nuvra live-artifact del", "delete"},
      {"nuvra workflows run w", "wait"},
      {"nuvra support bundle --o", "--output"},
      {"nuvra zz", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(bash_offers(path, c.words), c.offered) << c.words;
}

}  // namespace
}  // namespace nuvra::aux_bins::cli
