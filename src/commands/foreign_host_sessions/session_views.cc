// The active foreign host session of the runtime state, for the executor and the gate.
#include "commands/foreign_host_sessions/session_views.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "domain/connectors/records/connection_records.h"
#include "platform/override.h"
#include "utils/installed_hooks.h"

namespace nuvra::commands::foreign_host_sessions {
namespace {

namespace svc = domain::connectors::service;
namespace ca = domain::connection_actions;

// What the executor calls on: the host owns the session and its credentials, and the call
// would have to travel on the wire the host was reviewed for, whose methods hold no tool call.
class HostSession final : public svc::ForeignHostSession {
 public:
  explicit HostSession(std::string adapter_id) : adapter_id_(std::move(adapter_id)) {}
  std::string adapter_id() const override { return adapter_id_; }
  std::expected<svc::ForeignHostCallOutput, svc::ExecutorFailure> execute(
      const domain::connectors::records::ResolvedConnectionRoute&,
      const svc::ForeignHostCapabilityContract&, const boost::json::value&) const override {
    // The arguments are left unnamed because none is read: each call ends in the same failure, one
    // that tells the executor nothing was dispatched.
    return std::unexpected(svc::foreign_host_session_unavailable_failure());
  }

 private:
  std::string adapter_id_;
};

// Looks at the runtime state afresh at each call, so a connect or disconnect shows without a new
// view. Only the session objects are kept between calls.
class StateSessions final : public svc::ForeignHostSessions {
 public:
  explicit StateSessions(std::shared_ptr<ForeignHostSessionRuntimeStateV1> state)
      : state_(std::move(state)) {}

  std::vector<const svc::ForeignHostSession*> sessions() const override {
    std::string adapter;
    {
      // Commands hold this lock for their whole body, so the call waits for a running connect or
      // disconnect and never sees half of one. It is released before mutex_ is taken; the two are
      // not held together.
      std::lock_guard lock(state_->session_lock);
      // A reference alone is not enough: the registry must still count the session as open, so one
      // that has closed since then is not offered.
      if (!state_->active_reference || !state_->active_catalog ||
          !state_->registry->open_session_identity(*state_->active_reference)) {
        return {};
      }
      adapter = state_->active_catalog->adapter_id;
    }
    std::lock_guard lock(mutex_);
    // Kept for the life of the view, so the pointers handed out stay good.
    auto& session = by_adapter_[adapter];
    if (!session) session = std::make_unique<HostSession>(adapter);
    return {session.get()};
  }

