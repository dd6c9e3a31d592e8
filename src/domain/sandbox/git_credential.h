// The git credential of one sandbox run: a throw-away certificate authority limited to the
// GitHub git host and a server certificate for that host signed by it, valid for a day. The
// guest trusts only the authority; the git proxy shows the server certificate to the guest.
#pragma once

#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/sandbox/egress_policy.h"
#include "domain/sandbox/workspace_handles.h"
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

// What the git proxy of one run works with; the repository report fills while it serves.
struct GitHandoffConfig {
  std::string token;
  bool allow_push = false;
  std::string upstream_server_name;
  std::shared_ptr<SSL_CTX> guest_server_config;
  std::shared_ptr<SSL_CTX> upstream_client_config;
  std::mutex repos_mutex;
  std::map<std::string, GitRepoAccount> repos;  // at most 32
};
std::shared_ptr<GitHandoffConfig> build_git_handoff_config(
    std::string token, bool allow_push, std::shared_ptr<SSL_CTX> guest_server_config,
    std::shared_ptr<SSL_CTX> upstream_client_config);

// The token with white space trimmed: 1 to 1,024 characters from "!" to "~", else
// "sandbox_git_credential_unavailable".
Result<std::string> new_git_credential(std::string_view token);

// The system's trusted roots (SSL_CERT_FILE when set, else OpenSSL's default file), or
// "sandbox_egress_unavailable" when none can be loaded.
Result<std::vector<X509Ptr>> load_native_trust_roots();
// A client for the real git host trusting only `roots`, TLS 1.2 and 1.3, ALPN "http/1.1";
// "sandbox_egress_unavailable" when a root cannot be added.
Result<std::shared_ptr<SSL_CTX>> build_git_upstream_tls_config(const std::vector<X509Ptr>& roots);
// The run's authority first, then each root, one PEM block each.
Result<std::string> git_trust_bundle_pem(std::string_view authority_pem,
                                         const std::vector<X509Ptr>& roots);

// The git access of one VM run: the hand-off for the git proxy and the run's scratch folder
// holding "trust/ca-bundle.pem", which the guest trusts (the run's authority and the system's
// roots). The scratch folder goes when the access is released.
struct VmGitAccess {
  std::shared_ptr<GitHandoffConfig> handoff;
  std::unique_ptr<SandboxScratchDir> scratch;
  // Relative to the workspace, "/" separated: ".nuvra-sandbox/<run ref>/trust/ca-bundle.pem".
  std::string trust_bundle_guest_path;
};
Result<VmGitAccess> prepare_vm_git_access(const SandboxWorkspace& workspace,
                                          std::string_view token, bool allow_push);

}  // namespace nuvra::sandbox
