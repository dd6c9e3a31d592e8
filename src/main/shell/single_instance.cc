// The listener thread reads one JSON line {"argv","cwd"} per connection and answers "ok".
#include "main/shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "platform/second_launch.h"
#include "utils/logging.h"

namespace nuvra::shell {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

// A lock file decides which process is the running instance, and a Unix socket beside it carries
// later launches to that process. acquire() either wins the lock, binds the socket and starts the
// listener thread, or hands its launch over, retrying until a deadline. On that thread run()
// accepts one connection at a time, serve_one() parses it, and deliver() calls the attached
// callback or queues the launch until attach(). stop() gives the lock up last, once the thread has
// ended and the socket file is removed.
constexpr std::string_view kLogTarget = "nuvra::shell::single_instance";
constexpr std::string_view kLockName = "single-instance.lock";

std::string errno_text() { return std::strerror(errno); }

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The terminating NUL must fit too: with Linux's 108-byte sun_path, a path of 107 bytes passes
  // and one of 108 is refused.
  if (text.size() >= sizeof(address.sun_path)) return fail("socket path too long: {}", text);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

bool wait_fd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Worked out anew each round, so interrupted polls cannot stretch the deadline. The cast
    // rounds down: with 0.6 ms left it gives 0 and the wait ends.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// Replaces the lock file's content with `text`.
bool write_lock_text(int fd, std::string_view text) {
  // Without this, a shorter path would keep the tail of a longer one written by an earlier
  // instance.
  if (::ftruncate(fd, 0) != 0) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n =
        ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

fs::path single_instance_dir() { return platform::single_instance_dir(); }

// Where both mutexes are needed, deliver_mutex is taken before mutex. mutex guards early, callback
// and stopped, and is never held while the callback runs.
struct SingleInstance::Impl {
  fs::path socket_path;
  int lock_fd = -1;
  int listen_fd = -1;
  std::thread thread;
  std::mutex mutex;
  // Held while a hand-off is delivered, so early and late ones never overtake each other.
  std::mutex deliver_mutex;
  std::deque<SecondLaunch> early;
  std::function<void(SecondLaunch)> callback;
  bool stopped = false;

  void deliver(SecondLaunch launch) {
    std::lock_guard delivering(deliver_mutex);
    std::function<void(SecondLaunch)> target;
    {
      std::lock_guard lock(mutex);
      if (!callback) {
        early.push_back(std::move(launch));
        return;
      }
      // Copied so the call runs without mutex: stop() can clear callback meanwhile, and its join
      // then waits for this delivery to finish.
      target = callback;
    }
    target(std::move(launch));
  }

  void serve_one(int client) {
    std::string buffer;
    // One deadline for the whole request, not per chunk. Connections are served in turn, so a slow
    // sender delays the others by about 5 seconds at most while it is being read.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The size is tested before each read, so the buffer can pass 1 MiB by up to one chunk less a
    // byte.
    while (buffer.find('\n') == std::string::npos && buffer.size() < (1u << 20) &&
           wait_fd(client, POLLIN, deadline)) {
      char chunk[4096];
      const ssize_t n = ::recv(client, chunk, sizeof(chunk), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    bj::error_code ec;
    // If the peer closed without a newline, find() gives npos and substr() takes the whole buffer,
    // so an unterminated line is still parsed.
    bj::value parsed = bj::parse(buffer.substr(0, buffer.find('\n')), ec);
    std::optional<SecondLaunch> launch;
    if (!ec && parsed.is_object()) {
      const bj::object& o = parsed.as_object();
      const bj::value* argv = o.if_contains("argv");
      const bj::value* cwd = o.if_contains("cwd");
      if (argv && argv->is_array() && cwd && cwd->is_string()) {
        launch.emplace();
        launch->cwd = std::string(cwd->as_string());
        for (const bj::value& arg : argv->as_array()) {
          // Elements that are not strings are dropped: ["a", 1, "b"] becomes a, b.
          if (arg.is_string()) launch->argv.emplace_back(arg.as_string());
        }
      }
    }
    if (!launch) {
      NUVRA_LOG_WARN(kLogTarget, "[SingleInstance] ignored a malformed hand-off");
      return;
    }
    // Answered before delivery, so the second process ends whatever the handler does.
    (void)::send(client, "ok\n", 3, MSG_NOSIGNAL);
    deliver(std::move(*launch));
  }

  void run() {
    for (;;) {
      const int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        // A client that gave up before being accepted must not end the listener. The shutdown in
        // stop() makes accept4 fail with another error, which ends the thread.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      serve_one(client);
      ::close(client);
    }
  }
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SingleInstance::~SingleInstance() { stop(); }

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const SecondLaunch& launch,
                                                                const fs::path& data_dir) {
  const fs::path dir = single_instance_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("cannot create {}: {}", dir.string(), ec.message());
  ::chmod(dir.c_str(), 0700);
  const fs::path socket_path = dir / platform::kSingleInstanceSocketName;
  const fs::path lock_path = dir / kLockName;

  const std::string line = platform::second_launch_line(launch.argv, launch.cwd);

  const auto deadline = std::chrono::steady_clock::now() + kHandOffBudget;
  for (;;) {
    // flock belongs to the open file, which child processes inherit; O_CLOEXEC keeps a program
    // started later from holding the lock after this process ends.
    const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0) return fail("cannot open {}: {}", lock_path.string(), errno_text());
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
      // Written before the socket exists, so whoever hands a launch over can read it.
      if (!write_lock_text(lock_fd, data_dir.string())) {
        NUVRA_LOG_WARN(kLogTarget, "[SingleInstance] could not record the data directory in {}: {}",
                       lock_path.string(), errno_text());
      }
      // The lock is ours for the process's life: any socket file is a dead instance's.
      fs::remove(socket_path, ec);
      auto address = socket_address(socket_path);
      if (!address) {
        ::close(lock_fd);
        return fail(address.error());
      }
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // bind() creates the socket file with mode 0777 less the mask, here 0600, so it is never
      // open to others, even before the chmod. The mask is process-wide, hence restored straight
      // after.
      const mode_t old_mask = ::umask(0177);
      const bool listening =
          fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&*address), sizeof(*address)) == 0 &&
          ::chmod(socket_path.c_str(), 0600) == 0 && ::listen(fd, 64) == 0;
      ::umask(old_mask);
      if (!listening) {
        // Read before the close() calls, which may overwrite errno.
        const std::string why = errno_text();
        if (fd >= 0) ::close(fd);
        ::close(lock_fd);
        return fail("single-instance listen on {} failed: {}", socket_path.string(), why);
      }
      auto impl = std::make_unique<Impl>();
      impl->socket_path = socket_path;
      impl->lock_fd = lock_fd;
      impl->listen_fd = fd;
      // The thread keeps a plain pointer, which stays valid when the unique_ptr moves, since the
      // Impl itself stays put. The descriptors are set before the thread starts.
      Impl* raw = impl.get();
      impl->thread = std::thread([raw] { raw->run(); });
      return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
    }
    ::close(lock_fd);
    // Another instance holds the lock; it may still be on its way to listening.
    if (platform::hand_off_second_launch(socket_path, line, deadline)) {
      // Success holding a null pointer means the launch was handed over.
      return std::unique_ptr<SingleInstance>();
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail("the running Nuvra did not take the launch within {} ms", kHandOffBudget.count());
    }
    // Each round tries the lock again, so this launch can take over if the running instance exits
    // meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<fs::path> SingleInstance::running_data_dir() {
  const fs::path lock_path = single_instance_dir() / kLockName;
  const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Free means nobody runs: the text is a dead instance's.
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!held || text.empty()) return std::nullopt;
  return fs::path(text);
}

