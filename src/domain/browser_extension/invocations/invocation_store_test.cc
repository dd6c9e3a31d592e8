// The invocation ledger: the file form, the state machine on both programs' sides, the expiry
// sweep, the lock file both programs share, and the task-lease checks.
#include "domain/browser_extension/invocations/invocation_store.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <boost/json.hpp>

#include "domain/browser_extension/bridge_state.h"
#include "domain/browser_extension/browser_sessions.h"
#include "storage/file_lock.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/time.h"

#include <fmt/format.h>

namespace nuvra::domain::browser_extension {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Exercises the invocation ledger through its public functions, with files on disk as the common
// ground: admission writes a record, the tests read it back, and the other program's part is
// played by writing the file by hand. Both helpers here feed that pattern. One admits with
// ready-made defaults, the other overwrites a record's file outright, which is how a test reaches
// a status or a time that the ledger's functions would not produce on demand. Tests on leases and
// work sessions also fill the bridge state under its own lock first, then check that ledger calls
// change both stores together.
class InvocationStoreTest : public nuvra::testing::TestEnvironment {
 protected:
  BrowserExtensionInvocationRecord admit(std::string capability = "browser.click",
                                         std::uint64_t timeout_ms = 60000,
                                         std::optional<std::string> role = std::nullopt,
                                         bj::value request = bj::object()) {
    InvocationAdmission a;
    a.capability_id = std::move(capability);
    // Named for each capability alike, so a record from this helper does not show the capability's
    // default category. A test of the defaults has to build its own InvocationAdmission, as the
    // admission table below does.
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
    // Takes no lock and checks no transition, so any status, deadline or createdAt can be planted.
    // The path comes from the record's own id: changing that id would write a second file and
    // leave the first one as it was.
    nuvra::testing::write_file(extension_invocation_path(r.invocation_id),
                               serialize_browser_extension_invocation(r));
  }
};

TEST_F(InvocationStoreTest, FileFormKeepsAbsentRoleOutAndReadsNullResultAsAbsent) {
  const auto r = admit();
  const std::string text = nuvra::testing::read_file(extension_invocation_path(r.invocation_id));
  // No role was asked for, and this key is declared omit_if_none, so it is left out entirely. The
  // other empty optionals are written as null, as resultJson shows below.
  EXPECT_EQ(text.find("targetInstanceRole"), std::string::npos);
  // The line break and the two spaces in the pattern pin the indentation of the file form as well
  // as the value.
  EXPECT_NE(text.find("\n  \"schemaVersion\": 1"), std::string::npos) << text;
  EXPECT_NE(text.find("\"resultJson\": null"), std::string::npos);

  // Optional keys such as resultJson, ackedAt and url are missing here and read as absent.
  // requestJson is not optional in the record, so its null is kept as a JSON null value.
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
  // The slash and the dot are replaced while letter case, digits and the hyphen stay. An id
  // therefore cannot add a folder level or an extension of its own to the path.
  EXPECT_EQ(extension_invocation_path("a/b.c-D9").filename(), "a_b_c-D9.json");
}

// One row of the admission table. With an error set, the stored_ fields are not looked at; without
// one, they are what the file must hold after defaults and trimming.
struct AdmissionCase {
  std::string capability;
  std::optional<std::string> role;
  std::optional<std::string> category;
  std::string error;  // empty: admitted
  std::string stored_capability = "";
  std::string stored_category = "";
  std::optional<std::string> stored_role = std::nullopt;
};

TEST_F(InvocationStoreTest, AdmissionChecksCapabilityRoleAndHandOff) {
  // Thirteen rows, eight of them admitted, which is the count the listing at the end expects;
  // adding an admitted row means raising it. Ids and roles are compared trimmed but with their
  // case, and a refusal quotes the id untrimmed: " browser.clack\t" keeps its blanks in the
  // message. The hand-off rows show that no role and " user_browser" mean the same browser, so
  // both are refused.
  const std::vector<AdmissionCase> cases = {
      {" browser.click ", std::nullopt, std::nullopt, "", "browser.click",
       "current_page_interaction"},
      {"Browser.click", std::nullopt, std::nullopt,
       "unsupported browser extension capability: Browser.click"},
      {" browser.clack\t", std::nullopt, std::nullopt,
       "unsupported browser extension capability:  browser.clack\t"},
      {"browser.screenshot", std::nullopt, std::nullopt, "", "browser.screenshot",
       "current_page_screenshot"},
      {"browser.upload_file", std::nullopt, std::nullopt, "", "browser.upload_file",
       "file_transfer"},
      {"browser.submit_form", std::nullopt, std::nullopt, "", "browser.submit_form",
       "external_effect"},
      // A named category is stored without a check.
      {"browser.observe", std::nullopt, "everything", "", "browser.observe", "everything"},
      {"browser.observe", "user_browser", std::nullopt, "", "browser.observe",
       "current_page_read"},
      {"browser.observe", "agent_browser ", std::nullopt, "", "browser.observe",
       "current_page_read", "agent_browser"},
      {"browser.observe", "Agent_Browser", std::nullopt,
       "unsupported browser extension instance role: Agent_Browser"},
      {"browser.handoff", std::nullopt, std::nullopt,
       "browser.handoff is only sent to the assistant browser"},
      {"browser.handoff", " user_browser", std::nullopt,
       "browser.handoff is only sent to the assistant browser"},
      {"browser.handoff", "vm_browser", std::nullopt, "", "browser.handoff", "current_page_read",
       "vm_browser"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capability + " / " + c.role.value_or("-"));
    InvocationAdmission a;
    a.capability_id = c.capability;
    a.target_instance_role = c.role;
    a.permission_category = c.category;
    auto r = admit_browser_extension_invocation(a);
    // A refused row ends here, since there is no record to load. What it must not leave behind is
    // checked once, after the loop.
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    // Compares what was written to disk, not the returned record, so a default that was filled in
    // after the write would show up.
    const auto stored = load_browser_extension_invocation(r->invocation_id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->capability_id, c.stored_capability);
    EXPECT_EQ(stored->permission_category, c.stored_category);
    EXPECT_EQ(stored->target_instance_role, c.stored_role);
    const std::string text = nuvra::testing::read_file(extension_invocation_path(r->invocation_id));
    // A request for "user_browser" must leave no key in the file, just like a request without a
    // role; only a stored role brings the key in.
    EXPECT_EQ(text.find("targetInstanceRole") != std::string::npos, c.stored_role.has_value());
  }
  // Refusals write nothing.
  EXPECT_EQ(list_browser_extension_invocations(100).size(), 8u);
}

TEST_F(InvocationStoreTest, TimeoutIsHeldBetweenOneAndOneHundredTwentySeconds) {
  // Zero is a requested value below the floor, not a missing one: it becomes 1000 ms, while an
  // absent timeout becomes 30000 ms. 999 and 500000 are pulled to the nearest bound, and 45000
  // lies inside and is kept.
  const std::vector<std::pair<std::optional<std::uint64_t>, std::int64_t>> cases = {
      {std::nullopt, 30000}, {0, 1000}, {999, 1000}, {45000, 45000}, {500000, 120000}};
  for (const auto& [requested, expected] : cases) {
    InvocationAdmission a;
    a.capability_id = "browser.observe";
    a.timeout_ms = requested;
    auto r = admit_browser_extension_invocation(a);
    ASSERT_TRUE(r) << r.error().text();
    const auto created = parse_rfc3339(r->created_at);
    const auto expires = parse_rfc3339(r->expires_at);
    ASSERT_TRUE(created && expires);
    // The deadline is counted from createdAt itself, so the difference between the two stamps must
    // give the held timeout to the millisecond.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(*expires - *created).count(),
              expected);
    // Listing orders createdAt by bytes, which agrees with time order only while the stamps share
    // one offset form.
    EXPECT_TRUE(r->created_at.ends_with("+00:00")) << r->created_at;
  }
}

