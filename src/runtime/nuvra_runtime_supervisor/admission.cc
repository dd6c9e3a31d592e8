// The admission table's operations.
#include "runtime/nuvra_runtime_supervisor/admission.h"

namespace nuvra::runtime::supervisor {

namespace {
// Decides whether a cloud model step may go ahead, by comparing a lease with the table it was
// granted from. A grant takes the next counter value and records it as the session's latest; once
// the prompt is written, the lease is judged by its entry in `contexts` instead. Each refusal
// carries the same error text, so callers can't tell which rule failed.
std::unexpected<Error> refused() { return fail(std::string(kAdmissionFailed)); }
}  // namespace

AdmissionLease grant_admission_lease(AdmissionTable& table, std::string session_id,
                                     std::string run_id, std::uint64_t worker_generation,
                                     std::chrono::steady_clock::time_point deadline) {
  ++table.counter;
  // Overwriting the entry is what supersedes an earlier unwritten lease of the session. It must
  // come before the moves below, which empty both strings.
  table.latest[session_id] = {table.counter, run_id};
  AdmissionLease lease;
  lease.session_id = std::move(session_id);
  lease.run_id = std::move(run_id);
  lease.deadline = deadline;
  lease.admission_generation = table.counter;
  lease.worker_generation = worker_generation;
  return lease;
}

Status validate_admission_lease(const AdmissionTable& table, const AdmissionLease& lease,
                                std::uint64_t worker_generation) {
  if (!lease.dispatched_request_id) {
    // Any context blocks a new prompt, even one no longer in flight; only its removal frees the
    // session.
    if (table.contexts.contains(lease.session_id)) return refused();
    auto latest = table.latest.find(lease.session_id);
    if (latest == table.latest.end() || latest->second.first != lease.admission_generation) {
      return refused();
    }
  } else {
    auto context = table.contexts.find(lease.session_id);
    if (context == table.contexts.end() ||
        context->second.request_id != *lease.dispatched_request_id ||
        !context->second.lease.in_flight ||
        context->second.lease.admission_generation != lease.admission_generation ||
        context->second.lease.run_id != lease.run_id) {
      return refused();
    }
  }
  if (worker_generation != lease.worker_generation) return refused();
  // The deadline itself already counts as late.
  if (std::chrono::steady_clock::now() >= lease.deadline) return refused();
  return ok();
}

Status bind_expected_managed_owner(AdmissionTable& table, AdmissionLease& lease,
                                   const std::string& owner) {
  const auto key = std::make_pair(lease.session_id, lease.run_id);
  auto found = table.expected_owners.find(key);
  // The first owner bound to a run stays. Another one is refused before the table or the lease is
  // changed.
  if (found != table.expected_owners.end() && found->second != owner) return refused();
  table.expected_owners[key] = owner;
  lease.expected_managed_owner = owner;
  return ok();
}

void release_session_admission(AdmissionTable& table, const std::string& session_id,
                               const std::optional<std::string>& run_id) {
  if (auto context = table.contexts.find(session_id); context != table.contexts.end()) {
    // The context is kept with its flag off, so the session stays blocked until the answer
    // arrives. Without a run id, whatever run the session holds is released.
    if (!run_id || *run_id == context->second.lease.run_id) context->second.lease.in_flight = false;
  }
  if (auto latest = table.latest.find(session_id); latest != table.latest.end()) {
    if (!run_id || *run_id == latest->second.second) table.latest.erase(latest);
  }
}

void revoke_request_admissions(AdmissionTable& table, std::uint64_t request_id) {
  for (auto& [session, context] : table.contexts) {
    if (context.request_id == request_id) context.lease.in_flight = false;
  }
}

void remove_request_admissions(AdmissionTable& table, std::uint64_t request_id) {
  std::erase_if(table.contexts,
                [&](const auto& entry) { return entry.second.request_id == request_id; });
}

Result<AdmissionLease> lease_for_credential_request(const AdmissionTable& table,
                                                    const std::string& session_id,
                                                    const std::string& run_id,
                                                    std::uint64_t worker_generation) {
  auto context = table.contexts.find(session_id);
  if (context == table.contexts.end()) return refused();
  const AdmissionLease& held = context->second.lease;
  if (held.run_id != run_id || held.worker_generation != worker_generation || !held.in_flight ||
      !held.credential_owner) {
    return refused();
  }
  AdmissionLease lease = held;
  lease.dispatched_request_id = context->second.request_id;
  lease.expected_managed_owner = held.credential_owner;
  // A fresh 30 s for the credential, independent of what is left of the prompt's own deadline.
  lease.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  return lease;
}

}  // namespace nuvra::runtime::supervisor
