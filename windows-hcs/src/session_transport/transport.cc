/*
 * Carries the service pipe below the JSON messages: it checks who is at the other end, swaps
 * 8-byte hellos, then moves length-prefixed frames and single control bytes. The helper calls
 * connect_service_pipe, which compares process ids, and then client_handshake; the service makes
 * its pipe with create_owner_pipe and answers through server_handshake. An owner SID from the
 * registry has to pass is_account_sid before it is returned, because SIDs are spliced into pipe
 * names and descriptor text here. Nothing is kept between calls; the state lies in the sockets
 * passed in.
 */
#include "session_transport/transport.h"

#include <thread>

#include <fmt/core.h>
#include <boost/json/value.hpp>

#include "platform/executable.h"
#include "platform/file_handle.h"
#include "platform/hyperv_socket.h"
#include "platform/process_image.h"
#include "platform/registry.h"
#include "platform/security.h"
#include "platform/service_manager.h"
#include "proto/sandbox_protocol.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/text.h"

namespace nuvra::sandbox_vm {

namespace fs = std::filesystem;
using platform::io_fail;
using platform::io_ok;

namespace {

// Gives 0 to 15 for a hex digit of either case and -1 for anything else, so callers only test the
// sign.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One sub-authority: an unsigned 32-bit decimal written in its canonical form.
bool is_sub_authority(std::string_view piece) {
  if (piece.empty() || piece == "+") return false;
  std::string_view digits = piece[0] == '+' ? piece.substr(1) : piece;
  // Ten digits at most keep v below 10^10, so the 64-bit sum cannot wrap before the range test.
  if (digits.empty() || digits.size() > 10) return false;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFull) return false;
  // Writing the value back catches other spellings: "01" and "+1" both come back as "1", differ
  // from the piece and are refused.
  return std::to_string(v) == piece;
}

}  // namespace

// Relies on new_uuid_v4 giving text that parse accepts; the result is dereferenced without a test.
Uuid Uuid::random_v4() {
  // The text form of a fresh v4 UUID read back, so one random source serves every id.
  return *parse(new_uuid_v4());
}

// Takes exactly 36 characters, with hyphens at 8, 13, 18 and 23 and hex digits of either case
// elsewhere. A braced form is too long and gives nothing.
std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid u;
  std::size_t at = 0;
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    // The groups have even lengths, so a pair never spans a hyphen and the last pair sits at 34
    // and 35. "0A" gives 0 * 16 + 10 = 10.
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[at++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return u;
}

std::string Uuid::text() const {
  // The 32 digits are cut at 8, 12, 16 and 20 to give the five groups.
  const std::string hex = hex_encode(std::span<const std::uint8_t>(bytes));
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

bool is_account_sid(std::string_view text) {
  constexpr std::string_view kPrefix = "S-1-5-21-";
  if (text.size() < kPrefix.size() || !text.starts_with(kPrefix)) return false;
  std::string_view rest = text.substr(kPrefix.size());
  std::size_t pieces = 0;
  std::size_t start = 0;
  // Running up to rest.size() itself closes the last piece, which has no hyphen after it. Empty
  // pieces, as in "1--3" or after a final hyphen, fail in is_sub_authority.
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || rest[i] == '-') {
      if (++pieces > 4 || !is_sub_authority(rest.substr(start, i - start))) return false;
      start = i + 1;
    }
  }
  return pieces == 4;
}

std::string service_pipe_name(std::string_view owner_sid) {
  return std::string(kServicePipePrefix) + std::string(owner_sid);
}

// The P keeps inherited entries out, so access comes only from the two listed: full for
// LocalSystem, a narrower mask for the owner. The label part bars writes from below medium
// integrity. The SID is inserted as it is, so it must already be well formed.
std::string owner_pipe_sddl(std::string_view owner_sid) {
  return fmt::format("D:P(A;;GA;;;SY)(A;;0x00100083;;;{})S:(ML;;NW;;;ME)", owner_sid);
}

// The descriptor is built first, so if that fails no pipe instance has been created.
IoResult<PipeInstance> create_owner_pipe(std::string_view owner_sid, std::string_view pipe_name) {
  NUVRA_TRY_LET(auto descriptor,
                platform::security_descriptor_from_sddl(owner_pipe_sddl(owner_sid)));
  return PipeInstance::create_first(pipe_name, descriptor);
}

