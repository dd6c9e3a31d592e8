// The two per-thread slots of a prompt run that model access reads while it works on that
// thread: the managed credential context and the managed admission owner.
#pragma once

#include <optional>
#include <string>

#include "runtime/nuvra_runtime/run_cancellation.h"

namespace nuvra::runtime::nuvra_runtime {

struct ManagedCredentialContext {
  std::optional<std::string> credential_owner;
  std::string session_key;
  std::string run_id;
  RunCancellation cancellation;
};

// Each setter installs a value on the calling thread and returns the previous one, which the
// matching restore puts back when the run ends.
std::optional<ManagedCredentialContext> set_credential_context(ManagedCredentialContext context);
void restore_credential_context(std::optional<ManagedCredentialContext> previous);
std::optional<std::string> set_managed_admission(std::optional<std::string> owner);
void restore_managed_admission(std::optional<std::string> previous);

std::optional<ManagedCredentialContext> current_credential_context();
std::optional<RunCancellation> current_run_cancellation();
bool managed_admission_is_set();

// The process-wide flag that `runtime serve` sets before its loop starts; never cleared.
void set_stdio_worker_mode();
bool is_stdio_worker_mode();

}  // namespace nuvra::runtime::nuvra_runtime
