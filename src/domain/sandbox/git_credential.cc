#include "domain/sandbox/git_credential.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "utils/text.h"

namespace nuvra::sandbox {

void X509Free::operator()(X509* x) const { X509_free(x); }
void KeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
void SslCtxFree::operator()(SSL_CTX* c) const { SSL_CTX_free(c); }

namespace {

constexpr long kBeforeSeconds = 5 * 60;
constexpr long kLifeSeconds = 24 * 60 * 60;

bool add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate of `key` for `common_name`, valid over the run's interval, with a random serial.
X509Ptr new_certificate(EVP_PKEY* key, std::string_view common_name, std::time_t now) {
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1) return nullptr;
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  ASN1_INTEGER* number = bn ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
  BN_free(bn);
  const bool numbered = number && X509_set_serialNumber(cert.get(), number) == 1;
  ASN1_INTEGER_free(number);
  if (!numbered) return nullptr;
  if (!X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, -kBeforeSeconds, &now) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, kLifeSeconds, &now))
    return nullptr;
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.data()),
                                 static_cast<int>(common_name.size()), -1, 0) != 1)
    return nullptr;
  if (X509_set_pubkey(cert.get(), key) != 1) return nullptr;
  return cert;
}

KeyPtr new_key() { return KeyPtr(EVP_EC_gen("P-256")); }

}  // namespace

Result<GitCredentialMaterial> issue_git_credential_material(std::time_t now) {
  const auto unavailable = [] { return fail("sandbox_git_credential_unavailable"); };
  GitCredentialMaterial m;
  m.authority_key = new_key();
  if (!m.authority_key) return unavailable();
  m.authority = new_certificate(m.authority_key.get(), kGitAuthorityName, now);
  if (!m.authority ||
      X509_set_issuer_name(m.authority.get(), X509_get_subject_name(m.authority.get())) != 1 ||
      !add_extension(m.authority.get(), m.authority.get(), NID_basic_constraints,
                     "critical,CA:TRUE,pathlen:0") ||
      !add_extension(m.authority.get(), m.authority.get(), NID_key_usage,
                     "critical,keyCertSign,cRLSign") ||
      !add_extension(m.authority.get(), m.authority.get(), NID_subject_key_identifier, "hash") ||
      !add_extension(m.authority.get(), m.authority.get(), NID_name_constraints,
                     "critical,permitted;DNS:" + std::string(kGitHost)) ||
      X509_sign(m.authority.get(), m.authority_key.get(), EVP_sha256()) == 0)
    return unavailable();
  m.server_key = new_key();
  if (!m.server_key) return unavailable();
  m.server = new_certificate(m.server_key.get(), kGitHost, now);
  if (!m.server ||
      X509_set_issuer_name(m.server.get(), X509_get_subject_name(m.authority.get())) != 1 ||
      !add_extension(m.server.get(), m.authority.get(), NID_subject_alt_name,
                     "DNS:" + std::string(kGitHost)) ||
      !add_extension(m.server.get(), m.authority.get(), NID_key_usage,
                     "critical,digitalSignature") ||
      !add_extension(m.server.get(), m.authority.get(), NID_ext_key_usage, "serverAuth") ||
      !add_extension(m.server.get(), m.authority.get(), NID_authority_key_identifier,
                     "keyid:always") ||
      X509_sign(m.server.get(), m.authority_key.get(), EVP_sha256()) == 0)
    return unavailable();
  return m;
}

Result<SandboxGitCredential> issue_sandbox_git_credential() {
  const auto unavailable = [] { return fail("sandbox_git_credential_unavailable"); };
  NUVRA_TRY_LET(GitCredentialMaterial m, issue_git_credential_material(std::time(nullptr)));
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SslCtxFree{});
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_use_certificate(ctx.get(), m.server.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), m.server_key.get()) != 1 ||
      SSL_CTX_add1_chain_cert(ctx.get(), m.authority.get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1)
    return unavailable();
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_alpn_select_cb(
      ctx.get(),
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
         unsigned int inlen, void*) -> int {
        static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        unsigned char* selected = nullptr;
        if (SSL_select_next_proto(&selected, outlen, kHttp11, sizeof kHttp11, in, inlen) !=
            OPENSSL_NPN_NEGOTIATED)
          return SSL_TLSEXT_ERR_ALERT_FATAL;
        *out = selected;
        return SSL_TLSEXT_ERR_OK;
      },
      nullptr);
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr || PEM_write_bio_X509(bio, m.authority.get()) != 1) {
    BIO_free(bio);
    return unavailable();
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return SandboxGitCredential{std::move(pem), std::move(ctx)};
}

