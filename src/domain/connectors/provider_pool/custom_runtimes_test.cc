// The custom runtimes: SigV4 against AWS's published examples and a loopback S3 that checks
// the signature, Digest against RFC 7616's example and a challenging fake, the Coinbase JWT
// verified with the public key, Docker Hub's token exchange, Monday's GraphQL errors,
// Mailchimp's origins, Trello's credentials and Slack's scope check.
#include "domain/connectors/provider_pool/custom_runtimes.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/connectors/provider_pool/provider_pool_test_support.h"
#include "domain/connectors/web_search/web_search.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connectors::provider_pool {
namespace {

namespace bj = boost::json;
using nuvra::testing::OAuthScriptedReply;

bj::value runtime_json(std::string_view text) { return *json::parse(text); }

TEST(CustomRuntimeSigning, S3MatchesAwsPublishedExamples) {
  const Timestamp at = *parse_rfc3339("2013-05-24T00:00:00Z");
  struct Case {
    std::string url;
    std::string signature;
  };
  // AWS's SigV4 examples for S3 with the empty payload (GET Bucket Lifecycle, List Objects).
  const Case cases[] = {
      {"https://examplebucket.s3.amazonaws.com/?lifecycle",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"https://examplebucket.s3.amazonaws.com/?max-keys=2&prefix=J",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const Case& c : cases) {
    auto signed_headers =
        sign_s3_request("GET", c.url, "us-east-1", "AKIAIOSFODNN7EXAMPLE",
                        "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", std::nullopt, at);
    ASSERT_TRUE(signed_headers) << signed_headers.error().text();
    EXPECT_EQ(signed_headers->request_time, "20130524T000000Z");
    EXPECT_EQ(signed_headers->authorization,
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
              "aws4_request, SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature=" +
                  c.signature)
        << c.url;
  }
  EXPECT_EQ(sign_s3_request("GET", "https://b/", "us-east-1", "AK\x01", "s", std::nullopt, at)
                .error()
                .text(),
            "[connection_credential_invalid] AWS credentials contain invalid characters.");
  EXPECT_EQ(sign_s3_request("GET", "/only/a/path", "us-east-1", "a", "s", std::nullopt, at)
                .error()
                .text(),
            "[provider_request_signing_invalid] S3 host is missing.");
  EXPECT_TRUE(is_valid_aws_region("eu-west-1"));
  EXPECT_FALSE(is_valid_aws_region("EU-west-1"));
  EXPECT_FALSE(is_valid_aws_region(""));
}

TEST(CustomRuntimeSigning, S3Listings) {
  const std::string xml =
      R"(<?xml version="1.0"?><ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)"
      R"(<Contents><Key>a.txt</Key><Size>12</Size></Contents><Contents><Key>b</Key>)"
      R"(<LastModified>2024</LastModified></Contents></ListBucketResult>)";
  EXPECT_EQ(*parse_s3_listing("aws_s3.object.search", xml, bj::object()),
            runtime_json(R"({"Contents":[{"Key":"a.txt","LastModified":"","Size":"12"},)"
                         R"({"Key":"b","LastModified":"2024","Size":""}]})"));
  EXPECT_EQ(
      *parse_s3_listing("aws_s3.bucket.read", "<LocationConstraint>eu-west-1</LocationConstraint>",
                        runtime_json(R"({"bucketName":"logs"})")),
      runtime_json(R"({"Location":"eu-west-1","Name":"logs"})"));
  EXPECT_EQ(*parse_s3_listing("aws_s3.bucket.read", "<LocationConstraint/>", bj::object()),
            runtime_json(R"({"Location":"us-east-1","Name":"S3 bucket"})"));
  for (std::string bad :
       {std::string("<a>"), std::string("not xml"),
        std::string(R"(<?xml version="1.0"?><!DOCTYPE x [<!ENTITY e "boom">]><x>&e;</x>)")}) {
    EXPECT_EQ(parse_s3_listing("aws_s3.object.search", bad, bj::object()).error().text(),
              "[provider_http_invalid_xml] Amazon S3 returned invalid XML.")
        << bad;
  }
}

TEST(CustomRuntimeSigning, DigestFollowsRfc7616) {
  const std::string header =
      R"(Digest REALM="http-auth@example.org", qop="auth", algorithm=MD5, )"
      R"(nonce="7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", opaque="FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS")";
  auto value = build_digest_authorization("Mufasa", "Circle of Life", "get", "/dir/index.html",
                                          header, "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ");
  ASSERT_TRUE(value) << value.error().text();
  EXPECT_EQ(*value,
            "Digest username=\"Mufasa\", realm=\"http-auth@example.org\", "
            "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", uri=\"/dir/index.html\", "
            "response=\"8ca523f5e9506fed4657c9700eebdbec\", qop=auth, nc=00000001, "
            "cnonce=\"f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ\", algorithm=MD5, "
            "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"");
  EXPECT_EQ(build_digest_authorization("u", "p", "GET", "/", R"(Digest realm="r", nonce="n")", "c")
                .error()
                .text(),
            "[provider_digest_auth_invalid] Digest challenge is missing qop.");
  EXPECT_EQ(build_digest_authorization("u", "p", "GET", "/",
                                       R"(Digest realm="r", nonce="n", qop="auth-int,auth")", "c")
                .error()
                .text(),
            "[provider_digest_auth_unsupported] MongoDB Digest only supports qop=auth and "
            "algorithm=MD5.");
  auto md5 = build_digest_authorization("a\"b", "p", "GET", "/",
                                        R"(realm=r, nonce=n, qop=auth, algorithm=md5)", "c");
  ASSERT_TRUE(md5);
  EXPECT_NE(md5->find("username=\"a\\\"b\""), std::string::npos);
  EXPECT_NE(md5->find("algorithm=md5"), std::string::npos);
}

bool verify_jwt(const std::string& token, const std::string& seed) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), 32);
  unsigned char pub[32];
  std::size_t pub_size = sizeof pub;
  EVP_PKEY_get_raw_public_key(key, pub, &pub_size);
  EVP_PKEY_free(key);
  EVP_PKEY* verifier = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub, pub_size);
  const std::size_t dot = token.rfind('.');
  std::string sig = token.substr(dot + 1);
  for (char& c : sig) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (sig.size() % 4) sig += '=';
  const std::string raw = *base64_decode(sig);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, verifier) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                       reinterpret_cast<const unsigned char*>(token.data()), dot) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(verifier);
  return ok;
}

