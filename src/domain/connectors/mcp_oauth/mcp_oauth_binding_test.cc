// The binding of connection ids to reviewed servers, the stored client id, the connect context
// and its rebuild from a session, and the client registration against the loopback fake.
#include "domain/connectors/mcp_oauth/mcp_oauth_binding.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/connectors/auth/auth_registry.h"
#include "domain/mcp/mcp_registry.h"
#include "testing/fake_oauth_server.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connectors::mcp_oauth {
namespace {

namespace bj = boost::json;
using testing::FakeOAuthServer;
using testing::OAuthScriptedReply;

// Runs the binding code against a registry file in the test environment, and the registration
// against a fake OAuth server. Tests start from the sound descriptor that `reviewed` makes for an
// origin and then alter single members, so a refusal can be traced to the change. In the registry
// tests `put` plants a server with its descriptor, and the file is read back to see what was
// stored. This digest is the one the descriptor carries, so passing another stands for a review
// that has changed.
const std::string kDigest = "sha256:" + std::string(64, 'a');

// Takes the origin as a parameter so the same shape serves both example.com and the fake server's
// address. No revocation endpoint is set, which the contract test relies on.
McpOAuthReviewedDescriptor reviewed(std::string origin) {
  McpOAuthReviewedDescriptor d;
  d.resource_url = origin + "/mcp";
  d.authorization_endpoint = origin + "/oauth/authorize";
  d.token_endpoint = origin + "/token";
  d.registration_endpoint = origin + "/register";
  d.code_challenge_methods_supported = {"S256"};
  d.scopes_supported = {"read", "write"};
  d.metadata_digest = kDigest;
  return d;
}

class McpOAuthBindingTest : public testing::TestEnvironment {
 protected:
  // Stores the descriptor under the server's id without comparing the two, which lets a test plant
  // a stale pair. A failed ASSERT_TRUE here ends only this helper, not the test that called it.
  void put(std::string id, mcp::McpTransport transport, std::optional<std::string> url,
           std::optional<McpOAuthReviewedDescriptor> d) {
    ASSERT_TRUE(mcp::update_mcp_registry([&](mcp::McpRegistry& r) -> Result<mcp::RegistryWrite> {
      mcp::McpServer s;
      s.id = id;
      s.name = "Server " + id;
      s.transport = transport;
      s.url = url;
      s.added_at = "2026-01-01T00:00:00+00:00";
      r.servers.push_back(s);
      if (d) r.oauth_descriptors[id] = *d;
      return mcp::RegistryWrite::kSave;
    }));
  }
  // Returns the raw file rather than parsed records, so a rewrite with equal content but another
  // layout still shows.
  std::string registry_bytes() const {
    return nuvra::testing::read_file(mcp::mcp_servers_json_path());
  }
};

TEST_F(McpOAuthBindingTest, OnlyTheExactConnectionIdOfAStreamableServerBinds) {
  put("s1", mcp::McpTransport::kStreamableHttp, "https://Example.COM:443/mcp",
      reviewed("https://example.com"));
  // Near misses: other case in the prefix or the id, a blank at either end, no prefix, and an id
  // that no server has.
  for (const char* id : {"MCP.s1", " mcp.s1", "mcp.s1 ", "mcp.S1", "s1", "mcp.s2"}) {
    auto found = find_mcp_oauth_binding(id);
    // The call must succeed and yield an empty optional; an unknown connection is not an error.
    ASSERT_TRUE(found) << id;
    EXPECT_FALSE(*found) << id;
  }
  auto found = find_mcp_oauth_binding("mcp.s1");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->server_id, "s1");
  EXPECT_EQ((*found)->connection_id, "mcp.s1");
  EXPECT_EQ((*found)->server_name, "Server s1");
}

TEST_F(McpOAuthBindingTest, StaleDescriptorsAreDroppedAndOnlyThenWritten) {
  put("ok", mcp::McpTransport::kStreamableHttp, "https://example.com/mcp",
      reviewed("https://example.com"));
  // A bare rewrite in another layout shows whether a lookup wrote the file.
  auto registry = mcp::load_mcp_registry();
  ASSERT_TRUE(registry);
  const std::string compact = json::write(to_json_value(*registry));
  nuvra::testing::write_file(mcp::mcp_servers_json_path(), compact);
  // With nothing stale the lookup must leave the compact layout untouched.
  ASSERT_TRUE(find_mcp_oauth_binding("mcp.ok"));
  EXPECT_EQ(registry_bytes(), compact);

  // Two kinds of stale pair: the first has a matching url but the wrong transport, the second the
  // right transport but the path "/other" where the descriptor has "/mcp".
  put("stdio", mcp::McpTransport::kStdio, "https://example.com/mcp",
      reviewed("https://example.com"));
  put("path", mcp::McpTransport::kStreamableHttp, "https://example.com/other",
      reviewed("https://example.com"));
  // Asking about one stale server prunes the whole registry, so the descriptor of "path" goes as
  // well and one of three remains.
  auto none = find_mcp_oauth_binding("mcp.stdio");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto after = mcp::load_mcp_registry();
  ASSERT_TRUE(after);
  ASSERT_EQ(after->oauth_descriptors.size(), 1u);
  EXPECT_TRUE(after->oauth_descriptors.contains("ok"));
}

