// The descriptor fetch before the verifier, against a loopback Hub serving a descriptor signed
// with a test Ed25519 key: the good answer, each header and size rule with its code, a tampered
// descriptor, another release's descriptor, a redirect not followed, and the proxy settings.
#include "commands/hub/hub_install_preparation.h"

#include <gtest/gtest.h>

#include "domain/plugins/hub_answer_fixture.h"
#include "storage_plane/roots.h"
#include "testing/fake_oauth_server.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::commands::hub {
namespace {

namespace dp = domain::plugins;
namespace ph = domain::plugin_hub;
using testing::OAuthScriptedReply;

// Joins a loopback Hub, a signing key and a signed answer. A test scripts a reply with serve() and
// then runs the real fetch and verification through prepare().
class HubInstallPreparationTest : public nuvra::testing::TestEnvironment {
 protected:
  HubInstallPreparationTest() : answer_(key_) {}
  // Ends the base URL with a slash on purpose, so each fetch also covers its removal; a doubled
  // slash would miss the scripted path. The client is built anew for each call.
  ph::HubCloudContext context() {
    ph::HubCloudContext c;
    c.base_url = hub_.origin() + "/";
    c.client = build_hub_descriptor_http_client().value();
    c.api_key = "key";
    return c;
  }
  // The digest covers the canonical bytes of the descriptor and not the whole body, which is why
  // padding the body leaves it valid.
  std::string etag() {
    return "\"sha256:" + sha256_hex_of_bytes(dp::descriptor_canonical_bytes(answer_.descriptor_)) + "\"";
  }
  void serve(std::string body, std::vector<std::pair<std::string, std::string>> headers,
             int status = 200) {
    hub_.script("/api/hub/releases/rel-1/descriptor",
                OAuthScriptedReply{status, "application/json", std::move(body), {}, std::move(headers)});
  }
  // The default id has blanks around it to exercise the trimming, and the fixed time keeps the
  // verifier's answer independent of the clock.
  Result<dp::HubPluginInstallPreparation> prepare(std::string_view id = " rel-1 ") {
    return prepare_hub_plugin_install(context(), id, dp::at("2026-03-01T00:00:00Z"));
  }
  // Must stay declared before `answer_`, which is built from it: members are initialized in
  // declaration order.
  dp::HubKey key_;
  dp::HubAnswer answer_;
  testing::FakeOAuthServer hub_;
};

TEST_F(HubInstallPreparationTest, ASignedDescriptorGivesThePlan) {
  // The upper-case value shows that the encoding is compared without regard to case.
  serve(answer_.body(), {{"ETag", etag()}, {"Content-Encoding", "IDENTITY"}});
  auto plan = prepare();
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->release_id, "rel-1");
  EXPECT_EQ(plan->plugin_id, "acme.notes");
  EXPECT_EQ("\"" + plan->expected_descriptor_digest + "\"", etag());
  EXPECT_EQ(plan->publisher_key_fingerprint, key_.state().fingerprint);
  const auto sent = hub_.requests_to("/api/hub/releases/rel-1/descriptor");
  // One request is the whole exchange; a retry or a second lookup would fail here.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("accept"), "application/json");
  EXPECT_EQ(sent[0].header("accept-encoding"), "identity");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer key");

  // Padded to the limit exactly, the same bytes still verify.
  std::string padded = answer_.body();
  // Blanks after the JSON bring the body to 98304 bytes, the largest size allowed; the "one byte
  // over" row below covers 98305.
  padded.append(kHubDescriptorLimit - padded.size(), ' ');
  serve(padded, {{"ETag", etag()}});
  EXPECT_TRUE(prepare()) << prepare().error().text();
}

