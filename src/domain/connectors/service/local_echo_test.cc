// The local echo reference plugin against a loopback echo service: the lookup of the ready
// capability, the bounded call with its audits, and the loop contract records.
#include <fstream>

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "domain/connectors/service/action_executor.h"
#include "domain/connectors/service/local_echo.h"
#include "domain/connectors/service/service_test_support.h"
#include "domain/operations/audit_log.h"
#include "domain/plugins/plugin_lockfile_store.h"
#include "runtime/nuvra_runtime/plugin_lockfile.h"
#include "testing/fake_model_server.h"
#include "testing/test_environment.h"
#include "testing/test_ports.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace bj = boost::json;
using testing::FakeModelReply;
using testing::FakeModelServer;

// Drives "debug.echo" end to end through execute_connection_action, with a FakeModelServer
// standing on loopback as the echo service. A test first writes plugin records to the lockfile,
// then scripts the server's replies, calls run, and compares three things: the outcome, the
// requests the server recorded, and the actions in the audit log. The lockfile, the audit log and
// the server's request list are shared by the steps of one test, so counts and audit sequences add
// up over its runs. Listing capabilities, the route shown before running, the endpoint and the
// time-out are also called directly.
bj::object echo_plugin_record(const std::string& base_url, const std::string& lifecycle,
                              const std::string& readiness = "ready") {
  // The lifecycle argument sets the plugin's own state, while the connector's inner
  // "lifecycleState" stays "registered-enabled". A disabled install therefore differs from an
  // enabled one in the plugin's state alone. The digest "sha256:m" is what the capability lookup
  // is later expected to report.
  return bj::object{
      {"schemaVersion", 1},
      {"pluginId", "nuvra.reference.local-echo"},
      {"version", "1.2.0"},
      {"lifecycleState", lifecycle},
      {"manifestDigest", "sha256:m"},
      {"packageDigest", nullptr},
      {"resourceGrants",
       bj::array{bj::object{
           {"connectorId", "local-echo"}, {"resourceGrantId", "local-echo"}, {"granted", true}}}},
      {"localConnectorProjections",
       bj::array{bj::object{{"id", "local-echo"},
                            {"baseUrl", base_url},
                            {"readinessState", readiness},
                            {"lifecycleState", "registered-enabled"},
                            {"approvalPolicy", bj::object{{"risk", "low"}}},
                            {"capabilities", bj::array{bj::object{{"id", "echo"},
                                                                  {"capabilityId", "debug.echo"},
                                                                  {"displayName", "Echo"},
                                                                  {"executionMode", "sync"}}}}}}}};
}

// Fixture that joins the lockfile, the echo server and the executor. It installs nothing by
// itself: the refusal test counts on starting with no echo plugin, so a test that needs one must
// call install or write_lockfile before run.
class LocalEchoTest : public testing::TestEnvironment {
 protected:
  // Through the store, which completes the records to their stored shape.
  void write_lockfile(bj::object plugins) {
    // The callback edits the lockfile in place, and a failure from the store comes back in saved,
    // so a record the store refuses shows up here and not later as a puzzling run result.
    Status saved = plugins::update_plugin_lockfile_status(
        [&](plugins::StrictPluginLockfile& lockfile) -> Status {
          // Clearing first makes each call replace the whole set of plugins. Later tests rely on
          // it: writing just the development API plugin also removes the echo plugin.
          lockfile.plugins.clear();
          for (const auto& entry : plugins) {
            lockfile.plugins[std::string(entry.key())] = entry.value().as_object();
          }
          return ok();
        });
    // A fatal assertion returns from this helper alone, which is why the helper is void; the
    // calling test carries on after the failure is recorded.
    ASSERT_TRUE(saved) << saved.error().text();
  }
  // Installs the echo plugin pointed at the running fake server; the lockfile key repeats the
  // record's "pluginId".
  void install(const std::string& lifecycle, const std::string& readiness = "ready") {
    write_lockfile(bj::object{{"nuvra.reference.local-echo",
                               echo_plugin_record(server_.base_url(), lifecycle, readiness)}});
  }
  // Goes through the executor's public entry and not the plugin run itself, so the tests also
  // cover how a target is recognised and how the result is shaped for callers.
  ExecutorOutcome run(bj::value input, std::string target = "plugin:local-echo") {
    ExecuteConnectionCapabilityInput request;
    // The spaces are deliberate: the successful runs show that a padded capability id still
    // reaches the echo path.
    request.capability_id = " debug.echo ";
    request.target_instance_id = std::move(target);
    const auto env = test_support::env_with_config();
    return execute_connection_action(
        env, request, test_support::route_of("plugin", "debug.echo", "plugin:local-echo"), input);
  }
  // Reads the log as one JSON value per line and returns the "action" texts in file order. Lines
  // that do not parse are skipped, and a file that cannot be opened gives an empty list, which is
  // how the refusal test can expect no audits at all.
  std::vector<std::string> audit_actions() {
    std::vector<std::string> out;
    std::ifstream in(operations::operations_audit_log_path());
    for (std::string line; std::getline(in, line);) {
      if (auto v = json::parse(line)) out.emplace_back(v->at("action").as_string());
    }
    return out;
  }

