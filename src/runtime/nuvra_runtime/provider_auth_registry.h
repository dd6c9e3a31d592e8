// The provider auth registry: the one document (state/provider-auth/registry.json) that
// records each sign-in provider's state, model catalog, projection and pending sign-in
// sessions, shared by every process of the data directory through a lock file beside it and
// a revision check on every whole-document save. Secrets live in the vault; the registry only
// holds references to them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::runtime::nuvra_runtime {

struct ProviderSecretRef {
  std::string id;
  std::string created_at;
  friend bool operator==(const ProviderSecretRef&, const ProviderSecretRef&) = default;
};
NUVRA_RECORD(ProviderSecretRef, "ProviderSecretRef", field("id", &T::id),
             field("createdAt", &T::created_at))

struct ProviderAuthSnapshot {
  std::optional<std::string> account_email;
  std::optional<std::string> account_label;
  std::optional<std::string> connected_at;
  std::optional<std::string> expires_at;
  std::optional<ProviderSecretRef> secret_ref;
  std::optional<std::string> base_url;
  std::optional<std::string> last_error;
};
NUVRA_RECORD(ProviderAuthSnapshot, "ProviderAuthSnapshot", field("accountEmail", &T::account_email),
             field("accountLabel", &T::account_label), field("connectedAt", &T::connected_at),
             field("expiresAt", &T::expires_at), field("secretRef", &T::secret_ref),
             field("baseUrl", &T::base_url), field("lastError", &T::last_error))

// How a provider is signed in. "o_auth" is read as "oauth" and written as "oauth".
enum class ProviderAuthMode { kApiKey, kOauth };
NUVRA_STRING_ENUM(ProviderAuthMode, "ProviderAuthMode", value(ProviderAuthMode::kApiKey, "api_key"),
                  value(ProviderAuthMode::kOauth, "oauth"),
                  value(ProviderAuthMode::kOauth, "o_auth"))

// Where a provider's sign-in stands.
enum class ProviderLifecycleState {
  kDisconnected,
  kPending,
  kExchanging,
  kConnected,
  kRefreshing,
  kTokenExpired,
  kError,
};
NUVRA_STRING_ENUM(ProviderLifecycleState, "ProviderLifecycleState",
                  value(ProviderLifecycleState::kDisconnected, "disconnected"),
                  value(ProviderLifecycleState::kPending, "pending"),
                  value(ProviderLifecycleState::kExchanging, "exchanging"),
                  value(ProviderLifecycleState::kConnected, "connected"),
                  value(ProviderLifecycleState::kRefreshing, "refreshing"),
                  value(ProviderLifecycleState::kTokenExpired, "token_expired"),
                  value(ProviderLifecycleState::kError, "error"))

// How messages show a state: "Disconnected", "TokenExpired", ...
std::string_view provider_lifecycle_display_name(ProviderLifecycleState state);

enum class ProviderCatalogSyncState { kIdle, kSynced, kError };
NUVRA_STRING_ENUM(ProviderCatalogSyncState, "ProviderCatalogSyncState",
                  value(ProviderCatalogSyncState::kIdle, "idle"),
                  value(ProviderCatalogSyncState::kSynced, "synced"),
                  value(ProviderCatalogSyncState::kError, "error"))

struct ProviderModelCatalogSnapshot {
  std::vector<boost::json::value> models;
  std::optional<std::string> last_synced_at;
  std::optional<std::string> last_error;
  std::optional<ProviderCatalogSyncState> sync_state;
};
NUVRA_RECORD(ProviderModelCatalogSnapshot, "ProviderModelCatalogSnapshot",
             field("models", &T::models).defaulted(), field("lastSyncedAt", &T::last_synced_at),
             field("lastError", &T::last_error), field("syncState", &T::sync_state).defaulted())

struct ProviderProjectionState {
  bool openclaw_projected = false;
  std::optional<std::string> last_projected_at;
  std::optional<std::string> last_projection_hash;
  std::uint64_t projected_model_count = 0;
  std::optional<std::string> last_projection_error;
};
NUVRA_RECORD(ProviderProjectionState, "ProviderProjectionState",
             field("openclawProjected", &T::openclaw_projected),
             field("lastProjectedAt", &T::last_projected_at),
             field("lastProjectionHash", &T::last_projection_hash),
             field("projectedModelCount", &T::projected_model_count),
             field("lastProjectionError", &T::last_projection_error))

