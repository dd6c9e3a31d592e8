// Managed model step scopes.
#include "runtime/nuvra_runtime/managed_step_scope.h"

namespace nuvra::runtime::nuvra_runtime {

namespace {

// Keeps the admission and the credential scope of the running model step in two thread-local
// slots. A guard moves the slot's old value into itself and moves it back when destroyed, so
// nested guards must end in reverse order, on the thread that made them.
thread_local std::optional<ModelStepAdmissionScope> t_admission;
thread_local std::optional<ManagedCredentialScope> t_credential;

}  // namespace

ScopedModelStepAdmission::ScopedModelStepAdmission(ModelStepAdmissionScope scope)
    : previous_(std::exchange(t_admission, std::move(scope))) {}
ScopedModelStepAdmission::~ScopedModelStepAdmission() { t_admission = std::move(previous_); }

ScopedManagedCredential::ScopedManagedCredential(ManagedCredentialScope scope)
    : previous_(std::exchange(t_credential, std::move(scope))) {}
ScopedManagedCredential::~ScopedManagedCredential() { t_credential = std::move(previous_); }

bool has_model_step_admission() { return t_admission.has_value(); }

std::optional<ModelStepAdmissionScope> model_step_admission() { return t_admission; }

CancellationHandle model_step_cancellation() {
  // An incomplete scope gives null even if it has a handle, and is_cancelled reads null as not
  // cancelled.
  if (!t_credential || !t_credential->account_id || !t_credential->credential ||
      !t_credential->cancellation) {
    return nullptr;
  }
  return t_credential->cancellation;
}

std::optional<ManagedCredentialScope> managed_credential_scope_snapshot() { return t_credential; }

}  // namespace nuvra::runtime::nuvra_runtime
