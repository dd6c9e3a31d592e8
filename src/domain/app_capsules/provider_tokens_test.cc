// Where the Railway and Vercel tokens come from, the Railway GraphQL transport against a
// loopback endpoint, and the address and JSON readers.
#include "domain/app_capsules/provider_tokens.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/app_capsules/deploy_test_support.h"
#include "utils/text.h"

namespace nuvra::domain::app_capsules {
namespace {

namespace bj = boost::json;
using test_support::DeployTest;
using test_support::json_reply;

class ProviderTokensTest : public DeployTest {};

TEST_F(ProviderTokensTest, RailwayTokenComesFromTheFirstSourceThatHasOne) {
  struct Case {
    std::string label;
    // An absent value means the variable is unset for that case, which differs from the blank
    // value in the second case.
    std::optional<std::string> project_env, account_env;
    // Without a connector the case stores no connection at all.
    std::optional<std::string> connector, token_type;
    // A non-empty want_error means the call must fail with exactly this text, and the other two
    // expectations are then ignored.
    std::string want_kind, want_variable, want_error;
  };
  // The order matters, because a stored connection is not removed between cases. "nothing" has to
  // come before the first case that connects, or it would find that connection's token.
  const std::vector<Case> cases = {
      {"project env", " p-tok ", "a-tok", std::nullopt, std::nullopt, "project", "RAILWAY_TOKEN",
       ""},
      {"blank project env", "   ", "a-tok", std::nullopt, std::nullopt, "account",
       "RAILWAY_API_TOKEN", ""},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "", "",
       "Railway API token 未配置。请先连接 Railway。"},
      {"connection, project type", std::nullopt, std::nullopt, "railway", " Railway-Project ",
       "project", "RAILWAY_TOKEN", ""},
      {"connection, team type", std::nullopt, std::nullopt, "railway", "team", "account",
       "RAILWAY_API_TOKEN", ""},
      {"connection, no type", std::nullopt, std::nullopt, "railway", std::nullopt, "account",
       "RAILWAY_API_TOKEN", ""},
      {"connection of another connector", std::nullopt, std::nullopt, "github", std::nullopt, "",
       "", "Railway connection secret belongs to a different connector."},
  };
  // Each connection case replaces the one before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Both variables are set or cleared on every pass, so a value from an earlier case cannot hide
    // the source under test.
    c.project_env ? env_.set("RAILWAY_TOKEN", *c.project_env) : env_.unset("RAILWAY_TOKEN");
    c.account_env ? env_.set("RAILWAY_API_TOKEN", *c.account_env) : env_.unset("RAILWAY_API_TOKEN");
    // The secret is stored with spaces around it, and the check for "c-tok" below shows that it is
    // trimmed on the way out.
    if (c.connector) connect("app:railway", *c.connector, " c-tok ", c.token_type);
    auto got = resolve_railway_access_token();
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.want_error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->kind, c.want_kind);
    EXPECT_EQ(got->cli_variable, c.want_variable);
    // Repeats the order of precedence: a non-blank project variable, then the account variable,
    // then the connection. With "   " and "a-tok" the result is therefore "a-tok".
    EXPECT_EQ(got->token, c.project_env && !is_blank(*c.project_env) ? "p-tok"
                          : c.account_env                            ? "a-tok"
                                                                     : "c-tok");
  }
}

// The last three inputs pin the fallback. "projects" in particular shows that a known word is not
// matched as a mere prefix.
TEST_F(ProviderTokensTest, TokenKindsNormalize) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"project", "project"},
      {" PROJECT_TOKEN ", "project"},
      {"railway_project", "project"},
      {"Workspace-Token", "workspace"},
      {"railway-workspace", "workspace"},
      {"team", "account"},
      {"", "account"},
      {"projects", "account"},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(normalize_railway_token_kind(text), want) << text;
}

// Each fault has its own connection id, so no state carries over from one check to the next.
// "conn-1" is never stored.
TEST_F(ProviderTokensTest, VercelConnectionTokenNamesWhatIsWrong) {
  EXPECT_EQ(resolve_vercel_connection_token("conn-1").error().text(),
            "Vercel App Connection conn-1 is not connected.");
  connect("conn-2", "netlify", "t");
  EXPECT_EQ(resolve_vercel_connection_token("conn-2").error().text(),
            "Connected App Connection is not Vercel.");
  // A blank secret still leaves the entry connected, so the call gets past the first two checks
  // and fails on the third.
  connect("conn-3", "vercel", "   ");
  EXPECT_EQ(resolve_vercel_connection_token("conn-3").error().text(),
            "Vercel App Connection conn-3 token is empty.");
  connect("conn-4", "vercel", " v-tok ");
  EXPECT_EQ(resolve_vercel_connection_token("conn-4").value(), "v-tok");
}

