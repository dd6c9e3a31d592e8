// The entry of `nuvra`: one command per process; its exit code ends the process.
#include <csignal>
#include <string>
#include <vector>

#include "aux_bins/cli/cli.h"
#include "platform/session_bus.h"
#include "utils/runtime.h"

int main(int argc, char** argv) {
  // A closed pipe on standard output is reported as a write error, not a death by signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);
  // Opening a link or a file through GIO, or a notification, must not leave a session bus behind.
  nuvra::platform::keep_from_starting_a_session_bus();
  std::vector<std::string> args(argv, argv + argc);
  const int code = nuvra::aux_bins::cli::run_cli_command(args, nuvra::aux_bins::cli::process_io());
  // Work a command left on the shared runtime (the scheduled-task daemon's rounds) ends here,
  // before the exit destroys the statics it reads; a runtime never started is left alone.
  nuvra::runtime::Runtime::shared().stop();
  return code;
}