TEST_F(InvocationStoreTest, AdmissionKeepsTheHundredNewestRecordsThatParse) {
  std::vector<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    auto r = admit("browser.observe");
    // Spreads the records a minute apart, from 00:00 for the first to 01:39 for i = 99, so which
    // one is oldest does not depend on how fast the loop runs. A hundred records are exactly the
    // limit, so none has been pruned yet.
    r.created_at = fmt::format("2020-01-01T{:02}:{:02}:00+00:00", i / 60, i % 60);
    rewrite(r);
    ids.push_back(r.invocation_id);
  }
  // Placed before the next admission so that the pruning meets it. It neither takes one of the
  // hundred places nor gets deleted.
  nuvra::testing::write_file(extension_invocations_dir() / "broken.json", "{not json");
  const auto newest = admit("browser.observe");
  // The last admission makes 101 records that parse, so exactly one has to go: the one stamped
  // 00:00. The next, stamped 00:01, stays.
  EXPECT_FALSE(fs::exists(extension_invocation_path(ids.front())));  // the oldest createdAt
  EXPECT_TRUE(fs::exists(extension_invocation_path(ids[1])));
  EXPECT_TRUE(fs::exists(extension_invocation_path(newest.invocation_id)));
  EXPECT_TRUE(fs::exists(extension_invocations_dir() / "broken.json"));
  // The limit of 1000 is above the number kept, so the 100 comes from the pruning and not from the
  // listing's own cut.
  EXPECT_EQ(list_browser_extension_invocations(1000).size(), 100u);
}

