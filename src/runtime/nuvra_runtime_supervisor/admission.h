// The admission table of cloud model steps: leases granted per session, the owner pins of
// each run, and the contexts of prompts written and not yet answered. Guarded by the
// supervisor's state lock; these functions never lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "utils/error.h"

namespace nuvra::runtime::supervisor {

inline constexpr std::string_view kAdmissionFailed = "cloud_model_step_admission_failed";

struct AdmissionLease {
  // Set once the prompt that carries the lease has been written.
  std::optional<std::uint64_t> dispatched_request_id;
  std::string session_id;
  std::string run_id;
  std::optional<std::string> expected_managed_owner;
  std::optional<std::string> credential_owner;
  std::chrono::steady_clock::time_point deadline;
  std::uint64_t admission_generation = 0;
  std::uint64_t worker_generation = 0;
  bool in_flight = false;
};

struct AdmissionContext {
  std::uint64_t request_id = 0;
  AdmissionLease lease;
};

struct AdmissionTable {
  // session → (admission generation, run id)
  std::map<std::string, std::pair<std::uint64_t, std::string>> latest;
  std::map<std::pair<std::string, std::string>, std::string> expected_owners;
  std::map<std::pair<std::string, std::string>, std::optional<std::string>> credential_owners;
  std::map<std::string, AdmissionContext> contexts;
  std::uint64_t counter = 0;

  // What a worker exit, refresh or reset drops; the owner pins stay.
  void clear_sessions() {
    latest.clear();
    contexts.clear();
  }
};

AdmissionLease grant_admission_lease(AdmissionTable& table, std::string session_id,
                                     std::string run_id, std::uint64_t worker_generation,
                                     std::chrono::steady_clock::time_point deadline);
Status validate_admission_lease(const AdmissionTable& table, const AdmissionLease& lease,
                                std::uint64_t worker_generation);
Status bind_expected_managed_owner(AdmissionTable& table, AdmissionLease& lease,
                                   const std::string& owner);
void release_session_admission(AdmissionTable& table, const std::string& session_id,
                               const std::optional<std::string>& run_id);
void revoke_request_admissions(AdmissionTable& table, std::uint64_t request_id);
// Answers arrived: the contexts that hold the identifier go.
void remove_request_admissions(AdmissionTable& table, std::uint64_t request_id);
Result<AdmissionLease> lease_for_credential_request(const AdmissionTable& table,
                                                    const std::string& session_id,
                                                    const std::string& run_id,
                                                    std::uint64_t worker_generation);

}  // namespace nuvra::runtime::supervisor
