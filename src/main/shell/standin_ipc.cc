// The outside test channel over a Unix socket: one accept thread, one reader thread per
// connection, answers and events written under the connection's own lock.
#include "main/shell/standin_ipc.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "utils/hash.h"
#include "utils/json_members.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/kept_threads.h"

namespace nuvra::shell {

namespace bj = boost::json;

namespace {

struct Connection {
  int fd = -1;
  std::mutex write_mutex;
  bool open = true;

  void send_line(const std::string& line) {
    std::lock_guard lock(write_mutex);
    std::string_view rest = line;
    while (open && !rest.empty()) {
      const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        open = false;
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
};

std::string answer_line(const bj::value& id, bool ok, std::string_view json_text) {
  std::string out = "{\"id\":";
  json::write_to(out, id);
  out += ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"error\":";
  out += json_text.empty() ? std::string_view("null") : json_text;
  out += "}\n";
  return out;
}

// A raw answer travels as standard base64 in "raw", so a line stays one line of text.
std::string raw_answer_line(const bj::value& id, std::string_view bytes) {
  std::string out = "{\"id\":";
  json::write_to(out, id);
  out += ",\"ok\":true,\"raw\":";
  json::append_string(out, base64_encode(bytes));
  out += "}\n";
  return out;
}

// The "id" of a request line that did not parse as a whole, when its top level reads up to it.
bj::value line_id(std::string_view line) {
  const std::optional<std::string_view> text = json::member_text(line, "id");
  if (!text) return nullptr;
  auto id = json::parse(*text);
  return id ? *id : bj::value(nullptr);
}

std::string error_text_json(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

}  // namespace

struct StandinIpcServer::Impl {
  int listen_fd = -1;
  std::filesystem::path path;
  std::mutex mutex;
  Shell* shell = nullptr;
  std::vector<std::shared_ptr<Connection>> connections;
  std::thread accept_thread;
  // One per connection, kept and joined by stop(): a call still being answered when the program
  // ends would otherwise go on using the shell while it and the process's statics go away.
  KeptThreads serve_threads;
  bool stopped = false;
  std::condition_variable attached;

  void serve(const std::shared_ptr<Connection>& connection) {
    std::string buffer;
    char chunk[8192];
    while (true) {
      const ssize_t n = ::recv(connection->fd, chunk, sizeof(chunk), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t end;
      while ((end = buffer.find('\n')) != std::string::npos) {
        const std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        if (!line.empty()) handle(connection, line);
      }
    }
    {
      std::lock_guard lock(mutex);
      std::erase(connections, connection);
    }
    std::lock_guard lock(connection->write_mutex);
    connection->open = false;
    ::close(connection->fd);
  }

  // The socket exists before the shell is built; early calls wait for it.
  Shell* wait_for_shell() {
    std::unique_lock lock(mutex);
    attached.wait_for(lock, std::chrono::seconds(30), [&] { return shell != nullptr || stopped; });
    return shell;
  }

  void handle(const std::shared_ptr<Connection>& connection, const std::string& line) {
    auto parsed = json::parse(line);
    if (!parsed) {
      // The caller waits for its id: a line that does not read (one nested too deep, say)
      // still gets its answer when an id can be found in it.
      connection->send_line(answer_line(
          line_id(line), false, error_text_json("invalid request line: " + parsed.error().text())));
      return;
    }
    if (!parsed->is_object()) {
      connection->send_line(answer_line(nullptr, false, error_text_json("invalid request line")));
      return;
    }
    const bj::object& request = parsed->as_object();
    const bj::value id = request.contains("id") ? request.at("id") : bj::value();
    if (request.contains("standin")) {
      Shell* target = wait_for_shell();
      if (target == nullptr) {
        connection->send_line(
            answer_line(id, false, error_text_json("the application is not ready")));
        return;
      }
      Result<std::string> answer = target->standin_control(line);
      connection->send_line(answer
                                ? answer_line(id, true, *answer)
                                : answer_line(id, false, error_text_json(answer.error().text())));
      return;
    }
    const bj::value* window = request.if_contains("window");
    const bj::value* command = request.if_contains("command");
    if (!window || !window->is_string() || !command || !command->is_string()) {
      connection->send_line(
          answer_line(id, false, error_text_json("a call needs a window and a command")));
      return;
    }
    Shell* target = wait_for_shell();
    if (target == nullptr) {
      connection->send_line(
          answer_line(id, false, error_text_json("the application is not ready")));
      return;
    }
    const std::string label(window->as_string());
    auto info = target->window(label);
    if (!info) {
      connection->send_line(
          answer_line(id, false, error_text_json("unknown window `" + label + "`")));
      return;
    }
    const bj::value* args = request.if_contains("args");
    InvokeRequest call{
        .window_label = label,
        .command = std::string(command->as_string()),
        // The arguments' own text, so a key named twice in it still reaches the readers.
        .args =
            args ? std::string(json::member_text(line, "args").value_or("{}")) : std::string("{}"),
        // The call comes from the window's own page.
        .origin = info->url,
    };
    std::weak_ptr<Connection> weak = connection;
    target->invoke(std::move(call), InvokeReply(
                                        std::string(command->as_string()),
                                        [weak, id](bool ok, std::string json) {
                                          if (auto c = weak.lock())
                                            c->send_line(answer_line(id, ok, json));
                                        },
                                        [weak, id](std::string bytes) {
                                          if (auto c = weak.lock())
                                            c->send_line(raw_answer_line(id, bytes));
                                        }));
  }
};

Result<std::unique_ptr<StandinIpcServer>> StandinIpcServer::listen(
    const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path)) return fail("socket path too long: {}", text);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("standin ipc socket failed: {}", std::strerror(errno));
  std::error_code ec;
  std::filesystem::remove(path, ec);
  // Owner only from the moment it exists.
  const mode_t old_mask = ::umask(0177);
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::umask(old_mask);
  if (bound != 0 || ::chmod(text.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    const int e = errno;
    ::close(fd);
    return fail("standin ipc listen on {} failed: {}", text, std::strerror(e));
  }
  auto impl = std::make_shared<Impl>();
  impl->listen_fd = fd;
  impl->path = path;
  impl->accept_thread = std::thread([impl_raw = impl.get()] {
    while (true) {
      const int client = ::accept4(impl_raw->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR) continue;
        return;
      }
      auto connection = std::make_shared<Connection>();
      connection->fd = client;
      {
        std::lock_guard lock(impl_raw->mutex);
        if (impl_raw->stopped) {
          ::close(client);
          return;
        }
        impl_raw->connections.push_back(connection);
        // Threads of connections that have closed are joined as new ones come.
        (void)impl_raw->serve_threads.start(
            [impl_raw, connection] { impl_raw->serve(connection); });
      }
    }
  });
  return std::unique_ptr<StandinIpcServer>(new StandinIpcServer(std::move(impl)));
}

StandinIpcServer::~StandinIpcServer() { stop(); }

void StandinIpcServer::attach(Shell* shell) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->shell = shell;
  }
  impl_->attached.notify_all();
}

void StandinIpcServer::broadcast(const EmittedEvent& event) {
  std::string line = "{\"event\":";
  json::append_string(line, event.event);
  line += ",\"window\":";
  if (event.target) {
    json::append_string(line, *event.target);
  } else {
    line += "null";
  }
  line += ",\"payload\":" + event.payload_json + "}\n";
  std::vector<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard lock(impl_->mutex);
    connections = impl_->connections;
  }
  for (auto& connection : connections) connection->send_line(line);
}

void StandinIpcServer::stop() {
  std::vector<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->shell = nullptr;
    connections = std::move(impl_->connections);
  }
  impl_->attached.notify_all();
  ::shutdown(impl_->listen_fd, SHUT_RDWR);
  ::close(impl_->listen_fd);
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  for (auto& connection : connections) {
    std::lock_guard lock(connection->write_mutex);
    if (connection->open) ::shutdown(connection->fd, SHUT_RDWR);
  }
  // No thread is added once the accept thread has ended; each ends with its closed connection.
  impl_->serve_threads.close_and_join();
  std::error_code ec;
  std::filesystem::remove(impl_->path, ec);
}

}  // namespace nuvra::shell
