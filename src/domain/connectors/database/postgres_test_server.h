// A throw-away PostgreSQL server on 127.0.0.1 for tests and benchmarks: a fresh cluster in a
// temporary folder, started as the postgres user when running as root, stopped and removed at
// the end. A password login ("nuvra") is set up for the connections under test.
#pragma once

#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "domain/connectors/database/test_servers.h"
#include "testing/test_ports.h"

namespace nuvra::domain::connectors::database::testing {

// Brings up a private PostgreSQL server inside the constructor: it finds the programs, makes a
// temporary folder, runs initdb to its end, then starts the server and polls with real logins
// until one succeeds. A failed step records a message and returns early, so a caller must look at
// error() before using the connection string or the query helpers. The folder, owner ids, port and
// process id are shared state, filled in that order because later steps read them. The destructor
// stops the process before it deletes the folder the process writes to.
class PostgresTestServer {
 public:
  static constexpr const char* kUser = "nuvra";
  static constexpr const char* kPassword = "pg-test-password-7731";

  // With `tls` the server also takes TLS connections.
  explicit PostgresTestServer(std::optional<ServerTls> tls = std::nullopt) {
    const std::string bin = find_bin();
    if (bin.empty()) {
      error_ = "no PostgreSQL server programs";
      return;
    }
    char pattern[] = "/tmp/nuvra-pg-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      error_ = "mkdtemp failed";
      return;
    }
    // mkdtemp has replaced the X's in place, so pattern now holds the real name. Setting root_
    // here also lets the destructor remove the folder when a later step fails.
    root_ = pattern;
    ::chmod(root_.c_str(), 0755);
    // initdb and postgres refuse to run as root, so the postgres account's ids are kept for the
    // spawned programs. Otherwise both stay empty and no file changes owner.
    if (::geteuid() == 0) {
      if (const passwd* pw = ::getpwnam("postgres")) {
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
      } else {
        error_ = "no postgres user";
        return;
      }
      ::chown(root_.c_str(), *uid_, *gid_);
    }
    std::ofstream((root_ / "pw").string()) << kPassword << "\n";
    if (uid_) ::chown((root_ / "pw").c_str(), *uid_, *gid_);
    const std::string data = (root_ / "data").string();
    if (run_and_wait({bin + "/initdb", "-D", data, "-U", kUser, "--auth-local=trust",
                      "--auth-host=scram-sha-256", "--pwfile=" + (root_ / "pw").string(), "-E",
                      "UTF8", "--no-sync"}) != 0) {
      error_ = "initdb failed (see " + (root_ / "log").string() + ")";
      return;
    }
    // Must be set before the first conninfo() call, which reads port_.
    port_ = ::nuvra::testing::free_loopback_port();
    std::vector<std::string> args = {bin + "/postgres",
                                     "-D",
                                     data,
                                     "-k",
                                     root_.string(),
                                     "-c",
                                     "listen_addresses=127.0.0.1",
                                     "-p",
                                     std::to_string(port_),
                                     "-c",
                                     "fsync=off"};
    if (tls) {
      const auto [cert, key] = write_server_tls(root_, *tls, uid_, gid_);
      for (const std::string& setting : {std::string("ssl=on"), "ssl_cert_file=" + cert.string(),
                                         "ssl_key_file=" + key.string()}) {
        args.push_back("-c");
        args.push_back(setting);
      }
    }
    pid_ = start(args);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The process exists before it takes logins, so only a complete login counts as ready.
    // PQfinish is needed after a failed attempt too, because libpq returns an object for it.
    while (std::chrono::steady_clock::now() < until) {
      if (PGconn* c = PQconnectdb(conninfo().c_str()); c != nullptr) {
        const bool up = PQstatus(c) == CONNECTION_OK;
        PQfinish(c);
        if (up) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    error_ = "the server did not start (see " + (root_ / "log").string() + ")";
  }

  ~PostgresTestServer() {
    // The test matters: with the initial -1, kill would address every process the user may signal.
    // SIGINT is PostgreSQL's fast shutdown, which disconnects clients instead of waiting for them.
    if (pid_ > 0) {
      ::kill(pid_, SIGINT);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  PostgresTestServer(const PostgresTestServer&) = delete;
  PostgresTestServer& operator=(const PostgresTestServer&) = delete;

  const std::optional<std::string>& error() const { return error_; }
  // The server's own log, for a test that explains why a setting did not take.
  std::string log_text() const {
    std::ifstream in(root_ / "log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::uint16_t port() const { return port_; }
  std::string conninfo(const std::string& dbname = "postgres") const {
    // sslmode=disable keeps these helper connections in plain text even when the server also
    // offers TLS.
    return "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=" + dbname + " user=" + kUser +
           " password=" + kPassword + " sslmode=disable";
  }

  // Runs SQL as the server's owner in one of its databases; the first error text, or empty.
  std::string exec(const std::string& sql, const std::string& dbname = "postgres") const {
    PGconn* c = PQconnectdb(conninfo(dbname).c_str());
    std::string out;
    if (PQstatus(c) != CONNECTION_OK) {
      out = PQerrorMessage(c);
    } else {
      PGresult* r = PQexec(c, sql.c_str());
      const ExecStatusType s = PQresultStatus(r);
      if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) out = PQresultErrorMessage(r);
      PQclear(r);
    }
    PQfinish(c);
    return out;
  }
  // The first column of the first row of a query, or nothing.
  std::optional<std::string> scalar(const std::string& sql) const {
    PGconn* c = PQconnectdb(conninfo().c_str());
    std::optional<std::string> out;
    if (PQstatus(c) == CONNECTION_OK) {
      PGresult* r = PQexec(c, sql.c_str());
      // libpq returns an empty string for an SQL NULL, so a NULL reads as "" and not as nothing.
      if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) out = PQgetvalue(r, 0, 0);
      PQclear(r);
    }
    PQfinish(c);
    return out;
  }

 private:
  static std::string find_bin() {
    const char* override_dir = std::getenv("NUVRA_TEST_PG_BIN");
    if (override_dir != nullptr && *override_dir) return override_dir;
    std::error_code ec;
    // With the error code a missing folder gives an empty loop, not an exception. The order of
    // entries is unspecified, so with several installed versions whichever comes first is used.
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
      if (std::filesystem::exists(entry.path() / "bin" / "postgres")) {
        return (entry.path() / "bin").string();
      }
    }
    return "";
  }

  pid_t start(const std::vector<std::string>& args) const {
    return spawn_logged(args, (root_ / "log").string(), uid_, gid_);
  }

  int run_and_wait(const std::vector<std::string>& args) const {
    const pid_t pid = start(args);
    int status = 0;
    // A failed start gives a negative pid, which waitpid would take as "any child", so it is
    // tested first. Death by a signal also gives -1.
    if (pid < 0 || ::waitpid(pid, &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::filesystem::path root_;
  std::optional<uid_t> uid_;
  std::optional<gid_t> gid_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::optional<std::string> error_;
};

}  // namespace nuvra::domain::connectors::database::testing