TEST_F(InvocationStoreTest, AnAssistantBrowserInvocationMarksItsActivity) {
  EXPECT_FALSE(load_agent_browser_instance_record().last_activity_at);
  admit("browser.observe");
  // An invocation without a role is meant for the user's own browser and must leave the assistant
  // browser's activity time unset.
  EXPECT_FALSE(load_agent_browser_instance_record().last_activity_at);
  admit("browser.observe", 60000, "agent_browser");
  EXPECT_TRUE(load_agent_browser_instance_record().last_activity_at);
}

TEST_F(InvocationStoreTest, StateMachine) {
  const auto r = admit();
  EXPECT_EQ(r.status, "pending");
  EXPECT_EQ(r.public_status, "queued");

  // Completion needs an acknowledgement first. The refusal must also leave the file alone, hence
  // the reload of the status after it.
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
  // Failing a finished invocation counts as success and hands back the record as it stands. A
  // caller has to read the returned status to learn whether its error was stored.
  auto failed = fail_browser_extension_invocation(r.invocation_id, bj::value("late"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, "succeeded");
  // Acknowledging is stricter than completing or failing: a terminal record is an error here, so a
  // worker cannot take up work that has already ended.
  auto reack = acknowledge_browser_extension_invocation(r.invocation_id);
  ASSERT_FALSE(reack);
  EXPECT_EQ(reack.error().text(),
            "invocation " + r.invocation_id + " cannot be acked from status succeeded");
}

TEST_F(InvocationStoreTest, MissingFileAckIsAReadFailure) {
  auto r = acknowledge_browser_extension_invocation("bxi-none");
  ASSERT_FALSE(r);
  // Just the prefix is compared, because what follows is the reason the read failed.
  EXPECT_TRUE(r.error().text().starts_with("read invocation bxi-none failed: "))
      << r.error().text();
}

TEST_F(InvocationStoreTest, SweepExpiresOverdueAndPollSkipsThem) {
  auto overdue = admit("browser.click", 60000);
  // Admission holds the timeout to at least a second, so a deadline already in the past can only
  // be planted through the file.
  overdue.expires_at = format_rfc3339(std::chrono::system_clock::now() - std::chrono::seconds(5));
  rewrite(overdue);
  const auto live = admit("browser.type");
  const auto agent = admit("browser.observe", 60000, "agent_browser");

  // No sweep is called here: the poll runs it itself before choosing. Without that step the
  // overdue invocation, admitted first, would still be pending and the likely pick.
  auto next = next_pending_browser_extension_invocation("user_browser", {});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->invocation_id, live.invocation_id);
  // The poll's sweep has written the failure to the file, beyond leaving the record out of its
  // answer.
  const auto swept = load_browser_extension_invocation(overdue.invocation_id);
  EXPECT_EQ(swept->status, "failed");
  EXPECT_EQ(json::write(*swept->error_json),
            R"({"code":"invocation_timeout","message":"Nuvra Chrome Extension invocation timed out before completion"})");
  // With the live one skipped, nothing is left for this role: the overdue one has failed and the
  // third belongs to the assistant browser.
  EXPECT_FALSE(next_pending_browser_extension_invocation("user_browser", {live.invocation_id}));
  EXPECT_EQ(next_pending_browser_extension_invocation("agent_browser", {})->invocation_id,
            agent.invocation_id);
  // Its status is "failed" by now, so the late acknowledgement is refused.
  EXPECT_FALSE(acknowledge_browser_extension_invocation(overdue.invocation_id));
}

TEST_F(InvocationStoreTest, PollTakesTheOldestPending) {
  auto first = admit();
  auto second = admit();
  // Moves the first one far back, so the order holds even if both admissions got the same stamp.
  first.created_at = "2020-01-01T00:00:00+00:00";
  rewrite(first);
  EXPECT_EQ(next_pending_browser_extension_invocation("user_browser", {})->invocation_id,
            first.invocation_id);
  // The listing runs the other way from the poll, newest first, so its first entry is the second
  // admission.
  EXPECT_EQ(list_browser_extension_invocations(1).front().invocation_id, second.invocation_id);
}

