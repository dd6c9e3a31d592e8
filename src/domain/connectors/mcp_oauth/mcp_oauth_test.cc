// MCP OAuth: the URL rules, the digest, discovery's probe order against a table of answers, the
// token calls against the loopback OAuth fake, and the review command over the registry.
#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/connectors/mcp_oauth/mcp_oauth_descriptor.h"
#include "domain/connectors/mcp_oauth/mcp_oauth_review.h"
#include "domain/connectors/mcp_oauth/mcp_oauth_tokens.h"
#include "domain/mcp/mcp_registry.h"
#include "storage/manager_audit_log.h"
#include "testing/fake_oauth_server.h"
#include "testing/test_environment.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connectors::mcp_oauth {
namespace {

namespace bj = boost::json;
namespace hc = utils::http_client;
using testing::FakeOAuthServer;
using testing::OAuthScriptedReply;

// A complete authorization-server document that passes every descriptor rule, so a test can spoil
// one member and know what caused the failure. The scopes are unsorted and hold "b" twice on
// purpose: the descriptor lists them as a, b, while the digest is taken over b, a, b.
bj::object as_metadata(std::string_view origin) {
  return bj::object{{"issuer", origin},
                    {"authorization_endpoint", std::string(origin) + "/authorize"},
                    {"token_endpoint", std::string(origin) + "/token"},
                    {"registration_endpoint", std::string(origin) + "/register"},
                    {"scopes_supported", bj::array{"b", "a", "b"}},
                    {"response_types_supported", bj::array{"code"}},
                    {"code_challenge_methods_supported", bj::array{"S256", "plain"}}};
}

// Answers by URL; every other URL is a 404. Records the URLs asked, in order, and checks the
// protocol header on each.
struct TableFetch {
  std::map<std::string, hc::HttpReply> answers;
  std::vector<std::string> asked;
  // Sticky: one request without the header sets it for the rest of the test, however many later
  // requests carry it.
  bool header_missing = false;

  // A second call for the same URL replaces the earlier answer. The key must be the exact text
  // discovery asks for, since the lookup does no normalising.
  void json(const std::string& url, const bj::value& body, long status = 200) {
    hc::HttpReply reply;
    reply.status = status;
    reply.body = bj::serialize(body);
    answers[url] = reply;
  }
  // Each value becomes a header of its own, as when a server sends several WWW-Authenticate lines,
  // so a test can put a foreign scheme ahead of the Bearer one.
  void challenge(const std::string& url, std::vector<std::string> values) {
    hc::HttpReply reply;
    reply.status = 401;
    for (auto& v : values) reply.headers.emplace_back("www-authenticate", std::move(v));
    answers[url] = reply;
  }
  // The returned function holds a pointer to this table, so the table must outlive it and must not
  // be moved while it is in use. Answers added or changed after the call are still seen.
  McpOAuthFetch fn() {
    return [this](const hc::HttpRequest& request) {
      asked.push_back(request.url);
      bool has_header = false;
      for (const auto& [k, v] : request.headers) {
        // Both name and value are compared exactly; another protocol version counts as a missing
        // header.
        if (k == "MCP-Protocol-Version" && v == "2024-11-05") has_header = true;
      }
      header_missing = header_missing || !has_header;
      if (auto it = answers.find(request.url); it != answers.end()) return it->second;
      hc::HttpReply reply;
      reply.status = 404;
      return reply;
    };
  }
};

TEST(McpOAuthUrls, SecureUrlRule) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://example.com/mcp", true},  {"HTTPS://Example.COM", true},
      {"http://localhost:8123/cb", true}, {"http://LOCALHOST/cb", true},
      {"http://127.0.0.1:9/x?y=1", true}, {"http://[::1]:4000/", true},
      {"http://192.168.1.10/mcp", false}, {"http://example.com/", false},
      {"ftp://example.com/file", false},  {"not a url", false},
      {"https:///nohost", false},         {"", false},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(is_secure_oauth_url(url), want) << url;
}

// Normalising lowers scheme and host, drops the scheme's default port (443 for https, 80 for http)
// and turns an empty path into "/". Nothing else is forgiven: /mcp and /mcp/ are different
// resources, and so are two ports.
TEST(McpOAuthUrls, EqualityAfterNormalisation) {
  EXPECT_TRUE(urls_equal("https://MCP.Example.com:443/mcp", "https://mcp.example.com/mcp"));
  EXPECT_TRUE(urls_equal("https://mcp.example.com", "https://mcp.example.com/"));
  EXPECT_TRUE(urls_equal("http://[::1]:80/a", "http://[::1]/a"));
  EXPECT_FALSE(urls_equal("https://mcp.example.com/mcp", "https://mcp.example.com/mcp/"));
  EXPECT_FALSE(urls_equal("https://mcp.example.com:8443/mcp", "https://mcp.example.com/mcp"));
  // Text that does not parse as a URL equals nothing, not even itself, so two broken values can
  // never count as a match.
  EXPECT_FALSE(urls_equal("nonsense", "nonsense"));
  EXPECT_EQ(normalize_web_url("HTTPS://Host.Example:443"), "https://host.example/");
}