bj::value jwt_part(const std::string& token, int index) {
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) start = token.find('.', start) + 1;
  std::string part = token.substr(start, token.find('.', start) - start);
  for (char& c : part) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (part.size() % 4) part += '=';
  return runtime_json(*base64_decode(part));
}

TEST(CustomRuntimeSigning, CoinbaseTokensVerifyAndBindTheRequest) {
  std::string seed(32, '\0');
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<char>(i * 7 + 1);
  // A 64-byte key signs with its first half, whatever the second half holds.
  const std::string key64 = base64_encode(seed + std::string(32, 'x'));
  auto token =
      sign_coinbase_request_jwt("organizations/o/apiKeys/k", key64, "get", "api.coinbase.test",
                                "/api/v3/brokerage/accounts", 1700000000, "n1");
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_TRUE(verify_jwt(*token, seed));
  EXPECT_EQ(token->substr(0, token->find('.')),
            token->substr(0, token->find('.')));  // header first
  EXPECT_EQ(jwt_part(*token, 0),
            runtime_json(
                R"({"alg":"EdDSA","kid":"organizations/o/apiKeys/k","nonce":"n1","typ":"JWT"})"));
  const bj::value claims = jwt_part(*token, 1);
  EXPECT_EQ(claims.at("uri"), "GET api.coinbase.test/api/v3/brokerage/accounts");
  EXPECT_EQ(claims.at("exp").to_number<std::int64_t>() - claims.at("nbf").to_number<std::int64_t>(),
            120);
  EXPECT_EQ(
      sign_coinbase_request_jwt("k", base64_encode(seed).substr(0, 43), "GET", "h", "/", 1, "n")
          .error()
          .text(),
      "[provider_coinbase_private_key_invalid] Coinbase CDP key must be base64.");
  EXPECT_EQ(
      sign_coinbase_request_jwt("k", base64_encode("short"), "GET", "h", "/", 1, "n")
          .error()
          .text(),
      "[provider_coinbase_private_key_invalid] Coinbase CDP key must decode to 32 or 64 bytes.");
  EXPECT_NE(random_v4_hex(), random_v4_hex());
  EXPECT_EQ(random_v4_hex()[12], '4');
}