  // GoogleTest builds a new fixture for each test, so the recorded requests start from none and
  // exact counts can be checked.
  FakeModelServer server_;
};

TEST_F(LocalEchoTest, EchoesThroughTheLoopbackServiceWithRecordsAndAudits) {
  install("registered-enabled");
  // The service sends back the request body unchanged, so the output checked below is really what
  // the plugin sent.
  server_.respond_with([](const testing::RecordedModelRequest& r) {
    FakeModelReply reply;
    reply.content_type = "application/json";
    reply.pieces = {r.body};
    return reply;
  });
  // An effectful-looking input still skips the write gates.
  auto out = run(bj::object{{"text", "ping"}, {"idempotencyKey", " k-1 "}, {"timeoutMs", 100}});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->status, "completed");
  EXPECT_EQ(out->message, "debug.echo plugin route completed");
  // Since the reply is the sent body, this shows that the caller's input travels under an "input"
  // member and not as the whole body.
  EXPECT_EQ(out->output_json.at_pointer("/input/text"), "ping");
  EXPECT_EQ(out->route.route_id, "plugin-reference-route:local-echo:debug.echo");
  EXPECT_EQ(out->route.detail_json.at("controlPlane"), "connectionExecuteCapability");
  const bj::value& request = out->detail_json.at("pluginRequest");
  // The key was given as " k-1 ": it is trimmed once for the record, and the header checked below
  // carries the same trimmed text.
  EXPECT_EQ(request.at("idempotencyKey"), "k-1");
  EXPECT_EQ(request.at("connectionInstanceId"), "plugin:local-echo");
  // The summary names the input's keys in ascending order and leaves out their values, so "ping"
  // does not appear in it.
  EXPECT_EQ(request.at("inputSummary"), "object keys=idempotencyKey,text,timeoutMs");
  // at() throws on a missing member, so this also requires the null to be written and not dropped.
  EXPECT_TRUE(request.at("approvalId").is_null());
  EXPECT_EQ(out->detail_json.at_pointer("/pluginResult/status"), "succeeded");
  EXPECT_EQ(out->detail_json.at_pointer("/pluginResult/artifactRefs"), bj::array());
  // The input asked for 100 ms, which is under the lower bound, so the run reports 250.
  EXPECT_EQ(out->detail_json.at_pointer("/pluginDetail/timeoutMs"), 250);

  const auto sent = server_.requests();
  // Stops the test on a wrong count, because the next lines index the first request.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/echo");
  EXPECT_EQ(sent[0].header("x-nuvra-idempotency-key"), "k-1");
  // The same request id in the header and in the record lets a call seen by the service be matched
  // to its record.
  EXPECT_EQ(sent[0].header("x-nuvra-plugin-request-id"), request.at("requestId").as_string());
  // Comparing whole vectors fixes both the order and the number of audits: one before the exchange
  // and one after it.
  EXPECT_EQ(audit_actions(), (std::vector<std::string>{"plugin.reference.debug_echo.attempted",
                                                       "plugin.reference.debug_echo.completed"}));
}

