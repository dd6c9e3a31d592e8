// The owner lock is re-entrant within a thread, so a check inside another check holds.
#include "runtime/nuvra_runtime/managed_admission.h"

#include "platform/override.h"
#include "runtime/nuvra_runtime/managed_credentials.h"
#include "runtime/nuvra_runtime/model_http.h"
#include "storage/cloud_auth_lock.h"

namespace nuvra::runtime::nuvra_runtime {

CloudAccountSettings load_cloud_account_config() {
  static const CloudAccountSource kNoAccount;
  return platform::current_or<const CloudAccountSource>(kNoAccount).load();
}

Status with_managed_admission(std::string_view expected_generation,
                              const std::function<Status()>& action) {
  auto lock = storage::acquire_cloud_auth_owner_lock();
  if (!lock) return fail(std::string(kStepAdmissionFailed));
  const CloudAccountSettings account = load_cloud_account_config();
  if (expected_generation.empty() || !account.verified ||
      account.access_status == "device_revoked" ||
      account.owner_login_generation != expected_generation) {
    return fail(std::string(kStepAdmissionFailed));
  }
  return action ? action() : Status();
}

bool is_velkora_provider(const TextModelRoute& route) {
  return route.provider_id == kManagedProvider || route.connection_id == kManagedConnection;
}

Status managed_request_gate(const TextModelRoute& route) {
  if (is_cancelled(route.cancellation)) return fail(std::string(kModelRequestCancelled));
  if (!is_velkora_provider(route)) return {};
  if (!route.managed_credential || route.managed_credential->owner_login_generation.empty()) {
    return fail(std::string(kManagedCredentialUnavailable));
  }
  Status admitted =
      with_managed_admission(route.managed_credential->owner_login_generation, [&]() -> Status {
        if (is_cancelled(route.cancellation)) return fail(std::string(kModelRequestCancelled));
        return {};
      });
  if (!admitted && admitted.error().text() != kModelRequestCancelled) {
    return fail(std::string(kManagedCredentialUnavailable));
  }
  return admitted;
}

}  // namespace nuvra::runtime::nuvra_runtime
