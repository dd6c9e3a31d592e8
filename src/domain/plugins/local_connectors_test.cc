// Local connector declarations against a loopback health service: readiness by what is
// declared and what the probe finds, the endpoint refusals, the defaults and clamps, and the
// action rules; a whole package folder carrying the local echo reference connector.
#include "domain/plugins/local_connectors.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "testing/fake_model_server.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;

// Text that does not parse marks the test failed without stopping it and yields null, so a caller
// asking for an object, as the fixture's declaration does, then throws.
bj::value parse(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : bj::value();
}

// Returns the first finding with the code, or null. The pointer leads into the report's own list,
// so it holds only while that report is alive and its checks are not added to.
const PackageFinding* find(const PluginValidationReport& r, std::string_view code) {
  for (const PackageFinding& f : r.checks) {
    if (f.code == code) return &f;
  }
  return nullptr;
}

// GoogleTest builds a new fixture for each test, so queued replies and recorded requests do not
// carry over from one test to the next.
class LocalConnectorsTest : public testing::TestEnvironment {
 protected:
  // A complete declaration for the fake service; `edit` changes it first.
  bj::value declaration(const std::function<void(bj::object&)>& edit = {}) {
    // Several values are deliberately irregular, so the "complete" case also covers normalizing:
    // an upper-case transport and effect, timeouts below and above the limits, a textual
    // "required", a grant that is a number, another with only an id, and an action without a
    // method.
    bj::object d = parse(R"({"id":"local-echo","displayName":"Echo","transport":"HTTP",
      "healthCheck":{"path":"/health","expectedStatus":204,"timeoutMs":5},
      "resourceGrants":[{"id":"g","kind":"folder","name":"Docs","required":"no"},7,{"id":"x"}],
      "approvalPolicy":{"riskLevel":"low","approvalRequired":false},
      "capabilities":[{"id":"e","capabilityId":"debug.echo","displayName":"Echo",
        "action":{"id":"echo","path":"/echo","effect":"READ","timeoutMs":20000}}]})")
                       .as_object();
    // The port is known only at run time. The address is set before the edit runs, so a case can
    // still replace it.
    d["baseUrl"] = "http://127.0.0.1:" + std::to_string(server_.port());
    // The default argument is an empty function, which tests false and leaves the declaration as
    // it is.
    if (edit) edit(d);
    return d;
  }
  testing::FakeModelServer server_;
};

TEST_F(LocalConnectorsTest, ReadinessFollowsTheDeclarationAndTheProbe) {
  // One reply is pushed although four probes arrive; the last of them, "wrong status", still
  // expects to see 204, so the test relies on the server repeating it.
  server_.push({.status = 204, .content_type = "text/plain", .pieces = {}});
  struct Case {
    std::string name;
    std::function<void(bj::object&)> edit;
    std::string readiness;
    std::string lifecycle;
  };
  // Each case changes one part of the complete declaration. Only the complete one reaches
  // needs-review; a bad address gives blocked, and the other shortfalls leave the connector
  // installed-disabled.
  const std::vector<Case> cases = {
      {"complete", {}, "needs_user_grant", "needs-review"},
      {"no grants", [](bj::object& d) { d["resourceGrants"] = bj::array{}; },
       "needs_resource_grant", "installed-disabled"},
      {"risky policy",
       [](bj::object& d) {
         // The whole policy is replaced, so its risk level disappears too and must come out as
         // "unknown", which is checked further down.
         d["approvalPolicy"] = bj::object{{"dataOutbound", true}, {"approvalRequired", false}};
       },
       "needs_approval_policy", "installed-disabled"},
      {"wrong status", [](bj::object& d) { d["healthCheck"].as_object()["expectedStatus"] = 200; },
       "health_check_failed", "installed-disabled"},
      {"post health",
       [](bj::object& d) {
         // Readiness is the same as for a failed probe, but no request is sent, as the request
         // count at the end shows.
         d["healthCheck"] = bj::object{{"method", "post"}, {"path", "/h"}};
       },
       "health_check_failed", "installed-disabled"},
      {"foreign host", [](bj::object& d) { d["baseUrl"] = "http://192.168.1.5:8080"; },
       "blocked_non_localhost", "blocked"},
      {"scheme mismatch", [](bj::object& d) { d["baseUrl"] = "ws://localhost:1"; },
       "blocked_non_localhost", "blocked"},
  };
  for (const Case& c : cases) {
    PluginValidationReport report;
    auto projection = parse_local_connector_projection(report, 0, declaration(c.edit));
    ASSERT_TRUE(projection) << c.name;
    EXPECT_EQ(projection->at("readinessState"), c.readiness.c_str()) << c.name;
    EXPECT_EQ(projection->at("lifecycleState"), c.lifecycle.c_str()) << c.name;
    // One note is expected in every case, including the blocked addresses.
    EXPECT_EQ(report.notes.size(), 1u) << c.name;
    if (c.name == "complete") {
      const bj::value& p = *projection;
      EXPECT_EQ(p.at("transport"), "http");
      EXPECT_EQ(p.at("healthCheck").at("timeoutMs"), 100);  // 5 clamped
      // Of the three declared grants, the number and the one with only an id are dropped.
      EXPECT_EQ(p.at("resourceGrants").as_array().size(), 1u);
      // The text "no" is not a boolean, so the grant keeps its default and stays required.
      EXPECT_EQ(p.at("resourceGrants").at(0).at("required"), true);
      const bj::value& action = p.at("capabilities").at(0).at("action");
      // The declaration names no method, and POST is filled in even though the effect is a read.
      EXPECT_EQ(action.at("method"), "POST");
      EXPECT_EQ(action.at("effectType"), "read");
      // The declared 20000 is cut to the upper limit.
      EXPECT_EQ(action.at("timeoutMs"), 10000);
      // The 2 is the position in the declared array, so the dropped number before it still counts.
      ASSERT_NE(find(report, "local_connector.local-echo.resource_grants.2.required_fields"),
                nullptr);
      EXPECT_EQ(find(report, "local_connector.local-echo.health_check.run")->status, "passed");
    }
    if (c.name == "wrong status") {
      EXPECT_EQ(find(report, "local_connector.local-echo.health_check.run")->message,
                "L1-local healthCheck expected 200, got 204 No Content");
    }
    if (c.name == "risky policy") {
      EXPECT_EQ(projection->at("approvalPolicy").at("riskLevel"), "unknown");
    }
  }
  // The blocked and unchecked ones were never probed.
  EXPECT_EQ(server_.requests().size(), 4u);
  EXPECT_EQ(server_.requests()[0].target, "/health");
}

