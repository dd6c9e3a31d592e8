// The live foreign host sessions of a process and the admission of every dispatch to one: a
// session is registered under the digest of its reference; a dispatch is admitted only for a
// registered session, a well-formed request and a purpose the admission verifier accepts, and
// gets a one-shot lease that opens exactly one line transport before it expires.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/foreign_hosts/foreign_host_transport.h"
#include "utils/record.h"
#include "utils/time.h"

namespace nuvra::domain::foreign_hosts {

// 1 to 240 bytes of A-Z a-z 0-9 - . : _.
bool is_session_identifier(std::string_view text);
// 1 to 240 bytes, each 33 to 126.
bool is_visible_text(std::string_view text);
// "sha256:" and 64 lower-case hexadecimal digits.
bool is_digest_text(std::string_view text);

struct CatalogDiscoveryPurpose {
  std::string connector_id;
  std::string prospective_instance_id;
  std::string catalog_method_manifest_digest;
  bool no_tool_call = true;
};

struct CapabilityExecutionPurpose {
  std::string connector_id;
  std::string connection_instance_id;
  std::string resource_id;
  std::string grant_id;
  std::string grant_digest;
  std::string catalog_digest;
  std::string tool_schema_digest;
};

using ForeignHostDispatchPurpose =
    std::variant<CatalogDiscoveryPurpose, CapabilityExecutionPurpose>;

// The compact JSON form: {"CatalogDiscovery": {...}} or {"CapabilityExecution": {...}}.
std::string foreign_host_purpose_json(const ForeignHostDispatchPurpose& purpose);

// What one execution on a foreign host is bound to, hashed to name the binding.
struct ForeignHostExecutionBinding {
  std::uint8_t schema_version = 1;
  std::string purpose_digest;
  std::string opaque_ref_digest;
  std::string endpoint_identity_digest;
  std::string host_identity_digest;
  std::string run_id;
  std::string workspace_snapshot_ref;
  std::optional<std::string> execution_grant_digest;
  std::string expires_at;
};
NUVRA_RECORD(ForeignHostExecutionBinding, "ForeignHostExecutionBinding",
             field("schemaVersion", &T::schema_version),
             field("purposeDigest", &T::purpose_digest),
             field("opaqueRefDigest", &T::opaque_ref_digest),
             field("endpointIdentityDigest", &T::endpoint_identity_digest),
             field("hostIdentityDigest", &T::host_identity_digest), field("runId", &T::run_id),
             field("workspaceSnapshotRef", &T::workspace_snapshot_ref),
             field("executionGrantDigest", &T::execution_grant_digest),
             field("expiresAt", &T::expires_at))

// "sha256:<hex>" of the binding's compact JSON in its key order, schemaVersion always 1.
std::string foreign_host_execution_binding_digest(ForeignHostExecutionBinding binding);

struct ForeignHostAdmissionRequest {
  std::string opaque_reference;
  std::string route;
  std::string workspace_snapshot_ref;
  ForeignHostDispatchPurpose purpose;
  std::optional<std::string> execution_grant_digest;
  Timestamp expires_at;
};

class ForeignHostAdmissionVerifier {
 public:
  virtual ~ForeignHostAdmissionVerifier() = default;
  virtual ForeignHostResult<void> verify_catalog_discovery(
      std::string_view connector_id, std::string_view prospective_instance_id,
      std::string_view catalog_method_manifest_digest) = 0;
  // The grant digest under which the execution is allowed now.
  virtual ForeignHostResult<std::string> current_grant_digest(
      const CapabilityExecutionPurpose& purpose, std::string_view pinned_grant_digest) = 0;
};

class ForeignHostSessionEntry {
 public:
  explicit ForeignHostSessionEntry(std::shared_ptr<ForeignHostBinding> binding)
      : binding_(std::move(binding)) {}
  const std::shared_ptr<ForeignHostBinding>& binding() const { return binding_; }
  bool closed() const;
  void close();

