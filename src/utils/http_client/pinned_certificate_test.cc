// The pinned certificate check: the exact registered bytes, their validity window and the
// server name, and a real TLS 1.3 handshake with a loopback server that the pin admits or not.
#include "utils/http_client/pinned_certificate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "testing/tls_server.h"

namespace nuvra::utils::http_client {
namespace {

// A self-signed certificate for `dns` (and 127.0.0.1), valid from `from` to `to` seconds
// around now, as DER.
std::vector<std::uint8_t> make_cert(const char* dns, long from, long to) {
  // A new key on each call makes two certificates with equal arguments differ in their bytes.
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  // Both offsets count from the present: 3600 and 7200 give a certificate that becomes valid in an
  // hour and lasts an hour, -7200 and -3600 one that ended an hour ago.
  X509_gmtime_adj(X509_getm_notBefore(x), from);
  X509_gmtime_adj(X509_getm_notAfter(x), to);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("node"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  // Both kinds of name are present because the check matches a host name against DNS entries and
  // an address against IP entries.
  const std::string san = std::string("DNS:") + dns + ",IP:127.0.0.1";
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  // Signing comes last, since the signature covers every field set above.
  X509_sign(x, key, EVP_sha256());
  unsigned char* der = nullptr;
  const int n = i2d_X509(x, &der);
  std::vector<std::uint8_t> out(der, der + n);
  OPENSSL_free(der);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// Each row reaches a different exit of the check: unequal bytes, the validity window, leftover
// bytes after the parse, or the name. The expired and early certificates are registered as
// themselves, so the byte comparison passes and only their dates can refuse them.
TEST(PinnedCertificateTest, BytesValidityAndName) {
  const auto node = make_cert("node.lan", -3600, 3600);
  const auto twin = make_cert("node.lan", -3600, 3600);  // same subject, other key
  const auto expired = make_cert("node.lan", -7200, -3600);
  const auto early = make_cert("node.lan", 3600, 7200);
  const std::time_t now = std::time(nullptr);
  struct Case {
    std::vector<std::uint8_t> registered;
    std::vector<std::uint8_t> presented;
    std::string name;
    std::string error;  // empty: accepted
  };
  // The extra byte is on both sides of its row, so the comparison succeeds and the refusal has to
  // come from the parse stopping one byte before the end.
  auto trailing = node;
  trailing.push_back(0);
  const Case cases[] = {
      {node, node, "node.lan", ""},
      {node, node, "127.0.0.1", ""},
      {node, twin, "node.lan", "invalid certificate"},
      {expired, expired, "node.lan", "invalid certificate"},
      {early, early, "node.lan", "invalid certificate"},
      {trailing, trailing, "node.lan", "invalid certificate"},
      {node, node, "other.lan", "certificate is not valid for other.lan"},
      {node, node, "10.0.0.9", "certificate is not valid for 10.0.0.9"},
  };
  for (const Case& c : cases) {
    const Status s = verify_pinned_server_certificate({c.registered}, c.presented, c.name, now);
    // An accepted result is turned into empty text, so one comparison covers both outcomes and the
    // exact message.
    EXPECT_EQ(s ? std::string() : s.error().text(), c.error) << c.name;
  }
}

// Connects to the loopback server with the pin; whether the handshake completed.
bool handshake(std::uint16_t port, std::vector<std::uint8_t> registered, std::string name) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // The context now owns the pin and the name; SSL_CTX_free below releases them through the
  // ex-data callback.
  EXPECT_TRUE(install_pinned_certificate_verifier(
      ctx, std::make_shared<RegisteredCertificate>(RegisteredCertificate{std::move(registered)}),
      name));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  SSL* ssl = SSL_new(ctx);
  // This only tells the server which name is wanted. The pin check uses the name given to the
  // installer above.
  SSL_set_tlsext_host_name(ssl, name.c_str());
  SSL_set_fd(ssl, fd);
  const bool done = SSL_connect(ssl) == 1;
  if (done) {
    EXPECT_EQ(SSL_version(ssl), TLS1_3_VERSION);
  }
  // SSL_set_fd leaves the socket with the caller, so freeing the connection does not close it.
  SSL_free(ssl);
  ::close(fd);
  SSL_CTX_free(ctx);
  return done;
}

// The pin compares DER, so the server's PEM file is converted first. The three handshakes are the
// right certificate, another one for the same name, and the right one under a name it does not
// cover.
TEST(PinnedCertificateTest, HandshakeAdmitsOnlyTheRegisteredCertificate) {
  testing::TlsServer server;
  std::FILE* f = std::fopen(server.certificate_file().c_str(), "r");
  ASSERT_NE(f, nullptr);
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  ASSERT_NE(cert, nullptr);
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  std::vector<std::uint8_t> registered(der, der + n);
  OPENSSL_free(der);
  X509_free(cert);
  EXPECT_TRUE(handshake(server.port(), registered, "localhost"));
  EXPECT_FALSE(handshake(server.port(), make_cert("localhost", -60, 3600), "localhost"));
  EXPECT_FALSE(handshake(server.port(), registered, "elsewhere.lan"));
}

// A loopback server that speaks TLS 1.2 at most, with a fresh self-signed certificate for
// "localhost"; it serves one handshake attempt.
class Tls12Server {
 public:
  // The socket is bound and listening before the thread starts, so a client may connect as soon as
  // the constructor returns and waits in the backlog until accept.
  Tls12Server() {
    key_ = EVP_RSA_gen(2048);
    cert_ = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 9);
    X509_gmtime_adj(X509_getm_notBefore(cert_), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
    X509_set_pubkey(cert_, key_);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert_, name);
    X509_EXTENSION* ext =
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "DNS:localhost");
    X509_add_ext(cert_, ext, -1);
    X509_EXTENSION_free(ext);
    X509_sign(cert_, key_, EVP_sha256());
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which lets the kernel choose a free one; getsockname then reads it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread uses fd_, cert_ and key_ through `this`, so none of them may be released before
    // it is joined.
    thread_ = std::thread([this] {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
      // The client accepts 1.3 at least and this server 1.2 at most, so they share no version.
      SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
      SSL_CTX_use_certificate(ctx, cert_);
      SSL_CTX_use_PrivateKey(ctx, key_);
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, client);
      (void)SSL_accept(ssl);
      SSL_free(ssl);
      SSL_CTX_free(ctx);
      ::close(client);
    });
  }
  // On Linux, shutting down the listening socket wakes an accept that never got a client; without
  // that the join could wait forever. Descriptor, certificate and key go only after the thread has
  // ended.
  ~Tls12Server() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::uint8_t> der() const {
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert_, &der);
    std::vector<std::uint8_t> out(der, der + n);
    OPENSSL_free(der);
    return out;
  }

 private:
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Even the registered certificate is not enough when the node speaks no TLS 1.3.
TEST(PinnedCertificateTest, AServerWithoutTls13NeverCompletesTheHandshake) {
  // Registering the server's own certificate, under a name it covers, leaves the protocol version
  // as the reason for the failure.
  Tls12Server server;
  EXPECT_FALSE(handshake(server.port(), server.der(), "localhost"));
}

}  // namespace
}  // namespace nuvra::utils::http_client
