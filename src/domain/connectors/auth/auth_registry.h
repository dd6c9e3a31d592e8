// The connection auth registry: which file belongs to the current account scope, how it is
// read (and a registry from before account scoping moved into the account's file), the lock,
// the save, and the rules every operation shares: the token state, expiry, the access-token
// sweep, the proactive refresh test and the secret read of a refresh.
//
// Every change is lock -> load -> change -> save. The lock is the process-wide mutex and then a
// lock file beside the registry, so writers in the desktop program, `nuvra` and `tavrel` do not
// lose each other's updates. Other names: get_or_insert_connection_auth_state
// (ensure_connection_auth_state), retained_lifecycle_state (connection_token_state),
// timestamp_has_passed (is_timestamp_expired).
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/connectors/auth/auth_records.h"
#include "platform/locked_file.h"
#include "utils/error.h"
#include "utils/poison_mutex.h"
#include "utils/time.h"

namespace nuvra::domain::connectors::auth {

inline constexpr std::string_view kRegistryLockPoisoned = "connection auth registry lock poisoned";

struct ConnectionAuthRegistryLocation {
  std::filesystem::path path;
  // Only for an account scope: the account id exactly as the settings hold it.
  std::optional<std::string> account_id;
};

// A verified cloud account's own file under "accounts"; "local-after-cloud.json" on a machine
// that was ever linked; else "registry.json". Never fails.
ConnectionAuthRegistryLocation resolve_connection_auth_registry_path();
// A missing file reads as a new document (nothing is written).
Result<ConnectionAuthRegistry> load_connection_auth_registry(
    const ConnectionAuthRegistryLocation& location);
Result<ConnectionAuthRegistry> load_current_connection_auth_registry();

class ConnectionAuthRegistryGuard {
 public:
  ConnectionAuthRegistryGuard(PoisonMutex::Guard process, platform::LockedFile file)
      : process_(std::move(process)), file_(std::move(file)) {}

 private:
  PoisonMutex::Guard process_;
  platform::LockedFile file_;
};
// Waits for the process mutex, then for the lock file of the connection auth folder.
Result<ConnectionAuthRegistryGuard> lock_connection_auth_registry();

// What a read that finds no registry file does before reading: the newest backup a save left
// between its two renames is moved back, unless a registry file is there by then.
void restore_interrupted_registry_swap(const std::filesystem::path& path);

// Pretty text to "<path>.tmp-<uuid>", swapped in through "<stem>.<uuid>.bak".
Status save_connection_auth_registry(const std::filesystem::path& path,
                                     const ConnectionAuthRegistry& registry);

ConnectionAuthState default_connection_auth_state(std::string_view instance_id,
                                                  std::string_view connector_id,
                                                  std::string_view auth_kind,
                                                  std::string updated_at);
ConnectionAuthState& ensure_connection_auth_state(
    std::map<std::string, ConnectionAuthState>& connections, std::string_view instance_id,
    std::string_view connector_id, std::string_view auth_kind);

// Connected or token_expired: what an authorization that stays in force is.
ConnectionLifecycleState connection_token_state(const ConnectionAuthState& state);
// Absent or unreadable text is not expired; else expired once now is at or after it.
bool is_timestamp_expired(const std::optional<std::string>& timestamp);

// Connected entries whose access token expired become token_expired; written only when one did.
Result<std::size_t> mark_expired_connection_tokens(const ConnectionAuthRegistryLocation& location);
// The same sweep, answering the registry as it left it: a reader that would load the file right
// after the sweep reads it once.
Result<ConnectionAuthRegistry> load_connection_auth_registry_after_sweep(
    const ConnectionAuthRegistryLocation& location);

bool is_connection_refresh_due(const ConnectionAuthState& state,
                               const std::vector<ConnectionPendingOAuthSession>& pending,
                               Timestamp now);

// The secret under the entry's generation; once more under the one before when the first read
// fails its integrity check while a refresh is on its way.
Result<std::optional<ConnectionSecretValue>> read_connection_secret_for_refresh(
    const ConnectionAuthState& state, const ConnectionSecretRef& ref);

// The connection vault bound to an instance and generation; errors are the vault's code.
Result<std::optional<ConnectionSecretValue>> read_connection_secret(std::string_view instance_id,
                                                                    std::uint64_t generation,
                                                                    const ConnectionSecretRef& ref);
Result<ConnectionSecretRef> store_connection_secret(std::string_view instance_id,
                                                    std::uint64_t generation,
                                                    const ConnectionSecretValue& value);
Status delete_connection_secret(const ConnectionSecretRef& ref);

}  // namespace nuvra::domain::connectors::auth
