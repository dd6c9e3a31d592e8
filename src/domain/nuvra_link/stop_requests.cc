// The stop-request queue.
#include "domain/nuvra_link/stop_requests.h"

#include <algorithm>
#include <chrono>

#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::nuvra_link {

// The caller must already hold the link state's lock: this takes the bare data and locks nothing
// itself, so the functions below lock before they call it.
void prune_stop_requests(LinkStateData& data) {
  // One cutoff serves the whole sweep, so every entry is judged against the same instant. An entry
  // 599 seconds old stays and one 601 seconds old goes.
  const Timestamp cutoff = now() - std::chrono::seconds(600);
  std::erase_if(data.stop_requests, [&](const auto& entry) {
    // Times are stored as text and parsed back here. An entry whose text doesn't parse could never
    // be seen to expire, so it is dropped too.
    auto stamped = parse_rfc3339(entry.second.requested_at);
    return !stamped || *stamped < cutoff;
  });
}

Status queue_stop_request(NuvraLinkState& state, std::string_view request_id,
                          const MobileChatStopRequest& request) {
  MobileChatRunIdentity identity{std::string(trim(request.session_id)),
                                 std::string(trim(request.turn_id)),
                                 std::string(trim(request.run_id))};
  // Checked after trimming, so an id of blanks counts as missing, and before the lock is taken, so
  // a refused request changes nothing in the queue.
  if (identity.session_id.empty() || identity.turn_id.empty() || identity.run_id.empty()) {
    return fail(std::string(kIncompleteRunIdentity));
  }
  NUVRA_TRY_LET(auto locked, lock_link_state(state));
  prune_stop_requests(*locked);
  // A repeat under the same key gets a new stamp as well, which restarts its 600 seconds.
  locked->stop_requests.insert_or_assign(
      std::string(request_id),
      MobileChatStopQueueEntry{std::string(request_id), std::move(identity),
                               format_rfc3339(now())});
  return ok();
}

Result<std::vector<MobileChatStopQueueEntry>> list_stop_requests(
    NuvraLinkState& state, std::optional<std::uint32_t> limit) {
  NUVRA_TRY_LET(auto locked, lock_link_state(state));
  prune_stop_requests(*locked);
  // The limit is clamped, not rejected: none gives 12, 0 gives 1 and 100 gives 48.
  const std::size_t n = std::clamp<std::size_t>(limit.value_or(12), 1, 48);
  std::vector<MobileChatStopQueueEntry> out;
  for (const auto& [id, entry] : locked->stop_requests) {
    if (out.size() == n) break;
    out.push_back(entry);
  }
  return out;
}

Result<bool> ack_stop_request(NuvraLinkState& state, std::string_view request_id) {
  NUVRA_TRY_LET(auto locked, lock_link_state(state));
  // True only if an entry was removed, so a second acknowledgement of the same id returns false.
  // Nothing is pruned first, so an expired entry still in the map can be acknowledged.
  return locked->stop_requests.erase(std::string(trim(request_id))) > 0;
}

// Shares the map with queue_stop_request but skips its completeness check, so readers of the queue
// must accept entries whose turn and run ids are empty.
Status record_mobile_chat_stop_request(NuvraLinkState& state, std::string_view session_id,
                                       std::string_view request_id) {
  NUVRA_TRY_LET(auto locked, lock_link_state(state));
  prune_stop_requests(*locked);
  locked->stop_requests.insert_or_assign(
      std::string(request_id),
      MobileChatStopQueueEntry{std::string(request_id),
                               MobileChatRunIdentity{std::string(session_id), "", ""},
                               format_rfc3339(now())});
  return ok();
}

void prune_mobile_permission_decisions(LinkStateData& data) {
  const Timestamp cutoff = now() - std::chrono::seconds(600);
  std::erase_if(data.permission_decisions, [&](const auto& entry) {
    auto stamped = parse_rfc3339(entry.second.requested_at);
    return !stamped || *stamped < cutoff;
  });
}

Result<std::vector<MobilePermissionDecision>> list_mobile_permission_decisions(
    NuvraLinkState& state) {
  NUVRA_TRY_LET(auto locked, lock_link_state(state));
  prune_mobile_permission_decisions(*locked);
  std::vector<MobilePermissionDecision> out;
  for (const auto& [id, decision] : locked->permission_decisions) {
    if (out.size() == 12) break;
    out.push_back(decision);
  }
  return out;
}

Result<std::optional<MobilePermissionDecision>> take_mobile_permission_decision(
    NuvraLinkState& state, std::string_view request_id) {
  NUVRA_TRY_LET(auto locked, lock_link_state(state));
  // Extracting under the lock detaches the whole entry in one step, so a decision is handed out
  // once; a later take finds nothing unless the id was recorded again.
  auto found = locked->permission_decisions.extract(std::string(trim(request_id)));
  if (found.empty()) return std::optional<MobilePermissionDecision>();
  return std::optional<MobilePermissionDecision>(std::move(found.mapped()));
}

Status record_mobile_permission_decision(NuvraLinkState& state, std::string_view phone_id,
                                         std::string_view request_id, std::string_view session_id,
                                         std::string_view permission_id,
                                         std::string_view decision) {
  NUVRA_TRY_LET(auto locked, lock_link_state(state));
  prune_mobile_permission_decisions(*locked);
  locked->permission_decisions.insert_or_assign(
      std::string(request_id),
      MobilePermissionDecision{std::string(request_id), std::string(session_id),
                               std::string(permission_id), std::string(decision),
                               std::string(phone_id), format_rfc3339(now())});
  return ok();
}

}  // namespace nuvra::domain::nuvra_link
