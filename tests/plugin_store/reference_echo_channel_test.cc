// The reference debug echo through a running nuvra_desktop: the refusals before anything is
// sent, the one POST to the loopback "/echo" endpoint with its headers and body, every row of
// the outcome (a JSON or text answer, an HTTP error, a refused connection), the clamped
// time-out, the grant ids, and the attempted and completed audit events of each run.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/operations/audit_log.h"
#include "domain/plugins/plugin_lockfile_store.h"
#include "storage_plane/data_dir.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/fake_model_server.h"
#include "utils/json_reader.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace dp = domain::plugins;

// Used as the lockfile key, the record's pluginId and the pluginId of each call built by echo(),
// so all three agree. The expected refusal texts and the audit detail spell the id out in full.
constexpr std::string_view kEcho = "nuvra.reference.local-echo";

// A loopback port with nothing listening on it: bound, then closed.
std::uint16_t closed_port() {
  // The kernel picks the port and getsockname reads it back. Nothing holds the port once the
  // socket is closed, so call this just before the address is needed.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Value-initialisation leaves sin_port at zero, which asks bind for any free port.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // getsockname reads this as the room available and writes back the length used, so it must start
  // at the full size.
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  // The kernel stores the port in network byte order; without ntohs the number put into the URL
  // would be byte-swapped on a little-endian machine.
  return ntohs(address.sin_port);
}

// Builds the lockfile entry for the echo plugin. Only the plugin's own lifecycleState follows the
// argument; the connector below stays registered-enabled, so a refusal over the lifecycle can only
// come from the plugin's state.
bj::object echo_record(const std::string& base_url, std::string_view lifecycle, bool granted) {
  bj::array grants;
  // The grant names the connector by its id, local-echo. Its resourceGrantId, echo-service, is
  // what a run reports as both resourceId and grantId; with an empty list both come back null.
  if (granted) {
    grants.push_back(bj::object{
        {"connectorId", "local-echo"}, {"resourceGrantId", "echo-service"}, {"granted", true}});
  }
  // Several of these values return in a run and are compared as exact text: the permission ids
  // become requiredPermissions, the version becomes pluginVersion, and the digest appears in
  // detailJson. A change here needs the same change in those expectations.
  return bj::object{
      {"schemaVersion", 1},
      {"pluginId", kEcho},
      {"displayName", "Local Echo"},
      {"version", "0.3.0"},
      {"lifecycleState", lifecycle},
      {"trustLevel", "nuvra-reviewed"},
      {"manifestDigest", "sha256:" + std::string(64, 'a')},
      {"permissions", bj::array{bj::object{{"id", "local.echo"},
                                           {"kind", "local"},
                                           {"displayName", "local.echo"},
                                           {"description", "Uses local.echo"},
                                           {"riskLevel", "low"}},
                                bj::object{{"id", "local.read"},
                                           {"kind", "local"},
                                           {"displayName", "local.read"},
                                           {"description", "Uses local.read"},
                                           {"riskLevel", "low"}}}},
      {"resourceGrants", std::move(grants)},
      {"localConnectorProjections",
       bj::array{bj::object{
           {"id", "local-echo"},
           {"displayName", "Local Echo"},
           {"transport", "http"},
           {"baseUrl", base_url},
           {"readinessState", "ready"},
           {"lifecycleState", "registered-enabled"},
           {"approvalPolicy", bj::object{{"riskLevel", "low"}, {"approvalRequired", true}}},
           {"capabilities", bj::array{bj::object{{"id", "echo"},
                                                 {"capabilityId", "debug.echo"},
                                                 {"displayName", "Echo"},
                                                 {"executionMode", "sync"}}}}}}}};
}

// The test process writes the lockfile and reads the audit log directly, while the calls
// themselves go to the desktop program. The two sides meet only through stored data, which is why
// cached storage state is reset around each test.
class ReferenceEchoChannelTest : public testing::DesktopChannelTest {
 protected:
  ReferenceEchoChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  // The reset comes after the base set-up, so nothing cached before or during it carries over into
  // the test body.
  void SetUp() override {
    DesktopChannelTest::SetUp();
    storage_plane::reset_caches_for_testing();
  }
  void TearDown() override {
    DesktopChannelTest::TearDown();
    storage_plane::reset_caches_for_testing();
  }
  // Replaces any earlier record for the plugin, so one test can install several in turn. It works
  // before or after start_desktop(): the tests expect a running desktop to use the new record on
  // its next call. The ASSERT leaves only this helper, so a failed save is reported but the test
  // body goes on.
  void install(bj::object record) {
    Status saved = dp::update_plugin_lockfile_status([&](dp::StrictPluginLockfile& lockfile) {
      lockfile.plugins[std::string(kEcho)] = record;
      return nuvra::ok();
    });
    ASSERT_TRUE(saved) << saved.error().text();
  }
  // Wraps the fields in the "input" object the command expects. emplace does not overwrite, so a
  // pluginId or capabilityId already in the fields would win over the defaults.
  static bj::value echo(bj::object fields) {
    fields.emplace("pluginId", kEcho);
    fields.emplace("capabilityId", "debug.echo");
    return bj::object{{"input", std::move(fields)}};
  }
  // Keeps the order of the audit log, which the tests rely on as oldest first: events[0] is the
  // attempt and back() is the latest outcome. Other actions in the log are left out by the prefix.
  static std::vector<domain::operations::OperationsAuditEvent> echo_events() {
    std::vector<domain::operations::OperationsAuditEvent> out;
    for (auto& e : domain::operations::read_operations_audit_log()) {
      if (e.action.starts_with("plugin.reference.debug_echo.")) out.push_back(std::move(e));
    }
    return out;
  }
};

