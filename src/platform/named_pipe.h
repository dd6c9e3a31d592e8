// Named pipes. Stand-in: "\\.\pipe\<name>" is the Unix stream socket <run>/pipes/<name>.sock,
// <run> being $XDG_RUNTIME_DIR/nuvra or else <stand-in root>/run (folders 0700, the socket
// 0600 and owned by the account the descriptor grants). An instance is the first one only while
// no live listener answers at that path (a stale file is replaced) and no other instance of the
// name exists; while a client is connected the server holds an exclusive lock on
// <name>.busy, and a client that cannot take it at once fails with ERROR_PIPE_BUSY (231).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/io_error.h"
#include "platform/security.h"
#include "platform/stream_socket.h"
#include "platform/wait.h"

namespace nuvra::platform {

// The folder of the stand-in's sockets; created (0700) on first use.
std::filesystem::path standin_run_dir();

// The socket path of "\\.\pipe\<name>"; an invalid name, or a path too long for a socket
// address, is an error.
IoResult<std::filesystem::path> pipe_socket_path(std::string_view pipe_name);

// The server end of one pipe instance (one client at a time, byte stream, local only).
class PipeInstance {
 public:
  PipeInstance() = default;
  PipeInstance(PipeInstance&& other) noexcept;
  PipeInstance& operator=(PipeInstance&& other) noexcept;
  PipeInstance(const PipeInstance&) = delete;
  PipeInstance& operator=(const PipeInstance&) = delete;
  ~PipeInstance();

  // CreateNamedPipe with FILE_FLAG_FIRST_PIPE_INSTANCE and one instance at most: fails with
  // ERROR_ACCESS_DENIED while another instance of the name exists.
  static IoResult<PipeInstance> create_first(std::string_view pipe_name,
                                             const SecurityDescriptor& descriptor);

  // Ready to read when a client is waiting to be connected.
  NativeHandle listen_handle() const { return listen_fd_; }
  // ConnectNamedPipe once a client waits (or waits for one): true when connected, false when
  // `cancel` became ready first; a time-out when the deadline passes.
  IoResult<bool> connect(NativeHandle cancel = kNoHandle, Deadline deadline = {});
  bool connected() const { return client_.is_open(); }
  StreamSocket& client() { return client_; }
  const StreamSocket& client() const { return client_; }
  // GetNamedPipeClientProcessId.
  IoResult<std::uint32_t> client_process_id() const;
  // DisconnectNamedPipe: ERROR_PIPE_NOT_CONNECTED (233) when no client is connected.
  IoStatus disconnect();

  const std::string& name() const { return name_; }

 private:
  void close_all();

  std::string name_;
  std::filesystem::path socket_path_;
  int listen_fd_ = -1;
  int owner_lock_fd_ = -1;
  int busy_fd_ = -1;
  StreamSocket client_;
};

// ImpersonateNamedPipeClient: the calling thread takes the connected client's identity (the
// peer's uid and gid) until the scope ends.
IoResult<ThreadImpersonation> impersonate_named_pipe_client(const PipeInstance& instance);

// CreateFile on the pipe name from the client side: ERROR_FILE_NOT_FOUND when no server
// listens, ERROR_PIPE_BUSY while its one instance is connected, ERROR_ACCESS_DENIED when the
// descriptor does not grant the caller.
IoResult<StreamSocket> open_pipe(std::string_view pipe_name);

// GetNamedPipeServerProcessId of a client end.
IoResult<std::uint32_t> pipe_server_process_id(const StreamSocket& client);

}  // namespace nuvra::platform