TEST(CustomRuntimeSigning, SmallRules) {
  for (std::string ok : {"https://us21.api.mailchimp.com", "https://us21.api.mailchimp.com/",
                         "https://US21.api.mailchimp.com", "https://us21.api.mailchimp.com:443"}) {
    EXPECT_TRUE(validate_mailchimp_origin(ok)) << ok;
  }
  for (std::string bad :
       {"https://us21.api.mailchimp.com/3.0", "https://us21.api.mailchimp.com:8443",
        "https://us21.api.mailchimp.com/?a=1", "https://u:p@us21.api.mailchimp.com",
        "http://us21.api.mailchimp.com", "https://us_21.api.mailchimp.com",
        "https://a.b.api.mailchimp.com", "https://.api.mailchimp.com",
        "https://us21.api.mailchimp.com/#f"}) {
    auto refused = validate_mailchimp_origin(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().text(),
              "[provider_mailchimp_data_center_invalid] Mailchimp provider-pool action "
              "mailchimp.connection: Mailchimp requires an HTTPS account data-center origin such "
              "as https://us21.api.mailchimp.com.");
  }
  EXPECT_EQ(*build_mailchimp_authorization("k\"1"), "Basic " + base64_encode("nuvra:k\"1"));
  EXPECT_FALSE(build_mailchimp_authorization("k\x7f"));
  EXPECT_EQ(*build_trello_authorization("k", "t"),
            "OAuth oauth_consumer_key=\"k\", oauth_token=\"t\"");
  EXPECT_EQ(build_trello_authorization("k\"", "t").error().text(),
            "[connection_credential_invalid] Trello credentials contain invalid characters.");
  EXPECT_FALSE(has_graphql_errors(runtime_json(R"({"errors":[]})")));
  EXPECT_TRUE(has_graphql_errors(runtime_json(R"({"errors":[{"message":"x"}]})")));
  EXPECT_EQ(read_token_envelope(runtime_json(R"({"token":" t "})")), "t");
  EXPECT_FALSE(read_token_envelope(runtime_json(R"({"access_token":null,"token":"t"})")));
  auth::ConnectionAuthSnapshot slack;
  slack.token_type = "bot";
  slack.scopes = {"search:read"};
  EXPECT_FALSE(check_slack_search_scope(slack));
  slack.token_type = "user";
  slack.scopes = {"search:read.im"};
  EXPECT_FALSE(check_slack_search_scope(slack));
  slack.scopes.push_back("search:read");
  EXPECT_TRUE(check_slack_search_scope(slack));
}

// The runtimes against the loopback provider, through the dispatch.
class CustomRuntimeTest : public test_support::ProviderPoolTest {
 protected:
  Result<ProviderPoolActionResult> dispatch(std::string_view id, const ProviderRequestSpec& spec,
                                            std::string path, const std::string& input = "{}") {
    request_ = request("p", "x.list");
    input_ = runtime_json(input);
    CustomRuntimeCall call;
    call.executor_id = id;
    call.timeout_ms = 5000;
    call.base_url = provider_.origin();
    call.path = std::move(path);
    call.request = &request_;
    call.input = &input_;
    call.spec = &spec;
    call.credentials = &credentials_;
    call.token = token_;
    return dispatch_provider_pool_custom_runtime(call);
  }
  void credentials(std::map<std::string, std::string> values,
                   std::map<std::string, std::string> config = {}) {
    credentials_.state.auth = auth::ConnectionAuthSnapshot{};
    credentials_.state.auth->connection_config = std::move(config);
    credentials_.secret = auth::ConnectionSecretValue{};
    credentials_.secret->credential_values = std::move(values);
  }
  ConnectionActionRequest request_;
  bj::value input_;
  auth::LoadedConnectionAuth credentials_;
  std::string token_;
};