// Members are sorted by key at every depth before hashing, so a server may reorder its objects
// freely. Array order is content: [2,1] and [1,2] must give different digests.
TEST(McpOAuthDigest, MemberOrderDoesNotCountArrayOrderDoes) {
  const bj::value a = bj::parse(R"({"b":1,"a":{"y":[2,1],"x":null}})");
  const bj::value b = bj::parse(R"({"a":{"x":null,"y":[2,1]},"b":1})");
  const bj::value c = bj::parse(R"({"a":{"x":null,"y":[1,2]},"b":1})");
  EXPECT_EQ(mcp_oauth_metadata_digest(a), mcp_oauth_metadata_digest(b));
  EXPECT_NE(mcp_oauth_metadata_digest(a), mcp_oauth_metadata_digest(c));
  EXPECT_EQ(json::write(canonical_json_value(b)), R"({"a":{"x":null,"y":[2,1]},"b":1})");
  // 71 is the prefix "sha256:" with 7 characters plus 64 hex digits.
  EXPECT_EQ(mcp_oauth_metadata_digest(a).size(), 71u);
}

// The shortest path through discovery: the 401 gives the metadata URL, that document gives the
// authorization server, and that server gives the endpoints. Three requests are the whole
// exchange.
TEST(McpOAuthDiscovery, ChallengeNamesTheMetadataWithoutWellKnownProbes) {
  TableFetch f;
  // The Basic challenge comes first, so the reader has to go past it to find the Bearer one, and
  // has to pick resource_metadata out from between two other parameters.
  f.challenge("https://mcp.example.com/mcp",
              {"Basic realm=\"x\"",
               "Bearer realm=\"mcp\", resource_metadata="
               "\"https://mcp.example.com/meta/prm\", scope=\"files\""});
  f.json("https://mcp.example.com/meta/prm",
         bj::object{{"resource", "https://mcp.example.com/mcp"},
                    {"authorization_servers", bj::array{"https://auth.example.com"}}});
  f.json("https://auth.example.com/.well-known/oauth-authorization-server",
         as_metadata("https://auth.example.com"));
  auto d = review_mcp_oauth_descriptor("https://mcp.example.com/mcp", f.fn());
  ASSERT_TRUE(d) << d.error().text();
  // Comparing the full list, not just the result, is what proves that no well-known location of
  // the resource was tried once the challenge had named one.
  EXPECT_EQ(f.asked, (std::vector<std::string>{
                         "https://mcp.example.com/mcp", "https://mcp.example.com/meta/prm",
                         "https://auth.example.com/.well-known/oauth-authorization-server"}));
  EXPECT_FALSE(f.header_missing);
  EXPECT_EQ(d->resource_url, "https://mcp.example.com/mcp");
  EXPECT_EQ(d->token_endpoint, "https://auth.example.com/token");
  // Received as b, a, b: the descriptor's list is sorted and has no duplicates.
  EXPECT_EQ(d->scopes_supported, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(d->code_challenge_methods_supported, (std::vector<std::string>{"S256", "plain"}));
  EXPECT_FALSE(d->client_id);
}

// The order is part of the contract, since the first document found decides which endpoints get
// pinned. For the path /mcp the resource metadata is sought with the path after the well-known
// part, then before it, then without it. The server metadata follows with the same idea, and the
// eighth request is the first to be answered.
TEST(McpOAuthDiscovery, PathProbesInOrderThenServerFallback) {
  TableFetch f;
  // Nothing publishes protected-resource metadata: the server's own origin is asked last.
  f.json("https://mcp.example.com/.well-known/oauth-authorization-server",
         as_metadata("https://mcp.example.com"));
  auto d = review_mcp_oauth_descriptor("https://mcp.example.com/mcp", f.fn());
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(f.asked, (std::vector<std::string>{
                         "https://mcp.example.com/mcp",
                         "https://mcp.example.com/.well-known/oauth-protected-resource/mcp",
                         "https://mcp.example.com/mcp/.well-known/oauth-protected-resource",
                         "https://mcp.example.com/.well-known/oauth-protected-resource",
                         "https://mcp.example.com/.well-known/oauth-authorization-server/mcp",
                         "https://mcp.example.com/.well-known/openid-configuration/mcp",
                         "https://mcp.example.com/mcp/.well-known/openid-configuration",
                         "https://mcp.example.com/.well-known/oauth-authorization-server"}));
}

// Metadata documents are read by hand: one that names a key twice is no document, so the
// token endpoint it would give last is never pinned.
TEST(McpOAuthDiscovery, AMetadataDocumentNamingAKeyTwiceIsNone) {
  // The first well-known location tried for /mcp. The probe of /mcp itself is left unanswered, so
  // discovery goes straight on to this one.
  const std::string resource = "https://mcp.example.com/.well-known/oauth-protected-resource/mcp";
  const std::string server = "https://mcp.example.com/.well-known/oauth-authorization-server";
  struct Case {
    const char* name;
    std::string url;  // the document whose text names a key twice
  };
  // In the second case the server document is sound, yet the review must still fail: a spoiled
  // resource document ends discovery, unlike a 404, which lets it move on to the next location.
  for (const Case& c : {Case{"server metadata", server}, Case{"resource metadata", resource}}) {
    SCOPED_TRACE(c.name);
    TableFetch f;
    f.json(resource, bj::object{{"resource", "https://mcp.example.com/mcp"},
                                {"authorization_servers", bj::array{"https://mcp.example.com"}}});
    f.json(server, as_metadata("https://mcp.example.com"));
    std::string& body = f.answers[c.url].body;
    // Position 1 is just after the opening brace, so the text stays well-formed JSON and differs
    // by one extra leading member. The repeated resource has the same value as the real one, which
    // shows that the repetition itself is refused, not a conflict between values.
    body.insert(1, c.url == server ? R"("token_endpoint":"https://mcp.example.com/t0",)"
                                   : R"("resource":"https://mcp.example.com/mcp",)");
    auto d = review_mcp_oauth_descriptor("https://mcp.example.com/mcp", f.fn());
    ASSERT_FALSE(d) << d->token_endpoint;
    EXPECT_EQ(d.error().text(), "mcp_oauth_discovery_unavailable");
  }
}

// A URL without a path is asked as "/". The blank entry in authorization_servers is passed over,
// and an entry that already contains a well-known path is fetched as it stands, with no locations
// built from it.
TEST(McpOAuthDiscovery, RootPathAndWellKnownCandidate) {
  TableFetch f;
  // The probe of "/" answers 200, so "/" is itself the metadata document (fetched once more);
  // it names a well-known candidate.
  f.json("https://mcp.example.com/",
         bj::object{{"resource", "https://mcp.example.com/"},
                    {"authorization_servers",
                     bj::array{"  ", "https://auth.example.com/tenant/.well-known/custom"}}});
  f.json("https://auth.example.com/tenant/.well-known/custom",
         as_metadata("https://auth.example.com"));
  auto d = review_mcp_oauth_descriptor("https://mcp.example.com", f.fn());
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(f.asked,
            (std::vector<std::string>{"https://mcp.example.com/", "https://mcp.example.com/",
                                      "https://auth.example.com/tenant/.well-known/custom"}));

  // With nothing published, a root path has no path to insert or append, so the variants fall
  // together and four requests remain where /mcp needs up to nine. Each location is asked once.
  TableFetch g;
  auto none = review_mcp_oauth_descriptor("https://mcp.example.com/", g.fn());
  EXPECT_EQ(none.error().text(), "mcp_oauth_discovery_unavailable");
  EXPECT_EQ(g.asked, (std::vector<std::string>{
                         "https://mcp.example.com/",
                         "https://mcp.example.com/.well-known/oauth-protected-resource",
                         "https://mcp.example.com/.well-known/oauth-authorization-server",
                         "https://mcp.example.com/.well-known/openid-configuration"}));
}

// Each metadata case breaks one member of an otherwise valid document, and the last two break the
// server URL instead. The error text must equal the code exactly, with no URL or received value
// added to it.
TEST(McpOAuthDiscovery, RuleFailuresGiveTheirBareCode) {
  struct Case {
    std::string name;
    std::string url;
    std::function<void(bj::object&)> change;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"no methods", "https://m.example/",
       [](bj::object& m) { m.erase("code_challenge_methods_supported"); },
       "mcp_oauth_pkce_s256_required"},
      {"lower-case s256", "https://m.example/",
       [](bj::object& m) {
         // S256 is matched by exact case, so a lower-case s256 does not satisfy the PKCE rule.
         m["code_challenge_methods_supported"] = bj::array{"plain", "s256"};
       },
       "mcp_oauth_pkce_s256_required"},
      {"http token endpoint", "https://m.example/",
       [](bj::object& m) { m["token_endpoint"] = "http://10.0.0.5/token"; },
       "mcp_oauth_descriptor_https_required"},
      {"http revocation", "https://m.example/",
       [](bj::object& m) { m["revocation_endpoint"] = "http://auth.example/revoke"; },
       "mcp_oauth_descriptor_https_required"},
      {"server off loopback", "http://m.example/", [](bj::object&) {},
       "mcp_oauth_descriptor_https_required"},
      {"unparsable", "::::", [](bj::object&) {}, "mcp_oauth_resource_url_invalid"},
  };
  for (const Case& c : cases) {
    TableFetch f;
    bj::object m = as_metadata("https://m.example");
    c.change(m);
    f.json("https://m.example/.well-known/oauth-authorization-server", m);
    auto d = review_mcp_oauth_descriptor(c.url, f.fn());
    ASSERT_FALSE(d) << c.name;
    EXPECT_EQ(d.error().text(), c.code) << c.name;
  }
}

// A revocation endpoint is optional, so a blank or non-string value reads as absent and does not
// fail the review. A usable one is trimmed first. An http URL off loopback is a different matter
// and fails, as the rule-failure table shows.
TEST(McpOAuthDiscovery, RevocationEndpointReadingAndDigestOverReceivedArrays) {
  const std::vector<std::pair<bj::value, std::optional<std::string>>> cases = {
      {"   ", std::nullopt},
      {42, std::nullopt},
      {" https://m.example/revoke \t", "https://m.example/revoke"},
  };
  for (const auto& [value, want] : cases) {
    TableFetch f;
    bj::object m = as_metadata("https://m.example");
    m["revocation_endpoint"] = value;
    f.json("https://m.example/.well-known/oauth-authorization-server", m);
    auto d = review_mcp_oauth_descriptor("https://m.example/", f.fn());
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(d->revocation_endpoint, want);
  }

  // The digest covers the eight keys as received: [b, a, b] for the scopes.
  TableFetch f;
  // No revocation endpoint here, so that the expected object below can show how an absent member
  // enters the digest.
  bj::object m = as_metadata("https://m.example");
  f.json("https://m.example/.well-known/oauth-authorization-server", m);
  auto d = review_mcp_oauth_descriptor("https://M.example:443", f.fn());
  ASSERT_TRUE(d);
  const bj::value expected =
      bj::object{{"resourceUrl", "https://m.example/"},
                 {"authorizationEndpoint", "https://m.example/authorize"},
                 {"tokenEndpoint", "https://m.example/token"},
                 {"registrationEndpoint", "https://m.example/register"},
                 {"revocationEndpoint", nullptr},
                 {"scopesSupported", bj::array{"b", "a", "b"}},
                 {"responseTypesSupported", bj::array{"code"}},
                 {"codeChallengeMethodsSupported", bj::array{"S256", "plain"}}};
  EXPECT_EQ(d->metadata_digest, mcp_oauth_metadata_digest(expected));

  // The same members listed in another order: the same digest.
  TableFetch g;
  bj::object reordered;
  // Walks the members backwards to insert them in reverse. The step back comes before the read
  // because end() refers to no member, and the loop stops once the first member has been copied.
  for (auto it = m.end(); it != m.begin();) {
    --it;
    reordered[it->key()] = it->value();
  }
  g.json("https://m.example/.well-known/oauth-authorization-server", reordered);
  auto again = review_mcp_oauth_descriptor("https://m.example/", g.fn());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->metadata_digest, d->metadata_digest);

  // The stored form is checked for its key order as well as its content. The response types are
  // covered by the digest but are not kept here, and an unregistered client appears as an explicit
  // null, not as a missing key.
  const bj::object js = mcp_oauth_descriptor_json(*d);
  std::vector<std::string> keys;
  for (const auto& kv : js) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "schemaVersion", "resourceUrl", "authorizationEndpoint", "tokenEndpoint",
                      "registrationEndpoint", "revocationEndpoint", "scopesSupported",
                      "codeChallengeMethodsSupported", "metadataDigest", "clientId"}));
  EXPECT_TRUE(js.at("clientId").is_null());
}