struct ProviderCapabilityState {
  std::string provider_id;
  ProviderAuthMode auth_mode = ProviderAuthMode::kApiKey;
  ProviderLifecycleState lifecycle_state = ProviderLifecycleState::kDisconnected;
  std::uint64_t generation = 0;
  std::optional<ProviderAuthSnapshot> auth;
  ProviderModelCatalogSnapshot model_catalog;
  ProviderProjectionState projection;
  std::string updated_at;
};
NUVRA_RECORD(ProviderCapabilityState, "ProviderCapabilityState",
             field("providerId", &T::provider_id), field("authMode", &T::auth_mode),
             field("lifecycleState", &T::lifecycle_state), field("generation", &T::generation),
             field("auth", &T::auth), field("modelCatalog", &T::model_catalog).defaulted(),
             field("projection", &T::projection).defaulted(), field("updatedAt", &T::updated_at))

// A provider's first state: oauth, disconnected, generation 0, no auth, an empty catalogue and
// nothing projected.
ProviderCapabilityState new_provider_capability_state(std::string_view provider_id,
                                                      std::string updated_at);

struct ProviderPendingSession {
  std::string session_id;
  std::string provider_id;
  std::string state_nonce;
  std::optional<std::string> pkce_verifier;
  std::optional<boost::json::value> context;
  std::uint64_t generation = 0;
  std::string started_at;
  std::string expires_at;
};
NUVRA_RECORD(ProviderPendingSession, "ProviderPendingSession", field("sessionId", &T::session_id),
             field("providerId", &T::provider_id), field("stateNonce", &T::state_nonce),
             field("pkceVerifier", &T::pkce_verifier), field("context", &T::context),
             field("generation", &T::generation), field("startedAt", &T::started_at),
             field("expiresAt", &T::expires_at))

struct ProviderAuthRegistry {
  std::uint32_t version = 1;
  std::uint64_t revision = 0;
  std::map<std::string, ProviderCapabilityState> providers;
  std::vector<ProviderPendingSession> pending_sessions;
};
NUVRA_RECORD(ProviderAuthRegistry, "ProviderAuthRegistry",
             field("version", &T::version).defaulted(), field("revision", &T::revision).defaulted(),
             field("providers", &T::providers).defaulted(),
             field("pendingSessions", &T::pending_sessions).defaulted())

// state/provider-auth/registry.json of the data directory.
std::filesystem::path provider_auth_registry_path();

// Without locking: the default document when there is no file (nothing is created).
Result<ProviderAuthRegistry> read_provider_auth_registry(const std::filesystem::path& path);
// Without locking; replaced through a temporary file so that a crash mid-write leaves the old
// document, never one that no longer parses.
Status write_provider_auth_registry(const std::filesystem::path& path,
                                    const ProviderAuthRegistry& registry);

// Shared lock, read, unlock: how every reader of the system reads the registry.
Result<ProviderAuthRegistry> read_provider_auth_registry_locked(const std::filesystem::path& path);
// The revision-checked save of a whole working copy.
Status save_provider_auth_registry(const std::filesystem::path& path,
                                   const ProviderAuthRegistry& registry);
// The generation-checked commit of one provider's state and sessions; false (nothing written)
// when the stored generation is not `expected_generation`.
Result<bool> update_provider_auth_registry(const std::filesystem::path& path,
                                           const ProviderAuthRegistry& working,
                                           std::string_view provider_id,
                                           std::uint64_t expected_generation);

// Connected states whose access token expired at or before now become token_expired, and so do
// states left refreshing for kStaleRefreshAge or more; saved with the revision check when
// anything changed. The number changed.
inline constexpr std::chrono::minutes kStaleRefreshAge{2};
Result<std::size_t> expire_stale_provider_auth_entries(const std::filesystem::path& path);
// The same expiry, giving back the registry as it stands after it: one locked read for a caller
// that expires and then reads.
Result<ProviderAuthRegistry> read_expired_provider_auth_registry(
    const std::filesystem::path& path);

}  // namespace nuvra::runtime::nuvra_runtime
