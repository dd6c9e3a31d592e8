// Admission of helpers in the refusing state: every setup frame is answered with one of the two
// fixed "error" frames, each client within 5 seconds, the stop signal always heard.
#pragma once

#include <string>
#include <string_view>

#include "session_transport/stop_signal.h"
#include "session_transport/transport.h"

namespace nuvra::sandbox_vm {

inline constexpr std::chrono::seconds kRefusalExchangeLimit{5};

// The fixed frame for one whole received setup frame: "workspace_sandbox_unavailable" when
// decode_setup_frame accepts it, "sandbox_helper_protocol_failed" for every refusal.
std::string fixed_helper_error_frame(std::string_view received_frame);

// One refusal exchange: read the frame, answer it, wait for the client's byte or its close.
// Reads end at the deadline (a time-out) or when `cancel` becomes ready (interrupted).
IoStatus refuse_setup_connection(StreamSocket& client, Deadline deadline,
                                 platform::NativeHandle cancel = platform::kNoHandle);

// The refusing state's accept loop on the service's one pipe instance, until the stop signal.
IoStatus run_refusing_state(PipeInstance& pipe, const StopSignal& stop);

}  // namespace nuvra::sandbox_vm
