// The tavrel program: the loopback manager service.
#include <cstdio>
#include <string>
#include <vector>

#include "aux_bins/tavrel/command_line.h"
#include "aux_bins/tavrel/startup.h"
#include "platform/session_bus.h"

int main(int argc, char** argv) {
  // Opening a link or a file through GIO must not leave a session bus behind.
  nuvra::platform::keep_from_starting_a_session_bus();
  std::vector<std::string> args(argv, argv + argc);
  if (auto answer = nuvra::tavrel::answer_command_line(args)) {
    std::fputs(answer->out.c_str(), stdout);
    return answer->exit_code;
  }
  nuvra::tavrel::run_tavrel_service(args);
}
