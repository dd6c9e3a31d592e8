// OpenSSH's sshd on 127.0.0.1 as the database tests' jump host, on an own claimed test port.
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

// sshd with a throw-away host key and configuration, key login for the current user, TCP
// forwarding on; `replace_host_key` swaps the key for a new one (a "changed server").
class SshdTestServer {
 public:
  // Failures are not thrown but kept in `error_`, so a test must look at `error()` before using
  // the server. Each step needs the files of the one before it, and the first failure reported
  // ends the setup.
  SshdTestServer() {
    if (!std::filesystem::exists("/usr/sbin/sshd") ||
        !std::filesystem::exists("/usr/bin/ssh-keygen")) {
      error_ = "no OpenSSH server programs";
      return;
    }
    // A writable array, because mkdtemp replaces the X characters in place with the name it made.
    char pattern[] = "/tmp/nuvra-sshd-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      error_ = "mkdtemp failed";
      return;
    }
    root_ = pattern;
    std::error_code ec;
    std::filesystem::create_directories("/run/sshd", ec);
    const std::string log = (root_ / "log").string();
    // The empty text after -N means no passphrase, so ssh-keygen does not stop to ask for one.
    if (run_logged({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                    (root_ / "client").string()},
                   log) != 0) {
      error_ = "ssh-keygen failed";
      return;
    }
    // The client's public key becomes the whole list of authorized keys, so the key from
    // `client_key()` can sign in.
    std::filesystem::copy_file(root_ / "client.pub", root_ / "authorized_keys", ec);
    if (!make_host_key()) return;
    const passwd* pw = ::getpwuid(::geteuid());
    user_ = pw != nullptr ? pw->pw_name : "root";
    start();
  }
  ~SshdTestServer() {
    // The server is stopped before its directory is removed, as its key, configuration and log are
    // there.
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
    // Removed first so that only the output of this run is read.
    std::filesystem::remove(log, ec);
    (void)run_logged({"/usr/bin/ssh-keygen", "-lf", (root_ / "host.pub").string()}, log);
    std::istringstream words(read_text(log));
    std::string bits, fingerprint;
    // The output begins with the key size and then the fingerprint, as in "256 SHA256:...", so the
    // second word is the one wanted.
    words >> bits >> fingerprint;
    return fingerprint;
  }
  void replace_host_key() {
    stop_process(pid_, SIGTERM);
    // Forgets the stopped process, so its id is not signalled again if making the new key fails.
    pid_ = -1;
    std::error_code ec;
    // ssh-keygen asks before overwriting an existing key, so both old files have to go first.
    std::filesystem::remove(root_ / "host", ec);
    std::filesystem::remove(root_ / "host.pub", ec);
    // Reuses the port, so a client finds the same address with a different host key; the client
    // key and its authorization stay as they were.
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
    // The PID file is the sign that sshd is ready, so one left from an earlier start would end the
    // wait below too soon.
    std::filesystem::remove(root_ / "pid", ec);
    // The temporary stream is closed at the end of this statement, so the configuration is fully
    // written before sshd reads it.
    std::ofstream((root_ / "sshd_config").string())
        << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << (root_ / "host").string()
        << "\nPidFile " << (root_ / "pid").string() << "\nAuthorizedKeysFile "
        << (root_ / "authorized_keys").string()
        << "\nStrictModes no\nUsePAM no\nPermitRootLogin yes\nPasswordAuthentication no\n"
           "KbdInteractiveAuthentication no\nAllowTcpForwarding yes\nLogLevel ERROR\n";
    // -D keeps sshd in the foreground, so `pid_` is the server itself and not a parent that has
    // exited; -e sends its messages to stderr.
    pid_ = spawn_logged({"/usr/sbin/sshd", "-D", "-e", "-f", (root_ / "sshd_config").string()},
                        (root_ / "log").string());
    // Looks up to 100 times at 100 ms intervals, about 10 s in all, before giving up.
    for (int i = 0; i < 100; ++i) {
      if (std::filesystem::exists(root_ / "pid")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    error_ = "sshd did not start: " + read_text(root_ / "log");
  }

  // Stays empty until the directory exists, and the destructor then removes nothing.
  std::filesystem::path root_;
  std::string user_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::optional<std::string> error_;
};

}  // namespace nuvra::domain::connectors::database::testing
