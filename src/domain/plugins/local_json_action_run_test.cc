// A local JSON action run against a loopback service: the request it sends (headers, body,
// endpoint), each outcome of the exchange with its status and category, the refusals before
// anything is sent, and the two summary-only audit events.
#include "domain/plugins/local_json_action_run.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/operations/audit_log.h"
#include "domain/plugins/plugin_lockfile_store.h"
#include "storage_plane/data_dir.h"
#include "testing/fake_model_server.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;
using nuvra::testing::FakeModelReply;
using nuvra::testing::FakeModelServer;

// An empty body leaves `pieces` unset instead of holding one empty piece; the 204 case relies on
// this to answer without a body.
FakeModelReply reply(int status, std::string body, std::string type = "application/json") {
  FakeModelReply r;
  r.status = status;
  r.content_type = std::move(type);
  if (!body.empty()) r.pieces = {std::move(body)};
  return r;
}

class LocalJsonActionRunTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    storage_plane::reset_caches_for_testing();
    // The trailing slash matters: resolving "items" against "/api/" gives "/api/items", while
    // against "/api" it would replace the last segment and give "/items".
    base_ = "http://127.0.0.1:" + std::to_string(server_.port()) + "/api/";
  }
  // The defaults describe an action that can run, so a test names just the part it wants to
  // differ. Every call writes the same "acme.notes" key, which lets a test install again to change
  // the state, trust level or address midway.
  void install(std::string state = "registered-enabled", std::string method = "POST",
               bj::value timeout = nullptr, bj::value trust = "nuvra-reviewed") {
    // With the default null `timeoutMs` the declaration sets no time-out, which is why the first
    // test sees 2500 in the run's detail.
    bj::object action{{"id", "list"},         {"method", method},     {"path", "/items"},
                      {"effectType", "read"}, {"timeoutMs", timeout}, {"idempotencyRequired", false}};
    // The approval policy leaves out the write, outbound, file and desktop flags. A missing flag
    // reads as false, so the risk rule lets this connector through.
    bj::object connector{
        {"id", "notes-api"},
        {"transport", "http"},
        {"baseUrl", base_},
        {"readinessState", "ready"},
        {"approvalPolicy", bj::object{{"approvalRequired", false}, {"riskLevel", "low"}}},
        {"capabilities", bj::array{bj::object{{"id", "cap"},
                                              {"capabilityId", "notes.list"},
                                              {"displayName", "List"},
                                              {"executionMode", "sync"},
                                              {"action", action}}}}};
    ASSERT_TRUE(update_plugin_lockfile_status([&](StrictPluginLockfile& lockfile) -> Status {
      // Two members keep the record runnable: the grant for "notes-api" with `granted` true, and
      // the non-null `compatibilityProjection`, which makes `requires_native_local_action` false
      // so that no native declaration is needed.
      lockfile.plugins["acme.notes"] = bj::object{
          {"pluginId", "acme.notes"},
          {"version", "1.0.0"},
          {"lifecycleState", state},
          {"trustLevel", trust},
          {"manifestDigest", "sha256:" + std::string(64, 'a')},
          {"compatibilityProjection", bj::object{{"sourceDialect", "agent_plugins"},
                                                 {"package", bj::object{{"name", "svc"}}}}},
          {"resourceGrants",
           bj::array{bj::object{
               {"connectorId", "notes-api"}, {"resourceGrantId", "g-1"}, {"granted", true}}}},
          {"localConnectorProjections", bj::array{connector}}};
      return ok();
    }));
  }
  // Connector and action ids stay unset, so the declaration has to be found from the capability id
  // alone.
  Result<PluginCapabilityRun> run(std::optional<bj::value> input = std::nullopt,
                                  std::optional<std::string> key = std::nullopt) {
    PluginLocalJsonActionInput in;
    in.plugin_id = "acme.notes";
    in.capability_id = "notes.list";
    in.input_json = std::move(input);
    in.idempotency_key = std::move(key);
    return execute_local_json_action(in);
  }
  // Filtering by prefix keeps other audit entries out of the comparison, so the tests can check
  // the exact list and count of run events.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& e : operations::read_operations_audit_log()) {
      if (e.action.starts_with("plugin.local_json_action.")) out.push_back(e.action);
    }
    return out;
  }
  FakeModelServer server_;
  std::string base_;
};