// The faults are added from the last check to the first and none is repaired, so each new error
// shows that its check runs before the ones already failing: schema version, then PKCE, then
// digest.
TEST(McpOAuthDescriptor, ValidationOrderAndDigestShape) {
  McpOAuthReviewedDescriptor d;
  d.resource_url = "https://m.example/";
  d.authorization_endpoint = "https://m.example/a";
  d.token_endpoint = "https://m.example/t";
  d.code_challenge_methods_supported = {"S256"};
  // Upper-case hex digits are accepted.
  d.metadata_digest = "sha256:" + std::string(64, 'A');
  EXPECT_TRUE(validate_mcp_oauth_descriptor(d));
  // Still 64 characters after the prefix, so it is the non-hex "g" that fails, not the length.
  d.metadata_digest = "sha256:" + std::string(63, 'a') + "g";
  EXPECT_EQ(validate_mcp_oauth_descriptor(d).error().text(), "mcp_oauth_metadata_digest_required");
  d.code_challenge_methods_supported = {};
  EXPECT_EQ(validate_mcp_oauth_descriptor(d).error().text(), "mcp_oauth_pkce_s256_required");
  d.schema_version = 2;
  EXPECT_EQ(validate_mcp_oauth_descriptor(d).error().text(),
            "mcp_oauth_descriptor_schema_unsupported");
}

