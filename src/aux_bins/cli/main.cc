// The entry of `nuvra`: one command per process; its exit code ends the process.
#include <csignal>
#include <string>
#include <vector>

#include "aux_bins/cli/cli.h"

int main(int argc, char** argv) {
  // A closed pipe on standard output is reported as a write error, not a death by signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);
  std::vector<std::string> args(argv, argv + argc);
  return nuvra::aux_bins::cli::run_cli_command(args, nuvra::aux_bins::cli::process_io());
}
