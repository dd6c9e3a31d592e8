// Throw-away MariaDB and OpenSSH servers on 127.0.0.1 for the database tests: fresh data in a
// temporary folder, own claimed test ports (a port-0 pick could be handed to another test
// while the server starts), stopped and removed when the object goes. Each reports why it
// could not start instead of failing the program.
#pragma once

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_ports.h"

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

class MariadbTestServer {
 public:
  static constexpr const char* kReader = "reader";
  static constexpr const char* kWriter = "writer";
  static constexpr const char* kPassword = "maria-test-password-5521";

  MariadbTestServer() {
    if (!std::filesystem::exists("/usr/sbin/mariadbd") ||
        !std::filesystem::exists("/usr/bin/mariadb-install-db")) {
      error_ = "no MariaDB server programs";
      return;
    }
    char pattern[] = "/tmp/nuvra-maria-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      error_ = "mkdtemp failed";
      return;
    }
    root_ = pattern;
    ::chmod(root_.c_str(), 0755);
    const std::string data = (root_ / "data").string();
    std::filesystem::create_directories(data);
    std::string user_arg;
    if (::geteuid() == 0) {
      const passwd* pw = ::getpwnam("mysql");
      if (pw == nullptr) {
        error_ = "no mysql user";
        return;
      }
      ::chown(root_.c_str(), pw->pw_uid, pw->pw_gid);
      ::chown(data.c_str(), pw->pw_uid, pw->pw_gid);
      user_arg = "--user=mysql";
    }
    const std::string log = (root_ / "log").string();
    std::vector<std::string> init = {"/usr/bin/mariadb-install-db", "--no-defaults",
                                     "--datadir=" + data,
                                     "--auth-root-authentication-method=normal", "--skip-test-db"};
    if (!user_arg.empty()) init.push_back(user_arg);
    if (run_logged(init, log) != 0) {
      error_ = "mariadb-install-db failed: " + read_text(log);
      return;
    }
    port_ = ::nuvra::testing::free_loopback_port();
    socket_ = (root_ / "sock").string();
    std::vector<std::string> start = {"/usr/sbin/mariadbd",
                                      "--no-defaults",
                                      "--datadir=" + data,
                                      "--socket=" + socket_,
                                      "--port=" + std::to_string(port_),
                                      "--bind-address=127.0.0.1",
                                      "--skip-log-bin",
                                      "--innodb-buffer-pool-size=16M",
                                      "--pid-file=" + (root_ / "pid").string()};
    if (!user_arg.empty()) start.push_back(user_arg);
    pid_ = spawn_logged(start, log);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      if (admin("SELECT 1").empty()) {
        const std::string setup = admin(
            std::string("CREATE DATABASE erp; CREATE USER 'reader'@'127.0.0.1' IDENTIFIED BY '") +
            kPassword +
            "'; GRANT SELECT ON erp.* TO 'reader'@'127.0.0.1'; CREATE USER "
            "'writer'@'127.0.0.1' IDENTIFIED BY '" +
            kPassword + "'; GRANT ALL PRIVILEGES ON erp.* TO 'writer'@'127.0.0.1';");
        if (!setup.empty()) error_ = "setup failed: " + setup;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    error_ = "the server did not start: " + read_text(log);
  }
  ~MariadbTestServer() {
    stop_process(pid_, SIGTERM);
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  MariadbTestServer(const MariadbTestServer&) = delete;
  MariadbTestServer& operator=(const MariadbTestServer&) = delete;

  const std::optional<std::string>& error() const { return error_; }
  std::uint16_t port() const { return port_; }

  // SQL as root over the socket; the error output, or empty.
  std::string admin(const std::string& sql) const {
    const std::string log = (root_ / "admin.log").string();
    std::error_code ec;
    std::filesystem::remove(log, ec);
    const int rc = run_logged({"/usr/bin/mariadb", "--no-defaults", "-uroot", "--socket=" + socket_,
                               "-N", "-B", "-e", sql},
                              log);
    return rc == 0 ? "" : "exit " + std::to_string(rc) + ": " + read_text(log);
  }
  // The output of a query as root (tab-separated, no header).
  std::string query(const std::string& sql) const {
    const std::string log = (root_ / "query.log").string();
    std::error_code ec;
    std::filesystem::remove(log, ec);
    (void)run_logged({"/usr/bin/mariadb", "--no-defaults", "-uroot", "--socket=" + socket_, "-N",
                      "-B", "-e", sql},
                     log);
    return read_text(log);
  }

 private:
  std::filesystem::path root_;
  std::string socket_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::optional<std::string> error_;
};

// sshd with a throw-away host key and configuration, key login for the current user, TCP
// forwarding on; `replace_host_key` swaps the key for a new one (a "changed server").
class SshdTestServer {
 public:
  SshdTestServer() {
    if (!std::filesystem::exists("/usr/sbin/sshd") ||
        !std::filesystem::exists("/usr/bin/ssh-keygen")) {
      error_ = "no OpenSSH server programs";
      return;
    }
    char pattern[] = "/tmp/nuvra-sshd-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      error_ = "mkdtemp failed";
      return;
    }
    root_ = pattern;
    std::error_code ec;
    std::filesystem::create_directories("/run/sshd", ec);
    const std::string log = (root_ / "log").string();
    if (run_logged({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                    (root_ / "client").string()},
                   log) != 0) {
      error_ = "ssh-keygen failed";
      return;
    }
    std::filesystem::copy_file(root_ / "client.pub", root_ / "authorized_keys", ec);
    if (!make_host_key()) return;
    const passwd* pw = ::getpwuid(::geteuid());
    user_ = pw != nullptr ? pw->pw_name : "root";
    start();
  }
  ~SshdTestServer() {
    stop_process(pid_, SIGTERM);
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }

  const std::optional<std::string>& error() const { return error_; }
  std::uint16_t port() const { return port_; }
  const std::string& user() const { return user_; }
  std::string client_key() const { return read_text(root_ / "client"); }
  // The fingerprint as ssh-keygen -lf prints it.
  std::string host_fingerprint() const {
    const std::string log = (root_ / "fp.log").string();
    std::error_code ec;
    std::filesystem::remove(log, ec);
    (void)run_logged({"/usr/bin/ssh-keygen", "-lf", (root_ / "host.pub").string()}, log);
    std::istringstream words(read_text(log));
    std::string bits, fingerprint;
    words >> bits >> fingerprint;
    return fingerprint;
  }
  void replace_host_key() {
    stop_process(pid_, SIGTERM);
    pid_ = -1;
    std::error_code ec;
    std::filesystem::remove(root_ / "host", ec);
    std::filesystem::remove(root_ / "host.pub", ec);
    if (make_host_key()) start(port_);
  }

 private:
  bool make_host_key() {
    if (run_logged({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                    (root_ / "host").string()},
                   (root_ / "log").string()) != 0) {
      error_ = "ssh-keygen failed";
      return false;
    }
    return true;
  }
  void start(std::uint16_t port = 0) {
    if (port == 0) port = ::nuvra::testing::free_loopback_port();
    port_ = port;
    std::error_code ec;
    std::filesystem::remove(root_ / "pid", ec);
    std::ofstream((root_ / "sshd_config").string())
        << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << (root_ / "host").string()
        << "\nPidFile " << (root_ / "pid").string() << "\nAuthorizedKeysFile "
        << (root_ / "authorized_keys").string()
        << "\nStrictModes no\nUsePAM no\nPermitRootLogin yes\nPasswordAuthentication no\n"
           "KbdInteractiveAuthentication no\nAllowTcpForwarding yes\nLogLevel ERROR\n";
    pid_ = spawn_logged({"/usr/sbin/sshd", "-D", "-e", "-f", (root_ / "sshd_config").string()},
                        (root_ / "log").string());
    for (int i = 0; i < 100; ++i) {
      if (std::filesystem::exists(root_ / "pid")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    error_ = "sshd did not start: " + read_text(root_ / "log");
  }

  std::filesystem::path root_;
  std::string user_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::optional<std::string> error_;
};

}  // namespace nuvra::domain::connectors::database::testing