TEST(McpOAuthTokens, ReplyReadingTable) {
  // Rows that expect an error stop after that member; the rest are left value-initialised and are
  // not looked at.
  struct Case {
    std::string body;
    std::optional<std::string> previous;
    std::string error;  // empty: success
    std::optional<std::string> refresh;
    std::optional<std::string> type;
    std::vector<std::string> scopes;
    std::optional<std::uint64_t> expires;
  };
  // Values are read leniently except where a wrong one would matter. The first row trims " at ",
  // turns bearer into Bearer and splits the scope text at a space and a tab. The second skips the
  // number in the scope array and keeps the previous refresh token, trimmed. The third lets a new
  // refresh token replace the old one. A numeric token_type and an expires_in of 3600.5, -5 or
  // "3600" read as absent, while a token type of mac is an error.
  const std::vector<Case> cases = {
      {R"({"access_token":" at ","token_type":"bearer","scope":"a b\tc","expires_in":3600})",
       std::nullopt,
       "",
       std::nullopt,
       "Bearer",
       {"a", "b", "c"},
       3600},
      {R"({"access_token":"at","token_type":"BEARER","scope":["a",1,"b"]})",
       " old ",
       "",
       "old",
       "Bearer",
       {"a", "b"},
       std::nullopt},
      {R"({"access_token":"at","refresh_token":" new ","token_type":7,"expires_in":3600.5})",
       "old",
       "",
       "new",
       std::nullopt,
       {},
       std::nullopt},
      {R"({"access_token":"at","expires_in":-5})",
       std::nullopt,
       "",
       std::nullopt,
       std::nullopt,
       {},
       std::nullopt},
      {R"({"access_token":"at","expires_in":"3600"})",
       std::nullopt,
       "",
       std::nullopt,
       std::nullopt,
       {},
       std::nullopt},
      {R"({"access_token":"at","token_type":"mac"})", std::nullopt,
       "mcp_oauth_token_type_unsupported"},
      {R"({"access_token":"   "})", std::nullopt, "mcp_oauth_access_token_missing"},
      {R"(["access_token"])", std::nullopt, "mcp_oauth_access_token_missing"},
  };
  for (const Case& c : cases) {
    auto r = parse_mcp_token_response(bj::parse(c.body), c.previous);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().text(), c.error) << c.body;
      continue;
    }
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->access_token, "at") << c.body;
    EXPECT_EQ(r->refresh_token, c.refresh) << c.body;
    EXPECT_EQ(r->token_type, c.type) << c.body;
    EXPECT_EQ(r->scopes, c.scopes) << c.body;
    EXPECT_EQ(r->expires_in, c.expires) << c.body;
  }
}

