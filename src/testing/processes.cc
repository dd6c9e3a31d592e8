// Running and reaping child programs in tests.
#include "testing/processes.h"

#include <sys/wait.h>
#include <unistd.h>

namespace nuvra::testing {

void exec_program(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> copy = args;
  std::string path = program;
  std::vector<char*> argv;
  argv.push_back(path.data());
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(path.c_str(), argv.data());
  ::_exit(127);
}

int wait_exit_code(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace nuvra::testing
