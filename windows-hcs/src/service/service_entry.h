// The program entry of NuvraSandboxVMService and its modes: the two probes, the helper mode,
// and the service itself (control handler, start-up steps, serving or refusing, final status),
// with the protection of its journal files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service_manager.h"
#include "session_transport/stop_signal.h"
#include "session_transport/transport.h"

namespace nuvra::sandbox_vm {

// The process's exit status; `args` start with the program path.
int sandbox_service_entry(const std::vector<std::string>& args);

// The service main; returns once the service has stopped.
void run_sandbox_service(const std::vector<std::string>& args);

// 0 for stop, shutdown and interrogate (the first two set the stop signal), 120 otherwise.
std::uint32_t handle_service_control(std::uint32_t control, StopSignal& stop);

IoStatus accept_service_connections(std::string_view owner_sid, bool serving,
                                    const platform::ServiceStatusHandle& status,
                                    const StopSignal& stop);

IoStatus secure_service_journals(std::string_view owner_sid);

}  // namespace nuvra::sandbox_vm
