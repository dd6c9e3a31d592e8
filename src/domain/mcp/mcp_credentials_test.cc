// Credentials of remote servers: static tokens bound to the origin they were saved for, the
// OAuth branch, clearing, the access overview, and that no token lands anywhere in the clear.
#include "domain/mcp/mcp_credentials.h"

#include <gtest/gtest.h>

#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/auth/auth_sessions.h"
#include "domain/mcp/mcp_test_support.h"
#include "storage/manager_audit_log.h"
#include "utils/http_client/url_origin.h"

namespace nuvra::domain::mcp {
namespace {

namespace fs = std::filesystem;

using test_support::McpTest;
using test_support::remote_server;
namespace auth = connectors::auth;
using utils::http_client::url_origin;

TEST(UrlOrigin, SchemeHostAndPort) {
  struct Case {
    std::string url;
    std::optional<std::string> origin;
  };
  const std::vector<Case> cases = {
      {" https://Example.com/mcp?x=1 ", "https://example.com"},
      {"https://example.com:443/a", "https://example.com"},
      {"https://example.com:8443/a", "https://example.com:8443"},
      {"http://127.0.0.1:80/", "http://127.0.0.1"},
      {"http://[::1]:9000/x", "http://[::1]:9000"},
      {"ftp://example.com", std::nullopt},
      {"not a url", std::nullopt},
      {"https:///path", std::nullopt},
      {"http://h:99999/", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(url_origin(c.url), c.origin) << c.url;
}

class McpCredentialsTest : public McpTest {
 protected:
  void SetUp() override {
    McpTest::SetUp();
    put({remote_server("r1", "https://mcp.example.com/v1"),
         remote_server("sse", "https://sse.example.com", McpTransport::kSse),
         test_support::fake_stdio_server("local")});
  }
  McpServer server(std::string_view id) { return *find_mcp_server(registry(), id); }
  Result<std::optional<std::string>> resolve(std::string_view id) {
    McpRegistry r = registry();
    return resolve_mcp_server_credentials(r, *find_mcp_server(r, id));
  }
  void set_url(std::string_view id, std::string url) {
    ASSERT_TRUE(update_mcp_registry([&](McpRegistry& r) -> Result<RegistryWrite> {
      for (McpServer& s : r.servers) {
        if (s.id == id) s.url = url;
      }
      return RegistryWrite::kSave;
    }));
  }
  void add_descriptor(std::string_view id) {
    ASSERT_TRUE(update_mcp_registry([&](McpRegistry& r) -> Result<RegistryWrite> {
      McpOAuthReviewedDescriptor d;
      d.resource_url = "https://mcp.example.com/v1";
      d.authorization_endpoint = "https://auth.example.com/authorize";
      d.token_endpoint = "https://auth.example.com/token";
      d.metadata_digest = "sha256:" + std::string(64, 'a');
      r.oauth_descriptors[std::string(id)] = d;
      return RegistryWrite::kSave;
    }));
  }
};

TEST_F(McpCredentialsTest, StaticTokenFollowsItsOrigin) {
  EXPECT_EQ(*resolve("r1"), std::nullopt);
  auto saved = set_mcp_static_token("r1", std::string("  sk-static-123  "));
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_TRUE(*saved);
  EXPECT_EQ(*resolve("r1"), std::optional<std::string>("sk-static-123"));
  EXPECT_TRUE(*mcp_static_token_configured("r1"));
  set_url("r1", "https://mcp.example.com/other/path");
  EXPECT_EQ(*resolve("r1"), std::optional<std::string>("sk-static-123"));
  set_url("r1", "https://mcp.example.com:8443/v1");
  EXPECT_EQ(*resolve("r1"), std::nullopt);
  EXPECT_FALSE(*mcp_static_token_configured("r1"));
  set_url("r1", "https://mcp.example.com/v1");
  EXPECT_EQ(*resolve("r1"), std::optional<std::string>("sk-static-123"));
  // Saved again: the new token replaces the old.
  ASSERT_TRUE(set_mcp_static_token("r1", std::string("sk-second")));
  EXPECT_EQ(*resolve("r1"), std::optional<std::string>("sk-second"));

  const std::string audit = nuvra::testing::read_file(storage::manager_audit_log_path());
  EXPECT_NE(audit.find("[mcp.static_token.saved] server_id=r1, origin=https://mcp.example.com, "
                       "raw_credentials_included=false"),
            std::string::npos)
      << audit;
  // Nowhere under the data directory or the stand-in folder in the clear.
  for (const fs::path& root : {data_dir(), standin_root()}) {
    if (!fs::exists(root)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      const std::string text = nuvra::testing::read_file(e.path());
      EXPECT_EQ(text.find("sk-static-123"), std::string::npos) << e.path();
      EXPECT_EQ(text.find("sk-second"), std::string::npos) << e.path();
    }
  }
}

TEST_F(McpCredentialsTest, ClearingAndRefusals) {
  ASSERT_TRUE(set_mcp_static_token("r1", std::string("sk-1")));
  auto cleared = set_mcp_static_token("r1", std::string("   "));
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(*cleared);
  EXPECT_EQ(*resolve("r1"), std::nullopt);
  EXPECT_FALSE(*set_mcp_static_token("r1", std::nullopt));  // nothing saved: still fine
  EXPECT_EQ(set_mcp_static_token("local", std::string("k")).error().text(),
            "mcp_static_token_remote_only: Only a remote (HTTP) MCP server takes an API key.");
  EXPECT_EQ(set_mcp_static_token("sse", std::string("k")).error().text(),
            "mcp_static_token_remote_only: Only a remote (HTTP) MCP server takes an API key.");
  EXPECT_EQ(mcp_static_token_configured("local").error().text(),
            "mcp_static_token_remote_only: Only a remote (HTTP) MCP server takes an API key.");
  EXPECT_EQ(set_mcp_static_token("nope", std::string("k")).error().text(),
            "MCP server not found: nope");
  const std::string invalid =
      "mcp_static_token_invalid: The key has characters a request header cannot carry.";
  EXPECT_EQ(set_mcp_static_token("r1", std::string("a\tb")).error().text(), invalid);
  EXPECT_EQ(set_mcp_static_token("r1", std::string("a\nb")).error().text(), invalid);
  EXPECT_EQ(set_mcp_static_token("r1", std::string("a\u0085b")).error().text(), invalid);
  EXPECT_EQ(set_mcp_static_token("r1", std::string(4097, 'k')).error().text(), invalid);
  EXPECT_TRUE(*set_mcp_static_token("r1", std::string(4096, 'k')));
  set_url("r1", "not-a-url");
  EXPECT_EQ(set_mcp_static_token("r1", std::string("k")).error().text(),
            "mcp_static_token_url_invalid: Set the server's https address first.");
}

TEST_F(McpCredentialsTest, OAuthBranchAndTheAccessOverview) {
  ASSERT_TRUE(set_mcp_static_token("r1", std::string("sk-1")));
  add_descriptor("r1");
  // A reviewed descriptor without its connection fails even with a static token saved.
  EXPECT_EQ(resolve("r1").error().text(), "mcp_oauth_connection_required");
  // An SSE server with a descriptor follows the OAuth branch too.
  add_descriptor("sse");
  EXPECT_EQ(resolve("sse").error().text(), "mcp_oauth_connection_required");

  const auth::ConnectionAuthRegistryLocation location =
      auth::resolve_connection_auth_registry_path();
  {
    auto guard = auth::lock_connection_auth_registry();
    ASSERT_TRUE(guard);
    auto reg = auth::load_connection_auth_registry(location);
    ASSERT_TRUE(reg);
    auth::ensure_connection_auth_state(reg->connections, "mcp.r1", "mcp", "oauth").generation = 1;
    ASSERT_TRUE(auth::save_connection_auth_registry(location.path, *reg));
  }
  auth::ConnectionSecretValue secret;
  secret.access_token = "  oauth-access  ";
  auto ref = auth::store_connection_secret("mcp.r1", 1, secret);
  ASSERT_TRUE(ref);
  auth::ConnectResult result;
  result.secret_ref = *ref;
  ASSERT_TRUE(
      auth::commit_connection_connect_result(location, "mcp.r1", "mcp", "api_key", 1, result));
  EXPECT_EQ(*resolve("r1"), std::optional<std::string>("oauth-access"));

  auto access = mcp_server_access();
  ASSERT_TRUE(access);
  EXPECT_EQ(to_json_text(*access),  // only the streamable-http server
            R"({"r1":{"oauth":true,"credential":"oauth","credentialMissing":false}})");
}

TEST_F(McpCredentialsTest, CredentialMissingComparesTheRecordedKind) {
  ASSERT_TRUE(update_mcp_registry([&](McpRegistry& r) -> Result<RegistryWrite> {
    McpTestResult passed;
    passed.success = true;
    passed.tested_at = "t";
    passed.credential = "api_key";
    for (McpServer& s : r.servers) s.last_test_result = passed;
    return RegistryWrite::kSave;
  }));
  McpRegistry r = registry();
  EXPECT_TRUE(mcp_credential_missing(r, *find_mcp_server(r, "r1")));
  // A stdio server whose passed test recorded a kind counts as missing it.
  EXPECT_TRUE(mcp_credential_missing(r, *find_mcp_server(r, "local")));
  ASSERT_TRUE(set_mcp_static_token("r1", std::string("sk-1")));
  r = registry();
  EXPECT_FALSE(mcp_credential_missing(r, *find_mcp_server(r, "r1")));
  EXPECT_EQ(connection_auth_kind_label(r, *find_mcp_server(r, "r1")),
            std::optional<std::string>("api_key"));
  clear_mcp_static_token("r1");
  r = registry();
  EXPECT_TRUE(mcp_credential_missing(r, *find_mcp_server(r, "r1")));
}

}  // namespace
}  // namespace nuvra::domain::mcp
