/*
 * Turns setup clients away one at a time on a single pipe instance. run_refusing_state accepts a
 * client, refuse_setup_connection reads its length-prefixed frame, and fixed_helper_error_frame
 * picks the answer. What goes wrong with one client ends that exchange alone, and the pipe is
 * disconnected before the next connect. The stop handle is passed to each wait as its cancel
 * handle.
 */
#include "admission/admission.h"

#include <cstdlib>

#include <fmt/core.h>

#include "proto/sandbox_protocol.h"
#include "proto/setup_request.h"

namespace nuvra::sandbox_vm {

std::string fixed_helper_error_frame(std::string_view received_frame) {
  const auto request = proto::decode_setup_frame(received_frame, proto::kMaxGuestCommandTimeoutMs,
                                                 proto::kMaxGuestOutputBudgetBytes);
  const auto code = request ? proto::SandboxVmErrorCode::kWorkspaceSandboxUnavailable
                            : proto::SandboxVmErrorCode::kSandboxHelperProtocolFailed;
  // The event holds nothing but a fixed code, so failing to encode it is a programming error and
  // not something a client can cause.
  auto frame = proto::encode_helper_event_frame(proto::EventError{code});
  if (!frame) {
    fmt::print(stderr, "fixed helper error frame {}\n", frame.error().diagnostic());
    std::abort();
  }
  return *frame;
}

IoStatus refuse_setup_connection(StreamSocket& client, Deadline deadline,
                                 platform::NativeHandle cancel) {
  unsigned char header[4];
  NUVRA_TRY(client.read_exact(reinterpret_cast<char*>(header), 4, deadline, cancel));
  const std::uint32_t length = proto::read_be32(header);
  // Checked before the buffer is allocated; a bad size ends the exchange without an answer.
  if (length == 0 || length > proto::kMaxFramePayload) return refuse("invalid setup size");
  // The decoder takes the whole frame, so the header is put back in front of the payload.
  std::string frame(4 + std::size_t{length}, '\0');
  std::copy(header, header + 4, frame.begin());
  NUVRA_TRY(client.read_exact(frame.data() + 4, length, deadline, cancel));
  NUVRA_TRY(client.write_all(fixed_helper_error_frame(frame), deadline, cancel));
  // The client's byte, its close or a read error all end the exchange.
  char last;
  auto read = client.read_some(&last, 1, deadline, cancel);
  if (!read && (read.error().kind() == IoErrorKind::kTimedOut ||
                read.error().kind() == IoErrorKind::kInterrupted))
    return std::unexpected(read.error());
  return platform::io_ok();
}

IoStatus run_refusing_state(PipeInstance& pipe, const StopSignal& stop) {
  for (;;) {
    NUVRA_TRY_LET(bool connected, pipe.connect(stop.handle()));
    if (!connected) return platform::io_ok();
    const auto deadline = std::chrono::steady_clock::now() + kRefusalExchangeLimit;
    // Any outcome of the exchange only ends it; the stop signal ends the loop.
    [[maybe_unused]] auto exchange =
        refuse_setup_connection(pipe.client(), deadline, stop.handle());
    if (stop.is_set()) return platform::io_ok();
    auto disconnected = pipe.disconnect();
    // A client that has already gone is normal here; another disconnect error leaves the loop.
    if (!disconnected && !disconnected.error().is_os(platform::win32::kPipeNotConnected))
      return disconnected;
  }
}

}  // namespace nuvra::sandbox_vm
