// The per-thread scopes of a managed model step: the cloud account the step was admitted for,
// and the managed credential and cancellation handle it runs with. The code that runs a step
// sets them for its duration; the readers here never change them.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace nuvra::runtime::nuvra_runtime {

using CancellationHandle = std::shared_ptr<std::atomic<bool>>;

struct ModelStepAdmissionScope {
  std::string expected_account_id;
};

struct ManagedCredentialScope {
  std::optional<std::string> account_id;
  std::optional<std::pair<std::string, std::string>> credential;
  CancellationHandle cancellation;
  // In the runtime worker: the prompt's session key and run id, which a credential request
  // to the supervisor carries.
  std::string session_key;
  std::string run_id;
};

// Sets a scope on this thread for the object's lifetime and restores the previous one after.
class ScopedModelStepAdmission {
 public:
  explicit ScopedModelStepAdmission(ModelStepAdmissionScope scope);
  ~ScopedModelStepAdmission();
  ScopedModelStepAdmission(const ScopedModelStepAdmission&) = delete;
  ScopedModelStepAdmission& operator=(const ScopedModelStepAdmission&) = delete;

 private:
  std::optional<ModelStepAdmissionScope> previous_;
};

class ScopedManagedCredential {
 public:
  explicit ScopedManagedCredential(ManagedCredentialScope scope);
  ~ScopedManagedCredential();
  ScopedManagedCredential(const ScopedManagedCredential&) = delete;
  ScopedManagedCredential& operator=(const ScopedManagedCredential&) = delete;

 private:
  std::optional<ManagedCredentialScope> previous_;
};

bool has_model_step_admission();
std::optional<ModelStepAdmissionScope> model_step_admission();
// The handle when the scope has an account, a credential and a handle.
CancellationHandle model_step_cancellation();
std::optional<ManagedCredentialScope> managed_credential_scope_snapshot();

}  // namespace nuvra::runtime::nuvra_runtime