// Googletest builds a new fixture for each test, so the fake server's list of requests starts
// empty and the counts below concern one test alone.
class McpOAuthTokenCalls : public ::testing::Test {
 protected:
  // The client id is padded on purpose: the request bodies must show client-1, which proves that
  // it is trimmed before it is sent. All endpoints sit on the fake's origin.
  McpOAuthConnectionContext context() const {
    McpOAuthConnectionContext c;
    c.descriptor.resource_url = server_.origin() + "/mcp";
    c.descriptor.authorization_endpoint = server_.origin() + "/mcp-authorize";
    c.descriptor.token_endpoint = server_.origin() + "/mcp-token";
    c.descriptor.revocation_endpoint = server_.origin() + "/mcp-revoke";
    c.descriptor.code_challenge_methods_supported = {"S256"};
    c.descriptor.client_id = " client-1 ";
    c.connection_instance_id = "mcp.s1";
    c.display_name = "Files";
    c.redirect_uri = "http://127.0.0.1:5555/connections/mcp/oauth/callback";
    return c;
  }
  // Prepares an answer for one path, by default the token endpoint's. The revocation test passes
  // its own path.
  void reply(int status, std::string body, std::string path = "/mcp-token") {
    OAuthScriptedReply r;
    r.status = status;
    r.body = std::move(body);
    server_.script(std::move(path), std::move(r));
  }
  FakeOAuthServer server_;
};

