// One mutex guards the gate; the owner lock is the storage layer's re-entrant cloud-auth lock.
#include "domain/connectors/auth/device_auth_gate.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "domain/connectors/auth/cloud_account_seam.h"
#include "storage/cloud_auth_lock.h"

namespace nuvra::domain::connectors::auth {
namespace {

// Keeps at most one pending authorization, a bounded queue of retired states and a generation that
// rises with each claim and reset. Claims and resets take the mutex and then the owner lock, while
// a retirement takes the mutex alone. A caller notes the generation under one guard and has it
// checked under a later one, which tells whether a claim or reset came between. The guard's
// methods reach the shared gate without locking, so they rely on the guard holding the mutex.
struct Gate {
  std::mutex mutex;
  std::deque<std::string> retired;
  std::optional<PendingDeviceAuthorization> pending;
  std::uint64_t generation = 0;
};

Gate& gate() {
  static Gate g;
  return g;
}

bool valid_state(std::string_view state) {
  return !state.empty() && state.size() <= kDeviceAuthStateLimit;
}

}  // namespace

struct DeviceAuthGateGuard::Impl {
  // Declared first so it is released last.
  std::optional<storage::CloudAuthOwnerLock> owner;
  std::unique_lock<std::mutex> lock;
};

// Defaulted here rather than in the header because unique_ptr can destroy Impl only where the type
// is complete.
DeviceAuthGateGuard::DeviceAuthGateGuard() = default;
DeviceAuthGateGuard::DeviceAuthGateGuard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DeviceAuthGateGuard::~DeviceAuthGateGuard() = default;
DeviceAuthGateGuard::DeviceAuthGateGuard(DeviceAuthGateGuard&&) noexcept = default;
DeviceAuthGateGuard& DeviceAuthGateGuard::operator=(DeviceAuthGateGuard&&) noexcept = default;

bool DeviceAuthGateGuard::holds_owner_lock() const {
  // False for a default-constructed or moved-from guard, and for one from lock_device_auth_gate().
  return impl_ && impl_->owner && impl_->owner->held();
}
std::uint64_t DeviceAuthGateGuard::generation() const { return gate().generation; }
std::optional<PendingDeviceAuthorization> DeviceAuthGateGuard::pending() const {
  return gate().pending;
}
void DeviceAuthGateGuard::drop_pending(std::uint64_t generation) {
  std::optional<PendingDeviceAuthorization>& pending = gate().pending;
  // After claims 1 and 2, dropping 1 does nothing, since the pending claim carries 2.
  if (pending && pending->generation == generation) pending.reset();
}

Result<DeviceAuthGateGuard> lock_device_auth_gate() {
  auto impl = std::make_unique<DeviceAuthGateGuard::Impl>();
  impl->lock = std::unique_lock<std::mutex>(gate().mutex);
  return DeviceAuthGateGuard(std::move(impl));
}

Result<DeviceAuthGateGuard> acquire_device_auth_owner_lock() {
  auto impl = std::make_unique<DeviceAuthGateGuard::Impl>();
  impl->lock = std::unique_lock<std::mutex>(gate().mutex);
  auto owner = storage::acquire_cloud_auth_owner_lock();
  // Returning here destroys impl, which releases the mutex already taken.
  if (!owner) return fail(owner.error());
  impl->owner.emplace(std::move(*owner));
  return DeviceAuthGateGuard(std::move(impl));
}

Result<DeviceAuthGateGuard> reset_device_auth_gate() {
  NUVRA_TRY_LET(DeviceAuthGateGuard guard, acquire_device_auth_owner_lock());
  // Moves on even when nothing was pending, so a generation noted earlier no longer passes the
  // check.
  ++gate().generation;
  gate().pending.reset();
  return guard;
}

Result<PendingDeviceAuthorization> claim_device_authorization(std::string_view state,
                                                              std::string_view companion) {
  if (!valid_state(state)) return fail("cloud_device_auth_invalid_state");
  NUVRA_TRY_LET(DeviceAuthGateGuard guard, acquire_device_auth_owner_lock());
  Gate& g = gate();
  // Searched under the same guard that stores the claim, so a retirement cannot slip in between. A
  // refusal leaves the generation and any pending claim as they were.
  if (std::find(g.retired.begin(), g.retired.end(), state) != g.retired.end()) {
    return fail("cloud_device_auth_cancelled");
  }
  ++g.generation;
  // Replaces an earlier pending claim without retiring its state, which can therefore be claimed
  // again.
  g.pending = PendingDeviceAuthorization{std::string(state), std::string(companion), g.generation,
                                         cloud_account_settings_counter()};
  return *g.pending;
}

Status retire_device_authorization_state(std::string_view state) {
  if (!valid_state(state)) return fail("cloud_device_auth_invalid_state");
  NUVRA_TRY_LET(DeviceAuthGateGuard guard, lock_device_auth_gate());
  Gate& g = gate();
  if (g.pending && g.pending->state == state) g.pending.reset();
  // Retiring a state again neither adds an entry nor renews its place. With 32 kept, a new one
  // makes 33 and the oldest leaves, becoming claimable again.
  if (std::find(g.retired.begin(), g.retired.end(), state) == g.retired.end()) {
    g.retired.emplace_back(state);
    if (g.retired.size() > kRetiredDeviceAuthStates) g.retired.pop_front();
  }
  return ok();
}

Status check_device_session_generation(const DeviceAuthGateGuard& gate, std::uint64_t expected) {
  if (gate.generation() != expected) return fail("cloud_device_session_changed");
  return ok();
}

void reset_device_auth_gate_for_testing() {
  // Takes the mutex itself, so the calling thread must not hold a guard. The next claim gets
  // generation 1.
  std::lock_guard lock(gate().mutex);
  gate().retired.clear();
  gate().pending.reset();
  gate().generation = 0;
}

}  // namespace nuvra::domain::connectors::auth