TEST_F(LocalJsonActionRunTest, APostIsSentOnceAndItsJsonAnswered) {
  install();
  server_.push(reply(200, R"({"items":[1,2]})"));
  // The key is padded on purpose: the request record and the header below must both carry it
  // trimmed, as "key-1".
  auto done = run(bj::object{{"q", "x"}}, std::string("  key-1 "));
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->result.status, "succeeded");
  EXPECT_EQ(done->result.blocked_reason, std::nullopt);
  EXPECT_EQ(done->output_json, bj::parse(R"({"items":[1,2]})"));
  const PluginCapabilityRunRequest& r = done->request;
  // The length of 40 is the 8 characters of "plugreq-" followed by 32 more.
  EXPECT_TRUE(r.request_id.starts_with("plugreq-") && r.request_id.size() == 40) << r.request_id;
  EXPECT_EQ(r.route_id, "plugin-local-json:notes-api:list");
  EXPECT_EQ(r.contribution_id, "capability.notes.list.list");
  EXPECT_EQ(r.grant_id, "g-1");
  EXPECT_EQ(r.idempotency_key, "key-1");
  EXPECT_EQ(done->detail_json.at("timeoutMs"), 2500);
  // The action path "/items" lands below the base path, giving "/api/items", because its leading
  // slash is dropped before it is resolved against the base.
  EXPECT_EQ(done->detail_json.at("endpoint"), bj::value(base_ + "items"));

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/items");
  EXPECT_EQ(requests[0].header("X-Nuvra-Idempotency-Key"), "key-1");
  EXPECT_EQ(requests[0].header("X-Nuvra-Plugin-Action-Id"), "list");
  EXPECT_EQ(requests[0].header("X-Nuvra-Plugin-Request-Id"), r.request_id);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  auto body = json::parse(requests[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->at("input"), bj::parse(R"({"q":"x"})"));
  EXPECT_EQ(body->at("actionId"), "list");
  EXPECT_EQ(events(), (std::vector<std::string>{"plugin.local_json_action.attempted",
                                                "plugin.local_json_action.completed"}));
  // The audit keeps summaries: the service's answer is not in it.
  for (const auto& e : operations::read_operations_audit_log()) {
    EXPECT_EQ(bj::serialize(to_json_value(e)).find("items\":[1"), std::string::npos);
    EXPECT_TRUE(e.id.starts_with("audit-")) << e.id;
    EXPECT_EQ(e.detail, r.plugin_id + " / " + r.contribution_id + " / " + r.request_id);
  }
}

TEST_F(LocalJsonActionRunTest, OutcomesOfTheExchange) {
  // `category` is the raw reason in the result, while `normalised` is the coarser
  // `failureCategory` in the detail. The JSON 500 case shows the difference: "http_status_500"
  // against "request_failed".
  struct Case {
    std::string name;
    FakeModelReply answer;
    std::string status;
    std::optional<std::string> category;
    std::optional<std::string> normalised;
  };
  // The HTML 500 case shows that an unparsable body outranks the status code. The last two cases
  // sit on either side of the 1 MiB limit, counting the two quotes: 1048575 + 2 = 1048577 bytes is
  // one too many, and 1048574 + 2 = 1048576 is still accepted.
  const std::vector<Case> cases = {
      {"empty 204", reply(204, ""), "failed", "invalid_json", "invalid_json"},
      {"HTML 500", reply(500, "<html>", "text/html"), "failed", "invalid_json", "invalid_json"},
      {"JSON 500", reply(500, R"({"e":1})"), "failed", "http_status_500", "request_failed"},
      {"redirect", reply(302, R"({"x":1})"), "blocked", "redirect_blocked", "policy_blocked"},
      {"too large", reply(200, "\"" + std::string(1048575, 'a') + "\""), "blocked",
       "response_too_large", "response_too_large"},
      {"at the limit", reply(200, "\"" + std::string(1048574, 'a') + "\""), "succeeded",
       std::nullopt, std::nullopt},
  };
  install("registered-enabled", "GET");
  for (const Case& c : cases) {
    server_.push(c.answer);
    // Input is passed although the action is a GET, so the empty body checked after the loop
    // proves that it is dropped.
    auto done = run(bj::object{{"ignored", true}});
    ASSERT_TRUE(done) << c.name << ": " << done.error().text();
    EXPECT_EQ(done->result.status, c.status) << c.name;
    EXPECT_EQ(done->result.blocked_reason, c.category) << c.name;
    const bj::value& failure = done->detail_json.at("failureCategory");
    // A JSON null stands for no failure and is turned into an empty optional, so that success
    // compares equal to the `std::nullopt` in the table.
    EXPECT_EQ(failure.is_null() ? std::nullopt : std::optional<std::string>(failure.as_string()),
              c.normalised)
        << c.name;
  }
  // A GET sends no body and no content type.
  const auto requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().method, "GET");
  EXPECT_EQ(requests.back().body, "");
  EXPECT_EQ(requests.back().header("Content-Type"), "");
}

