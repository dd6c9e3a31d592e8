// A throw-away MariaDB server on 127.0.0.1 for the database tests: fresh data in a temporary
// folder, an own claimed test port (a port-0 pick could be handed to another test while the
// server starts) and socket, a read-only and a writing account; stopped and removed when the
// object goes. It reports why it could not start instead of failing the program.
#pragma once

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "domain/connectors/database/test_servers.h"
#include "testing/test_ports.h"

namespace nuvra::domain::connectors::database::testing {

class MariadbTestServer {
 public:
  static constexpr const char* kReader = "reader";
  static constexpr const char* kWriter = "writer";
  static constexpr const char* kPassword = "maria-test-password-5521";

  // With `tls` the server also takes TLS connections.
  explicit MariadbTestServer(std::optional<ServerTls> tls = std::nullopt) {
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
    // A temporary folder of the server's own: the inherited TMPDIR (the suite's root, say) need
    // not be writable by the user the server drops to, and InnoDB will not start without one.
    const std::string tmp = (root_ / "tmp").string();
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(tmp);
    std::string user_arg;
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
    if (::geteuid() == 0) {
      const passwd* pw = ::getpwnam("mysql");
      if (pw == nullptr) {
        error_ = "no mysql user";
        return;
      }
      for (const std::string& owned : {root_.string(), data, tmp})
        ::chown(owned.c_str(), pw->pw_uid, pw->pw_gid);
      user_arg = "--user=mysql";
      uid = pw->pw_uid;
      gid = pw->pw_gid;
    }
    const std::string log = (root_ / "log").string();
    std::vector<std::string> init = {"/usr/bin/mariadb-install-db",
                                     "--no-defaults",
                                     "--datadir=" + data,
                                     "--tmpdir=" + tmp,
                                     "--auth-root-authentication-method=normal",
                                     "--skip-test-db"};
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
                                      "--tmpdir=" + tmp,
                                      "--socket=" + socket_,
                                      "--port=" + std::to_string(port_),
                                      "--bind-address=127.0.0.1",
                                      "--skip-log-bin",
                                      "--innodb-buffer-pool-size=16M",
                                      "--pid-file=" + (root_ / "pid").string()};
    if (!user_arg.empty()) start.push_back(user_arg);
    if (tls) {
      const auto [cert, key] = write_server_tls(root_, *tls, uid, gid);
      start.push_back("--ssl-cert=" + cert.string());
      start.push_back("--ssl-key=" + key.string());
    }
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

}  // namespace nuvra::domain::connectors::database::testing
