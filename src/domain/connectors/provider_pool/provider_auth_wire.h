// The provider sign-in state's enumerations as the plain texts its stored rows hold: the auth
// kind, the lifecycle state and the runtime projection state, and the conversion of a list of
// records into rows that stops at the first value without a text.
#pragma once

#include <string>
#include <vector>

#include "runtime/nuvra_runtime/provider_auth_registry.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::connectors::provider_pool {

using runtime::nuvra_runtime::ProviderAuthMode;
using runtime::nuvra_runtime::ProviderLifecycleState;

// Whether a provider's models reach the runtime.
enum class ProviderRuntimeProjectionState {
  kNeedsLogin,
  kPending,
  kConnected,
  kTokenExpired,
  kProviderUnavailable,
  kProjectionFailed,
  kError,
};
NUVRA_STRING_ENUM(ProviderRuntimeProjectionState, "ProviderRuntimeProjectionState",
                  value(ProviderRuntimeProjectionState::kNeedsLogin, "needs_login"),
                  value(ProviderRuntimeProjectionState::kPending, "pending"),
                  value(ProviderRuntimeProjectionState::kConnected, "connected"),
                  value(ProviderRuntimeProjectionState::kTokenExpired, "token_expired"),
                  value(ProviderRuntimeProjectionState::kProviderUnavailable,
                        "provider_unavailable"),
                  value(ProviderRuntimeProjectionState::kProjectionFailed, "projection_failed"),
                  value(ProviderRuntimeProjectionState::kError, "error"))

// The enumeration's serialised name; "provider auth enum 未序列化为字符串" when it is not a
// text, "序列化 provider auth enum 失败: {cause}" when it cannot be serialised.
Result<std::string> provider_auth_enum_wire_text(ProviderAuthMode value);
Result<std::string> provider_auth_enum_wire_text(ProviderLifecycleState value);
Result<std::string> provider_auth_enum_wire_text(ProviderRuntimeProjectionState value);

struct ProviderAuthStateRecord {
  std::string provider_id;
  ProviderAuthMode auth_kind = ProviderAuthMode::kApiKey;          // the kind signed in with
  ProviderAuthMode default_auth_kind = ProviderAuthMode::kApiKey;  // the kind offered first
  ProviderLifecycleState lifecycle_state = ProviderLifecycleState::kDisconnected;
  ProviderRuntimeProjectionState projection_state = ProviderRuntimeProjectionState::kNeedsLogin;
};
struct ProviderAuthStateRow {
  std::string provider_id;
  std::string auth_kind;
  std::string default_auth_kind;
  std::string lifecycle_state;
  std::string projection_state;
  friend bool operator==(const ProviderAuthStateRow&, const ProviderAuthStateRow&) = default;
};
// Every record in order, or the first error (and no rows).
Result<std::vector<ProviderAuthStateRow>> provider_auth_state_rows(
    const std::vector<ProviderAuthStateRecord>& records);

}  // namespace nuvra::domain::connectors::provider_pool
