// Starts the built `nuvra` as a child with piped (or pseudo-terminal) standard streams.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include "testing/processes.h"
#include "utils/json_reader.h"

namespace nuvra_cli_test {

struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

struct Env {
  std::map<std::string, std::string> set;
  std::vector<std::string> unset;
};

// Made before the fork: the child only execs.
inline nuvra::testing::PreparedExec nuvra_exec(const std::vector<std::string>& args, const Env& env) {
  return nuvra::testing::PreparedExec(NUVRA_CLI_PATH, args, env.set, env.unset);
}

inline int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// A running nuvra with three pipes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args, const Env& env = {}) {
    const nuvra::testing::PreparedExec exec = nuvra_exec(args, env);
    int in[2], out[2], err[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
      exec.run();
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    ::signal(SIGPIPE, SIG_IGN);
  }
  ~Child() {
    close_stdin();
    close_stdout();
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      wait_exit(pid_);
    }
    if (err_ >= 0) ::close(err_);
  }

  int pid() const { return pid_; }

  bool write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  void close_stdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  void close_stdout() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

  // The next line of standard output without its "\n", or nothing after `timeout`/at EOF.
  std::optional<std::string> read_line(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (auto nl = out_buf_.find('\n'); nl != std::string::npos) {
        std::string line = out_buf_.substr(0, nl);
        out_buf_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_ < 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      out_buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Closes standard input, reads both streams to their ends and waits.
  Outcome finish() {
    close_stdin();
    Outcome outcome;
    outcome.out = out_buf_;
    out_buf_.clear();
    while (out_ >= 0 || err_ >= 0) {
      std::vector<pollfd> fds;
      if (out_ >= 0) fds.push_back({out_, POLLIN, 0});
      if (err_ >= 0) fds.push_back({err_, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 10000);
      for (const pollfd& p : fds) {
        if (p.revents == 0) continue;
        char chunk[4096];
        const ssize_t n = ::read(p.fd, chunk, sizeof chunk);
        std::string& target = p.fd == out_ ? outcome.out : outcome.err;
        if (n > 0) {
          target.append(chunk, static_cast<std::size_t>(n));
        } else {
          ::close(p.fd);
          (p.fd == out_ ? out_ : err_) = -1;
        }
      }
    }
    outcome.exit_code = wait_exit(pid_);
    waited_ = true;
    return outcome;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_buf_;
  bool waited_ = false;
};

// The JSON document a command printed (a test failure, and null, when it is not JSON).
inline boost::json::value json_of(const std::string& text) {
  auto v = nuvra::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : boost::json::value();
}

// The "error"."code" of a JSON error report, empty when there is none.
inline std::string error_code(const Outcome& r) {
  auto v = nuvra::json::parse(r.err);
  if (!v || !v->is_object() || !v->as_object().contains("error")) return "";
  return std::string(v->at("error").at("code").as_string());
}

inline Outcome run_nuvra(const std::vector<std::string>& args, const std::string& input = {},
                         const Env& env = {}) {
  Child child(args, env);
  child.write(input);
  return child.finish();
}

// Runs nuvra on a pseudo-terminal (standard input, output and error all on it) and returns
// everything it wrote there.
inline Outcome run_on_pty(const std::vector<std::string>& args, const Env& env = {}) {
  int master = -1;
  winsize size{};
  size.ws_col = 120;
  size.ws_row = 40;
  const nuvra::testing::PreparedExec exec = nuvra_exec(args, env);
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) exec.run();
  Outcome outcome;
  char chunk[4096];
  while (true) {
    const ssize_t n = ::read(master, chunk, sizeof chunk);
    if (n <= 0) break;  // EIO once the child has gone
    outcome.out.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(master);
  outcome.exit_code = wait_exit(pid);
  return outcome;
}

}  // namespace nuvra_cli_test