TEST_F(HubInstallPreparationTest, EachRuleRefusesWithItsCode) {
  const std::string good = answer_.body();
  // Cuts the first and last character, the quotes, for the row with the unquoted ETag.
  const std::string digest = etag().substr(1, etag().size() - 2);
  dp::HubAnswer tampered(key_);
  // Changes the summary in the answer, while the ETag sent with it still belongs to the untouched
  // descriptor.
  tampered.after = [](boost::json::object& data) {
    data["descriptor"].as_object()["plugin"].as_object()["summary"] = "Something else";
  };
  // Each row departs from the good answer in one respect, so its error can be traced to a single
  // rule; the error text is compared whole.
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string error;
  } cases[] = {
      {"no etag", good, {}, 200, "hub_plugin_descriptor_digest_mismatch"},
      {"unquoted etag", good, {{"ETag", digest}}, 200, "hub_plugin_descriptor_digest_mismatch"},
      {"weak etag", good, {{"ETag", "W/" + etag()}}, 200, "hub_plugin_descriptor_digest_mismatch"},
      {"two etags", good, {{"ETag", etag()}, {"ETag", etag()}}, 200, "hub_plugin_descriptor_digest_mismatch"},
      {"gzip", good, {{"ETag", etag()}, {"Content-Encoding", "gzip"}}, 200,
       "hub_plugin_descriptor_encoding_invalid"},
      {"two identities", good,
       {{"ETag", etag()}, {"Content-Encoding", "identity"}, {"Content-Encoding", "identity"}}, 200,
       "hub_plugin_descriptor_encoding_invalid"},
      {"one byte over", good + std::string(kHubDescriptorLimit + 1 - good.size(), ' '), {{"ETag", etag()}},
       200, "hub_plugin_descriptor_invalid"},
      {"redirect", "", {{"Location", "https://elsewhere.example/d"}, {"ETag", etag()}}, 302,
       "prepare Hub plugin install failed: HTTP 302 Found"},
      {"tampered", tampered.body(), {{"ETag", etag()}}, 200, "hub_plugin_descriptor_digest_mismatch"},
  };
  // The reply is scripted again for each row under the same path, and `c.name` tells which row
  // failed.
  for (const Case& c : cases) {
    serve(c.body, c.headers, c.status);
    auto plan = prepare();
    ASSERT_FALSE(plan) << c.name;
    EXPECT_EQ(plan.error().text(), c.error) << c.name;
  }
  // A good descriptor of another release.
  hub_.script("/api/hub/releases/rel-2/descriptor",
              OAuthScriptedReply{200, "application/json", good, {}, {{"ETag", etag()}}});
  // The body and ETag agree with each other here, so only the release id inside the descriptor can
  // cause the refusal.
  EXPECT_EQ(prepare("rel-2").error().text(), "hub_plugin_release_identity_mismatch");
  // A blank id is refused before a request is built, so no reply is scripted for it.
  EXPECT_EQ(prepare("   ").error().text(), "Hub plugin release id is required");
  ph::HubCloudContext gone = context();
  // Expects nothing to listen on this port. Only the start of the message is compared, since the
  // rest is the transport's own text.
  gone.base_url = "http://127.0.0.1:1";
  auto refused = prepare_hub_plugin_install(gone, "rel-1", dp::at("2026-03-01T00:00:00Z"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("prepare Hub plugin install failed: "));
}

TEST_F(HubInstallPreparationTest, ProxySettingsOfTheDescriptorClient) {
  const auto file = storage_plane::state_dir() / "install-settings.json";
  // `verify` defaults to true, so rows that leave it out expect certificate checks.
  struct Case {
    const char* settings;
    std::optional<std::string> http, https;
    bool verify = true;
    std::string error;
  } cases[] = {
      {R"({})", std::nullopt, std::nullopt},
      {R"({"proxy":" proxy.example:8080 ","strictSsl":false})", "http://proxy.example:8080",
       "http://proxy.example:8080", false},
      {R"({"proxy":"proxy.example:8080","httpsProxy":"https://secure.example:443"})",
       "http://proxy.example:8080", "https://secure.example:443"},
      {R"({"proxy":"  ","httpsProxy":"socks5://s.example"})", std::nullopt, "socks5://s.example:1080"},
      {R"({"proxy":"ftp://p.example"})", {}, {}, true, "HTTP proxy invalid (ftp://p.example): "},
      {R"({"httpsProxy":" ftp://p.example "})", {}, {}, true, "HTTPS proxy invalid (ftp://p.example): "},
  };
  for (const Case& c : cases) {
    testing::write_file(file, c.settings);
    auto client = build_hub_descriptor_http_client();
    // Rows with an error stop here, as there is no client to inspect; the parser's own words
    // follow the compared prefix.
    if (!c.error.empty()) {
      ASSERT_FALSE(client) << c.settings;
      EXPECT_TRUE(client.error().text().starts_with(c.error)) << client.error().text();
      continue;
    }
    ASSERT_TRUE(client) << c.settings << ": " << client.error().text();
    EXPECT_EQ(client->http_proxy, c.http) << c.settings;
    EXPECT_EQ(client->https_proxy, c.https) << c.settings;
    EXPECT_EQ(client->verify_peer, c.verify) << c.settings;
    EXPECT_EQ(client->timeout, std::chrono::milliseconds(20000));
    EXPECT_EQ(client->connect_timeout, std::chrono::milliseconds(10000));
  }
}

}  // namespace
}  // namespace nuvra::commands::hub
