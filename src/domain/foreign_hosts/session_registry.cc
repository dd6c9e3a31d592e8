// Foreign host session registry, leases and transport opening.
#include "domain/foreign_hosts/session_registry.h"

#include "domain/foreign_hosts/codex_wire.h"
#include "utils/hash.h"
#include "utils/json_writer.h"
#include "utils/record.h"

namespace nuvra::domain::foreign_hosts {

namespace {

// Keeps live sessions in a map keyed by the SHA-256 digest of their reference and turns admitted
// requests into leases. A session enters through open followed by register, or through restore;
// admission looks it up, asks the verifier about the purpose and puts the outcome in a lease.
// Opening a transport takes the lease from its opener, checks expiry, session and grant, then
// opens a channel on the binding. The map has a reader/writer lock, while each entry guards its
// closed flag and each lease its consumed flag with a mutex of its own.
ForeignHostFailure grant_required() {
  return {"connection_grant_required", "an active connection grant is required"};
}
ForeignHostFailure grant_changed() {
  return {"connection_grant_changed", "the connection grant changed"};
}

// Reduces failures to two codes for callers of open_foreign_host_transport: an identity mismatch
// stays one, and anything else, such as connection_grant_changed, becomes session unavailable.
ForeignHostFailure normalized(const ForeignHostFailure& f) {
  return f.code == "foreign_host_identity_mismatch" ? identity_mismatch() : session_unavailable();
}

bool valid_identity(const ForeignHostIdentityRecord& id) {
  return is_visible_text(id.version) && is_digest_text(id.endpoint_identity_digest) &&
         is_digest_text(id.host_identity_digest);
}

bool valid_purpose(const ForeignHostDispatchPurpose& purpose) {
  if (const auto* d = std::get_if<CatalogDiscoveryPurpose>(&purpose)) {
    return is_visible_text(d->connector_id) && is_visible_text(d->prospective_instance_id) &&
           is_digest_text(d->catalog_method_manifest_digest);
  }
  // The variant has two alternatives, so a failed get_if leaves this one; with a third alternative
  // std::get would throw here.
  const auto& e = std::get<CapabilityExecutionPurpose>(purpose);
  return is_visible_text(e.connector_id) && is_visible_text(e.connection_instance_id) &&
         is_visible_text(e.resource_id) && is_visible_text(e.grant_id) &&
         is_digest_text(e.grant_digest) && is_digest_text(e.catalog_digest) &&
         is_digest_text(e.tool_schema_digest);
}

}  // namespace

bool is_session_identifier(std::string_view text) {
  if (text.empty() || text.size() > 240) return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_visible_text(std::string_view text) {
  if (text.empty() || text.size() > 240) return false;
  for (unsigned char c : text) {
    // Space (32) and DEL (127) fall just outside the range, as do the bytes of multi-byte UTF-8
    // characters, so only printable ASCII without blanks passes.
    if (c < 33 || c > 126) return false;
  }
  return true;
}

bool is_digest_text(std::string_view text) { return is_sha256_digest_text(text); }

std::string foreign_host_execution_binding_digest(ForeignHostExecutionBinding binding) {
  // Changes the by-value copy, so a binding that carries version 7 hashes like version 1 and the
  // caller's object keeps its 7.
  binding.schema_version = 1;
  return sha256_text(to_json_text(binding));
}

// Admission hashes this text into the lease's admission digest, so key names and their order are
// part of that digest; a reordering here changes it for the same purpose.
std::string foreign_host_purpose_json(const ForeignHostDispatchPurpose& purpose) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  if (const auto* d = std::get_if<CatalogDiscoveryPurpose>(&purpose)) {
    w.key("CatalogDiscovery");
    w.begin_object();
    w.key("connector_id");
    w.string(d->connector_id);
    w.key("prospective_instance_id");
    w.string(d->prospective_instance_id);
    w.key("catalog_method_manifest_digest");
    w.string(d->catalog_method_manifest_digest);
    w.key("no_tool_call");
    w.boolean(d->no_tool_call);
    w.end_object();
  } else {
    const auto& e = std::get<CapabilityExecutionPurpose>(purpose);
    w.key("CapabilityExecution");
    w.begin_object();
    // The pairs point into the purpose instead of copying its strings, and their order in this
    // list is the key order in the JSON.
    for (auto [key, value] :
         {std::pair{"connector_id", &e.connector_id},
          std::pair{"connection_instance_id", &e.connection_instance_id},
          std::pair{"resource_id", &e.resource_id}, std::pair{"grant_id", &e.grant_id},
          std::pair{"grant_digest", &e.grant_digest},
          std::pair{"catalog_digest", &e.catalog_digest},
          std::pair{"tool_schema_digest", &e.tool_schema_digest}}) {
      w.key(key);
      w.string(*value);
    }
    w.end_object();
  }
  w.end_object();
  return out;
}

bool ForeignHostSessionEntry::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void ForeignHostSessionEntry::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

std::shared_ptr<ForeignHostLease> ForeignHostTransportOpener::take() {
  std::lock_guard lock(mutex_);
  // Moving from the shared_ptr leaves it null, so a second take returns null; under the lock, two
  // threads cannot both get the lease.
  return std::move(lease_);
}

ForeignHostResult<std::pair<std::string, std::shared_ptr<ForeignHostSessionEntry>>>
ForeignHostSessionRegistry::open_foreign_host_session(std::string_view reference,
                                                      std::shared_ptr<ForeignHostBinding> binding) {
  // The null test has to come first, because valid_identity needs the binding's identity.
  if (!binding || !is_session_identifier(reference) || !valid_identity(binding->identity())) {
    return std::unexpected(identity_mismatch());
  }
  return std::pair{sha256_text(reference),
                   std::make_shared<ForeignHostSessionEntry>(std::move(binding))};
}

ForeignHostResult<void> ForeignHostSessionRegistry::register_foreign_host_session(
    const std::string& key, std::shared_ptr<ForeignHostSessionEntry> entry) {
  // Nothing reopens a closed entry, so one is refused here before it can displace the session
  // registered under the key.
  if (!entry || entry->closed()) return std::unexpected(session_unavailable());
  std::shared_ptr<ForeignHostSessionEntry> previous;
  {
    std::unique_lock lock(mutex_);
    // For a new key, operator[] creates an empty slot, which leaves `previous` null and nothing to
    // close.
    auto& slot = sessions_[key];
    previous = std::move(slot);
    slot = std::move(entry);
  }
  // Closing happens after the map lock is released, so the entry's mutex is not taken inside it.
  // Leases already given out for the old session share this entry and fail once they see the flag.
  if (previous) previous->close();
  return {};
}

void ForeignHostSessionRegistry::close_foreign_host_session(std::string_view reference) {
  if (!is_session_identifier(reference)) return;
  std::shared_ptr<ForeignHostSessionEntry> removed;
  {
    std::unique_lock lock(mutex_);
    auto it = sessions_.find(sha256_text(reference));
    if (it == sessions_.end()) return;
    // Moved out before the erase, so the entry outlives its map node and can be closed after the
    // lock is gone.
    removed = std::move(it->second);
    sessions_.erase(it);
  }
  removed->close();
}

std::optional<ForeignHostIdentityRecord> ForeignHostSessionRegistry::open_session_identity(
    std::string_view reference) {
  if (!is_session_identifier(reference)) return std::nullopt;
  std::shared_ptr<ForeignHostSessionEntry> entry;
  {
    std::shared_lock lock(mutex_);
    auto it = sessions_.find(sha256_text(reference));
    if (it == sessions_.end()) return std::nullopt;
    // Copying the pointer keeps the entry alive if another thread erases it, so the identity can
    // be read without holding the map lock.
    entry = it->second;
  }
  if (!entry || entry->closed() || !entry->binding()) return std::nullopt;
  return entry->binding()->identity();
}

ForeignHostResult<void> ForeignHostSessionRegistry::restore_foreign_host_session(
    std::string_view reference, const ForeignHostIdentityRecord& expected,
    std::shared_ptr<ForeignHostBinding> binding) {
  // `expected` must be well formed itself and equal the binding's identity as a whole, which makes
  // a separate check of the binding's identity needless.
  if (!binding || !is_session_identifier(reference) || !valid_identity(expected) ||
      binding->identity() != expected) {
    return std::unexpected(identity_mismatch());
  }
  return register_foreign_host_session(
      sha256_text(reference), std::make_shared<ForeignHostSessionEntry>(std::move(binding)));
}

ForeignHostResult<std::shared_ptr<ForeignHostLease>>
ForeignHostSessionRegistry::admit_foreign_host_dispatch(const ForeignHostAdmissionRequest& r) {
  // Malformed requests end here, before the map or the verifier is reached. A missing grant digest
  // passes, since whether one is needed depends on the purpose.
  if (!is_session_identifier(r.opaque_reference) || !is_visible_text(r.route) ||
      !is_visible_text(r.workspace_snapshot_ref) ||
      (r.execution_grant_digest && !is_digest_text(*r.execution_grant_digest)) ||
      !valid_purpose(r.purpose)) {
    return std::unexpected(identity_mismatch());
  }
  const std::string key = sha256_text(r.opaque_reference);
  std::shared_ptr<ForeignHostSessionEntry> entry;
  {
    std::shared_lock lock(mutex_);
    auto it = sessions_.find(key);
    // Only presence in the map counts here; the closed flag is read when the lease is used.
    if (it != sessions_.end()) entry = it->second;
  }
  if (!entry) return std::unexpected(session_unavailable());
  if (const auto* d = std::get_if<CatalogDiscoveryPurpose>(&r.purpose)) {
    // Discovery must declare that it makes no tool call and must carry no grant; a grant digest on
    // a discovery request is a mismatch, not ignored.
    if (!d->no_tool_call || r.execution_grant_digest) return std::unexpected(identity_mismatch());
    if (auto ok = verifier_->verify_catalog_discovery(d->connector_id, d->prospective_instance_id,
                                                      d->catalog_method_manifest_digest);
        !ok) {
      return std::unexpected(ok.error());
    }
  } else {
    if (!r.execution_grant_digest) return std::unexpected(grant_required());
    auto current = verifier_->current_grant_digest(std::get<CapabilityExecutionPurpose>(r.purpose),
                                                   *r.execution_grant_digest);
    if (!current) return std::unexpected(current.error());
    // The verifier's answer must equal the request's digest exactly, so a grant that was replaced
    // since the request was built is refused.
    if (*current != *r.execution_grant_digest) return std::unexpected(grant_changed());
  }
  const ForeignHostIdentityRecord identity = entry->binding()->identity();
  // The record hashed below ties the lease to its purpose, session, host identity, route,
  // snapshot, grant and expiry. The session reference enters only as its digest, and a change to
  // any value, key or key order gives another admission digest.
  const std::string purpose_digest = sha256_text(foreign_host_purpose_json(r.purpose));
  std::string record;
  json::Writer w(record);
  w.begin_object();
  w.key("schemaVersion");
  w.uint64(1);
  for (auto [k, v] :
       {std::pair{"purposeDigest", &purpose_digest}, std::pair{"opaqueRefDigest", &key},
        std::pair{"endpointIdentityDigest", &identity.endpoint_identity_digest},
        std::pair{"hostIdentityDigest", &identity.host_identity_digest},
        std::pair{"route", &r.route},
        std::pair{"workspaceSnapshotRef", &r.workspace_snapshot_ref}}) {
    w.key(k);
    w.string(*v);
  }
  w.key("executionGrantDigest");
  if (r.execution_grant_digest) {
    w.string(*r.execution_grant_digest);
  } else {
    // Discovery writes an explicit null, so the record has the same keys for both purposes.
    w.null();
  }
  w.key("expiresAt");
  w.string(format_rfc3339_z(r.expires_at));
  w.end_object();

  auto lease = std::make_shared<ForeignHostLease>();
  lease->admission_digest = sha256_text(record);
  lease->session_key = key;
  lease->route = r.route;
  lease->workspace_snapshot_ref = r.workspace_snapshot_ref;
  lease->purpose = r.purpose;
  lease->execution_grant_digest = r.execution_grant_digest;
  lease->expires_at = r.expires_at;
  // Sharing the entry, not a copy of its state, lets a later close reach this lease. The identity
  // was read above, before this move empties the local pointer.
  lease->entry = std::move(entry);
  // Lets the grant be checked again at use without going back to the registry.
  lease->verifier = verifier_;
  return lease;
}

ForeignHostResult<void> check_foreign_host_lease(ForeignHostLease& lease) {
  if (lease.entry->closed()) return std::unexpected(session_unavailable());
  // Held across the verifier call as well, so two threads with the same lease cannot both find it
  // unconsumed and pass.
  std::lock_guard lock(lease.mutex);
  if (lease.consumed) return std::unexpected(session_unavailable());
  if (std::holds_alternative<CatalogDiscoveryPurpose>(lease.purpose)) {
    lease.consumed = true;
    return {};
  }
  if (!lease.execution_grant_digest) return std::unexpected(grant_required());
  auto current = lease.verifier->current_grant_digest(
      std::get<CapabilityExecutionPurpose>(lease.purpose), *lease.execution_grant_digest);
  if (!current) return std::unexpected(current.error());
  if (*current != *lease.execution_grant_digest) return std::unexpected(grant_changed());
  // Set only once the grant is confirmed; a failed grant check leaves the lease unconsumed.
  lease.consumed = true;
  return {};
}

ForeignHostResult<std::unique_ptr<ForeignHostLineTransport>> open_foreign_host_transport(
    ForeignHostTransportOpener& opener, const ForeignHostLaunchProfile&) {
  // The lease leaves the opener before any check, so a failure further down also uses up the
  // opener, and a retry with it finds null.
  std::shared_ptr<ForeignHostLease> lease = opener.take();
  if (!lease) return std::unexpected(session_unavailable());
  // The comparison is strict: a lease whose expires_at equals the current time has already
  // expired. Admission does not test this, so it is decided here.
  if (!(now() < lease->expires_at)) return std::unexpected(session_unavailable());
  if (auto checked = check_foreign_host_lease(*lease); !checked) {
    return std::unexpected(normalized(checked.error()));
  }
  auto channel = lease->entry->binding()->open_channel();
  if (!channel) return std::unexpected(normalized(channel.error()));
  // The transport's time limit starts now, on the steady clock, which wall clock changes do not
  // move; the lease's expiry does not carry over.
  return std::make_unique<ForeignHostLineTransport>(
      std::move(*channel), std::chrono::steady_clock::now() + kForeignHostTimeLimit);
}

}  // namespace nuvra::domain::foreign_hosts