// The desktop program expires an invocation while holding the shared lock file: an
// acknowledgement that arrives meanwhile waits, re-reads, and is refused rather than
// writing back the "acked" state it read before.
TEST_F(InvocationStoreTest, AckWaitsForTheOtherProgramsLockAndSeesItsChange) {
  const auto r = admit();
  // Stands in for the other program. It must be held before the thread starts, or the
  // acknowledgement could finish before the change is made.
  auto held = storage::wait_lock_file(extension_state_dir() / "invocations.lock");
  ASSERT_TRUE(held) << held.error().text();
  // Starts as a failure with its own text, so a thread that never stored a result would not match
  // the message expected below.
  Result<BrowserExtensionInvocationRecord> acked = fail("not run");
  std::thread ack([&] { acked = acknowledge_browser_extension_invocation(r.invocation_id); });
  // Gives the thread time to reach the lock. Should it be slower than this, it finds the expired
  // record anyway, so the outcome is the same and the test does not turn flaky.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto expired = r;
  expired.status = "expired";
  expired.public_status = "expired";
  // The helper writes without locking, so it does not block on the lock this test holds.
  rewrite(expired);
  // Has to come before the join: the thread waits for this lock, and joining first would leave
  // both waiting forever. Once joined, the result can be read without a race.
  held->release();
  ack.join();
  ASSERT_FALSE(acked);
  EXPECT_EQ(acked.error().text(),
            "invocation " + r.invocation_id + " cannot be acked from status expired");
  EXPECT_EQ(load_browser_extension_invocation(r.invocation_id)->status, "expired");
}

TEST_F(InvocationStoreTest, LeaseChecksAndTabBinding) {
  // A paired bridge at epoch "e1" with one active lease and no owning run in app.db.
  ASSERT_TRUE(with_extension_state_lock([](ExtensionBridgeState& s) -> Status {
    s.session_id = "nxs-1";
    s.task_lease_epoch = "e1";
    // The lease fits the state around it: its pairing text hashes the same session id that the
    // state was given, and its epoch equals the state's "e1". It names no tab yet.
    BrowserTaskLease a{
        "btl-a", "[null,\"r1\"]", "r1", std::nullopt, "paired:" + sha256_hex_of_bytes("nxs-1"),
        "e1",    std::nullopt,    true};
    // Differs from the first in lease, task and run id alone, so when it is refused below, the tab
    // is the reason.
    BrowserTaskLease b = a;
    b.lease_id = "btl-b";
    b.task_id = "[null,\"r2\"]";
    b.run_id = "r2";
    s.task_leases = {a, b};
    return ok();
  }));
  // Taken before any tab is bound, so the request names none. The later refusal of tab 8 therefore
  // rests on the stored lease, which holds 7 by then.
  const auto lease_a = to_json_value(load_extension_bridge_state().task_leases[0]);
  const bj::value request{{"taskLease", lease_a}};
  EXPECT_EQ(bind_lease_tab_from_report(request, bj::object{{"tabId", 7}}), ok());
  EXPECT_EQ(load_extension_bridge_state().task_leases[0].tab_id, 7);
  // A lease that has its tab does not move: a report naming another one is refused instead of
  // rebinding it.
  auto changed = bind_lease_tab_from_report(request, bj::object{{"tabId", 8}});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text(), "browser_task_target_changed");
  const bj::value request_b{
      {"taskLease", to_json_value(load_extension_bridge_state().task_leases[1])}};
  // Tab 7 belongs to the first lease, which is still active. The order matters: had the second
  // lease reported first, it would have received the tab.
  auto reserved = bind_lease_tab_from_report(request_b, bj::object{{"tabId", 7}});
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().text(), "browser_task_tab_reserved");
  // Reports without a tab, and requests without a lease, do nothing.
  EXPECT_EQ(bind_lease_tab_from_report(request, bj::object{{"tabId", -1}}), ok());
  EXPECT_EQ(bind_lease_tab_from_report(bj::object(), bj::object{{"tabId", 9}}), ok());

  // A record built this way has a JSON null as its request, so a request that is not even an
  // object also counts as carrying no lease.
  BrowserExtensionInvocationRecord inv;
  EXPECT_EQ(check_invocation_lease(inv), ok());  // no lease: passes
  // A taskLease that is present but is no object is an error, unlike one that is absent.
  inv.request_json = bj::object{{"taskLease", 5}};
  EXPECT_EQ(check_invocation_lease(inv).error().text(), "browser_task_lease_invalid");
  inv.request_json = request;
  // The owning run is not in app.db: the run check answers first.
  auto missing = check_invocation_lease(inv);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("browser_task_run")) << missing.error().text();
}

