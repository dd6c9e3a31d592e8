// The service pipe and what sits on it below the JSON messages: names and descriptors of owner
// pipes, the helper's check that the server is the running service and the service's check that
// the client is its own executable, the 8-byte handshakes, frames and control bytes, the
// ordinary-token check, impersonation scopes, the guest control connection, and three shared
// helpers (install folder, required string members, write-through rename).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/json/fwd.hpp>

#include "platform/io_error.h"
#include "platform/named_pipe.h"
#include "platform/stream_socket.h"
#include "platform/wait.h"

namespace nuvra::sandbox_vm {

using platform::Deadline;
using platform::IoError;
using platform::IoErrorKind;
using platform::IoResult;
using platform::IoStatus;
using platform::PipeInstance;
using platform::StreamSocket;

inline constexpr std::string_view kServiceName = "NuvraSandboxVMService";
inline constexpr std::string_view kGeneralRefusal = "request outside the signed B2 project profile";
inline constexpr std::string_view kServicePipePrefix = "\\\\.\\pipe\\NuvraSandboxVMService-";
inline constexpr std::size_t kMaxResultPayload = 6'295'552;

inline constexpr std::string_view kGuestControlService = "00000fd2-facb-11e6-bd58-64006a7986d3";
inline constexpr std::string_view kGuestEgressService = "00000fd5-facb-11e6-bd58-64006a7986d3";
inline constexpr std::string_view kWorkspaceShareService = "00003d18-facb-11e6-bd58-64006a7986d3";

inline constexpr std::array<char, 8> kClientHello = {'N', 'U', 'V', 'R', 0, 0, 0, 1};
inline constexpr std::array<char, 8> kServerHello = {'N', 'H', 'C', 'S', 0, 0, 0, 1};

// The control bytes of a session.
enum ControlByte : std::uint8_t {
  kFailureByte = 0,
  kResultByte = 1,
  kVmRunningByte = 4,
  kHelperReadyByte = 5,
  kCancelByte = 6,
  kResultReceivedByte = 7,
  kResultAckByte = 8,
  kFinalAckByte = 9,
  kEventByte = 10,
};

// A 16-byte UUID in the byte order of its text form.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
  static Uuid random_v4();
  static std::optional<Uuid> parse(std::string_view text);
  // 36 lower-case characters, 8-4-4-4-12.
  std::string text() const;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// "other" errors carrying a message: refusals and checks of their own.
inline std::unexpected<IoError> refuse(std::string_view message) {
  return platform::io_fail_other(std::string(message));
}

bool is_account_sid(std::string_view text);

// "\\.\pipe\NuvraSandboxVMService-<owner SID>".
std::string service_pipe_name(std::string_view owner_sid);
// "D:P(A;;GA;;;SY)(A;;0x00100083;;;<owner SID>)S:(ML;;NW;;;ME)".
std::string owner_pipe_sddl(std::string_view owner_sid);

// The first instance of `pipe_name`, open to LocalSystem and the owner only.
IoResult<PipeInstance> create_owner_pipe(std::string_view owner_sid, std::string_view pipe_name);
// The helper's handle to the service pipe, once its server is the running service.
IoResult<StreamSocket> connect_service_pipe(std::string_view owner_sid);
IoStatus client_handshake(StreamSocket& pipe);
IoStatus server_handshake(StreamSocket& pipe, Deadline deadline);
IoStatus check_peer_executable(const PipeInstance& pipe);
IoStatus require_ordinary_token();
// The whole frame (4 length bytes as received, then the payload), or nothing when the client
// closed its end before the first byte.
IoResult<std::optional<std::string>> read_pipe_frame(StreamSocket& pipe, Deadline deadline);
IoStatus await_result_ack(StreamSocket& pipe, Deadline deadline);
// One control byte, all of it written.
IoStatus write_control_byte(StreamSocket& pipe, ControlByte byte);
// The byte 10, then the frame.
IoStatus write_event_frame(StreamSocket& pipe, std::string_view frame, Deadline deadline);
IoResult<std::string> read_owner_sid();

// Runs `work` while the calling thread impersonates the pipe's client; the thread's own
// identity is back before the result is returned, or the process ends.
template <class Work>
auto impersonate_pipe_client(const PipeInstance& pipe, Work&& work)
    -> IoResult<typename std::invoke_result_t<Work>::value_type> {
  auto scope = platform::impersonate_named_pipe_client(pipe);
  if (!scope) return std::unexpected(scope.error());
  return work();
}

// Connects to the guest control port of the VM, retrying every 150 ms for up to 65 s; an
// interrupted error once `stop` is set.
IoResult<StreamSocket> connect_guest_control(const Uuid& runtime_id, const std::atomic<bool>& stop);

IoResult<std::filesystem::path> service_install_dir();
IoStatus rename_write_through(const std::filesystem::path& from, const std::filesystem::path& to);
// The member's text, or "missing <member>".
IoResult<std::string> required_string(const boost::json::object& object, std::string_view member);
IoResult<std::string> required_string(const boost::json::value& value, std::string_view member);

}  // namespace nuvra::sandbox_vm