// The reply gives just a token and a lifetime, so the rest of the grant has to come from
// elsewhere: the scopes from the session, the label and base URL from the context, and the token
// type from the default.
TEST_F(McpOAuthTokenCalls, ExchangeSendsTheFormInOrderAndBuildsTheGrant) {
  reply(200, R"({"access_token":"AT-1","expires_in":3600})");
  auth::ConnectionPendingOAuthSession session;
  session.pkce_verifier = " verifier ";
  session.scopes = {"files.read"};
  auto grant = exchange_mcp_authorization_code(context(), session, "code 1");
  ASSERT_TRUE(grant) << grant.error().message;
  const auto sent = server_.requests_to("/mcp-token");
  ASSERT_EQ(sent.size(), 1u);
  // The body is compared as text, so field order and encoding both count. The space in "code 1"
  // becomes a plus sign and is kept, while the spaces around the verifier are trimmed away.
  EXPECT_EQ(sent[0].body,
            "grant_type=authorization_code&client_id=client-1&code=code+1&redirect_uri=http%3A%2F"
            "%2F127.0.0.1%3A5555%2Fconnections%2Fmcp%2Foauth%2Fcallback&code_verifier=verifier&"
            "resource=" +
                oauth::form_encode(server_.origin() + "/mcp"));
  // The client names itself by client_id in the body; no credentials go in a header.
  EXPECT_TRUE(sent[0].header("authorization").empty());
  EXPECT_EQ(grant->scopes, (std::vector<std::string>{"files.read"}));
  EXPECT_EQ(grant->account_label, "Files");
  EXPECT_EQ(grant->token_type, "Bearer");
  EXPECT_EQ(grant->base_url, server_.origin() + "/mcp");
  EXPECT_TRUE(grant->expires_at);
  EXPECT_EQ(grant->secret.access_token, "AT-1");
  EXPECT_FALSE(grant->secret.refresh_token);
  EXPECT_EQ(grant->secret.oauth_client_id, " client-1 ");
}

// The reply's empty scope array counts as no scopes, so the stored ones stay, and since it carries
// no refresh token the old one is kept in trimmed form. Losing it here would end the connection at
// the next refresh.
TEST_F(McpOAuthTokenCalls, RefreshKeepsTheStoredRefreshTokenAndChecksTheClient) {
  reply(200, R"({"access_token":"AT-2","scope":[]})");
  McpRefreshMaterial material;
  material.snapshot.scopes = {"stored"};
  material.secret.refresh_token = " RT-old ";
  material.secret.oauth_client_id = "client-1";
  auto grant = refresh_mcp_access_token(context(), material);
  ASSERT_TRUE(grant) << grant.error().message;
  EXPECT_EQ(grant->secret.refresh_token, "RT-old");
  EXPECT_EQ(grant->scopes, (std::vector<std::string>{"stored"}));
  const auto sent = server_.requests_to("/mcp-token");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].body.starts_with(
      "grant_type=refresh_token&client_id=client-1&refresh_token=RT-old&resource="));

  // A refresh token belongs to the client it was issued to. With client-0 stored and client-1
  // registered the call is refused, and the count staying at 1 shows that nothing was sent.
  material.secret.oauth_client_id = "client-0";
  auto changed = refresh_mcp_access_token(context(), material);
  EXPECT_EQ(changed.error(), (OAuthAdapterError{"mcp_oauth_client_binding_changed", 8}));
  EXPECT_EQ(server_.requests_to("/mcp-token").size(), 1u);

  // The stored client is still client-0, so this error also shows that the refresh token is
  // checked before the client binding.
  material.secret.refresh_token = "  ";
  EXPECT_EQ(refresh_mcp_access_token(context(), material).error(),
            (OAuthAdapterError{"mcp_oauth_refresh_token_missing", 8}));
  // A blank client id counts as not registered. That is a missing prerequisite with kind 0, not a
  // failed refresh with kind 8, and it too is reported before the binding is compared.
  auto unregistered = context();
  unregistered.descriptor.client_id = " ";
  material.secret.refresh_token = "RT";
  EXPECT_EQ(refresh_mcp_access_token(unregistered, material).error(),
            (OAuthAdapterError{"mcp_oauth_client_registration_required", 0}));
}

// Failures of the exchange itself carry kind 6, and a prerequisite missing before it carries 0.
// Comparing the whole error proves that nothing from the server's answer, such as "secret-detail",
// gets into it.
TEST_F(McpOAuthTokenCalls, FailuresCarryTheBareCodeAndTheirKind) {
  auth::ConnectionPendingOAuthSession session;
  session.pkce_verifier = "v";
  struct Case {
    int status;
    std::string body;
    std::string code;
  };
  // The fixed text takes 27 characters before the padding and 2 after it, hence 29: 65,508 letters
  // bring the body to 65,537 bytes, one over the limit.
  const std::string big = R"({"access_token":"x","pad":")" + std::string(65'537 - 29, 'p') + "\"}";
  // The 302 counts as a plain failure because no redirect is followed. The oversized body is valid
  // JSON with a token in it, so its size alone is what gets it refused.
  const std::vector<Case> cases = {
      {302, "", "mcp_oauth_token_exchange_failed"},
      {500, R"({"error":"secret-detail"})", "mcp_oauth_token_exchange_failed"},
      {200, "not json", "mcp_oauth_token_response_invalid"},
      {200, R"({"access_token":"a","access_token":"b"})", "mcp_oauth_token_response_invalid"},
      {200, big, "mcp_oauth_token_response_too_large"},
      {200, R"({"token_type":"Bearer"})", "mcp_oauth_access_token_missing"},
  };
  ASSERT_EQ(big.size(), 65'537u);
  for (const Case& c : cases) {
    reply(c.status, c.body);
    auto grant = exchange_mcp_authorization_code(context(), session, "c");
    ASSERT_FALSE(grant) << c.code;
    EXPECT_EQ(grant.error(), (OAuthAdapterError{c.code, 6})) << c.status;
  }
  // The verifier is checked before anything is sent, so no answer is prepared for this call.
  session.pkce_verifier.reset();
  EXPECT_EQ(exchange_mcp_authorization_code(context(), session, "c").error(),
            (OAuthAdapterError{"mcp_oauth_pkce_verifier_missing", 0}));
}