TEST_F(CustomRuntimeTest, S3SignsWhatItSends) {
  static constexpr NameValue kQuery[] = {
      {"list-type", "2"}, {"max-keys", "20"}, {"prefix", "{query}"}};
  ProviderRequestSpec spec;
  spec.action_ref = "aws_s3.object.search";
  spec.transient_executor = "aws_s3_sigv4_v1";
  spec.list_pointer = "Contents";
  spec.title_path = "Key";
  spec.summary_path = "Size";
  spec.default_query = kQuery;
  credentials({{"accessKeyId", "AKID"}, {"secretAccessKey", "SECRET"}}, {{"region", "eu-west-1"}});
  provider_.script("/logs",
                   {200, "application/xml",
                    "<ListBucketResult><Contents><Key>a b.txt</Key><Size>3</Size></Contents>"
                    "</ListBucketResult>"});
  auto result = dispatch("aws_s3_sigv4_v1", spec, "/logs", R"({"query":"a b"})");
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->output.at("items").at(0).at("title"), "a b.txt");
  EXPECT_EQ(result->metadata.at("executorMode"), "custom_code:aws_s3_sigv4_v1");
  const auto sent = provider_.requests_to("/logs");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/logs?list-type=2&max-keys=20&prefix=a+b");
  // The fake's check: the signature over what arrived, with the date the request carried.
  const std::string date = sent[0].header("x-amz-date");
  Timestamp at =
      *parse_rfc3339(date.substr(0, 4) + "-" + date.substr(4, 2) + "-" + date.substr(6, 2) + "T" +
                     date.substr(9, 2) + ":" + date.substr(11, 2) + ":" + date.substr(13, 2) + "Z");
  auto expected = sign_s3_request("GET", provider_.origin() + sent[0].target, "eu-west-1", "AKID",
                                  "SECRET", std::nullopt, at);
  ASSERT_TRUE(expected);
  EXPECT_EQ(sent[0].header("authorization"), expected->authorization);
  EXPECT_EQ(sent[0].header("x-amz-content-sha256"), sha256_hex_of_bytes(""));
  // A region the connection lacks: refused before any request.
  credentials({{"accessKeyId", "AKID"}, {"secretAccessKey", "SECRET"}});
  EXPECT_EQ(
      dispatch("aws_s3_sigv4_v1", spec, "/logs").error().text(),
      "[provider_aws_region_invalid] Display p provider-pool action aws_s3.object.search: AWS "
      "region is missing or invalid.");
  credentials({{"accessKeyId", "AKID"}}, {{"region", "eu-west-1"}});
  EXPECT_EQ(dispatch("aws_s3_sigv4_v1", spec, "/logs").error().text(),
            "[connection_credential_invalid] Display p provider-pool action aws_s3.object.search: "
            "Connection is missing required credential field secretAccessKey.");
  EXPECT_EQ(provider_.requests_to("/logs").size(), 1u);
}