TEST_F(InvocationStoreTest, WorkerEpochAndLeaseState) {
  // Both refusals, for an empty epoch and for one of 129 characters, come before a valid epoch is
  // confirmed, so the state read below can only show "w-1".
  EXPECT_EQ(confirm_browser_task_worker_epoch("").error().text(),
            "browser_task_worker_epoch_required");
  EXPECT_FALSE(confirm_browser_task_worker_epoch(std::string(129, 'x')));
  ASSERT_EQ(confirm_browser_task_worker_epoch("w-1"), ok());
  EXPECT_EQ(load_extension_bridge_state().task_lease_epoch, "w-1");
  // Without leases the list is an empty array, not null.
  EXPECT_EQ(json::write(browser_task_lease_state()), R"({"activeLeaseIds":[],"epoch":"w-1"})");
}

TEST_F(InvocationStoreTest, AFailureIsNotedOnTheSessionHoldingTheTab) {
  // A second session on another tab, there to show that the failure goes to the session with the
  // matching tab and leaves this one alone.
  BrowserWorkSession other;
  other.browser_tab_id = 40;
  other.url = "https://other.example.com/";
  ASSERT_TRUE(claim_browser_session(other));
  BrowserWorkSession claim;
  claim.browser_tab_id = 41;
  claim.url = "https://shop.example.com/cart";
  auto claimed = claim_browser_session(claim);
  ASSERT_TRUE(claimed) << claimed.error().text();

  InvocationAdmission a;
  a.capability_id = "browser.click";
  a.browser_tab_id = 41;
  // Mixed case and a query on purpose: the event's domain comes out in lower case, while its url
  // is kept as it was given.
  a.url = "https://Shop.Example.com/cart?x=1";
  auto r = admit_browser_extension_invocation(a);
  ASSERT_TRUE(r) << r.error().text();
  auto acked = *r;
  acked.status = "acked";
  // Planted by hand because a completed invocation is terminal and could not fail any more. An
  // open record that already has a result is what lets the artifact references be seen on a
  // failure.
  acked.result_json = bj::value{{"artifactId", "art-1"},
                                {"capabilityRunId", 7},
                                {"fileTransfer", {{"fileTransferId", "bft-2"}}}};
  rewrite(acked);

  auto failed = fail_browser_extension_invocation(r->invocation_id, bj::value("boom"));
  ASSERT_TRUE(failed) << failed.error().text();
  EXPECT_EQ(failed->status, "failed");
  EXPECT_EQ(failed->public_status, "failed");
  // One stamp serves both fields, as the failure is also the last update.
  EXPECT_EQ(failed->completed_at, failed->updated_at);

  const auto sessions = browser_work_sessions(load_extension_bridge_state());
  ASSERT_EQ(sessions.size(), 2u);
  // The test does not rely on the order of the sessions. If tab 41 comes first, index 0 is the
  // holder and 1 the bystander; otherwise they swap.
  const bool held_first = sessions[0].browser_tab_id == 41;
  EXPECT_EQ(sessions[held_first ? 1 : 0].status, "claimed");
  const BrowserWorkSession& held = sessions[held_first ? 0 : 1];
  EXPECT_EQ(held.status, "error");
  ASSERT_FALSE(held.timeline.empty());
  const auto& e = held.timeline.back();
  EXPECT_EQ(e.event_type, "error");
  EXPECT_EQ(e.status, "failed");
  EXPECT_EQ(e.message, "Nuvra could not complete browser.click in Chrome.");
  EXPECT_EQ(e.risk_level, std::optional<std::uint8_t>(2));
  EXPECT_EQ(e.domain, std::optional<std::string>("shop.example.com"));
  EXPECT_EQ(e.url, a.url);
  // The artifact id comes first, then the file transfer id nested one level down. The
  // capabilityRunId of 7 in the same result is not an artifact reference and stays out.
  EXPECT_EQ(e.artifact_refs, (std::vector<std::string>{"art-1", "bft-2"}));
  // Members are in key order. The invocation's error value goes in as it is, and url and domain
  // are added beside it.
  EXPECT_EQ(json::write(e.data_json),
            R"({"artifactRefs":["art-1","bft-2"],"capabilityId":"browser.click",)"
            R"("domain":"shop.example.com","error":"boom","riskLevel":2,)"
            R"("url":"https://Shop.Example.com/cart?x=1"})");
}

TEST_F(InvocationStoreTest, FailedRunDataKeepsItsOwnUrlAndAddsNoRefsWithoutResult) {
  BrowserWorkSession claim;
  claim.browser_tab_id = 5;
  claim.url = "https://a.example.com/";
  ASSERT_TRUE(claim_browser_session(claim));
  BrowserExtensionInvocationRecord r;
  // This record was not admitted and has no file. The function works from the record it is handed
  // and finds the session by its tab.
  r.browser_tab_id = 5;
  r.url = "https://b.example.com/page";
  // A url already in the data wins over the invocation's. The domain is still added, taken from
  // the invocation's own url: b.example.com, neither the session's a.example.com nor anything from
  // "kept".
  record_failed_invocation_run(r, "m", bj::object{{"url", "kept"}});
  const auto e = browser_work_sessions(load_extension_bridge_state())[0].timeline.back();
  EXPECT_EQ(json::write(e.data_json), R"({"domain":"b.example.com","url":"kept"})");
  EXPECT_TRUE(e.artifact_refs.empty());
  // Data that is no object goes on unchanged.
  record_failed_invocation_run(r, "m", bj::value(3));
  EXPECT_EQ(json::write(browser_work_sessions(load_extension_bridge_state())[0].timeline.back().data_json),
            "3");
}

TEST_F(InvocationStoreTest, FailRefusals) {
  auto missing = fail_browser_extension_invocation("bxi-none", bj::value(nullptr));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("read invocation bxi-none failed: "));

  auto odd = admit();
  // Neither open nor terminal, so it is refused with an error rather than handed back unchanged as
  // a finished one would be.
  odd.status = "paused";
  rewrite(odd);
  auto refused = fail_browser_extension_invocation(odd.invocation_id, bj::value(1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "invocation " + odd.invocation_id + " cannot fail from status paused");

  nuvra::testing::write_file(extension_invocation_path("bxi-bad"), "{");
  // A file that exists but does not parse gets a message of its own, apart from a missing one,
  // whereas the readers treat both as no invocation.
  auto unparsable = fail_browser_extension_invocation("bxi-bad", bj::value(1));
  ASSERT_FALSE(unparsable);
  EXPECT_TRUE(unparsable.error().text().starts_with("parse invocation bxi-bad failed: "));
}

TEST_F(InvocationStoreTest, SweepFailsOnlyOpenOnesPastTheirDeadline) {
  const std::string past = format_rfc3339(std::chrono::system_clock::now() - std::chrono::seconds(1));
  struct Case {
    std::string status;
    std::string expires_at;
    std::string after;
  };
  // Two rows must fail, both open and overdue. A terminal status shields an overdue record, and a
  // deadline that cannot be read as a time does not count as reached, so that invocation stays
  // pending.
  const std::vector<Case> cases = {{"pending", past, "failed"},
                                   {"acked", past, "failed"},
                                   {"succeeded", past, "succeeded"},
                                   {"pending", "not a time", "pending"},
                                   {"pending", "2999-01-01T00:00:00+00:00", "pending"}};
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    auto r = admit();
    r.status = c.status;
    r.expires_at = c.expires_at;
    rewrite(r);
    ids.push_back(r.invocation_id);
  }
  const auto swept = sweep_browser_extension_invocations();
  // Compared as sets, so the order of the returned ids is left open. Finding both here also shows
  // that the admissions in the loop did not sweep the earlier rows themselves.
  EXPECT_EQ(std::set<std::string>(swept.begin(), swept.end()),
            (std::set<std::string>{ids[0], ids[1]}));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(load_browser_extension_invocation(ids[i])->status, cases[i].after);
  }
  // Once failed, a second sweep leaves them.
  EXPECT_TRUE(sweep_browser_extension_invocations().empty());
}

