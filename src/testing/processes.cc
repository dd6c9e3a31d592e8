// Running and reaping child programs in tests.
#include "testing/processes.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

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

bool kill_probe_rounds(const std::string& program, const std::string& log_dir, int rounds,
                       unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_ms(5, 400);
  for (int round = 0; round < rounds; ++round) {
    const std::string log = log_dir + "/probe-" + std::to_string(round) + ".log";
    const pid_t probe = spawn_program_logged(program, {}, log);
    if (probe <= 0) return false;
    if (round == 0) {
      // The first round runs until one piece of work is done, so the caller has one to check.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        if (text.str().find("done ") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    }
    ::kill(probe, SIGKILL);
    int status = 0;
    ::waitpid(probe, &status, 0);
  }
  return true;
}

}  // namespace nuvra::testing