// Checks both directions: the expected header is there and the other one is not, so a token is not
// sent twice under different names.
TEST_F(ProviderTokensTest, GraphqlSendsTheTokenInTheHeaderOfItsKind) {
  handle([](const auto&) { return json_reply(200, R"({"data":{"ok":true}})"); });
  const bj::value vars = bj::object{{"id", "d1"}};
  ASSERT_TRUE(
      railway_graphql_request(railway_access_token_from_env("pt", "project"), "query A", vars));
  ASSERT_TRUE(
      railway_graphql_request(railway_access_token_from_env("at", "account"), "query B", vars));
  const auto sent = requests_to("/graphql/v2");
  ASSERT_EQ(sent.size(), 2u);
  // The requests are checked in the order they were sent, so index 0 is the project token and
  // index 1 the account token.
  EXPECT_EQ(sent[0].header("project-access-token"), "pt");
  EXPECT_EQ(sent[0].header("authorization"), "");
  EXPECT_EQ(sent[1].header("authorization"), "Bearer at");
  EXPECT_EQ(sent[1].header("project-access-token"), "");
  // Compares parsed values and not text, so the order of the members in the body does not matter.
  EXPECT_EQ(bj::parse(sent[0].body),
            (bj::value(bj::object{{"query", "query A"}, {"variables", vars}})));
}

TEST_F(ProviderTokensTest, GraphqlFailuresAreTextsWithoutTheToken) {
  struct Case {
    int status;
    std::string body, want;
  };
  // The first two cases fail in spite of HTTP 200: an empty error list counts as an error, and so
  // does a list that arrives together with data.
  const std::vector<Case> cases = {
      {200, R"({"data":null,"errors":[]})", "Railway GraphQL errors: []"},
      {200, R"({"data":{"x":1},"errors":[{"message":"Not Authorized"}]})",
       R"(Railway GraphQL errors: [{"message":"Not Authorized"}])"},
      {500, R"({"message":"boom"})", R"(Railway GraphQL failed: HTTP 500 {"message":"boom"})"},
      {200, "not json", ""},
  };
  const RailwayAccessToken token = railway_access_token_from_env("secret-tok", "account");
  for (const Case& c : cases) {
    // The handler refers to the current case and is replaced on each pass, before the request that
    // needs it.
    handle([&](const auto&) { return json_reply(c.status, c.body); });
    auto got = railway_graphql_request(token, "query X", bj::object{});
    ASSERT_FALSE(got) << c.body;
    // An empty expectation stands for the parse failure. Its tail is worded by the JSON library,
    // so only the prefix is compared.
    if (c.want.empty()) {
      EXPECT_TRUE(got.error().text().starts_with("Railway GraphQL JSON invalid: "));
    } else {
      EXPECT_EQ(got.error().text(), c.want);
    }
    EXPECT_EQ(got.error().text().find("secret-tok"), std::string::npos);
  }
  // Points the transport at a loopback port where no server is expected to answer, so no HTTP
  // status arrives and the text says "request failed". This works in mid-test because the endpoint
  // is read again for each request.
  env_.set("RAILWAY_GRAPHQL_URL", "http://127.0.0.1:1/graphql/v2");
  auto refused = railway_graphql_request(token, "query X", bj::object{});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("Railway GraphQL request failed: "));
}

// Covers doubled schemes, padding and addresses without a host; the last of these must come back
// absent, not as empty text.
TEST_F(ProviderTokensTest, AddressReaders) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> hosts = {
      {"  https://app.up.railway.app/path?q=1 ", "app.up.railway.app"},
      {"https://https://x.dev", "x.dev"},
      {"http://plain.dev/", "plain.dev"},
      {"bare.host", "bare.host"},
      {"https://", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& [text, want] : hosts) EXPECT_EQ(url_host(text), want) << text;
  EXPECT_EQ(ensure_https_url("http://a.dev"), "http://a.dev");
  EXPECT_EQ(ensure_https_url(" a.dev "), "https://a.dev");
  // Pins the result for empty input: ensure_https_url does not reject it, so that check stays with
  // the caller.
  EXPECT_EQ(ensure_https_url(""), "https://");
}

TEST_F(ProviderTokensTest, JsonReaders) {
  // One document serves all the readers: a blank "url" ahead of a usable "staticUrl", a number for
  // the type check, and a padded, lowercase status three levels down.
  const bj::value v = bj::parse(
      R"({"url":"  ","staticUrl":"s.up.railway.app","n":3,"data":{"deployment":{"status":" success "}}})");
  EXPECT_EQ(json_string_at(v, "/url"), std::nullopt);
  EXPECT_EQ(json_string_at(v, "/n"), std::nullopt);
  EXPECT_EQ(json_string_at(v, "/missing"), std::nullopt);
  // "/url" comes first in the search but is blank, so the static address is taken and given its
  // scheme.
  EXPECT_EQ(railway_public_url_in_json(v), "https://s.up.railway.app");
  EXPECT_EQ(railway_deployment_state(v), "SUCCESS");
  // A blank first hit ends the search.
  EXPECT_EQ(railway_deployment_state(bj::parse(R"({"status":" ","state":"READY"})")), std::nullopt);
  // A numeric status is skipped, not treated as an end, so "state" is reached and uppercased.
  EXPECT_EQ(railway_deployment_state(bj::parse(R"({"status":1,"state":"ready"})")), "READY");
}

}  // namespace
}  // namespace nuvra::domain::app_capsules