// The connector's readiness as installing leaves it, or any other text, does not hold the
// enabled plugin back: the reference capability of an enabled plugin is ready.
TEST_F(LocalEchoTest, AnEnabledPluginRunsWhateverItsConnectorReadinessReads) {
  for (const std::string readiness : {"needs_user_grant", "ready", "starting"}) {
    SCOPED_TRACE(readiness);
    install("registered-enabled", readiness);
    // One reply is queued for each pass, matching the single request a run sends.
    server_.push(FakeModelReply{
        .status = 200, .content_type = "application/json", .pieces = {R"({"ok":true})"}});
    auto out = run(bj::object{{"text", "ping"}});
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->status, "completed");
    EXPECT_EQ(out->output_json, (bj::object{{"ok", true}}));
    auto capabilities = list_reference_plugin_capabilities();
    ASSERT_TRUE(capabilities) << capabilities.error().text();
    // The result points into the capabilities vector, so that vector has to stay alive and
    // unchanged while ready is used.
    const ReferenceCapability* ready = find_ready_local_echo_capability(*capabilities);
    ASSERT_NE(ready, nullptr);
    EXPECT_EQ(ready->id, "capability.debug.echo.local-echo");
    EXPECT_EQ(ready->manifest_digest, "sha256:m");
  }
  // The server is not reset between passes, so three readiness texts add up to three requests.
  EXPECT_EQ(server_.requests().size(), 3u);
}

// The lookup lists the local development API plugin's runnable local actions beside the echo
// capability, by plugin id, and passes them over when it picks the echo.
TEST_F(LocalEchoTest, TheLookupListsBothReferencePluginsAndPicksTheEcho) {
  // Builds the development API record with a chosen effect type, the one value that differs
  // between the offered action and the one left out.
  const auto dev_api = [](std::string_view effect) {
    return bj::object{
        {"schemaVersion", 1},
        {"pluginId", "nuvra.reference.local-dev-api"},
        {"version", "0.2.0"},
        {"lifecycleState", "registered-enabled"},
        {"resourceGrants",
         bj::array{bj::object{
             {"connectorId", "local-dev-api"}, {"resourceGrantId", "api"}, {"granted", true}}}},
        {"localConnectorProjections",
         bj::array{
             bj::object{{"id", "local-dev-api"},
                        {"transport", "http"},
                        {"baseUrl", "http://127.0.0.1:9/"},
                        {"readinessState", "needs_user_grant"},
                        {"approvalPolicy", bj::object{{"riskLevel", "low"}}},
                        {"capabilities",
                         bj::array{bj::object{{"id", "status"},
                                              {"capabilityId", "dev.status"},
                                              {"displayName", "Status"},
                                              {"executionMode", "sync"},
                                              {"action", bj::object{{"id", "get-status"},
                                                                    {"method", "GET"},
                                                                    {"path", "/status"},
                                                                    {"effectType", effect}}}}}}}}}};
  };
  // The echo plugin is written first, yet the listing is expected by plugin id, where
  // "local-dev-api" sorts before "local-echo".
  write_lockfile(bj::object{
      {"nuvra.reference.local-echo", echo_plugin_record(server_.base_url(), "registered-enabled")},
      {"nuvra.reference.local-dev-api", dev_api("read")}});
  auto listed = list_reference_plugin_capabilities();
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].plugin_id, "nuvra.reference.local-dev-api");
  // The id joins the capability id "dev.status" with the action's id "get-status", not with the
  // capability entry's own id "status".
  EXPECT_EQ((*listed)[0].id, "capability.dev.status.get-status");
  EXPECT_EQ((*listed)[0].capability_ids, std::vector<std::string>{"dev.status"});
  EXPECT_EQ((*listed)[0].status, "ready");
  const ReferenceCapability* echo = find_ready_local_echo_capability(*listed);
  ASSERT_NE(echo, nullptr);
  EXPECT_EQ(echo->plugin_id, "nuvra.reference.local-echo");
  // An action that may not run (it writes) is not offered.
  write_lockfile(bj::object{{"nuvra.reference.local-dev-api", dev_api("write")}});
  // Assigning a new listing ends the life of the entries echo pointed to, so echo must not be read
  // from here on.
  listed = list_reference_plugin_capabilities();
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_TRUE(listed->empty());
  // With nothing listed the search gives a null pointer, which callers have to check before use.
  EXPECT_EQ(find_ready_local_echo_capability(*listed), nullptr);
}

