// The process-wide flag that `runtime serve` sets before its loop starts; model access reads it
// to know that credentials must come from the supervisor.
#pragma once

namespace nuvra::runtime::nuvra_runtime {

// Set once, never cleared.
void set_stdio_worker_mode();
bool is_stdio_worker_mode();

}  // namespace nuvra::runtime::nuvra_runtime
