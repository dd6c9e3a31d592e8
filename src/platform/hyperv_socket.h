// Hyper-V sockets (address family 34, stream type 1, protocol 1). Stand-in: the address {VM id,
// service id} is the Unix socket <run>/hvsock/<vm id>/<service id>.sock (lower-case text
// forms); a socket reports family 34, type 1 and protocol 1. WSADuplicateSocketW gives the
// 628-byte WSAPROTOCOL_INFOW (family, type and protocol at their offsets) and a duplicate
// descriptor that goes with it over a pipe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/io_error.h"
#include "platform/stream_socket.h"
#include "platform/wait.h"

namespace nuvra::platform {

inline constexpr int kAfHyperV = 34;
inline constexpr int kHvSocketType = 1;
inline constexpr int kHvProtocolRaw = 1;
inline constexpr std::size_t kProtocolInfoSize = 628;

struct HvSocketAddress {
  std::string vm_id;       // a GUID's text form
  std::string service_id;  // a GUID's text form
};

// The socket path of an address; created folders are 0700.
IoResult<std::filesystem::path> hvsock_path(const HvSocketAddress& address);

// An ended VM takes its sockets with it: the folder of every address under its id goes. An id
// that is no GUID's text form names nothing.
void remove_vm_addresses(std::string_view vm_id);

struct DuplicatedSocket;

// A bound, listening Hyper-V stream socket.
class HvListener {
 public:
  HvListener() = default;
  HvListener(HvListener&& other) noexcept;
  HvListener& operator=(HvListener&& other) noexcept;
  HvListener(const HvListener&) = delete;
  HvListener& operator=(const HvListener&) = delete;
  ~HvListener() { close(); }

  static IoResult<HvListener> bind_listen(const HvSocketAddress& address, int backlog);

  NativeHandle handle() const { return fd_; }
  int family() const { return kAfHyperV; }
  int type() const { return kHvSocketType; }
  int protocol() const { return kHvProtocolRaw; }
  // A connection waiting now, or nothing (the socket is non-blocking).
  IoResult<std::optional<StreamSocket>> try_accept();
  // Waits for a connection until the deadline (a time-out) or `cancel` (interrupted).
  IoResult<StreamSocket> accept(Deadline deadline, NativeHandle cancel = kNoHandle);
  void close();

 private:
  friend IoResult<DuplicatedSocket> duplicate_socket_for_process(const HvListener&, std::uint32_t);
  int fd_ = -1;
  std::filesystem::path path_;
  // A duplicate handed to another process keeps the address bound after this handle closes.
  mutable bool duplicated_ = false;
};

// connect() to the address, waiting at most `timeout`: WSAECONNREFUSED while nothing listens,
// WSAETIMEDOUT when the wait runs out.
IoResult<StreamSocket> hv_connect(const HvSocketAddress& address,
                                  std::chrono::milliseconds timeout);

struct DuplicatedSocket {
  std::string protocol_info;  // 628 bytes
  NativeHandle handle = kNoHandle;
};
// WSADuplicateSocketW for the process `pid`: WSAEINVAL when that process is gone.
IoResult<DuplicatedSocket> duplicate_socket_for_process(const HvListener& listener,
                                                        std::uint32_t pid);

struct ProtocolInfoFields {
  int family = 0;
  int type = 0;
  int protocol = 0;
};
// The three fields of a WSAPROTOCOL_INFOW; nothing when the bytes are not 628 long.
std::optional<ProtocolInfoFields> read_protocol_info(std::string_view info);

}  // namespace nuvra::platform