// An HTTP error status is still a successful call of the executor: the outcome holds a value, and
// the failure is told by its status, message and blocked reason.
TEST_F(LocalEchoTest, FailedAnswersAreResultsThatKeepTheBody) {
  install("registered-enabled");
  FakeModelReply unavailable;
  unavailable.status = 503;
  unavailable.content_type = "text/plain";
  unavailable.pieces = {"busy"};
  server_.push(unavailable);
  auto out = run(bj::object{{"text", "x"}});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->status, "failed");
  EXPECT_EQ(out->message, "debug.echo plugin route failed: http_status_503");
  // A plain text body is wrapped as {"text": "busy"}, then placed beside the status code, so
  // callers get JSON whatever the service answered.
  EXPECT_EQ(out->output_json,
            (bj::object{{"statusCode", 503}, {"body", bj::object{{"text", "busy"}}}}));
  EXPECT_EQ(out->detail_json.at_pointer("/pluginResult/blockedReason"), "http_status_503");
  EXPECT_EQ(out->detail_json.at_pointer("/pluginResult/outputSummary"),
            "object keys=body,statusCode");

  // The same wrapping on a successful answer: "pong" becomes {"text": "pong"} directly, without
  // the status code and body members that a failed answer gets.
  FakeModelReply pong;
  pong.content_type = "text/plain";
  pong.pieces = {"pong"};
  server_.push(pong);
  auto text = run(bj::object());
  ASSERT_TRUE(text);
  EXPECT_EQ(text->output_json, (bj::object{{"text", "pong"}}));
}

// Nothing listening: the request fails and the result names the failure by its code, not by
// the client's words.
TEST_F(LocalEchoTest, ARefusedConnectionIsAFailedResult) {
  // The port was free when asked for and nothing in the test listens on it, so connecting is
  // expected to fail. The fixture's own server takes no part.
  const std::string base_url = "http://127.0.0.1:" + std::to_string(testing::free_loopback_port());
  write_lockfile(bj::object{
      {"nuvra.reference.local-echo", echo_plugin_record(base_url, "registered-enabled")}});
  auto out = run(bj::object{{"text", "x"}});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->status, "failed");
  EXPECT_EQ(out->message, "debug.echo plugin route failed: request_failed");
  EXPECT_EQ(out->output_json, (bj::object{{"error", "request_failed"}}));
  EXPECT_EQ(out->detail_json.at_pointer("/pluginResult/status"), "failed");
  EXPECT_EQ(out->detail_json.at_pointer("/pluginResult/blockedReason"), "request_failed");
  // The second audit is written after a failed exchange too, so "completed" marks the end of the
  // run and not its success.
  EXPECT_EQ(audit_actions(), (std::vector<std::string>{"plugin.reference.debug_echo.attempted",
                                                       "plugin.reference.debug_echo.completed"}));
}