 private:
  std::shared_ptr<ForeignHostBinding> binding_;
  mutable std::mutex mutex_;
  bool closed_ = false;
};

struct ForeignHostLease {
  std::string admission_digest;
  std::string session_key;
  std::string route;
  std::string workspace_snapshot_ref;
  ForeignHostDispatchPurpose purpose;
  std::optional<std::string> execution_grant_digest;
  Timestamp expires_at;
  std::shared_ptr<ForeignHostSessionEntry> entry;
  std::shared_ptr<ForeignHostAdmissionVerifier> verifier;
  std::mutex mutex;
  bool consumed = false;
};

// Holds one lease and gives it away once.
class ForeignHostTransportOpener {
 public:
  explicit ForeignHostTransportOpener(std::shared_ptr<ForeignHostLease> lease)
      : lease_(std::move(lease)) {}
  std::shared_ptr<ForeignHostLease> take();

 private:
  std::mutex mutex_;
  std::shared_ptr<ForeignHostLease> lease_;
};

// The launch profile a lease's holder hands over; the opener does not read it.
struct ForeignHostLaunchProfile {
  std::string profile_id;
  std::string workspace_profile_id;
  std::uint32_t revision = 0;
  std::string description;
  std::string capability_scope;
  std::vector<std::string> workspace_refs;
  std::string command_policy;
  std::vector<std::string> allowed_hosts;
  std::vector<std::string> secret_refs;
  std::string artifact_staging_ref;
  std::vector<std::string> output_media_types;
  std::uint32_t max_artifacts = 0;
  std::uint64_t max_artifact_bytes = 0;
  std::uint32_t timeout_ms = 0;
  std::uint32_t max_retries = 0;
  std::uint32_t max_line_bytes = 0;
  bool network = false;
  bool writes = false;
  bool read_only = true;
  std::string workspace_snapshot_ref;
  std::optional<std::string> parent_profile;
};

class ForeignHostSessionRegistry {
 public:
  explicit ForeignHostSessionRegistry(std::shared_ptr<ForeignHostAdmissionVerifier> verifier)
      : verifier_(std::move(verifier)) {}

  // The key (sha256_text of the reference) and a new open entry; the map is not touched.
  ForeignHostResult<std::pair<std::string, std::shared_ptr<ForeignHostSessionEntry>>>
  open_foreign_host_session(std::string_view reference,
                            std::shared_ptr<ForeignHostBinding> binding);
  // A previous entry under the key is replaced and closed.
  ForeignHostResult<void> register_foreign_host_session(
      const std::string& key, std::shared_ptr<ForeignHostSessionEntry> entry);
  // Never fails; an invalid reference or a missing entry does nothing.
  void close_foreign_host_session(std::string_view reference);
  // The host identity of the open session registered under `reference`, if there is one.
  std::optional<ForeignHostIdentityRecord> open_session_identity(std::string_view reference);
  ForeignHostResult<void> restore_foreign_host_session(std::string_view reference,
                                                       const ForeignHostIdentityRecord& expected,
                                                       std::shared_ptr<ForeignHostBinding> binding);
  ForeignHostResult<std::shared_ptr<ForeignHostLease>> admit_foreign_host_dispatch(
      const ForeignHostAdmissionRequest& request);

 private:
  std::shared_ptr<ForeignHostAdmissionVerifier> verifier_;
  std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<ForeignHostSessionEntry>> sessions_;
};

// Consumes a discovery lease; re-checks an execution lease's grant.
ForeignHostResult<void> check_foreign_host_lease(ForeignHostLease& lease);

// Opens the one transport of the opener's lease: before it expires, on an open session.
ForeignHostResult<std::unique_ptr<ForeignHostLineTransport>> open_foreign_host_transport(
    ForeignHostTransportOpener& opener, const ForeignHostLaunchProfile& profile);

}  // namespace nuvra::domain::foreign_hosts