void SingleInstance::attach(std::function<void(SecondLaunch)> callback) {
  // Held through the replay below, so a launch arriving now waits behind the queued ones. The
  // callback must not call attach() itself, as that would lock this mutex twice.
  std::lock_guard delivering(impl_->deliver_mutex);
  std::deque<SecondLaunch> early;
  {
    std::lock_guard lock(impl_->mutex);
    // Emptied under the same lock that sets callback, so no launch can be queued after the swap
    // and left behind.
    early.swap(impl_->early);
    impl_->callback = callback;
  }
  // These calls run on the thread that called attach(), not on the listener's.
  for (SecondLaunch& launch : early) callback(std::move(launch));
}

void SingleInstance::stop() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->mutex);
    // Makes a repeated call harmless, such as the destructor's after an explicit stop().
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->callback = nullptr;
  }
  ::shutdown(impl_->listen_fd, SHUT_RDWR);
  ::close(impl_->listen_fd);
  // Waits for a hand-off in progress, callback included, so stop() must not be called from the
  // callback on the listener's thread.
  if (impl_->thread.joinable()) impl_->thread.join();
  std::error_code ec;
  // Removed while the lock is still held; after its release, this path could already be a new
  // instance's socket.
  fs::remove(impl_->socket_path, ec);
  ::close(impl_->lock_fd);
}

}  // namespace nuvra::shell
