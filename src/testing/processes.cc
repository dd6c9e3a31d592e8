// Running and reaping child programs in tests.
#include "testing/processes.h"

#include <fcntl.h>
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

pid_t spawn_program_logged(const std::string& program, const std::vector<std::string>& args,
                           const std::string& log) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) ::_exit(127);
  ::dup2(fd, STDOUT_FILENO);
  ::dup2(fd, STDERR_FILENO);
  exec_program(program, args);
}

pid_t spawn_program_logged_in(const std::string& program, const std::vector<std::string>& args,
                              const std::string& log, const std::string& cwd) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
  ::dup2(fd, STDOUT_FILENO);
  ::dup2(fd, STDERR_FILENO);
  exec_program(program, args);
}

int wait_exit_code(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace nuvra::testing