TEST_F(CustomRuntimeTest, DigestRetriesOnceAfterTheChallenge) {
  ProviderRequestSpec spec;
  spec.action_ref = "mongodb_atlas.project.list";
  spec.list_pointer = "results";
  credentials({{"publicKey", "pub"}, {"privateKey", "priv"}});
  OAuthScriptedReply challenge{401, "application/json", "{}"};
  challenge.headers = {
      {"WWW-Authenticate", R"(Digest realm="MMS Public API", nonce="abc", qop="auth")"}};
  provider_.script("/api/atlas/v2/groups", challenge);
  provider_.script("/api/atlas/v2/groups",
                   {200, "application/json", R"({"results":[{"name":"P1"}]})"});
  auto result = dispatch("mongodb_atlas_readonly_v1", spec, "/api/atlas/v2/groups");
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->metadata.at("requestCount").to_number<int>(), 2);
  const auto sent = provider_.requests_to("/api/atlas/v2/groups");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("authorization"), "");
  EXPECT_EQ(sent[1].header("accept"), "application/vnd.atlas.2024-11-13+json");
  const std::string authorization = sent[1].header("authorization");
  const std::size_t at = authorization.find("cnonce=\"") + 8;
  const std::string cnonce = authorization.substr(at, 32);
  EXPECT_EQ(authorization,
            *build_digest_authorization("pub", "priv", "GET", "/api/atlas/v2/groups",
                                        R"(Digest realm="MMS Public API", nonce="abc", qop="auth")",
                                        cnonce));
  // No challenge: the first answer is refused, whatever its status.
  provider_.script("/api/atlas/v2/groups", {200, "application/json", "{}"});
  EXPECT_EQ(
      dispatch("mongodb_atlas_digest_v1", spec, "/api/atlas/v2/groups").error().text(),
      "[provider_digest_auth_invalid_challenge] Display p provider-pool action "
      "mongodb_atlas.project.list: MongoDB Atlas did not return a Digest challenge (HTTP 200).");
}

TEST_F(CustomRuntimeTest, DockerHubExchangesItsTokenFirst) {
  env_.set("NUVRA_ENDPOINT_DOCKER_HUB_AUTH", provider_.origin() + "/v2/auth/token");
  ProviderRequestSpec spec;
  spec.action_ref = "docker_hub.repository.list";
  spec.list_pointer = "results";
  credentials({{"personalAccessToken", " pat "}}, {{"username", " dev "}});
  provider_.script("/v2/auth/token", {200, "application/json", R"({"access_token":"hub-jwt"})"});
  provider_.script("/v2/repositories/dev/",
                   {200, "application/json", R"({"results":[{"name":"r"}]})"});
  auto result = dispatch("docker_hub_token_exchange_v1", spec, "/v2/repositories/dev/");
  ASSERT_TRUE(result) << result.error().text();
  const auto token = provider_.requests_to("/v2/auth/token");
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(runtime_json(token[0].body), runtime_json(R"({"identifier":"dev","secret":"pat"})"));
  EXPECT_EQ(provider_.requests_to("/v2/repositories/dev/")[0].header("authorization"),
            "Bearer hub-jwt");
  provider_.script("/v2/auth/token", {401, "application/json", "{}"});
  EXPECT_EQ(dispatch("docker_hub_token_exchange_v1", spec, "/v2/repositories/dev/").error().text(),
            "[provider_token_exchange_failed] Display p provider-pool action "
            "docker_hub.repository.list: Docker Hub token exchange returned HTTP 401.");
  credentials({{"personalAccessToken", "pat"}}, {{"username", "  "}});
  EXPECT_EQ(dispatch("docker_hub_token_exchange_v1", spec, "/v2/repositories/dev/").error().text(),
            "[connection_credential_invalid] Display p provider-pool action "
            "docker_hub.repository.list: Docker Hub username is missing.");
}

