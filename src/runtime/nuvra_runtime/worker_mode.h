// The process-wide flag that `runtime serve` sets before its loop starts; model access reads it
// to know that credentials must come from the supervisor.
#pragma once

namespace nuvra::runtime::nuvra_runtime {

// Set once, never cleared.
void set_stdio_worker_mode();
bool is_stdio_worker_mode();

// For tests that run the worker loop inside a test program: sets the flag to `on` and returns
// what it was, so the test can put it back for the tests that follow in the same process.
bool exchange_stdio_worker_mode_for_testing(bool on);

}  // namespace nuvra::runtime::nuvra_runtime
