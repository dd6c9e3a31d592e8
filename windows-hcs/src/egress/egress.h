// The egress pipe: the desktop process named in "egress_socket_path" receives the VM's egress
// listener itself (a duplicated socket and its 628-byte protocol record) and answers 1.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/hyperv_socket.h"
#include "session_transport/transport.h"

namespace nuvra::sandbox_vm {

struct EgressEndpoint {
  std::uint32_t process_id = 0;
  // "\\.\pipe\NuvraSandboxEgress-<pid>-<32 hex digits>".
  std::string pipe_name;
  friend bool operator==(const EgressEndpoint&, const EgressEndpoint&) = default;
};

// "/nuvra-egress/<pid>-<32 hex digits>", or nothing.
std::optional<EgressEndpoint> read_egress_endpoint(std::string_view text);

// Waits for the announced process on the egress pipe, hands it the listener and waits for its
// byte 1. `deadline` bounds the whole exchange.
IoStatus hand_over_egress_listener(PipeInstance& egress_pipe, std::uint32_t expected_pid,
                                   const platform::HvListener& listener, Deadline deadline);

}  // namespace nuvra::sandbox_vm
