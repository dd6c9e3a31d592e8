// The readiness of the extension bridge: the status table with the heartbeat's 90-second edge,
// and the record's grants, bindings, sessions, target descriptor and timeline order read from
// the state file.
#include "domain/browser_extension/invocations/readiness.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/browser_extension/browser_contracts.h"
#include "domain/browser_extension/capability_catalog.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/time.h"

namespace nuvra::domain::browser_extension {
namespace {

namespace bj = boost::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

class ReadinessTest : public nuvra::testing::TestEnvironment {
 protected:
  Timestamp at_ = Timestamp(std::chrono::sys_days(std::chrono::year(2026) / 5 / 4));
  ManualClock clock_{at_};
  ScopedClockForTesting scoped_{clock_};
};

TEST_F(ReadinessTest, StatusByInstallPairingAndHeartbeatAge) {
  struct Case {
    bool installed, paired;
    std::optional<std::string> heartbeat;
    std::string status;
  };
  const Case cases[] = {
      {true, true, format_rfc3339(at_ - seconds(90)), "ready"},
      {true, true, format_rfc3339(at_ - milliseconds(90'900)), "ready"},
      {true, true, format_rfc3339(at_ - seconds(91)), "paired-but-heartbeat-stale"},
      {true, true, format_rfc3339(at_ + seconds(30)), "ready"},
      {true, true, "yesterday", "paired-but-heartbeat-stale"},
      {true, true, std::nullopt, "paired-but-heartbeat-stale"},
      {false, true, format_rfc3339(at_), "paired-but-heartbeat-stale"},
      {true, false, format_rfc3339(at_), "installed-not-paired"},
      {false, false, format_rfc3339(at_), "not-ready"},
  };
  for (const Case& c : cases) {
    ExtensionBridgeState state;
    state.extension_installed = c.installed;
    state.paired = c.paired;
    state.last_heartbeat_at = c.heartbeat;
    EXPECT_EQ(extension_readiness_status(state), c.status) << c.heartbeat.value_or("none");
  }
}

std::string grant(std::string id, std::string extra) {
  return fmt::format(R"({{"id":"{}","domain":"{}.com","grantType":"allow-domain",)"
                     R"("permissionCategory":"current_page_read","grantedAt":"g"{}}})",
                     id, id, extra);
}

std::string transfer(std::string id) {
  return fmt::format(
      R"({{"fileTransferId":"{}","direction":"download","status":"pending",)"
      R"("policyDecision":"explicit_user_request","createdAt":"c","updatedAt":"u"}})",
      id);
}

std::string binding(std::string id, std::string revoked) {
  return fmt::format(
      R"({{"tabBindingId":"{}","providerSessionId":null,"browserTabId":7,"url":"https://a.com/",)"
      R"("title":null,"organizationId":null,"roleId":null,"flowRunId":null,)"
      R"("capabilityRunId":null,"disposition":"intermediate","boundAt":"b","lastObservedAt":"o",)"
      R"("revokedAt":{}}})",
      id, revoked);
}

// A session whose timeline holds `events` events named "<id>-<n>", oldest first.
bj::value session(std::string id, bool finalized, int events, bool descriptor = false) {
  bj::array timeline;
  for (int i = 0; i < events; ++i) {
    timeline.push_back(bj::object{{"eventId", fmt::format("{}-{}", id, i)},
                                  {"eventType", "claim"},
                                  {"status", "claimed"},
                                  {"message", "m"},
                                  {"createdAt", "c"}});
  }
  bj::object s{{"browserSessionId", id},
               {"browserTabId", 7},
               {"url", "https://a.com/"},
               {"createdAt", "c"},
               {"updatedAt", "u"},
               {"status", finalized ? "finalized" : "active"},
               {"finalizedAt", finalized ? bj::value("f") : bj::value(nullptr)},
               {"timeline", std::move(timeline)}};
  if (descriptor) s["targetDescriptor"] = bj::object{{"targetId", "from-" + id}};
  return s;
}

TEST_F(ReadinessTest, RecordReadsGrantsBindingsSessionsAndTheTimelineInItsOrder) {
  const std::string future = format_rfc3339(at_ + seconds(1));
  const std::string grants =
      grant("live", "") + "," + grant("revoked", R"(,"revokedAt":"r")") + "," +
      grant("now", fmt::format(R"(,"expiresAt":"{}")", format_rfc3339(at_))) + "," +
      grant("later", fmt::format(R"(,"expiresAt":"{}")", future)) + "," +
      grant("garbled", R"(,"expiresAt":"soon")");
  bj::array sessions{session("newest", false, 10), session("middle", true, 10, true),
                     session("oldest", false, 10, true)};
  testing::write_file(
      data_dir() / "state" / "extension" / "state.json",
      fmt::format(R"({{"schemaVersion":1,"extensionInstalled":true,"paired":true,)"
                  R"("lastHeartbeatAt":"{}","snapshotCount":0,)"
                  R"("grants":[{}],"tabBindings":[{},{},{}],"browserSessions":{},)"
                  R"("fileTransfers":[{},{}],"runCount":3}})",
                  format_rfc3339(at_ - seconds(5)), grants, binding("gone", "\"r\""),
                  binding("b1", "null"), binding("b2", "null"), bj::serialize(sessions),
                  transfer("t1"), transfer("t2")));
  const bj::value r = compute_browser_extension_readiness("caller-id");
  ASSERT_TRUE(r.is_object()) << r;
  EXPECT_EQ(r.at("providerId"), "caller-id");
  EXPECT_EQ(r.at("status"), "ready");
  EXPECT_EQ(r.at("currentTabEligible"), true);
  std::vector<std::string> ids;
  for (const bj::value& g : r.at("activeGrants").as_array()) {
    ids.emplace_back(g.at("id").as_string());
    EXPECT_EQ(g.as_object().size(), 10u);
    EXPECT_FALSE(g.as_object().contains("revokedAt"));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"live", "later", "nuvra-system-domain-nuvra-app"}));
  EXPECT_EQ(r.at("activeTabBindings").as_array().size(), 2u);
  EXPECT_EQ(r.at("latestTabBinding").at("tabBindingId"), "b1");
  EXPECT_EQ(r.at("latestBrowserSession").at("browserSessionId"), "newest");
  EXPECT_EQ(r.at("activeBrowserSessions").as_array().size(), 2u);
  // No descriptor in the state: the first session that has one, finalized or not.
  EXPECT_EQ(r.at("browserTargetDescriptor").at("targetId"), "from-middle");
  const bj::array& events = r.at("recentTimelineEvents").as_array();
  ASSERT_EQ(events.size(), 20u);
  EXPECT_EQ(events[0].at("eventId"), "oldest-9");
  EXPECT_EQ(events[0].at("browserSessionId"), "oldest");
  EXPECT_EQ(events[0].at("sessionStatus"), "active");
  EXPECT_EQ(events[9].at("eventId"), "oldest-0");
  EXPECT_EQ(events[10].at("eventId"), "middle-9");
  EXPECT_EQ(events[19].at("sessionStatus"), "finalized");
  EXPECT_EQ(r.at("latestFileTransfer").at("fileTransferId"), "t1");
  EXPECT_EQ(r.at("recentFileTransfers").as_array().size(), 2u);
  EXPECT_EQ(r.at("capabilityUsage").at("browser.observe").at("runCount"), 3);
  EXPECT_EQ(r.at("supportedCapabilities").as_array().size(), 9u);
  // The fixed contracts ride along whatever the state.
  EXPECT_EQ(r.at("capabilityContracts"), browser_capability_contracts_json());
  EXPECT_EQ(r.at("riskLevels"), browser_risk_levels_json());
  EXPECT_EQ(r.at("elementTargetDescriptorContract"), element_target_descriptor_contract());
  EXPECT_EQ(r.at("actionReceiptArtifactContract").at("artifactKind"), "browser_action_receipt");
  EXPECT_EQ(r.at("permissionCenterContract").at("name"), "Browser Permissions");
  EXPECT_EQ(r.at("runTimelineContract").at("name"), "Browser Run Timeline");
  EXPECT_EQ(r.at("workPackDemos").as_array().size(), 3u);
}

TEST_F(ReadinessTest, MissingStateIsNotReadyWithOnlyTheSystemGrant) {
  const bj::value r = compute_browser_extension_readiness("nuvra-chrome-extension");
  EXPECT_EQ(r.at("status"), "not-ready");
  EXPECT_EQ(r.at("bridgeReachable"), false);
  EXPECT_EQ(r.at("domainGrantStatus"), "active");
  ASSERT_EQ(r.at("activeGrants").as_array().size(), 1u);
  EXPECT_EQ(r.at("supportedCapabilities").as_array().size(), 9u);
  EXPECT_EQ(r.at("deferredCapabilities"), bj::array());
  EXPECT_EQ(r.at("browserTargetDescriptor"), nullptr);
  EXPECT_EQ(r.at("recentTimelineEvents"), bj::array());
}

}  // namespace
}  // namespace nuvra::domain::browser_extension
