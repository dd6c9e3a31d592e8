// The invocation ledger: the file form, the state machine on both programs' sides, the expiry
// sweep, the lock file both programs share, and the task-lease checks.
#include "domain/browser_extension/invocations/invocation_store.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/json.hpp>

#include "domain/browser_extension/bridge_state.h"
#include "storage/file_lock.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/time.h"

namespace nuvra::domain::browser_extension {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

class InvocationStoreTest : public nuvra::testing::TestEnvironment {
 protected:
  BrowserExtensionInvocationRecord admit(std::string capability = "browser.click",
                                         std::uint64_t timeout_ms = 60000,
                                         std::optional<std::string> role = std::nullopt,
                                         bj::value request = bj::object()) {
    InvocationAdmission a;
    a.capability_id = std::move(capability);
    a.permission_category = "current_page_interaction";
    a.timeout_ms = timeout_ms;
    a.target_instance_role = std::move(role);
    a.request_json = std::move(request);
    auto r = admit_browser_extension_invocation(a);
    EXPECT_TRUE(r) << r.error().text();
    return *r;
  }
  // Rewrites a stored record as the desktop program would.
  void rewrite(BrowserExtensionInvocationRecord r) {
    nuvra::testing::write_file(extension_invocation_path(r.invocation_id),
                               serialize_browser_extension_invocation(r));
  }
};

TEST_F(InvocationStoreTest, FileFormKeepsAbsentRoleOutAndReadsNullResultAsAbsent) {
  const auto r = admit();
  const std::string text = nuvra::testing::read_file(extension_invocation_path(r.invocation_id));
  EXPECT_EQ(text.find("targetInstanceRole"), std::string::npos);
  EXPECT_NE(text.find("\n  \"schemaVersion\": 1"), std::string::npos) << text;
  EXPECT_NE(text.find("\"resultJson\": null"), std::string::npos);

  auto missing = parse_browser_extension_invocation(
      R"({"schemaVersion":1,"invocationId":"a","capabilityId":"c","providerId":"p",
          "status":"pending","publicStatus":"queued","createdAt":"x","updatedAt":"x",
          "expiresAt":"x","permissionCategory":"file_transfer","requestJson":null,
          "targetInstanceRole":"agent_browser"})");
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_FALSE(missing->result_json);
  EXPECT_TRUE(missing->request_json.is_null());
  EXPECT_EQ(missing->target_instance_role, "agent_browser");
  // A required key missing rejects the record.
  EXPECT_FALSE(parse_browser_extension_invocation(R"({"schemaVersion":1})"));
}

TEST_F(InvocationStoreTest, FileNameReplacesEveryOtherCharacter) {
  EXPECT_EQ(extension_invocation_path("a/b.c-D9").filename(), "a_b_c-D9.json");
}

TEST_F(InvocationStoreTest, AdmissionRefusesUnknownCategory) {
  InvocationAdmission a;
  a.capability_id = "browser.observe";
  a.permission_category = "everything";
  auto r = admit_browser_extension_invocation(a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unsupported browser extension capability: everything");
}

TEST_F(InvocationStoreTest, StateMachine) {
  const auto r = admit();
  EXPECT_EQ(r.status, "pending");
  EXPECT_EQ(r.public_status, "queued");

  auto early = complete_browser_extension_invocation(r.invocation_id, bj::object{{"ok", true}});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(),
            "invocation " + r.invocation_id + " cannot complete from status pending");
  EXPECT_EQ(load_browser_extension_invocation(r.invocation_id)->status, "pending");

  auto acked = acknowledge_browser_extension_invocation(r.invocation_id);
  ASSERT_TRUE(acked) << acked.error().text();
  EXPECT_EQ(acked->public_status, "running");
  ASSERT_TRUE(acknowledge_browser_extension_invocation(r.invocation_id));  // again: allowed

  auto done = complete_browser_extension_invocation(r.invocation_id, bj::object{{"n", 1}});
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->status, "succeeded");
  EXPECT_EQ(json::write(*done->result_json), R"({"n":1})");

  // Terminal: a second result and an error leave it as it is.
  auto again = complete_browser_extension_invocation(r.invocation_id, bj::object{{"n", 2}});
  ASSERT_TRUE(again);
  EXPECT_EQ(json::write(*again->result_json), R"({"n":1})");
  auto failed = fail_browser_extension_invocation(r.invocation_id, bj::value("late"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, "succeeded");
  auto reack = acknowledge_browser_extension_invocation(r.invocation_id);
  ASSERT_FALSE(reack);
  EXPECT_EQ(reack.error().text(),
            "invocation " + r.invocation_id + " cannot be acked from status succeeded");
}

TEST_F(InvocationStoreTest, MissingFileAckIsAReadFailure) {
  auto r = acknowledge_browser_extension_invocation("bxi-none");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("read invocation bxi-none failed: "))
      << r.error().text();
}

