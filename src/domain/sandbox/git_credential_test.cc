// The per-run git credential checked with OpenSSL's own verifier: the server certificate holds
// for the GitHub git host, the authority cannot vouch for any other host, the validity window,
// a fresh key every run, and a TLS 1.3 handshake against the guest-side configuration.
#include "domain/sandbox/git_credential.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/test_environment.h"

namespace nuvra::sandbox {
namespace {

// The verifier's result for `leaf` under `authority` at `when`, for `host`.
int verify_at(X509* authority, X509* leaf, std::time_t when, const char* host) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, authority);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_time(param, when);
  X509_VERIFY_PARAM_set1_host(param, host, 0);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  const int ok = X509_verify_cert(ctx);
  const int error = ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return error;
}

TEST(GitCredential, TheServerCertificateHoldsForTheGitHostOnly) {
  std::time_t now = 1'800'000'000;
  auto m = issue_git_credential_material(now);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(verify_at(m->authority.get(), m->server.get(), now, "github.com"), X509_V_OK);
  EXPECT_EQ(verify_at(m->authority.get(), m->server.get(), now - 4 * 60, "github.com"), X509_V_OK);
  EXPECT_EQ(verify_at(m->authority.get(), m->server.get(), now - 6 * 60, "github.com"),
            X509_V_ERR_CERT_NOT_YET_VALID);
  EXPECT_EQ(verify_at(m->authority.get(), m->server.get(), now + 24 * 3600 + 60, "github.com"),
            X509_V_ERR_CERT_HAS_EXPIRED);
  EXPECT_EQ(verify_at(m->authority.get(), m->server.get(), now, "gitlab.com"),
            X509_V_ERR_HOSTNAME_MISMATCH);

  // A certificate the same authority issues for another host breaks its name constraint.
  EVP_PKEY* other_key = EVP_EC_gen("P-256");
  X509* other = X509_new();
  X509_set_version(other, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(other), 7);
  X509_time_adj_ex(X509_getm_notBefore(other), 0, -60, &now);
  X509_time_adj_ex(X509_getm_notAfter(other), 0, 3600, &now);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(other), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("example.com"), -1, -1, 0);
  X509_set_issuer_name(other, X509_get_subject_name(m->authority.get()));
  X509_set_pubkey(other, other_key);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, m->authority.get(), other, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:example.com");
  X509_add_ext(other, san, -1);
  X509_EXTENSION_free(san);
  X509_sign(other, m->authority_key.get(), EVP_sha256());
  EXPECT_EQ(verify_at(m->authority.get(), other, now, "example.com"),
            X509_V_ERR_PERMITTED_VIOLATION);
  X509_free(other);
  EVP_PKEY_free(other_key);
}

TEST(GitCredential, EveryRunGetsItsOwnAuthority) {
  auto one = issue_sandbox_git_credential();
  auto two = issue_sandbox_git_credential();
  ASSERT_TRUE(one.has_value());
  ASSERT_TRUE(two.has_value());
  EXPECT_NE(one->authority_pem, two->authority_pem);
  BIO* bio = BIO_new_mem_buf(one->authority_pem.data(), static_cast<int>(one->authority_pem.size()));
  X509* authority = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(authority, nullptr);
  char name[128] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(authority), NID_commonName, name, sizeof name);
  EXPECT_STREQ(name, "Nuvra Sandbox git (this run only)");
  X509_free(authority);
}

// A guest that trusts this run's authority completes TLS 1.3 with the guest-side configuration
// and agrees on http/1.1.
TEST(GitCredential, AGuestTrustingTheAuthorityCompletesTheHandshake) {
  auto credential = issue_sandbox_git_credential();
  ASSERT_TRUE(credential.has_value());
  SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
  BIO* pem = BIO_new_mem_buf(credential->authority_pem.data(),
                             static_cast<int>(credential->authority_pem.size()));
  X509* authority = PEM_read_bio_X509(pem, nullptr, nullptr, nullptr);
  BIO_free(pem);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(client_ctx), authority);
  X509_free(authority);
  SSL_CTX_set_verify(client_ctx, SSL_VERIFY_PEER, nullptr);
  static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(client_ctx, alpn, sizeof alpn);
  SSL* client = SSL_new(client_ctx);
  SSL* server = SSL_new(credential->server_config.get());
  SSL_set_tlsext_host_name(client, "github.com");
  SSL_set1_host(client, "github.com");
  BIO* client_bio = nullptr;
  BIO* server_bio = nullptr;
  BIO_new_bio_pair(&client_bio, 0, &server_bio, 0);
  SSL_set_bio(client, client_bio, client_bio);
  SSL_set_bio(server, server_bio, server_bio);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  bool done = false;
  for (int i = 0; i < 100 && !done; ++i) {
    const int c = SSL_do_handshake(client);
    const int s = SSL_do_handshake(server);
    done = c == 1 && s == 1;
  }
  EXPECT_TRUE(done);
  EXPECT_EQ(SSL_get_verify_result(client), X509_V_OK);
  EXPECT_EQ(SSL_version(client), TLS1_3_VERSION);
  const unsigned char* chosen = nullptr;
  unsigned int chosen_length = 0;
  SSL_get0_alpn_selected(client, &chosen, &chosen_length);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(chosen), chosen_length), "http/1.1");
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(client_ctx);
  auto handoff = build_git_handoff_config("token", true, credential->server_config, nullptr);
  EXPECT_EQ(handoff->upstream_server_name, "github.com");
  EXPECT_TRUE(handoff->allow_push);
}


