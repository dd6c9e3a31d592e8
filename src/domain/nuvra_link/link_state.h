// The phone link's in-memory state: the pairing window, the running listener, the pending
// pairing requests and the replay cache, all behind one lock. Nothing of it is saved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "utils/error.h"
#include "utils/poison_mutex.h"
#include "utils/record.h"
#include "utils/uint128.h"

namespace nuvra::domain::nuvra_link {

inline constexpr std::string_view kLockPoisoned = "Nuvra Link state lock is poisoned.";

struct PairingInvite {
  std::uint64_t expires_at_millis = 0;
  std::string desktop_id;
  std::string desktop_name;
  std::string lan_url;
  std::string public_key;
  std::string nonce;
  std::string fingerprint;
  std::string expires_at;
  std::optional<std::string> relay_url;
};

enum class PairingRequestStatus { kPendingDesktopConfirmation, kApproved, kDenied };

struct PendingPairingRequest {
  std::string request_id;
  std::string desktop_id;
  std::string nonce;
  std::string fingerprint;
  std::string mobile_label;
  PairingRequestStatus status = PairingRequestStatus::kPendingDesktopConfirmation;
  Uint128 requested_at_millis = 0;
  std::optional<std::uint64_t> decided_at_millis;
};

// The listener the desktop runs; `stop` ends its accept task (called when the record is
// replaced), `running` tells whether that task still runs.
struct RunningListener {
  std::string lan_url;
  std::uint16_t port = 0;
  std::shared_ptr<void> server;
  std::function<void()> stop;
  std::function<bool()> running;
};

struct MobileChatRunIdentity {
  std::string session_id;
  std::string turn_id;
  std::string run_id;
  friend bool operator==(const MobileChatRunIdentity&, const MobileChatRunIdentity&) = default;
};
NUVRA_RECORD(MobileChatRunIdentity, "MobileChatRunIdentity", field("sessionId", &T::session_id),
             field("turnId", &T::turn_id), field("runId", &T::run_id));

// A phone's request to stop a run, waiting for the desktop to act on it.
struct MobileChatStopQueueEntry {
  std::string request_id;
  MobileChatRunIdentity identity;
  std::string requested_at;
  friend bool operator==(const MobileChatStopQueueEntry&,
                         const MobileChatStopQueueEntry&) = default;
};
NUVRA_RECORD(MobileChatStopQueueEntry, "MobileChatStopQueueEntry",
             field("requestId", &T::request_id), field("identity", &T::identity),
             field("requestedAt", &T::requested_at));

// The replay cache never drops a live entry: at this many entries new requests are refused
// until earlier ones expire.
inline constexpr std::size_t kDefaultReplayCacheCapacity = 200'000;

// A phone's decision on a runtime permission request, waiting for the desktop to apply it.
struct MobilePermissionDecision {
  std::string request_id;
  std::string session_id;
  std::string permission_id;
  std::string decision;
  std::string mobile_device_id;
  std::string requested_at;
  friend bool operator==(const MobilePermissionDecision&,
                         const MobilePermissionDecision&) = default;
};
NUVRA_RECORD(MobilePermissionDecision, "MobilePermissionDecision",
             field("requestId", &T::request_id), field("sessionId", &T::session_id),
             field("permissionId", &T::permission_id), field("decision", &T::decision),
             field("mobileDeviceId", &T::mobile_device_id), field("requestedAt", &T::requested_at));

// Replay keys ("<mobileDeviceId>:<requestId>:<nonce>") with their expiry, indexed by expiry
// too, so that pruning looks only at what has expired.
class MobileReplayCache {
 public:
  bool contains(const std::string& key) const { return expiry_by_key_.contains(key); }
  std::size_t size() const { return expiry_by_key_.size(); }
  void insert(std::string key, Uint128 expires_at_millis) {
    auto [it, added] = expiry_by_key_.emplace(std::move(key), expires_at_millis);
    if (added) by_expiry_.emplace(expires_at_millis, it->first);
  }
  // Removes every entry whose expiry is earlier than `now`.
  void prune(Uint128 now) {
    auto end = by_expiry_.lower_bound(now);
    for (auto it = by_expiry_.begin(); it != end; ++it) expiry_by_key_.erase(it->second);
    by_expiry_.erase(by_expiry_.begin(), end);
  }

 private:
  std::map<std::string, Uint128> expiry_by_key_;
  std::multimap<Uint128, std::string> by_expiry_;
};

struct LinkStateData {
  std::optional<PairingInvite> pairing_invite;
  std::optional<RunningListener> running_listener;
  std::map<std::string, PendingPairingRequest> pending_pairing_requests;
  MobileReplayCache mobile_replay_cache;
  std::size_t replay_cache_capacity = kDefaultReplayCacheCapacity;
  std::map<std::string, MobileChatStopQueueEntry> stop_requests;
  std::map<std::string, MobilePermissionDecision> permission_decisions;
  // "<threadId>:<messageId>" of completed replies already pushed, to when first seen.
  std::map<std::string, std::uint64_t> reply_push_registry;
};

class NuvraLinkState {
 public:
  class Locked {
   public:
    LinkStateData* operator->() { return data_; }
    LinkStateData& operator*() { return *data_; }

   private:
    friend class NuvraLinkState;
    Locked(PoisonMutex::Guard guard, LinkStateData* data) : guard_(std::move(guard)), data_(data) {}
    PoisonMutex::Guard guard_;
    LinkStateData* data_;
  };

  // The guard over the state, or kLockPoisoned when an earlier holder failed while holding it.
  Result<Locked> lock() {
    auto guard = mutex_.lock();
    if (!guard) return fail(std::string(kLockPoisoned));
    return Locked(std::move(*guard), &data_);
  }

 private:
  PoisonMutex mutex_;
  LinkStateData data_;
};

inline Result<NuvraLinkState::Locked> lock_link_state(NuvraLinkState& state) {
  return state.lock();
}

}  // namespace nuvra::domain::nuvra_link