TEST_F(McpOAuthTokenCalls, ExactlyTheLimitIsAccepted) {
  std::string body = R"({"access_token":"x","pad":")";
  // The size is read before the append, when the body has 27 characters, so 65,507 letters and the
  // 2 closing characters make 65,536.
  body += std::string(65'536 - body.size() - 2, 'p') + "\"}";
  ASSERT_EQ(body.size(), 65'536u);
  reply(200, body);
  auth::ConnectionPendingOAuthSession session;
  session.pkce_verifier = "v";
  EXPECT_TRUE(exchange_mcp_authorization_code(context(), session, "c"));
}

// A server without a revocation endpoint leaves nothing to call, so revoking succeeds without a
// request, even with no stored material. Once there is an endpoint, a missing access token is an
// error.
TEST_F(McpOAuthTokenCalls, Revocation) {
  auto no_endpoint = context();
  no_endpoint.descriptor.revocation_endpoint.reset();
  EXPECT_TRUE(revoke_mcp_access_token(no_endpoint, std::nullopt));
  EXPECT_TRUE(server_.requests().empty());

  EXPECT_EQ(revoke_mcp_access_token(context(), std::nullopt).error(),
            (OAuthAdapterError{"mcp_oauth_revoke_credential_missing", 9}));

  // Both tokens are present but just the access token is sent, trimmed and with a matching hint.
  McpRefreshMaterial material;
  material.secret.access_token = " AT ";
  material.secret.refresh_token = "RT";
  reply(200, "", "/mcp-revoke");
  ASSERT_TRUE(revoke_mcp_access_token(context(), material));
  const auto sent = server_.requests_to("/mcp-revoke");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, "client_id=client-1&token=AT&token_type_hint=access_token");
  reply(503, "", "/mcp-revoke");
  EXPECT_EQ(revoke_mcp_access_token(context(), material).error(),
            (OAuthAdapterError{"mcp_oauth_revoke_failed", 9}));
}

// The review command over the registry, against the loopback fake publishing the documents.
class McpOAuthReviewCommand : public testing::TestEnvironment {
 protected:
  // The routes form the chain discovery follows: the 401 on /mcp points to /prm, which names the
  // fake's own origin as authorization server, which publishes the endpoints. The base class is
  // set up first, before this fixture adds anything of its own.
  void SetUp() override {
    TestEnvironment::SetUp();
    OAuthScriptedReply challenge;
    challenge.status = 401;
    challenge.headers = {
        {"WWW-Authenticate", "Bearer resource_metadata=\"" + server_.origin() + "/prm\""}};
    server_.route("/mcp", challenge);
    server_.route("/prm", json(bj::object{{"resource", server_.origin() + "/mcp"},
                                          {"authorization_servers", bj::array{server_.origin()}}}));
    server_.route("/.well-known/oauth-authorization-server", json(as_metadata(server_.origin())));
  }
  // The status is left at the default of OAuthScriptedReply; just the body is filled in.
  static OAuthScriptedReply json(const bj::value& v) {
    OAuthScriptedReply r;
    r.body = bj::serialize(v);
    return r;
  }
  // Goes through the registry's own update call, and returning kSave is what asks for the change
  // to be written. The assertion leaves this helper alone on failure, so the calling test would
  // run on.
  void add(std::string id, mcp::McpTransport transport, std::optional<std::string> url) {
    ASSERT_TRUE(mcp::update_mcp_registry([&](mcp::McpRegistry& r) -> Result<mcp::RegistryWrite> {
      mcp::McpServer s;
      s.id = id;
      s.name = "Server " + id;
      s.transport = transport;
      s.url = url;
      s.added_at = "2026-01-01T00:00:00+00:00";
      r.servers.push_back(s);
      return mcp::RegistryWrite::kSave;
    }));
  }
  FakeOAuthServer server_;
};

