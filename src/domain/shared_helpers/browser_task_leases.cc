// Browser task leases: identity, registration and release.
#include "domain/shared_helpers/browser_task_leases.h"

#include <algorithm>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::shared_helpers {

namespace bj = boost::json;

// The key holds a hash of the session id, so leases can be tied to a pairing without storing the
// id itself.
std::optional<std::string> paired_bridge_key(const BrowserExtensionBridgeState& state) {
  if (!state.session_id) return std::nullopt;
  return "paired:" + sha256_hex_of_bytes(*state.session_id);
}

bool is_browser_task_lease_live(const BrowserExtensionBridgeState& state,
                                const BrowserTaskLease& lease) {
  // A lease belongs to the epoch it was registered in; once the state's epoch changes or is unset,
  // it is no longer live.
  if (!lease.active || !state.task_lease_epoch || *state.task_lease_epoch != lease.epoch) {
    return false;
  }
  if (paired_bridge_key(state) != lease.bridge_session_id) return false;
  // The caller may hold an old copy whose active flag is still true, so the state's own entry has
  // to be active as well.
  return std::ranges::any_of(state.task_leases, [&](const BrowserTaskLease& l) {
    return l.active && l.lease_id == lease.lease_id;
  });
}

Result<BrowserTaskIdentity> browser_task_identity(const bj::value& payload) {
  const bj::object* o = payload.if_object();
  std::optional<std::string> run;
  if (o != nullptr) {
    // The first key with a non-blank string wins. A blank or numeric "runId" falls through to
    // "flowRunId".
    for (std::string_view key : {"runId", "flowRunId", "workflowRunId"}) {
      const bj::value* v = o->if_contains(key);
      if (v && v->is_string() && !is_blank(v->as_string())) {
        run = std::string(trim(v->as_string()));
        break;
      }
    }
  }
  if (!run) return fail("browser_task_run_required: canonical run identity is required");
  // The limit counts bytes after trimming; exactly 256 is accepted.
  if (run->size() > 256) return fail("browser_task_identity_invalid");
  BrowserTaskIdentity identity{std::move(*run), std::nullopt};
  // The object pointer cannot be null here, because a run id was found through it. A blank session
  // id counts as none.
  if (const bj::value* s = o->if_contains("sessionId");
      s && s->is_string() && !is_blank(s->as_string())) {
    identity.session_id = std::string(trim(s->as_string()));
  }
  return identity;
}

// Writing the pair as a JSON array keeps it unambiguous: quoting separates the two ids, and null
// marks a missing session, which no session string can imitate.
std::string browser_task_id(const BrowserTaskIdentity& identity) {
  bj::array id;
  if (identity.session_id) {
    id.emplace_back(*identity.session_id);
  } else {
    id.emplace_back(nullptr);
  }
  id.emplace_back(identity.run_id);
  return json::write(id);
}

Result<BrowserTaskLease> register_browser_task_lease(BrowserExtensionBridgeState& state,
                                                     const bj::value& payload, bool bind_to_tab,
                                                     std::uint64_t tab_id) {
  NUVRA_TRY_LET(BrowserTaskIdentity identity, browser_task_identity(payload));
  const std::string task_id = browser_task_id(identity);
  if (!state.task_lease_epoch) return fail("browser_task_worker_not_ready");
  const std::optional<std::string> paired = paired_bridge_key(state);
  if (!paired) return fail("browser_task_not_paired");
  // The search includes ended leases, so a released task is refused here instead of getting a new
  // lease. Registering a live task again returns its existing lease.
  auto found = std::ranges::find(state.task_leases, task_id, &BrowserTaskLease::task_id);
  if (found != state.task_leases.end()) {
    if (!is_browser_task_lease_live(state, *found)) return fail("browser_task_ended_or_stale");
    if (bind_to_tab && found->tab_id != tab_id) return fail("browser_task_target_changed");
    return *found;
  }
  // Only active leases of the current epoch reserve a tab; those left from another epoch do not
  // block it.
  if (bind_to_tab && std::ranges::any_of(state.task_leases, [&](const BrowserTaskLease& l) {
        return l.active && l.tab_id == tab_id && l.epoch == *state.task_lease_epoch;
      })) {
    return fail("browser_task_tab_reserved: another task owns this tab");
  }
  // Ended leases count towards the capacity too, since releasing one leaves it in the list.
  if (state.task_leases.size() >= kMaxBrowserTaskLeases) {
    return fail("browser_task_capacity: retained task history is full");
  }
  BrowserTaskLease lease;
  lease.lease_id = "btl-" + new_uuid_v4();
  lease.task_id = task_id;
  lease.run_id = identity.run_id;
  lease.session_id = identity.session_id;
  lease.bridge_session_id = *paired;
  lease.epoch = *state.task_lease_epoch;
  if (bind_to_tab) lease.tab_id = tab_id;
  // The state and the caller get separate copies, so a later release does not show in the returned
  // lease.
  state.task_leases.push_back(lease);
  return lease;
}

// Ends the leases of this run in every session. Entries are marked, not erased, which is what lets
// registration recognise an ended task.
void release_run_task_leases(BrowserExtensionBridgeState& state, std::string_view run_id) {
  for (BrowserTaskLease& lease : state.task_leases) {
    if (lease.run_id == run_id) lease.active = false;
  }
}

}  // namespace nuvra::domain::shared_helpers
