// The git credential of one sandbox run: a throw-away certificate authority limited to the
// GitHub git host and a server certificate for that host signed by it, valid for a day. The
// guest trusts only the authority; the git proxy shows the server certificate to the guest.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "utils/error.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace nuvra::sandbox {

inline constexpr std::string_view kGitHost = "github.com";
inline constexpr std::string_view kGitAuthorityName = "Nuvra Sandbox git (this run only)";

struct X509Free {
  void operator()(X509* x) const;
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const;
};
struct SslCtxFree {
  void operator()(SSL_CTX* c) const;
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// The certificates and keys of one run, made at `now`.
struct GitCredentialMaterial {
  KeyPtr authority_key;
  X509Ptr authority;
  KeyPtr server_key;
  X509Ptr server;
};
Result<GitCredentialMaterial> issue_git_credential_material(std::time_t now);

struct SandboxGitCredential {
  std::string authority_pem;
  // TLS 1.2 and 1.3, chain [server, authority], no client certificates, ALPN "http/1.1" only.
  std::shared_ptr<SSL_CTX> server_config;
};
// Error: "sandbox_git_credential_unavailable".
Result<SandboxGitCredential> issue_sandbox_git_credential();

struct GitHandoffConfig {
  std::string token;
  bool allow_push = false;
  std::string upstream_server_name;
  std::shared_ptr<SSL_CTX> guest_server_config;
  std::shared_ptr<SSL_CTX> upstream_client_config;
};
GitHandoffConfig build_git_handoff_config(std::string token, bool allow_push,
                                          std::shared_ptr<SSL_CTX> guest_server_config,
                                          std::shared_ptr<SSL_CTX> upstream_client_config);

}  // namespace nuvra::sandbox