TEST_F(McpOAuthBindingTest, TheClientIdIsStoredOnlyUnderTheReviewedDigest) {
  put("s1", mcp::McpTransport::kStreamableHttp, "https://example.com/mcp",
      reviewed("https://example.com"));
  // The digest is right here, so the blank client id alone causes the refusal.
  EXPECT_EQ(bind_mcp_oauth_client_id("s1", kDigest, "  ").error().text(),
            "mcp_oauth_client_registration_failed");
  // Taken before the two refused calls, so the comparison after them proves that neither wrote.
  const std::string before = registry_bytes();
  EXPECT_EQ(bind_mcp_oauth_client_id("s1", "sha256:" + std::string(64, 'b'), "c").error().text(),
            "mcp_oauth_review_changed");
  // A server without a descriptor gives the same code as a changed digest.
  EXPECT_EQ(bind_mcp_oauth_client_id("gone", kDigest, "c").error().text(),
            "mcp_oauth_review_changed");
  EXPECT_EQ(registry_bytes(), before);
  auto bound = bind_mcp_oauth_client_id("s1", kDigest, " client-7 ");
  ASSERT_TRUE(bound) << bound.error().text();
  EXPECT_EQ(bound->client_id, "client-7");
  // Loading the registry again shows that the trimmed id reached the file and not just the
  // returned descriptor.
  EXPECT_EQ(mcp::load_mcp_registry()->oauth_descriptors.at("s1").client_id, "client-7");
}

TEST(McpOAuthContext, ScopesAreSortedAndMustHaveBeenReviewed) {
  McpOAuthReviewedDescriptor d = reviewed("https://example.com");
  // One scope is repeated and the order is reversed, so both the sorting and the removal of
  // duplicates show in the result.
  auto context = build_mcp_oauth_context(d, "mcp.s1", "Server", "http://127.0.0.1:1461/cb",
                                         {"write", "read", "write"});
  ASSERT_TRUE(context);
  EXPECT_EQ(context->requested_scopes, (std::vector<std::string>{"read", "write"}));
  EXPECT_EQ(build_mcp_oauth_context(d, "mcp.s1", "Server", "http://127.0.0.1:1461/cb", {"admin"})
                .error()
                .text(),
            "mcp_oauth_scope_not_reviewed");
  // The scope refused just above now passes, because an empty list restricts nothing. The list
  // stays empty for the cases below, which ask for no scopes.
  d.scopes_supported.clear();
  EXPECT_TRUE(build_mcp_oauth_context(d, "mcp.s1", "Server", "http://127.0.0.1/cb", {"admin"}));
  // Each row spoils one argument: a blank instance id, an empty label, and a plain http redirect
  // to an address that is not loopback.
  for (auto [instance, label, redirect] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {" ", "Server", "http://127.0.0.1/cb"},
           {"mcp.s1", "", "http://127.0.0.1/cb"},
           {"mcp.s1", "Server", "http://192.168.1.2/cb"}}) {
    EXPECT_EQ(build_mcp_oauth_context(d, instance, label, redirect, {}).error().text(),
              "mcp_oauth_adapter_contract_invalid");
  }
  // The arguments are sound again, so this error can come only from the descriptor's own
  // validation.
  d.code_challenge_methods_supported = {"plain"};
  EXPECT_EQ(build_mcp_oauth_context(d, "mcp.s1", "S", "http://127.0.0.1/cb", {}).error().text(),
            "mcp_oauth_pkce_s256_required");
}