// The desktop starts with no plugin installed, which the third row needs.
TEST_F(ReferenceEchoChannelTest, RefusalsComeBeforeAnythingIsSent) {
  start_desktop();
  // Each row gets one check further than the row before: a wrong plugin id, then a wrong
  // capability, then correct names with nothing installed. The trailing space in "debug.echo "
  // shows that the capability must match exactly and is not trimmed.
  const std::vector<std::pair<bj::value, std::string>> cases = {
      {bj::object{{"input", bj::object{{"pluginId", "nuvra.reference.local-dev-api"},
                                       {"capabilityId", "debug.echo"}}}},
       "reference execution is limited to nuvra.reference.local-echo"},
      {bj::object{{"input", bj::object{{"pluginId", kEcho}, {"capabilityId", "debug.echo "}}}},
       "reference execution is limited to debug.echo"},
      {echo({}), "plugin not installed: nuvra.reference.local-echo"},
  };
  for (const auto& [args, expected] : cases) {
    EXPECT_EQ(refused("plugin_execute_reference_debug_echo", args), expected)
        << bj::serialize(args);
  }
  // The address is an acceptable loopback one, so only the lifecycle can cause this refusal.
  install(echo_record("http://127.0.0.1:9/", "installed-disabled", true));
  EXPECT_EQ(refused("plugin_execute_reference_debug_echo", echo({})),
            "reference plugin must be registered-enabled before execution");
  // Now the lifecycle is right and the host is not loopback, which leaves the address as the only
  // reason to refuse.
  install(echo_record("http://192.168.10.4:9000/", "registered-enabled", true));
  EXPECT_EQ(refused("plugin_execute_reference_debug_echo", echo({})),
            "local echo connector must use localhost baseUrl");
  // Even the attempted event is absent, so that event is written only once all these checks have
  // passed.
  EXPECT_TRUE(echo_events().empty());
}

