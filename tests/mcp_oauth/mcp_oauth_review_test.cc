// Reviews of remote MCP servers' OAuth metadata through head-less nuvra_desktop: four loopback
// authorization servers, the descriptor pinned in `servers.json` only for those that pass.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/mcp/mcp_registry.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/fake_oauth_server.h"
#include "testing/files.h"

namespace nuvra::testing {
namespace {

namespace bj = boost::json;

// Sets the body alone; status and headers keep the defaults of OAuthScriptedReply.
OAuthScriptedReply json_reply(const bj::value& v) {
  OAuthScriptedReply r;
  r.body = bj::serialize(v);
  return r;
}

// Metadata that passes the review as it stands, with every endpoint on the given origin. The two
// refused servers each change a single field of it, so the refusal can only come from that field.
bj::object metadata(const std::string& origin) {
  return bj::object{{"issuer", origin},
                    {"authorization_endpoint", origin + "/authorize"},
                    {"token_endpoint", origin + "/token"},
                    {"registration_endpoint", origin + "/register"},
                    {"revocation_endpoint", origin + "/revoke"},
                    {"scopes_supported", bj::array{"tools", "files"}},
                    {"response_types_supported", bj::array{"code"}},
                    {"code_challenge_methods_supported", bj::array{"S256"}}};
}

class McpOAuthDesktopTest : public DesktopChannelTest {
 protected:
  McpOAuthDesktopTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  // Returns the id the desktop gave the server, which the reviews and the stored descriptors use
  // as key, or an empty string when the answer is not an object.
  std::string add(const std::string& name, const std::string& url) {
    const bj::value added = ok(
        "mcp_add_server",
        bj::object{{"server",
                    bj::object{{"name", name}, {"transport", "streamable-http"}, {"url", url}}}});
    return added.is_object() ? std::string(added.at("id").as_string()) : std::string();
  }
  // Reads the registry from disk, so the test sees what was really stored and not what a command
  // answered. Text that is not JSON makes the parse throw.
  bj::value servers_json() const {
    const auto text = read_file(data_dir() / "state" / "mcp" / "servers.json");
    return bj::parse(text);
  }
};

TEST_F(McpOAuthDesktopTest, FourServersReviewed) {
  // A separate server for each case keeps the routes and request logs apart, so requests() shows
  // what one review asked for.
  FakeOAuthServer challenge, probed, plain_only, off_loopback;

  // The 401 names the metadata address in its header, so this review can go straight to /meta
  // without guessing a well-known path.
  OAuthScriptedReply unauthorized;
  unauthorized.status = 401;
  unauthorized.headers = {{"WWW-Authenticate", "Bearer resource_metadata=\"" + challenge.origin() +
                                                   "/meta\", scope=\"tools\""}};
  challenge.route("/mcp", unauthorized);
  challenge.route("/meta", json_reply(bj::object{
                               {"resource", challenge.origin() + "/mcp"},
                               {"authorization_servers", bj::array{challenge.origin() + "/as"}}}));
  // The well-known part goes between host and path: the authorization server origin/as is looked
  // up at origin/.well-known/oauth-authorization-server/as.
  challenge.route("/.well-known/oauth-authorization-server/as",
                  json_reply(metadata(challenge.origin())));

  // No challenge is scripted here, so the review has to find this document by its well-known path,
  // which ends in the server's own path, /mcp. It names its authorization server as a single
  // string, not as an array.
  probed.route("/.well-known/oauth-protected-resource/mcp",
               json_reply(bj::object{{"resource", probed.origin() + "/mcp"},
                                     {"authorization_server", probed.origin()}}));
  probed.route("/.well-known/oauth-authorization-server", json_reply(metadata(probed.origin())));

  bj::object plain = metadata(plain_only.origin());
  plain["code_challenge_methods_supported"] = bj::array{"plain"};
  plain_only.route("/.well-known/oauth-authorization-server", json_reply(plain));

  bj::object remote = metadata(off_loopback.origin());
  // Only this endpoint leaves loopback, and it is plain http, which is what the https refusal
  // below is about.
  remote["token_endpoint"] = "http://auth.example.com/token";
  off_loopback.route("/.well-known/oauth-authorization-server", json_reply(remote));

  start_desktop();
  const std::string a = add("Challenge", challenge.origin() + "/mcp");
  const std::string b = add("Probed", probed.origin() + "/mcp");
  const std::string c = add("Plain", plain_only.origin() + "/mcp");
  const std::string d = add("Remote", off_loopback.origin() + "/mcp");

  const bj::value first = ok("mcp_review_oauth_descriptor", bj::object{{"serverId", a}});
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first.at("instanceId"), bj::value("mcp." + a));
  EXPECT_EQ(first.at("descriptor").at("tokenEndpoint"), bj::value(challenge.origin() + "/token"));
  // The metadata lists tools before files; the descriptor holds them sorted.
  EXPECT_EQ(first.at("descriptor").at("scopesSupported"), (bj::array{"files", "tools"}));
  // Following the challenge means that the protected resource path is never probed, and every
  // request has to carry the protocol version.
  for (const auto& r : challenge.requests()) {
    EXPECT_EQ(r.header("mcp-protocol-version"), "2024-11-05") << r.target;
    EXPECT_EQ(r.target.find("oauth-protected-resource"), std::string::npos) << r.target;
  }

  const bj::value second = ok("mcp_review_oauth_descriptor", bj::object{{"serverId", b}});
  ASSERT_TRUE(second.is_object());
  std::vector<std::string> targets;
  for (const auto& r : probed.requests()) targets.push_back(r.target);
  // Order and number are both pinned: /mcp first, the protected resource document twice, then the
  // authorization server. A change that saves or adds a request fails here.
  EXPECT_EQ(targets, (std::vector<std::string>{"/mcp", "/.well-known/oauth-protected-resource/mcp",
                                               "/.well-known/oauth-protected-resource/mcp",
                                               "/.well-known/oauth-authorization-server"}));

  EXPECT_EQ(refused("mcp_review_oauth_descriptor", bj::object{{"serverId", c}}),
            "mcp_oauth_pkce_s256_required");
  EXPECT_EQ(refused("mcp_review_oauth_descriptor", bj::object{{"serverId", d}}),
            "mcp_oauth_descriptor_https_required");

  // Read after all four reviews, so a descriptor written by a refused one would show up as a third
  // entry.
  const bj::value stored = servers_json();
  const bj::object& descriptors = stored.at("oauthDescriptors").as_object();
  ASSERT_EQ(descriptors.size(), 2u);
  // Equal digests tie the stored descriptor to the one the review returned.
  EXPECT_EQ(descriptors.at(a).at("metadataDigest"), first.at("descriptor").at("metadataDigest"));
  // The key is present but null: a review pins the metadata and leaves the client id open, even
  // though a registration endpoint is offered.
  EXPECT_TRUE(descriptors.at(b).at("clientId").is_null());
  EXPECT_FALSE(descriptors.contains(c));
  EXPECT_FALSE(descriptors.contains(d));
}

}  // namespace
}  // namespace nuvra::testing