TEST_F(InvocationStoreTest, ListingParsesAFileAgainOnlyWhenItChanges) {
  auto r = admit();
  // Fills the cache. Without this first listing, the file rewritten below would simply be read
  // fresh.
  ASSERT_EQ(list_browser_extension_invocations(10).size(), 1u);
  const fs::path path = extension_invocation_path(r.invocation_id);
  const auto written = fs::last_write_time(path);
  // Same size and time: the cached record is served.
  auto same = r;
  same.status = "expired";  // as long as "pending"
  nuvra::testing::write_file(path, serialize_browser_extension_invocation(same));
  // Writing moved the file's time, so it is put back. Size and time now match the cached entry,
  // and a changed content alone goes unnoticed.
  fs::last_write_time(path, written);
  EXPECT_EQ(list_browser_extension_invocations(10)[0].status, "pending");
  // Another time: read again.
  fs::last_write_time(path, written + std::chrono::seconds(2));
  EXPECT_EQ(list_browser_extension_invocations(10)[0].status, "expired");
  admit();
  // Two records exist at this point, so the single entry shows a limit of 0 acting as 1.
  EXPECT_EQ(list_browser_extension_invocations(0).size(), 1u);
  fs::remove(path);
  // The removed file's record was cached, yet it drops out: the files in the folder decide what is
  // listed, not the cache.
  EXPECT_EQ(list_browser_extension_invocations(10).size(), 1u);
}

