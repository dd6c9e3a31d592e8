// Thread-local run slots and the stdio worker flag.
#include "runtime/nuvra_runtime/run_context.h"

#include <atomic>
#include <utility>

namespace nuvra::runtime::nuvra_runtime {
namespace {

// A new thread starts with both slots empty; a context set on one thread is not seen by another.
thread_local std::optional<ManagedCredentialContext> t_credential_context;
thread_local std::optional<std::string> t_managed_admission;
std::atomic<bool> g_stdio_worker{false};

}  // namespace

// Returns the slot's former content, which the caller hands to restore_credential_context on the
// same thread so that nested runs unwind in order. An empty former value empties the slot again.
std::optional<ManagedCredentialContext> set_credential_context(ManagedCredentialContext context) {
  return std::exchange(t_credential_context, std::move(context));
}

void restore_credential_context(std::optional<ManagedCredentialContext> previous) {
  t_credential_context = std::move(previous);
}

// Passing nullopt clears the slot for a while, and the returned value brings it back.
std::optional<std::string> set_managed_admission(std::optional<std::string> owner) {
  return std::exchange(t_managed_admission, std::move(owner));
}

void restore_managed_admission(std::optional<std::string> previous) {
  t_managed_admission = std::move(previous);
}

std::optional<ManagedCredentialContext> current_credential_context() {
  return t_credential_context;
}

std::optional<RunCancellation> current_run_cancellation() {
  if (!t_credential_context) return std::nullopt;
  return t_credential_context->cancellation;
}

bool managed_admission_is_set() { return t_managed_admission.has_value(); }

// Unlike the slots, this flag holds for the whole process, and nothing here turns it off again.
void set_stdio_worker_mode() { g_stdio_worker.exchange(true, std::memory_order_seq_cst); }

bool is_stdio_worker_mode() { return g_stdio_worker.load(std::memory_order_seq_cst); }

}  // namespace nuvra::runtime::nuvra_runtime
