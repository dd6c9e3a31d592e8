/*
 * Carries Hyper-V socket addresses over Unix sockets whose files sit in one folder per VM.
 * Listener and client both turn the address into a path with hvsock_path, which also creates the
 * folder, and then reach it through ShortAddress, which needs that folder to exist. A listener
 * publishes its file by renaming it once it listens, and removes it on close unless a duplicate
 * was made for another process. Listening and connecting sockets are non-blocking, so the waits
 * are loops around single attempts.
 */
#include "platform/hyperv_socket.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/named_pipe.h"
#include "utils/text.h"

namespace nuvra::platform {

namespace fs = std::filesystem;

namespace {

// Offsets of WSAPROTOCOL_INFOW's iAddressFamily, iSocketType and iProtocol.
constexpr std::size_t kFamilyOffset = 76;
// Not next to the family: the maximum and minimum address sizes, four bytes each, fill 80 to 87.
constexpr std::size_t kTypeOffset = 88;
constexpr std::size_t kProtocolOffset = 92;

// Takes the 36-character form without braces: 32 hex digits of either case and four dashes. Both
// ids become parts of a path, so this check also keeps separators and dots out of it.
bool is_guid_text(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// Two GUIDs make long paths; the socket address names the file through the open folder.
class ShortAddress {
 public:
  static IoResult<ShortAddress> of(const fs::path& path) {
    ShortAddress a;
    // The descriptor must stay open until bind or connect has used the address, because the text
    // below leads through its number.
    a.dir_ = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (a.dir_ < 0) return io_fail_errno(errno);
    const std::string text =
        "/proc/self/fd/" + std::to_string(a.dir_) + "/" + path.filename().string();
    // The terminating zero must fit too, hence >=. With descriptor 12, a service's file takes 17 +
    // 41 = 58 characters, however deep the run folder lies. On this return the destructor closes
    // the folder.
    if (text.size() >= sizeof a.addr_.sun_path)
      return io_fail(IoError::os(win32::kFilenameExcedRange));
    a.addr_.sun_family = AF_UNIX;
    std::memcpy(a.addr_.sun_path, text.c_str(), text.size() + 1);
    return a;
  }
  // The moved-from object gives up the descriptor, so it is closed once, and the number inside the
  // copied address text stays valid.
  ShortAddress(ShortAddress&& o) noexcept : dir_(std::exchange(o.dir_, -1)), addr_(o.addr_) {}
  ~ShortAddress() {
    if (dir_ >= 0) ::close(dir_);
  }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t size() const { return sizeof addr_; }

 private:
  ShortAddress() = default;
  int dir_ = -1;
  sockaddr_un addr_{};
};

// Writes four bytes in the host's byte order; the string must already hold at least offset + 4
// bytes.
void put_i32(std::string& out, std::size_t offset, int v) { std::memcpy(&out[offset], &v, 4); }

}  // namespace

IoResult<fs::path> hvsock_path(const HvSocketAddress& address) {
  if (!is_guid_text(address.vm_id) || !is_guid_text(address.service_id))
    return io_fail(IoError::os(win32::kWsaInvalidArgument));
  // Lower case makes ids that differ only in letter case lead to the same file.
  const fs::path dir = standin_run_dir() / "hvsock" / ascii_lowercase(address.vm_id);
  std::error_code ec;
  // A failure here shows later, when ShortAddress::of cannot open the folder. For a client, having
  // the folder means that a missing listener is met as ENOENT from connect.
  fs::create_directories(dir, ec);
  ::chmod(dir.parent_path().c_str(), 0700);
  ::chmod(dir.c_str(), 0700);
  return dir / (ascii_lowercase(address.service_id) + ".sock");
}

void remove_vm_addresses(std::string_view vm_id) {
  // An empty id would name the hvsock folder itself, and remove_all would take the addresses of
  // every VM.
  if (!is_guid_text(vm_id)) return;
  std::error_code ec;
  fs::remove_all(standin_run_dir() / "hvsock" / ascii_lowercase(vm_id), ec);
}

HvListener::HvListener(HvListener&& other) noexcept { *this = std::move(other); }

HvListener& HvListener::operator=(HvListener&& other) noexcept {
  if (this != &other) {
    // Must come first, while path_ and duplicated_ still describe the socket being given up.
    close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    duplicated_ = std::exchange(other.duplicated_, false);
    other.path_.clear();
  }
  return *this;
}

void HvListener::close() {
  if (fd_ >= 0) {
    // The address goes before the socket, so no client finds it with nobody listening.
    std::error_code ec;
    if (!duplicated_) fs::remove(path_, ec);
    ::close(fd_);
  }
  // Makes a second close, such as the destructor's, do nothing.
  fd_ = -1;
}

IoResult<HvListener> HvListener::bind_listen(const HvSocketAddress& address, int backlog) {
  NUVRA_TRY_LET(fs::path path, hvsock_path(address));
  // Bound under a name of its own beside the address and renamed into place once it listens:
  // a Hyper-V socket takes connections from the moment its address exists, and a client that
  // found the file between bind and listen would be refused.
  const fs::path pending = path.parent_path() / ("." + std::to_string(::getpid()) + "-" +
                                                 std::to_string(::gettid()) + ".binding");
  NUVRA_TRY_LET(ShortAddress addr, ShortAddress::of(pending));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return io_fail_errno(errno);
  ::unlink(pending.c_str());
  // An address left by a process that is gone is free again: the rename replaces it.
  if (::bind(fd, addr.get(), addr.size()) != 0 || ::listen(fd, backlog) != 0 ||
      ::rename(pending.c_str(), path.c_str()) != 0) {
    // Saved first, since close and unlink may overwrite errno.
    const int err = errno;
    ::close(fd);
    ::unlink(pending.c_str());
    return io_fail(err == EADDRINUSE ? IoError::os(win32::kWsaAddressInUse)
                                     : IoError::from_errno(err));
  }
  HvListener listener;
  listener.fd_ = fd;
  listener.path_ = path;
  return listener;
}

IoResult<std::optional<StreamSocket>> HvListener::try_accept() {
  const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) return std::optional<StreamSocket>(StreamSocket(fd));
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
  return io_fail_errno(errno);
}

IoResult<StreamSocket> HvListener::accept(Deadline deadline, NativeHandle cancel) {
  // Tries before it waits, so a connection already queued is taken even when the deadline has
  // passed or cancel is signalled. If the socket was reported ready but try_accept finds nothing,
  // the loop waits again against the same deadline.
  for (;;) {
    NUVRA_TRY_LET(auto got, try_accept());
    if (got) return std::move(*got);
    const NativeHandle handles[2] = {fd_, cancel};
    auto ready = wait_any(handles, deadline);
    if (!ready) return io_fail(IoError::os(win32::kWsaTimedOut));
    // Index 1 is the place of cancel in the array above.
    if (*ready == 1) return io_fail_kind(IoErrorKind::kInterrupted);
  }
}

IoResult<StreamSocket> hv_connect(const HvSocketAddress& address,
                                  std::chrono::milliseconds timeout) {
  NUVRA_TRY_LET(fs::path path, hvsock_path(address));
  NUVRA_TRY_LET(ShortAddress addr, ShortAddress::of(path));
  // Set once, so all retries share it, and tested only after a failed attempt, so a zero timeout
  // still tries once. With 25 ms and a full backlog, tries fall at about 0, 10, 20 and 30 ms, and
  // the last one gives the time-out.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return io_fail_errno(errno);
    if (::connect(fd, addr.get(), addr.size()) == 0) return StreamSocket(fd);
    const int err = errno;
    ::close(fd);
    // ENOENT means there is no file at the address, ECONNREFUSED that a file is there but nobody
    // listens on it.
    if (err == ENOENT || err == ECONNREFUSED)
      return io_fail(IoError::os(win32::kWsaConnectionRefused));
    if (err != EAGAIN) return io_fail_errno(err);
    // A full backlog: the listener exists but takes nobody yet.
    if (std::chrono::steady_clock::now() >= deadline)
      return io_fail(IoError::os(win32::kWsaTimedOut));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

IoResult<DuplicatedSocket> duplicate_socket_for_process(const HvListener& listener,
                                                        std::uint32_t pid) {
  // Signal 0 only probes. EPERM still means that the process exists, so ESRCH alone counts as
  // gone. Pid 0 is ruled out first because kill would take it as the caller's own process group.
  if (pid == 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH))
    return io_fail(IoError::os(win32::kWsaInvalidArgument));
  const int dup = ::fcntl(listener.handle(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return io_fail_errno(errno);
  // Follows the successful duplication, since after a failed one close must still remove the
  // address.
  listener.duplicated_ = true;
  std::string info(kProtocolInfoSize, '\0');
  put_i32(info, kFamilyOffset, kAfHyperV);
  put_i32(info, kTypeOffset, kHvSocketType);
  put_i32(info, kProtocolOffset, kHvProtocolRaw);
  // DuplicatedSocket has no destructor to close the descriptor, so that duty passes to the caller.
  return DuplicatedSocket{std::move(info), dup};
}

std::optional<ProtocolInfoFields> read_protocol_info(std::string_view info) {
  // The exact size keeps the three copies in bounds, the last one ending at byte 96. They use
  // memcpy because the view's bytes need not be aligned for an int.
  if (info.size() != kProtocolInfoSize) return std::nullopt;
  ProtocolInfoFields f;
  std::memcpy(&f.family, info.data() + kFamilyOffset, 4);
  std::memcpy(&f.type, info.data() + kTypeOffset, 4);
  std::memcpy(&f.protocol, info.data() + kProtocolOffset, 4);
  return f;
}

}  // namespace nuvra::platform
