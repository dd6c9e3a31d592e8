// A loopback package server for the update download tests: one package with a strong entity
// tag, ranges answered with 206 when If-Range matches, and a body that can be cut short, stalled
// or held back until the test lets it go.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace nuvra::testing {

class ReleaseServer {
 public:
  struct Seen {
    std::string range;
    std::string if_range;
  };
  explicit ReleaseServer(std::string package) : package_(std::move(package)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ReleaseServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/desktop/update/3.0.0/Nuvra.exe";
  }
  // The next answer stops after `bytes` of body and closes the connection.
  void cut_next_after(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    cut_ = bytes;
  }
  // The next answer sends `bytes` of body and then holds the connection open without sending
  // more until the client goes away.
  void stall_next_after(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    cut_ = bytes;
    stall_ = true;
  }
  // From now on every answer sends its head and then holds its body back until
  // release_bodies(), a byte every 100 ms so the client's stall limit never runs out: the
  // transfer lasts as long as the test needs it to, however slow the machine.
  void hold_bodies() { held_ = true; }
  void release_bodies() { held_ = false; }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  static std::string header(const std::string& request, const std::string& name) {
    std::size_t at = 0;
    while ((at = request.find("\r\n", at)) != std::string::npos) {
      at += 2;
      if (request.size() >= at + name.size() + 1 &&
          strncasecmp(request.c_str() + at, name.c_str(), name.size()) == 0 &&
          request[at + name.size()] == ':') {
        std::size_t start = at + name.size() + 1;
        while (start < request.size() && request[start] == ' ') ++start;
        return request.substr(start, request.find("\r\n", start) - start);
      }
    }
    return {};
  }
  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::read(c, buf, sizeof buf);
        if (got <= 0) break;
        request.append(buf, static_cast<std::size_t>(got));
      }
      const std::string range = header(request, "Range");
      const std::string if_range = header(request, "If-Range");
      std::size_t cut = std::string::npos;
      bool stall = false;
      {
        std::lock_guard lock(mutex_);
        stall = std::exchange(stall_, false);
        seen_.push_back({range, if_range});
        std::swap(cut, cut_);
      }
      std::size_t start = 0;
      std::string head;
      if (!range.empty() && if_range == etag_) {
        start = std::stoull(range.substr(6));
        head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(start) +
               "-" + std::to_string(package_.size() - 1) + "/" +
               std::to_string(package_.size()) + "\r\n";
      } else {
        head = "HTTP/1.1 200 OK\r\n";
      }
      head += "ETag: " + etag_ + "\r\nContent-Length: " +
              std::to_string(package_.size() - start) + "\r\nConnection: close\r\n\r\n";
      std::string body = package_.substr(start);
      if (cut != std::string::npos) body.resize(std::min(cut, body.size()));
      const std::string out = head + body;
      std::size_t done = 0;
      const auto send_up_to = [&](std::size_t end) {
        while (done < end) {
          const ssize_t wrote = ::send(c, out.data() + done, end - done, MSG_NOSIGNAL);
          if (wrote <= 0) return false;
          done += static_cast<std::size_t>(wrote);
        }
        return true;
      };
      bool open = true;
      if (held_) {
        open = send_up_to(head.size());
        // The body's last byte always waits for the release.
        while (open && held_ && !stop_) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          if (done + 1 < out.size()) open = send_up_to(done + 1);
        }
      }
      if (open) send_up_to(out.size());
      // Held until the client goes away (a killed client closes its end).
      while (stall && !stop_) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
          char x = 0;
          if (::recv(c, &x, 1, MSG_DONTWAIT) <= 0) break;
        }
      }
      ::close(c);
    }
  }
  std::string package_;
  std::string etag_ = "\"pkg-1\"";
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> held_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::size_t cut_ = std::string::npos;
  bool stall_ = false;
  std::vector<Seen> seen_;
};

}  // namespace nuvra::testing
