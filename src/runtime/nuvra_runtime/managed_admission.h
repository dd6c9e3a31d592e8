// Managed admission: right before a managed (cloud gateway) action, the cloud account on disk
// is checked again under the cloud-auth owner lock, so work set up for one account never runs
// for another, a signed-out one or a revoked device. Also the gate of every request send on a
// gateway route.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "runtime/nuvra_runtime/text_model_types.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::runtime::nuvra_runtime {

inline constexpr std::string_view kStepAdmissionFailed = "cloud_model_step_admission_failed";
inline constexpr std::string_view kManagedProvider = "velkora";
inline constexpr std::string_view kManagedConnection = "ai-provider:velkora";

// The cloud account settings as admission reads them.
struct CloudAccountSettings {
  bool signed_in = false;
  std::string account_id;
  std::string owner_login_generation;
  bool verified = false;
  // "device_revoked" once the product cloud revoked this device.
  std::string access_status;
};

// The cloud account subsystem answers it; until that subsystem is built no account is ever
// signed in, so every managed step and request is refused and none reports success. Tests
// install a replacement with platform::ScopedOverride<const CloudAccountSource>.
class CloudAccountSource {
 public:
  virtual ~CloudAccountSource() = default;
  virtual CloudAccountSettings load() const { return {}; }
  // Saves the stored record once as it stands, so a verified record an earlier release wrote
  // without an owner login generation gets a new one. Called under the owner lock.
  virtual Status assign_owner_login_generation() const {
    return fail(std::string(kStepAdmissionFailed));
  }
};
// The settings in use; defaults (signed out) when nothing is known. Never fails.
CloudAccountSettings load_cloud_account_config();

// The account side of a cloud model step, under the owner lock: the signed-in record with its
// owner login generation (a verified record without one is saved once so it gets one). A lock
// failure's text stays; a record that is not verified or whose device was revoked is
// "cloud_model_step_admission_failed", a save failure's text stays.
Result<CloudAccountSettings> admit_runtime_step();

// The account flag that admits a step: verified (the sign-in was confirmed), or signed in
// (verified and holding a credential).
enum class AdmittingFlag { kVerified, kSignedIn };

// Runs `action` under the owner lock when the expected owner login generation is not empty and
// the account, in this order, has the admitting flag, is not revoked and is of that
// generation; else "cloud_model_step_admission_failed" and the action does not run. The lock
// is released before this returns.
Status with_managed_admission(std::string_view expected_generation,
                              const std::function<Status()>& action,
                              AdmittingFlag flag = AdmittingFlag::kVerified);

// A step done as the signed-in cloud account that owns the request (`owner_id`, its sign-in):
// the admission above with the signed-in flag, then the cancellation (set: "Nuvra Runtime
// model request cancelled"), then `step`, all under the owner lock.
Status run_as_cloud_owner(std::string_view owner_id, const CancellationHandle& cancel,
                          const std::function<Status()>& step);

// Provider "velkora" or connection "ai-provider:velkora".
bool is_velkora_provider(const TextModelRoute& route);

// The admission of a gateway route right before its request is sent (and after managed
// credentials were applied to it); a route of any other provider passes without the lock.
// Refusals become "cloud_managed_credential_unavailable"; the cancellation text stays.
Status managed_request_gate(const TextModelRoute& route);

// The payer of the signed-in cloud account, "payer.json" of the state folder's "cloud" folder.
struct StoredPayer {
  std::string account_id;
  std::string organization_id;
  friend bool operator==(const StoredPayer&, const StoredPayer&) = default;
};
NUVRA_RECORD(StoredPayer, "StoredPayer", field("accountId", &T::account_id),
             field("organizationId", &T::organization_id))

// The payer organization that product-cloud requests name ("X-Nuvra-Company"): the stored
// payer (read once per process) when it belongs to the signed-in account; else nothing.
std::optional<std::string> current_payer_organization_id();
// "org_", 12 to 84 bytes, the rest ASCII letters, digits, "_" or "-".
bool is_valid_payer_organization_id(std::string_view id);
// The next read goes back to the file (after the payer was set or cleared).
void forget_stored_payer();

// A model entry of the AI configuration, as the gateway test reads it.
struct ConfiguredModelEntry {
  std::string provider_id;
  std::string model_id;
  // A reference that may hold "provider/model".
  std::string name;
  std::optional<std::string> connection_id;
  std::optional<std::string> resource_id;
};
struct ManagedGatewayConfig {
  // The provider models first, then the second list, as the configuration holds them.
  std::vector<ConfiguredModelEntry> entries;
  std::optional<std::string> default_model_ref;
};
// Whether an agent request is bound to the managed gateway: its run envelope's model route
// binding decides when an entry matches it; otherwise (not for an optional step) the default
// model reference's provider does. Never fails.
bool request_targets_managed_gateway(const ManagedGatewayConfig& config,
                                     const boost::json::value& params, bool optional_step);

}  // namespace nuvra::runtime::nuvra_runtime
