// The stdio worker flag.
#include "runtime/nuvra_runtime/worker_mode.h"

#include <atomic>

namespace nuvra::runtime::nuvra_runtime {
namespace {

// Holds one process-wide atomic flag behind three small functions, so any thread may set, read or
// swap it without a lock of its own.
std::atomic<bool> g_stdio_worker{false};

}  // namespace

void set_stdio_worker_mode() { g_stdio_worker.exchange(true, std::memory_order_seq_cst); }

bool is_stdio_worker_mode() { return g_stdio_worker.load(std::memory_order_seq_cst); }

bool exchange_stdio_worker_mode_for_testing(bool on) {
  return g_stdio_worker.exchange(on, std::memory_order_seq_cst);
}

}  // namespace nuvra::runtime::nuvra_runtime
