// Hand-off states of browser work sessions in the extension bridge state file.
#include "domain/app_capsules/browser_handoff.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/browser_extension/bridge_state.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::domain::app_capsules {
namespace {

namespace bj = boost::json;

class BrowserHandoffTest : public nuvra::testing::TestEnvironment {
 protected:
  std::string claim() {
    auto session = claim_browser_work_session(
        {"https://vercel.com/new", "Vercel delivery for A", "app-capsule:c", "", std::nullopt});
    EXPECT_TRUE(session) << session.error().text();
    return session ? std::string(session->at("browserSessionId").as_string()) : "";
  }
};

TEST_F(BrowserHandoffTest, StatesMapToStatusesAndNothingChangesForAnUnknownSession) {
  const std::string id = claim();
  EXPECT_TRUE(id.starts_with("bws-"));
  struct Case {
    std::string state;
    std::optional<std::string> message;
    std::string status;
  };
  const Case cases[] = {
      {"requested", std::nullopt, "handoff_requested"},
      {"paused", std::string("wait"), "paused"},
      {" resumed ", std::nullopt, "resumed"},
      {"completed", std::nullopt, "handoff_completed"},
  };
  for (const Case& c : cases) {
    auto got = record_browser_session_handoff(" " + id + " ", c.state, c.message, bj::object());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->at("status"), bj::value(c.status)) << c.state;
    EXPECT_EQ(got->at("handoffStatus"), bj::value(std::string(trim(c.state))));
    EXPECT_EQ(got->as_object().contains("handoffMessage"), c.message.has_value());
    const auto& last = got->at("timeline").as_array().back();
    EXPECT_EQ(last.at("message"),
              bj::value(c.message.value_or("Browser session handoff state changed.")));
  }
  const std::string before = nuvra::testing::read_file(app_capsule_sessions_file_path());
  EXPECT_EQ(
      record_browser_session_handoff("bws-none", "requested", std::nullopt, nullptr).error().text(),
      "browser session bws-none not found");
  EXPECT_EQ(nuvra::testing::read_file(app_capsule_sessions_file_path()), before);
  EXPECT_EQ(record_browser_session_handoff(" ", " ", std::nullopt, nullptr).error().text(),
            "browserSessionId is required");
  EXPECT_EQ(record_browser_session_handoff(id, " ", std::nullopt, nullptr).error().text(),
            "handoffStatus is required");
  EXPECT_EQ(claim_browser_work_session({" ", "", "", "", std::nullopt}).error().text(),
            "browser session url is required");
}

// A lease this build cannot release is reported, and the recorded state stays.
TEST_F(BrowserHandoffTest, AHeldTaskLeaseIsReportedAfterTheStateIsRecorded) {
  const std::string id = claim();
  auto sessions = json::parse(nuvra::testing::read_file(app_capsule_sessions_file_path())).value();
  sessions.at("browserWorkSessions").as_array()[0].as_object()["taskLeaseKey"] = "k1";
  nuvra::testing::write_file(app_capsule_sessions_file_path(), bj::serialize(sessions));
  bj::object state;
  state["taskLeases"] = bj::array{bj::object{{"leaseId", "l1"},
                                             {"taskId", "t1"},
                                             {"runId", "r1"},
                                             {"bridgeSessionId", "b1"},
                                             {"epoch", "e1"},
                                             {"active", true},
                                             {"key", "k1"},
                                             {"status", "active"}}};
  nuvra::testing::write_file(extension_state_file_path(), bj::serialize(state));
  EXPECT_EQ(record_browser_session_handoff(id, "requested", std::nullopt, nullptr).error().text(),
            "browser task lease release is unavailable in this build");
  EXPECT_TRUE(record_browser_session_handoff(id, "resumed", std::nullopt, nullptr));
  const auto after = json::parse(nuvra::testing::read_file(app_capsule_sessions_file_path()));
  EXPECT_EQ(after->at("browserWorkSessions").at(0).at("status"), "resumed");
  const auto bridge = json::parse(nuvra::testing::read_file(extension_state_file_path()));
  EXPECT_EQ(bridge->at("taskLeases").at(0).at("status"), "active");
}

// The bridge's own writers (here an unpairing) rewrite the whole state file: a hand-off session
// claimed before one of them must still be there for its next state.
TEST_F(BrowserHandoffTest, ABridgeWriteBetweenClaimAndHandOffKeepsTheSession) {
  const std::string id = claim();
  ASSERT_TRUE(browser_extension::record_extension_unpairing());
  auto got = record_browser_session_handoff(id, "requested", std::nullopt, nullptr);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->at("status"), "handoff_requested");
  const auto after = json::parse(nuvra::testing::read_file(app_capsule_sessions_file_path()));
  ASSERT_EQ(after->at("browserWorkSessions").as_array().size(), 1u) << *after;
  EXPECT_EQ(after->at("browserWorkSessions").at(0).at("externalRef"), "app-capsule:c");
}

// Sessions an earlier build kept inside the bridge state go on from there.
TEST_F(BrowserHandoffTest, ASessionKeptInTheBridgeStateByAnEarlierBuildGoesOn) {
  const std::string id = claim();
  const std::string sessions = nuvra::testing::read_file(app_capsule_sessions_file_path());
  std::filesystem::remove(app_capsule_sessions_file_path());
  auto bridge = json::parse(nuvra::testing::read_file(extension_state_file_path()));
  bj::object old = bridge ? bridge->as_object() : bj::object();
  old["browserWorkSessions"] = json::parse(sessions)->at("browserWorkSessions");
  nuvra::testing::write_file(extension_state_file_path(), bj::serialize(old));
  auto got = record_browser_session_handoff(id, "completed", std::nullopt, nullptr);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->at("status"), "handoff_completed");
}

}  // namespace
}  // namespace nuvra::domain::app_capsules