std::shared_ptr<GitHandoffConfig> build_git_handoff_config(
    std::string token, bool allow_push, std::shared_ptr<SSL_CTX> guest_server_config,
    std::shared_ptr<SSL_CTX> upstream_client_config) {
  auto config = std::make_shared<GitHandoffConfig>();
  config->token = std::move(token);
  config->allow_push = allow_push;
  config->upstream_server_name = std::string(kGitHost);
  config->guest_server_config = std::move(guest_server_config);
  config->upstream_client_config = std::move(upstream_client_config);
  return config;
}

Result<std::string> new_git_credential(std::string_view token) {
  const std::string_view trimmed = trim(token);
  if (trimmed.empty() || trimmed.size() > 1024) return fail("sandbox_git_credential_unavailable");
  for (const char c : trimmed)
    if (c < '!' || c > '~') return fail("sandbox_git_credential_unavailable");
  return std::string(trimmed);
}

Result<std::vector<X509Ptr>> load_native_trust_roots() {
  const char* from_env = std::getenv(X509_get_default_cert_file_env());
  const std::string file = from_env && *from_env ? from_env : X509_get_default_cert_file();
  std::vector<X509Ptr> roots;
  if (std::FILE* f = std::fopen(file.c_str(), "rb")) {
    while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) roots.emplace_back(cert);
    std::fclose(f);
  }
  ERR_clear_error();
  if (roots.empty()) return fail("sandbox_egress_unavailable");
  return roots;
}

Result<std::shared_ptr<SSL_CTX>> build_git_upstream_tls_config(const std::vector<X509Ptr>& roots) {
  const auto unavailable = [] { return fail("sandbox_egress_unavailable"); };
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SslCtxFree{});
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1)
    return unavailable();
  // A fresh store: the given roots are the only anchors.
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return unavailable();
  SSL_CTX_set_cert_store(ctx.get(), store);
  for (const auto& root : roots)
    if (!root || X509_STORE_add_cert(store, root.get()) != 1) return unavailable();
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  if (SSL_CTX_set_alpn_protos(ctx.get(), kHttp11, sizeof kHttp11) != 0) return unavailable();
  return ctx;
}

Result<std::string> git_trust_bundle_pem(std::string_view authority_pem,
                                         const std::vector<X509Ptr>& roots) {
  std::string bundle(authority_pem);
  if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
  for (const auto& root : roots) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr || PEM_write_bio_X509(bio, root.get()) != 1) {
      BIO_free(bio);
      return fail("sandbox_egress_unavailable");
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    bundle.append(data, static_cast<std::size_t>(size));
    BIO_free(bio);
  }
  return bundle;
}

}  // namespace nuvra::sandbox

namespace nuvra::sandbox {

Result<VmGitAccess> prepare_vm_git_access(const SandboxWorkspace& workspace,
                                          std::string_view token, bool allow_push) {
  NUVRA_TRY_LET(std::string credential, new_git_credential(token));
  NUVRA_TRY_LET(auto roots, load_native_trust_roots());
  NUVRA_TRY_LET(auto upstream, build_git_upstream_tls_config(roots));
  NUVRA_TRY_LET(SandboxGitCredential issued, issue_sandbox_git_credential());
  NUVRA_TRY_LET(std::string bundle, git_trust_bundle_pem(issued.authority_pem, roots));
  if (bundle.size() > 1'048'576) return fail("sandbox_egress_unavailable");
  NUVRA_TRY_LET(SandboxScratchDir scratch, create_sandbox_scratch_dir(workspace));
  const auto failed = [] { return fail("workspace_sandbox_prepare_failed"); };
  const std::filesystem::path trust = scratch.run_dir() / "trust";
  if (::mkdir(trust.c_str(), 0700) != 0) return failed();
  const std::filesystem::path file = trust / "ca-bundle.pem";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failed();
  std::string_view rest = bundle;
  bool written = true;
  while (written && !rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  written = written && ::fsync(fd) == 0;
  written = ::close(fd) == 0 && written;
  if (!written) return failed();
  const std::string full = file.string();
  const std::string root = workspace.path.string();
  if (!full.starts_with(root + "/") || !is_valid_utf8(full)) return failed();
  std::string guest_path = full.substr(root.size() + 1);
  std::replace(guest_path.begin(), guest_path.end(), '\\', '/');
  VmGitAccess access;
  access.handoff = build_git_handoff_config(std::move(credential), allow_push,
                                            std::move(issued.server_config), std::move(upstream));
  access.scratch = std::make_unique<SandboxScratchDir>(std::move(scratch));
  access.trust_bundle_guest_path = std::move(guest_path);
  return access;
}

}  // namespace nuvra::sandbox
