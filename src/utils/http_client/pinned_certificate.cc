// The pinned server-certificate check over OpenSSL.
#include "utils/http_client/pinned_certificate.h"

#include <algorithm>
#include <cstring>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace nuvra::utils::http_client {

namespace {

// Belongs to the SSL_CTX it is attached to. The free callback below deletes it with the context,
// so the raw pointer given to verify_callback stays valid for every handshake made on that
// context.
struct PinnedState {
  std::shared_ptr<const RegisteredCertificate> registered;
  std::string server_name;
};

// The slot number is allocated once per process and shared by every context; the static local
// makes the first call thread-safe.
int state_index() {
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        // Also runs for contexts that never filled the slot; `ptr` is then null and delete does
        // nothing.
        delete static_cast<PinnedState*>(ptr);
      });
  return index;
}

bool is_ip_address(std::string_view name) {
  return !name.empty() && (name.find(':') != std::string_view::npos ||
                           std::all_of(name.begin(), name.end(), [](char c) {
                             return (c >= '0' && c <= '9') || c == '.';
                           }));
}

// Chain verification's replacement: the leaf as DER through the pinned check.
int verify_callback(X509_STORE_CTX* store, void* arg) {
  const PinnedState* state = static_cast<const PinnedState*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  unsigned char* der = nullptr;
  // With `der` null, i2d_X509 allocates the buffer itself, so it has to be released with
  // OPENSSL_free.
  const int n = leaf ? i2d_X509(leaf, &der) : -1;
  if (n <= 0) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  const Status ok_cert = verify_pinned_server_certificate(
      *state->registered, std::span<const std::uint8_t>(der, static_cast<std::size_t>(n)),
      state->server_name, std::time(nullptr));
  OPENSSL_free(der);
  if (!ok_cert) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  return 1;
}

}  // namespace

Status verify_pinned_server_certificate(const RegisteredCertificate& registered,
                                        std::span<const std::uint8_t> presented,
                                        std::string_view server_name, std::time_t now) {
  const auto invalid = [] { return fail(std::string(kPinnedInvalidCertificate)); };
  // The sizes go first because this std::equal reads as many registered bytes as were presented.
  if (presented.size() != registered.der.size() ||
      !std::equal(presented.begin(), presented.end(), registered.der.begin())) {
    return invalid();
  }
  const unsigned char* p = presented.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(presented.size()));
  if (!cert) return invalid();
  std::unique_ptr<X509, decltype(&X509_free)> owned(cert, X509_free);
  // d2i_X509 moves `p` past what it parsed; anything left over means the bytes are more than one
  // certificate.
  if (p != presented.data() + presented.size()) return invalid();
  std::time_t at = now;
  // X509_cmp_time gives -1 for a time at or before `at`, so the first second of the window is
  // accepted and the notAfter second itself is refused.
  if (X509_cmp_time(X509_get0_notBefore(cert), &at) > 0 ||
      X509_cmp_time(X509_get0_notAfter(cert), &at) < 0) {
    return invalid();
  }
  const std::string name(server_name);
  const int matched = is_ip_address(name) ? X509_check_ip_asc(cert, name.c_str(), 0)
                                          : X509_check_host(cert, name.data(), name.size(), 0,
                                                            nullptr);
  // The matchers return 1 for a match, 0 for none and a negative value on error; all but 1 refuse.
  if (matched != 1) return fail("certificate is not valid for " + name);
  return ok();
}

Status install_pinned_certificate_verifier(SSL_CTX* ctx,
                                           std::shared_ptr<const RegisteredCertificate> registered,
                                           std::string server_name) {
  if (!ctx || !registered) return fail("pinned verifier needs a context and a certificate");
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return fail(std::string(kTls13Required));
  }
  auto* state = new PinnedState{std::move(registered), std::move(server_name)};
  if (SSL_CTX_set_ex_data(ctx, state_index(), state) != 1) {
    // Ownership passes to the context only when the slot is set, so a failure here still has to
    // free the state.
    delete state;
    return fail("pinned verifier could not be attached");
  }
  // SSL_VERIFY_PEER makes a 0 from the callback end the handshake; without it a client would carry
  // on.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verify_callback, state);
  return ok();
}

}  // namespace nuvra::utils::http_client