 private:
  std::shared_ptr<ForeignHostSessionRuntimeStateV1> state_;
  mutable std::mutex mutex_;
  mutable std::map<std::string, std::unique_ptr<HostSession>> by_adapter_;
};

// The installed view; views replaced by a later install stay alive, as callers may still hold
// sessions of theirs.
class InstalledSessions final : public svc::ForeignHostSessions {
 public:
  std::vector<const svc::ForeignHostSession*> sessions() const override {
    const svc::ForeignHostSessions* view = nullptr;
    {
      // The lock covers just the choice of view. The view's own call may wait for a running
      // command, and an install should not have to wait with it; the raw pointer stays good
      // because views_ only grows.
      std::lock_guard lock(mutex_);
      if (!views_.empty()) view = views_.back().get();
    }
    return view ? view->sessions() : std::vector<const svc::ForeignHostSession*>{};
  }
  void add(std::unique_ptr<svc::ForeignHostSessions> view) {
    std::lock_guard lock(mutex_);
    views_.push_back(std::move(view));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<svc::ForeignHostSessions>> views_;
};

}  // namespace

// Gives an error if the grants cannot be read, an empty list if no session is open, and otherwise
// a list of exactly one. The optional itself is always filled.
Result<std::optional<std::vector<svc::ForeignHostLiveSession>>> live_foreign_host_sessions(
    ForeignHostSessionRuntimeStateV1& state) {
  using Sessions = std::vector<svc::ForeignHostLiveSession>;
  std::string reference, plugin;
  ca::ForeignHostCatalogProjectionV1 catalog;
  std::optional<domain::foreign_hosts::ForeignHostIdentityRecord> identity;
  {
    // Everything needed is copied under the lock, which is then released, so the database read
    // below does not hold up the commands. The result describes the moment of copying.
    std::lock_guard lock(state.session_lock);
    if (!state.active_reference || !state.active_catalog) return std::optional(Sessions{});
    identity = state.registry->open_session_identity(*state.active_reference);
    if (!identity) return std::optional(Sessions{});
    reference = *state.active_reference;
    plugin = state.active_plugin_id.value_or("");
    catalog = *state.active_catalog;
  }
  NUVRA_TRY_LET(std::vector<domain::connectors::records::ConnectionGrant> grants,
                svc::app_connection_gate_store().list_connection_grants(
                    catalog.connection_instance_id));
  svc::ForeignHostLiveSession session;
  session.ready = true;
  session.session_ref = reference;
  session.endpoint_identity_digest = identity->endpoint_identity_digest;
  // One route for each matching grant: a capability with two active grants gives two entries, one
  // without any gives none.
  for (const ca::ForeignHostCapabilityContractV1& contract : catalog.capabilities) {
    std::vector<std::string> items;
    // The items are the app ids of the catalog resources the capability is bound to, and each of
    // its grants gets the same list.
    for (const ca::ForeignHostResourceV1& r : catalog.resources) {
      if (r.resource_id == contract.resource_id) items.push_back(r.app_id);
    }
    for (const domain::connectors::records::ConnectionGrant& grant : grants) {
      // A grant must match in status, capability, resource and scope kind at once; a role's grant
      // for the same capability opens no route here.
      if (grant.status != "active" || grant.capability_id != contract.capability_id ||
          grant.resource_id != contract.resource_id || grant.scope_kind != "capability") {
        continue;
      }
      svc::ForeignHostRouteEntry e;
      e.state = "ready";
      e.plugin_id = plugin;
      e.session_ref = reference;
      e.endpoint_identity_digest = identity->endpoint_identity_digest;
      e.capability_id = contract.capability_id;
      e.adapter_id = catalog.adapter_id;
      e.host_id = catalog.connection_instance_id;
      e.grant_id = grant.id;
      e.grant_scope_kind = grant.scope_kind;
      e.grant_scope_id = grant.scope_id;
      e.catalog_digest = catalog.catalog_digest;
      e.resource_id = contract.resource_id;
      e.capability_binding = contract.capability_id;
      // The catalog the session was connected with is the reviewed one and the one on offer.
      e.reviewed_tools = {{contract.capability_id, contract.tool_id}};
      e.offered_tools = e.reviewed_tools;
      e.items = items;
      session.entries.push_back(std::move(e));
    }
  }
  // A session without matching grants is still returned as ready, just with no entries, so an open
  // session without routes differs from no session.
  return std::optional(Sessions{std::move(session)});
}

std::unique_ptr<svc::ForeignHostSessions> foreign_host_sessions_of(
    std::shared_ptr<ForeignHostSessionRuntimeStateV1> state) {
  return std::make_unique<StateSessions>(std::move(state));
}

// The first call sets up the override and later ones leave it in place: they add a view, which
// becomes the current one, and hand over a new source. The statics end in reverse order, so the
// override goes before the object it refers to.
void install_foreign_host_sessions(std::shared_ptr<ForeignHostSessionRuntimeStateV1> state) {
  static InstalledSessions installed;
  static const platform::ScopedOverride<svc::ForeignHostSessions> override(installed);
  installed.add(foreign_host_sessions_of(state));
  // The lambda holds its own share of the state, so the state lives at least as long as the source
  // does.
  svc::install_foreign_host_session_source(
      [state]() -> Result<std::optional<std::vector<svc::ForeignHostLiveSession>>> {
        return live_foreign_host_sessions(*state);
      });
  note_hook_installed("foreign_host_sessions");
}

}  // namespace nuvra::commands::foreign_host_sessions