TEST_F(InvocationStoreTest, RunEndReleasesItsLeasesAndFailsWhatItLeftOpen) {
  // No state file: nothing was leased and nothing is written.
  EXPECT_EQ(end_browser_task_run("r1"), ok());
  EXPECT_FALSE(fs::exists(extension_state_file_path()));

  ASSERT_TRUE(with_extension_state_lock([](ExtensionBridgeState& s) -> Status {
    BrowserTaskLease a{"btl-a", "t", "r1", std::nullopt, "b", "e1", 3, true};
    BrowserTaskLease b{"btl-b", "t2", "r2", std::nullopt, "b", "e1", 4, true};
    s.task_leases = {a, b};
    return ok();
  }));
  auto leased = [&](std::string run, std::string status) {
    // The lease in the request holds nothing but a run id, which is enough for ending a run to
    // find its invocations.
    auto r = admit("browser.click", 60000, std::nullopt,
                   bj::object{{"taskLease", {{"runId", run}}}});
    r.status = std::move(status);
    rewrite(r);
    return r.invocation_id;
  };
  const std::string pending = leased("r1", "pending");
  const std::string acked = leased("r1", "acked");
  const std::string done = leased("r1", "succeeded");
  const std::string foreign = leased("r2", "pending");
  const std::string unleased = admit().invocation_id;

  // A blank run id is accepted and does nothing; it does not match leases or invocations at large.
  EXPECT_EQ(end_browser_task_run("  "), ok());
  EXPECT_TRUE(load_extension_bridge_state().task_leases[0].active);
  // Only the emptiness test trims: " r1 " is another run's id than "r1".
  EXPECT_EQ(end_browser_task_run(" r1 "), ok());
  EXPECT_TRUE(load_extension_bridge_state().task_leases[0].active);
  EXPECT_EQ(load_browser_extension_invocation(pending)->status, "pending");

  // Touches both stores: the run's lease in the bridge state and its two open invocations in the
  // ledger.
  ASSERT_EQ(end_browser_task_run("r1"), ok());
  const auto leases = load_extension_bridge_state().task_leases;
  ASSERT_EQ(leases.size(), 2u);  // the run is not known to be over: kept, inactive
  EXPECT_FALSE(leases[0].active);
  EXPECT_TRUE(leases[1].active);
  for (const auto& id : {pending, acked}) {
    const auto r = load_browser_extension_invocation(id);
    EXPECT_EQ(r->status, "failed");
    EXPECT_EQ(json::write(*r->error_json),
              R"({"code":"browser_task_ended","message":"The owning run ended. A dispatched )"
              R"(action may have an unknown outcome; do not replay it."})");
  }
  // These three stay for different reasons: the first is already terminal, the second is leased to
  // another run, and the third carries no lease at all.
  EXPECT_EQ(load_browser_extension_invocation(done)->status, "succeeded");
  EXPECT_EQ(load_browser_extension_invocation(foreign)->status, "pending");
  EXPECT_EQ(load_browser_extension_invocation(unleased)->status, "pending");
}