// A pipe's name does not say who serves it, so the server's process id must equal the one the
// service manager reports for the running service. On any refusal the local socket is destroyed
// and the caller gets no handle.
IoResult<StreamSocket> connect_service_pipe(std::string_view owner_sid) {
  NUVRA_TRY_LET(StreamSocket pipe, platform::open_pipe(service_pipe_name(owner_sid)));
  NUVRA_TRY_LET(std::uint32_t server_pid, platform::pipe_server_process_id(pipe));
  auto status = platform::query_service_status(kServiceName);
  if (!status) return refuse(status.error().display());
  if (status->current_state != platform::kServiceRunning || status->process_id != server_pid)
    return refuse("pipe server is not the running sandbox service");
  return pipe;
}

// The client speaks first, because server_handshake reads before it writes.
IoStatus client_handshake(StreamSocket& pipe) {
  NUVRA_TRY(pipe.write_all(std::string_view(kClientHello.data(), kClientHello.size())));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    NUVRA_TRY_LET(std::size_t waiting, pipe.available());
    // The whole hello has to be waiting before the read, so read_exact finds its eight bytes
    // already there.
    if (waiting >= 8) {
      std::array<char, 8> got{};
      NUVRA_TRY(pipe.read_exact(got.data(), got.size()));
      if (got != kServerHello) return refuse("sandbox_windows_service_incompatible");
      return io_ok();
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return io_fail(IoError::with_message(IoErrorKind::kTimedOut, "service handshake timed out"));
    }
    // Never a blocking read: at most 10 ms, woken early when the first bytes arrive.
    const auto until = std::min(deadline, now + std::chrono::milliseconds(10));
    // With 1 to 7 bytes waiting, or the end closed, the handle may already count as ready and
    // waiting on it would spin; those cases sleep for the interval instead.
    if (waiting == 0 && !pipe.at_end()) {
      const platform::NativeHandle handle[1] = {pipe.handle()};
      platform::wait_any(handle, until);
    } else {
      std::this_thread::sleep_until(until);
    }
  }
}

IoStatus server_handshake(StreamSocket& pipe, Deadline deadline) {
  std::array<char, 8> got{};
  NUVRA_TRY(pipe.read_exact(got.data(), got.size(), deadline));
  // Compared before the reply, so a client with a different hello receives no bytes.
  if (got != kClientHello) return refuse("sandbox_windows_service_incompatible");
  return pipe.write_all(std::string_view(kServerHello.data(), kServerHello.size()), deadline);
}

IoStatus check_peer_executable(const PipeInstance& pipe) {
  NUVRA_TRY_LET(std::uint32_t pid, pipe.client_process_id());
  NUVRA_TRY_LET(fs::path image, platform::process_image_path(pid));
  auto own = platform::current_executable_path();
  if (!own) return refuse(own.error().text());
  // Both paths are resolved first, so links and "." segments do not make one file look like two. A
  // path that cannot be resolved is an error, not a mismatch.
  std::error_code ec;
  const fs::path peer_canonical = fs::canonical(image, ec);
  if (ec) return platform::io_fail_errno(ec.value());
  const fs::path own_canonical = fs::canonical(*own, ec);
  if (ec) return platform::io_fail_errno(ec.value());
  auto a = peer_canonical.begin();
  auto b = own_canonical.begin();
  for (; a != peer_canonical.end() && b != own_canonical.end(); ++a, ++b) {
    if (a->native() != b->native()) return refuse("peer differs from installed service binary");
  }
  // Both paths must end together; without this a path that is only the beginning of the other
  // would pass.
  if (a != peer_canonical.end() || b != own_canonical.end())
    return refuse("peer differs from installed service binary");
  return io_ok();
}

IoStatus require_ordinary_token() {
  NUVRA_TRY_LET(bool elevated, platform::current_token_elevated());
  if (elevated) return refuse("sandbox client requires the ordinary user token");
  return io_ok();
}