// A run's git access: the trust bundle in the run's scratch folder holds the run's authority and
// then the system's roots, the guest path is workspace-relative, the scratch folder goes with
// the access, and the token and folder rules refuse as they say.
class VmGitAccessTest : public ::nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    workspace_dir = std::filesystem::canonical(temp_path()) / "ws";
    std::filesystem::create_directories(workspace_dir);
    // The system store: two roots of the test's making.
    roots_file = temp_path() / "roots.pem";
    std::ofstream out(roots_file);
    for (int i = 0; i < 2; ++i) {
      auto m = issue_git_credential_material(std::time(nullptr));
      ASSERT_TRUE(m);
      BIO* bio = BIO_new(BIO_s_mem());
      PEM_write_bio_X509(bio, m->authority.get());
      char* data = nullptr;
      const long n = BIO_get_mem_data(bio, &data);
      out << std::string(data, static_cast<std::size_t>(n));
      BIO_free(bio);
    }
    out.close();
    const char* before = std::getenv("SSL_CERT_FILE");
    if (before) saved = before;
    ::setenv("SSL_CERT_FILE", roots_file.c_str(), 1);
  }
  void TearDown() override {
    if (saved)
      ::setenv("SSL_CERT_FILE", saved->c_str(), 1);
    else
      ::unsetenv("SSL_CERT_FILE");
    TestEnvironment::TearDown();
  }
  std::filesystem::path workspace_dir;
  std::filesystem::path roots_file;
  std::optional<std::string> saved;
};

int pem_blocks(const std::string& text) {
  int n = 0;
  for (auto at = text.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
       at = text.find("-----BEGIN CERTIFICATE-----", at + 1))
    ++n;
  return n;
}

TEST_F(VmGitAccessTest, TheTrustBundleLivesInTheRunsScratchFolder) {
  auto workspace = open_sandbox_workspace(workspace_dir.string(), true);
  ASSERT_TRUE(workspace) << workspace.error().text();
  std::filesystem::path run_dir;
  {
    auto access = prepare_vm_git_access(*workspace, "  ghp_abc123  ", true);
    ASSERT_TRUE(access) << access.error().text();
    run_dir = access->scratch->run_dir();
    EXPECT_EQ(access->trust_bundle_guest_path,
              ".nuvra-sandbox/" + run_dir.filename().string() + "/trust/ca-bundle.pem");
    EXPECT_EQ(access->handoff->token, "ghp_abc123");
    EXPECT_TRUE(access->handoff->allow_push);
    EXPECT_EQ(access->handoff->upstream_server_name, "github.com");
    std::ifstream in(workspace_dir / access->trust_bundle_guest_path);
    const std::string bundle{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(pem_blocks(bundle), 3);
    // The run's own authority comes first.
    BIO* bio = BIO_new_mem_buf(bundle.data(), static_cast<int>(bundle.size()));
    X509Ptr first(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    ASSERT_TRUE(first);
    char name[256];
    X509_NAME_get_text_by_NID(X509_get_subject_name(first.get()), NID_commonName, name, sizeof name);
    EXPECT_STREQ(name, "Nuvra Sandbox git (this run only)");
  }
  EXPECT_FALSE(std::filesystem::exists(run_dir));
}

TEST_F(VmGitAccessTest, RefusalsLeaveNoScratchFolder) {
  auto workspace = open_sandbox_workspace(workspace_dir.string(), true);
  ASSERT_TRUE(workspace);
  const struct {
    std::string token;
    std::string error;
  } tokens[] = {
      {"ghp abc", "sandbox_git_credential_unavailable"},
      {"   ", "sandbox_git_credential_unavailable"},
      {std::string(1025, 'a'), "sandbox_git_credential_unavailable"},
      {"ghp_\x7f", "sandbox_git_credential_unavailable"},
  };
  for (const auto& t : tokens) {
    auto access = prepare_vm_git_access(*workspace, t.token, false);
    ASSERT_FALSE(access);
    EXPECT_EQ(access.error().text(), t.error) << t.token.size();
  }
  EXPECT_TRUE(prepare_vm_git_access(*workspace, std::string(1024, 'a'), false));
  // No system roots: no access.
  std::ofstream(roots_file, std::ios::trunc) << "not a certificate\n";
  auto rootless = prepare_vm_git_access(*workspace, "ghp_abc", false);
  ASSERT_FALSE(rootless);
  EXPECT_EQ(rootless.error().text(), "sandbox_egress_unavailable");
  const auto scratch = workspace_dir / ".nuvra-sandbox";
  EXPECT_TRUE(!std::filesystem::exists(scratch) || std::filesystem::is_empty(scratch));
}

}  // namespace
}  // namespace nuvra::sandbox
