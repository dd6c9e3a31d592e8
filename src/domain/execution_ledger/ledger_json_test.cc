// Admission of ledger JSON: the secret-looking value rules and the two size budgets.
#include "domain/execution_ledger/ledger_json.h"

#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include "domain/execution_ledger/ledger_model.h"
#include "utils/json_reader.h"

namespace nuvra::domain::execution_ledger {
namespace {

TEST(LedgerJsonTest, SecretLookingValues) {
  struct Case {
    const char* json;
    bool secret;
  };
  const Case cases[] = {
      {R"({"apiKey":"redacted"})", false},
      {R"({"apiKey":"  REDACTED "})", false},
      {R"({"client_secret":null})", false},
      {R"({"headers":{}})", false},
      {R"({"apiKey":"abc"})", true},
      {R"({"token":5})", true},
      // Headers without a secret pass (a workflow's http.request may carry them); credential
      // names and secret-looking values do not.
      {R"({"headers":{"a":"b","Accept":"application/json"}})", false},
      {R"({"requestHeaders":{"X-Trace":"t-1"}})", false},
      {R"({"headers":{"Authorization":"x"}})", true},
      {R"({"headers":{"authorization":"redacted"}})", false},
      {R"({"headers":{"X-Api-Key":"k"}})", true},
      {R"({"headers":{"X-Auth-Token":"k"}})", true},
      {R"({"headers":{"Cookie":"a=b"}})", true},
      {R"({"headers":{"X-Note":"Bearer abc"}})", true},
      {R"({"headers":{"X-Num":5}})", true},
      {R"({"headers":"raw text"})", true},
      {R"({"headers":["a"]})", true},
      {R"({"password":true})", true},
      {R"({"password":false})", false},
      {R"({"usage":{"inputTokens":5,"total_tokens":9}})", false},
      {R"({"prompt_tokens":5})", true},
      // A target's flag that it needs a stored credential holds none; a text under it is still
      // judged as a text, and other credential keys keep the placeholder rule.
      {R"({"executionPlan":[{"target":"provider_api","requiresCredential":true}]})", false},
      {R"({"requiresCredential":"sk-0123456789abc"})", true},
      {R"({"requiresCredentials":true})", true},
      {R"({"credentialRequired":true})", true},
      {R"({"cookie":"plain"})", false},
      {R"({"Set-Cookie":"plain"})", true},
      {R"({"note":"Bearer abc"})", true},
      {R"({"note":"bearer"})", false},
      {R"(["x","Basic dXNlcjpwYXNz"])", true},
      {R"("sk-0123456789abc")", true},
      {R"("sk-0123456789ab")", false},
      {R"("SK-0123456789abc")", false},
      {R"({"k":"-----BEGIN RSA PRIVATE KEY-----\nabc"})", true},
      {R"({"nested":{"deeper":[{"secretValue":"x"}]}})", true},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.json);
    ASSERT_TRUE(v.has_value()) << c.json;
    EXPECT_EQ(contains_forbidden_secret(*v), c.secret) << c.json;
    auto admitted = admit_ledger_json("context_json", *v);
    EXPECT_EQ(admitted.has_value(), !c.secret) << c.json;
    if (!admitted) {
      EXPECT_EQ(admitted.error().text(),
                "context_json contains a forbidden secret-looking key; persist a redacted "
                "summary or credential reference");
    }
  }
}

TEST(LedgerJsonTest, TextBudgetIsInclusive) {
  // {"p":"<fill>"} is 8 bytes plus the fill.
  auto policy = [](std::size_t total) {
    return boost::json::value(boost::json::object{{"p", std::string(total - 8, 'a')}});
  };
  auto at = admit_ledger_json("execution_policy_json", policy(65536));
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->size(), 65536u);
  auto over = admit_ledger_json("execution_policy_json", policy(65537));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(),
            "execution_policy_json exceeds the 65536 byte execution ledger budget; persist the "
            "body outside app.db and store only externalRef + digest");
}

TEST(LedgerJsonTest, SummaryBudget) {
  EXPECT_EQ(*check_summary_budget("event summary", "  " + std::string(4096, 'x') + " "),
            std::string(4096, 'x'));
  auto over = check_summary_budget("event summary", std::string(4097, 'x'));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(),
            "event summary exceeds the 4096 byte execution ledger summary budget");
  EXPECT_EQ(*check_summary_budget("event summary", "   "), std::nullopt);
  EXPECT_EQ(*check_summary_budget("event summary", std::nullopt), std::nullopt);
}

TEST(LedgerJsonTest, AdmittedTextKeepsKeyOrderAndParsesBack) {
  auto v = json::parse(R"({"b":1,"a":{"d":2,"c":3}})");
  auto text = admit_ledger_json("x", *v);
  EXPECT_EQ(*text, R"({"a":{"c":3,"d":2},"b":1})");
  EXPECT_EQ(*parse_admitted_json(*text), *v);
  EXPECT_TRUE(
      parse_admitted_json("{").error().text().starts_with("parse admitted execution JSON: "));
}

TEST(ExecutionDiagnostics, OnlyRunsInUnfinishedStatesCountAsActive) {
  const std::vector<ExecutionStateCount> rows = {
      {"chat", "running", 3},   {"workflow", "queued", 2},
      {"chat", "completed", 5}, {"work_pack", "failed", 4},
      {"chat", "expired", 1},   {"chat", "blocked", 6},
      {"chat", "cancelled", 7}, {"capability", "waiting_approval", 10},
  };
  EXPECT_EQ(count_active_executions(std::span(rows).first(3)), 5u);
  EXPECT_EQ(count_active_executions(rows), 15u);
  EXPECT_EQ(count_active_executions({}), 0u);
}

}  // namespace
}  // namespace nuvra::domain::execution_ledger
