// A LAN node for tests: TLS 1.3 on 127.0.0.1 with a fresh self-signed certificate for
// "node.lan" and 127.0.0.1, one connection at a time, each request line answered by the
// script's reply line. An empty reply closes the connection; "hang" answers nothing.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "commands/cloud_account/cloud_account.h"
#include "commands/sandbox/lan/lan_transport.h"
#include "utils/hash.h"
#include "utils/json_reader.h"

namespace nuvra::commands::sandbox::testing {

// The owner that open_session pins; its fields must equal those of the account document a test
// writes.
inline const LanOwner kOwner{"gen-3", "acct-1", "dev-9"};

inline std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Owns both pointers, so it is passed round by unique_ptr and not copied. The two free functions
// accept null, which covers a half-built object.
struct TestCertificate {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string der;
  ~TestCertificate() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// `not_after_seconds` from now; negative for one whose validity has ended.
inline std::unique_ptr<TestCertificate> make_test_certificate(long not_after_seconds = 86400) {
  auto out = std::make_unique<TestCertificate>();
  out->key = EVP_EC_gen("P-256");
  out->cert = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, the version that allows the extension
  // added below.
  X509_set_version(out->cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(out->cert), 7);
  // Starts two hours back, so an end of -3600 still gives a proper window, one that closed an hour
  // ago.
  X509_gmtime_adj(X509_getm_notBefore(out->cert), -7200);
  X509_gmtime_adj(X509_getm_notAfter(out->cert), not_after_seconds);
  X509_set_pubkey(out->cert, out->key);
  X509_NAME* name = X509_get_subject_name(out->cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("node.lan"), -1, -1, 0);
  // Issuer and subject are the same name, as a self-signed certificate needs.
  X509_set_issuer_name(out->cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, out->cert, out->cert, nullptr, nullptr, 0);
  // Lists both the name and the address, so a client may check against either.
  X509_EXTENSION* ext =
      X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:node.lan,IP:127.0.0.1");
  X509_add_ext(out->cert, ext, -1);
  X509_EXTENSION_free(ext);
  // Signing comes last because the signature covers every field set above.
  X509_sign(out->cert, out->key, EVP_sha256());
  unsigned char* der = nullptr;
  // With a null pointer passed in, i2d_X509 allocates the buffer itself, hence the OPENSSL_free
  // after the copy.
  const int n = i2d_X509(out->cert, &der);
  out->der.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

// A verified device sign-in of account "acct-1" on device "dev-9" whose cloud is `origin`; the
// owner it makes.
inline LanOwner sign_in_lan_device(const std::string& origin) {
  commands::cloud_account::CloudAccountSettings s;
  s.verified = true;
  s.api_key = std::string(cloud_device_api_key_prefix()) + "device-key-1";
  s.cloud_base_url = origin;
  s.account_id = "acct-1";
  s.device_id = "dev-9";
  s.access_status = "active";
  // The far-off times keep the device session from running out during a test.
  s.device_session = domain::connectors::records::CloudDeviceSession{
      std::string(cloud_device_refresh_token_prefix()) + "refresh-1",
      "2090-01-01T00:00:00+00:00", "2090-01-01T00:00:00+00:00", std::nullopt};
  // A failed save gives an owner with empty fields.
  if (!commands::cloud_account::save_cloud_account_with_credentials(s)) return {};
  // The login generation is read back from the stored document, so the returned owner matches what
  // was saved.
  return LanOwner{commands::cloud_account::read_cloud_account_document().owner_login_generation,
                  "acct-1", "dev-9"};
}

// One background thread accepts, reads and answers, and the script runs on it. Tests read the
// port, which is fixed before the thread starts, the atomic connection count, and a copy of the
// requests made under the mutex.
class TestNode {
 public:
  using Script = std::function<std::string(const boost::json::object& request)>;

  explicit TestNode(Script script, std::unique_ptr<TestCertificate> cert = make_test_certificate())
      : script_(std::move(script)), cert_(std::move(cert)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert_->cert);
    SSL_CTX_use_PrivateKey(ctx_, cert_->key);
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 8);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    // No port was set before bind, so the system picked a free one and getsockname reports it.
    // Several nodes can therefore run side by side.
    port_ = ntohs(address.sin_port);
    // Started last, because serve() uses the listener and the TLS context at once.
    thread_ = std::thread([this] { serve(); });
  }
  ~TestNode() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    // The listener is closed and the context freed only after the join, since the thread may still
    // be using both.
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }

  std::uint16_t port() const { return port_; }
  Node node() const {
    // The host is a made-up name, so tests connect through addresses() and skip the lookup. The
    // certificate given here is the one the client pins.
    return Node{.organization_id = "org-1",
                .organization_name = "Org",
                .node_id = "node-7",
                .host = "node.lan",
                .port = port_,
                .tls_server_name = "node.lan",
                .tls_cert_der_base64 = base64_encode(cert_->der)};
  }
  std::vector<sockaddr_storage> addresses() const {
    sockaddr_storage s{};
    auto* in = reinterpret_cast<sockaddr_in*>(&s);
    in->sin_family = AF_INET;
    in->sin_port = htons(port_);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return {s};
  }
  std::vector<boost::json::object> requests() const {
    // The node's thread may be adding a request at the same moment.
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int connections() const { return connections_; }

 private:
  void serve() {
    // A client that hangs up under a reply fails the write instead of ending the test program.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // Blocks the signal for this thread alone; the rest of the test program keeps its own setting.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      // The 50 ms limit is how often an idle node looks at stop_.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      // Counted before the handshake, so a client that refuses the certificate counts as well.
      ++connections_;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      // A client that gives up mid-handshake must not hold the node.
      timeval limit{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      const int acc = SSL_accept(ssl);
      if (acc == 1) talk(ssl, fd);
      SSL_free(ssl);
      ::close(fd);
    }
  }
  void talk(SSL* ssl, int fd) {
    std::string pending;
    char chunk[4096];
    while (!stop_) {
      std::size_t lf;
      while ((lf = pending.find('\n')) == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        // Bytes already decrypted inside the TLS object do not make the socket readable; polling
        // without this check could stall on a line that has already arrived.
        if (SSL_pending(ssl) == 0 && ::poll(&p, 1, 50) <= 0) {
          if (stop_) return;
          continue;
        }
        const int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) return;
        pending.append(chunk, static_cast<std::size_t>(n));
      }
      const std::string line = pending.substr(0, lf);
      // Anything after the newline stays for the next round.
      pending.erase(0, lf + 1);
      auto parsed = json::parse(line);
      // A line that is not a JSON object is recorded as an empty one and still goes to the script.
      boost::json::object request = parsed && parsed->is_object() ? parsed->get_object()
                                                                  : boost::json::object{};
      {
        // Recorded before the reply is sent, so a test that has its answer also finds the request.
        // The lock is released before the script runs.
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      const std::string reply = script_(request);
      if (reply.empty()) return;
      // Keeps the connection open and silent until the node is destroyed, which drives a client
      // into its time-out.
      if (reply == "hang") {
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return;
      }
      const std::string out = reply + "\n";
      if (SSL_write(ssl, out.data(), static_cast<int>(out.size())) <= 0) return;
    }
  }

  Script script_;
  std::unique_ptr<TestCertificate> cert_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  // Read by the thread in each of its waiting loops and set once by the destructor.
  std::atomic<bool> stop_ = false;
  std::atomic<int> connections_ = 0;
  // Guards requests_ only.
  mutable std::mutex mutex_;
  std::vector<boost::json::object> requests_;
};

}  // namespace nuvra::commands::sandbox::testing