TEST(McpOAuthContext, RebuiltFromTheSessionOrRefused) {
  McpOAuthConnectionContext context{
      reviewed("https://example.com"), "mcp.s1", "Server", "http://127.0.0.1:1461/cb", {"read"}};
  auth::ConnectionPendingOAuthSession session;
  session.instance_id = "mcp.s1";
  session.scopes = {"read"};
  EXPECT_EQ(mcp_oauth_context_from_session(session).error().text(),
            "mcp_oauth_session_context_missing");
  // An object context without "oauthDescriptor" gives the same code as no context at all.
  session.context = bj::object{{"displayName", "Server"}};
  EXPECT_EQ(mcp_oauth_context_from_session(session).error().text(),
            "mcp_oauth_session_context_missing");
  // Starting from the real metadata and blanking one member separates an unusable context from a
  // missing one.
  bj::object stored = mcp_oauth_connection_metadata(context);
  stored["displayName"] = "  ";
  session.context = stored;
  EXPECT_EQ(mcp_oauth_context_from_session(session).error().text(),
            "mcp_oauth_session_context_invalid");
  session.context = mcp_oauth_connection_metadata(context);
  auto rebuilt = mcp_oauth_context_from_session(session);
  ASSERT_TRUE(rebuilt);
  // Equality of the whole descriptor shows that nothing set in it was lost on the way through
  // JSON.
  EXPECT_EQ(rebuilt->descriptor, context.descriptor);
  const auto contract = mcp_oauth_provider_contract(*rebuilt);
  EXPECT_EQ(contract.connector_id, "mcp");
  EXPECT_EQ(contract.label, "Server");
  EXPECT_TRUE(contract.revocation_unsupported);
  // Adding the endpoint to the same context flips the flag, so the flag follows the descriptor and
  // not a fixed value.
  rebuilt->descriptor.revocation_endpoint = "https://example.com/revoke";
  EXPECT_FALSE(mcp_oauth_provider_contract(*rebuilt).revocation_unsupported);
}

// A session read back from the stored registry whose descriptor names a key twice is refused
// as one that does not read, not rebuilt from the descriptor's last values. (The sign-in in the
// program hands its callback the session it made, never one read back, so only this reader
// meets such a text.)
TEST_F(McpOAuthBindingTest, AStoredContextWhoseDescriptorNamesAKeyTwiceDoesNotRead) {
  McpOAuthConnectionContext context{
      reviewed("https://example.com"), "mcp.s1", "Server", "http://127.0.0.1:1461/cb", {"read"}};
  auth::ConnectionPendingOAuthSession session;
  session.session_id = "s-1";
  session.instance_id = "mcp.s1";
  session.connector_id = "mcp";
  session.state_nonce = "nonce";
  session.scopes = {"read"};
  session.context = mcp_oauth_connection_metadata(context);
  session.started_at = session.expires_at = "2026-01-01T00:00:00+00:00";
  auth::ConnectionAuthRegistry registry;
  registry.pending_sessions.push_back(session);
  const std::string sound = to_json_text(registry);
  const std::string token = R"("tokenEndpoint":)";
  // Guards the insertion below: with the key not found, insert would be given npos and throw.
  ASSERT_NE(sound.find(token), std::string::npos) << sound;
  std::string doubled = sound;
  // The foreign address goes before the genuine one, so a reader that kept the last value would
  // see a sound descriptor and accept it. A refusal therefore proves that the repeat itself was
  // noticed.
  doubled.insert(doubled.find(token), token + R"("https://elsewhere.example/token",)");
  const struct {
    const std::string& text;
    bool reads;
  } cases[] = {{sound, true}, {doubled, false}};
  // The unchanged text goes through the same file and loader, which shows that the refusal of the
  // other is due to the inserted key.
  for (const auto& c : cases) {
    const auth::ConnectionAuthRegistryLocation location{temp_path() / "registry.json",
                                                        std::nullopt};
    nuvra::testing::write_file(location.path, c.text);
    auto loaded = auth::load_connection_auth_registry(location);
    // The registry must load in both cases, with its session in place; the repeat is refused only
    // at the rebuild.
    ASSERT_TRUE(loaded) << loaded.error().text();
    ASSERT_EQ(loaded->pending_sessions.size(), 1u);
    auto rebuilt = mcp_oauth_context_from_session(loaded->pending_sessions[0]);
    if (c.reads) {
      ASSERT_TRUE(rebuilt) << rebuilt.error().text();
      EXPECT_EQ(rebuilt->descriptor, context.descriptor);
    } else {
      ASSERT_FALSE(rebuilt) << c.text;
      EXPECT_EQ(rebuilt.error().text(), "mcp_oauth_session_context_invalid");
    }
  }
}

TEST(McpOAuthRegistration, HttpErrorCodes) {
  // The first row is lower-cased and loses its "!". The next three leave no usable code: a body
  // that is not JSON, an error with no permitted character, and a number. In the last, 80 letters
  // are cut to 64.
  const std::vector<std::tuple<long, std::string, std::string>> cases = {
      {400, R"({"error":"Invalid_Client_Metadata!"})",
       "mcp_oauth_client_registration_failed:http_400:invalid_client_metadata"},
      {500, "<html>oops</html>",
       "mcp_oauth_client_registration_failed:http_500:provider_error_unknown"},
      {403, R"({"error":"!!"})",
       "mcp_oauth_client_registration_failed:http_403:provider_error_unknown"},
      {400, R"({"error":7})",
       "mcp_oauth_client_registration_failed:http_400:provider_error_unknown"},
      {429, R"({"error":")" + std::string(80, 'X') + "\"}",
       "mcp_oauth_client_registration_failed:http_429:" + std::string(64, 'x')},
  };
  for (const auto& [status, body, want] : cases) {
    EXPECT_EQ(mcp_registration_http_error(status, body), want) << body;
  }
}

