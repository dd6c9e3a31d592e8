// The process-wide gate of cloud device authorizations: one authorization claimed at a time,
// retired states never claimed again (the last 32 kept), and the cloud-auth owner lock taken
// after the gate's mutex wherever the account may change, so threads and processes that share
// the data directory exclude each other in one order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace nuvra::domain::connectors::auth {

inline constexpr std::size_t kDeviceAuthStateLimit = 256;
inline constexpr std::size_t kRetiredDeviceAuthStates = 32;

struct PendingDeviceAuthorization {
  std::string state;
  std::string companion;
  std::uint64_t generation = 0;
  std::uint64_t settings_counter = 0;
  friend bool operator==(const PendingDeviceAuthorization&,
                         const PendingDeviceAuthorization&) = default;
};

// Holds the gate's mutex and, when taken with it, the owner lock; dropping it releases the mutex
// first, then the owner lock.
class DeviceAuthGateGuard {
 public:
  DeviceAuthGateGuard();
  ~DeviceAuthGateGuard();
  DeviceAuthGateGuard(DeviceAuthGateGuard&&) noexcept;
  DeviceAuthGateGuard& operator=(DeviceAuthGateGuard&&) noexcept;
  bool holds_owner_lock() const;
  // The gate as the guard sees it.
  std::uint64_t generation() const;
  std::optional<PendingDeviceAuthorization> pending() const;
  // Drops the pending authorization when it is still the claim of that generation (a sign-in
  // that has been used up); the generation and the retired states stay.
  void drop_pending(std::uint64_t generation);

  struct Impl;
  explicit DeviceAuthGateGuard(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

Result<DeviceAuthGateGuard> lock_device_auth_gate();
Result<DeviceAuthGateGuard> acquire_device_auth_owner_lock();
// A new generation and nothing pending; the caller keeps both locks until it drops the guard.
Result<DeviceAuthGateGuard> reset_device_auth_gate();
Result<PendingDeviceAuthorization> claim_device_authorization(std::string_view state,
                                                              std::string_view companion);
// Only the mutex: a cancellation never waits for another process's owner lock.
Status retire_device_authorization_state(std::string_view state);

// Under the guard: success while the gate's generation is still `expected` (the one a snapshot
// step read under the same locks), else "cloud_device_session_changed". Changes nothing.
Status check_device_session_generation(const DeviceAuthGateGuard& gate, std::uint64_t expected);

// Tests: an empty gate.
void reset_device_auth_gate_for_testing();

}  // namespace nuvra::domain::connectors::auth