IoResult<std::optional<std::string>> read_pipe_frame(StreamSocket& pipe, Deadline deadline) {
  char first = 0;
  // The first byte is read alone to tell an orderly close, which gives an empty optional, from an
  // end inside the header or payload, which is an error.
  NUVRA_TRY_LET(std::size_t got, pipe.read_some(&first, 1, deadline));
  if (got == 0) return std::optional<std::string>();
  char rest[3];
  NUVRA_TRY(pipe.read_exact(rest, 3, deadline));
  const unsigned char header[4] = {
      static_cast<unsigned char>(first), static_cast<unsigned char>(rest[0]),
      static_cast<unsigned char>(rest[1]), static_cast<unsigned char>(rest[2])};
  const std::uint32_t length = proto::read_be32(header);
  // Checked before the buffer is allocated, so the peer's length can claim 1,048,576 bytes at
  // most.
  if (length == 0 || length > 1'048'576) return refuse(kGeneralRefusal);
  std::string frame(4 + std::size_t{length}, '\0');
  for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(i)] = static_cast<char>(header[i]);
  NUVRA_TRY(pipe.read_exact(frame.data() + 4, length, deadline));
  return std::optional<std::string>(std::move(frame));
}

IoStatus await_result_ack(StreamSocket& pipe, Deadline deadline) {
  char byte = 0;
  NUVRA_TRY(pipe.read_exact(&byte, 1, deadline));
  // One cancel byte ahead of the acknowledgement is skipped: 6, 7 passes, while 6, 6 is refused.
  if (byte == kCancelByte) NUVRA_TRY(pipe.read_exact(&byte, 1, deadline));
  if (byte != kResultReceivedByte) return refuse(kGeneralRefusal);
  return io_ok();
}

IoStatus write_control_byte(StreamSocket& pipe, ControlByte byte) {
  const char b = static_cast<char>(byte);
  return pipe.write_all(std::string_view(&b, 1));
}

// The byte and the frame are joined first so that they go out in a single write_all call.
IoStatus write_event_frame(StreamSocket& pipe, std::string_view frame, Deadline deadline) {
  std::string bytes;
  bytes.reserve(1 + frame.size());
  bytes.push_back(static_cast<char>(kEventByte));
  bytes.append(frame);
  return pipe.write_all(bytes, deadline);
}

IoResult<std::string> read_owner_sid() {
  NUVRA_TRY_LET(std::u16string units,
                platform::read_registry_sz(platform::RegistryHive::kLocalMachine,
                                           "SOFTWARE\\Nuvra\\SandboxVM", "OwnerSid", 384));
  const auto invalid = [] {
    return io_fail(IoError::with_message(IoErrorKind::kInvalidInput,
                                         "the registry value OwnerSid is not an account SID"));
  };
  // Text counts only up to the first NUL, and a value without one is refused.
  const std::size_t end = units.find(u'\0');
  if (end == std::u16string::npos) return invalid();
  auto text = utf16_to_utf8(std::u16string_view(units).substr(0, end));
  if (!text || !is_account_sid(*text)) return invalid();
  return *text;
}

IoResult<StreamSocket> connect_guest_control(const Uuid& runtime_id,
                                             const std::atomic<bool>& stop) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(65);
  const platform::HvSocketAddress address{runtime_id.text(), std::string(kGuestControlService)};
  for (;;) {
    // Stop is looked at between attempts only, so it can go unnoticed for about one attempt plus
    // the 150 ms pause.
    if (stop.load()) return platform::io_fail_kind(IoErrorKind::kInterrupted);
    auto socket = platform::hv_connect(address, std::chrono::seconds(1));
    if (socket) {
      socket->set_send_timeout(std::chrono::milliseconds(3000));
      return socket;
    }
    // Tested after a failed attempt, so the caller gets that attempt's own error instead of a
    // general timeout.
    if (std::chrono::steady_clock::now() >= deadline) return io_fail(socket.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
}

IoResult<fs::path> service_install_dir() {
  auto exe = platform::current_executable_path();
  // The parent of a root path is the path itself, hence the comparison.
  if (!exe || !exe->has_parent_path() || exe->parent_path() == *exe)
    return refuse("missing install directory");
  return exe->parent_path();
}

IoStatus rename_write_through(const fs::path& from, const fs::path& to) {
  return platform::rename_write_through(from, to);
}

IoResult<std::string> required_string(const boost::json::object& object, std::string_view member) {
  // A member of another type counts as missing: {"run_ref": 5} gives "missing run_ref".
  const auto* v = object.if_contains(member);
  if (!v || !v->is_string()) return refuse(fmt::format("missing {}", member));
  return std::string(v->as_string());
}

IoResult<std::string> required_string(const boost::json::value& value, std::string_view member) {
  if (!value.is_object()) return refuse(fmt::format("missing {}", member));
  return required_string(value.as_object(), member);
}

}  // namespace nuvra::sandbox_vm