// The second review of s1 replaces the first under the same id, hence one descriptor, equal to the
// later result. Server s2 has the same working URL, so its refusal can come from the stdio
// transport alone.
TEST_F(McpOAuthReviewCommand, ReviewKeepsOneDescriptorAndWritesTheAuditLine) {
  add("s1", mcp::McpTransport::kStreamableHttp, server_.origin() + "/mcp");
  add("s2", mcp::McpTransport::kStdio, server_.origin() + "/mcp");
  auto first = mcp_review_oauth_descriptor("s1");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->instance_id, "mcp.s1");
  EXPECT_EQ(first->display_name, "Server s1");
  auto second = mcp_review_oauth_descriptor("s1");
  ASSERT_TRUE(second);
  auto registry = mcp::load_mcp_registry();
  ASSERT_TRUE(registry);
  ASSERT_EQ(registry->oauth_descriptors.size(), 1u);
  EXPECT_EQ(registry->oauth_descriptors.at("s1"), second->descriptor);

  EXPECT_EQ(mcp_review_oauth_descriptor("s2").error().text(), "mcp_oauth_streamable_http_required");
  // Ids are matched exactly, without folding case or trimming. The message repeats the id as
  // given, which is why " s1" leaves two spaces after the colon.
  EXPECT_EQ(mcp_review_oauth_descriptor("S1").error().text(), "MCP server not found: S1");
  EXPECT_EQ(mcp_review_oauth_descriptor(" s1").error().text(), "MCP server not found:  s1");

  // The line is searched for, not compared with the whole file, since the reviews above each write
  // to the log.
  std::ifstream audit(storage::manager_audit_log_path());
  std::string all((std::istreambuf_iterator<char>(audit)), {});
  EXPECT_NE(all.find("[mcp.oauth.descriptor.reviewed] server_id=s1, metadata_digest=" +
                     second->descriptor.metadata_digest +
                     ", client_registered=false, raw_credentials_included=false"),
            std::string::npos);
}

// A failed review must leave the registry as it was. For s3 there is no URL to start from. For s4
// the path has no route, so discovery falls back to the origin's own metadata.
TEST_F(McpOAuthReviewCommand, MissingUrlAndFailedDiscoveryWriteNothing) {
  add("s3", mcp::McpTransport::kStreamableHttp, std::nullopt);
  EXPECT_EQ(mcp_review_oauth_descriptor("s3").error().text(), "mcp_oauth_resource_url_missing");
  add("s4", mcp::McpTransport::kStreamableHttp, server_.origin() + "/other");
  // Replaces the good document from SetUp with one lacking a token endpoint. An incomplete
  // document yields the same error as none at all.
  server_.route("/.well-known/oauth-authorization-server",
                json(bj::object{{"authorization_endpoint", "https://a.example/a"}}));
  EXPECT_EQ(mcp_review_oauth_descriptor("s4").error().text(), "mcp_oauth_discovery_unavailable");
  auto registry = mcp::load_mcp_registry();
  ASSERT_TRUE(registry);
  EXPECT_TRUE(registry->oauth_descriptors.empty());
}

// A descriptor stays when a server with its id still exists, uses streamable HTTP and has an equal
// URL, and the descriptor itself is valid. Each entry but "a" breaks one of these conditions.
TEST(McpOAuthPrune, DropsDescriptorsThatNoLongerFitTheirServer) {
  McpOAuthReviewedDescriptor good;
  good.resource_url = "https://m.example/mcp";
  good.authorization_endpoint = "https://m.example/a";
  good.token_endpoint = "https://m.example/t";
  good.code_challenge_methods_supported = {"S256"};
  good.metadata_digest = "sha256:" + std::string(64, '0');
  mcp::McpServer server;
  server.id = "a";
  server.transport = mcp::McpTransport::kStreamableHttp;
  // Written differently from the descriptor's URL but equal once normalised, so a change of
  // spelling must not cost the user the review.
  server.url = "https://M.example:443/mcp";
  mcp::McpServer moved = server;
  moved.id = "b";
  moved.url = "https://m.example/elsewhere";
  mcp::McpServer stdio = server;
  stdio.id = "c";
  stdio.transport = mcp::McpTransport::kStdio;
  auto broken = good;
  broken.metadata_digest = "x";
  // Five entries go in and one stays: "b" has moved to another path, "c" is now stdio, "gone" has
  // no server, and "d" has a matching server but a malformed digest.
  std::map<std::string, McpOAuthReviewedDescriptor> map{
      {"a", good}, {"b", good}, {"c", good}, {"gone", good}, {"d", broken}};
  mcp::McpServer d = server;
  d.id = "d";
  prune_mcp_oauth_descriptors(map, {server, moved, stdio, d});
  ASSERT_EQ(map.size(), 1u);
  EXPECT_TRUE(map.contains("a"));
}

}  // namespace
}  // namespace nuvra::domain::connectors::mcp_oauth
