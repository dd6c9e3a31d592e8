// The admission table's rules: superseded and dispatched leases, releases, owner pins.
#include "runtime/nuvra_runtime_supervisor/admission.h"

#include <gtest/gtest.h>

namespace nuvra::runtime::supervisor {
namespace {

using Clock = std::chrono::steady_clock;

// Exercises the admission table directly, with the test playing the supervisor's part. This helper
// does what the supervisor does once a prompt has been written: it marks the lease in flight,
// gives it the request id and stores it as the session's context. The tests then grant, revoke,
// remove and release, and look at what validation says. Each case starts with a table of its own,
// so no state passes between them.
AdmissionLease dispatch(AdmissionTable& table, AdmissionLease lease, std::uint64_t request_id) {
  lease.in_flight = true;
  lease.dispatched_request_id = request_id;
  table.contexts[lease.session_id] = AdmissionContext{request_id, lease};
  return lease;
}

TEST(AdmissionTable, LaterGrantSupersedesAndAWrittenPromptBlocksTheSession) {
  AdmissionTable table;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  AdmissionLease first = grant_admission_lease(table, "s", "r", 4, deadline);
  AdmissionLease second = grant_admission_lease(table, "s", "r", 4, deadline);
  // The second grant recorded generation 2 as the session's latest, so the first lease with
  // generation 1 no longer matches.
  EXPECT_FALSE(validate_admission_lease(table, first, 4));
  EXPECT_TRUE(validate_admission_lease(table, second, 4));
  EXPECT_FALSE(validate_admission_lease(table, second, 5));  // another worker

  AdmissionLease written = dispatch(table, second, 1001);
  EXPECT_TRUE(validate_admission_lease(table, written, 4));
  AdmissionLease third = grant_admission_lease(table, "s", "r", 4, deadline);
  // The newest grant is refused all the same, because the written prompt's context is still there.
  EXPECT_FALSE(validate_admission_lease(table, third, 4));
  // Revoking only clears the in-flight flag: the written lease ends, but the session is freed only
  // by the removal below.
  revoke_request_admissions(table, 1001);
  EXPECT_FALSE(validate_admission_lease(table, written, 4));
  remove_request_admissions(table, 1001);
  EXPECT_TRUE(validate_admission_lease(table, third, 4));

  // A deadline of now is late by the time it is checked, since equality already refuses.
  AdmissionLease expired = grant_admission_lease(table, "t", "r", 4, Clock::now());
  EXPECT_FALSE(validate_admission_lease(table, expired, 4));
}

TEST(AdmissionTable, CancelReleasesOnlyTheNamedRun) {
  struct Case {
    std::optional<std::string> run;
    bool released;
  } cases[] = {{std::nullopt, true}, {"r", true}, {"other", false}};
  for (const Case& c : cases) {
    AdmissionTable table;
    AdmissionLease lease =
        grant_admission_lease(table, "s", "r", 1, Clock::now() + std::chrono::seconds(30));
    dispatch(table, lease, 7);
    release_session_admission(table, "s", c.run);
    EXPECT_EQ(table.contexts.at("s").lease.in_flight, !c.released);
    EXPECT_EQ(table.latest.contains("s"), !c.released);
  }
}

TEST(AdmissionTable, ARunNeverChangesOwnersAndCredentialLeasesNeedAnInFlightOwner) {
  AdmissionTable table;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  AdmissionLease lease = grant_admission_lease(table, "s", "r", 1, deadline);
  EXPECT_TRUE(bind_expected_managed_owner(table, lease, "owner-a"));
  AdmissionLease later = grant_admission_lease(table, "s", "r", 1, deadline);
  EXPECT_FALSE(bind_expected_managed_owner(table, later, "owner-b"));
  // The refused owner left the pin as it was, so the first one still binds.
  EXPECT_TRUE(bind_expected_managed_owner(table, later, "owner-a"));

  // No prompt has been dispatched yet, so there is no context to derive a lease from.
  EXPECT_FALSE(lease_for_credential_request(table, "s", "r", 1));
  later.credential_owner = "owner-a";
  dispatch(table, later, 9);
  auto credential = lease_for_credential_request(table, "s", "r", 1);
  ASSERT_TRUE(credential);
  EXPECT_EQ(credential->dispatched_request_id, 9u);
  EXPECT_EQ(credential->expected_managed_owner, "owner-a");
  EXPECT_FALSE(lease_for_credential_request(table, "s", "other", 1));
  EXPECT_FALSE(lease_for_credential_request(table, "s", "r", 2));
  table.contexts.at("s").lease.in_flight = false;
  EXPECT_FALSE(lease_for_credential_request(table, "s", "r", 1));
}

}  // namespace
}  // namespace nuvra::runtime::supervisor
