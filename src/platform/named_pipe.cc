/*
 * Maps Windows pipe names to Unix stream sockets in a run folder and serves one client at a time
 * on each. Two lock files beside the socket carry the rules: the server holds `.owner` for as long
 * as the instance lives, and `.busy` exclusively while a client is connected. A server calls
 * create_first, then connect and disconnect in turn. A client calls open_pipe, which holds a
 * shared lock on `.busy` across its own connect, so it meets either a free server or a busy error.
 * Both ends learn who the other is from the socket's peer credentials.
 */
#include "platform/named_pipe.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/environment.h"
#include "platform/standin_root.h"
#include "utils/hash.h"

namespace nuvra::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";

// An error from create_directories is ignored when the folder is there anyway. The chmod also
// narrows a folder that already existed with a wider mode, but it touches only the last folder of
// the path, not the parents made on the way.
bool make_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec && !fs::is_directory(dir)) return false;
  ::chmod(dir.c_str(), 0700);
  return true;
}

// The size test leaves room for the terminating NUL, which the copy of size() + 1 bytes brings
// along.
IoResult<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof addr.sun_path) return io_fail(IoError::os(win32::kFilenameExcedRange));
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// A socket that some listener answers on.
bool live_listener_at(const sockaddr_un& addr) {
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return false;
  const int rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // On a non-blocking Unix socket EAGAIN means that the listener's queue is full, so somebody is
  // listening. A socket file whose process is gone gives ECONNREFUSED and counts as not live.
  const bool live = rc == 0 || errno == EAGAIN || errno == EINPROGRESS;
  ::close(probe);
  return live;
}

// Only the last extension is swapped, so dots in the pipe name survive: `a.b.sock` gives
// `a.b.owner`.
fs::path side_file(const fs::path& socket_path, std::string_view suffix) {
  fs::path p = socket_path;
  p.replace_extension(suffix);
  return p;
}

// The account the descriptor lets use the pipe: its first account SID with read and write.
std::optional<std::uint32_t> granted_uid(const SecurityDescriptor& sd) {
  // Entries are taken in order and the first allowed SID that maps to a uid wins. One for SYSTEM
  // (S-1-5-18) maps to none and is passed over.
  for (const auto& e : sd.dacl) {
    if (!e.allow) continue;
    if (auto uid = uid_of_account_sid(e.sid)) return uid;
  }
  return std::nullopt;
}

}  // namespace

fs::path standin_run_dir() {
  auto xdg = env_text("XDG_RUNTIME_DIR");
  fs::path dir = xdg ? fs::path(*xdg) / "nuvra" : standin_root() / "run";
  make_private_dir(dir);
  return dir;
}

IoResult<fs::path> pipe_socket_path(std::string_view pipe_name) {
  if (!pipe_name.starts_with(kPipePrefix)) return io_fail(IoError::os(win32::kInvalidName));
  const std::string_view name = pipe_name.substr(kPipePrefix.size());
  // The name becomes a single path component, so separators and the two dot names are refused. The
  // explicit length 3 keeps the NUL in the searched set; without it the view would end before the
  // NUL.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
    return io_fail(IoError::os(win32::kInvalidName));
  const fs::path pipes = standin_run_dir() / "pipes";
  fs::path path = pipes / (std::string(name) + ".sock");
  // A socket path holds at most 107 bytes while a pipe name may be far longer: such a name is
  // served under its digest, which every opener of the name computes alike.
  if (path.native().size() >= sizeof(sockaddr_un{}.sun_path)) {
    path = pipes / ("h-" + sha256_hex_of_bytes(name).substr(0, 32) + ".sock");
  }
  // The digest form adds 39 bytes to the folder (`h-`, 32 hex digits, `.sock`), so this can fail
  // only when the run folder itself is too deep.
  if (path.native().size() >= sizeof(sockaddr_un{}.sun_path))
    return io_fail(IoError::os(win32::kFilenameExcedRange));
  return path;
}

PipeInstance::PipeInstance(PipeInstance&& other) noexcept { *this = std::move(other); }

PipeInstance& PipeInstance::operator=(PipeInstance&& other) noexcept {
  if (this == &other) return *this;
  close_all();
  name_ = std::move(other.name_);
  socket_path_ = std::move(other.socket_path_);
  // Resetting the source's descriptors to -1 keeps its destructor from closing them and, through
  // listen_fd_, from deleting the socket file that now belongs to this instance.
  listen_fd_ = std::exchange(other.listen_fd_, -1);
  owner_lock_fd_ = std::exchange(other.owner_lock_fd_, -1);
  busy_fd_ = std::exchange(other.busy_fd_, -1);
  client_ = std::move(other.client_);
  return *this;
}

PipeInstance::~PipeInstance() { close_all(); }

void PipeInstance::close_all() {
  client_.close();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    std::error_code ec;
    // The socket file is removed while the owner lock is still held. Were the lock dropped first,
    // a new server could bind the same path and then lose its fresh file here.
    fs::remove(socket_path_, ec);
  }
  if (busy_fd_ >= 0) ::close(busy_fd_);
  if (owner_lock_fd_ >= 0) ::close(owner_lock_fd_);
  listen_fd_ = busy_fd_ = owner_lock_fd_ = -1;
}