TEST_F(ReferenceEchoChannelTest, PostsTheInputAndReturnsTheRun) {
  testing::FakeModelServer service;
  // The reply is queued before the call, so it is ready when the desktop posts.
  service.push({.status = 200, .content_type = "text/plain", .pieces = {"pong"}});
  // The base URL carries a path and a query on purpose: the request must still go to "/echo", so
  // only the scheme, host and port are kept.
  install(echo_record("http://127.0.0.1:" + std::to_string(service.port()) + "/api/?x=1",
                      "registered-enabled", true));
  start_desktop();
  // The spaces around the key must be trimmed: "  key-7 " is expected as "key-7" in the header,
  // the request and the audit payload.
  bj::value run = ok(
      "plugin_execute_reference_debug_echo",
      echo({{"inputJson", bj::object{{"say", "hi"}, {"n", 2}}}, {"idempotencyKey", "  key-7 "}}));
  ASSERT_TRUE(run.is_object());

  const auto sent = service.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/echo");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_EQ(sent[0].header("x-nuvra-idempotency-key"), "key-7");
  // The id is new for each run, so it is read from the answer and then expected unchanged in the
  // header, the body, the result and the audit detail.
  const std::string request_id(run.at_pointer("/request/requestId").as_string());
  EXPECT_EQ(sent[0].header("x-nuvra-plugin-request-id"), request_id);
  // Comparing parsed values makes member order and spacing in the body irrelevant, unlike the
  // serialized comparisons below.
  EXPECT_EQ(*json::parse(sent[0].body),
            (bj::object{{"schemaVersion", 1},
                        {"requestId", request_id},
                        {"capabilityId", "debug.echo"},
                        {"input", bj::object{{"say", "hi"}, {"n", 2}}}}));

  // Eight characters for the prefix "plugreq-" and 32 for the part that follows it.
  ASSERT_EQ(request_id.size(), 8u + 32u);
  EXPECT_TRUE(request_id.starts_with("plugreq-"));
  // Works on a copy whose changing id is replaced by "R", so the rest can be compared as exact
  // text, member order included. The input was given as say, n but is summarised as "n,say": names
  // are sorted and values left out.
  bj::object request = run.at("request").as_object();
  request["requestId"] = "R";
  EXPECT_EQ(bj::serialize(request),
            R"({"schemaVersion":1,"requestId":"R","callerKind":"app-connections",)"
            R"("callerId":"plugin-reference-test","pluginId":"nuvra.reference.local-echo",)"
            R"("pluginVersion":"0.3.0","contributionId":"capability.debug.echo.local-echo",)"
            R"("capabilityId":"debug.echo",)"
            R"("routeId":"plugin-reference-route:local-echo:debug.echo",)"
            R"("connectionInstanceId":"plugin:local-echo","resourceId":"echo-service",)"
            R"("grantId":"echo-service","approvalId":null,"inputSummary":"object keys=n,say",)"
            R"("inputRef":null,"idempotencyKey":"key-7","policySnapshot":)"
            R"({"trustLevel":"nuvra-reviewed","lifecycleState":"registered-enabled",)"
            R"("requiredPermissions":["local.echo","local.read"],"riskLevel":"low",)"
            R"("approvalRequired":true}})");
  EXPECT_EQ(bj::serialize(run.at("result")),
            R"({"schemaVersion":1,"requestId":")" + request_id +
                R"(","status":"succeeded","outputSummary":"object keys=text","outputRef":null,)"
                R"("artifactRefs":[],"provenanceRefs":[],"receiptRef":null,)"
                R"("diagnosticsRef":null,"blockedReason":null,)"
                R"("redactionPolicy":"summary-only-audit"})");
  // A plain text answer is wrapped in an object under "text", which is why the outputSummary above
  // reads "object keys=text".
  EXPECT_EQ(run.at("outputJson"), (bj::object{{"text", "pong"}}));
  // A detail object assembled at run time is written in the byte order of its names.
  EXPECT_EQ(bj::serialize(run.at("detailJson")),
            R"({"adapter":"local-echo-reference","endpoint":"http://127.0.0.1:)" +
                std::to_string(service.port()) + R"(/echo","manifestDigest":"sha256:)" +
                std::string(64, 'a') + R"(","packageDigest":null,"timeoutMs":2500})");

  const auto events = echo_events();
  ASSERT_EQ(events.size(), 2u);
  const std::string detail =
      "nuvra.reference.local-echo / capability.debug.echo.local-echo / " + request_id;
  EXPECT_EQ(events[0].action, "plugin.reference.debug_echo.attempted");
  EXPECT_EQ(events[0].summary, "Reference debug.echo attempted.");
  EXPECT_EQ(events[0].level, domain::operations::OperationsAuditLevel::kInfo);
  EXPECT_EQ(events[0].detail, detail);
  EXPECT_TRUE(events[0].id.starts_with("audit-"));
  // The payload holds the host without its port and only the key names of the input, so the value
  // "hi" does not reach the audit log.
  EXPECT_EQ(events[0].payload_json, bj::value(bj::object{{"pluginId", kEcho},
                                                         {"capabilityId", "debug.echo"},
                                                         {"endpointHost", "127.0.0.1"},
                                                         {"inputSummary", "object keys=n,say"},
                                                         {"idempotencyKey", "key-7"}}));
  EXPECT_EQ(events[1].action, "plugin.reference.debug_echo.completed");
  EXPECT_EQ(events[1].summary, "Reference debug.echo succeeded.");
  EXPECT_EQ(events[1].detail, detail);
  EXPECT_EQ(events[1].payload_json, bj::value(bj::object{{"pluginId", kEcho},
                                                         {"capabilityId", "debug.echo"},
                                                         {"status", "succeeded"},
                                                         {"outputSummary", "object keys=text"},
                                                         {"blockedReason", nullptr}}));
}

