// Throw-away mail servers on 127.0.0.1 for tests: Dovecot (IMAP with STARTTLS and IMAPS) over
// a Maildir the test fills, and aiosmtpd (SMTP with STARTTLS, SMTPS, and one without TLS) that
// keeps what it receives as files. Both use one self-signed certificate for 127.0.0.1, which the
// tests trust through SSL_CERT_FILE.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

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

namespace nuvra::domain::connectors::service::branches::testing {

using database::testing::run_logged;
using database::testing::spawn_logged;

// Runs both servers as child processes around one temporary directory and talks to them through
// files in it. The constructor makes the directory, certificate and ports, then starts the SMTP
// script and, if that worked, Dovecot. A failure is kept in error() instead of being thrown, so a
// test must look there before using a port. Afterwards deliver and flags_of work on the Maildir,
// while received and smtp_events read what the script wrote. The destructor stops the children
// before it removes the directory.
class MailTestServers {
 public:
  // The login name for both servers, and also the name of the account's directory under home,
  // since the Dovecot configuration expands %u to it.
  static constexpr const char* kUser = "ann@example.com";
  static constexpr const char* kImapPassword = "imap-test-pw-40";
  static constexpr const char* kSmtpPassword = "smtp-test-pw-51";

  MailTestServers() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/nuvra-mail-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      error_ = "mkdtemp failed";
      return;
    }
    // Set only once the directory exists; the destructor takes an empty path to mean there is
    // nothing to remove. mkdtemp gives access to the owner alone, so the mode is widened to let
    // the mail user, uid 65534, reach its home below.
    root_ = pattern;
    ::chmod(root_.c_str(), 0755);
    const std::string log = (root_ / "log").string();
    // The address has to be in subjectAltName: MailStream checks a numeric host against the
    // certificate's IP entries, and the common name would not count. "-nodes" leaves the key
    // without a passphrase, so the servers can start unattended.
    if (run_logged({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                    key(), "-out", cert(), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                    "subjectAltName=IP:127.0.0.1"},
                   log) != 0) {
      error_ = "openssl req failed";
      return;
    }
    ::chmod(key().c_str(), 0644);
    // The loop goes over pointers to the members, so each port is stored in the object as it is
    // picked.
    for (std::uint16_t* port : {&imap_starttls_, &imaps_, &smtp_starttls_, &smtps_, &smtp_plain_,
                                &smtps_login_only_, &smtps_no_auth_}) {
      // Claimed test ports: a port-0 pick would be handed out again by the system while the
      // servers below are still starting.
      *port = ::nuvra::testing::free_loopback_port();
    }
    start_smtp();
    // Skipped after an SMTP failure, which also keeps the first error message from being replaced.
    if (!error_) start_imap();
  }

  ~MailTestServers() {
    if (dovecot_ > 0) {
      ::kill(dovecot_, SIGTERM);
      ::waitpid(dovecot_, nullptr, 0);
    }
    if (smtp_stdin_ >= 0) ::close(smtp_stdin_);  // the script ends when its input closes
    if (smtp_ > 0) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      int status = 0;
      // waitpid returns 0 while the script still runs. It gets 20 seconds to stop its servers,
      // looked at every 50 ms, and is then killed and reaped so that no zombie stays behind.
      while (::waitpid(smtp_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
          ::kill(smtp_, SIGKILL);
          ::waitpid(smtp_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    // The error_code overload is used because an exception must not leave a destructor.
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  // A copy would stop the same processes and remove the same directory a second time.
  MailTestServers(const MailTestServers&) = delete;
  MailTestServers& operator=(const MailTestServers&) = delete;

  const std::optional<std::string>& error() const { return error_; }
  std::string cert() const { return (root_ / "cert.pem").string(); }
  std::uint16_t imap_starttls_port() const { return imap_starttls_; }
  std::uint16_t imaps_port() const { return imaps_; }
  std::uint16_t smtp_starttls_port() const { return smtp_starttls_; }
  std::uint16_t smtps_port() const { return smtps_; }
  std::uint16_t smtp_plain_port() const { return smtp_plain_; }
  // TLS from the first byte, offering only AUTH LOGIN, or no mechanism at all.
  std::uint16_t smtps_login_only_port() const { return smtps_login_only_; }
  std::uint16_t smtps_no_auth_port() const { return smtps_no_auth_; }

  // A message in the Maildir of INBOX, its internal date `age` ago.
  void deliver(const std::string& name, const std::string& text, bool seen,
               std::chrono::hours age = std::chrono::hours(1)) const {
    // Messages go into cur rather than new because Maildir keeps flags in the names of files in
    // cur.
    const std::filesystem::path cur = root_ / "home" / kUser / "Maildir" / "cur";
    // The letters after ":2," are the flags. deliver("a", text, true) writes "a.M1.test:2,S", a
    // seen message; with false the name ends at the comma.
    const std::filesystem::path file = cur / (name + ".M1.test:2," + (seen ? "S" : ""));
    // The temporary stream is closed at the end of this statement. The time must be set after
    // that, since a later flush would move it to now.
    std::ofstream(file, std::ios::binary) << text;
    const auto when = std::chrono::system_clock::now() - age;
    // Dovecot takes a Maildir message's internal date from the file's modification time.
    const time_t t = std::chrono::system_clock::to_time_t(when);
    utimbuf times{t, t};
    ::utime(file.c_str(), &times);
    ::chown(file.c_str(), 65534, 65534);
  }
  // The flag letters of a delivered message as Dovecot keeps them now.
  std::string flags_of(const std::string& name) const {
    // With an error code, a directory that cannot be opened yields an empty loop and so "?", the
    // same answer as for an unknown message.
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator(root_ / "home" / kUser / "Maildir" / "cur", ec)) {
      const std::string file = entry.path().filename().string();
      // The dot in the prefix keeps "a" from matching a message called "ab". The 3 skips ":2,", so
      // "a.M1.test:2,FS" gives "FS".
      if (file.starts_with(name + ".")) return file.substr(file.find(":2,") + 3);
    }
    return "?";
  }
  // The messages the SMTP server accepted, oldest first.
  std::vector<std::string> received() const {
    std::vector<std::string> out;
    // The script numbers files from 1 without gaps, so the first missing number ends the list. It
    // writes each under a .tmp name and renames it, so a half-written message is not picked up
    // here.
    for (int i = 1;; ++i) {
      std::ifstream in(root_ / "inbox" / (std::to_string(i) + ".eml"), std::ios::binary);
      if (!in) break;
      std::stringstream text;
      text << in.rdbuf();
      out.push_back(text.str());
    }
    return out;
  }
  // "auth ok", "auth refused" and "dropped" lines of the SMTP server.
  std::string smtp_events() const {
    // Before the first event the file does not exist, and the result is then an empty string.
    std::ifstream in(root_ / "events");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string key() const { return (root_ / "key.pem").string(); }

  void start_smtp() {
    const std::filesystem::path script = root_ / "smtp_server.py";
    std::ofstream(script) << kScript;
    // The script reads its standard input from this pipe and treats end of input as the signal to
    // stop. This process keeps the write end open for as long as the servers are needed.
    int fds[2];
    // Close-on-exec keeps the write end out of the children. If Dovecot, started later, inherited
    // it, closing it here would not end the script's input.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      return;
    }
    // The order of the arguments is a contract with the script, which unpacks sys.argv by
    // position: nine values first, then the login-only and no-auth ports.
    smtp_ = spawn_logged(
        {"/usr/bin/python3", script.string(), root_.string(), cert(), key(),
         std::to_string(smtp_starttls_), std::to_string(smtps_), std::to_string(smtp_plain_), kUser,
         kSmtpPassword,
         // The account also takes its IMAP password, as one mailbox that signs
         // in to both servers with the same password does.
         kImapPassword, std::to_string(smtps_login_only_), std::to_string(smtps_no_auth_)},
        (root_ / "smtp.log").string(), std::nullopt, std::nullopt, fds[0]);
    ::close(fds[0]);
    smtp_stdin_ = fds[1];
    // The script creates this file only after all of its controllers have started, so every SMTP
    // port is accepting by then.
    if (!wait_for(root_ / "ready")) error_ = "aiosmtpd did not start (see smtp.log)";
  }

  void start_imap() {
    const std::filesystem::path maildir = root_ / "home" / kUser / "Maildir";
    for (const char* sub : {"cur", "new", "tmp"})
      std::filesystem::create_directories(maildir / sub);
    // In Maildir layout a folder is a directory with a leading dot, so this one shows up over IMAP
    // as "Archive".
    std::filesystem::create_directories(maildir / ".Archive" / "cur");
    for (const char* dir : {"run", "state"}) std::filesystem::create_directories(root_ / dir);
    // Runs after the directories are made, because the recursive change covers only what exists.
    // Dovecot's mail process runs as 65534 and must be able to rename files there when flags
    // change.
    run_logged({"/bin/chown", "-R", "65534:65534", (root_ / "home").string()},
               (root_ / "log").string());
    std::ofstream(root_ / "passwd") << kUser << ":{PLAIN}" << kImapPassword << "\n";
    const std::string r = root_.string();
    // The file is complete when this statement ends, before Dovecot is started. TLS is required
    // and plaintext sign-in is off, so on the STARTTLS port a client has to upgrade before it can
    // log in.
    std::ofstream(root_ / "dovecot.conf")
        << "base_dir = " << r << "/run\nstate_dir = " << r << "/state\nlog_path = " << r
        << "/dovecot.log\nprotocols = imap\nlisten = 127.0.0.1\nssl = required\n"
        << "ssl_cert = <" << cert() << "\nssl_key = <" << key() << "\n"
        << "disable_plaintext_auth = yes\nauth_mechanisms = plain login\nfirst_valid_uid = 1\n"
        << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " << r
        << "/passwd\n}\nuserdb {\n  driver = static\n  args = uid=65534 gid=65534 home=" << r
        << "/home/%u\n}\nmail_location = maildir:~/Maildir\n"
        << "service anvil {\n  chroot =\n}\nservice imap-login {\n  chroot =\n"
        << "  inet_listener imap {\n    address = 127.0.0.1\n    port = " << imap_starttls_
        << "\n  }\n  inet_listener imaps {\n    address = 127.0.0.1\n    port = " << imaps_
        << "\n    ssl = yes\n  }\n}\n";
    // "-F" keeps Dovecot in the foreground. Otherwise the started process would fork and exit, and
    // the destructor would hold the id of a process already gone.
    dovecot_ = spawn_logged({"/usr/sbin/dovecot", "-F", "-c", r + "/dovecot.conf"},
                            (root_ / "dovecot.out").string());
    // Up when the IMAPS port takes connections.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(imaps_);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // Completing the TCP connect is enough; the probe closes at once without a TLS handshake. It
      // is repeated every 100 ms for up to 60 seconds.
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    error_ = "dovecot did not start (see dovecot.log)";
  }

  // Polls every 100 ms and gives up after 60 seconds. It tests only that the file exists, so a
  // file waited for must appear once the work it announces is done.
  static bool wait_for(const std::filesystem::path& file) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      if (std::filesystem::exists(file)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // The recipient's address picks the outcome. A name starting with "reject" is refused at RCPT
  // with 550, "refuse" fails after the data with 554, and "drop" cuts the connection without a
  // reply. Other mail is stored with an X-Envelope-To line in front, so a test can see the
  // envelope recipients, Bcc ones included. Each of the five controllers offers a different mix of
  // TLS and sign-in mechanisms.
  static constexpr const char* kScript = R"PY(
import os, ssl, sys
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

root, cert, key, starttls_port, implicit_port, plain_port, user, password, also = sys.argv[1:10]
login_only_port, no_auth_port = sys.argv[10:12]
count = [0]

def log(line):
    with open(os.path.join(root, "events"), "a") as f:
        f.write(line + "\n")

def authenticator(server, session, envelope, mechanism, auth_data):
    ok = (isinstance(auth_data, LoginPassword) and auth_data.login == user.encode()
          and auth_data.password in (password.encode(), also.encode()))
    log("auth " + ("ok" if ok else "refused"))
    return AuthResult(success=ok, handled=False)

class Handler:
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith("reject"):
            return "550 5.1.1 No such user"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if any(r.startswith("drop") for r in envelope.rcpt_tos):
            log("dropped")
            server.transport.abort()
            return "250 OK"
        if any(r.startswith("refuse") for r in envelope.rcpt_tos):
            return "554 5.6.0 Message refused"
        count[0] += 1
        path = os.path.join(root, "inbox", "%d.eml" % count[0])
        with open(path + ".tmp", "wb") as f:
            f.write(b"X-Envelope-To: " + ",".join(envelope.rcpt_tos).encode() + b"\r\n")
            f.write(envelope.original_content)
        os.rename(path + ".tmp", path)
        return "250 2.0.0 Ok: queued as Q%d" % count[0]

ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
ctx.load_cert_chain(cert, key)
os.makedirs(os.path.join(root, "inbox"), exist_ok=True)
# A loaded machine starts seven servers slowly; the default 5 s readiness wait is too short.
common = dict(hostname="127.0.0.1", authenticator=authenticator, auth_required=True,
              ready_timeout=60)
servers = [
    Controller(Handler(), port=int(starttls_port), tls_context=ctx, require_starttls=True,
               auth_require_tls=True, **common),
    Controller(Handler(), port=int(implicit_port), ssl_context=ctx, auth_require_tls=False,
               **common),
    Controller(Handler(), port=int(plain_port), auth_require_tls=False, **common),
    Controller(Handler(), port=int(login_only_port), ssl_context=ctx, auth_require_tls=False,
               auth_exclude_mechanism=["PLAIN"], **common),
    Controller(Handler(), port=int(no_auth_port), ssl_context=ctx, auth_require_tls=False,
               auth_exclude_mechanism=["PLAIN", "LOGIN"], **common),
]
for s in servers:
    s.start()
open(os.path.join(root, "ready"), "w").close()
try:
    sys.stdin.read()
finally:
    for s in servers:
        s.stop()
)PY";

  std::filesystem::path root_;
  std::uint16_t imap_starttls_ = 0;
  std::uint16_t imaps_ = 0;
  std::uint16_t smtp_starttls_ = 0;
  std::uint16_t smtps_ = 0;
  std::uint16_t smtp_plain_ = 0;
  std::uint16_t smtps_login_only_ = 0;
  std::uint16_t smtps_no_auth_ = 0;
  // Negative until the process is started; the destructor signals and reaps only ids above 0, so a
  // setup that stopped early is cleaned up the same way.
  pid_t smtp_ = -1;
  int smtp_stdin_ = -1;
  pid_t dovecot_ = -1;
  // Empty means that both servers came up.
  std::optional<std::string> error_;
};

}  // namespace nuvra::domain::connectors::service::branches::testing