// Every failure after this point returns through the destructor of `instance`, which closes what
// has been opened so far. The order is lock, probe, unlink, bind: the file may be deleted only
// once both checks have shown that nobody serves it.
IoResult<PipeInstance> PipeInstance::create_first(std::string_view pipe_name,
                                                  const SecurityDescriptor& descriptor) {
  NUVRA_TRY_LET(fs::path path, pipe_socket_path(pipe_name));
  if (!make_private_dir(path.parent_path())) return io_fail_errno(errno);
  NUVRA_TRY_LET(sockaddr_un addr, socket_address(path));

  PipeInstance instance;
  instance.name_ = std::string(pipe_name);
  // The owner lock makes the instance the only one among servers of ours; the probe finds
  // any other process listening there.
  const fs::path owner = side_file(path, ".owner");
  instance.owner_lock_fd_ = ::open(owner.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (instance.owner_lock_fd_ < 0) return io_fail_errno(errno);
  if (::flock(instance.owner_lock_fd_, LOCK_EX | LOCK_NB) != 0)
    return io_fail(IoError::os(win32::kAccessDenied));
  if (live_listener_at(addr)) return io_fail(IoError::os(win32::kAccessDenied));
  ::unlink(path.c_str());

  const fs::path busy = side_file(path, ".busy");
  instance.busy_fd_ = ::open(busy.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (instance.busy_fd_ < 0) return io_fail_errno(errno);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return io_fail_errno(errno);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // The errno is saved because close may change it. The descriptor is closed by hand since the
    // instance does not own it yet, and so the destructor will not delete a file this call did not
    // create.
    const int err = errno;
    ::close(fd);
    return io_fail(err == EADDRINUSE ? IoError::os(win32::kAccessDenied)
                                     : IoError::from_errno(err));
  }
  instance.listen_fd_ = fd;
  instance.socket_path_ = path;
  if (::chmod(path.c_str(), 0600) != 0) return io_fail_errno(errno);
  // The file is handed over only if the descriptor names another account; for the server's own uid
  // the chown is left out.
  if (auto uid = granted_uid(descriptor); uid && *uid != ::geteuid()) {
    if (::chown(path.c_str(), *uid, primary_group_of_uid(*uid)) != 0) return io_fail_errno(errno);
  }
  // Listening comes last, so no client can connect before the mode and owner are set. Until then a
  // connect is refused and open_pipe reports that the pipe is not found.
  if (::listen(fd, 4) != 0) return io_fail_errno(errno);
  return instance;
}

// The loop waits, accepts and starts over when the waiting client has vanished or a signal came in
// between. The listening socket is non-blocking, so a lost client cannot hang accept4, and the
// same property ends the drain loop below.
IoResult<bool> PipeInstance::connect(NativeHandle cancel, Deadline deadline) {
  if (client_.is_open()) return io_fail(IoError::os(535));
  for (;;) {
    const NativeHandle handles[2] = {listen_fd_, cancel};
    auto ready = wait_any(handles, deadline);
    if (!ready) return io_fail_kind(IoErrorKind::kTimedOut);
    // Index 1 is the cancel handle, the second entry of `handles`.
    if (*ready == 1u) return false;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      return io_fail_errno(errno);
    }
    // A client checking the lock holds it for a moment; then it is ours for the connection.
    while (::flock(busy_fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
    // Clients that queued up behind this one are not kept waiting.
    for (;;) {
      const int extra = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (extra < 0) break;
      ::close(extra);
    }
    client_ = StreamSocket(fd);
    return true;
  }
}

IoResult<std::uint32_t> PipeInstance::client_process_id() const {
  if (!client_.is_open()) return io_fail(IoError::os(win32::kPipeNotConnected));
  NUVRA_TRY_LET(auto peer, client_.peer());
  return peer.pid;
}

IoStatus PipeInstance::disconnect() {
  if (!client_.is_open()) return io_fail(IoError::os(win32::kPipeNotConnected));
  ::shutdown(client_.handle(), SHUT_RDWR);
  // The shutdown before this ends the stream even if another descriptor still refers to the
  // socket. The busy lock goes last, so a new client gets through only after the old one is gone.
  client_.close();
  ::flock(busy_fd_, LOCK_UN);
  return io_ok();
}

IoResult<ThreadImpersonation> impersonate_named_pipe_client(const PipeInstance& instance) {
  if (!instance.connected()) return io_fail(IoError::os(win32::kPipeNotConnected));
  NUVRA_TRY_LET(auto peer, instance.client().peer());
  return ThreadImpersonation::begin(peer.uid, peer.gid);
}

// The shared lock lets several clients try at once without reporting each other as busy; only the
// server's exclusive lock makes it fail. It is kept until connect has returned, and the server's
// own connect waits for that before it takes the lock.
IoResult<StreamSocket> open_pipe(std::string_view pipe_name) {
  NUVRA_TRY_LET(fs::path path, pipe_socket_path(pipe_name));
  NUVRA_TRY_LET(sockaddr_un addr, socket_address(path));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return io_fail_errno(errno);
  const fs::path busy = side_file(path, ".busy");
  const int busy_fd = ::open(busy.c_str(), O_RDONLY | O_CLOEXEC);
  if (busy_fd >= 0) {
    const bool taken = ::flock(busy_fd, LOCK_SH | LOCK_NB) == 0;
    if (!taken) {
      ::close(busy_fd);
      return io_fail(IoError::os(win32::kPipeBusy));
    }
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (busy_fd >= 0) ::close(busy_fd);
    return io_fail_errno(errno);
  }
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  // Saved before the close calls, which may overwrite errno.
  const int err = errno;
  if (busy_fd >= 0) ::close(busy_fd);
  if (rc != 0) {
    ::close(fd);
    if (err == ECONNREFUSED || err == ENOENT) return io_fail(IoError::os(win32::kFileNotFound));
    if (err == EAGAIN) return io_fail(IoError::os(win32::kPipeBusy));
    return io_fail_errno(err);
  }
  return StreamSocket(fd);
}

IoResult<std::uint32_t> pipe_server_process_id(const StreamSocket& client) {
  NUVRA_TRY_LET(auto peer, client.peer());
  return peer.pid;
}

}  // namespace nuvra::platform
