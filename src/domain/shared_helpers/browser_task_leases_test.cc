// Browser task leases: identities, idempotent registration, tab reservation, stale leases and
// the retained-history cap.
#include "domain/shared_helpers/browser_task_leases.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "utils/json_reader.h"

namespace nuvra::domain::shared_helpers {
namespace {

namespace bj = boost::json;

// The parse result is dereferenced unchecked, so each literal passed here must be valid JSON.
bj::value payload(std::string_view text) { return *json::parse(text); }

// Sets both the epoch and the session id; the next tests show registration refused when the
// session id, or both of them, are absent.
BrowserExtensionBridgeState paired_state() {
  BrowserExtensionBridgeState s;
  s.task_lease_epoch = "e1";
  s.session_id = "pair-1";
  return s;
}

TEST(BrowserTaskLeases, Identities) {
  // A blank "runId" does not count as an identity, so the lookup goes on to "flowRunId", whose
  // surrounding spaces are trimmed off.
  auto id = browser_task_identity(payload(R"({"runId":"  ","flowRunId":" f1 "})"));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->run_id, "f1");
  EXPECT_FALSE(id->session_id);
  EXPECT_EQ(browser_task_id(*id), R"([null,"f1"])");
  // The struct takes the run id first while the array puts the session id first. The quote in the
  // run id must come out escaped, or the task id would not be valid JSON.
  EXPECT_EQ(browser_task_id({"r\"7", "s1"}), R"(["s1","r\"7"])");
  EXPECT_EQ(browser_task_identity(payload(R"({"sessionId":"s"})")).error().text(),
            "browser_task_run_required: canonical run identity is required");
  // The same 257 characters give two different errors: as a bare string the payload holds no run
  // identity at all, while under "runId" there is one and it is rejected as invalid.
  EXPECT_EQ(browser_task_identity(bj::value(std::string(257, 'r'))).error().text(),
            "browser_task_run_required: canonical run identity is required");
  bj::object long_run{{"runId", std::string(257, 'r')}};
  EXPECT_EQ(browser_task_identity(long_run).error().text(), "browser_task_identity_invalid");
}

TEST(BrowserTaskLeases, RegisterReleaseAndTabs) {
  BrowserExtensionBridgeState s = paired_state();
  BrowserExtensionBridgeState unpaired;
  unpaired.task_lease_epoch = "e1";
  EXPECT_EQ(
      register_browser_task_lease(unpaired, payload(R"({"runId":"r"})"), false, 0).error().text(),
      "browser_task_not_paired");
  // With neither an epoch nor a session id the worker error is expected, so the epoch has to be
  // checked before the pairing.
  BrowserExtensionBridgeState not_ready;
  EXPECT_EQ(
      register_browser_task_lease(not_ready, payload(R"({"runId":"r"})"), false, 0).error().text(),
      "browser_task_worker_not_ready");

  auto first =
      register_browser_task_lease(s, payload(R"({"runId":"r1","sessionId":"s"})"), true, 7);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->lease_id.starts_with("btl-"));
  // 7 characters of "paired:" and the 64 hexadecimal digits of a SHA-256.
  EXPECT_EQ(first->bridge_session_id.size(), 7u + 64u);
  auto again =
      register_browser_task_lease(s, payload(R"({"runId":"r1","sessionId":"s"})"), true, 7);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->lease_id, first->lease_id);
  EXPECT_EQ(s.task_leases.size(), 1u);
  // A task bound to tab 7 cannot move to tab 8 while its lease is live, and below another task
  // cannot take tab 7 from it.
  EXPECT_EQ(register_browser_task_lease(s, payload(R"({"runId":"r1","sessionId":"s"})"), true, 8)
                .error()
                .text(),
            "browser_task_target_changed");
  EXPECT_EQ(register_browser_task_lease(s, payload(R"({"runId":"r2"})"), true, 7).error().text(),
            "browser_task_tab_reserved: another task owns this tab");
  // A new epoch: the old lease is stale and the tab is free again.
  s.task_lease_epoch = "e2";
  EXPECT_EQ(register_browser_task_lease(s, payload(R"({"runId":"r1","sessionId":"s"})"), false, 0)
                .error()
                .text(),
            "browser_task_ended_or_stale");
  EXPECT_TRUE(register_browser_task_lease(s, payload(R"({"runId":"r2"})"), true, 7));
  // Release clears the active flag and keeps the entry, so the list still holds the stale r1 and
  // the ended r2.
  release_run_task_leases(s, "r2");
  EXPECT_FALSE(s.task_leases.back().active);
  EXPECT_EQ(s.task_leases.size(), 2u);
}

TEST(BrowserTaskLeases, TheRetainedHistoryCap) {
  BrowserExtensionBridgeState s = paired_state();
  auto live = register_browser_task_lease(s, payload(R"({"runId":"keep"})"), false, 0);
  ASSERT_TRUE(live);
  // Fills the list with inactive copies up to the cap of 1000. The growing size makes their task
  // ids distinct, "old-1" to "old-999", and the live lease stays at index 0.
  while (s.task_leases.size() < kMaxBrowserTaskLeases) {
    BrowserTaskLease old = *live;
    old.task_id = "old-" + std::to_string(s.task_leases.size());
    old.active = false;
    s.task_leases.push_back(old);
  }
  EXPECT_EQ(register_browser_task_lease(s, payload(R"({"runId":"new"})"), false, 0).error().text(),
            "browser_task_capacity: retained task history is full");
  // Registering a task that already has a live lease adds no entry, so it must succeed even with
  // the list full.
  auto existing = register_browser_task_lease(s, payload(R"({"runId":"keep"})"), false, 0);
  ASSERT_TRUE(existing);
  EXPECT_EQ(existing->lease_id, live->lease_id);
}

}  // namespace
}  // namespace nuvra::domain::shared_helpers