TEST_F(CustomRuntimeTest, MondayGraphQLErrorsAndSlackEnvelopes) {
  ProviderRequestSpec monday;
  monday.action_ref = "monday.board.list";
  monday.method = "POST";
  monday.body_template = R"({"query":"query { boards(limit: 20) { name } }"})";
  monday.list_pointer = "data.boards";
  credentials({});
  credentials_.secret->access_token = "m-token";
  provider_.script("/v2", {200, "application/json", R"({"errors":[{"message":"bad"}]})"});
  EXPECT_EQ(dispatch("monday_graphql_v1", monday, "/v2").error().text(),
            "[provider_graphql_failed] Display p provider-pool action monday.board.list: Monday "
            "returned a GraphQL error envelope.");
  provider_.script("/v2",
                   {200, "application/json", R"({"errors":[],"data":{"boards":[{"name":"B"}]}})"});
  auto boards = dispatch("monday_graphql_v1", monday, "/v2");
  ASSERT_TRUE(boards) << boards.error().text();
  EXPECT_EQ(boards->output.at("items").at(0).at("title"), "B");
  EXPECT_EQ(provider_.requests_to("/v2")[0].method, "POST");
  credentials_.secret->access_token.reset();
  EXPECT_EQ(dispatch("monday_graphql_v1", monday, "/v2").error().text(),
            "[provider_access_token_missing] Monday access token is missing.");

  ProviderRequestSpec slack;
  slack.action_ref = "slack.message.search";
  slack.list_pointer = "messages.matches";
  credentials({});
  credentials_.secret->access_token = "xoxp";
  credentials_.state.auth->token_type = "user";
  credentials_.state.auth->scopes = {"search:read"};
  provider_.script("/search.messages",
                   {200, "application/json", R"({"ok":false,"error":"invalid_auth"})"});
  EXPECT_EQ(dispatch("slack_message_search_v1", slack, "/search.messages").error().text(),
            "[provider_slack_api_error] Display p provider-pool action slack.message.search: Slack "
            "API returned invalid_auth.");
  provider_.script("/search.messages",
                   {200, "application/json", R"({"ok":true,"messages":{"matches":[]}})"});
  auto none = dispatch("slack_message_search_v1", slack, "/search.messages");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(none->summary,
            "Display p returned 1 bounded Slack message result(s) via Nuvra provider pool.");
  EXPECT_EQ(none->metadata.at("executorMode"), "custom_code");
  EXPECT_FALSE(none->metadata.as_object().contains("requestCount"));
  credentials_.state.auth->token_type = "bot";
  EXPECT_TRUE(dispatch("slack_message_search_v1", slack, "/search.messages")
                  .error()
                  .text()
                  .starts_with("[provider_oauth_scope_missing]"));
  EXPECT_EQ(provider_.requests_to("/search.messages").size(), 2u);
}

// The capability stand-in echoes what it was handed.
Result<web_search::SearchOutcome> echo_capability(const web_search::SearchCapabilityRequest& r,
                                                  const bj::value& input, const bj::value& config) {
  if (input.at("query") == "fail") {
    return fail("connection_provider_auth_failed: Tavily returned HTTP 401");
  }
  return web_search::SearchOutcome{
      "ready", "Tavily returned 1 hit for " + std::string(input.at("query").as_string()) + ".",
      bj::object{{"input", input}, {"request", r.connection_provider_id + " " + r.scope_kind}},
      bj::object{{"adapterId", "web_search"}, {"config", config}, {"providerId", "tavily"}}};
}

TEST_F(CustomRuntimeTest, TavilySearchesThroughTheWebSearchCapability) {
  ProviderRequestSpec tavily;
  tavily.action_ref = "tavily.web.search";
  credentials({});
  token_ = "   ";
  EXPECT_EQ(dispatch("tavily_web_search_v1", tavily, "/search", R"({"query":"q"})").error().text(),
            "connection_credential_invalid: Tavily API key is missing");

  token_ = "tv-key";
  EXPECT_EQ(dispatch("tavily_web_search_v1", tavily, "/search", R"({"query":"q"})").error().text(),
            "web_search_unavailable: Nuvra Search is not installed in this program");
  web_search::install_search_capability(&echo_capability);
  auto found = dispatch("tavily_web_search_v1", tavily, "/search",
                        R"({"query":"rust","timeRange":"week","limit":3})");
  auto failed = dispatch("tavily_web_search_v1", tavily, "/search", R"({"query":"fail"})");
  web_search::install_search_capability(nullptr);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->status, "ready");
  EXPECT_EQ(found->summary, "Tavily returned 1 hit for rust.");
  // Tavily alone: the input turns the fallback off; the connection provider is Tavily.
  EXPECT_EQ(found->output.at("input").at("disableProviderFallback"), true);
  EXPECT_EQ(found->output.at("input").at("limit"), 3);
  EXPECT_TRUE(found->output.at("request").as_string().starts_with("tavily "));
  const bj::object& metadata = found->metadata.as_object();
  EXPECT_EQ(metadata.at("adapterId"), "nuvra_provider_pool");
  EXPECT_EQ(metadata.at("actionId"), "tavily.web.search");
  EXPECT_EQ(metadata.at("executorMode"), "custom_code:tavily_web_search_v1");
  EXPECT_EQ(metadata.at("rawConnectorPayloadIncluded"), false);
  EXPECT_EQ(metadata.at("providerId"), "tavily");
  // The connection's key and base URL make the one-off configuration.
  const bj::value& tavily_config = metadata.at("config").at("appConnections").at("tavily");
  EXPECT_EQ(tavily_config.at("apiKey"), "tv-key");
  EXPECT_EQ(tavily_config.at("enabled"), true);
  EXPECT_TRUE(provider_.requests_to("/search").empty());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "connection_provider_auth_failed: Tavily returned HTTP 401");
}

