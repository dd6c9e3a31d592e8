// The server-certificate check of TLS connections to a registered LAN node: no certificate
// authority, only the exact registered certificate, within its validity and for the name the
// client connects to; TLS 1.3 only.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace nuvra::utils::http_client {

struct RegisteredCertificate {
  std::vector<std::uint8_t> der;
};

inline constexpr std::string_view kPinnedInvalidCertificate = "invalid certificate";
inline constexpr std::string_view kTls13Required = "TLS 1.3 required";

// The presented end-entity certificate against the registered one at `now`, for `server_name`
// (a host name or an IP address). The byte, parse and validity failures are all
// "invalid certificate"; a name the certificate does not cover is its own error.
Status verify_pinned_server_certificate(const RegisteredCertificate& registered,
                                        std::span<const std::uint8_t> presented,
                                        std::string_view server_name, std::time_t now);

// Puts the check in place of chain verification on a client context, and offers TLS 1.3
// only: a node that speaks no TLS 1.3 fails at the version negotiation, before any signature
// of an older version could be checked. "TLS 1.3 required" when the context cannot be held to
// it. `registered` and `server_name` stay alive with the context.
Status install_pinned_certificate_verifier(SSL_CTX* ctx,
                                           std::shared_ptr<const RegisteredCertificate> registered,
                                           std::string server_name);

}  // namespace nuvra::utils::http_client