TEST_F(LocalConnectorsTest, DroppedElementsAndActionRules) {
  PluginValidationReport report;
  // An element without a usable id is named by its index in the finding code. Both calls share one
  // report, so each check of the last finding must directly follow its call.
  EXPECT_FALSE(parse_local_connector_projection(report, 3, bj::value("text")));
  EXPECT_EQ(report.checks.back().code, "local_connector.3.shape");
  EXPECT_FALSE(parse_local_connector_projection(
      report, 4, parse(R"({"displayName":"d","transport":"http"})")));
  EXPECT_EQ(report.checks.back().message, "local connector missing required fields: id, baseUrl");
  EXPECT_EQ(report.status, "invalid");

  // The flag says whether the action survives. "//x" is refused although it starts with a slash,
  // since URL rules read it as a host; a query, a fragment, an embedded scheme and a relative path
  // are refused too.
  const std::vector<std::pair<std::string, bool>> paths = {
      {"/", true},     {"/items", true},  {"//x", false},  {"/a?b=1", false},
      {"/a#f", false}, {"/x://y", false}, {"items", false}};
  for (const auto& [path, accepted] : paths) {
    PluginValidationReport r;
    auto projection = parse_local_connector_projection(
        r, 0, declaration([&](bj::object& d) {
          d["baseUrl"] = "http://[::1]:1";  // nothing listens: the probe fails, that is all
          // This capability uses the other spelling, an "actions" list whose entry has an
          // "actionId"; the projection still shows it under "action".
          d["capabilities"] = bj::array{
              bj::object{{"id", "e"},
                         {"capabilityId", "c"},
                         {"displayName", "E"},
                         {"actions", bj::array{bj::object{{"actionId", "a"}, {"path", path}}}}}};
        }));
    ASSERT_TRUE(projection) << path;
    // A refused path costs the capability its action only; the capability and the connector stay.
    EXPECT_EQ(projection->at("capabilities").at(0).at("action").is_null(), !accepted) << path;
    EXPECT_EQ(projection->at("readinessState"), "health_check_failed") << path;
  }
}

TEST_F(LocalConnectorsTest, APackageCarriesItsConnectorProjections) {
  server_.push({.status = 204, .content_type = "text/plain", .pieces = {}});
  const std::filesystem::path folder = temp_path() / "echo";
  std::filesystem::create_directories(folder);
  testing::write_file(folder / "manifest.json",
                      R"({"schemaVersion":1,"id":"nuvra.reference.local-echo","displayName":"E",)"
                      R"("version":"0.1.0","publisher":{"id":"nuvra","displayName":"Nuvra"}})");
  // The second element is a bare number, so the package yields one projection and one shape
  // finding for index 1.
  testing::write_file(folder / "local-connectors.json",
                      bj::serialize(bj::object{{"localConnectors", bj::array{declaration(), 5}}}));
  auto report = validate_plugin_package(folder.string(), "local_directory");
  ASSERT_TRUE(report) << report.error().text();
  ASSERT_EQ(report->local_connector_projections.size(), 1u);
  EXPECT_EQ(report->local_connector_projections[0].at("id"), "local-echo");
  EXPECT_NE(find(*report, "local_connector.1.shape"), nullptr);
  EXPECT_EQ(report->status, "invalid");  // the element that is not an object
}

}  // namespace
}  // namespace nuvra::domain::plugins
