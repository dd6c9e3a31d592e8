// Process helpers of the throw-away servers the database and mail tests start (beside this
// file: PostgreSQL, MariaDB and OpenSSH's sshd), and a bare loopback listener.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace nuvra::domain::connectors::database::testing {

// Starts a program in a session of its own, as `uid`/`gid` when given, reading `stdin_fd` when
// given; its output goes to `log`.
inline pid_t spawn_logged(const std::vector<std::string>& args, const std::string& log,
                          std::optional<uid_t> uid = std::nullopt,
                          std::optional<gid_t> gid = std::nullopt, int stdin_fd = -1) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setsid();
  if (stdin_fd >= 0) ::dup2(stdin_fd, 0);
  if (gid && ::setgid(*gid) != 0) ::_exit(126);
  if (uid && ::setuid(*uid) != 0) ::_exit(126);
  if (FILE* f = std::fopen(log.c_str(), "a")) {
    ::dup2(::fileno(f), 1);
    ::dup2(::fileno(f), 2);
  }
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

// Runs a program and waits; its exit code, or -1.
inline int run_logged(const std::vector<std::string>& args, const std::string& log) {
  const pid_t pid = spawn_logged(args, log);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A server certificate and its key (PEM) for a server that also takes TLS connections.
struct ServerTls {
  std::string certificate_pem;
  std::string key_pem;
};

// Writes them as "server.crt" and "server.key" into `dir`; the servers refuse a key that
// others may read, so it is the server user's alone. The two paths.
inline std::pair<std::filesystem::path, std::filesystem::path> write_server_tls(
    const std::filesystem::path& dir, const ServerTls& tls, std::optional<uid_t> uid,
    std::optional<gid_t> gid) {
  const std::filesystem::path cert = dir / "server.crt";
  const std::filesystem::path key = dir / "server.key";
  std::ofstream(cert.string()) << tls.certificate_pem;
  std::ofstream(key.string()) << tls.key_pem;
  ::chmod(key.c_str(), 0600);
  if (uid && gid) {
    ::chown(cert.c_str(), *uid, *gid);
    ::chown(key.c_str(), *uid, *gid);
  }
  return {cert, key};
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void stop_process(pid_t pid, int sig) {
  if (pid <= 0) return;
  ::kill(pid, sig);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// A loopback listener on a port of its own; the kernel takes connections into its backlog,
// so a test that never accepts has a server that answers nothing.
class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackListener() { ::close(fd_); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace nuvra::domain::connectors::database::testing