// An HTTP error or a refused connection is still a successful call that returns a run; the failure
// shows in the run's status, not as a refusal like those in the first test.
TEST_F(ReferenceEchoChannelTest, EveryOutcomeIsARun) {
  testing::FakeModelServer service;
  install(echo_record("http://127.0.0.1:" + std::to_string(service.port()), "registered-enabled",
                      false));
  start_desktop();
  struct Case {
    testing::FakeModelReply reply;
    std::string status;
    // Null on success, otherwise the reason as a string, such as "http_status_404".
    bj::value blocked;
    bj::value output;
    std::string summary;
  };
  // On an HTTP error the output holds the code and only a summary of the body: {"b":1,"a":2}
  // becomes "object keys=a,b". The 500 row has no body at all and is still treated as text, giving
  // "object keys=text".
  const std::vector<Case> cases = {
      {{.status = 200, .content_type = "application/json", .pieces = {R"({"echo":[1,2]})"}},
       "succeeded",
       nullptr,
       bj::object{{"echo", bj::array{1, 2}}},
       "Reference debug.echo succeeded."},
      {{.status = 404, .content_type = "application/json", .pieces = {R"({"b":1,"a":2})"}},
       "failed",
       "http_status_404",
       bj::object{{"statusCode", 404}, {"body", "object keys=a,b"}},
       "Reference debug.echo failed with HTTP 404."},
      {{.status = 500, .content_type = "text/plain", .pieces = {}},
       "failed",
       "http_status_500",
       bj::object{{"statusCode", 500}, {"body", "object keys=text"}},
       "Reference debug.echo failed with HTTP 500."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.summary);
    service.push(c.reply);
    bj::value run = ok("plugin_execute_reference_debug_echo", echo({}));
    EXPECT_EQ(run.at_pointer("/result/status"), bj::value(c.status));
    EXPECT_EQ(run.at_pointer("/result/blockedReason"), c.blocked);
    EXPECT_EQ(run.at("outputJson"), c.output);
    // No granted resource: the run goes ahead without grant ids.
    EXPECT_TRUE(run.at_pointer("/request/resourceId").is_null());
    EXPECT_TRUE(run.at_pointer("/request/grantId").is_null());
    // The call passes no inputJson, so the list of names after the equals sign is empty.
    EXPECT_EQ(run.at_pointer("/request/inputSummary"), "object keys=");
    // Without a key from the caller one is generated, marked by the "idem-" prefix.
    EXPECT_TRUE(run.at_pointer("/request/idempotencyKey").as_string().starts_with("idem-"));
    // Events pile up over the rows, so only the last one belongs to the current run.
    const auto events = echo_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().summary, c.summary);
    EXPECT_EQ(events.back().level, c.status == "succeeded"
                                       ? domain::operations::OperationsAuditLevel::kInfo
                                       : domain::operations::OperationsAuditLevel::kWarning);
  }

  // Replaces the record while the desktop is running; the next call must use the new port.
  install(echo_record("http://127.0.0.1:" + std::to_string(closed_port()), "registered-enabled",
                      false));
  bj::value refused_run = ok("plugin_execute_reference_debug_echo", echo({}));
  EXPECT_EQ(refused_run.at_pointer("/result/status"), "failed");
  EXPECT_EQ(refused_run.at("outputJson"), (bj::object{{"error", "request_failed"}}));
  // The output carries the fixed code "request_failed", while blockedReason must hold some other,
  // more specific text. Its wording is not pinned here.
  const bj::value& reason = refused_run.at_pointer("/result/blockedReason");
  ASSERT_TRUE(reason.is_string());
  EXPECT_NE(reason.as_string(), "request_failed");
  EXPECT_FALSE(reason.as_string().empty());
  EXPECT_EQ(echo_events().back().summary, "Reference debug.echo request failed.");
  // Four runs, three answered and one refused, with two events each: a failed connection also logs
  // both its attempt and its outcome.
  EXPECT_EQ(echo_events().size(), 8u);
}

// Checks the time-out the run reports, not how long a call really waits, since the server has a
// reply queued for each call.
TEST_F(ReferenceEchoChannelTest, TheTimeoutIsClamped) {
  testing::FakeModelServer service;
  install(echo_record("http://localhost:" + std::to_string(service.port()), "registered-enabled",
                      true));
  start_desktop();
  // The limits are 250 and 10000 ms: 20 is raised to 250, 50000 is lowered to 10000, 900 passes
  // unchanged, and leaving the field out gives 2500.
  const std::vector<std::pair<bj::object, std::uint64_t>> cases = {{{}, 2500},
                                                                   {{{"timeoutMs", 20}}, 250},
                                                                   {{{"timeoutMs", 50000}}, 10000},
                                                                   {{{"timeoutMs", 900}}, 900}};
  for (const auto& [fields, expected] : cases) {
    service.push({.status = 200, .content_type = "application/json", .pieces = {"{}"}});
    bj::value run = ok("plugin_execute_reference_debug_echo", echo(fields));
    EXPECT_EQ(run.at_pointer("/detailJson/timeoutMs"), expected) << bj::serialize(fields);
    EXPECT_EQ(run.at_pointer("/detailJson/endpoint"),
              bj::value("http://localhost:" + std::to_string(service.port()) + "/echo"));
  }
}

}  // namespace
}  // namespace nuvra