// The run checks the plugin itself; the route shown before running refuses with its own text.
TEST_F(LocalEchoTest, AbsentDisabledOrInvalidPluginIsRefusedWithoutAudit) {
  const std::string refusal = "Local Echo reference plugin is not registered-enabled or not ready.";
  ExecuteConnectionCapabilityInput target;
  target.capability_id = "debug.echo";
  target.target_instance_id = "plugin:local-echo";
  // Runs before anything is installed, so the missing plugin is the first thing the run meets.
  auto absent = run(bj::object());
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message, "plugin not installed: nuvra.reference.local-echo");
  EXPECT_EQ(absent.error().dispatch_class, DispatchClass::kUnclassified);
  EXPECT_EQ(local_echo_reference_route(target).error().text(), refusal);
  install("installed-disabled");
  EXPECT_EQ(run(bj::object()).error().message,
            "reference plugin must be registered-enabled before execution");
  EXPECT_EQ(local_echo_reference_route(target).error().text(), refusal);
  // A connector without "debug.echo": the plugin store's check is the answer.
  bj::object without_echo = echo_plugin_record(server_.base_url(), "registered-enabled");
  // Swaps just the capability list. The plugin stays enabled, so the run gets past the lifecycle
  // check and is refused for the connector's contents instead.
  without_echo["localConnectorProjections"].as_array()[0].as_object()["capabilities"] =
      bj::array{bj::object{{"id", "other"}, {"capabilityId", "debug.other"}}};
  write_lockfile(bj::object{{"nuvra.reference.local-echo", without_echo}});
  EXPECT_EQ(run(bj::object()).error().message, "local echo connector must provide debug.echo");
  // Checked after all three refused runs, so a refusal that audited or sent something in any of
  // them would show up here.
  EXPECT_TRUE(audit_actions().empty());
  EXPECT_TRUE(server_.requests().empty());
  // A target spelled in capitals is not the reference plugin.
  auto other = run(bj::object(), "PLUGIN:LOCAL-ECHO");
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().message, refusal);
}

TEST_F(LocalEchoTest, OnlyLoopbackEndpoints) {
  // Pairs a base URL with the expected start of the endpoint or of the error text. The first case
  // shows that the base's path is replaced and not extended: "/base/" gives "/echo", not
  // "/base/echo".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:7001/base/", "http://127.0.0.1:7001/echo"},
      {"http://localhost:7001", "http://localhost:7001/echo"},
      {"http://[::1]:7001", "http://[::1]:7001/echo"},
      {"http://192.168.1.5:7001", "local echo endpoint must target localhost"},
      {"not a url", "local echo baseUrl is invalid:"},
  };
  for (const auto& [base, expected] : cases) {
    SCOPED_TRACE(base);
    auto endpoint = local_echo_endpoint(base);
    // Folds the endpoint and the error into one string, so a single prefix check serves both kinds
    // of case and the tail of the invalid URL message may vary.
    const std::string got = endpoint ? *endpoint : endpoint.error().text();
    EXPECT_TRUE(got.starts_with(expected)) << got;
  }
  // A lockfile that points the plugin elsewhere sends nothing.
  write_lockfile(bj::object{{"nuvra.reference.local-echo",
                             echo_plugin_record("http://10.0.0.8:80", "registered-enabled")}});
  auto out = run(bj::object());
  ASSERT_FALSE(out);
  // This wording differs from the "must target localhost" of local_echo_endpoint above, so the run
  // is refused by another check than the endpoint builder's.
  EXPECT_EQ(out.error().message, "local echo connector must use localhost baseUrl");
}

// Pure functions need no lockfile or server, hence TEST and not the fixture.
TEST(LocalEchoInputs, TimeoutsAndShapes) {
  // Integers from zero up are clamped: 0 becomes 250 and 60000 becomes 10000. A negative number or
  // a text is treated as not given, so -5 and "5000" both yield the default 2500 and not a bound.
  const std::vector<std::pair<std::string, long>> timeouts = {
      {R"({"timeoutMs":0})", 250},    {R"({"timeoutMs":60000})", 10000},
      {R"({"timeoutMs":-5})", 2500},  {R"({"timeoutMs":"5000"})", 2500},
      {R"({"timeout_ms":700})", 700}, {R"({})", 2500},
  };
  for (const auto& [text, ms] : timeouts) {
    EXPECT_EQ(local_echo_timeout(*json::parse(text)).count(), ms) << text;
  }
  LoopToolCallResult result;
  result.status = LoopToolCallStatus::kNeedsReview;
  // One status has two spellings: records use a hyphen, action results an underscore. Mixing up
  // the two functions would break whoever compares these texts.
  EXPECT_EQ(write_loop_tool_call_result(result).at("status"), "needs-review");
  EXPECT_EQ(loop_tool_call_action_status(LoopToolCallStatus::kNeedsReview), "needs_review");
}

}  // namespace
}  // namespace nuvra::domain::connectors::service