TEST_F(InvocationStoreTest, AClaimOfALeasedTabEndsTheLeasingRunFirst) {
  ASSERT_TRUE(with_extension_state_lock([](ExtensionBridgeState& s) -> Status {
    // Run r1 leases the tab about to be claimed, and r2 leases another, so the claim must end the
    // first run's work and leave the second's alone.
    s.task_leases = {{"btl-a", "t", "r1", std::nullopt, "b", "e1", 9, true},
                     {"btl-b", "t2", "r2", std::nullopt, "b", "e1", 4, true}};
    return ok();
  }));
  auto open = admit("browser.click", 60000, std::nullopt,
                    bj::object{{"taskLease", {{"runId", "r1"}}}});
  auto other = admit("browser.click", 60000, std::nullopt,
                     bj::object{{"taskLease", {{"runId", "r2"}}}});
  BrowserWorkSession claim;
  claim.browser_tab_id = 9;
  claim.url = "  ";
  // The url is checked before any run is ended, so a refused claim costs no run its browser work.
  auto blank = claim_browser_tab_for_work_session(claim);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "browser session url is required");
  EXPECT_TRUE(load_extension_bridge_state().task_leases[0].active);  // nothing done

  claim.url = " https://Docs.Example.com/a ";
  auto first = claim_browser_tab_for_work_session(claim);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_FALSE(load_extension_bridge_state().task_leases[0].active);
  EXPECT_TRUE(load_extension_bridge_state().task_leases[1].active);
  EXPECT_EQ(load_browser_extension_invocation(open.invocation_id)->status, "failed");
  EXPECT_EQ(load_browser_extension_invocation(other.invocation_id)->status, "pending");

  EXPECT_TRUE(first->browser_session_id.starts_with("bws-"));
  EXPECT_EQ(first->status, "claimed");
  EXPECT_EQ(first->disposition, "intermediate");
  EXPECT_EQ(first->created_at, first->updated_at);
  ASSERT_EQ(first->timeline.size(), 1u);
  EXPECT_EQ(first->timeline[0].message, "Nuvra claimed the browser tab for a work session.");
  // The url is stored trimmed but with its case, while the domain is lower-cased. Missing values
  // are written as null in this first event.
  EXPECT_EQ(json::write(first->timeline[0].data_json),
            R"({"browserTabId":9,"domain":"docs.example.com","tabBindingId":null,)"
            R"("targetDescriptor":null,"url":"https://Docs.Example.com/a"})");
  EXPECT_EQ(first->timeline[0].domain, std::optional<std::string>("docs.example.com"));

  // The same provider session and tab: refreshed in place.
  claim.url = "https://docs.example.com/b";
  auto again = claim_browser_tab_for_work_session(claim);
  ASSERT_TRUE(again) << again.error().text();
  // The claim names another url than before and still lands on the same session, so the url is no
  // part of what identifies it.
  EXPECT_EQ(again->browser_session_id, first->browser_session_id);
  ASSERT_EQ(again->timeline.size(), 2u);
  EXPECT_EQ(again->timeline[1].message, "Nuvra refreshed the browser session claim.");
  // A refresh records less than the first claim: the tab and its binding are left out, as they
  // have not changed.
  EXPECT_EQ(json::write(again->timeline[1].data_json),
            R"({"domain":"docs.example.com","targetDescriptor":null,)"
            R"("url":"https://docs.example.com/b"})");
  EXPECT_EQ(load_extension_bridge_state().browser_session_count, 1u);

  // Another provider session for the same tab: a second session.
  claim.provider_session_id = "nxs-other";
  auto second = claim_browser_tab_for_work_session(claim);
  ASSERT_TRUE(second);
  EXPECT_NE(second->browser_session_id, first->browser_session_id);
  EXPECT_EQ(load_extension_bridge_state().browser_session_count, 2u);
}

TEST_F(InvocationStoreTest, ClaimsKeepTheHundredNewestSessions) {
  for (int i = 0; i < 101; ++i) {
    BrowserWorkSession claim;
    claim.browser_tab_id = static_cast<std::uint64_t>(i);
    claim.url = "https://example.com/";
    // Each claim brings its own time, a second apart, from 00:00:00 for tab 0 to 00:01:40 for tab
    // 100, which makes the order and the one to drop certain.
    claim.updated_at = fmt::format("2026-01-01T00:{:02}:{:02}+00:00", i / 60, i % 60);
    ASSERT_TRUE(claim_browser_tab_for_work_session(claim));
  }
  const ExtensionBridgeState state = load_extension_bridge_state();
  const auto sessions = browser_work_sessions(state);
  ASSERT_EQ(sessions.size(), 100u);
  EXPECT_EQ(sessions.front().browser_tab_id, 100u);
  EXPECT_EQ(sessions.back().browser_tab_id, 1u);  // tab 0, the oldest, is gone
  // The counter is not lowered when a session is dropped, so it can exceed the number of sessions
  // kept.
  EXPECT_EQ(state.browser_session_count, 101u);
}

}  // namespace
}  // namespace nuvra::domain::browser_extension