TEST_F(LocalJsonActionRunTest, RefusalsBeforeAnythingIsSent) {
  install("installed-disabled");
  EXPECT_EQ(run().error().text(),
            "plugin must be registered-enabled before local JSON action execution");
  // The enabled check comes before the attempted event, so a refused run leaves no audit trace.
  EXPECT_TRUE(events().empty());
  install();
  PluginLocalJsonActionInput other;
  other.plugin_id = "acme.notes";
  other.capability_id = "notes.delete";
  EXPECT_EQ(execute_local_json_action(other).error().text(),
            "no P3a local JSON action declaration found for capability notes.delete");
  // The capability is still the undeclared one, so this also shows that the plugin lookup comes
  // first: its error wins over the missing declaration.
  other.plugin_id = "acme.gone";
  EXPECT_EQ(execute_local_json_action(other).error().text(), "plugin not installed: acme.gone");
  // A body above 256 KiB is blocked unsent, and still leaves its completed event.
  auto big = run(bj::object{{"blob", std::string(262144, 'b')}});
  ASSERT_TRUE(big) << big.error().text();
  EXPECT_EQ(big->result.status, "blocked");
  EXPECT_EQ(big->result.blocked_reason, "request_too_large");
  EXPECT_TRUE(server_.requests().empty());
  // Both events belong to the oversized run; the three refusals before it added none.
  EXPECT_EQ(events().size(), 2u);
  // A service that is not there is a failed run, not an error.
  base_ = "http://127.0.0.1:1/";
  // `base_` is read when the record is built, so the new address takes effect only after
  // installing again.
  install();
  // A key of nothing but spaces counts as no key: the run gets a generated one starting with
  // "idem-" and does not carry an empty text.
  auto refused = run(std::nullopt, std::string("  "));
  ASSERT_TRUE(refused) << refused.error().text();
  EXPECT_EQ(refused->result.blocked_reason, "request_failed");
  EXPECT_TRUE(refused->request.idempotency_key->starts_with("idem-"));
}

TEST_F(LocalJsonActionRunTest, ThePolicyViewCarriesTheRecordsTrustLevel) {
  // The lockfile keeps only known trust levels, so each of them reaches the view as itself.
  for (const std::string trust : {"trusted-builtin", "nuvra-reviewed", "community-unreviewed"}) {
    install("registered-enabled", "POST", nullptr, bj::value(trust));
    server_.push(reply(200, R"({"ok":true})"));
    auto done = run();
    ASSERT_TRUE(done) << done.error().text();
    // Comparing the serialised text pins the member names and their order as well as the values.
    EXPECT_EQ(bj::serialize(to_json_value(done->request.policy_snapshot)),
              R"({"trustLevel":")" + trust +
                  R"(","lifecycleState":"registered-enabled","requiredPermissions":[],)"
                  R"("riskLevel":"low","approvalRequired":false})");
  }
}

TEST(LocalJsonActionTimeoutTest, ClampedAndDefaulted) {
  EXPECT_EQ(local_json_action_timeout_ms(std::nullopt, std::nullopt), 2500u);
  // The input is chosen before the range is applied, so 100 becomes 250 and the declared 5000
  // plays no part.
  EXPECT_EQ(local_json_action_timeout_ms(100, 5000), 250u);
  // A declared value is held to the same range as an input: 60000 is cut to 10000.
  EXPECT_EQ(local_json_action_timeout_ms(std::nullopt, 60000), 10000u);
  EXPECT_EQ(local_json_action_timeout_ms(3000, std::nullopt), 3000u);
}

}  // namespace
}  // namespace nuvra::domain::plugins