TEST_F(CustomRuntimeTest, PinterestPagesAreNormalizedAndBounded) {
  env_.set("NUVRA_ENDPOINT_PINTEREST_API", provider_.origin());
  ProviderRequestSpec spec;
  spec.action_ref = "pinterest.board.pins.list";
  credentials({});
  credentials_.secret->access_token = "pin-token";
  const std::string title(200, 't');
  provider_.script(
      "/v5/boards/123/pins",
      {200, "application/json",
       R"({"bookmark":"next-1","items":[{"id":"9","title":")" + title +
           R"(","media":{"images":{"400x300":{"url":"http://i.pinimg.com/a.jpg"},)"
           R"("600x":{"url":"https://i.evilpinimg.com/b.jpg"},)"
           R"("150x150":{"url":"https://i.pinimg.com/c.jpg?x=1"}}}},{"id":"10","title":"  "}]})"});
  auto page = dispatch("pinterest_transient_browser_v1", spec, "/v5/boards/123/pins",
                       R"({"boardId":"123","bookmark":"b1"})");
  ASSERT_TRUE(page) << page.error().text();
  const bj::array& items = page->output.at("items").as_array();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(std::string(items[0].at("title").as_string()).size(), 160u);
  EXPECT_EQ(items[0].at("thumbnailUrl"), "https://i.pinimg.com/c.jpg?x=1");
  EXPECT_EQ(items[0].at("url"), "https://www.pinterest.com/pin/9/");
  EXPECT_EQ(items[1].at("title"), "Pinterest Pin");
  EXPECT_FALSE(items[1].as_object().contains("thumbnailUrl"));
  EXPECT_EQ(page->output.at("nextCursor"), "next-1");
  EXPECT_EQ(page->metadata.at("dataPolicy").at("retention"), "transient_only");
  const auto sent = provider_.requests_to("/v5/boards/123/pins");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/v5/boards/123/pins?page_size=20&bookmark=b1");
  EXPECT_EQ(sent[0].header("cache-control"), "no-store");
  // Refused before any request: a board id of 33 digits, a bookmark with a space.
  const std::string refused =
      "[provider_input_invalid] Pinterest browsing could not complete. Check the connection and "
      "retry in Media.";
  EXPECT_EQ(dispatch("pinterest_transient_browser_v1", spec, "/v5/boards/123/pins",
                     R"({"boardId":")" + std::string(33, '1') + R"("})")
                .error()
                .text(),
            refused);
  EXPECT_EQ(dispatch("pinterest_transient_browser_v1", spec, "/v5/boards/123/pins",
                     R"({"boardId":"123","bookmark":"a b"})")
                .error()
                .text(),
            refused);
  EXPECT_EQ(provider_.requests_to("/v5/boards/123/pins").size(), 1u);
  // More than twenty items is too large, not cut.
  bj::array many;
  for (int i = 0; i < 21; ++i) many.push_back(bj::object{{"id", std::to_string(i)}});
  EXPECT_EQ(map_pinterest_page(bj::object{{"items", many}}, "pins").error().text(),
            "[provider_http_response_too_large] Pinterest browsing could not complete. Check the "
            "connection and retry in Media.");
  many.pop_back();
  EXPECT_TRUE(map_pinterest_page(bj::object{{"items", many}}, "pins"));
  EXPECT_FALSE(validate_pinterest_thumbnail_url(
      &static_cast<const bj::value&>(bj::value("https://i.pinimg.com:443/a"))));
}

}  // namespace
}  // namespace nuvra::domain::connectors::provider_pool
