// Hand-off states of browser work sessions in the extension bridge state file.
#include "domain/app_capsules/browser_handoff.h"

#include <cstdint>
#include <filesystem>
#include <string_view>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/browser_extension/bridge_state.h"
#include "domain/browser_extension/invocations/invocation_store.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::domain::app_capsules {
namespace {

namespace bj = boost::json;

class BrowserHandoffTest : public nuvra::testing::TestEnvironment {
 protected:
  // Claims with a blank status and no company, and returns the new id, or an empty string after a
  // failed claim.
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
  // The cases run in order on one session. "paused" stores a message, so the "resumed" case after
  // it also proves that the old message is erased.
  const Case cases[] = {
      {"requested", std::nullopt, "handoff_requested"},
      {"paused", std::string("wait"), "paused"},
      {" resumed ", std::nullopt, "resumed"},
      {"completed", std::nullopt, "handoff_completed"},
  };
  for (const Case& c : cases) {
    // The spaces around the id, like those in " resumed ", must be trimmed before the lookup and
    // the mapping. The claimed session has a null tab, so no release hook is needed here.
    auto got = record_browser_session_handoff(" " + id + " ", c.state, c.message, bj::object());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->at("status"), bj::value(c.status)) << c.state;
    EXPECT_EQ(got->at("handoffStatus"), bj::value(std::string(trim(c.state))));
    EXPECT_EQ(got->as_object().contains("handoffMessage"), c.message.has_value());
    // Each state appends one event, so the last one belongs to the case just run and carries
    // either its message or the default text.
    const auto& last = got->at("timeline").as_array().back();
    EXPECT_EQ(last.at("message"),
              bj::value(c.message.value_or("Browser session handoff state changed.")));
  }
  // The raw text is compared, so even a rewrite that only touched a timestamp would be noticed.
  const std::string before = nuvra::testing::read_file(app_capsule_sessions_file_path());
  EXPECT_EQ(
      record_browser_session_handoff("bws-none", "requested", std::nullopt, nullptr).error().text(),
      "browser session bws-none not found");
  EXPECT_EQ(nuvra::testing::read_file(app_capsule_sessions_file_path()), before);
  // With both arguments blank the id is the one reported, which fixes the order of the checks.
  EXPECT_EQ(record_browser_session_handoff(" ", " ", std::nullopt, nullptr).error().text(),
            "browserSessionId is required");
  EXPECT_EQ(record_browser_session_handoff(id, " ", std::nullopt, nullptr).error().text(),
            "handoffStatus is required");
  EXPECT_EQ(claim_browser_work_session({" ", "", "", "", std::nullopt}).error().text(),
            "browser session url is required");
}

// A hand-off lets go of the session's tab: the run leasing it ends its browser work, a lease on
// another tab is left alone, and a resume releases nothing.
TEST_F(BrowserHandoffTest, AHandOffReleasesTheLeasesOnTheSessionsTabOnly) {
  install_browser_tab_lease_release(&browser_extension::end_browser_task_runs_on_tab);
  const std::string id = claim();
  auto sessions = json::parse(nuvra::testing::read_file(app_capsule_sessions_file_path())).value();
  // A claim stores null as the tab, so the number is written straight into the file to give the
  // hand-off something to release.
  sessions.at("browserWorkSessions").as_array()[0].as_object()["browserTabId"] = 7;
  nuvra::testing::write_file(app_capsule_sessions_file_path(), bj::serialize(sessions));
  using browser_extension::BrowserTaskLease;
  // The last two values are the tab the lease is on and its active flag.
  auto lease = [](std::string run, std::uint64_t tab) {
    return BrowserTaskLease{"btl-" + run, "t-" + run, run, std::nullopt, "b", "e1", tab, true};
  };
  ASSERT_TRUE(browser_extension::with_extension_state_lock(
      [&](browser_extension::ExtensionBridgeState& s) -> Status {
        s.task_leases = {lease("r1", 7), lease("r2", 9)};
        return ok();
      }));
  // A run with no lease also reads as inactive, so the check on r1 accepts a lease that was either
  // ended or removed.
  auto active = [](std::string_view run) {
    for (const auto& l : browser_extension::load_extension_bridge_state().task_leases)
      if (l.run_id == run) return l.active;
    return false;
  };
  auto got = record_browser_session_handoff(id, "requested", std::nullopt, nullptr);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->at("status"), "handoff_requested");
  EXPECT_FALSE(active("r1"));
  EXPECT_TRUE(active("r2"));

  // r1 is no longer active, so a fresh lease on tab 7 is needed to show that a resume leaves it
  // running.
  ASSERT_TRUE(browser_extension::with_extension_state_lock(
      [&](browser_extension::ExtensionBridgeState& s) -> Status {
        s.task_leases.push_back(lease("r3", 7));
        return ok();
      }));
  // The padded state shows that the "resumed" exception is tested on the trimmed text; compared
  // untrimmed, it would release r3.
  ASSERT_TRUE(record_browser_session_handoff(id, " resumed ", std::nullopt, nullptr));
  EXPECT_TRUE(active("r3"));
}

// The bridge's own writers (here an unpairing) rewrite the whole state file: a hand-off session
// claimed before one of them must still be there for its next state.
TEST_F(BrowserHandoffTest, ABridgeWriteBetweenClaimAndHandOffKeepsTheSession) {
  const std::string id = claim();
  // This write falls between the claim and the hand-off, and the id must still be found
  // afterwards.
  ASSERT_TRUE(browser_extension::record_extension_unpairing());
  auto got = record_browser_session_handoff(id, "requested", std::nullopt, nullptr);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->at("status"), "handoff_requested");
  const auto after = json::parse(nuvra::testing::read_file(app_capsule_sessions_file_path()));
  // Exactly one entry means the hand-off changed the claimed session in place instead of adding
  // another.
  ASSERT_EQ(after->at("browserWorkSessions").as_array().size(), 1u) << *after;
  EXPECT_EQ(after->at("browserWorkSessions").at(0).at("externalRef"), "app-capsule:c");
}

// Sessions an earlier build kept inside the bridge state go on from there.
TEST_F(BrowserHandoffTest, ASessionKeptInTheBridgeStateByAnEarlierBuildGoesOn) {
  // A real claim supplies the session, which is then moved by hand into the bridge file.
  const std::string id = claim();
  const std::string sessions = nuvra::testing::read_file(app_capsule_sessions_file_path());
  // The bridge state is consulted only while the sessions file is absent, so it has to go before
  // the hand-off.
  std::filesystem::remove(app_capsule_sessions_file_path());
  auto bridge = json::parse(nuvra::testing::read_file(extension_state_file_path()));
  // Other bridge members are kept when the file parses; otherwise the old state starts as an empty
  // object.
  bj::object old = bridge ? bridge->as_object() : bj::object();
  old["browserWorkSessions"] = json::parse(sessions)->at("browserWorkSessions");
  nuvra::testing::write_file(extension_state_file_path(), bj::serialize(old));
  // Success here shows that the id was found through the bridge state, since no sessions file
  // exists when the call begins.
  auto got = record_browser_session_handoff(id, "completed", std::nullopt, nullptr);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->at("status"), "handoff_completed");
}

}  // namespace
}  // namespace nuvra::domain::app_capsules
