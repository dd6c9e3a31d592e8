// A connected byte stream (the stand-in of a named-pipe handle and of a Hyper-V socket: a Unix
// stream socket), with waits bounded by a deadline and cancelled by a wake handle, the
// availability query (PeekNamedPipe), the peer's credentials and handle passing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/io_error.h"
#include "platform/wait.h"

namespace nuvra::platform {

struct PeerCredentials {
  std::uint32_t pid = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

class StreamSocket {
 public:
  StreamSocket() = default;
  // Takes ownership of a connected descriptor and makes it non-blocking.
  explicit StreamSocket(int fd);
  StreamSocket(StreamSocket&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)),
        receive_timeout_(other.receive_timeout_),
        send_timeout_(other.send_timeout_) {}
  StreamSocket& operator=(StreamSocket&& other) noexcept;
  StreamSocket(const StreamSocket&) = delete;
  StreamSocket& operator=(const StreamSocket&) = delete;
  ~StreamSocket() { close(); }

  bool is_open() const { return fd_ >= 0; }
  NativeHandle handle() const { return fd_; }
  void close();
  // Gives up the descriptor without closing it.
  int release() { return std::exchange(fd_, -1); }

  // Time-outs of reads and writes that name no deadline of their own (SO_RCVTIMEO,
  // SO_SNDTIMEO); passing one fails with the system's time-out error.
  void set_receive_timeout(std::optional<std::chrono::milliseconds> t) { receive_timeout_ = t; }
  void set_send_timeout(std::optional<std::chrono::milliseconds> t) { send_timeout_ = t; }

  // Reads what is there, up to `size` bytes, waiting for at least one; 0 at the end of the
  // stream. A deadline passing gives a time-out, `cancel` becoming ready an interruption.
  IoResult<std::size_t> read_some(char* out, std::size_t size, Deadline deadline = {},
                                  NativeHandle cancel = kNoHandle);
  // Exactly `size` bytes; the end of the stream first is "failed to fill whole buffer".
  IoStatus read_exact(char* out, std::size_t size, Deadline deadline = {},
                      NativeHandle cancel = kNoHandle);
  // Every byte; a write that takes none is a write-zero error.
  IoStatus write_all(std::string_view bytes, Deadline deadline = {},
                     NativeHandle cancel = kNoHandle);
  // Bytes waiting to be read, without reading them.
  IoResult<std::size_t> available() const;
  // True when the peer has closed and nothing is left to read.
  bool at_end() const;

  // Sends the bytes with a duplicate of `handle` attached.
  IoStatus send_with_handle(std::string_view bytes, NativeHandle handle);
  // Receives exactly `size` bytes and the handle that came with them (kNoHandle when none).
  IoResult<std::pair<std::string, NativeHandle>> receive_with_handle(std::size_t size,
                                                                     Deadline deadline = {});

  // The peer process as the system recorded it when the connection was made.
  IoResult<PeerCredentials> peer() const;

  void shutdown_write();

 private:
  int fd_ = -1;
  std::optional<std::chrono::milliseconds> receive_timeout_;
  std::optional<std::chrono::milliseconds> send_timeout_;
};

// A connected pair, for tests and benchmarks.
IoResult<std::pair<StreamSocket, StreamSocket>> stream_socket_pair();

}  // namespace nuvra::platform
