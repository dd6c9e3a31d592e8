// The HTTPS test server: raw OpenSSL over a blocking socket, one connection at a time.
#include "testing/tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace nuvra::testing {

// Runs a minimal HTTPS server on one background thread. The constructor makes a key and a
// self-signed certificate, binds a loopback port, writes the certificate as PEM and starts the
// thread, which polls the listener and hands each accepted connection to serve for one request and
// one answer. Test code and that thread meet in State: its mutex guards the answers and the
// recorded requests, stop and answered are atomic, and the other fields are set before the thread
// starts.
struct TlsServer::State {
  int listener = -1;
  std::uint16_t port = 0;
  SSL_CTX* ctx = nullptr;
  std::filesystem::path certificate;
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> answered{0};
  std::thread thread;
  mutable std::mutex mutex;
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  std::vector<std::string> requests;
  std::map<std::string, std::string> answers_by_target;
};

namespace {

void add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate stands as both issuer and subject because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // X509_add_ext stores a copy (-1 appends it), so ext is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// The name is searched in a lower-cased copy, but the offset is valid in the original too, since
// lowering changes no byte positions. The pattern is 17 characters long, so at + 17 lands just
// past the colon, and strtoull skips the blanks before the number. A head without the field counts
// as having no body.
std::size_t content_length(const std::string& head) {
  std::string lower;
  for (char c : head)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  const std::size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return std::strtoull(head.c_str() + at + 17, nullptr, 10);
}

// Takes over fd and closes it on every path, also after a failed handshake.
void serve(TlsServer::State& state, int fd) {
  SSL* ssl = SSL_new(state.ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const int got = SSL_read(ssl, buffer, sizeof buffer);
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    const std::size_t head_end = request.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      // For "POST / HTTP/1.1" with "Content-Length: 5" as its one header, head_end is 34 and want
      // is 34 + 4 + 5 = 43. Part of the body may already have come with the head, so the loop
      // reads only until that total is reached.
      const std::size_t want = head_end + 4 + content_length(request.substr(0, head_end));
      while (request.size() < want) {
        const int got = SSL_read(ssl, buffer, sizeof buffer);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
    }
    std::string answer;
    {
      std::lock_guard lock(state.mutex);
      // Recorded before the answer is sent, so a client that has its answer can count on finding
      // its request in requests(). A request cut short by the client is recorded as far as it
      // came.
      state.requests.push_back(request);
      // "GET <target> HTTP/1.1"
      const std::size_t space = request.find(' ');
      // In "GET /a.css HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
      // from 4. The match is exact, query string included.
      const std::size_t end = request.find(' ', space + 1);
      auto found = space == std::string::npos || end == std::string::npos
                       ? state.answers_by_target.end()
                       : state.answers_by_target.find(request.substr(space + 1, end - space - 1));
      // Copied under the lock, so the slow write below runs without it and a test can change
      // answers meanwhile.
      answer = found != state.answers_by_target.end() ? found->second : state.answer;
    }
    std::size_t sent = 0;
    while (sent < answer.size()) {
      const int wrote =
          SSL_write(ssl, answer.data() + sent, static_cast<int>(answer.size() - sent));
      if (wrote <= 0) break;
      sent += static_cast<std::size_t>(wrote);
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  close(fd);
}

}  // namespace

TlsServer::TlsServer() : TlsServer(std::string()) {}

TlsServer::TlsServer(const std::string& host) : state_(std::make_shared<State>()) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago until a day ahead, which tolerates a clock that is slightly off.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  add_extension(cert, NID_basic_constraints, "critical,CA:TRUE");
  const std::string names =
      (host.empty() ? std::string() : "DNS:" + host + ",") + "DNS:localhost,IP:127.0.0.1";
  add_extension(cert, NID_subject_alt_name, names.c_str());
  X509_sign(cert, key, EVP_sha256());

  state_->ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(state_->ctx, cert);
  SSL_CTX_use_PrivateKey(state_->ctx, key);

  state_->listener = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the system picks a free one and getsockname reads it back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(state_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(state_->listener, 64) != 0 ||
      getsockname(state_->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("TLS test server: cannot listen on 127.0.0.1");
  }
  state_->port = ntohs(address.sin_port);

  // Process id and port together keep servers running at the same time from sharing a file.
  state_->certificate =
      std::filesystem::temp_directory_path() /
      ("nuvra-tls-" + std::to_string(getpid()) + "-" + std::to_string(state_->port) + ".pem");
  if (FILE* out = std::fopen(state_->certificate.c_str(), "wb")) {
    PEM_write_X509(out, cert);
    std::fclose(out);
  }
  // The context holds its own references to the certificate and key, so these can go.
  X509_free(cert);
  EVP_PKEY_free(key);

  state_->thread = std::thread([state = state_] {
    // A client that stops reading (at its size limit) closes the connection under our answer:
    // the write fails instead of killing the test program.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (!state->stop.load()) {
      pollfd waiting{.fd = state->listener, .events = POLLIN, .revents = 0};
      // The 50 ms limit lets an idle server notice stop, which bounds how long the destructor
      // waits in join.
      if (poll(&waiting, 1, 50) <= 0) continue;
      const int fd = accept(state->listener, nullptr, nullptr);
      if (fd < 0) continue;
      serve(*state, fd);
      // Counted once serve has returned, so a client can hold its answer slightly before the count
      // shows it.
      state->answered.fetch_add(1);
    }
  });
}

TlsServer::~TlsServer() {
  // The order matters: the thread uses the listener and the context until it ends, so both are
  // released only after the join.
  state_->stop.store(true);
  state_->thread.join();
  close(state_->listener);
  SSL_CTX_free(state_->ctx);
  std::error_code ignored;
  std::filesystem::remove(state_->certificate, ignored);
}

std::uint16_t TlsServer::port() const { return state_->port; }

std::string TlsServer::url() const {
  return "https://localhost:" + std::to_string(state_->port) + "/";
}

const std::filesystem::path& TlsServer::certificate_file() const { return state_->certificate; }

std::size_t TlsServer::answered() const { return state_->answered.load(); }

void TlsServer::set_answer(std::string raw) {
  std::lock_guard lock(state_->mutex);
  state_->answer = std::move(raw);
}

void TlsServer::set_answer_for(std::string target, std::string raw) {
  std::lock_guard lock(state_->mutex);
  state_->answers_by_target[std::move(target)] = std::move(raw);
}

std::vector<std::string> TlsServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

}  // namespace nuvra::testing