TEST_F(InvocationStoreTest, SweepExpiresOverdueAndPollSkipsThem) {
  auto overdue = admit("browser.click", 60000);
  overdue.expires_at = format_rfc3339(std::chrono::system_clock::now() - std::chrono::seconds(5));
  rewrite(overdue);
  const auto live = admit("browser.type");
  const auto agent = admit("browser.observe", 60000, "agent_browser");

  auto next = next_pending_browser_extension_invocation("user_browser", {});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->invocation_id, live.invocation_id);
  EXPECT_EQ(load_browser_extension_invocation(overdue.invocation_id)->status, "expired");
  EXPECT_FALSE(next_pending_browser_extension_invocation("user_browser", {live.invocation_id}));
  EXPECT_EQ(next_pending_browser_extension_invocation("agent_browser", {})->invocation_id,
            agent.invocation_id);
  EXPECT_FALSE(acknowledge_browser_extension_invocation(overdue.invocation_id));
}

TEST_F(InvocationStoreTest, PollTakesTheOldestPending) {
  auto first = admit();
  auto second = admit();
  first.created_at = "2020-01-01T00:00:00+00:00";
  rewrite(first);
  EXPECT_EQ(next_pending_browser_extension_invocation("user_browser", {})->invocation_id,
            first.invocation_id);
  EXPECT_EQ(list_browser_extension_invocations(1).front().invocation_id, second.invocation_id);
}

// The desktop program expires an invocation while holding the shared lock file: an
// acknowledgement that arrives meanwhile waits, re-reads, and is refused rather than
// writing back the "acked" state it read before.
TEST_F(InvocationStoreTest, AckWaitsForTheOtherProgramsLockAndSeesItsChange) {
  const auto r = admit();
  auto held = storage::wait_lock_file(extension_state_dir() / "invocations.lock");
  ASSERT_TRUE(held) << held.error().text();
  Result<BrowserExtensionInvocationRecord> acked = fail("not run");
  std::thread ack([&] { acked = acknowledge_browser_extension_invocation(r.invocation_id); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto expired = r;
  expired.status = "expired";
  expired.public_status = "expired";
  rewrite(expired);
  held->release();
  ack.join();
  ASSERT_FALSE(acked);
  EXPECT_EQ(acked.error().text(),
            "invocation " + r.invocation_id + " cannot be acked from status expired");
  EXPECT_EQ(load_browser_extension_invocation(r.invocation_id)->status, "expired");
}

TEST_F(InvocationStoreTest, LeaseChecksAndTabBinding) {
  // A paired bridge at epoch "e1" with one active lease and no owning run in app.db.
  ASSERT_TRUE(update_extension_bridge_state([](ExtensionBridgeState& s) -> Status {
    s.session_id = "nxs-1";
    s.task_lease_epoch = "e1";
    BrowserTaskLease a{
        "btl-a", "[null,\"r1\"]", "r1", std::nullopt, "paired:" + sha256_hex_of_bytes("nxs-1"),
        "e1",    std::nullopt,    true};
    BrowserTaskLease b = a;
    b.lease_id = "btl-b";
    b.task_id = "[null,\"r2\"]";
    b.run_id = "r2";
    s.task_leases = {a, b};
    return ok();
  }));
  const auto lease_a = to_json_value(load_extension_bridge_state().task_leases[0]);
  const bj::value request{{"taskLease", lease_a}};
  EXPECT_EQ(bind_lease_tab_from_report(request, bj::object{{"tabId", 7}}), ok());
  EXPECT_EQ(load_extension_bridge_state().task_leases[0].tab_id, 7);
  auto changed = bind_lease_tab_from_report(request, bj::object{{"tabId", 8}});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text(), "browser_task_target_changed");
  const bj::value request_b{
      {"taskLease", to_json_value(load_extension_bridge_state().task_leases[1])}};
  auto reserved = bind_lease_tab_from_report(request_b, bj::object{{"tabId", 7}});
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().text(), "browser_task_tab_reserved");
  // Reports without a tab, and requests without a lease, do nothing.
  EXPECT_EQ(bind_lease_tab_from_report(request, bj::object{{"tabId", -1}}), ok());
  EXPECT_EQ(bind_lease_tab_from_report(bj::object(), bj::object{{"tabId", 9}}), ok());

  BrowserExtensionInvocationRecord inv;
  EXPECT_EQ(check_invocation_lease(inv), ok());  // no lease: passes
  inv.request_json = bj::object{{"taskLease", 5}};
  EXPECT_EQ(check_invocation_lease(inv).error().text(), "browser_task_lease_invalid");
  inv.request_json = request;
  // The owning run is not in app.db: the run check answers first.
  auto missing = check_invocation_lease(inv);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("browser_task_run")) << missing.error().text();
}

TEST_F(InvocationStoreTest, WorkerEpochAndLeaseState) {
  EXPECT_EQ(confirm_browser_task_worker_epoch("").error().text(),
            "browser_task_worker_epoch_required");
  EXPECT_FALSE(confirm_browser_task_worker_epoch(std::string(129, 'x')));
  ASSERT_EQ(confirm_browser_task_worker_epoch("w-1"), ok());
  EXPECT_EQ(load_extension_bridge_state().task_lease_epoch, "w-1");
  EXPECT_EQ(json::write(browser_task_lease_state()), R"({"activeLeaseIds":[],"epoch":"w-1"})");
}

}  // namespace
}  // namespace nuvra::domain::browser_extension