// Gives each test its own fake server. `reply` scripts the answer of "/register" and must come
// before `run`, which registers with a descriptor whose endpoints lie on that server.
class McpOAuthRegistrationFake : public ::testing::Test {
 protected:
  void reply(int status, std::string body) {
    OAuthScriptedReply r;
    r.status = status;
    r.body = std::move(body);
    server_.script("/register", r);
  }
  Result<std::string> run() {
    return register_mcp_oauth_client(reviewed(server_.origin()), "http://127.0.0.1:1461/cb");
  }
  FakeOAuthServer server_;
};

TEST_F(McpOAuthRegistrationFake, RegistersAPublicClientAndReadsItsId) {
  reply(201, R"({"client_id":" abc "})");
  auto id = run();
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, "abc");
  const auto sent = server_.requests_to("/register");
  ASSERT_EQ(sent.size(), 1u);
  // The body is compared as text, so member order counts: it is sent sorted by name, not in the
  // order in which the request is built.
  EXPECT_EQ(sent[0].body, R"({"client_name":"Nuvra MCP OAuth","grant_types":["authorization_code",)"
                          R"("refresh_token"],"redirect_uris":["http://127.0.0.1:1461/cb"],)"
                          R"("response_types":["code"],"token_endpoint_auth_method":"none"})");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
}

TEST_F(McpOAuthRegistrationFake, RepliesThatAreRefused) {
  const std::string padded_head = R"({"client_id":"abc","pad":")";
  // Makes a valid reply of exactly `total` bytes. The head takes 26 and the closing quote and
  // brace 2, so 65,536 needs 65,508 letters of padding.
  auto padded = [&](std::size_t total) {
    return padded_head + std::string(total - padded_head.size() - 2, 'p') + "\"}";
  };
  // An empty third value means that the reply is accepted with the id "abc". The two padded rows
  // sit on either side of the size limit, and a blank secret is accepted where a real one is not.
  const std::vector<std::tuple<int, std::string, std::string>> cases = {
      {200, R"({"client_id":"abc","client_secret":"s"})",
       "mcp_oauth_confidential_client_unsupported"},
      {200, R"({"client_id":"abc","client_secret":"  "})", ""},
      {200, R"({"client_id":"  "})", "mcp_oauth_client_registration_failed"},
      {200, R"(["abc"])", "mcp_oauth_client_registration_failed"},
      {200, "not json", "mcp_oauth_client_registration_failed"},
      {200, R"({"client_id":"abc","client_id":"abd"})", "mcp_oauth_client_registration_failed"},
      {200, padded(65'536), ""},
      {200, padded(65'537), "mcp_oauth_client_registration_failed"},
      {400, R"({"error":"invalid_redirect_uri"})",
       "mcp_oauth_client_registration_failed:http_400:invalid_redirect_uri"},
  };
  for (const auto& [status, body, want] : cases) {
    reply(status, body);
    auto id = run();
    if (want.empty()) {
      // Only the start of the body is printed, since the padded ones run to 64 KiB.
      ASSERT_TRUE(id) << body.substr(0, 60) << ": " << id.error().text();
      EXPECT_EQ(*id, "abc");
    } else {
      ASSERT_FALSE(id) << body.substr(0, 60);
      EXPECT_EQ(id.error().text(), want);
    }
  }
  // The absent endpoint is noticed before any request is made, so no reply is scripted for it.
  McpOAuthReviewedDescriptor without = reviewed(server_.origin());
  without.registration_endpoint.reset();
  EXPECT_EQ(register_mcp_oauth_client(without, "http://127.0.0.1/cb").error().text(),
            "mcp_oauth_client_registration_unsupported");
}

}  // namespace
}  // namespace nuvra::domain::connectors::mcp_oauth
